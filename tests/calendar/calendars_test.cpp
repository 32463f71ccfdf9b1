// The calendar store against a calendar server on loopback, inside the binary's sealed network.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "calendar/calendar_ics.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/url.h"
#include "support/sealed_env.h"
#include "web/webtest.h"
#include "times.h"

namespace tess {
namespace {

// Initialising this namespace-scope pointer registers the environment before main runs, so the
// sealed network is set up ahead of the first test. GoogleTest owns the object. The pointer only
// gives the registration somewhere to happen, and nothing reads it later.
[[maybe_unused]] ::testing::Environment* const sealed =
    ::testing::AddGlobalTestEnvironment(new support::SealedNetworkEnv("the calendar tests"));

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty name leaves the X-WR-CALNAME line out altogether, which is how a test makes the store
// look elsewhere for a calendar's name. The events text must already consist of whole lines ending
// in CRLF.
std::string ics(const std::string& name, const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + (name.empty() ? "" : "X-WR-CALNAME:" + name + "\r\n") + events +
           "END:VCALENDAR\r\n";
}
// The start text is glued straight onto DTSTART, so it must bring its own separator:
// ":20250310T020000Z" for a time, ";VALUE=DATE:20250311" for an all-day event. Extra properties in
// the last argument must each end in CRLF, or they run into END:VEVENT.
std::string vevent(const std::string& uid, const std::string& title, const std::string& start,
                   const std::string& more = "") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + title + "\r\nDTSTART" + start + "\r\n" + more +
           "END:VEVENT\r\n";
}

using testtimes::at;

// A file that is missing or cannot be opened reads as an empty string, not as an error. A test
// that compares contents must therefore first check that it read something.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CalendarStore : public ::testing::Test {
protected:
    fs::path dir;
    webtest::Site site{"127.0.0.1"};
    // Stores read this value through a lambda, so a test ages a download by adding seconds instead
    // of waiting. It is a plain integer, so the tests change it only while no background call is
    // running.
    int64_t clock = at("2025-03-10T00:00:00Z");

    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/calstoreXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        // Bangkok is seven hours ahead of UTC all year, so 17:00Z is local midnight on any date.
        // The expected local times below depend on this.
        setenv("TZ", "Asia/Bangkok", 1);
        // Changing TZ in the environment is not enough by itself: tzset makes the C library take
        // up the new zone.
        tzset();
        resetSettingsForTest();
        // Problem texts are compared word for word, so the language has to be fixed.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        ASSERT_TRUE(site.up());
    }
    void TearDown() override { fs::remove_all(dir); }

    // Each call builds a new store on the same data folder, so a second call after the first store
    // is gone acts as a program restart. The clock lambda captures the fixture, so a store must
    // not outlive the test.
    std::unique_ptr<Calendars> store(std::function<void()> hook = {}) {
        CalendarsOptions o;
        o.dataDir = dir.string();
        o.now = [this] { return clock; };
        o.expandHook = std::move(hook);
        return std::make_unique<Calendars>(o);
    }
    // Counts logged requests whose path matches exactly, whatever status they were answered with.
    // The tests use it to tell a download from an answer out of the cache.
    size_t hits(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : site.log())
            if (r.path == path) n++;
        return n;
    }
    // No file under the data folder holds the address in clear.
    void noAddressOnDisk(const std::string& address) {
        // The walk is recursive because the store writes both into the data folder itself and into
        // its calendars subfolder.
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            // A non-fatal check lets the walk go on, so one run names every file that contains the
            // address.
            EXPECT_EQ(slurp(e.path()).find(address), std::string::npos) << e.path();
        }
    }
};

TEST(CalURL, Normalises) {
    // This test has no fixture, so it has to reset the settings and choose English itself before
    // comparing texts.
    resetSettingsForTest();
    updateSettings([](Settings& s) { s.Lang = "en"; });
    struct Case {
        const char* in;
        const char* url;
        const char* problem;
    } cases[] = {
        {"  WEBCAL://Example.com/a.ics#frag ", "https://Example.com/a.ics", ""},
        {"webcals://example.com/x", "https://example.com/x", ""},
        {"HTTP://example.com/a.ics?k=1", "http://example.com/a.ics?k=1", ""},
        {"", "", "Paste the calendar's .ics link first."},
        {"ftp://example.com/a.ics", "", "Only https:// (or webcal://) calendar links can be used."},
        {"example.com/a.ics", "", "This is not a web address. A calendar link starts with https:// or webcal://."},
        {"mailto:a@b", "", "This is not a web address. A calendar link starts with https:// or webcal://."},
    };
    for (const auto& c : cases) {
        // In the first case the outer spaces and the "#frag" part go and WEBCAL becomes https,
        // while the capital in "Example.com" stays. Each refused input gives an empty url together
        // with its problem.
        CalURL u = calURL(c.in);
        EXPECT_EQ(u.url, c.url) << c.in;
        EXPECT_EQ(u.problem, c.problem) << c.in;
    }
    // The user part and the port are dropped from the host name, but its letter case is kept.
    EXPECT_EQ(urlHostname("https://user@Cal.Example.com:8443/x"), "Cal.Example.com");
}

TEST_F(CalendarStore, AddNamesAndRefusals) {
    site.page("/work.ics", ics("Work", vevent("a", "Standup", ":20250310T020000Z")), "text/calendar");
    site.page("/plain.ics", ics("", vevent("a", "x", ":20250310T020000Z")), "text/calendar");
    site.page("/gone.ics", "gone", "text/plain", 404);
    site.page("/page.html", "<html>hi</html>");
    // The limit is 10 x 1024 x 1024 = 10,485,760 bytes, and substr keeps this body from going past
    // it. The body begins as a real calendar, so the format check accepts it too.
    site.page("/exact.ics", webtest::repeatTo(ics("", "") + "X:", 10'485'760 - 2).substr(0, 10'485'760),
              "text/calendar");
    // The cut is one byte higher here, at 10,485,761, so that this body lands just over the limit.
    site.page("/big.ics", webtest::repeatTo(ics("", ""), 10'485'761).substr(0, 10'485'761), "text/calendar");
    auto cal = store();
    auto ctx = Context::background();

    // Add returns the link and a problem text, and an empty problem means success. With no name
    // given, the name comes from X-WR-CALNAME in the download.
    auto [work, p1] = cal->Add(ctx, "", site.url("/work.ics"));
    EXPECT_EQ(p1, "");
    EXPECT_EQ(work.Name, "Work");
    EXPECT_EQ(work.Host, "127.0.0.1");
    EXPECT_EQ(work.Events, 1);
    // A name made only of spaces counts as no name.
    auto [plain, p2] = cal->Add(ctx, "  ", site.url("/plain.ics"));
    EXPECT_EQ(plain.Name, "127.0.0.1");  // neither given nor in the file: the host
    // A given name of 100 characters is accepted but cut to 80.
    auto [named, p3] = cal->Add(ctx, std::string(100, 'n'), site.url("/exact.ics"));
    EXPECT_EQ(p3, "");  // exactly 10 MiB is allowed
    EXPECT_EQ(named.Name.size(), 80u);

    struct Refusal {
        std::string address, problem;
    } refusals[] = {
        {site.url("/gone.ics"),
         "The calendar link answered HTTP 404. It may have been reset, or sharing was switched off."},
        {site.url("/big.ics"), "This calendar is larger than 10 MB."},
        {site.url("/page.html"),
         "This link is not a calendar in iCalendar (.ics) format. In Google Calendar use “Secret address in iCal "
         "format”; in Outlook publish the calendar and use its ICS link."},
        {"HTTP://127.0.0.1:" + std::to_string(site.port()) + "/work.ics#again",
         "This calendar is already added (“Work”)."},
    };
    // The last address differs from the first one added only in its upper-case scheme and its
    // fragment. It is still a duplicate, so the comparison has to use the normalised address.
    for (const auto& r : refusals) {
        auto [link, problem] = cal->Add(ctx, "", r.address);
        EXPECT_EQ(problem, r.problem) << r.address;
        EXPECT_TRUE(link.ID.empty());
    }
    // The three accepted calendars are the only ones listed: a refused address leaves no entry
    // behind.
    EXPECT_EQ(cal->Links().size(), 3u);
    EXPECT_EQ(hits("/work.ics"), 1u);  // the duplicate was refused before any download

    // An address nobody answers on: the reason without the address.
    int closed = webtest::Site("127.0.0.1").port();  // bound and closed again at once
    // The path stands for the private part of a calendar link, which must not show up in a
    // message.
    std::string dead = "http://127.0.0.1:" + std::to_string(closed) + "/secret-token.ics";
    auto [none, why] = cal->Add(ctx, "", dead);
    EXPECT_EQ(why, "The calendar could not be reached: cannot connect to 127.0.0.1 port " + std::to_string(closed) +
                       ": the connection was refused");
    EXPECT_EQ(why.find("secret-token"), std::string::npos) << why;
    noAddressOnDisk("/work.ics");
    noAddressOnDisk("127.0.0.1:" + std::to_string(site.port()));

    struct stat u {};
    ASSERT_EQ(stat((dir / "calendars").c_str(), &u), 0);
    // The mask keeps only the permission bits. The folder is open to its owner alone (0700), and
    // the cached calendar inside can be read and written by its owner alone (0600).
    EXPECT_EQ(u.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "calendars" / (work.ID + ".ics")).c_str(), &u), 0);
    EXPECT_EQ(u.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(dir / "calendars.dat").substr(0, 5), "TSDP1");
}

TEST_F(CalendarStore, TwentyLinksAtMost) {
    // Page 20, the twenty-first, exists as well, so the refusal below cannot come from a failed
    // download.
    for (int i = 0; i < 21; i++) site.page("/c" + std::to_string(i) + ".ics", ics("", ""), "text/calendar");
    auto cal = store();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(cal->Add(Context::background(), "", site.url("/c" + std::to_string(i) + ".ics")).second, "");
    auto [link, problem] = cal->Add(Context::background(), "", site.url("/c20.ics"));
    EXPECT_EQ(problem, "There are already 20 calendars. Remove one first.");
    // No request arrived, so the count is checked before anything is downloaded.
    EXPECT_EQ(hits("/c20.ics"), 0u);
}

TEST_F(CalendarStore, EventsSortedCutAndLocal) {
    // "b timed" is written before "a timed" at the same instant, so file order alone would give
    // the wrong result.
    std::string events =
        vevent("t2", "b timed", ":20250310T170000Z") + vevent("t1", "a timed", ":20250310T170000Z") +
        vevent("d", "", ";VALUE=DATE:20250311", "LOCATION:Room\r\nDESCRIPTION:" + std::string(600, 'x') + "\r\n") +
        vevent("r", "daily", ":20250301T010000Z", "RRULE:FREQ=DAILY\r\n");
    site.page("/a.ics", ics("A", events), "text/calendar");
    auto cal = store();
    ASSERT_EQ(cal->Add(Context::background(), "Mine", site.url("/a.ics")).second, "");
    // The window is one Bangkok day, 2025-03-10T17:00Z to 2025-03-11T17:00Z. The daily event at
    // 01:00Z falls in it once, at 08:00 local time, and so comes last of the four.
    auto got = cal->Events(Context::background(), at("2025-03-11T00:00:00+07:00"), at("2025-03-12T00:00:00+07:00"));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4u);
    // At local midnight: the all-day event first, then the timed ones by title.
    EXPECT_EQ((*got)[0].Title, "Untitled event");
    EXPECT_TRUE((*got)[0].AllDay);
    // The description has 600 characters and is cut to 500.
    EXPECT_EQ((*got)[0].Notes.size(), 500u);
    // The name given to Add wins over the "A" in the file.
    EXPECT_EQ((*got)[0].Calendar, "Mine");
    EXPECT_EQ((*got)[1].Title, "a timed");
    EXPECT_EQ((*got)[2].Title, "b timed");
    EXPECT_EQ(formatRFC3339((*got)[1].Start), "2025-03-11T00:00:00+07:00");
    EXPECT_EQ((*got)[3].Title, "daily");
    // This event has no DTEND, so its end equals its start. Its empty location and notes are left
    // out of the JSON instead of being written as empty strings.
    auto j = toJson((*got)[1]);
    EXPECT_EQ(encodeJSON(j), R"({"title":"a timed","calendar":"Mine","start":"2025-03-11T00:00:00+07:00",)"
                             R"("end":"2025-03-11T00:00:00+07:00","all_day":false})");

    // From 2025-03-01 to the end of 2026 the daily rule gives 306 + 365 = 671 occurrences, so the
    // answer has to be cut at 500.
    auto year = cal->Events(Context::background(), at("2025-01-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
    ASSERT_TRUE(year);
    EXPECT_EQ(year->size(), 500u);  // the daily series alone gives 500; three others still make the cut
}

TEST_F(CalendarStore, RefreshKeepsEventsAndRecordsProblems) {
    // The handler runs on a server thread while the test changes the status, so the value is
    // atomic.
    std::atomic<int> status{200};
    site.get("/f.ics", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // The body stays a valid calendar even with status 500, so the store must go by the status
        // and not by whether the text parses.
        res.set_content(ics("F", vevent("a", "kept", ":20250310T020000Z")), "text/calendar");
    });
    site.page("/never.ics", ics("", ""), "text/calendar");
    auto cal = store();
    ASSERT_EQ(cal->Add(Context::background(), "", site.url("/f.ics")).second, "");

    status = 500;
    // 899 seconds is one short of the 15 minutes, so an unforced refresh sends nothing.
    clock += 899;
    cal->Refresh(Context::background(), false);
    EXPECT_EQ(hits("/f.ics"), 1u);  // fresh for 15 minutes
    clock += 1;
    // Events refreshes a stale calendar by itself. This download fails, yet the events loaded
    // earlier are still returned and the failure shows up only in LastError.
    auto got = cal->Events(Context::background(), at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z"));
    EXPECT_EQ(hits("/f.ics"), 2u);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Title, "kept");
    EXPECT_EQ(cal->Links()[0].LastError,
              "The calendar link answered HTTP 500. It may have been reset, or sharing was switched off.");

    clock += 119;  // a failure is retried after two minutes
    cal->Refresh(Context::background(), false);
    EXPECT_EQ(hits("/f.ics"), 2u);
    status = 200;
    // 119 + 1 = 120 seconds after the failure the retry is due, and its success clears the
    // recorded problem.
    clock += 1;
    cal->Refresh(Context::background(), false);
    EXPECT_EQ(hits("/f.ics"), 3u);
    EXPECT_EQ(cal->Links()[0].LastError, "");
    // A forced refresh downloads again although the last success is zero seconds old.
    cal->Refresh(Context::background(), true);
    EXPECT_EQ(hits("/f.ics"), 4u);

    // A refresh its caller gave up on records nothing.
    status = 500;
    auto [gone, cancel] = Context::withCancel(Context::background());
    // The context is cancelled before the call and the server would answer 500, so a recorded
    // problem here would mean the cancellation was ignored.
    cancel();
    cal->Refresh(gone, true);
    EXPECT_EQ(cal->Links()[0].LastError, "");
}

TEST_F(CalendarStore, RestartServesTheCache) {
    site.page("/a.ics", ics("A", vevent("a", "cached", ":20250310T020000Z")), "text/calendar");
    site.page("/b.ics", ics("B", vevent("b", "other", ":20250310T030000Z")), "text/calendar");
    std::string idB;
    {
        auto cal = store();
        ASSERT_EQ(cal->Add(Context::background(), "", site.url("/a.ics")).second, "");
        auto b = cal->Add(Context::background(), "", site.url("/b.ics"));
        idB = b.first.ID;
    }
    // The link stays in the saved list while its cached events are gone, so the new store must
    // download this calendar even though it is not yet stale.
    fs::remove(dir / "calendars" / (idB + ".ics"));
    clock += 300;
    auto cal = store();
    ASSERT_EQ(cal->Links().size(), 2u);
    auto got = cal->Events(Context::background(), at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ(hits("/a.ics"), 1u);  // downloaded five minutes ago: not again
    EXPECT_EQ(hits("/b.ics"), 2u);  // its cache was gone

    // Removing an unknown id is not an error.
    EXPECT_EQ(cal->Remove("no-such-id"), "");
    EXPECT_EQ(cal->Remove(idB), "");
    EXPECT_EQ(cal->Links().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "calendars" / (idB + ".ics")));
    // A further store reads the list from disk, which shows that the removal was saved and not
    // just made in memory.
    EXPECT_EQ(store()->Links().size(), 1u);
}

// A download's save that the program was killed in leaves its temporary file beside the cache: the
// next start removes it, and keeps the cache and every other name.
TEST_F(CalendarStore, RestartRemovesALeftoverOfTheCache) {
    site.page("/a.ics", ics("A", vevent("a", "cached", ":20250310T020000Z")), "text/calendar");
    std::string id;
    {
        auto cal = store();
        id = cal->Add(Context::background(), "", site.url("/a.ics")).first.ID;
        ASSERT_FALSE(id.empty());
    }
    fs::path cache = dir / "calendars" / (id + ".ics");
    std::string cached = slurp(cache);
    // slurp gives an empty string for a missing file, so without this check the comparison at the
    // end could pass with no cache at all.
    ASSERT_FALSE(cached.empty());
    // Only the first name has the dash and suffix of an unfinished save. The second ends in plain
    // ".tmp" and must survive.
    fs::path leftover = cache.string() + ".tmp-Ab3_-x9Z", other = cache.string() + ".tmp";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // next store starts.
    std::ofstream(leftover) << "an older download";
    std::ofstream(other) << "not a save's";
    // Constructing the store is enough to clean up: no other call comes before the checks.
    auto cal = store();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(slurp(other), "not a save's");
    EXPECT_EQ(slurp(cache), cached);
}

TEST_F(CalendarStore, ErrorsWhenNothingLoaded) {
    auto cal = store();
    auto none = cal->Events(Context::background(), 0, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "No calendar is connected yet.");

    // A link whose download failed and that never loaded: its problem is the error.
    std::atomic<int> status{200};
    site.get("/a.ics", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(status == 200 ? ics("A", vevent("a", "x", ":20250310T020000Z")) : "nope", "text/calendar");
    });
    std::string id;
    {
        auto c = store();
        id = c->Add(Context::background(), "", site.url("/a.ics")).first.ID;
    }
    // With the cache deleted and the server now answering 403, the new store knows the link but
    // has no events to fall back on. That is what turns the download's problem into the error of
    // the whole call.
    fs::remove(dir / "calendars" / (id + ".ics"));
    status = 403;
    auto c = store();
    auto got = c->Events(Context::background(), 0, at("2030-01-01T00:00:00Z"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "The calendar link answered HTTP 403. It may have been reset, or sharing was switched off.");
}

TEST_F(CalendarStore, RemoveDuringRefreshStaysRemoved) {
    site.page("/fast.ics", ics("", ""), "text/calendar");
    std::promise<void> entered;
    std::atomic<bool> slow{false};
    std::atomic<bool> release{false};
    site.get("/slow.ics", [&](const httplib::Request&, httplib::Response& res) {
        // The exchange lets just one request block. A second one would call set_value again on the
        // same promise, which throws.
        if (slow.exchange(false)) {
            entered.set_value();
            while (!release) std::this_thread::sleep_for(2ms);
        }
        res.set_content(ics("", ""), "text/calendar");
    });
    auto cal = store();
    std::string id = cal->Add(Context::background(), "", site.url("/slow.ics")).first.ID;
    ASSERT_FALSE(id.empty());
    // Set only after Add, whose own download must go straight through.
    slow = true;
    auto running = std::async(std::launch::async, [&] { cal->Refresh(Context::background(), true); });
    // Waits until the server holds the request, so that Remove is certain to run in the middle of
    // a download.
    entered.get_future().wait();
    EXPECT_EQ(cal->Remove(id), "");  // the store lock is free while the download runs
    release = true;
    running.wait();
    // The refresh finishes with a good download for a link that no longer exists, and must bring
    // back neither the list entry nor the cache file.
    EXPECT_TRUE(cal->Links().empty());
    EXPECT_FALSE(fs::exists(dir / "calendars" / (id + ".ics")));
}

TEST_F(CalendarStore, ReadersDoNotWaitForARunningRefresh) {
    std::atomic<bool> updated{false}, hold{false}, release{false};
    std::promise<void> entered;
    site.get("/slow.ics", [&](const httplib::Request&, httplib::Response& res) {
        if (hold.exchange(false)) {
            entered.set_value();
            // The wait is bounded, at 60000 x 2 ms or about two minutes, so the server thread gets
            // free even if the test never sets release.
            for (int i = 0; i < 60000 && !release; i++) std::this_thread::sleep_for(2ms);
        }
        // The title is chosen after the wait, so the held download delivers "new" while the store
        // still has "old".
        res.set_content(ics("", vevent("a", updated ? "new" : "old", ":20250310T020000Z")), "text/calendar");
    });
    auto cal = store();
    ASSERT_EQ(cal->Add(Context::background(), "", site.url("/slow.ics")).second, "");
    clock += 900;  // stale
    updated = true;
    hold = true;
    // The refreshing call and the second reader are the same call. Which one downloads depends
    // only on which arrives first.
    auto day = [&] {
        return cal->Events(Context::background(), at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z"));
    };
    auto refreshing = std::async(std::launch::async, day);
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

    // While that download is held, another reader answers with the last good events and starts none.
    // Waiting for the refresh, it would come back only after the download's 20 s limit, whose
    // problem the refresh records before it lets go.
    auto reader = std::async(std::launch::async, day);
    bool answered = reader.wait_for(60s) == std::future_status::ready;
    // Read before the download is released, because a successful finish would clear the problem
    // that this check looks for.
    std::string problem = cal->Links()[0].LastError;
    // Set before the fatal checks, so that a failure does not leave the download held while the
    // futures are destroyed.
    release = true;
    ASSERT_TRUE(answered) << "the reader waited for the running refresh";
    EXPECT_EQ(problem, "") << "the reader waited for the running refresh";
    auto old = reader.get();
    ASSERT_TRUE(old);
    ASSERT_EQ(old->size(), 1u);
    EXPECT_EQ((*old)[0].Title, "old");

    // The call that started the download waits for it and returns the new events.
    auto fresh = refreshing.get();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0].Title, "new");
    EXPECT_EQ(hits("/slow.ics"), 2u) << "the reader downloaded as well";
    // A forced refresh is the user's own: it runs even right after another.
    cal->Refresh(Context::background(), true);
    EXPECT_EQ(hits("/slow.ics"), 3u);
}

TEST_F(CalendarStore, ExpansionRunsWithoutTheStoreLock) {
    std::string many;
    // From 1880 to 2025 a daily rule takes about 52,960 steps. COUNT does not end it sooner, so
    // forty such events make the expansion expensive unless something else bounds it.
    for (int i = 0; i < 40; i++)
        many += vevent("h" + std::to_string(i), "x", ":18800101T090000Z", "RRULE:FREQ=DAILY;COUNT=99999999\r\n");
    site.page("/hostile.ics", ics("", many), "text/calendar");
    std::promise<void> paused;
    // These variables are declared before the store because its hook refers to them, and so they
    // outlive it. The hook does nothing until armed is set, and then pauses one time only.
    std::atomic<bool> go{false}, armed{false};
    auto cal = store([&] {
        if (armed.exchange(false)) {
            paused.set_value();
            while (!go) std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_EQ(cal->Add(Context::background(), "", site.url("/hostile.ics")).second, "");
    armed = true;
    auto running = std::async(std::launch::async, [&] {
        return cal->Events(Context::background(), at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z"));
    });
    // Once this returns, the background call is known to be inside the expansion.
    paused.get_future().wait();
    EXPECT_EQ(cal->Links().size(), 1u);  // answers while the expansion is paused
    go = true;
    auto got = running.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());  // every rule ends at its step guard before 2025
}

// The bounded heap gives what a stable sort of every occurrence followed by the cut gives.
TEST_F(CalendarStore, BoundedPathEqualsSortThenCut) {
    // A fixed seed gives the same number sequence on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char* rules[] = {"", "RRULE:FREQ=DAILY\r\n", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n",
                           "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,15\r\n", "RRULE:FREQ=DAILY;INTERVAL=3;COUNT=40\r\n"};
    const char* titles[] = {"alpha", "beta", "", "gamma"};
    for (int round = 0; round < 3; round++) {
        std::string events;
        for (int i = 0; i < 60; i++) {
            // Just three start hours on 28 days, with four titles, make equal starts and equal
            // titles common, which is where a bounded selection could differ from a stable sort.
            int day = 1 + int(rng() % 28), hour = int(rng() % 3) * 8;
            char start[64];
            bool allDay = rng() % 4 == 0;
            if (allDay)
                std::snprintf(start, sizeof start, ";VALUE=DATE:202503%02d", day);
            else
                std::snprintf(start, sizeof start, ":202503%02dT%02d0000Z", day, hour);
            events += vevent("e" + std::to_string(i), titles[rng() % 4], start, rules[rng() % 5]);
        }
        std::string path = "/r" + std::to_string(round) + ".ics";
        site.page(path, ics("R", events), "text/calendar");
        auto cal = store();
        ASSERT_EQ(cal->Add(Context::background(), "", site.url(path)).second, "");
        // The window covers 88 days. About one event in five repeats daily without end, so some
        // twelve of them give around 1,000 occurrences, enough for the cut at 500 to matter.
        int64_t from = at("2025-03-05T00:00:00Z"), to = at("2025-06-01T00:00:00Z");
        auto got = cal->Events(Context::background(), from, to);
        ASSERT_TRUE(got);

        // The occurrences point into these parsed events, so they must live as long as the list
        // does.
        auto parsed = parseICS(ics("R", events));
        auto all = expandICS(parsed->events, from, to, 500);
        // Order is by start, then all-day first, then title. An empty title is compared as
        // "Untitled event", which sorts before "alpha" because capitals have lower codes. Full
        // ties keep their expansion order.
        std::stable_sort(all.begin(), all.end(), [](const icsInstance& a, const icsInstance& b) {
            if (a.start != b.start) return a.start < b.start;
            if (a.ev->AllDay != b.ev->AllDay) return a.ev->AllDay;
            std::string ta = a.ev->Title.empty() ? "Untitled event" : a.ev->Title;
            std::string tb = b.ev->Title.empty() ? "Untitled event" : b.ev->Title;
            return ta < tb;
        });
        if (all.size() > 500) all.resize(500);
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(got->size(), all.size());
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ((*got)[i].Start.sec, all[i].start) << i;
            EXPECT_EQ((*got)[i].End.sec, all[i].end) << i;
            EXPECT_EQ((*got)[i].Title, all[i].ev->Title.empty() ? "Untitled event" : all[i].ev->Title) << i;
        }
        // Both the caches and the saved list go, so the next round's store starts without this
        // round's calendar and its events do not mix in.
        fs::remove_all(dir / "calendars");
        fs::remove(dir / "calendars.dat");
    }
}

}  // namespace
}  // namespace tess
