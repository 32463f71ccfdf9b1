// The calendar links. Until calendars are built none is stored.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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

// The days a schedule question asks about; ok false when it names no day or period.
struct DayRange {
    std::chrono::year_month_day first{}, last{};
    bool ok = false;
};
inline DayRange scheduleRange(std::string_view, std::chrono::system_clock::time_point) { return {}; }

inline std::unique_ptr<Calendars> newCalendars() { return std::make_unique<Calendars>(); }

}  // namespace tess
