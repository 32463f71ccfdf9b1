// The meeting recordings. Until meetings are built nothing records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/assistant_link.h"

namespace tess {

struct MeetingRow {
    std::string ID, Title;
};

class Meetings {
public:
    explicit Meetings(AssistantLink* assistant) : assistant_(assistant) {}
    // Newest first.
    std::vector<MeetingRow> List() const { return {}; }
    // One text per meeting that has all the query's words, newest first, at most limit.
    std::vector<std::string> Search(std::string_view, int) const { return {}; }
    std::string Recording() const { return ""; }
    void Stop(const std::string&) {}
    bool Busy() const { return false; }

private:
    [[maybe_unused]] AssistantLink* assistant_;
};

inline std::unique_ptr<Meetings> newMeetings(AssistantLink* assistant) { return std::make_unique<Meetings>(assistant); }

}  // namespace tess
