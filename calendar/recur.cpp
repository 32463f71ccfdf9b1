// Recurrence expansion: the RRULE subset calendar services publish, bounded per rule and per call.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "calendar/calendar_ics.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

namespace {

constexpr int64_t kDay = 86400;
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

Rule parseRule(std::string_view text, const icsEvent& ev) {
    Rule r;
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
    r.usable = r.freq == "DAILY" || r.freq == "WEEKLY" || r.freq == "MONTHLY" || r.freq == "YEARLY";
    for (const auto& b : r.byDay) r.weekdayMask |= 1u << b.wd;
    return r;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The days of one month that the rule selects, ascending.
void monthDays(const Rule& r, int64_t year, int month, int startDay, std::vector<int>& out) {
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
        for (const auto& b : r.byDay) {
            int firstDay = 1 + (b.wd - firstWd + 7) % 7;
            int total = (len - firstDay) / 7 + 1;
            if (b.n == 0) {
                for (int d = firstDay; d <= len; d += 7) out.push_back(d);
            } else if (b.n > 0 && b.n <= total) {
                out.push_back(firstDay + (b.n - 1) * 7);
            } else if (b.n < 0 && -b.n <= total) {
                out.push_back(firstDay + (total + b.n) * 7);
            }
        }
    } else if (startDay <= len) {
        out.push_back(startDay);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (!r.bySetPos.empty()) {
        std::vector<int> kept;
        const int n = int(out.size());
        for (int i = 0; i < n; i++)
            if (contains(r.bySetPos, i + 1) || contains(r.bySetPos, i - n)) kept.push_back(out[i]);
        out.swap(kept);
    }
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
    int64_t length = 0;    // endOf(Start) - Start
    int64_t counter = 0;   // occurrences seen
    int64_t steps = 0;     // the per-rule guard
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

    void run() {
        Rule r = parseRule(ev.RRule, ev);
        if (!r.usable) {
            if (icsOverlaps(ev.Start.sec, ev.End.sec, from, to) && !excluded(ev.Start.sec) && most > 0)
                emit(ev.Start.sec, icsEndOf(ev, ev.Start.sec));
            return;
        }
        length = icsEndOf(ev, ev.Start.sec) - ev.Start.sec;
        tick();
        if (!accept(r, ev.Start.sec)) return;

        const int64_t baseLocal = zone.local(ev.Start.sec);
        const int64_t baseDays = floorDiv64(baseLocal, kDay);
        const int64_t clock = baseLocal - baseDays * kDay;
        const CivilDate base = civilFromDays(baseDays);
        const int baseWd = weekdayOfDays(baseDays);
        const int64_t weekStart = baseDays - (baseWd - r.wkst + 7) % 7;
        const int64_t lastDay = daysFromCivil(kLastYear, 12, 31);

        // Periods before the window are skipped arithmetically, unless COUNT has to count them.
        int64_t k = 0;
        if (r.count == 0) {
            int64_t lead = zone.local(from - length) - 2 * kDay;
            if (lead > baseLocal) {
                int64_t d = (lead - baseLocal) / kDay;
                CivilDate l = civilFromDays(floorDiv64(lead, kDay));
                int64_t periods = 0;
                if (r.freq == "DAILY") periods = (d - 1) / r.interval;
                else if (r.freq == "WEEKLY") periods = (d / 7 - 1) / r.interval;
                else if (r.freq == "MONTHLY")
                    periods = ((l.year - base.year) * 12 + (l.month - base.month) - 1) / r.interval;
                else periods = (l.year - base.year - 1) / r.interval;
                k = std::max<int64_t>(0, periods);
            }
        }

        std::vector<int> days;
        for (;; k++) {
            if (steps >= kStepGuard || budget.spent()) return;
            int64_t step;
            if (__builtin_mul_overflow(k, r.interval, &step)) return;
            if (r.freq == "DAILY") {
                int64_t day;
                if (__builtin_add_overflow(baseDays, step, &day) || day > lastDay) return;
                if (!periodOpen(r, day, clock)) return;
                CivilDate c = civilFromDays(day);
                if ((r.byMonth.empty() || contains(r.byMonth, c.month)) &&
                    (r.byDay.empty() || (r.weekdayMask & (1u << weekdayOfDays(day)))) &&
                    onMonthDay(r, c.year, c.month, c.day))
                    if (!candidate(r, day, clock)) return;
            } else if (r.freq == "WEEKLY") {
                int64_t first;
                if (__builtin_mul_overflow(step, 7, &first) || __builtin_add_overflow(weekStart, first, &first) ||
                    first > lastDay)
                    return;
                if (!periodOpen(r, first, clock)) return;
                for (int i = 0; i < 7; i++) {
                    int64_t day = first + i;
                    int wd = weekdayOfDays(day);
                    bool dayOK = r.byDay.empty() ? wd == baseWd : (r.weekdayMask & (1u << wd)) != 0;
                    if (!dayOK) continue;
                    if (!r.byMonth.empty() && !contains(r.byMonth, civilFromDays(day).month)) continue;
                    if (!candidate(r, day, clock)) return;
                }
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
                auto oneMonth = [&](int month) {
                    monthDays(r, year, month, base.day, days);
                    for (int d : days)
                        if (!candidate(r, daysFromCivil(year, month, d), clock)) return false;
                    return true;
                };
                if (r.byMonth.empty()) {
                    if (!oneMonth(base.month)) return;
                } else {
                    for (int m : r.byMonth)
                        if (!oneMonth(m)) return;
                }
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

int64_t icsEndOf(const icsEvent& ev, int64_t start) {
    int64_t length = ev.End.sec - ev.Start.sec;
    if (!ev.AllDay) return start + length;
    int64_t n = std::max<int64_t>(1, (length + 12 * 3600) / kDay);
    const Zone& z = ev.Start.zone;
    return z.instant(z.local(start) + n * kDay);
}

void expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most, ExpandBudget& budget,
               const std::function<void(const icsInstance&)>& visit) {
    if (from >= to) return;
    std::unordered_map<std::string_view, std::vector<const icsEvent*>> overrides;
    for (const auto& ev : events)
        if (ev.hasRecurrenceID && !ev.UID.empty()) overrides[ev.UID].push_back(&ev);

    for (const auto& ev : events) {
        if (budget.spent()) return;
        if (ev.Cancelled) continue;
        icsInstance inst;
        inst.ev = &ev;
        if (ev.RRule.empty() || ev.hasRecurrenceID) {
            budget.steps++;
            if (icsOverlaps(ev.Start.sec, ev.End.sec, from, to)) {
                inst.start = ev.Start.sec;
                inst.end = ev.End.sec;
                visit(inst);
            }
            continue;
        }
        const std::vector<const icsEvent*>* own = nullptr;
        if (!ev.UID.empty())
            if (auto it = overrides.find(ev.UID); it != overrides.end()) own = &it->second;
        const Zone& z = ev.Start.zone;
        std::function<bool(int64_t)> excluded = [&](int64_t t) {
            for (const auto& x : ev.ExDates)
                if (x.sec == t) return true;
            if (!own) return false;
            for (const icsEvent* o : *own) {
                if (o->RecurrenceID.sec == t) return true;
                if (o->recurrenceDay) {
                    const Zone& oz = o->RecurrenceID.zone;
                    if (floorDiv64(oz.local(o->RecurrenceID.sec), kDay) == floorDiv64(z.local(t), kDay)) return true;
                }
            }
            return false;
        };
        std::function<void(int64_t, int64_t)> emit = [&](int64_t s, int64_t e) {
            inst.start = s;
            inst.end = e;
            visit(inst);
        };
        Expander x{ev, from, to, most, budget, excluded, emit};
        x.run();
    }
}

std::vector<icsInstance> expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most) {
    std::vector<icsInstance> out;
    ExpandBudget unlimited;
    expandICS(events, from, to, most, unlimited, [&](const icsInstance& i) { out.push_back(i); });
    return out;
}

}  // namespace tess
