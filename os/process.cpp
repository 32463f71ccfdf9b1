#include "os/process_state.h"

namespace tess {

namespace proc {

Context::Clock::time_point after(Context::Clock::duration d) {
    using Clock = Context::Clock;
    auto now = Clock::now();
    if (d <= Clock::duration::zero()) return now;
    return Clock::time_point::max() - now < d ? Clock::time_point::max() : now + d;
}

void keep(std::string& s, bool& cut, size_t cap, const char* p, size_t n) {
    if (cap && s.size() + n > cap) {
        s.append(p, cap - s.size());
        cut = true;
    } else {
        s.append(p, n);
    }
}

}  // namespace proc

pid_t Child::pid() const { return s_->pid; }

std::optional<ExitStatus> Child::exited() const {
    std::lock_guard lk(s_->mu);
    return s_->end;
}

std::optional<ExitStatus> Child::wait(Clock::duration limit, const Ctx& ctx) const {
    auto until = proc::after(limit);
    // The Context may run its callbacks on this thread from any of its calls, and ours takes mu:
    // so the Context is asked here, never while mu is held.
    auto woken = std::make_shared<bool>(false);
    uint64_t hook = 0;
    if (ctx) {
        if (auto dl = ctx->deadline(); dl && *dl < until) until = *dl;
        hook = ctx->onDone([s = s_, woken] {
            std::lock_guard lk(s->mu);
            *woken = true;
            s->cv.notify_all();
        });
    }
    std::optional<ExitStatus> end;
    {
        std::unique_lock lk(s_->mu);
        auto over = [&] { return s_->end.has_value() || *woken; };
        if (until == Clock::time_point::max()) {
            s_->cv.wait(lk, over);
        } else {
            s_->cv.wait_until(lk, until, over);
        }
        end = s_->end;
    }
    if (ctx) ctx->removeOnDone(hook);
    return end;
}

std::optional<ExitStatus> Child::wait(const Ctx& ctx) const { return wait(Clock::duration::max(), ctx); }

std::optional<ExitStatus> Child::stop(Clock::duration grace, Clock::duration more) const {
    if (auto e = wait(grace)) return e;
    kill();
    return wait(more);
}

// A helper that failed an exchange is not asked again: its answer may still be on the way.
Error PipedChild::spend(Error e) {
    spent_ = true;
    child_.kill();
    return e;
}

Result<std::string> PipedChild::exchange(const Ctx& ctxIn, std::string_view request, std::chrono::milliseconds limit,
                                         size_t maxAnswer, const std::function<bool(std::string_view)>& whole) {
    if (spent_) return fail("the helper ended");
    Ctx ctx = ctxIn ? ctxIn : Context::background();
    if (auto e = ctx->err()) return std::unexpected(spend(*e));
    return pump(ctx, request, proc::after(limit), maxAnswer, whole);
}

Result<pid_t> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options) {
    auto c = startDetached(argv, options);
    if (!c) return std::unexpected(c.error());
    return c->pid();
}

}  // namespace tess
