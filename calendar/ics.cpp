// The iCalendar reader: forgiving by design, so one odd line or event never costs the whole calendar.
#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/strutil.h"
#include "base/utf8.h"
#include "calendar/calendar_ics.h"
#include "calendar/tzif.h"

namespace tess {

namespace {

struct WindowsZone {
    const char* windows;
    const char* iana;
};

// Keys must be in lower case, since IcsZones::find compares them with the lower-cased TZID: "SE
// Asia Standard Time" finds "se asia standard time" and loads Asia/Bangkok. The search is linear,
// but the cache in loc limits it to once per name and read.
constexpr WindowsZone kWindowsZones[] = {
    {"utc", "UTC"},
    {"coordinated universal time", "UTC"},
    {"greenwich standard time", "Atlantic/Reykjavik"},
    {"gmt standard time", "Europe/London"},
    {"w. europe standard time", "Europe/Berlin"},
    {"romance standard time", "Europe/Paris"},
    {"central europe standard time", "Europe/Budapest"},
    {"central european standard time", "Europe/Warsaw"},
    {"gtb standard time", "Europe/Bucharest"},
    {"fle standard time", "Europe/Helsinki"},
    {"russian standard time", "Europe/Moscow"},
    {"turkey standard time", "Europe/Istanbul"},
    {"israel standard time", "Asia/Jerusalem"},
    {"south africa standard time", "Africa/Johannesburg"},
    {"egypt standard time", "Africa/Cairo"},
    {"arab standard time", "Asia/Riyadh"},
    {"arabian standard time", "Asia/Dubai"},
    {"pakistan standard time", "Asia/Karachi"},
    {"india standard time", "Asia/Kolkata"},
    {"sri lanka standard time", "Asia/Colombo"},
    {"nepal standard time", "Asia/Kathmandu"},
    {"bangladesh standard time", "Asia/Dhaka"},
    {"myanmar standard time", "Asia/Yangon"},
    {"se asia standard time", "Asia/Bangkok"},
    {"north asia standard time", "Asia/Krasnoyarsk"},
    {"china standard time", "Asia/Shanghai"},
    {"singapore standard time", "Asia/Singapore"},
    {"taipei standard time", "Asia/Taipei"},
    {"w. australia standard time", "Australia/Perth"},
    {"north asia east standard time", "Asia/Irkutsk"},
    {"tokyo standard time", "Asia/Tokyo"},
    {"korea standard time", "Asia/Seoul"},
    {"cen. australia standard time", "Australia/Adelaide"},
    {"aus central standard time", "Australia/Darwin"},
    {"e. australia standard time", "Australia/Brisbane"},
    {"aus eastern standard time", "Australia/Sydney"},
    {"new zealand standard time", "Pacific/Auckland"},
    {"hawaiian standard time", "Pacific/Honolulu"},
    {"alaskan standard time", "America/Anchorage"},
    {"pacific standard time", "America/Los_Angeles"},
    {"us mountain standard time", "America/Phoenix"},
    {"mountain standard time", "America/Denver"},
    {"central standard time", "America/Chicago"},
    {"eastern standard time", "America/New_York"},
    {"atlantic standard time", "America/Halifax"},
    {"e. south america standard time", "America/Sao_Paulo"},
    {"argentina standard time", "America/Argentina/Buenos_Aires"},
};

// Changes only a to z, so the bytes of UTF-8 characters pass through untouched.
std::string upperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// SEQUENCE is a non-negative integer; anything else reads as 0, huge values as the largest.
int64_t readSequence(std::string_view v) {
    // Blanks around the number are allowed but a sign is not: "+3" and "-1" both read as 0. The
    // overflow built-ins catch the digit at which the value no longer fits in 64 bits.
    v = trimSpace(v);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    int64_t n = 0;
    for (char c : v)
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return INT64_MAX;
    return n;
}

// One STANDARD or DAYLIGHT part of a VTIMEZONE: from its onset (a wall time in the offset before it)
// the offset is `to`; RRULE and RDATE repeat the onset.
struct Observance {
    bool daylight = false;
    // Subtracting from turns a wall time into an instant: 02:00 (7200) with from 3600 is instant
    // 3600. The same holds for dates.
    int64_t start = 0;  // wall-clock seconds
    int32_t from = 0, to = 0;
    std::vector<std::string> rules;
    std::vector<int64_t> dates;  // wall-clock seconds
};

// Changes a read may work out from its own zones, and parts one zone may have: a hostile file cannot
// make them cost more (real zones with their whole history have a few dozen parts).
constexpr int64_t kTransitionBudget = 100'000, kZoneSteps = 2'000'000;
// parseICS drops the parts beyond this number; the ones already collected still make a zone.
constexpr size_t kMostObservances = 200;
// Changes before 2200 are worked out one by one; a year-by-year rule pair carries on beyond.
int64_t ruleHorizon() { return daysFromCivil(2200, 1, 1) * 86400; }

// Gives the keys and values of a rule in upper case, without pieces that lack "=":
// "freq=yearly;bymonth=3" becomes FREQ/YEARLY and BYMONTH/3. Order and repeats are kept, so in
// posixDay the later of two equal keys wins.
std::vector<std::pair<std::string, std::string>> ruleParts(std::string_view rule) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : split(upperASCII(rule), ";")) {
        size_t eq = part.find('=');
        if (eq != std::string::npos) out.emplace_back(trimmed(part.substr(0, eq)), trimmed(part.substr(eq + 1)));
    }
    return out;
}

// A rule that runs for ever: no UNTIL and no COUNT.
bool openEnded(const Observance& o) {
    // Without a rule there is just the onset and its RDATEs, which come to an end. Among several
    // rules, one with an end is enough to make the observance closed.
    if (o.rules.empty()) return false;
    for (const auto& r : o.rules)
        for (const auto& [k, v] : ruleParts(r))
            if (k == "UNTIL" || k == "COUNT") return false;
    return true;
}

// "FREQ=YEARLY;BYMONTH=m;BYDAY=nDD" (n 1 to 4, or -1 for the last) as a POSIX rule day, the time given in
// the offset `base` that PosixTz counts that change from.
std::optional<PosixTz::Day> posixDay(const Observance& o, int32_t base) {
    // Nothing is returned for a rule that has no exact yearly form, such as BYMONTHDAY, INTERVAL=2
    // or a list like "1SU,2SU". zoneFromRules then works out the changes one by one up to 2200
    // instead.
    if (o.rules.size() != 1) return std::nullopt;
    static constexpr std::string_view codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    PosixTz::Day d;
    bool yearly = false;
    for (const auto& [k, v] : ruleParts(o.rules[0])) {
        if (k == "FREQ") {
            yearly = v == "YEARLY";
        } else if (k == "BYMONTH") {
            int m;
            if (v.size() > 2 || !readDigits(v, 0, v.size(), m) || m < 1 || m > 12) return std::nullopt;
            d.month = m;
        } else if (k == "BYDAY") {
            // The last two letters are the weekday and the rest is the count: "2SU" gives week 2
            // and weekday 0, "-1SU" gives week 5, which stands for the last one of the month in
            // POSIX rules. A plain "SU" has no count and is refused.
            if (v.size() < 3) return std::nullopt;
            std::string_view n = std::string_view(v).substr(0, v.size() - 2);
            std::string_view code = std::string_view(v).substr(v.size() - 2);
            if (!n.empty() && n.front() == '+') n.remove_prefix(1);
            d.weekday = -1;
            for (int i = 0; i < 7; i++)
                if (code == codes[i]) d.weekday = i;
            if (d.weekday < 0) return std::nullopt;
            if (n == "-1")
                d.week = 5;
            else if (n.size() == 1 && n[0] >= '1' && n[0] <= '4')
                d.week = n[0] - '0';
            else
                return std::nullopt;
        } else if (k == "INTERVAL") {
            if (v != "1") return std::nullopt;
        } else if (k != "WKST") {
            return std::nullopt;
        }
    }
    // A month or week of 0 means that BYMONTH or BYDAY was absent, and the day would be undefined.
    if (!yearly || d.month == 0 || d.week == 0) return std::nullopt;
    d.kind = PosixTz::Day::MonthWeek;
    // Rounding down keeps the time of day positive for starts before 1970. The onset is a wall
    // time in offset from, so it is shifted to base: 02:00 (7200) with from 0 and base 3600
    // becomes 10800, the same instant.
    int64_t clock = o.start - floorDiv64(o.start, 86400) * 86400;
    d.time = int32_t(clock - o.from + base);
    return d;
}

// The onsets of one observance before `horizon`, as (instant, offset before, offset after).
void onsets(const Observance& o, int64_t horizon, ExpandBudget& work,
            std::vector<std::tuple<int64_t, int32_t, int32_t>>& out) {
    // RDATE onsets are added as they are, whatever the horizon.
    for (int64_t d : o.dates) out.emplace_back(d - o.from, o.from, o.to);
    icsEvent ev;
    // The rule is expanded as an event without length, in a fixed zone at the offset before the
    // change. Its wall times can so be turned into instants without the zone that is still being
    // built.
    ev.Start = IcsTime{o.start - o.from, Zone::fixed(o.from)};
    ev.End = ev.Start;
    ev.RRules = o.rules;
    std::vector<icsEvent> one{std::move(ev)};
    // DTSTART comes first whether or not there is a rule.
    expandICS(one, one[0].Start.sec, std::max(horizon, one[0].Start.sec + 1), 500, work,
              [&](const icsInstance& i) { out.emplace_back(i.start, o.from, o.to); });
}

// Builds a zone from the file's own parts: list the changes, sort them, drop those without effect,
// and add a yearly rule where one fits. budget and work are shared by the zones of one read, so
// many costly zones together stay bounded. When it returns nothing, find falls back to the local
// zone.
std::optional<Zone> zoneFromRules(const std::string& name, const std::vector<Observance>& obs, int64_t& budget,
                                  ExpandBudget& work) {
    if (budget <= 0 || work.spent()) return std::nullopt;
    std::vector<const Observance*> open, closed;
    for (const auto& o : obs) (openEnded(o) ? open : closed).push_back(&o);

    // Two rules that run for ever, one each way, carry on as a yearly rule past the last worked-out change.
    std::optional<PosixTz> footer;
    if (open.size() == 2 && open[0]->to != open[1]->to) {
        // The part marked as daylight is the summer one. If both or neither are marked, the first
        // counts as winter.
        const Observance* winter = open[0]->daylight && !open[1]->daylight ? open[1] : open[0];
        const Observance* summer = winter == open[0] ? open[1] : open[0];
        PosixTz tz;
        tz.stdOffset = winter->to;
        tz.hasDst = true;
        tz.dstOffset = summer->to;
        // Each change is timed in the offset that holds just before it: summer begins on the
        // standard clock and ends on the summer clock. Both days must be found, since a yearly
        // rule needs a way in and a way out.
        auto on = posixDay(*summer, tz.stdOffset), off = posixDay(*winter, tz.dstOffset);
        if (on && off) {
            tz.start = *on;
            tz.end = *off;
            footer = tz;
        }
    }

    std::vector<std::tuple<int64_t, int32_t, int32_t>> changes;
    for (const Observance* o : closed) onsets(*o, ruleHorizon(), work, changes);
    // The latest year with a change from a closed part or the start of an open one. With a footer,
    // open rules are expanded only to the start of the second year after it, so 2007 gives a
    // horizon at the start of 2009, and the footer carries on. The closed parts must be worked out
    // first for this.
    int64_t lastYear = INT64_MIN;
    for (const auto& c : changes) lastYear = std::max(lastYear, civilFromDays(floorDiv64(std::get<0>(c), 86400)).year);
    for (const Observance* o : open) lastYear = std::max(lastYear, civilFromDays(floorDiv64(o->start, 86400)).year);
    const int64_t openHorizon =
        footer ? daysFromCivil(std::min<int64_t>(lastYear, 9000) + 2, 1, 1) * 86400 : ruleHorizon();
    for (const Observance* o : open) onsets(*o, openHorizon, work, changes);
    if (changes.empty() || work.spent()) return std::nullopt;
    // The sort is stable, so changes at the same instant keep their order of insertion, with open
    // parts after closed ones. The loop below keeps the last of them.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });

    std::vector<int64_t> times;
    std::vector<int32_t> offsets;
    // Before its first change the zone has the offset which that change starts from.
    const int32_t initial = std::get<1>(changes.front());
    for (size_t i = 0; i < changes.size(); i++) {
        auto [at, from, to] = changes[i];
        if (i + 1 < changes.size() && std::get<0>(changes[i + 1]) == at) continue;  // the later of one instant
        // A change to the offset already in force has no effect and is left out.
        if ((offsets.empty() ? initial : offsets.back()) == to) continue;
        times.push_back(at);
        offsets.push_back(to);
    }
    // The extra 1 charges for a zone even if no change is left. The limit is tested on entry, so
    // one zone may take the budget below zero, and the next is then refused.
    budget -= int64_t(times.size()) + 1;
    auto tzif = Tzif::fromChanges(initial, times, offsets, footer);
    if (!tzif) return std::nullopt;
    return Zone::own(name, std::move(*tzif));
}

// The zone resolver of one read.
class IcsZones {
public:
    // Taken once per read, so the events of one file share the same local zone.
    Zone local = localZone();
    // Zones of the file with one fixed offset. This map and ruled must be filled before an event
    // is read: loc caches its answers, and a zone added after its name was asked for would not be
    // seen.
    std::unordered_map<std::string, Zone> defined;
    // Zones with summer time from the file's own VTIMEZONEs, built when an event first names one.
    std::unordered_map<std::string, std::vector<Observance>> ruled;

    // Turns a TZID into a zone and falls back to the local one instead of failing. That fallback
    // is cached too, so an unknown name costs one search.
    Zone loc(std::string_view tzid) {
        std::string name = trimmed(tzid);
        size_t a = 0, b = name.size();
        while (a < b && name[a] == '"') a++;
        while (b > a && name[b - 1] == '"') b--;
        name = trimmed(std::string_view(name).substr(a, b - a));
        if (name.empty()) return local;
        if (auto it = cache_.find(name); it != cache_.end()) return it->second;
        Zone z = find(name);
        cache_.emplace(name, z);
        return z;
    }

    // Reads one value in the zone its line names, or in the local zone if it names none. A Z at
    // the end of the text overrides both, which parseICSTime sees to.
    std::optional<IcsTimeRead> when(const icsLine& line, std::string_view text) {
        Zone zone = local;
        if (const std::string* tz = line.param("TZID"); tz && !tz->empty()) zone = loc(*tz);
        auto t = parseICSTime(text, zone);
        if (!t) return std::nullopt;
        // A date-only value means a calendar day, not an instant. It was read as midnight in its
        // own zone, so the day is recovered there, less the shift out of a gap, and placed at
        // local midnight. Otherwise midnight in Tokyo would fall on the day before in Berlin.
        if (t->dateOnly && !(t->time.zone == local)) {
            // Every date-only value ends up at local midnight of its calendar date.
            int64_t days = floorDiv64(t->time.zone.local(t->time.sec) - t->moved, 86400);
            t->time = IcsTime{local.instant(days * 86400), local};
            t->moved = local.local(t->time.sec) - days * 86400;
        }
        return t;
    }

    bool event(const std::vector<icsLine>& lines, icsEvent& ev);

private:
    std::unordered_map<std::string, Zone> cache_;
    int64_t transitionBudget_ = kTransitionBudget;
    ExpandBudget zoneWork_{0, kZoneSteps};

    // Searches the Windows table, the full name, the ends of a path, then the file's own zones,
    // and ends at the local zone. A name that Zone::load knows therefore wins over a VTIMEZONE of
    // the same name.
    Zone find(const std::string& name) {
        std::string lower = asciiLower(name);
        for (const auto& w : kWindowsZones)
            if (lower == w.windows)
                if (auto z = Zone::load(w.iana)) return *z;
        // "Local" is not loaded as a zone name. The file may still define it; otherwise it ends at
        // the local zone below.
        if (!equalFoldASCII(name, "Local"))
            if (auto z = Zone::load(name)) return *z;
        std::string_view path = name;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        auto parts = split(path, "/");
        auto tail = [&](size_t n) {
            std::vector<std::string> last(parts.end() - long(n), parts.end());
            return join(last, "/");
        };
        // A path's last three or two parts ("/mozilla.org/20050126_1/Europe/Stockholm"), or the whole of a
        // short one written with slashes around it ("/Europe/Stockholm", "/UTC").
        for (size_t n = std::min<size_t>(3, parts.size()); n >= 1; n--) {
            // For the first example above, "20050126_1/Europe/Stockholm" is tried, then
            // "Europe/Stockholm". The last part of a longer path is not tried alone, as it says
            // too little. Three parts are needed for names such as
            // "America/Argentina/Buenos_Aires".
            if (n == 1 && parts.size() != 1) break;
            if (std::string t = tail(n); t != name)
                if (auto z = Zone::load(t)) return *z;
        }
        if (auto it = defined.find(name); it != defined.end()) return it->second;
        if (auto it = ruled.find(name); it != ruled.end())
            if (auto z = zoneFromRules(name, it->second, transitionBudget_, zoneWork_)) return *z;
        return local;
    }
};

// Collects the properties first and settles what depends on several of them after the loop,
// because their order in the file is free. A repeated property replaces the earlier one, except
// RRULE and EXDATE, which add up. Returns false only when there is no readable DTSTART.
bool IcsZones::event(const std::vector<icsLine>& lines, icsEvent& ev) {
    bool hasStart = false, hasEnd = false, endDateOnly = false, hasDuration = false;
    IcsSpan span;
    IcsTime end;
    int64_t endMoved = 0;
    // Date-only EXDATEs wait here, since what they exclude depends on DTSTART, which may come
    // later.
    std::vector<IcsTime> dayExDates;
    for (const auto& l : lines) {
        const std::string& n = l.name;
        if (n == "UID") {
            ev.UID = trimmed(l.value);
        } else if (n == "SUMMARY") {
            ev.Title = icsText(l.value);
        } else if (n == "LOCATION") {
            ev.Location = icsText(l.value);
        } else if (n == "DESCRIPTION") {
            ev.Notes = icsText(l.value);
        } else if (n == "DTSTART") {
            if (auto t = when(l, l.value)) {
                ev.Start = t->time;
                ev.AllDay = t->dateOnly;
                ev.startMoved = t->moved;
                hasStart = true;
            }
        } else if (n == "DTEND") {
            if (auto t = when(l, l.value)) {
                end = t->time;
                endDateOnly = t->dateOnly;
                endMoved = t->moved;
                hasEnd = true;
            }
        } else if (n == "DURATION") {
            if (auto d = parseICSSpan(l.value)) {
                span = *d;
                hasDuration = true;
            }
        } else if (n == "RRULE") {
            // RFC 5545 lets a component carry several; each adds its occurrences.
            if (std::string r = trimmed(l.value); !r.empty()) ev.RRules.push_back(std::move(r));
        } else if (n == "SEQUENCE") {
            ev.Sequence = readSequence(l.value);
        } else if (n == "EXDATE") {
            // One line may list several dates; an unreadable one is skipped and the others count.
            for (const auto& piece : split(l.value, ",")) {
                auto t = when(l, piece);
                if (!t) continue;
                (t->dateOnly ? dayExDates : ev.ExDates).push_back(t->time);
            }
        } else if (n == "STATUS") {
            ev.Cancelled = equalFoldASCII(trimmed(l.value), "CANCELLED");
        } else if (n == "RECURRENCE-ID") {
            if (auto t = when(l, l.value)) {
                ev.RecurrenceID = t->time;
                ev.recurrenceDay = t->dateOnly;
                ev.hasRecurrenceID = true;
            }
        }
    }
    if (!hasStart) return false;
    const Zone& z = ev.Start.zone;
    // Counts days on the wall clock, so the clock time stays the same across a change of offset.
    // Adding 86400 to the instant would then be an hour off in many zones.
    auto addDays = [&](int64_t instant, int64_t days) { return z.instant(z.local(instant) + days * 86400); };
    // DTEND counts only if it is of the same kind as DTSTART, both dates or both times. Otherwise
    // a positive DURATION decides, and without one the end stays at the start.
    if (!hasEnd || endDateOnly != ev.AllDay) {
        ev.End = ev.Start;
        const int64_t duration = span.days * 86400 + span.seconds;
        if (hasDuration && duration > 0) {
            if (ev.AllDay) {
                // Rounds to whole days: PT36H gives (129600 + 43200) / 86400 = 2, and PT11H gives
                // 0, which the check further down raises to one day.
                ev.End.sec = addDays(ev.Start.sec, (duration + 12 * 3600) / 86400);
            } else {
                // Days and seconds stay apart here and in ev.Duration, because a calendar day is
                // not 24 hours long when the clock changes.
                ev.End.sec = icsSpanEnd(z, ev.Start.sec, span);
                ev.Duration = span;
            }
        }
    } else {
        ev.End = end;
        // A start moved out of a gap takes the event with it: 02:30-03:30 on that day is 03:30-04:30, an
        // hour as on every other day (an end in the same gap has moved already).
        if (!ev.AllDay && ev.startMoved != 0) ev.End.sec += ev.startMoved - endMoved;
    }
    // An end before the start gives an event without length instead of a negative one.
    if (ev.End.sec < ev.Start.sec) ev.End = ev.Start;
    // An all-day event covers at least its own date, also when DTEND repeats DTSTART.
    if (ev.AllDay && ev.End.sec <= ev.Start.sec) ev.End = IcsTime{addDays(ev.Start.sec, 1), ev.Start.zone};
    for (const auto& d : dayExDates) {
        // An all-day event starts at local midnight, where when has already placed the date. For a
        // timed event starting at 09:00, the excluded date has to become 09:00 on that day to
        // equal the occurrence.
        if (ev.AllDay) {
            ev.ExDates.push_back(d);
        } else {
            // That calendar date at the start's clock time, in the start's zone.
            int64_t day = floorDiv64(d.zone.local(d.sec), 86400);
            int64_t startLocal = ev.startLocal();
            int64_t clock = startLocal - floorDiv64(startLocal, 86400) * 86400;
            ev.ExDates.push_back(IcsTime{z.instant(day * 86400 + clock), z});
        }
    }
    return true;
}

}  // namespace

// The key must be given in upper case, as parseICSLine stores it. The pointer leads into params
// and is valid only as long as they are unchanged.
const std::string* icsLine::param(std::string_view key) const {
    for (const auto& p : params)
        if (p.key == key) return &p.value;
    return nullptr;
}

// Splits a joined line into name, parameters and raw value: "SUMMARY;LANGUAGE=en:Lunch: pizza"
// gives SUMMARY, LANGUAGE=en and "Lunch: pizza". Nothing is returned without a name or without the
// colon before the value. Escapes stay in the value until icsText reads them.
std::optional<icsLine> parseICSLine(std::string_view line) {
    size_t cut = line.find_first_of(";:");
    if (cut == std::string_view::npos || cut == 0) return std::nullopt;
    icsLine out;
    out.name = upperASCII(trimSpace(line.substr(0, cut)));
    // Drops a group prefix: "item1.SUMMARY" becomes "SUMMARY".
    if (size_t dot = out.name.rfind('.'); dot != std::string::npos) out.name.erase(0, dot + 1);
    std::string_view rest = line.substr(cut);
    while (!rest.empty() && rest.front() == ';') {
        rest.remove_prefix(1);
        // Inside quotes, ";" and ":" belong to the parameter, so TZID="a:b" stays whole. A quote
        // that is not closed runs to the end of the line, which leaves no colon, and the line is
        // refused.
        bool quoted = false;
        size_t i = 0;
        for (; i < rest.size(); i++) {
            char c = rest[i];
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && (c == ';' || c == ':'))
                break;
        }
        std::string_view p = rest.substr(0, i);
        rest.remove_prefix(i);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = upperASCII(trimSpace(p.substr(0, eq)));
        std::string_view v = p.substr(eq + 1);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        // A repeated parameter replaces the earlier value, so params holds each key once.
        bool replaced = false;
        for (auto& q : out.params)
            if (q.key == key) {
                q.value = std::string(v);
                replaced = true;
            }
        if (!replaced) out.params.push_back({std::move(key), std::string(v)});
    }
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    out.value = std::string(rest.substr(1));
    return out;
}

// Undoes line folding: a line that begins with a blank or tab continues the one before, without
// that character. The bytes are joined before icsText checks the UTF-8, so a character split by a
// fold becomes whole again. Lines that parseICSLine refuses are left out.
std::vector<icsLine> icsLines(std::string_view data) {
    std::vector<icsLine> out;
    // Only a guess at the number of lines, to save reallocations.
    out.reserve(data.size() / 40);
    std::string current;
    bool have = false;
    auto flush = [&] {
        // An empty current line is never handed on: an empty line only closes the one before it.
        if (!current.empty())
            if (auto l = parseICSLine(current)) out.push_back(std::move(*l));
        current.clear();
    };
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < data.size() && data[j] != '\r' && data[j] != '\n') j++;
        std::string_view physical = data.substr(i, j - i);
        if (!physical.empty() && (physical.front() == ' ' || physical.front() == '\t')) {
            // The first line of the data has nothing to continue, so it is kept with its blank,
            // which parseICSLine trims from the name.
            if (have)
                current.append(physical.substr(1));
            else
                current.assign(physical);
        } else {
            flush();
            current.assign(physical);
        }
        have = true;
        if (j >= data.size()) break;
        // CR LF is one line end, and so is a CR or LF alone. Counting CR LF as two would put an
        // empty line after each line and break the folds.
        i = j + ((data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n') ? 2 : 1);
    }
    flush();
    return out;
}

// Makes display text of a raw value: "\n" and "\N" become a line feed, other escaped characters
// stand for themselves, so "\," gives a comma. A single backslash at the very end stays.
// Unescaping comes before the UTF-8 repair and the trimming.
std::string icsText(std::string_view value) {
    std::string s;
    if (value.find('\\') == std::string_view::npos) {
        s = value;
    } else {
        s.reserve(value.size());
        for (size_t i = 0; i < value.size(); i++) {
            char c = value[i];
            if (c == '\\' && i + 1 < value.size()) {
                char n = value[++i];
                s += (n == 'n' || n == 'N') ? '\n' : n;
            } else {
                s += c;
            }
        }
    }
    if (!validUTF8(s)) {
        // Each run of invalid bytes becomes one replacement character.
        std::string fixed;
        size_t i = 0;
        bool inBad = false;
        while (i < s.size()) {
            size_t start = i;
            char32_t c = decodeRune(s, i);
            // decodeRune gives U+FFFD for bad bytes and also for a real replacement character. The
            // real one is the three bytes EF BF BD and is copied as it stands, without being
            // merged into a bad run.
            bool bad = c == 0xFFFD && !(i - start == 3 && s.compare(start, 3, "\xEF\xBF\xBD") == 0);
            if (bad) {
                if (!inBad) appendRune(fixed, 0xFFFD);
                inBad = true;
            } else {
                fixed.append(s, start, i - start);
                inBad = false;
            }
        }
        s = std::move(fixed);
    }
    return trimmed(s);
}

// Reads an offset in seconds, with a required sign and optional seconds: "+0530" gives 5 * 3600 +
// 30 * 60 = 19800 and "-0330" gives -12600.
std::optional<int32_t> icsOffset(std::string_view text) {
    std::string_view t = trimSpace(text);
    if ((t.size() != 5 && t.size() != 7) || (t[0] != '+' && t[0] != '-')) return std::nullopt;
    int h, m, s = 0;
    if (!readDigits(t, 1, 2, h) || !readDigits(t, 3, 2, m)) return std::nullopt;
    if (t.size() == 7 && !readDigits(t, 5, 2, s)) return std::nullopt;
    int32_t v = h * 3600 + m * 60 + s;
    return t[0] == '-' ? -v : v;
}

// Takes a date of 8 digits, or a date, "T" and a time with or without seconds and Z. The result
// also says how far the time moved: if the clock jumps from 02:00 to 03:00, 02:30 is read as 03:30
// with a move of 3600.
std::optional<IcsTimeRead> parseICSTime(std::string_view text, const Zone& zone) {
    std::string_view t = trimSpace(text);
    int y, mo, d, h = 0, mi = 0, s = 0;
    // The month is checked before daysInMonth is asked about it, so the order of these tests
    // matters.
    auto dateOK = [&] {
        return readDigits(t, 0, 4, y) && readDigits(t, 4, 2, mo) && readDigits(t, 6, 2, d) && mo >= 1 && mo <= 12 &&
               d >= 1 && d <= daysInMonth(y, mo);
    };
    // The instant of a wall-clock time, and how far a time in a gap moved to get one.
    auto read = [](const Zone& z, int64_t wall, bool dateOnly) {
        int64_t sec = z.instant(wall);
        return IcsTimeRead{IcsTime{sec, z}, dateOnly, z.local(sec) - wall};
    };
    // Tested before the Z is removed, so a bare date followed by Z is refused.
    if (t.size() == 8) {
        if (!dateOK()) return std::nullopt;
        return read(zone, localSeconds(y, mo, d), true);
    }
    Zone z = zone;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) {
        t.remove_suffix(1);
        // The default zone stands for UTC and replaces the one passed in.
        z = Zone{};
    }
    if (t.size() != 15 && t.size() != 13) return std::nullopt;
    if (!dateOK() || t[8] != 'T' || !readDigits(t, 9, 2, h) || !readDigits(t, 11, 2, mi)) return std::nullopt;
    if (t.size() == 15 && !readDigits(t, 13, 2, s)) return std::nullopt;
    // Second 60 is let through because a leap second is written that way.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    return read(z, localSeconds(y, mo, d, h, mi, s), false);
}

// Reads days and seconds separately: "P1DT2H30M" gives 1 day and 9000 seconds, "P2W" gives 14
// days. icsSpanEnd needs them apart to place an end across a clock change.
std::optional<IcsSpan> parseICSSpan(std::string_view text) {
    std::string t = upperASCII(trimSpace(text));
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.size() < 3 || s.front() != 'P') return std::nullopt;
    s.remove_prefix(1);
    IcsSpan span;
    int64_t number = 0;
    // pending is set while digits wait for their unit. A unit without digits and digits without a
    // unit both make the text invalid.
    bool pending = false, timePart = false;
    constexpr int64_t kCap = int64_t(1) << 40;  // far beyond any real span; keeps the sums in range
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            number = std::min(kCap, number * 10 + (c - '0'));
            pending = true;
            continue;
        }
        // After the T, M means minutes. Before it, M would be months, which are refused along with
        // other unknown units.
        if (c == 'T' && !pending) {
            timePart = true;
            continue;
        }
        if (!pending) return std::nullopt;
        if (!timePart && c == 'W')
            span.days = std::min(kCap, span.days + number * 7);
        else if (!timePart && c == 'D')
            span.days = std::min(kCap, span.days + number);
        else if (timePart && c == 'H')
            span.seconds = std::min(kCap * 16, span.seconds + number * 3600);
        else if (timePart && c == 'M')
            span.seconds = std::min(kCap * 16, span.seconds + number * 60);
        else if (timePart && c == 'S')
            span.seconds = std::min(kCap * 16, span.seconds + number);
        else
            return std::nullopt;
        number = 0;
        pending = false;
    }
    if (pending) return std::nullopt;
    // The sign applies to the whole span, so it is applied once at the end.
    if (negative) span = {-span.days, -span.seconds};
    return span;
}

// Counts a day as 86400 seconds, so "P1DT1H" gives 90000.
std::optional<int64_t> parseICSDuration(std::string_view text) {
    auto span = parseICSSpan(text);
    if (!span) return std::nullopt;
    return span->days * 86400 + span->seconds;
}

// Goes over the lines twice, first for zones and then for events, because a VTIMEZONE may stand
// after the events that name it. It fails only if the text does not begin as a calendar; an event
// without a readable start is left out and the others are kept.
Result<ParsedICS> parseICS(std::string_view data) {
    // A UTF-8 byte order mark would otherwise stand before BEGIN and make the test below fail.
    if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    size_t lead = 0;
    while (lead < data.size() && (data[lead] == ' ' || data[lead] == '\t' || data[lead] == '\r' || data[lead] == '\n'))
        lead++;
    // 15 is the length of "BEGIN:VCALENDAR". lead does not exceed the size, so the subtraction
    // cannot wrap around.
    if (data.size() - lead < 15 || !equalFoldASCII(data.substr(lead, 15), "BEGIN:VCALENDAR"))
        return fail("not an iCalendar file");

    auto lines = icsLines(data);
    IcsZones zones;

    // The file's own zones: one fixed offset is a fixed zone; changing offsets are worked out from the
    // STANDARD and DAYLIGHT parts, should no zone of the table answer to the name.
    bool inZone = false;
    std::string zoneName;
    std::vector<int32_t> offsets;
    std::vector<Observance> observances;
    std::optional<Observance> part;
    bool hasStart = false, hasFrom = false, hasTo = false;
    for (const auto& l : lines) {
        if (l.name == "BEGIN" && equalFoldASCII(trimSpace(l.value), "VTIMEZONE")) {
            inZone = true;
            zoneName.clear();
            offsets.clear();
            observances.clear();
            part.reset();
        } else if (l.name == "END" && equalFoldASCII(trimSpace(l.value), "VTIMEZONE")) {
            // Also keeps a part whose own END is absent, provided that its start and both offsets
            // were read.
            if (part && hasStart && hasFrom && hasTo && observances.size() < kMostObservances)
                observances.push_back(std::move(*part));
            part.reset();
            // If the offsets agree, as with +0700 in both parts, the zone is fixed at 25200 and no
            // rules are needed. Otherwise the parts are stored and worked out only when an event
            // names the zone.
            if (inZone && !zoneName.empty() && !offsets.empty()) {
                if (std::all_of(offsets.begin(), offsets.end(), [&](int32_t o) { return o == offsets[0]; }))
                    zones.defined[zoneName] = Zone::fixed(offsets[0]);
                else if (!observances.empty())
                    zones.ruled[zoneName] = std::move(observances);
            }
            inZone = false;
        } else if (inZone && l.name == "BEGIN") {
            std::string kind = upperASCII(trimSpace(l.value));
            // A new BEGIN ends an unfinished part, which is dropped, so its values do not mix with
            // those of the next.
            part.reset();
            if (kind == "STANDARD" || kind == "DAYLIGHT") {
                part.emplace();
                part->daylight = kind == "DAYLIGHT";
                // The three flags belong to the current part and are reset with it. A part counts
                // only when all three have been set, since its onsets cannot be worked out
                // otherwise.
                hasStart = hasFrom = hasTo = false;
            }
        } else if (inZone && l.name == "END" && part) {
            if (hasStart && hasFrom && hasTo && observances.size() < kMostObservances)
                observances.push_back(std::move(*part));
            part.reset();
        } else if (inZone && l.name == "TZID") {
            zoneName = trimmed(l.value);
        } else if (inZone && l.name == "TZOFFSETTO") {
            if (auto o = icsOffset(l.value)) {
                // Gathered over the whole zone, to tell a fixed offset from changing ones at its
                // END.
                offsets.push_back(*o);
                if (part) part->to = *o, hasTo = true;
            }
        } else if (part && l.name == "TZOFFSETFROM") {
            if (auto o = icsOffset(l.value)) part->from = *o, hasFrom = true;
        } else if (part && l.name == "DTSTART") {
            // A wall time: read as if it were UTC.
            if (auto t = parseICSTime(l.value, Zone{})) part->start = t->time.sec, hasStart = true;
        } else if (part && l.name == "RRULE") {
            if (std::string r = trimmed(l.value); !r.empty()) part->rules.push_back(std::move(r));
        } else if (part && l.name == "RDATE") {
            for (const auto& piece : split(l.value, ","))
                if (auto t = parseICSTime(piece, Zone{})) part->dates.push_back(t->time.sec);
        }
    }

    ParsedICS out;
    std::vector<std::string> stack;
    std::vector<icsLine> eventLines;
    // This pass moves event lines out of the list, so it has to come after the zone pass.
    for (auto& l : lines) {
        if (l.name == "BEGIN") {
            stack.push_back(upperASCII(trimSpace(l.value)));
            // Starts afresh, so lines of an earlier event that had no END do not leak into this
            // one.
            if (stack.back() == "VEVENT") eventLines.clear();
        } else if (l.name == "END") {
            if (upperASCII(trimSpace(l.value)) == "VEVENT" && !stack.empty() && stack.back() == "VEVENT") {
                icsEvent ev;
                if (zones.event(eventLines, ev)) out.events.push_back(std::move(ev));
                eventLines.clear();
            }
            // Closes one level even if the name does not match, so a wrong END does not leave the
            // stack growing.
            if (!stack.empty()) stack.pop_back();
        } else {
            // Only lines directly inside the event count. Within a nested VALARM the top of the
            // stack is different, so the alarm's DESCRIPTION or DURATION does not overwrite the
            // event's.
            if (!stack.empty() && stack.back() == "VEVENT")
                eventLines.push_back(std::move(l));
            else if (stack.size() == 1 && l.name == "X-WR-CALNAME")
                out.name = icsText(l.value);
        }
    }
    return out;
}

}  // namespace tess
