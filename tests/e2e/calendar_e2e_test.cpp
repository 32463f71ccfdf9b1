// The calendar routes and the next-meeting notice of the built program, against a calendar server
// on loopback inside the test's own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "instance.h"
#include "web/webtest.h"

namespace {

using namespace std::chrono_literals;

// Serves calendars built around the current time and checks what the program's routes and its
// state make of them. The start times are offsets from now, so the next meeting is an hour ahead
// whenever the tests run. `send` does the calls that must succeed and also checks that the
// calendar server's address is not in the reply. The look-ahead for the next meeting runs apart
// from the requests, so the state is polled after a link is added or removed.
std::string utcStamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    // The final Z marks the time as UTC, so the start does not depend on the machine's time zone.
    // A stamp such as 20300102T030405Z is 16 characters and fits the buffer.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// One meeting in an hour, then `dailySeries` repeating events that start two hours from now and a
// minute apart. The meeting therefore comes first in time. Lines end in CRLF, as the iCalendar
// format requires.
std::string calendar(std::time_t now, int dailySeries) {
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Team\r\n";
    s += "BEGIN:VEVENT\r\nUID:m\r\nSUMMARY:Sync call\r\nDTSTART:" + utcStamp(now + 3600) +
         "\r\nDURATION:PT30M\r\nLOCATION:https://meet.google.com/abc-defg-hij\r\nEND:VEVENT\r\n";
    for (int i = 0; i < dailySeries; i++)
        s += "BEGIN:VEVENT\r\nUID:d" + std::to_string(i) + "\r\nSUMMARY:Daily " + std::to_string(i) +
             "\r\nDTSTART:" + utcStamp(now + 7200 + i * 60) + "\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
    return s + "END:VCALENDAR\r\n";
}

class CalendarRoutes : public ::testing::Test {
protected:
    Instance in;
    webtest::Site site{"127.0.0.1"};
    // The settings are put in place before `start`, so the program has them from its first moment.
    void SetUp() override {
        in.settings = R"({"auto_update": false, "lang": "en"})";
        ASSERT_TRUE(site.up());
        ASSERT_TRUE(in.start());
    }
    // Expects status 200 for each call, even where the program refuses something with `ok` false.
    // Checks for 405 must therefore use the client directly.
    tess::Json send(const char* method, const std::string& path, const std::string& body = "") {
        auto c = in.client();
        httplib::Result r = std::string(method) == "POST" ? c.Post(path.c_str(), in.window(), body, "application/json")
                            : std::string(method) == "DELETE" ? c.Delete(path.c_str(), in.window())
                                                              : c.Get(path.c_str(), in.window());
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, 200) << r->body;
        // The private address never reaches the window.
        EXPECT_EQ(r->body.find(site.base()), std::string::npos) << r->body;
        // A body that is not JSON becomes null, the same value as for a call without an answer, so
        // the caller's own checks fail on it.
        return tess::parseJSON(r->body).value_or(nullptr);
    }
};

TEST_F(CalendarRoutes, ListAddRemoveRefresh) {
    auto empty = send("GET", "/api/calendar");
    // Comparing the encoded text also fixes the order of the fields, which a comparison by key
    // would not.
    EXPECT_EQ(tess::encodeJSON(empty), R"({"ok":true,"links":[],"events":[]})");

    auto ftp = send("POST", "/api/calendar", R"({"URL":"ftp://example.com/a.ics"})");
    EXPECT_EQ(tess::encodeJSON(ftp),
              R"({"ok":false,"message":"Only https:// (or webcal://) calendar links can be used."})");

    std::time_t now = std::time(nullptr);
    site.page("/team.ics", calendar(now, 5), "text/calendar");
    // The name is a single space, which counts as none, so the link takes the calendar's own
    // X-WR-CALNAME, "Team".
    auto added =
        send("POST", "/api/calendar", tess::encodeJSON(tess::Json{{"name", " "}, {"url", site.url("/team.ics")}}));
    ASSERT_EQ(added["ok"], true) << added;
    ASSERT_EQ(added["links"].size(), 1u);
    const auto& link = added["links"][0];
    EXPECT_EQ(link["name"], "Team");
    EXPECT_EQ(link["host"], "127.0.0.1");
    // Counts the entries in the calendar and not their occurrences: one meeting and five series
    // make six, however often the series repeat.
    EXPECT_EQ(link["events"], 6);
    EXPECT_FALSE(link.contains("url"));
    EXPECT_TRUE(link.contains("last_ok"));
    EXPECT_FALSE(link.contains("last_error"));
    ASSERT_EQ(added["events"].size(), 60u);  // 1 + 5 daily series over 14 days, cut to 60
    EXPECT_EQ(added["events"][0]["title"], "Sync call");
    EXPECT_EQ(added["events"][0]["location"], "https://meet.google.com/abc-defg-hij");
    EXPECT_EQ(added["events"][0]["calendar"], "Team");
    EXPECT_EQ(added["events"][0]["all_day"], false);

    // A change forces a look-ahead: the meeting in an hour shows in the state.
    tess::Json meeting;
    // Up to 200 tries with 50 ms between them, so about ten seconds, because the meeting appears
    // only once the look-ahead has run.
    for (int i = 0; i < 200 && (meeting.is_null() || meeting.empty()); i++) {
        auto st = in.json(in.get("/api/state"));
        meeting = st["links"]["next_meeting"];
        if (meeting.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(meeting.is_object()) << meeting;
    EXPECT_EQ(meeting["title"], "Sync call");
    EXPECT_EQ(meeting["link"], "https://meet.google.com/abc-defg-hij");
    // The id has a part before the first "|" that is not checked here; the title follows it.
    EXPECT_EQ(meeting["id"].get<std::string>().substr(meeting["id"].get<std::string>().find('|')), "|Sync call");
    EXPECT_EQ(in.json(in.get("/api/state"))["links"]["calendar"], 1);

    // An unknown id removes nothing and is no error: the reply is the unchanged list.
    auto unknown = send("DELETE", "/api/calendar?id=nope");
    EXPECT_EQ(unknown["links"].size(), 1u);

    auto c = in.client();
    auto refreshGet = c.Get("/api/calendar/refresh", in.window());
    ASSERT_TRUE(refreshGet);
    EXPECT_EQ(refreshGet->status, 405);
    // Taken just before the refresh, so earlier fetches do not count. The exact +1 right after the
    // reply shows that the link was fetched once and before the route answered.
    size_t before = site.hits();
    EXPECT_EQ(tess::encodeJSON(send("POST", "/api/calendar/refresh", "{}")), R"({"ok":true})");
    EXPECT_EQ(site.hits(), before + 1);

    auto removed = send("DELETE", "/api/calendar?id=" + link["id"].get<std::string>());
    EXPECT_EQ(tess::encodeJSON(removed), R"({"ok":true,"links":[],"events":[]})");
    // The removal clears the notice through the same look-ahead, so it is awaited too. The loop
    // just waits; the check after it decides.
    for (int i = 0; i < 200; i++) {
        if (in.json(in.get("/api/state"))["links"]["next_meeting"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(in.json(in.get("/api/state"))["links"]["next_meeting"].is_null());
}

TEST_F(CalendarRoutes, FailingLinkShowsItsProblem) {
    // Atomic because the server's handler reads it on another thread while the test changes it.
    std::atomic<int> status{200};
    site.get("/flaky.ics", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar");
    });
    auto added = send("POST", "/api/calendar", tess::encodeJSON(tess::Json{{"url", site.url("/flaky.ics")}}));
    ASSERT_EQ(added["ok"], true);
    // Changed after the link was added, so the first load succeeds and the next one fails.
    status = 503;
    // The refresh itself still answers `ok`: one failing link is reported on that link and not as
    // a failure of the route.
    EXPECT_EQ(tess::encodeJSON(send("POST", "/api/calendar/refresh")), R"({"ok":true})");
    auto got = send("GET", "/api/calendar");
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["events"], tess::Json::array());  // loaded before: its empty calendar still counts
    EXPECT_FALSE(got.contains("message"));
    EXPECT_EQ(got["links"][0]["last_error"],
              "The calendar link answered HTTP 503. It may have been reset, or sharing was switched off.");
}

}  // namespace
