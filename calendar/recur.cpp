// Recurrence expansion: the RRULE subset calendar services publish, bounded per rule and per call.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/strutil.h"
#include "base/utf8.h"
#include "calendar/calendar_ics.h"

namespace tess {

namespace {

constexpr int64_t kStepGuard = 100'000;
constexpr int64_t kLastYear = 9999;

struct ByDay {
    int n = 0;
    int wd = 0;
};

struct Rule {
    std::string freq;
    int64_t interval = 1;
    int64_t count = 0;
    int64_t until = 0;
    bool hasUntil = false;
    std::vector<ByDay> byDay;
    std::vector<int> byMonthDay, byMonth, bySetPos;
    int wkst = 1;
    bool leftOut = false;  // a rule part outside the subset read here changes the set
    bool usable = false;
    unsigned weekdayMask = 0;  // weekdays of byDay, ordinals ignored
};

int weekdayCode(std::string_view code) {
    static constexpr std::string_view codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    for (int i = 0; i < 7; i++)
        if (code == codes[i]) return i;
    return -1;
}

// A whole signed integer; nothing when the text is not one or does not fit.
std::optional<int64_t> readInt(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') neg = s[0] == '-', i = 1;
    if (i == s.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v)) return std::nullopt;
    }
    return neg ? -v : v;
}

std::vector<int> icsInts(std::string_view text, int lo, int hi) {
    std::vector<int> out;
    for (const auto& piece : split(text, ",")) {
        auto v = readInt(trimSpace(piece));
        if (v && *v != 0 && *v >= lo && *v <= hi) out.push_back(int(*v));
    }
    return out;
}

// A positive integer; huge values are kept at the int64 end, where the checked arithmetic ends them.
std::optional<int64_t> positive(std::string_view s) {
    s = trimSpace(s);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto v = readInt(s);
    int64_t n = v ? *v : INT64_MAX;
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

// BYHOUR, BYMINUTE or BYSECOND naming only the start's own clock field changes nothing.
bool onlyValue(std::string_view v, int want) {
    auto parts = split(v, ",");
    if (parts.size() != 1) return false;
    auto n = readInt(trimSpace(parts[0]));
    return n && *n == want;
}

Rule parseRule(std::string_view text, const icsEvent& ev) {
    Rule r;
    const int64_t wall = ev.startLocal();
    const int64_t clock = wall - floorDiv64(wall, kDay) * kDay;
    std::string up(text);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    std::string_view t = up;
    if (startsWith(t, "RRULE:")) t.remove_prefix(6);
    for (const auto& part : split(t, ";")) {
        std::string_view p = trimSpace(part);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = p.substr(0, eq), v = p.substr(eq + 1);
        if (k == "FREQ") {
            r.freq = std::string(v);
        } else if (k == "INTERVAL") {
            if (auto n = positive(v)) r.interval = *n;
        } else if (k == "COUNT") {
            if (auto n = positive(v)) r.count = *n;
        } else if (k == "WKST") {
            if (int w = weekdayCode(v); w >= 0) r.wkst = w;
        } else if (k == "BYDAY") {
            r.byDay.clear();
            for (const auto& e : split(v, ",")) {
                std::string_view s = trimSpace(e);
                if (s.size() < 2) continue;
                int wd = weekdayCode(s.substr(s.size() - 2));
                if (wd < 0) continue;
                int n = 0;
                if (s.size() > 2) {
                    auto o = readInt(s.substr(0, s.size() - 2));
                    if (!o || *o < -53 || *o > 53) continue;
                    n = int(*o);
                }
                r.byDay.push_back({n, wd});
            }
        } else if (k == "BYMONTHDAY") {
            r.byMonthDay = icsInts(v, -31, 31);
        } else if (k == "BYMONTH") {
            r.byMonth = icsInts(v, 1, 12);
            std::sort(r.byMonth.begin(), r.byMonth.end());
        } else if (k == "BYSETPOS") {
            r.bySetPos = icsInts(v, -366, 366);
        } else if (k == "BYHOUR") {
            r.leftOut |= !onlyValue(v, int(clock / 3600));
        } else if (k == "BYMINUTE") {
            r.leftOut |= !onlyValue(v, int(clock / 60 % 60));
        } else if (k == "BYSECOND") {
            r.leftOut |= !onlyValue(v, int(clock % 60));
        } else if (k == "BYWEEKNO" || k == "BYYEARDAY") {
            r.leftOut = true;
        } else if (k == "RSCALE") {
            r.leftOut |= v != "GREGORIAN";  // another calendar's months and years (RFC 7529)
        } else if (k == "SKIP") {
            r.leftOut |= v != "OMIT";  // invalid dates moved rather than dropped
        } else if (k == "UNTIL") {
            r.hasUntil = false;
            if (auto u = parseICSTime(v, ev.Start.zone)) {
                r.hasUntil = true;
                r.until = u->time.sec;
                if (u->dateOnly || ev.AllDay) {
                    // The whole of that calendar date counts, in the start's zone.
                    const Zone& z = ev.Start.zone;
                    int64_t day = floorDiv64(z.local(u->time.sec), kDay);
                    r.until = z.instant(day * kDay + kDay - 1);
                }
            }
        }
    }
    // A rule with a part not read here would be expanded wrongly: the event shows its start alone.
    r.usable = !r.leftOut && (r.freq == "DAILY" || r.freq == "WEEKLY" || r.freq == "MONTHLY" || r.freq == "YEARLY");
    for (const auto& b : r.byDay) r.weekdayMask |= 1u << b.wd;
    return r;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Keeps the entries whose position (1 the first, -1 the last) BYSETPOS names.
template <class T>
void applySetPos(const Rule& r, std::vector<T>& set) {
    if (r.bySetPos.empty()) return;
    std::vector<T> kept;
    const int n = int(set.size());
    for (int i = 0; i < n; i++)
        if (contains(r.bySetPos, i + 1) || contains(r.bySetPos, i - n)) kept.push_back(set[i]);
    set.swap(kept);
}

// The days from first to last (a month's or a year's, first on weekday firstWd) that BYDAY picks: every
// such weekday for an ordinal 0, else the n-th from the start, or for a negative n from the end, if any.
template <class T>
void byDayIn(const std::vector<ByDay>& byDay, T first, T last, int firstWd, std::vector<T>& out) {
    for (const auto& b : byDay) {
        T firstDay = first + (b.wd - firstWd + 7) % 7;
        T total = (last - firstDay) / 7 + 1;
        if (b.n == 0) {
            for (T d = firstDay; d <= last; d += 7) out.push_back(d);
        } else if (b.n > 0 && b.n <= total) {
            out.push_back(firstDay + T(b.n - 1) * 7);
        } else if (b.n < 0 && -b.n <= total) {
            out.push_back(firstDay + (total + b.n) * 7);
        }
    }
}

// The days of one month that the rule selects, ascending; BYSETPOS applied when asked.
void monthDays(const Rule& r, int64_t year, int month, int startDay, std::vector<int>& out, bool setPos = true) {
    out.clear();
    const int len = daysInMonth(year, month);
    const int64_t first = daysFromCivil(year, month, 1);
    const int firstWd = weekdayOfDays(first);
    auto wdOf = [&](int day) { return (firstWd + day - 1) % 7; };
    if (!r.byMonthDay.empty()) {
        for (int v : r.byMonthDay) {
            int d = v > 0 ? v : len + 1 + v;
            if (d < 1 || d > len) continue;
            if (!r.byDay.empty() && !(r.weekdayMask & (1u << wdOf(d)))) continue;
            out.push_back(d);
        }
    } else if (!r.byDay.empty()) {
        byDayIn(r.byDay, 1, len, firstWd, out);
    } else if (startDay <= len) {
        out.push_back(startDay);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (setPos) applySetPos(r, out);
}

// The days of one year that a YEARLY rule selects (days since 1970), ascending, BYSETPOS applied over the
// whole year. BYMONTH picks months (an ordinal BYDAY then counts within the month); without it BYMONTHDAY
// and BYDAY run over every month, an ordinal BYDAY counting within the year.
void yearDays(const Rule& r, int64_t year, const CivilDate& base, std::vector<int>& scratch,
              std::vector<int64_t>& out) {
    out.clear();
    auto addMonth = [&](int month) {
        monthDays(r, year, month, base.day, scratch, false);
        for (int d : scratch) out.push_back(daysFromCivil(year, month, d));
    };
    if (!r.byMonth.empty()) {
        for (int m : r.byMonth) addMonth(m);
    } else if (!r.byMonthDay.empty()) {
        for (int m = 1; m <= 12; m++) addMonth(m);
    } else if (!r.byDay.empty()) {
        const int64_t jan1 = daysFromCivil(year, 1, 1);
        byDayIn(r.byDay, jan1, daysFromCivil(year + 1, 1, 1) - 1, weekdayOfDays(jan1), out);
    } else {
        addMonth(base.month);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    applySetPos(r, out);
}

bool onMonthDay(const Rule& r, int64_t year, int month, int day) {
    if (r.byMonthDay.empty()) return true;
    const int len = daysInMonth(year, month);
    for (int v : r.byMonthDay)
        if ((v > 0 ? v : len + 1 + v) == day) return true;
    return false;
}

struct Expander {
    const icsEvent& ev;
    int64_t from, to;
    size_t most;
    ExpandBudget& budget;
    const std::function<bool(int64_t)>& excluded;
    const std::function<void(int64_t, int64_t)>& emit;

    const Zone& zone = ev.Start.zone;
    int64_t length = 0;   // endOf(Start) - Start
    int64_t counter = 0;  // occurrences seen
    int64_t steps = 0;    // the per-rule guard
    size_t found = 0;
    bool done = false;

    // One step of acceptance; false once the expansion is over.
    bool accept(const Rule& r, int64_t start) {
        if (start >= to) return false;
        if (r.hasUntil && start > r.until) return false;
        counter++;
        int64_t end = icsEndOf(ev, start);
        if (icsOverlaps(start, end, from, to) && !excluded(start)) {
            emit(start, end);
            if (++found >= most) return false;
        }
        if (r.count > 0 && counter >= r.count) return false;
        return true;
    }

    void tick() {
        steps++;
        budget.steps++;
    }

    // A candidate on a local date; false ends the expansion.
    bool candidate(const Rule& r, int64_t days, int64_t clock) {
        tick();
        int64_t start = zone.instant(days * kDay + clock);
        if (start <= ev.Start.sec) return true;  // passed over
        return accept(r, start);
    }

    void run(std::string_view rule) {
        Rule r = parseRule(rule, ev);
        if (!r.usable) {
            if (icsOverlaps(ev.Start.sec, ev.End.sec, from, to) && !excluded(ev.Start.sec) && most > 0)
                emit(ev.Start.sec, icsEndOf(ev, ev.Start.sec));
            return;
        }
        length = icsEndOf(ev, ev.Start.sec) - ev.Start.sec;
        tick();
        if (!accept(r, ev.Start.sec)) return;

        // The clock as written: a start moved out of a gap moves that occurrence alone.
        const int64_t baseLocal = ev.startLocal();
        const int64_t baseDays = floorDiv64(baseLocal, kDay);
        const int64_t clock = baseLocal - baseDays * kDay;
        const CivilDate base = civilFromDays(baseDays);
        const int baseWd = weekdayOfDays(baseDays);
        const int64_t weekStart = baseDays - (baseWd - r.wkst + 7) % 7;
        const int64_t lastDay = daysFromCivil(kLastYear, 12, 31);

        // Periods before the window are skipped arithmetically. With COUNT they are counted instead,
        // when each period holds exactly one occurrence (DAILY or WEEKLY with no BY parts): the walk
        // would take two steps a period and count one occurrence in each after the first, so the
        // step guards and the count end it where the walk would have ended.
        int64_t k = 0;
        const bool onePerPeriod = (r.freq == "DAILY" || r.freq == "WEEKLY") && r.byDay.empty() &&
                                  r.byMonthDay.empty() && r.byMonth.empty() && r.bySetPos.empty();
        if (r.count == 0 || (onePerPeriod && !r.hasUntil)) {
            int64_t lead = zone.local(from - length) - 2 * kDay;
            if (lead > baseLocal) {
                int64_t d = (lead - baseLocal) / kDay;
                CivilDate l = civilFromDays(floorDiv64(lead, kDay));
                int64_t periods = 0;
                if (r.freq == "DAILY")
                    periods = (d - 1) / r.interval;
                else if (r.freq == "WEEKLY")
                    periods = (d / 7 - 1) / r.interval;
                else if (r.freq == "MONTHLY")
                    periods = ((l.year - base.year) * 12 + (l.month - base.month) - 1) / r.interval;
                else
                    periods = (l.year - base.year - 1) / r.interval;
                k = std::max<int64_t>(0, periods);
            }
            if (r.count > 0 && k > 0) {
                // Period p starts with 2p steps taken; the guard ends the walk at the first p where
                // that reaches it, the count at the period of occurrence number COUNT.
                const int64_t room = std::min(kStepGuard - steps, budget.limit - budget.steps);
                const int64_t guardAt = room <= 0 ? 0 : (room + 1) / 2, lastAt = r.count - 1;
                auto walked = [&](int64_t n) {
                    steps += n;
                    budget.steps += n;
                };
                if (guardAt < k && guardAt <= lastAt) return walked(2 * guardAt);
                if (lastAt < k) return walked(2 * lastAt + 1);
                walked(2 * k);
                counter += k - 1;
            }
        }

        std::vector<int> days;
        std::vector<int64_t> week;  // a week's or a year's days
        for (;; k++) {
            if (steps >= kStepGuard || budget.spent()) return;
            int64_t step;
            if (__builtin_mul_overflow(k, r.interval, &step)) return;
            if (r.freq == "DAILY") {
                int64_t day;
                if (__builtin_add_overflow(baseDays, step, &day) || day > lastDay) return;
                if (!periodOpen(r, day, clock)) return;
                CivilDate c = civilFromDays(day);
                // A day's set holds the one day: BYSETPOS keeps it or nothing.
                if ((r.bySetPos.empty() || contains(r.bySetPos, 1) || contains(r.bySetPos, -1)) &&
                    (r.byMonth.empty() || contains(r.byMonth, c.month)) &&
                    (r.byDay.empty() || (r.weekdayMask & (1u << weekdayOfDays(day)))) &&
                    onMonthDay(r, c.year, c.month, c.day))
                    if (!candidate(r, day, clock)) return;
            } else if (r.freq == "WEEKLY") {
                int64_t first;
                if (__builtin_mul_overflow(step, 7, &first) || __builtin_add_overflow(weekStart, first, &first) ||
                    first > lastDay)
                    return;
                if (!periodOpen(r, first, clock)) return;
                week.clear();
                for (int i = 0; i < 7; i++) {
                    int64_t day = first + i;
                    int wd = weekdayOfDays(day);
                    bool dayOK = r.byDay.empty() ? wd == baseWd : (r.weekdayMask & (1u << wd)) != 0;
                    if (!dayOK) continue;
                    if (!r.byMonth.empty() && !contains(r.byMonth, civilFromDays(day).month)) continue;
                    week.push_back(day);
                }
                applySetPos(r, week);
                for (int64_t day : week)
                    if (!candidate(r, day, clock)) return;
            } else if (r.freq == "MONTHLY") {
                int64_t index;
                if (__builtin_add_overflow(base.year * 12 + (base.month - 1), step, &index)) return;
                int64_t year = floorDiv64(index, 12);
                int month = int(index - year * 12) + 1;
                if (year > kLastYear) return;
                if (!periodOpen(r, daysFromCivil(year, month, 1), clock)) return;
                if (r.byMonth.empty() || contains(r.byMonth, month)) {
                    monthDays(r, year, month, base.day, days);
                    for (int d : days)
                        if (!candidate(r, daysFromCivil(year, month, d), clock)) return;
                }
            } else {
                int64_t year;
                if (__builtin_add_overflow(base.year, step, &year) || year > kLastYear) return;
                if (!periodOpen(r, daysFromCivil(year, 1, 1), clock)) return;
                yearDays(r, year, base, days, week);
                for (int64_t day : week)
                    if (!candidate(r, day, clock)) return;
            }
            tick();
        }
    }

    // The period start is tested before its candidates.
    bool periodOpen(const Rule& r, int64_t day, int64_t clock) const {
        int64_t start = zone.instant(day * kDay + clock);
        return start < to && !(r.hasUntil && start > r.until);
    }
};

}  // namespace

bool icsOverlaps(int64_t start, int64_t end, int64_t from, int64_t to) {
    return start < to && (end > from || (end == start && start >= from));
}

int64_t icsSpanEnd(const Zone& zone, int64_t start, const IcsSpan& span) {
    return zone.instant(zone.local(start) + span.days * kDay) + span.seconds;
}

int64_t icsEndOf(const icsEvent& ev, int64_t start) {
    if (!ev.AllDay && ev.Duration) return std::max(start, icsSpanEnd(ev.Start.zone, start, *ev.Duration));
    int64_t length = ev.End.sec - ev.Start.sec;
    if (!ev.AllDay) return start + length;
    int64_t n = std::max<int64_t>(1, (length + 12 * 3600) / kDay);
    const Zone& z = ev.Start.zone;
    return z.instant(z.local(start) + n * kDay);
}

namespace {

int64_t dayOf(const IcsTime& t) { return floorDiv64(t.zone.local(t.sec), kDay); }

bool sortedHas(const std::vector<int64_t>& v, int64_t x) { return std::binary_search(v.begin(), v.end(), x); }

void sortUnique(std::vector<int64_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The components that share one UID: one series. Only the masters of the highest SEQUENCE are current
// (an older copy of the series is not shown beside the newer); of overrides naming one occurrence the
// highest SEQUENCE wins, the later in the file on a tie.
struct Series {
    size_t components = 0;
    int64_t sequence = INT64_MIN;  // of the current masters
    bool allDay = false;           // a current master is all-day: overrides name its days
    std::vector<const icsEvent*> overrides;
    std::unordered_map<int64_t, const icsEvent*> current;  // RECURRENCE-ID → the override that holds
    std::vector<int64_t> exInstants, exDays;               // the current masters' EXDATEs
    std::vector<int64_t> idInstants, idDays, allIdDays;    // the current overrides' RECURRENCE-IDs

    bool currentMaster(const icsEvent& ev) const { return ev.Sequence == sequence; }
    bool currentOverride(const icsEvent& ev) const {
        auto it = current.find(ev.RecurrenceID.sec);
        return it != current.end() && it->second == &ev;
    }
    // An occurrence of a master that an override replaces.
    bool replaced(const icsEvent& master, int64_t start) const {
        if (sortedHas(idInstants, start)) return true;
        const std::vector<int64_t>& days = master.AllDay ? allIdDays : idDays;
        return !days.empty() && sortedHas(days, floorDiv64(master.Start.zone.local(start), kDay));
    }
    // An override of an occurrence that the series excludes: it does not bring it back.
    bool excludedOverride(const icsEvent& o) const {
        if (sortedHas(exInstants, o.RecurrenceID.sec)) return true;
        return (o.recurrenceDay || allDay) && sortedHas(exDays, dayOf(o.RecurrenceID));
    }
};

std::unordered_map<std::string_view, Series> seriesOf(const std::vector<icsEvent>& events) {
    std::unordered_map<std::string_view, Series> all;
    for (const auto& ev : events) {
        if (ev.UID.empty()) continue;
        Series& s = all[ev.UID];
        s.components++;
        if (ev.hasRecurrenceID) {
            s.overrides.push_back(&ev);
            const icsEvent*& held = s.current[ev.RecurrenceID.sec];
            if (!held || held->Sequence <= ev.Sequence) held = &ev;
        } else {
            s.sequence = std::max(s.sequence, ev.Sequence);
        }
    }
    for (auto& [uid, s] : all) {
        if (s.components < 2) continue;
        for (const auto& [id, o] : s.current) {
            s.idInstants.push_back(id);
            s.allIdDays.push_back(dayOf(o->RecurrenceID));
            if (o->recurrenceDay) s.idDays.push_back(dayOf(o->RecurrenceID));
        }
        sortUnique(s.idInstants);
        sortUnique(s.idDays);
        sortUnique(s.allIdDays);
    }
    for (const auto& ev : events) {
        if (ev.UID.empty() || ev.hasRecurrenceID) continue;
        Series& s = all[ev.UID];
        if (s.components < 2 || !s.currentMaster(ev)) continue;
        s.allDay |= ev.AllDay;
        for (const auto& x : ev.ExDates) {
            s.exInstants.push_back(x.sec);
            s.exDays.push_back(dayOf(x));
        }
    }
    for (auto& [uid, s] : all) {
        sortUnique(s.exInstants);
        sortUnique(s.exDays);
    }
    return all;
}

}  // namespace

void expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most, ExpandBudget& budget,
               const std::function<void(const icsInstance&)>& visit) {
    if (from >= to) return;
    const auto series = seriesOf(events);
    // Within one series an occurrence is shown once, however many copies of it the file holds.
    std::set<std::tuple<std::string_view, int64_t, int64_t, std::string_view>> shown;

    for (const auto& ev : events) {
        if (budget.spent()) return;
        if (ev.Cancelled) continue;
        const Series* s = nullptr;
        if (!ev.UID.empty())
            if (auto it = series.find(ev.UID); it != series.end() && it->second.components > 1) s = &it->second;
        if (s && (ev.hasRecurrenceID ? !s->currentOverride(ev) || s->excludedOverride(ev) : !s->currentMaster(ev)))
            continue;
        icsInstance inst;
        inst.ev = &ev;
        std::function<void(int64_t, int64_t)> emit = [&](int64_t start, int64_t end) {
            if (s && !shown.emplace(ev.UID, start, end, ev.Title).second) return;
            inst.start = start;
            inst.end = end;
            visit(inst);
        };
        if (ev.RRules.empty() || ev.hasRecurrenceID) {
            budget.steps++;
            bool replaced = s && !ev.hasRecurrenceID && s->replaced(ev, ev.Start.sec);
            if (icsOverlaps(ev.Start.sec, ev.End.sec, from, to) && !replaced) emit(ev.Start.sec, ev.End.sec);
            continue;
        }
        std::function<bool(int64_t)> excluded = [&](int64_t t) {
            for (const auto& x : ev.ExDates)
                if (x.sec == t) return true;
            return s && (sortedHas(s->exInstants, t) || s->replaced(ev, t));
        };
        if (ev.RRules.size() == 1) {
            Expander x{ev, from, to, most, budget, excluded, emit};
            x.run(ev.RRules[0]);
            continue;
        }
        // Several rules: the union of their starts, each once, the most allowed overall.
        std::vector<std::pair<int64_t, int64_t>> all;
        std::function<void(int64_t, int64_t)> collect = [&](int64_t start, int64_t end) {
            all.emplace_back(start, end);
        };
        for (const auto& rule : ev.RRules) {
            Expander x{ev, from, to, most, budget, excluded, collect};
            x.run(rule);
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        if (all.size() > most) all.resize(most);
        for (const auto& [start, end] : all) emit(start, end);
    }
}

std::vector<icsInstance> expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most) {
    std::vector<icsInstance> out;
    ExpandBudget unlimited;
    expandICS(events, from, to, most, unlimited, [&](const icsInstance& i) { out.push_back(i); });
    return out;
}

}  // namespace tess
