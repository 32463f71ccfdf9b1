// Wall-clock times of the program's records, kept with the UTC offset they were written with, so
// a file read back and saved again keeps its bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

struct Timestamp {
    // Unix seconds of 0001-01-01T00:00:00Z: the value of a time that was never set.
    static constexpr int64_t kZero = -62135596800;

    int64_t sec = kZero;
    int32_t nsec = 0;    // 0 to 999,999,999
    int32_t offset = 0;  // seconds east of UTC

    // The local clock, with the local zone's offset.
    static Timestamp now();
    // A Unix time shown in the local zone.
    static Timestamp local(int64_t sec, int32_t nsec);
    bool isZero() const { return sec == kZero && nsec == 0; }

    // Instants compare; the offset they are shown in does not.
    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
        if (auto c = a.sec <=> b.sec; c != 0) return c;
        return a.nsec <=> b.nsec;
    }
};

// RFC 3339: date, "T", time, the fraction only when it is not zero (trailing zeros dropped), then
// "Z" or +hh:mm. Without fraction the seconds are cut, never rounded.
std::string formatRFC3339(const Timestamp& t, bool fraction = true);
// Four-digit years, an optional fraction of up to nine digits, "Z" or ±hh:mm. Anything else,
// out-of-range fields included, gives nothing.
std::optional<Timestamp> parseRFC3339(std::string_view s);

// The civil fields of t in its own offset.
struct CivilTime {
    int year, month, day, hour, minute, second;
};
CivilTime civil(const Timestamp& t);

// "Jan" .. "Dec"; month 1-12.
std::string_view monthAbbrev(int month);

}  // namespace tess
