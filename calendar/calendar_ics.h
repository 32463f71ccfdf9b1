// The calendar links. Until calendars are built none is stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tess {

struct CalendarLink {
    std::string ID, Name;
};

struct NextMeeting {
    std::string ID, Title, Start, End, Link;
};

class Calendars {
public:
    bool Connected() const { return false; }
    std::vector<CalendarLink> Links() const { return {}; }
};

inline std::unique_ptr<Calendars> newCalendars() { return std::make_unique<Calendars>(); }

}  // namespace tess
