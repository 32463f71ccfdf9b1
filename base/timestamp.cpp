/*
 * Converts between instants and calendar text in both directions. civil adds a time's own offset
 * to its UTC seconds and splits the result into fields, and formatRFC3339 prints those fields.
 * parseRFC3339 goes the other way: it checks each field, subtracts the offset from the written
 * local time and keeps that offset in the result. No state is shared, and neither the clock nor
 * the system zone is read here.
 */
#include "base/timestamp.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/strutil.h"

namespace tess {

namespace {

using namespace std::chrono;

constexpr int64_t kDay = 86400;

// Rounds toward minus infinity, where "/" rounds toward zero. One second before 1970 gives day -1,
// not 0, which leaves civil a rest of 86399, or 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Timestamp::now and Timestamp::local read the system's time zone: os/localtime.cpp.

CivilTime civil(const Timestamp& t) {
    int64_t local = t.sec + t.offset;
    int64_t day = floorDiv(local, kDay);
    int64_t rest = local - day * kDay;
    year_month_day ymd{sys_days{days{day}}};
    return {int(ymd.year()),  int(unsigned(ymd.month())), int(unsigned(ymd.day())),
            int(rest / 3600), int(rest / 60 % 60),        int(rest % 60)};
}

std::string_view monthAbbrev(int month) {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

std::string formatRFC3339(const Timestamp& t, bool fraction) {
    CivilTime c = civil(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string out = buf;
    if (fraction && t.nsec > 0) {
        // Padding to nine digits keeps leading zeros: 50,000,000 ns gives ".050000000", then
        // ".05". A value above zero has a digit that ends the trimming loop.
        std::snprintf(buf, sizeof buf, ".%09d", int(t.nsec));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        int off = t.offset < 0 ? -t.offset : t.offset;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

std::optional<Timestamp> parseRFC3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The size test comes before the direct indexing that follows; 20 is the shortest form, as in
    // "2024-01-02T03:04:05Z".
    if (!readDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, mo) || s[7] != '-' ||
        !readDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, h) || s[13] != ':' ||
        !readDigits(s, 14, 2, mi) || s[16] != ':' || !readDigits(s, 17, 2, se))
        return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    size_t i = 19;
    int32_t nsec = 0;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000.
        int scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - start >= 9) return std::nullopt;
            nsec += (s[i] - '0') * scale;
            scale /= 10;
            i++;
        }
        if (i == start) return std::nullopt;
    }
    int32_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!readDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !readDigits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    Timestamp t;
    // 1970-01-01T07:00:00+07:00 gives 25200 - 25200 = 0.
    t.sec = int64_t(sys_days{ymd}.time_since_epoch().count()) * kDay + h * 3600 + mi * 60 + se - offset;
    t.nsec = nsec;
    t.offset = offset;
    return t;
}

}  // namespace tess
