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
    std::optional<NextMeeting> found;
    if (calendars->Connected()) {
        auto [c, cancel] = Context::withTimeout(ctx, 40s);
        int64_t t = appWallSeconds(*this);
        auto events = calendars->Events(c, t - 600, t + 86400);
        cancel();
        if (events) found = pickNextMeeting(*events, t);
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

void App::background(const Ctx& ctx) {
    auto run = [&](std::chrono::seconds limit, const std::function<void(const Ctx&)>& job) {
        auto [c, cancel] = Context::withTimeout(ctx, limit);
        job(c);
        cancel();
    };
    run(60s, [&](const Ctx& c) { clinic->Start(c); });
    if (getSettings().AutoUpdate) run(40s, [&](const Ctx& c) { updater->Check(c); });

    std::vector<Ticker> tickers = {
        {30s,
         [&] {
             hooks->Tick(ctx);
             routines->Tick();
             briefing->Tick();
             startTask([this, ctx] { lookAhead(ctx, false); });
         }},
        {15min, [&] { run(60s, [&](const Ctx& c) { clinic->Verify(c, false); }); }},
        {6h,
         [&] {
             if (getSettings().AutoUpdate) run(40s, [&](const Ctx& c) { updater->Check(c); });
         }},
    };
    runTickers(ctx, now, [&](SteadyClock::duration d) { return pause(ctx, d); }, tickers);
}

}  // namespace tess
