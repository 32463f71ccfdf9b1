// The one long-lived task behind everything that happens on a schedule.
#include <algorithm>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

void App::lookAhead(const Ctx& ctx, bool forced) {
    {
        std::lock_guard lk(nextMu);
        if (!forced && nextAt && now() - *nextAt < 120s) return;
    }
    // The calendar is read without nextMu: overlapping look-aheads both read, the later store wins.
    std::vector<NextMeeting> found;
    if (calendars->Connected()) {
        auto [c, cancel] = Context::withTimeout(ctx, 40s);
        int64_t t = appWallSeconds(*this);
        auto events = calendars->Events(c, t - 600, t + 86400);
        cancel();
        if (events) found = onlineMeetings(*events, t);
    }
    std::lock_guard lk(nextMu);
    next = std::move(found);
    nextAt = now();
}

void runTickers(const Ctx& ctx, const std::function<SteadyClock::time_point()>& clock,
                const std::function<bool(SteadyClock::duration)>& pause, const std::vector<Ticker>& tickers) {
    if (tickers.empty()) return;
    auto start = clock();
    std::vector<SteadyClock::time_point> next;
    for (const auto& t : tickers) next.push_back(start + t.every);
    for (;;) {
        auto due = *std::min_element(next.begin(), next.end());
        auto wait = due - clock();
        if (wait > SteadyClock::duration::zero() && pause(wait)) return;
        if (ctx->done()) return;
        // One job per pass, the shortest period first; the others run on the next passes.
        auto t = clock();
        for (size_t i = 0; i < tickers.size(); i++) {
            if (next[i] > t) continue;
            // A tick that fell due while a job ran is dropped, not queued.
            while (next[i] <= t) next[i] += tickers[i].every;
            tickers[i].job();
            break;
        }
    }
}

void runBackground(const Ctx& ctx, const BackgroundJobs& jobs, const std::function<SteadyClock::time_point()>& clock,
                   const std::function<bool(SteadyClock::duration)>& pause) {
    auto run = [&](std::chrono::seconds limit, const std::function<void(const Ctx&)>& job) {
        auto [c, cancel] = Context::withTimeout(ctx, limit);
        job(c);
        cancel();
    };
    run(60s, jobs.clinicStart);
    if (jobs.autoUpdate()) run(40s, jobs.updateCheck);

    std::vector<Ticker> tickers = {
        {30s,
         [&] {
             jobs.hooksTick(ctx);
             jobs.routinesTick();
             jobs.briefingTick();
             jobs.startLookAhead(ctx);
         }},
        {15min, [&] { run(60s, jobs.clinicVerify); }},
        {6h,
         [&] {
             if (jobs.autoUpdate()) run(40s, jobs.updateCheck);
         }},
    };
    runTickers(ctx, clock, pause, tickers);
}

void App::background(const Ctx& ctx) {
    BackgroundJobs jobs{
        .clinicStart = [this](const Ctx& c) { clinic->Start(c); },
        .clinicVerify = [this](const Ctx& c) { clinic->Verify(c, false); },
        .updateCheck = [this](const Ctx& c) { updater->Check(c); },
        .autoUpdate = [] { return getSettings().AutoUpdate; },
        .hooksTick = [this](const Ctx& c) { hooks->Tick(c); },
        .routinesTick = [this] { routines->Tick(); },
        .briefingTick = [this] { briefing->Tick(); },
        // One that cannot start (no thread to be had) is skipped; the next tick tries again.
        .startLookAhead = [this](const Ctx& c) { (void)startTask([this, c] { lookAhead(c, false); }); },
    };
    runBackground(ctx, jobs, now, [&](SteadyClock::duration d) { return pause(ctx, d); });
}

}  // namespace tess
