// A reader of the TZif files that zic writes (RFC 8536), version 2 and later: the transitions, the
// local time types, and the footer's POSIX TZ rule for instants past the last transition. Its input is
// the program's own embedded data, but every count and offset is still checked before it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// A span of time with one offset east of UTC: [begin, end), either end open at the int64 limits.
struct ZonePeriod {
    int32_t offset = 0;
    int64_t begin = std::numeric_limits<int64_t>::min();
    int64_t end = std::numeric_limits<int64_t>::max();
};

// A POSIX TZ rule: "std offset [dst [offset] [,start[/time],end[/time]]]", offsets east of UTC here
// (the text counts them west).
struct PosixTz {
    struct Day {
        enum Kind : uint8_t { Julian, ZeroBased, MonthWeek };  // Jn, n, Mm.w.d
        Kind kind = MonthWeek;
        int month = 0, week = 0, weekday = 0;  // Mm.w.d: week 5 is the last
        int day = 0;                           // Jn: 1-365, February 29 never counted; n: 0-365
        int32_t time = 7200;                   // seconds after local midnight, -167 h to 167 h
    };
    int32_t stdOffset = 0;
    bool hasDst = false;
    int32_t dstOffset = 0;
    Day start, end;

    // "" (no rule) is refused here; a TZif file's empty footer means "none" before this is called.
    static std::expected<PosixTz, std::string> parse(std::string_view text);
    ZonePeriod periodAt(int64_t instant) const;
    // periodAt(instant).offset, quicker away from the turn of a year.
    int32_t offsetAt(int64_t instant) const;
};

// One zone's TZif data. Instants and local times are within +-2^50 s (Zone keeps them so).
class Tzif {
public:
    static std::expected<Tzif, std::string> parse(std::string_view bytes);
    // Changes worked out elsewhere (a calendar's own zone): initial holds before times[0], offsets[i] from
    // times[i] on, the footer (if any) after the last. Times strictly ascending, at most 255 distinct offsets,
    // each within RFC 8536's bounds; nothing when they are not.
    static std::optional<Tzif> fromChanges(int32_t initial, const std::vector<int64_t>& times,
                                           const std::vector<int32_t>& offsets, const std::optional<PosixTz>& footer);

    ZonePeriod periodAt(int64_t instant) const;
    int32_t offsetAt(int64_t instant) const;
    // The instant of a wall-clock time: in a gap the offset before it, of a doubled time the earlier.
    int64_t instant(int64_t local) const;

private:
    std::vector<int64_t> times_;    // strictly ascending
    std::vector<uint8_t> typeOf_;   // the local time type from each transition on
    std::vector<int32_t> offsets_;  // of each local time type
    bool hasFooter_ = false;
    PosixTz footer_;
};

}  // namespace tess
