// The calendar tool, and the routines and webhooks the assistant sets up and runs.
#include "assistant/agent_tools.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "calendar/calendar_ics.h"
#include "shell/settings.h"

namespace tess {

namespace {

// A whole number of minutes, as a JSON number (fraction dropped) or a text that begins with one;
// held within int so that no cast overflows.
std::optional<int> minutesArg(const Json& args) {
    const Json* v = jsonField(args, "every_minutes");
    if (!v) return std::nullopt;
    if (v->is_number()) {
        // The fraction goes before the range tests, so 90.7 becomes 90. Infinity and NaN count as
        // no value given, while large finite numbers are clamped.
        double d = std::trunc(v->get<double>());
        if (!std::isfinite(d)) return std::nullopt;
        if (d >= double(INT_MAX)) return INT_MAX;
        if (d <= double(INT_MIN)) return INT_MIN;
        return int(d);
    }
    if (!v->is_string()) return std::nullopt;
    std::string_view s = v->get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    bool negative = false;
    // The sign is consumed here and applied at the end. " 45 min" gives 45 and "-5" gives -5,
    // while "soon" has no digit after the blanks and gives nothing.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t from = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == from) return std::nullopt;
    // Only digits here, so the one failure is a number too large.
    auto n = parseInt<int64_t>(s.substr(from, i - from));
    // When the number is too large, the sign picks the end of the range: "-99999999999" becomes
    // INT_MIN. Past this test n is at most INT_MAX, so negating it fits an int.
    if (!n || *n > INT_MAX) return negative ? INT_MIN : INT_MAX;
    return int(negative ? -*n : *n);
}

const char* const kCalendarOff =
    "The calendar is not connected. The user can add their calendar's private link (.ics) in the Sources page › "
    "Calendar.";

// Midnight days since 1970 of a "YYYY-MM-DD" text (anything after the tenth character ignored).
std::optional<int64_t> parseDay(std::string_view text) {
    std::string_view t = trimSpace(text);
    // The length test has to come first, because the indexing and the substr calls below rely on
    // ten characters being there.
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(t[i])) return std::nullopt;
    int y = parseInt<int>(t.substr(0, 4)).value_or(0), m = parseInt<int>(t.substr(5, 2)).value_or(0),
        d = parseInt<int>(t.substr(8, 2)).value_or(0);
    // The month is checked before daysInMonth sees it. The day depends on month and year:
    // "2024-02-29" is accepted, "2025-02-29" is not.
    if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
    return daysFromCivil(y, m, d);
}

std::string dayText(int64_t days, bool long_) {
    // The table starts at Sunday, so it relies on weekdayOfDays giving 0 for a Sunday.
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    CivilDate c = civilFromDays(days);
    std::string s = std::to_string(c.day) + " " + std::string(monthAbbrev(c.month));
    if (!long_) return s;
    return std::string(weekdays[weekdayOfDays(days)]) + " " + s + " " + std::to_string(c.year);
}

std::string eventsText(const std::vector<CalEvent>& events, int64_t first, int64_t last) {
    std::string head = "Calendar from " + dayText(first, true) + " to " + dayText(last, true);
    if (events.empty()) return head + ": nothing on the calendar.";
    std::vector<std::string> lines;
    // At most 80 events are listed, but the heading counts them all: 95 events give a heading with
    // 95, 80 lines and "(and 15 more)".
    for (size_t i = 0; i < events.size() && i < 80; i++) {
        std::string line = "- " + eventLine(true, events[i]);
        if (!events[i].Notes.empty()) line += " | notes: " + cutRunes(foldSpace(events[i].Notes), 160);
        lines.push_back(std::move(line));
    }
    if (events.size() > 80) lines.push_back("(and " + std::to_string(events.size() - 80) + " more)");
    return head + " \u2014 " + std::to_string(events.size()) + " event(s):\n" + join(lines, "\n");
}

}  // namespace

// ---- routines and webhooks ----

std::string scheduleTask(Agent& a, const Json& args) {
    if (startsWith(a.hint, "SCHEDULED RUN.")) return "FAILED: a scheduled run cannot set up further scheduled tasks.";
    // Text from outside may have shaped the plan, and then the arguments cannot be told from the
    // user's own wishes. A routine would go on acting on them long after this request, so the
    // check comes before any argument is used. Run sets the flag for attachments.
    if (a.readOutside)
        return "FAILED: for safety a scheduled task cannot be set up in a request that also read web pages, email or "
               "files. Tell the user to ask for the schedule in a message of its own.";
    std::string prompt = textArg(args, "prompt");
    if (runeCount(prompt) < 4) return "FAILED: \"prompt\" must hold the whole job to run each time.";
    Routine r;
    // Starting values, kept where the arguments say nothing usable: without an interval or a
    // readable time the routine runs daily at 08:00.
    r.Schedule = "daily";
    r.EveryMinutes = 60;
    r.DailyAt = "08:00";
    r.Enabled = true;
    r.Name = textArg(args, "name");
    r.Prompt = prompt;
    auto minutes = minutesArg(args);
    // An interval wins over the weekday and time arguments: every_minutes 90 together with
    // daily_at "09:00" gives a run each 90 minutes. Zero and negative values count as no interval.
    if (minutes && *minutes >= 1) {
        r.Schedule = "interval";
        r.EveryMinutes = *minutes;
    } else {
        if (trueArg(args, "weekdays_only")) r.Schedule = "weekdays";
        // The first text with a valid time decides. The model's explicit arguments come first,
        // then the user's own words, then the prompt. An hour such as 25 is passed over and the
        // next text is tried.
        for (const std::string& text : {textArg(args, "daily_at"), textArg(args, "time"), a.request, prompt}) {
            ClockTime c = clockTime(text);
            if (!c.ok || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59) continue;
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
            r.DailyAt = buf;
            break;
        }
    }
    if (!a.app || !a.app->routines) return "FAILED: routines are not available.";
    // r is moved away here, so the lines below read the stored routine that comes back. prompt is
    // still usable because r.Prompt holds a copy.
    auto [problem, stored] = a.app->routines->Upsert(std::move(r));
    if (!problem.empty()) return "FAILED: " + problem;
    // Set only after the store has accepted the routine, because Run stops planning on it. After a
    // failure the planner may try again with other arguments.
    a.scheduled = true;
    std::string when = stored.When();
    a.step("clock", L("Set up the routine “" + stored.Name + "” (" + when + ")",
                      "ตั้งงานประจำ “" + stored.Name + "” (" + when + ")"));
    return "DONE: the routine “" + stored.Name + "” is set up and will run " + when +
           ", while the app is open. It has NOT been run yet. The user can run it now, edit it, switch it off or "
           "delete it in the “" +
           L("Automations", "อัตโนมัติ") + "” page under “" + L("AI routines", "งานประจำของ AI") +
           "”. What it will do each time: " + cutRunes(prompt, 400);
}

std::string runWebhook(Agent& a, const Ctx& ctx, const Json& args, const Settings& s) {
    std::string want = lowerSimple(textArg(args, "name"));
    std::vector<Webhook> candidates;
    // Disabled webhooks are left out here, so they can neither be picked nor appear among the
    // available names.
    if (a.app && a.app->hooks)
        for (auto& w : a.app->hooks->List())
            if (w.Enabled) candidates.push_back(w);
    const Webhook* pick = nullptr;
    // The exact pass comes first, so asking for "Sales" picks "Sales" even when "Sales EU" stands
    // earlier in the list. pick points into candidates, which must not change from here on.
    for (const auto& w : candidates)
        if (lowerSimple(w.Name) == want) {
            pick = &w;
            break;
        }
    // Every name contains the empty text, so without the test on want a call with no name would
    // run the first enabled webhook.
    if (!pick && !want.empty())
        for (const auto& w : candidates)
            if (lowerSimple(w.Name).find(want) != std::string::npos) {
                pick = &w;
                break;
            }
    if (!pick) {
        std::vector<std::string> names;
        for (const auto& w : candidates) names.push_back(w.Name);
        return "FAILED: there is no webhook with that name. Available: " + join(names, ", ");
    }
    // A sending webhook that fires on its own timer runs for the assistant only when the user allowed it to act alone.
    if (pick->Method == "POST" && !s.AIAutonomy && pick->Trigger != "manual")
        return "FAILED: “" + pick->Name +
               "” sends data when its own timer fires. The user can run it by hand in the "
               "Webhooks page.";
    a.step("bolt", L("Running webhook “" + pick->Name + "”", "รัน Webhook “" + pick->Name + "”"));
    // app and hooks need no null test here: a pick exists only if the list above could be read.
    auto [ok, text] = a.app->hooks->Run(ctx, pick->ID);
    if (ok) return "DONE: “" + pick->Name + "” answered:\n" + cutRunes(text, 7000);
    return "FAILED: “" + pick->Name + "”: " + cutRunes(text, 7000);
}
// ---- calendar ----

std::string calendarTool(Agent& a, const Ctx& ctx, const Json& args) {
    Calendars* cal = a.app ? a.app->calendars.get() : nullptr;
    if (!cal || !cal->Connected()) return kCalendarOff;
    Zone local = localZone();
    // The day number is counted in local time. At 20:00 UTC, a zone seven hours ahead is already
    // in the next day, and that is the day meant by today.
    const int64_t today = floorDiv64(local.local(Timestamp::now().sec), 86400);
    int64_t first = today, last = today + 7;
    // A readable "from" replaces the default window with that single day, and "to" extends it only
    // when it is not earlier. From 2025-03-07 to 2025-03-01 therefore covers 7 March alone, and
    // "to" without "from" is ignored.
    if (auto from = parseDay(textArg(args, "from"))) {
        first = last = *from;
        if (auto to = parseDay(textArg(args, "to")); to && *to >= first) last = *to;
    }
    // Limits how much one call can ask for: a span over 370 days ends on the same date a year
    // later, so 2025-01-01 to 2030-01-01 stops at 2026-01-01.
    if (last - first > 370) {
        CivilDate c = civilFromDays(first);
        last = daysFromCivil(c.year + 1, c.month, c.day);
    }
    a.step("clock", L("Looking at the calendar " + dayText(first, false) + " \u2013 " + dayText(last, false),
                      "ดูปฏิทิน " + dayText(first, false) + " \u2013 " + dayText(last, false)));
    // Both ends are turned from local midnights back into instants, so the query follows the
    // user's days and not UTC days.
    auto events = cal->Events(ctx, local.instant(first * 86400), scheduleEnd(local.instant(last * 86400), local));
    std::string text = eventsText(events ? *events : std::vector<CalEvent>{}, first, last);
    if (!events) text += "\n(Note: " + events.error().text + ")";
    return text;
}

}  // namespace tess
