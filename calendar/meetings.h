// The meeting recordings. Until meetings are built nothing records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct MeetingRow {
    std::string ID, Title;
};

class Meetings {
public:
    // Newest first.
    std::vector<MeetingRow> List() const { return {}; }
    // One text per meeting that has all the query's words, newest first, at most limit.
    std::vector<std::string> Search(std::string_view, int) const { return {}; }
    std::string Recording() const { return ""; }
    void Stop(const std::string&) {}
    bool Busy() const { return false; }
};

inline std::unique_ptr<Meetings> newMeetings() { return std::make_unique<Meetings>(); }

}  // namespace tess
