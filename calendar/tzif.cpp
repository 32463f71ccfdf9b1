#include "calendar/tzif.h"

#include <algorithm>
#include <array>
#include <optional>

#include "calendar/zone.h"

namespace tess {

namespace {

// RFC 8536's advice for offsets (a footer's, at most 24:59:59, always fits): it keeps every instant that
// reads as a local time within about a day of it.
constexpr int32_t kMinOffset = -89999, kMaxOffset = 93599;

// ---- the POSIX TZ rule ----

class TzText {
public:
    explicit TzText(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool take(char c) {
        if (peek() != c) return false;
        i_++;
        return true;
    }

    // An abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
    bool name() {
        size_t from = i_;
        if (take('<')) {
            while (!done() && (isAlnum(peek()) || peek() == '+' || peek() == '-')) i_++;
            size_t n = i_ - from - 1;
            return take('>') && n >= 3;
        }
        while (!done() && isAlpha(peek())) i_++;
        return i_ - from >= 3;
    }

    // [+-]hh[:mm[:ss]] with hh up to maxHours, in seconds.
    std::optional<int32_t> clock(int maxHours) {
        int sign = 1;
        if (take('-'))
            sign = -1;
        else
            take('+');
        auto h = number(3);
        if (!h || *h > maxHours) return std::nullopt;
        int32_t v = *h * 3600;
        if (take(':')) {
            auto m = number(2);
            if (!m || *m > 59) return std::nullopt;
            v += *m * 60;
            if (take(':')) {
                auto sec = number(2);
                if (!sec || *sec > 59) return std::nullopt;
                v += *sec;
            }
        }
        return sign * v;
    }

    std::optional<int> number(int maxDigits) {
        int v = 0, n = 0;
        while (!done() && peek() >= '0' && peek() <= '9') {
            if (++n > maxDigits) return std::nullopt;
            v = v * 10 + (s_[i_++] - '0');
        }
        if (n == 0) return std::nullopt;
        return v;
    }

    bool atClock() const { return peek() == '+' || peek() == '-' || (peek() >= '0' && peek() <= '9'); }

private:
    static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

    std::string_view s_;
    size_t i_ = 0;
};

std::optional<PosixTz::Day> ruleDay(TzText& t) {
    PosixTz::Day d;
    if (t.take('J')) {
        auto n = t.number(3);
        if (!n || *n < 1 || *n > 365) return std::nullopt;
        d.kind = PosixTz::Day::Julian;
        d.day = *n;
    } else if (t.take('M')) {
        auto m = t.number(2);
        if (!m || *m < 1 || *m > 12 || !t.take('.')) return std::nullopt;
        auto w = t.number(1);
        if (!w || *w < 1 || *w > 5 || !t.take('.')) return std::nullopt;
        auto wd = t.number(1);
        if (!wd || *wd > 6) return std::nullopt;
        d.kind = PosixTz::Day::MonthWeek;
        d.month = *m, d.week = *w, d.weekday = *wd;
    } else {
        auto n = t.number(3);
        if (!n || *n > 365) return std::nullopt;
        d.kind = PosixTz::Day::ZeroBased;
        d.day = *n;
    }
    if (t.take('/')) {
        auto time = t.clock(167);
        if (!time) return std::nullopt;
        d.time = *time;
    }
    return d;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The local midnight starting a rule's day in a year, in days since 1970-01-01.
int64_t dayIn(const PosixTz::Day& d, int64_t year) {
    int64_t jan1 = daysFromCivil(year, 1, 1);
    switch (d.kind) {
    case PosixTz::Day::Julian: return jan1 + d.day - 1 + (leapYear(year) && d.day >= 60);
    case PosixTz::Day::ZeroBased: return jan1 + d.day;
    case PosixTz::Day::MonthWeek: break;
    }
    int64_t first = daysFromCivil(year, d.month, 1);
    int64_t day = first + (d.weekday - weekdayOfDays(first) + 7) % 7 + 7 * (d.week - 1);
    if (day >= first + daysInMonth(year, d.month)) day -= 7;  // week 5 of a month with four such days
    return day;
}

// ---- TZif ----

class Bytes {
public:
    explicit Bytes(std::string_view b) : b_(b) {}
    size_t left() const { return b_.size() - at_; }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        at_ += size_t(n);
        return true;
    }
    // Callers check left() first.
    uint8_t u8() { return uint8_t(b_[at_++]); }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | u8();
        return v;
    }
    int64_t i64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v = v << 8 | u8();
        return int64_t(v);
    }
    std::string_view view(size_t n) const { return b_.substr(at_, n); }

private:
    std::string_view b_;
    size_t at_ = 0;
};

struct Header {
    char version;
    uint32_t isut, isstd, leap, time, type, chars;
};

std::expected<Header, std::string> header(Bytes& in) {
    if (in.left() < 44) return std::unexpected("cut short in a header");
    if (in.view(4) != "TZif") return std::unexpected("not a TZif file");
    in.skip(4);
    Header h;
    h.version = char(in.u8());
    in.skip(15);
    h.isut = in.u32(), h.isstd = in.u32(), h.leap = in.u32(), h.time = in.u32(), h.type = in.u32(), h.chars = in.u32();
    return h;
}

}  // namespace

std::expected<PosixTz, std::string> PosixTz::parse(std::string_view text) {
    TzText t(text);
    PosixTz tz;
    if (!t.name()) return std::unexpected("no standard time name");
    auto west = t.clock(24);
    if (!west) return std::unexpected("no standard offset");
    tz.stdOffset = -*west;
    if (t.done()) return tz;
    if (!t.name()) return std::unexpected("a bad summer time name");
    tz.hasDst = true;
    tz.dstOffset = tz.stdOffset + 3600;
    if (t.atClock()) {
        auto dstWest = t.clock(24);
        if (!dstWest) return std::unexpected("a bad summer time offset");
        tz.dstOffset = -*dstWest;
    }
    if (t.done()) {
        // tzcode's default when a rule names summer time but not its dates.
        tz.start = {Day::MonthWeek, 3, 2, 0, 0, 7200};
        tz.end = {Day::MonthWeek, 11, 1, 0, 0, 7200};
        return tz;
    }
    std::optional<Day> start, end;
    if (!t.take(',') || !(start = ruleDay(t)) || !t.take(',') || !(end = ruleDay(t)) || !t.done())
        return std::unexpected("a bad summer time rule");
    tz.start = *start;
    tz.end = *end;
    return tz;
}

ZonePeriod PosixTz::periodAt(int64_t instant) const {
    if (!hasDst) return {stdOffset};
    // A rule's changes fall within about a week of its year (times run to 167 h), so the changes of the
    // years two either side of the instant's always hold one before it and one after.
    struct Change {
        int64_t at;
        int32_t offset;
    };
    std::array<Change, 10> changes;
    int64_t year = civilFromDays(floorDiv64(instant + stdOffset, 86400)).year;
    size_t n = 0;
    for (int64_t y = year - 2; y <= year + 2; y++) {
        changes[n++] = {dayIn(start, y) * 86400 + start.time - stdOffset, dstOffset};
        changes[n++] = {dayIn(end, y) * 86400 + end.time - dstOffset, stdOffset};
    }
    // An insertion sort keeps equal changes in order, so where a year's end meets the next year's start
    // (summer time all year) the later wins; the list is nearly sorted already.
    for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && changes[j].at < changes[j - 1].at; j--) std::swap(changes[j], changes[j - 1]);
    auto after =
        std::upper_bound(changes.begin(), changes.end(), instant, [](int64_t t, const Change& c) { return t < c.at; });
    // after is never the first (a change of year - 2 precedes the instant) nor the end.
    return {after[-1].offset, after[-1].at, after->at};
}

int32_t PosixTz::offsetAt(int64_t instant) const {
    if (!hasDst) return stdOffset;
    int64_t year = civilFromDays(floorDiv64(instant + stdOffset, 86400)).year;
    // When the instant and the year's own two changes lie nine days or more inside the year, the
    // neighbouring years' changes (the same rule, at most a week and a leap day apart) fall outside it
    // and these two decide; otherwise, as for rules at the turn of a year, the general way.
    int64_t lo = (daysFromCivil(year, 1, 1) + 9) * 86400 - stdOffset;
    int64_t hi = (daysFromCivil(year + 1, 1, 1) - 9) * 86400 - stdOffset;
    if (instant < lo || instant >= hi) return periodAt(instant).offset;
    int64_t on = dayIn(start, year) * 86400 + start.time - stdOffset;
    int64_t off = dayIn(end, year) * 86400 + end.time - dstOffset;
    if (on < lo || on >= hi || off < lo || off >= hi) return periodAt(instant).offset;
    bool summer = on < off ? instant >= on && instant < off : instant >= on || instant < off;
    return summer ? dstOffset : stdOffset;
}

std::expected<Tzif, std::string> Tzif::parse(std::string_view bytes) {
    Bytes in(bytes);
    auto v1 = header(in);
    if (!v1) return std::unexpected(v1.error());
    if (v1->version < '2') return std::unexpected("a TZif file older than version 2");
    // The 32-bit block comes first; counts are 32-bit, so their products fit in 64 bits.
    uint64_t v1size =
        uint64_t(v1->time) * 5 + uint64_t(v1->type) * 6 + v1->chars + uint64_t(v1->leap) * 8 + v1->isstd + v1->isut;
    if (!in.skip(v1size)) return std::unexpected("cut short in the 32-bit data");
    auto h = header(in);
    if (!h) return std::unexpected(h.error());
    if (h->version < '2') return std::unexpected("a second header older than version 2");
    if (h->type == 0 || h->type > 256) return std::unexpected("a bad count of local time types");
    if (h->chars == 0) return std::unexpected("no abbreviations");
    if ((h->isut != 0 && h->isut != h->type) || (h->isstd != 0 && h->isstd != h->type))
        return std::unexpected("bad counts of indicators");
    // zic writes leap seconds only when asked; with them the times would not be UTC.
    if (h->leap != 0) return std::unexpected("leap seconds");
    uint64_t size = uint64_t(h->time) * 9 + uint64_t(h->type) * 6 + h->chars + h->isstd + h->isut;
    if (size > in.left()) return std::unexpected("cut short in the data");

    Tzif z;
    z.times_.reserve(h->time);
    for (uint32_t i = 0; i < h->time; i++) {
        int64_t t = in.i64();
        if (!z.times_.empty() && t <= z.times_.back()) return std::unexpected("transitions out of order");
        z.times_.push_back(t);
    }
    z.typeOf_.reserve(h->time);
    for (uint32_t i = 0; i < h->time; i++) {
        uint8_t ty = in.u8();
        if (ty >= h->type) return std::unexpected("a transition to a missing local time type");
        z.typeOf_.push_back(ty);
    }
    z.offsets_.reserve(h->type);
    for (uint32_t i = 0; i < h->type; i++) {
        int32_t off = int32_t(in.u32());
        uint8_t dst = in.u8(), abbr = in.u8();
        if (off < kMinOffset || off > kMaxOffset) return std::unexpected("an offset out of range");
        if (dst > 1 || abbr >= h->chars) return std::unexpected("a bad local time type");
        z.offsets_.push_back(off);
    }
    in.skip(uint64_t(h->chars) + h->isstd + h->isut);

    // The footer: the TZ rule between two newlines, and nothing after it.
    if (in.left() < 2 || in.u8() != '\n') return std::unexpected("no footer");
    std::string_view rest = in.view(in.left());
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos || nl + 1 != rest.size()) return std::unexpected("a bad footer");
    if (nl > 0) {
        auto tz = PosixTz::parse(rest.substr(0, nl));
        if (!tz) return std::unexpected("a bad footer: " + tz.error());
        z.hasFooter_ = true;
        z.footer_ = *tz;
    }
    return z;
}

std::optional<Tzif> Tzif::fromChanges(int32_t initial, const std::vector<int64_t>& times,
                                      const std::vector<int32_t>& offsets, const std::optional<PosixTz>& footer) {
    if (times.size() != offsets.size()) return std::nullopt;
    auto inBounds = [](int32_t o) { return o >= kMinOffset && o <= kMaxOffset; };
    Tzif z;
    z.offsets_.push_back(initial);
    if (!inBounds(initial)) return std::nullopt;
    for (size_t i = 0; i < times.size(); i++) {
        if ((i > 0 && times[i] <= times[i - 1]) || !inBounds(offsets[i])) return std::nullopt;
        auto it = std::find(z.offsets_.begin(), z.offsets_.end(), offsets[i]);
        if (it == z.offsets_.end()) {
            if (z.offsets_.size() == 255) return std::nullopt;
            it = z.offsets_.insert(z.offsets_.end(), offsets[i]);
        }
        z.times_.push_back(times[i]);
        z.typeOf_.push_back(uint8_t(it - z.offsets_.begin()));
    }
    if (footer) {
        z.hasFooter_ = true;
        z.footer_ = *footer;
    }
    return z;
}

ZonePeriod Tzif::periodAt(int64_t instant) const {
    // Without transitions the footer, when there is one, gives every time (RFC 8536, 3.2).
    if (times_.empty()) return hasFooter_ ? footer_.periodAt(instant) : ZonePeriod{offsets_[0]};
    if (instant < times_.front()) return {offsets_[0], std::numeric_limits<int64_t>::min(), times_.front()};
    size_t i = size_t(std::upper_bound(times_.begin(), times_.end(), instant) - times_.begin()) - 1;
    if (i + 1 < times_.size()) return {offsets_[typeOf_[i]], times_[i], times_[i + 1]};
    if (!hasFooter_) return {offsets_[typeOf_[i]], times_[i]};
    ZonePeriod p = footer_.periodAt(instant);
    p.begin = std::max(p.begin, times_[i]);
    return p;
}

int32_t Tzif::offsetAt(int64_t instant) const {
    if (hasFooter_ && (times_.empty() || instant >= times_.back())) return footer_.offsetAt(instant);
    return periodAt(instant).offset;
}

int64_t Tzif::instant(int64_t local) const {
    // Every instant that can read as this local time lies within a day of it (the offsets are bounded),
    // so walk the periods of two days either side: the first that holds local - offset is the earlier
    // instant; a local time that falls past one period's end and before the next one's start is in a gap.
    constexpr int64_t window = 2 * 86400;
    std::optional<int64_t> beforeGap;
    ZonePeriod p = periodAt(local - window);
    for (;;) {
        int64_t u = local - p.offset;
        if (u >= p.begin && u < p.end) return u;
        if (u < p.begin && beforeGap) return *beforeGap;
        if (u >= p.end) beforeGap = u;
        if (p.end > local + window) break;
        p = periodAt(p.end);
    }
    return beforeGap ? *beforeGap : local - p.offset;
}

}  // namespace tess
