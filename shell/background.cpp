// The one long-lived task behind everything that happens on a schedule.
#include <thread>

#include "shell/app.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

void App::lookAhead(const Ctx&, bool) {
    if (!calendars->Connected()) return;
}

void App::background(const Ctx& ctx) {
    auto run = [&](std::chrono::seconds limit, const std::function<void(const Ctx&)>& job) {
        auto [c, cancel] = Context::withTimeout(ctx, limit);
        job(c);
        cancel();
    };
    run(60s, [&](const Ctx& c) { clinic->Start(c); });
    if (getSettings().AutoUpdate) run(40s, [&](const Ctx& c) { updater->Check(c); });

    // Three tickers; a tick that falls due while a job runs is dropped, not queued.
    auto start = SteadyClock::now();
    auto next30 = start + 30s, next15m = start + 15min, next6h = start + 6h;
    for (;;) {
        auto due = std::min({next30, next15m, next6h});
        auto wait = due - SteadyClock::now();
        if (wait > SteadyClock::duration::zero() &&
            ctx->waitFor(std::chrono::duration_cast<SteadyClock::duration>(wait)))
            return;
        if (ctx->done()) return;
        auto t = SteadyClock::now();
        auto advance = [&](SteadyClock::time_point& next, SteadyClock::duration every) {
            while (next <= t) next += every;
        };
        if (next30 <= t) {
            advance(next30, 30s);
            hooks->Tick(ctx);
            routines->Tick();
            briefing->Tick();
            std::thread([this, ctx] { lookAhead(ctx, false); }).detach();
        } else if (next15m <= t) {
            advance(next15m, 15min);
            run(60s, [&](const Ctx& c) { clinic->Verify(c, false); });
        } else if (next6h <= t) {
            advance(next6h, 6h);
            if (getSettings().AutoUpdate) run(40s, [&](const Ctx& c) { updater->Check(c); });
        }
    }
}

}  // namespace tess
