// Time zones and wall-clock arithmetic. Every local time the program builds (calendar events,
// recurrences, routine and briefing due times, day ranges) becomes an instant through Zone::instant,
// so times in a summer-time gap or overlap are read the one way RFC 5545 asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.h"

namespace tess {

class Tzif;

// Days since 1970-01-01 of a proleptic Gregorian date; month 1-12, day may run past the month's end
// (it is carried into the next). Plain 64-bit arithmetic: any year of int32 range is fine.
int64_t daysFromCivil(int64_t year, int month, int day);
struct CivilDate {
    int64_t year;
    int month, day;
};
CivilDate civilFromDays(int64_t days);
// 0 Sunday .. 6 Saturday.
int weekdayOfDays(int64_t days);
int daysInMonth(int64_t year, int month);
inline int64_t floorDiv64(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Seconds in a day of wall-clock time.
inline constexpr int64_t kDay = 86400;

// Wall-clock seconds: a local date and clock time counted as if they were UTC.
inline int64_t localSeconds(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// An IANA zone from the time-zone data carried inside the program (calendar/tzdata.h), or a fixed
// offset east of UTC. Cheap to copy.
class Zone {
public:
    Zone() = default;  // UTC
    static Zone fixed(int32_t offset);
    // An IANA name ("UTC" included, links by their own names); nothing when the data does not hold it.
    static std::optional<Zone> load(std::string_view name);
    // A zone of the changes given (a calendar's own definition), under that name.
    static Zone own(std::string name, Tzif changes);

    int32_t offsetAt(int64_t instant) const;
    // The instant of a wall-clock time. A time in a gap reads with the offset before the gap (02:30
    // on a spring-forward day is 03:30 after it); a time that happens twice is the earlier one.
    int64_t instant(int64_t local) const;
    int64_t local(int64_t instant) const { return instant + offsetAt(instant); }
    // The instant shown with this zone's offset at that moment.
    Timestamp show(int64_t instant) const;
    // The IANA name, or "UTC+hh:mm" for a fixed offset.
    std::string name() const;

    friend bool operator==(const Zone& a, const Zone& b) { return a.tz_ == b.tz_ && a.fixed_ == b.fixed_; }

private:
    struct Data;  // one per name, parsed on first use
    const Data* tz_ = nullptr;
    std::shared_ptr<const Data> own_;  // keeps a zone of Zone::own alive; tz_ points into it
    int32_t fixed_ = 0;
};

// The computer's zone: TZ when it names a zone (a leading ":" ignored), else the system's, else UTC.
Zone localZone();

// The name the system gives its own zone, "" when it gives none: the platform layer (zone_linux.cpp).
std::string systemZoneName();
#ifndef _WIN32
// Linux: etc/timezone, else the target of the etc/localtime link after its ".../zoneinfo/" ("/etc"
// but in tests).
std::string systemZoneNameIn(const std::string& etc);
#else
// Windows: the IANA zone that stands for a time zone's registry key name, "" for a key not known.
std::string ianaOfWindowsZone(std::string_view key);
#endif

// The instant of a local date and clock time in the computer's zone, shown in that zone.
Timestamp localTime(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The civil fields of an instant in a zone.
CivilTime civilIn(const Zone& zone, int64_t instant);

}  // namespace tess
