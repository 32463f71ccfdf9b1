// The background task drives the real routines and briefing on the App's clock: moved days ahead, the
// jobs see that day, not the computer's.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "os/paths.h"
#include "shell/app.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

std::string localDate(const tess::Timestamp& t) {
    tess::CivilTime c = tess::civil(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

TEST(Background, TicksRunTheRoutinesAndTheBriefingOnTheAppClock) {
    TempDir tmp;
    ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
    tess::makeDirs(tmp / "data", 0700);
    tess::resetSettingsForTest();
    // Nothing answers on port 9: the routine's turn fails at once and the briefing has nothing anyway.
    tess::updateSettings([](tess::Settings& s) {
        s.Lang = "en";
        s.AutoUpdate = false;
        s.BriefingOn = true;
        s.BriefingAt = "00:00";  // due at any hour the suite runs (the App's clock keeps the time of day)
        s.OllamaURL = "http://127.0.0.1:9";
    });
    std::ofstream(tmp / "data/routines.json")
        << R"([{"id":"r1","name":"Prices","prompt":"check the prices","schedule":"interval","every_minutes":5,"daily_at":"08:00","enabled":true}])";

    auto a = tess::newApp();
    ASSERT_EQ(a->routines->List().size(), 1u);
    tess::SteadyClock::time_point t = tess::SteadyClock::now() + 72h;
    a->now = [&t] { return t; };
    auto start = t;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    a->pause = [&](const tess::Ctx&, tess::SteadyClock::duration d) {
        if (t + d > start + 30s) return true;  // one 30 s tick, then the end
        t += d;
        return false;
    };
    a->background(ctx);
    cancel();

    tess::Timestamp virtualNow = tess::appWallTime(*a);
    EXPECT_GT(virtualNow.sec, tess::Timestamp::now().sec + 71 * 3600);
    // The automatic briefing found nothing and marked the App's day.
    support::eventually([] { return !tess::getSettings().BriefingLast.empty(); });
    EXPECT_EQ(tess::getSettings().BriefingLast, localDate(virtualNow));
    // The routine ran once, recorded at the App's time.
    std::optional<tess::Routine> r;
    support::eventually([&] {
        r = a->routines->List()[0];
        return r->LastRun && a->routines->Running().empty();
    });
    ASSERT_TRUE(r && r->LastRun);
    EXPECT_EQ(r->LastOK, std::optional<bool>(false));
    EXPECT_GE(r->LastRun->sec, virtualNow.sec - 5);
    EXPECT_LE(r->LastRun->sec, virtualNow.sec + 60);
    a.reset();
    tess::resetSettingsForTest();
    ::unsetenv("TESSARINE_DATA_DIR");
}

}  // namespace
