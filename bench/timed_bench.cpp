// One 30 s tick of the background task with 200 routines loaded from the file (50 is Upsert's limit),
// none of them due, the briefing already written today and no calendar for the look-ahead: the work a
// tick does when there is nothing to do. The App's clock is moved 30 s at each wait, so the ticks follow
// one another at once. 50 webhooks, none due, are loaded from their protected file.
//   timed_bench [TICKS]      (default 2000)
// Prints the median, p99 and largest time of the 30 s job beside the target of 1 ms, and the routines'
// and the briefing's Tick on their own. On a loaded machine the p99 is mostly scheduling.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "calendar/routines.h"
#include "os/secure.h"
#include "shell/app.h"
#include "shell/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 200 routines of every schedule whose last run lies two days ahead, so none falls due while the
// bench runs, yet each one's rule is read in full.
std::string routinesFile(const tess::Timestamp& now) {
    tess::Timestamp ahead = now;
    ahead.sec += 2 * 86400;
    const char* schedules[] = {"daily", "weekdays", "interval", "manual"};
    tess::Json list = tess::Json::array();
    for (int i = 0; i < 200; i++) {
        tess::Routine r;
        r.ID = "routine-" + std::to_string(i);
        r.Name = "Routine " + std::to_string(i);
        r.Prompt = "Summarise the sales of branch " + std::to_string(i);
        r.Schedule = schedules[i % 4];
        r.EveryMinutes = 5 + i;
        r.DailyAt = std::to_string(i % 24) + ":" + (i % 2 ? "30" : "05");
        if (r.DailyAt.size() < 5) r.DailyAt = "0" + r.DailyAt;
        r.Enabled = true;
        r.ChatID = "chat-" + std::to_string(i);
        r.LastRun = ahead;
        r.LastOK = true;
        r.LastResult = "Done.";
        list.push_back(tess::toJson(r));
    }
    return tess::encodeJSON(list);
}

// 50 webhooks of every trigger, their last run two days ahead as well; the address is loopback, so
// even a webhook that fell due by mistake would send nothing off this machine.
tess::Json webhooksFile(const tess::Timestamp& now) {
    tess::Timestamp ahead = now;
    ahead.sec += 2 * 86400;
    const char* triggers[] = {"interval", "daily", "manual"};
    tess::Json rows = tess::Json::array();
    for (int i = 0; i < 50; i++)
        rows.push_back(tess::Json{{"id", "h" + std::to_string(i)},
                                  {"name", "Hook " + std::to_string(i)},
                                  {"method", "POST"},
                                  {"url", "http://127.0.0.1:9/hook/" + std::to_string(i)},
                                  {"trigger", triggers[i % 3]},
                                  {"every_minutes", 5},
                                  {"daily_at", "09:00"},
                                  {"enabled", true},
                                  {"last_run", tess::formatRFC3339(ahead)},
                                  {"last_ok", true},
                                  {"last_status", "HTTP 200"}});
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (ticks < 10) ticks = 10;
    auto dir = std::filesystem::temp_directory_path() / ("timed-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "data");
    ::setenv("TESSARINE_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TESSARINE_DOCS_DIR", (dir / "docs").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    tess::Timestamp now = tess::Timestamp::now();
    std::ofstream(dir / "data" / "routines.json") << routinesFile(now);
    if (!tess::saveSecret((dir / "data" / "webhooks.json").string(), webhooksFile(now))) {
        std::fprintf(stderr, "timed_bench: cannot write the webhooks file\n");
        return 1;
    }
    tess::updateSettings([&](tess::Settings& s) {
        s.AutoUpdate = false;
        s.BriefingOn = true;
        s.BriefingAt = "00:00";
    });

    auto app = tess::newApp();
    if (app->routines->List().size() != 200 || app->hooks->List().size() != 50) {
        std::fprintf(stderr, "timed_bench: the routines or webhooks file did not load\n");
        return 1;
    }
    Clock::time_point virt = Clock::now();
    app->now = [&] { return virt; };

    const Clock::time_point first = virt;
    std::vector<double> job, withCheck;
    job.reserve(size_t(ticks));
    Clock::time_point resumed{};
    int seen = 0;
    std::string briefed;
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    app->pause = [&](const tess::Ctx&, tess::SteadyClock::duration d) {
        auto t = Clock::now();
        // The first wait follows the start jobs; every later one follows the job of the tick before it.
        if (resumed != Clock::time_point{}) {
            // Every 15 min the clinic check runs after the 30 s job in the same wait: counted apart.
            bool quarter = (virt - first) % std::chrono::minutes(15) == Clock::duration::zero();
            (quarter ? withCheck : job).push_back(us(t - resumed));
        }
        if (++seen > ticks) return true;
        virt += d;
        // The briefing counts each virtual day as briefed, as it would after the morning's run.
        tess::Timestamp wall = tess::appWallTime(*app);
        std::time_t sec = wall.sec + wall.offset;
        std::tm tm{};
        gmtime_r(&sec, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        if (briefed != buf) {
            briefed = buf;
            tess::updateSettings([&](tess::Settings& s) { s.BriefingLast = briefed; });
        }
        resumed = Clock::now();
        return false;
    };
    app->background(ctx);
    cancel();
    for (const auto& r : app->routines->List())
        if (r.LastResult != "Done.") {
            std::fprintf(stderr, "timed_bench: a routine ran during the bench\n");
            return 1;
        }
    for (const auto& h : app->hooks->List())
        if (h.LastStatus != "HTTP 200") {
            std::fprintf(stderr, "timed_bench: a webhook ran during the bench\n");
            return 1;
        }
    // The parts of the job on their own, on the same stores.
    std::vector<double> routinesPart, briefingPart;
    for (int i = 0; i < ticks; i++) {
        auto t0 = Clock::now();
        app->routines->Tick();
        auto t1 = Clock::now();
        app->briefing->Tick();
        auto t2 = Clock::now();
        routinesPart.push_back(us(t1 - t0));
        briefingPart.push_back(us(t2 - t1));
    }
    app.reset();
    std::filesystem::remove_all(dir);

    auto at = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    };
    std::printf("30 s tick, 200 routines and 50 webhooks from their files (none due), briefing briefed\n");
    double median = at(job, 0.5), p99 = at(job, 0.99);
    std::printf("  30 s job     ticks %zu  median %.1f us  p99 %.1f us  max %.1f us   target < 1000 us: %s\n",
                job.size(), median, p99, job.empty() ? 0.0 : job.back(), median < 1000 ? "met" : "missed");
    std::printf("  Routines::Tick  median %.1f us  p99 %.1f us;  Briefing::Tick  median %.1f us  p99 %.1f us\n",
                at(routinesPart, 0.5), at(routinesPart, 0.99), at(briefingPart, 0.5), at(briefingPart, 0.99));
    std::printf("  with the 15 min clinic check  ticks %zu  median %.1f us\n", withCheck.size(), at(withCheck, 0.5));
    return 0;
}
