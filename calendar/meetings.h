// The meeting recordings. Until meetings are built nothing records.
#pragma once

#include <memory>
#include <string>

namespace tess {

class Meetings {
public:
    std::string Recording() const { return ""; }
    void Stop(const std::string&) {}
    bool Busy() const { return false; }
};

inline std::unique_ptr<Meetings> newMeetings() { return std::make_unique<Meetings>(); }

}  // namespace tess
