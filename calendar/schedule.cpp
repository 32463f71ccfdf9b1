// Schedule questions to day ranges, the text line of an event, and the online-meeting link test.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/startup.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "calendar/calendar_ics.h"

namespace tess {

namespace {

std::chrono::year_month_day ymdOf(int64_t days) {
    CivilDate c = civilFromDays(days);
    return std::chrono::year_month_day{std::chrono::year{int(c.year)}, std::chrono::month{unsigned(c.month)},
                                       std::chrono::day{unsigned(c.day)}};
}

// Plain substring search with no word boundaries, since Thai is written without spaces between
// words; "event" also finds "events". The phrases are lower case, so q must be lowered first.
bool has(std::string_view q, std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases)
        if (q.find(p) != std::string_view::npos) return true;
    return false;
}

const RE2& meetingPattern() {
    // Each service's host must be followed by its path, so a look-alike host or a user-info trick
    // ("host@elsewhere") never reads as a meeting address.
    static const RE2* re = [] {
        auto* x = new RE2(
            R"((https://(?:[a-z0-9-]+\.)?(?:zoom\.us/(?:j|my|w)/|meet\.google\.com/|teams\.microsoft\.com/|)"
            R"(teams\.live\.com/meet/|[a-z0-9-]+\.webex\.com/|meet\.jit\.si/|whereby\.com/|line\.me/R/meeting/))"
            R"([^\s<>"')\]]*))");
        mustCompile(*x);
        return x;
    }();
    return *re;
}

std::string firstLink(std::string_view text) {
    re2::StringPiece in(text.data(), text.size()), m;
    if (!RE2::PartialMatch(in, meetingPattern(), &m)) return "";
    std::string s(m.data(), m.size());
    while (!s.empty() && (s.back() == '.' || s.back() == ',' || s.back() == ';')) s.pop_back();
    return s;
}

// Line breaks in outside text would let it forge lines of its own in the model's listing.
std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool brk = false;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = decodeRune(s, i);
        if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029 || c == 0x85 || c == '\v' || c == '\f') {
            // A run of breaks becomes one space: "a\r\nb" gives "a b".
            if (!brk) out += ' ';
            brk = true;
            continue;
        }
        brk = false;
        // Copies the source bytes that decodeRune stepped over instead of encoding c again, so the
        // rest of the text stays exactly as it came.
        out.append(s, start, i - start);
    }
    return out;
}

}  // namespace

// Needs both a calendar word and a period or day; "today" alone, or "meeting" alone, gives a
// default DayRange. The first period that matches wins, weeks before months before single days, so
// "next week" beats a "today" in the same question.
DayRange scheduleRange(std::string_view question, int64_t now, const Zone& zone) {
    const std::string q = lowerSimple(question);
    if (!has(q, {"ประชุม", "นัด", "ตาราง", "ปฏิทิน", "คิว", "meeting", "schedule", "calendar", "appointment", "event",
                 "agenda"}))
        return {};
    // Days are counted in local time: at 18:00 UTC a zone at +7 is already on the next date.
    const int64_t today = floorDiv64(zone.local(now), kDay);
    // Weekdays count from Sunday as 0, so the remainder is the days since Monday: 0 on a Monday
    // (1), 6 on a Sunday (0). A Sunday thus belongs to the week that began six days earlier.
    const int64_t monday = today - (weekdayOfDays(today) + 6) % 7;
    const CivilDate t = civilFromDays(today);
    // In December this asks for months 13 and 14, so it depends on daysFromCivil carrying them
    // into the next year.
    auto monthStart = [&](int add) { return daysFromCivil(t.year, t.month + add, 1); };
    // Both ends are inclusive, hence monday + 6 for a week and the day before the next month's
    // first for a month.
    auto range = [](int64_t a, int64_t b) { return DayRange{ymdOf(a), ymdOf(b), true}; };

    if (has(q, {"สัปดาห์หน้า", "อาทิตย์หน้า", "วีคหน้า", "next week"})) return range(monday + 7, monday + 13);
    if (has(q, {"สัปดาห์ที่แล้ว", "อาทิตย์ที่แล้ว", "สัปดาห์ก่อน", "อาทิตย์ก่อน", "last week"})) return range(monday - 7, monday - 1);
    if (has(q, {"สัปดาห์นี้", "อาทิตย์นี้", "วีคนี้", "this week"})) return range(monday, monday + 6);
    if (has(q, {"เดือนหน้า", "next month"})) return range(monthStart(1), monthStart(2) - 1);
    if (has(q, {"เดือนนี้", "this month"})) return range(monthStart(0), monthStart(1) - 1);

    // "the day after tomorrow" names one day: its "tomorrow" must not add a second.
    const std::string rest = replaceAll(q, "day after tomorrow", "\x01");
    std::vector<int> offsets;
    if (has(q, {"มะรืน", "day after tomorrow"})) offsets.push_back(2);
    if (has(rest, {"พรุ่งนี้", "tomorrow"})) offsets.push_back(1);
    if (has(q, {"เมื่อวาน", "yesterday"})) offsets.push_back(-1);
    if (has(q, {"วันนี้", "today", "คืนนี้", "บ่ายนี้", "เช้านี้", "tonight"})) offsets.push_back(0);
    if (offsets.empty()) return {};
    int lo, hi;
    // With a negation only one day is kept, the first in the order of the tests above: "meeting
    // tomorrow, not today" holds 1 and 0 and gives tomorrow alone.
    if (has(q, {"ไม่ใช่", "ไม่เอา", " not "})) {
        lo = hi = offsets.front();
    } else {
        // Several days become one span that includes the days between: "yesterday" and "tomorrow"
        // give -1 to 1, today included.
        lo = *std::min_element(offsets.begin(), offsets.end());
        hi = *std::max_element(offsets.begin(), offsets.end());
    }
    return range(today + lo, today + hi);
}

DayRange scheduleRange(std::string_view question, std::chrono::system_clock::time_point now) {
    int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return scheduleRange(question, sec, localZone());
}

// The local midnight that ends the instant's day; an instant exactly at midnight gets the
// following one. Converting the next day's midnight through the zone, rather than adding 24 hours,
// keeps days of 23 or 25 hours right.
int64_t scheduleEnd(int64_t instant, const Zone& zone) {
    int64_t day = floorDiv64(zone.local(instant), kDay);
    return zone.instant((day + 1) * kDay);
}

Timestamp scheduleEnd(const Timestamp& t) {
    // A time shown in the local zone's offset keeps that zone's summer time; any other offset is fixed.
    Zone local = localZone();
    Zone z = local.offsetAt(t.sec) == t.offset ? local : Zone::fixed(t.offset);
    int64_t end = scheduleEnd(t.sec, z);
    Timestamp out;
    out.sec = end;
    // Taken anew at the end, since a summer time change during the day can make it differ from t's
    // offset.
    out.offset = z.offsetAt(end);
    return out;
}

std::string meetingLink(const CalEvent& ev) {
    std::string link = firstLink(ev.Location);
    if (link.empty()) link = firstLink(ev.Notes);
    return link;
}

std::string eventLine(bool withDate, const CalEvent& ev) {
    static constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string line;
    CivilTime s = civil(ev.Start);
    if (withDate) {
        int64_t days = daysFromCivil(s.year, s.month, s.day);
        line += std::string(weekdays[size_t(weekdayOfDays(days))]) + " " + std::to_string(s.day) + " " +
                std::string(monthAbbrev(s.month)) + " ";
    }
    if (ev.AllDay) {
        line += "all day";
    } else {
        CivilTime e = civil(ev.End);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%02d:%02d\u2013%02d:%02d", s.hour, s.minute, e.hour, e.minute);
        line += buf;
    }
    line += " | " + oneLine(ev.Title);
    // The limit of 80 counts characters of the raw location, before its line breaks are folded.
    if (!ev.Location.empty()) line += " | at " + oneLine(cutRunes(ev.Location, 80));
    // Tests the whole location and the notes, so a link cut off above still counts.
    if (!meetingLink(ev).empty()) line += " | online meeting";
    if (!ev.Calendar.empty()) line += " | calendar: " + oneLine(ev.Calendar);
    return line;
}

std::vector<NextMeeting> onlineMeetings(const std::vector<CalEvent>& events, int64_t now) {
    std::vector<NextMeeting> out;
    for (const auto& ev : events) {
        // An event that ends exactly at now is already over.
        if (ev.AllDay || ev.End.sec <= now) continue;
        std::string link = meetingLink(ev);
        if (link.empty()) continue;
        NextMeeting m;
        // The start keeps repeats of one title apart; an event moved to another time gets a new
        // ID.
        m.ID = std::to_string(ev.Start.sec) + "|" + ev.Title;
        m.Title = ev.Title;
        m.Start = formatRFC3339(ev.Start);
        m.End = formatRFC3339(ev.End);
        m.Link = std::move(link);
        m.startSec = ev.Start.sec;
        m.endSec = ev.End.sec;
        out.push_back(std::move(m));
    }
    return out;
}

// Meetings must be sorted by start, as the loop stops at the first future one. At 10:30, with A
// 10:00-12:00, B 10:15-11:00 and C at 11:00, A is picked, B replaces it and C ends the search. Of
// two running meetings with the same start, the earlier in the list stays.
std::optional<NextMeeting> pickNextMeeting(const std::vector<NextMeeting>& meetings, int64_t now) {
    const NextMeeting* pick = nullptr;
    for (const auto& m : meetings) {
        // Checked again here because a caller may pass a list built at an earlier time.
        if (m.endSec <= now) continue;
        if (!pick) {
            pick = &m;
        } else if (m.startSec <= now && m.startSec > pick->startSec) {
            // A meeting that begins while another runs is the one the window records by itself.
            pick = &m;
        }
        if (m.startSec > now) break;  // the rest begin later still
    }
    if (!pick) return std::nullopt;
    return *pick;
}

// onlineMeetings keeps the order it is given, so the events must come sorted by start too.
std::optional<NextMeeting> pickNextMeeting(const std::vector<CalEvent>& events, int64_t now) {
    return pickNextMeeting(onlineMeetings(events, now), now);
}

}  // namespace tess
