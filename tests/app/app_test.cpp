/*
 * Tests the App object, its routes and its background tickers, mostly on a FakeClock so that hours
 * pass without waiting. appWith ties an app's clock to the fake one, and a test then moves c.t by
 * hand or through a pause function that advances it instead of sleeping. Model status and
 * background jobs are replaced by lambdas that count, log or block, and the checks compare those
 * records with times worked out from the periods. Tests that use folders set environment variables
 * for the whole process and unset them at the end, so they must not run side by side in one
 * process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "base/json.h"
#include "shell/app.h"
#include "shell/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Starts at the real steady time and then moves only when a test adds to t, so expected times are
// differences from a saved start, not absolute values.
struct FakeClock {
    tess::SteadyClock::time_point t = tess::SteadyClock::now();
};

// The app keeps a reference to the clock, so the clock must be declared before the app and outlive
// it.
std::unique_ptr<tess::App> appWith(FakeClock& c) {
    auto a = tess::newApp();
    a->now = [&c] { return c.t; };
    // The beat lies 60 s ahead, which gives a new app an extra minute: 209 s after start counts as
    // only 149 s of silence.
    a->lastBeat = c.t + 60s;  // as at start, on the fake clock
    return a;
}

// The state route's reply, which must be the state as encoded now; gives its object field key (null
// when the reply does not parse or the field is missing, with a failure).
tess::Json replyField(tess::App& a, const char* key, const char* what) {
    auto bg = tess::Context::background();
    auto text = a.stateReply(bg)->text;
    // The reply is taken first and the state encoded afresh after it, with the fake clock standing
    // still between them, so an outdated cached text shows up as a difference.
    EXPECT_EQ(text, tess::encodeJSON(a.state(bg)) + "\n") << what;
    auto j = tess::parseJSON(text);
    const auto* o = j ? tess::jsonField(*j, key) : nullptr;
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded here and null returned; callers stop on their own is_object check.
    if (!o || !o->is_object()) {
        ADD_FAILURE() << what << ": no object " << key << " in " << text;
        return nullptr;
    }
    return *o;
}

}  // namespace

TEST(App, CredentialsDifferAndUseTheUrlAlphabet) {
    auto a = tess::newApp(), b = tess::newApp();
    EXPECT_EQ(a->secret.size(), 43u);
    EXPECT_EQ(a->instance.size(), 32u);
    EXPECT_NE(a->secret, b->secret);
    EXPECT_NE(a->instance, b->instance);
    // isalnum is undefined for a negative char, hence the cast in the check. Joining the two
    // strings puts both through the same test.
    for (char c : a->secret + a->instance)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(App, IdleQuitFollowsTheHeartbeat) {
    FakeClock c;
    auto a = appWith(c);
    // The first beat is 60 s in the future, so the time since it is negative: -60 s.
    EXPECT_LT(a->sinceBeat(), -59s);
    struct Step {
        const char* what;
        std::chrono::seconds advance;
        bool beat, bye;
        bool quits;
    };
    // Times are relative to the previous step.
    std::vector<Step> steps = {
        {"right after start", 0s, false, false, false},      {"209 s without a beat", 209s, false, false, false},
        {"211 s without a beat", 2s, false, false, true},    {"a beat", 0s, true, false, false},
        {"149 s after the beat", 149s, false, false, false}, {"a goodbye", 0s, false, true, false},
        {"7 s after the goodbye", 7s, false, false, false},  {"9 s after the goodbye", 2s, false, false, true},
    };
    // The silence measured at the eight steps is -60, 149, 151, 0, 149, 142, 149 and 151 s. The
    // app is to quit at the two steps with 151 s, so the limit lies between 149 and 151 s. A beat
    // after the first of them turns the answer back to false, so a due quit is not remembered.
    for (auto& s : steps) {
        c.t += s.advance;
        if (s.beat) a->beat(c.t);
        // A goodbye is a beat dated 142 s back, which leaves only a few seconds of the idle limit:
        // 7 s later the silence is 149 s, 9 s later 151 s.
        if (s.bye) a->beat(c.t - 142s);
        EXPECT_EQ(a->idleTick(false), s.quits) << s.what;
        // The argument true keeps the app running even at the steps where the silence alone would
        // end it.
        EXPECT_FALSE(a->idleTick(true)) << s.what << " (stay)";
    }
}

TEST(App, QuitClosesOnce) {
    auto a = tess::newApp();
    // While quit is open the wait runs out and gives false. Once closed it stays closed, so the
    // same wait at the end gives true at once.
    EXPECT_FALSE(a->quit.waitFor(1ms));
    std::thread t([&] { a->Quit(); });
    // The two calls race, so either thread may be the one that closes quit; the other call must do
    // no harm.
    a->Quit();
    t.join();
    EXPECT_TRUE(a->quit.closed());
    EXPECT_TRUE(a->quit.waitFor(1ms));
}

TEST(App, ModelStatusIsCachedForEightSeconds) {
    FakeClock c;
    auto a = appWith(c);
    std::atomic<int> calls{0};
    a->fetchStatus = [&](const tess::Ctx&) {
        calls++;
        return tess::OllamaStatus{true, {"m"}, "m", "b"};
    };
    auto bg = tess::Context::background();
    a->ollamaCached(bg);
    // At 7 s the first status is still used. Two more seconds make 9 s, past the eight, and the
    // second fetch follows.
    c.t += 7s;
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 1);
    c.t += 2s;
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 2);
    // The clock does not move between the reset and the next request, so only the reset can cause
    // the third fetch.
    a->resetOllamaCache();
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 3);
}

TEST(App, StateRequestsDoNotWaitForAnotherOnesFetch) {
    FakeClock c;
    auto a = appWith(c);
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::atomic<int> calls{0};
    // The first fetch fills the cache with "old". The second signals that it has begun and then
    // blocks until the test lets it go, which keeps it in progress for as long as the test needs.
    a->fetchStatus = [&](const tess::Ctx&) {
        int n = ++calls;
        if (n == 2) {
            std::unique_lock lk(m);
            holding = true;
            cv.notify_all();
            // The time limit makes a failing run end instead of hanging; wait_for gives up the
            // mutex meanwhile, so the test can set release.
            cv.wait_for(lk, 120s, [&] { return release; });
        }
        return tess::OllamaStatus{true, {"m"}, n == 1 ? "old" : "new", "b"};
    };
    auto bg = tess::Context::background();
    EXPECT_EQ(a->ollamaCached(bg).Chosen, "old");
    // Nine seconds put the first status past its eight, so the next request has to fetch.
    c.t += 9s;
    auto fetching = std::async(std::launch::async, [&] { return a->ollamaCached(bg); });
    {
        // The reader may start only once the second fetch is known to be running; otherwise it
        // could become the one that fetches.
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return holding; }));
    }
    // While that fetch is held, another request gets the last status at once and fetches nothing.
    auto reader = std::async(std::launch::async, [&] { return a->ollamaCached(bg); });
    bool answered = reader.wait_for(60s) == std::future_status::ready;
    if (answered) a->resetOllamaCache();  // the settings change meanwhile
    {
        // The fetch is let go before the assertion on answered. A future from std::async waits for
        // its thread when destroyed, so returning early would stall until the fetch's own 120 s
        // limit.
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(answered) << "a state request waited for another one's fetch";
    EXPECT_EQ(reader.get().Chosen, "old");
    // The request that did the fetch still gets its result, although the reset in between keeps
    // that result from serving later requests.
    EXPECT_EQ(fetching.get().Chosen, "new");
    EXPECT_EQ(calls.load(), 2);
    // The fetch began before the change, so the next request fetches again.
    EXPECT_EQ(a->ollamaCached(bg).Chosen, "new");
    EXPECT_EQ(calls.load(), 3);
}

// The route gives the last encoded text again only while the state is the same: every change shows.
TEST(App, StateReplyFollowsEveryChange) {
    // Data and documents both go under a temporary folder, so the test does not touch the user's
    // own. It is declared before the app and so is removed after the app is gone.
    TempDir tmp;
    ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
    FakeClock c;
    auto a = appWith(c);
    tess::OllamaStatus status;
    // The lambda reads status by reference, so assigning to it in the loop changes what the next
    // fetch reports.
    a->fetchStatus = [&](const tess::Ctx&) { return status; };
    struct Case {
        const char* what;
        bool running;
        std::vector<std::string> models;
        std::string chosen;
    };
    // The rows that repeat the one before let the route reuse its text, and the rows after them
    // check that it lets go of that text again.
    const Case cases[] = {
        {"first", false, {}, ""},
        {"unchanged", false, {}, ""},
        {"server starts", true, {}, ""},
        {"a model appears", true, {"gemma4:e4b"}, "gemma4:e4b"},
        {"unchanged again", true, {"gemma4:e4b"}, "gemma4:e4b"},
        {"another model is chosen", true, {"gemma4:e4b", "gemma4:12b"}, "gemma4:12b"},
        {"server stops", false, {}, ""},
    };
    for (const auto& k : cases) {
        status = tess::OllamaStatus{k.running, k.models, k.chosen, "http://127.0.0.1:11434"};
        c.t += 9s;  // past the status cache
        auto o = replyField(*a, "ollama", k.what);
        ASSERT_TRUE(o.is_object()) << k.what;
        // The default is the opposite of what is expected, so a missing field fails instead of
        // passing by chance. The "?" for chosen does the same where an empty string is expected.
        EXPECT_EQ(o.value("running", !k.running), k.running) << k.what;
        EXPECT_EQ(o.value("chosen", std::string("?")), k.chosen) << k.what;
    }
    ::unsetenv("TESSARINE_DATA_DIR");
    ::unsetenv("TESSARINE_DOCS_DIR");
}

// A change of the settings shows on the very next state reply, and going back shows too.
TEST(App, StateReplyFollowsSettings) {
    TempDir tmp;
    ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
    // Settings are held for the whole process, so they are reset here to drop what an earlier test
    // left, and again at the end for the tests that follow.
    tess::resetSettingsForTest();
    FakeClock c;
    auto a = appWith(c);
    a->fetchStatus = [](const tess::Ctx&) { return tess::OllamaStatus{}; };
    struct Case {
        const char* what;
        std::string lang;
        bool autoJoin;
    };
    // The last row equals the first, which catches a reply that takes in new values but not a
    // return to old ones.
    const Case cases[] = {
        {"defaults", "th", false},
        {"language", "en", false},
        {"a switch", "en", true},
        {"back", "th", false},
    };
    for (const auto& k : cases) {
        // The clock stands still throughout this loop, so a change must show without any cache
        // running out.
        tess::updateSettings([&](tess::Settings& s) {
            s.Lang = k.lang;
            s.AutoJoin = k.autoJoin;
        });
        auto o = replyField(*a, "settings", k.what);
        ASSERT_TRUE(o.is_object()) << k.what;
        EXPECT_EQ(o.value("lang", std::string()), k.lang) << k.what;
        EXPECT_EQ(o.value("auto_join", !k.autoJoin), k.autoJoin) << k.what;
    }
    tess::resetSettingsForTest();
    ::unsetenv("TESSARINE_DATA_DIR");
    ::unsetenv("TESSARINE_DOCS_DIR");
}

// The state makes the documents folder again when it was removed: at once under a new name, and
// under the same name once the second since the last look has passed.
TEST(App, StateMakesDocumentsFolderAgain) {
    TempDir tmp;
    ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
    FakeClock c;
    auto a = appWith(c);
    a->fetchStatus = [](const tess::Ctx&) { return tess::OllamaStatus{}; };
    struct Case {
        const char* what;
        const char* docs;
        bool removeFirst;
        // Added to the clock on top of the rows before it, not counted from the start of the test.
        std::chrono::milliseconds later;
        bool made;
    };
    // The reply at 500 ms does not restart the second: the next row comes 600 ms later, 1100 ms
    // after the first look, and makes the folder. In the fourth row exactly 1000 ms is already
    // enough. Only the latest name is remembered, so going back to "docs" in the last row makes
    // the folder at once although no time has passed.
    const Case cases[] = {
        {"first state", "docs", false, 0ms, true},
        {"removed, within the second", "docs", true, 500ms, false},
        {"the second has passed", "docs", false, 600ms, true},
        {"removed, past the second", "docs", true, 1000ms, true},
        {"another name", "other/docs", false, 0ms, true},
        {"the first name again", "docs", true, 0ms, true},
    };
    auto bg = tess::Context::background();
    for (const auto& k : cases) {
        auto dir = tmp / k.docs;
        ::setenv("TESSARINE_DOCS_DIR", dir.c_str(), 1);
        if (k.removeFirst) std::filesystem::remove_all(dir);
        c.t += k.later;
        auto j = tess::parseJSON(a->stateReply(bg)->text);
        ASSERT_TRUE(j) << k.what;
        // The reply names the folder even in the row where it is not there.
        EXPECT_EQ(j->value("docs_dir", std::string()), dir) << k.what;
        EXPECT_EQ(std::filesystem::is_directory(dir), k.made) << k.what;
    }
    ::unsetenv("TESSARINE_DATA_DIR");
    ::unsetenv("TESSARINE_DOCS_DIR");
}

TEST(App, CancelledStateRequestDoesNotCacheServerAsOff) {
    FakeClock c;
    auto a = appWith(c);
    bool up = true;
    a->fetchStatus = [&](const tess::Ctx&) { return tess::OllamaStatus{up, {}, "", "b"}; };
    EXPECT_TRUE(a->ollamaCached(tess::Context::background()).Running);
    c.t += 9s;
    up = false;  // what a fetch cut short by its client looks like
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    // The context is cancelled before the call, and the cached status is 9 s old by then, so the
    // request cannot be answered from a fresh cache.
    cancel();
    // The cancelled request gets the last good status, not the false that its own fetch would
    // report.
    EXPECT_TRUE(a->ollamaCached(ctx).Running);
    up = true;
    // No time has passed since the cancelled request, so a cached "off" would still be in force
    // and show here.
    EXPECT_TRUE(a->ollamaCached(tess::Context::background()).Running);
}

TEST(App, LaunchCodesWorkOnce) {
    auto a = tess::newApp();
    // The port goes into the addresses the app builds, as the last check of this test shows.
    a->port = 1234;
    auto url = a->windowURL();
    // The code is taken as everything after "k=", so it has to stay the last part of the address.
    auto code = url.substr(url.find("k=") + 2);
    EXPECT_EQ(url.find(a->secret), std::string::npos);
    // The lasting secret and the one-time codes are kept apart: the secret is not in the window's
    // address, and it is not accepted as a code.
    EXPECT_FALSE(a->takeLaunchCode(a->secret));
    EXPECT_TRUE(a->takeLaunchCode(code));
    EXPECT_FALSE(a->takeLaunchCode(code));
    EXPECT_EQ(a->launchURL(), "http://127.0.0.1:1234/launch?k=" + a->secret);
}

TEST(App, RouteTableAndMethodRules) {
    auto a = tess::newApp();
    std::shared_ptr<const tess::Routes> routes;
    // handler fills routes through its reference parameter and returns the function that answers
    // requests; this test uses only the table.
    auto door = a->handler(routes);
    ASSERT_TRUE(routes);
    // The total is the 16 routes of the first list plus the 42 of the second, so a new route needs
    // its entry in one list as well as a new total.
    EXPECT_EQ(routes->size(), 58u);
    // Which routes take GET: the sixteen that branch on the method themselves.
    std::vector<std::string> any = {"/api/state",       "/api/chats",        "/api/chat",         "/api/files",
                                    "/api/memory",      "/api/hooks",        "/api/routines",     "/api/calendar",
                                    "/api/mail",        "/api/mail/account", "/api/mail/message", "/api/drive",
                                    "/api/drive/files", "/api/browser",      "/api/meetings",     "/api/meeting"};
    for (auto& p : any) EXPECT_TRUE(routes->has(p)) << p;
    int postOnly = 0;
    for (const char* p : {"/api/beat",
                          "/api/bye",
                          "/api/quit",
                          "/api/open",
                          "/api/settings",
                          "/api/chat/send",
                          "/api/chat/stop",
                          "/api/chat/rename",
                          "/api/chat/rate",
                          "/api/chat/retry",
                          "/api/upload",
                          "/api/files/open",
                          "/api/clinic/connect",
                          "/api/clinic/cancel",
                          "/api/clinic/disconnect",
                          "/api/clinic/verify",
                          "/api/clinic/switch",
                          "/api/hooks/run",
                          "/api/routines/run",
                          "/api/calendar/refresh",
                          "/api/mail/preset",
                          "/api/mail/sync",
                          "/api/mail/seen",
                          "/api/mail/send",
                          "/api/drive/client",
                          "/api/drive/connect",
                          "/api/drive/cancel",
                          "/api/drive/disconnect",
                          "/api/browser/start",
                          "/api/browser/tab",
                          "/api/browser/close",
                          "/api/browser/task",
                          "/api/browser/answer",
                          "/api/browser/stop",
                          "/api/meeting/rename",
                          "/api/meetings/start",
                          "/api/meetings/audio",
                          "/api/meetings/stop",
                          "/api/meeting/summarise",
                          "/api/briefing/run",
                          "/api/update/check",
                          "/api/update/install"}) {
        EXPECT_TRUE(routes->has(p)) << p;
        // No server is needed: a bare request with a method and a path goes straight to dispatch,
        // which must turn GET down on these routes.
        httplib::Request raw;
        raw.method = "GET";
        raw.path = p;
        tess::Req req(raw, nullptr, tess::Context::background());
        httplib::Response res;
        routes->dispatch(req, res);
        EXPECT_EQ(res.status, 405) << p;
        postOnly++;
    }
    // Guards the list itself: a path dropped from it by mistake would otherwise go unnoticed.
    EXPECT_EQ(postOnly, 42);
}

TEST(App, ReopenDuringShutdownAnswers503) {
    auto a = tess::newApp();
    a->port = 4242;
    std::shared_ptr<const tess::Routes> routes;
    auto door = a->handler(routes);
    httplib::Request req;
    req.method = "POST";
    req.path = "/_reopen";
    // The Host header carries the port set above and the token is the app's own, so the refusal
    // comes from loopEnded and not from a wrong caller.
    req.headers = {{"Host", "127.0.0.1:4242"}, {"X-Instance-Token", a->instance}};
    a->loopEnded = true;
    httplib::Response res;
    door(req, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_NE(res.body, "ok");
    // The header has to be on a refusal as well, not only on pages that are served.
    EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
}

// Twelve hours of the three tickers on a virtual clock: every wait moves the clock at once.
TEST(Background, TickersRunOnTheVirtualClock) {
    FakeClock c;
    auto start = c.t;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::map<std::string, std::vector<std::chrono::seconds>> ran;
    auto at = [&] { return std::chrono::duration_cast<std::chrono::seconds>(c.t - start); };
    std::vector<tess::Ticker> tickers = {
        {30s, [&] { ran["30s"].push_back(at()); }},
        {15min, [&] { ran["15min"].push_back(at()); }},
        {6h, [&] { ran["6h"].push_back(at()); }},
    };
    auto pause = [&](tess::SteadyClock::duration d) {
        // The extra second lets the wait that ends exactly at 12 h through, so the ticks due then
        // still run; the next wait, to 12 h and 30 s, is refused.
        if (c.t + d > start + 12h + 1s) return true;  // the end of the run, as a cancel would be
        c.t += d;
        return false;
    };
    tess::runTickers(
        ctx, [&] { return c.t; }, pause, tickers);
    cancel();
    // Twelve hours are 43,200 s: 1440 periods of 30 s, 48 of 15 min and 2 of 6 h. A ticker first
    // runs after one full period, not at zero.
    ASSERT_EQ(ran["30s"].size(), 1440u);
    ASSERT_EQ(ran["15min"].size(), 48u);
    ASSERT_EQ(ran["6h"].size(), 2u);
    EXPECT_EQ(ran["30s"].front(), 30s);
    EXPECT_EQ(ran["15min"].front(), 15min);
    EXPECT_EQ(ran["6h"], (std::vector<std::chrono::seconds>{6h, 12h}));
}

TEST(Background, TicksDueDuringALongJobAreDroppedNotQueued) {
    FakeClock c;
    auto start = c.t;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::vector<std::chrono::seconds> ran;
    // Each run takes 100 s of a 30 s period. As with a ticker of one slot, the tick missed first runs
    // as soon as the job is back; the others missed meanwhile are dropped.
    std::vector<tess::Ticker> tickers = {{30s, [&] {
                                              // The start time is noted before the clock moves, so
                                              // the list holds when a run began, not when it
                                              // ended.
                                              ran.push_back(
                                                  std::chrono::duration_cast<std::chrono::seconds>(c.t - start));
                                              c.t += 100s;
                                              if (c.t > start + 1h) cancel();
                                          }}};
    // This pause never asks for an end, so the loop stops only because the job cancels the
    // context.
    auto pause = [&](tess::SteadyClock::duration d) {
        c.t += d;
        return false;
    };
    tess::runTickers(
        ctx, [&] { return c.t; }, pause, tickers);
    // Run i starts at 30 + 100 * i seconds and ends 100 s later. The run with i = 34 ends at 3530
    // s, still within the hour; the one with i = 35 ends at 3630 s and cancels, which makes 36
    // runs.
    ASSERT_EQ(ran.size(), 36u);
    for (size_t i = 0; i < ran.size(); i++) EXPECT_EQ(ran[i], std::chrono::seconds(30 + 100 * i));
}

// The application's own background task reads the app's clock: six virtual hours pass at once.
TEST(Background, AppBackgroundUsesTheAppClock) {
    FakeClock c;
    auto a = appWith(c);
    auto start = c.t;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::vector<std::chrono::seconds> woke;
    a->pause = [&](const tess::Ctx&, tess::SteadyClock::duration d) {
        // A wake at exactly 6 h passes because the comparison is strict, and that is the last one
        // expected below.
        if (c.t + d > start + 6h) return true;
        c.t += d;
        woke.push_back(std::chrono::duration_cast<std::chrono::seconds>(c.t - start));
        return false;
    };
    auto began = std::chrono::steady_clock::now();
    a->background(ctx);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // a bound, not a timing: hours did not pass
    ASSERT_FALSE(woke.empty());
    EXPECT_EQ(woke.front(), 30s);
    EXPECT_EQ(woke.back(), 6h);
}

namespace {

// The background task on a virtual clock, every job a stand-in that logs "name@seconds".
struct BackgroundRun {
    FakeClock c;
    // Set from c, so c must stay declared above it: members are initialised in the order of their
    // declaration.
    tess::SteadyClock::time_point start = c.t;
    std::chrono::seconds until = 6h;
    bool autoUpdate = true;
    std::vector<std::string> log;
    std::map<std::string, std::vector<std::chrono::seconds>> at;
    std::map<std::string, std::chrono::milliseconds> limit;  // time left on the job's context when called
    // Extra work by job name, for tests that need a job to take time, block or change a setting.
    std::map<std::string, std::function<void(const tess::Ctx&)>> also;
    tess::BackgroundJobs jobs;

    std::chrono::seconds now() const { return std::chrono::duration_cast<std::chrono::seconds>(c.t - start); }
    void note(const std::string& name, const tess::Ctx* ctx) {
        // Logged before the extra work runs, so an entry shows when the job began even if that
        // work moves the clock.
        log.push_back(name + "@" + std::to_string(now().count()));
        at[name].push_back(now());
        // A context without a deadline has no remaining time, so such a job leaves no entry in
        // limit; the tests rely on that absence. A repeated job overwrites its entry.
        if (ctx && (*ctx)->remaining())
            limit[name] = std::chrono::duration_cast<std::chrono::milliseconds>(*(*ctx)->remaining());
        if (auto f = also.find(name); f != also.end()) f->second(ctx ? *ctx : tess::Context::background());
    }
    // The name is captured by value because the parameter is gone by the time the job is called.
    std::function<void(const tess::Ctx&)> withCtx(std::string name) {
        return [this, name](const tess::Ctx& ctx) { note(name, &ctx); };
    }
    std::function<void()> plain(std::string name) {
        return [this, name] { note(name, nullptr); };
    }

    BackgroundRun() {
        jobs.clinicStart = withCtx("clinicStart");
        jobs.clinicVerify = withCtx("clinicVerify");
        jobs.updateCheck = withCtx("updateCheck");
        // Reads the member at the moment of the call, so a change made by another job during the
        // run is seen.
        jobs.autoUpdate = [this] { return autoUpdate; };
        jobs.hooksTick = withCtx("hooks");
        jobs.routinesTick = plain("routines");
        jobs.briefingTick = plain("briefing");
        jobs.startLookAhead = withCtx("lookAhead");
    }

    void run(const tess::Ctx& ctx) {
        // Stands in for sleeping: it moves the clock and returns false, or returns true to end the
        // run when the context is done or the wait would pass until by more than a second.
        auto pause = [&](tess::SteadyClock::duration d) {
            if (ctx->done() || c.t + d > start + until + 1s) return true;
            c.t += d;
            return false;
        };
        tess::runBackground(
            ctx, jobs, [&] { return c.t; }, pause);
    }
};

}  // namespace

TEST(Background, StartJobsThenTheThirtySecondJobsInOrder) {
    BackgroundRun r;
    // The start jobs use up 70 s, so the 6 h tick falls at 21,670 s; two more minutes keep it
    // inside the run.
    r.until = 6h + 2min;
    // A slow clinic server and update service: the first tick comes 30 s after both have ended.
    r.also["clinicStart"] = [&](const tess::Ctx&) { r.c.t += 50s; };
    // Only the check at start takes 20 s. The later one costs no time, so the times expected
    // around it stay exact.
    r.also["updateCheck"] = [&](const tess::Ctx&) {
        if (r.now() < 1min) r.c.t += 20s;
    };
    r.run(tess::Context::background());

    ASSERT_GE(r.log.size(), 6u);
    // clinicStart takes 50 s and the update check 20 s, so the tickers begin at 70 s and their
    // first tick is at 100 s.
    EXPECT_EQ(std::vector<std::string>(r.log.begin(), r.log.begin() + 6),
              (std::vector<std::string>{"clinicStart@0", "updateCheck@50", "hooks@100", "routines@100", "briefing@100",
                                        "lookAhead@100"}));
    // Every 30 s the four in the same order, never split by another job.
    for (size_t i = 0; i < r.log.size(); i++) {
        if (!r.log[i].starts_with("hooks@")) continue;
        // Makes sure three more entries exist before they are read.
        ASSERT_LT(i + 3, r.log.size());
        std::string when = r.log[i].substr(r.log[i].find('@'));
        EXPECT_EQ(r.log[i + 1], "routines" + when);
        EXPECT_EQ(r.log[i + 2], "briefing" + when);
        EXPECT_EQ(r.log[i + 3], "lookAhead" + when);
    }
    // The tickers start when the start jobs end, at 70 s.
    EXPECT_EQ(r.at["hooks"].size(), 721u);
    // From 70 s to the end at 21,720 s are 21,650 s, which hold 721 whole periods of 30 s and 24
    // of 15 min. The first of the latter ends at 70 + 900 = 970 s.
    EXPECT_EQ(r.at["clinicVerify"].size(), 24u);
    EXPECT_EQ(r.at["clinicVerify"].front(), 970s);
    EXPECT_EQ(r.at["updateCheck"], (std::vector<std::chrono::seconds>{50s, 70s + 6h}));
    // All three due at once: one job a pass, the shortest period first.
    auto six = std::find(r.log.begin(), r.log.end(), "hooks@21670");
    // 21,670 s is 70 s plus 6 h, a multiple of all three periods, so all the tickers are due in
    // that pass.
    ASSERT_NE(six, r.log.end());
    ASSERT_GE(r.log.end() - six, 6);
    // The first four entries from there are the 30 s jobs, so the slice begins at the fifth.
    EXPECT_EQ(std::vector<std::string>(six + 4, six + 6),
              (std::vector<std::string>{"clinicVerify@21670", "updateCheck@21670"}));

    // Each job's context carries its own limit from the background context.
    auto within = [](std::chrono::milliseconds left, std::chrono::seconds limit) {
        // A little time may pass between making the context and the job reading it, so up to 5 s
        // less is accepted, but never more than the limit.
        return left > limit - 5s && left <= limit;
    };
    EXPECT_TRUE(within(r.limit["clinicStart"], 60s));
    EXPECT_TRUE(within(r.limit["clinicVerify"], 60s));
    EXPECT_TRUE(within(r.limit["updateCheck"], 40s));
    EXPECT_FALSE(r.limit.contains("hooks")) << "the webhooks get the background context itself";
    EXPECT_FALSE(r.limit.contains("lookAhead"));
}

// The setting is read at start and at every 6-h tick, never kept.
TEST(Background, AutoUpdateOffMakesNoCheckAndIsReadAtEachSixHourTick) {
    struct Case {
        const char* what;
        bool atStart;
        std::vector<std::pair<std::chrono::seconds, bool>> switches;  // (from, setting)
        std::vector<std::chrono::seconds> checks;
    };
    // The start jobs take no time here, so the ticks fall at exactly 6 h and 12 h. In the third
    // row the setting goes off at 7 h: the checks at 0 s and 6 h are made, the one at 12 h is not.
    std::vector<Case> cases = {
        {"off all along", false, {}, {}},
        {"switched on after start", false, {{3h, true}}, {6h, 12h}},
        {"on, then off before the second tick", true, {{7h, false}}, {0s, 6h}},
    };
    for (const auto& k : cases) {
        BackgroundRun r;
        r.until = 12h;
        r.autoUpdate = k.atStart;
        // The switches are applied in the webhook job because it runs every 30 s, and ahead of the
        // update check when both are due.
        r.also["hooks"] = [&](const tess::Ctx&) {
            for (auto& [from, on] : k.switches)
                if (r.now() >= from) r.autoUpdate = on;
        };
        r.run(tess::Context::background());
        // Asking the map for a job that never ran makes an empty list, which is what the first row
        // expects.
        EXPECT_EQ(r.at["updateCheck"], k.checks) << k.what;
        // The clinic check at start does not depend on the update setting.
        EXPECT_EQ(r.at["clinicStart"].size(), 1u) << k.what;
    }
}

TEST(Background, ShutdownDuringTheStartCheckEndsTheTaskBeforeAnyTicker) {
    BackgroundRun r;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::promise<void> waiting;
    std::optional<tess::Error> clinicEnd;
    bool updateCancelled = false;
    // The clinic check waits on the network until its context ends.
    r.also["clinicStart"] = [&](const tess::Ctx& c) {
        // Tells the test that the job has begun. A promise can be set only once, which holds
        // because this job runs once.
        waiting.set_value();
        c->wait();
        clinicEnd = c->err();
    };
    r.also["updateCheck"] = [&](const tess::Ctx& c) { updateCancelled = c->done(); };
    std::thread task([&] { r.run(ctx); });
    // Cancelling only after this signal makes sure the shutdown arrives while the clinic check is
    // waiting, not before the task has started.
    waiting.get_future().wait();
    cancel();
    // Joining first lets the plain variables written by the task be read below without a lock.
    task.join();
    ASSERT_TRUE(clinicEnd);
    EXPECT_TRUE(clinicEnd->isCancelled()) << "cancelled by the shutdown, not timed out";
    EXPECT_TRUE(updateCancelled) << "the update check behind it gets an already cancelled context";
    // Both start jobs are called, the second with its context already done, and no ticker job
    // follows. The clock never moved, so both entries are at 0.
    EXPECT_EQ(r.log, (std::vector<std::string>{"clinicStart@0", "updateCheck@0"}));
}
