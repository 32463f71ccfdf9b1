// The assistant's calendar tool and the schedule pre-run, over a calendar store fed by a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "calendar/zone.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "test_engine.h"
#include "web/webtest.h"

namespace tess {
namespace {

// A local date as days since 1970 and its "YYYY-MM-DD" text.
std::string dayText(int64_t days) {
    CivilDate c = civilFromDays(days);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int(c.year), c.month, c.day);
    return buf;
}
// Cuts the two dashes out of dayText's result, so "2026-01-05" becomes "20260105", the date form
// that DTSTART takes. It relies on the four-digit year and the zero-padded month and day.
std::string icsDay(int64_t days) {
    std::string d = dayText(days);
    return d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2);
}
std::string shortDay(int64_t days) {
    CivilDate c = civilFromDays(days);
    return std::to_string(c.day) + " " + std::string(monthAbbrev(c.month));
}

// Each test gets its own folder, loopback server and agent. The agent holds a plain pointer to
// stores, so stores is declared before it and is destroyed after it.
class CalendarTool : public ::testing::Test {
protected:
    TempDir tmp;
    webtest::Site site{"127.0.0.1"};
    AppStores stores;
    Agent a;
    Ctx ctx = Context::background();
    std::vector<std::string> steps;
    int64_t today = 0;

    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        ::setenv("TZ", "Asia/Bangkok", 1);
        // The C library rereads TZ here. Without the call, a zone set up earlier in the process
        // could stay in force.
        tzset();
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        ASSERT_TRUE(site.up());
        Zone z = localZone();
        // Rounds local seconds down to whole days. Bangkok is seven hours ahead of UTC, so 20:00
        // UTC already belongs to the next day here.
        today = floorDiv64(z.local(Timestamp::now().sec), 86400);
        a.app = &stores;
        a.onStep = [this](const std::string& icon, const std::string& text) { steps.push_back(icon + " " + text); };
    }
    void TearDown() override {
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
    }
    // Has to run before call, because stores.calendars is empty until then. The page is put up
    // before Add is given its address. Events are whole VEVENT blocks joined without separators.
    void connect(const std::string& events) {
        site.page("/c.ics", "BEGIN:VCALENDAR\r\nX-WR-CALNAME:Home\r\n" + events + "END:VCALENDAR\r\n", "text/calendar");
        CalendarsOptions o;
        o.dataDir = tmp / "data";
        stores.calendars = std::make_unique<Calendars>(o);
        ASSERT_EQ(stores.calendars->Add(ctx, "", site.url("/c.ics")).second, "");
    }
    // The parsed arguments are dereferenced unchecked, so args has to be valid JSON.
    std::string call(const std::string& args) { return perform(a, ctx, "calendar", *parseJSON(args)); }
};

// The title doubles as the UID, so titles within one calendar must differ. The time is glued to
// the day, as in "20260105T090000", with no zone mark. Lines passed in more need their own CRLF
// endings.
std::string event(const std::string& title, int64_t day, const std::string& time = "T090000",
                  const std::string& more = "") {
    return "BEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + icsDay(day) + time +
           "\r\nDURATION:PT1H\r\n" + more + "END:VEVENT\r\n";
}

TEST_F(CalendarTool, DaysItCovers) {
    // The events sit on both sides of each edge: with no arguments the range runs from today to
    // today + 7, both included, so yesterday and today + 8 fall outside.
    connect(event("Before", today - 1) + event("Today", today) + event("Week end", today + 7) +
            event("Too far", today + 8) + event("Far", today + 400, "T090000", "DESCRIPTION:a\\n  b\tc\r\n"));
    std::string plain = call("{}");
    EXPECT_EQ(steps.back(), "clock Looking at the calendar " + shortDay(today) + " \u2013 " + shortDay(today + 7));
    EXPECT_NE(plain.find("| Today | calendar: Home"), std::string::npos) << plain;
    EXPECT_NE(plain.find("| Week end"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Before"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Too far"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" \u2014 2 event(s):\n- "), std::string::npos) << plain;

    // A lone "from" means that one day, and so does a "to" before it. A time after the date is
    // dropped: "T10:00" still finds the 09:00 event. A "from" that is no date falls back to the
    // default week.
    struct Case {
        std::string args;
        std::vector<std::string> in, out;
    } cases[] = {
        {R"({"from":")" + dayText(today - 1) + R"("})", {"Before"}, {"Today"}},
        {R"({"from":")" + dayText(today) + R"(","to":")" + dayText(today - 1) + R"("})", {"Today"}, {"Before"}},
        {R"({"from":")" + dayText(today) + R"(T10:00"})", {"Today"}, {"Week end"}},
        {R"({"to":")" + dayText(today - 1) + R"("})", {"Today", "Week end"}, {"Before"}},  // "to" alone is ignored
        {R"({"from":"tomorrow"})", {"Today"}, {"Before"}},
        {R"({"from":17})", {"Today"}, {"Before"}},
    };
    for (auto& c : cases) {
        std::string got = call(c.args);
        for (auto& w : c.in) EXPECT_NE(got.find("| " + w + " "), std::string::npos) << c.args << "\n" << got;
        for (auto& w : c.out) EXPECT_EQ(got.find("| " + w + " "), std::string::npos) << c.args << "\n" << got;
    }
    // A range over 370 days becomes one year from the first day.
    std::string longRange = call(R"({"from":"2026-01-01","to":"2030-01-01"})");
    EXPECT_TRUE(longRange.starts_with("Calendar from Thu 1 Jan 2026 to Fri 1 Jan 2027")) << longRange;
    EXPECT_EQ(steps.back(), "clock Looking at the calendar 1 Jan \u2013 1 Jan");
    // The description holds an escaped line break, spaces and a tab; each run of them comes out as
    // one space.
    std::string notes = call(R"({"from":")" + dayText(today + 400) + R"("})");
    EXPECT_NE(notes.find("| Far | calendar: Home | notes: a b c"), std::string::npos) << notes;
}

TEST_F(CalendarTool, ManyEventsAndFailures) {
    std::string many;
    for (int i = 0; i < 85; i++)
        many += event("E" + std::to_string(100 + i), today + 1, "T0" + std::to_string(1 + i % 9) + "0000");
    connect(many);
    std::string got = call(R"({"from":")" + dayText(today + 1) + R"("})");
    // The heading counts all 85 events while the list stops at 80. That gives 81 line breaks: one
    // after the heading and one after each listed event.
    EXPECT_NE(got.find(" \u2014 85 event(s):\n"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\n(and 5 more)")) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 81);

    std::string empty = call(R"({"from":")" + dayText(today + 2) + R"("})");
    EXPECT_TRUE(empty.ends_with(": nothing on the calendar.")) << empty;
}

TEST_F(CalendarTool, NeverLoadedCalendarAddsTheNote) {
    // Atomic because the server's handler reads it on another thread.
    std::atomic<int> status{200};
    site.get("/flaky.ics", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar");
    });
    CalendarsOptions o;
    o.dataDir = tmp / "data";
    std::string id;
    {
        Calendars c(o);
        id = c.Add(ctx, "", site.url("/flaky.ics")).first.ID;
    }
    // The first store left a copy of the calendar on disk. With that copy gone and the link now
    // answering 404, the second store knows the calendar but has no events for it.
    std::filesystem::remove(std::filesystem::path(tmp / "data") / "calendars" / (id + ".ics"));
    status = 404;
    stores.calendars = std::make_unique<Calendars>(o);
    std::string got = call("{}");
    EXPECT_TRUE(
        got.ends_with(": nothing on the calendar.\n(Note: The calendar link answered HTTP 404. It may have "
                      "been reset, or sharing was switched off.)"))
        << got;
}

TEST_F(CalendarTool, ScheduleQuestionReadsTheCalendarFirst) {
    connect(event("Dentist", today + 1, "T100000", "LOCATION:Clinic\r\n"));
    auto engine = std::make_shared<TestEngine>();
    a.engine = engine;
    auto reply = a.Run(ctx, "What meetings do I have tomorrow?", {}, {});
    ASSERT_FALSE(engine->calls.empty());
    // The planner's first request already carries the calendar's lines.
    EXPECT_NE(engine->calls[0].user.find("| Dentist | at Clinic | calendar: Home"), std::string::npos)
        << engine->calls[0].user;
}

}  // namespace
}  // namespace tess
