#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/app.h"

using namespace std::chrono_literals;

namespace {

struct FakeClock {
    tess::SteadyClock::time_point t = tess::SteadyClock::now();
};

std::unique_ptr<tess::App> appWith(FakeClock& c) {
    auto a = tess::newApp();
    a->now = [&c] { return c.t; };
    a->lastBeat = c.t + 60s;  // as at start, on the fake clock
    return a;
}

}  // namespace

TEST(App, CredentialsDifferAndUseTheUrlAlphabet) {
    auto a = tess::newApp(), b = tess::newApp();
    EXPECT_EQ(a->secret.size(), 43u);
    EXPECT_EQ(a->instance.size(), 32u);
    EXPECT_NE(a->secret, b->secret);
    EXPECT_NE(a->instance, b->instance);
    for (char c : a->secret + a->instance)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(App, IdleQuitFollowsTheHeartbeat) {
    FakeClock c;
    auto a = appWith(c);
    EXPECT_LT(a->sinceBeat(), -59s);
    struct Step {
        const char* what;
        std::chrono::seconds advance;
        bool beat, bye;
        bool quits;
    };
    // Times are relative to the previous step.
    std::vector<Step> steps = {
        {"right after start", 0s, false, false, false},
        {"209 s without a beat", 209s, false, false, false},
        {"211 s without a beat", 2s, false, false, true},
        {"a beat", 0s, true, false, false},
        {"149 s after the beat", 149s, false, false, false},
        {"a goodbye", 0s, false, true, false},
        {"7 s after the goodbye", 7s, false, false, false},
        {"9 s after the goodbye", 2s, false, false, true},
    };
    for (auto& s : steps) {
        c.t += s.advance;
        if (s.beat) a->beat(c.t);
        if (s.bye) a->beat(c.t - 142s);
        EXPECT_EQ(a->idleTick(false), s.quits) << s.what;
        EXPECT_FALSE(a->idleTick(true)) << s.what << " (stay)";
    }
}

TEST(App, QuitClosesOnce) {
    auto a = tess::newApp();
    EXPECT_FALSE(a->quit.waitFor(1ms));
    std::thread t([&] { a->Quit(); });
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
    c.t += 7s;
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 1);
    c.t += 2s;
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 2);
    a->resetOllamaCache();
    a->ollamaCached(bg);
    EXPECT_EQ(calls.load(), 3);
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
    cancel();
    EXPECT_TRUE(a->ollamaCached(ctx).Running);
    up = true;
    EXPECT_TRUE(a->ollamaCached(tess::Context::background()).Running);
}

TEST(App, LaunchCodesWorkOnce) {
    auto a = tess::newApp();
    a->port = 1234;
    auto url = a->windowURL();
    auto code = url.substr(url.find("k=") + 2);
    EXPECT_EQ(url.find(a->secret), std::string::npos);
    EXPECT_FALSE(a->takeLaunchCode(a->secret));
    EXPECT_TRUE(a->takeLaunchCode(code));
    EXPECT_FALSE(a->takeLaunchCode(code));
    EXPECT_EQ(a->launchURL(), "http://127.0.0.1:1234/launch?k=" + a->secret);
}
