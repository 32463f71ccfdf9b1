/*
 * Implements contexts that end once, by cancel, by deadline or through their parent, and then run
 * their registered callbacks. Every derived context is built in withDeadline, which hooks it to
 * its parent and queues its deadline with one shared timer thread. All endings meet in finish,
 * where the first one wins. Links between parent, child, timer and cancel function are weak, so
 * none of them keeps a context alive.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace tess {

// An empty tag defined only here: make_shared can use the public constructor, yet code elsewhere
// cannot create the argument.
struct Context::Private {};

namespace {

// One thread ends every context whose deadline passes, so callbacks (curl wake-ups) fire on time.
class DeadlineTimer {
public:
    static DeadlineTimer& get() {
        // Leaked on purpose: it must outlive every context, static destructors included.
        static DeadlineTimer* t = new DeadlineTimer();
        return *t;
    }
    void add(Context::Clock::time_point at, std::weak_ptr<Context> c, std::function<void(const Ctx&)> expire) {
        std::lock_guard lk(mu_);
        q_.emplace(at, Entry{std::move(c), std::move(expire)});
        if (!thread_.joinable()) {
            // Owned by the timer, which is never destroyed. Without a thread now the entry waits in
            // the queue, and the next deadline tries again.
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (...) {}
        }
        // The new deadline may be earlier than the one the thread sleeps on, so it must wake and
        // look again.
        cv_.notify_one();
    }

private:
    struct Entry {
        std::weak_ptr<Context> ctx;
        std::function<void(const Ctx&)> expire;
    };
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (q_.empty()) {
                cv_.wait(lk);
                continue;
            }
            // Looked up afresh after every wake-up, since an earlier entry may have arrived
            // meanwhile.
            auto at = q_.begin()->first;
            if (Context::Clock::now() < at) {
                cv_.wait_until(lk, at);
                continue;
            }
            auto e = std::move(q_.begin()->second);
            q_.erase(q_.begin());
            // expire runs callbacks, and one that creates a context with a deadline would lock mu_
            // again through add.
            lk.unlock();
            // A context already destroyed is skipped, and one already cancelled ignores the second
            // ending; their entries simply stay queued until this moment.
            if (auto c = e.ctx.lock()) e.expire(c);
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, Entry> q_;
    std::thread thread_;
};

}  // namespace

Context::Context(Private) {}

Context::~Context() {
    // Without this a long-lived parent would collect a dead callback for each child it ever had.
    if (auto p = parent_.lock()) p->removeOnDone(parentHook_);
}

Ctx Context::background() {
    static Ctx root = std::make_shared<Context>(Private{});
    return root;
}

std::pair<Ctx, CancelFn> Context::withCancel(const Ctx& parent) {
    return withDeadline(parent, Clock::time_point::max());
}

std::pair<Ctx, CancelFn> Context::withTimeout(const Ctx& parent, Clock::duration d) {
    auto now = Clock::now();
    // The subtraction tests for overflow before adding. A sum that would not fit becomes max,
    // which withDeadline reads as no deadline.
    auto at =
        d <= Clock::duration::zero() ? now : (Clock::time_point::max() - now < d ? Clock::time_point::max() : now + d);
    return withDeadline(parent, at);
}

std::pair<Ctx, CancelFn> Context::withDeadline(const Ctx& parent, Clock::time_point at) {
    auto c = std::make_shared<Context>(Private{});
    std::optional<Clock::time_point> dl;
    if (at != Clock::time_point::max()) dl = at;
    // The earlier deadline counts: a child asking for 30 seconds under a parent with 5 left gets
    // 5.
    if (parent && parent->deadline_ && (!dl || *parent->deadline_ < *dl)) dl = parent->deadline_;
    c->deadline_ = dl;
    if (parent) {
        c->parent_ = parent;
        std::weak_ptr<Context> wc = c;
        // If the parent has already ended, this runs at once and the child is returned finished.
        // Otherwise the child later takes over the parent's error, so a parent's timeout is not
        // reported as a cancellation.
        c->parentHook_ = parent->onDone([wc, parent = std::weak_ptr<Context>(parent)] {
            auto child = wc.lock();
            if (!child) return;
            auto p = parent.lock();
            auto e = p ? p->err() : std::nullopt;
            child->finish(e ? *e : Error::cancelled());
        });
    }
    if (dl) {
        DeadlineTimer::get().add(*dl, c, [](const Ctx& x) { x->finish(Error::timedOut()); });
    }
    std::weak_ptr<Context> wc = c;
    CancelFn cancel = [wc] {
        if (auto x = wc.lock()) x->finish(Error::cancelled());
    };
    return {c, cancel};
}

bool Context::pastDeadline() const { return deadline_ && Clock::now() >= *deadline_; }

// The checks only look: callers ask them while holding locks that callbacks take, so callbacks run
// on the timer's thread or in cancel(), never here.
bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
    {
        std::lock_guard lk(mu_);
        if (err_) return err_;
    }
    if (pastDeadline()) return Error::timedOut();
    return std::nullopt;
}

std::optional<Context::Clock::duration> Context::remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::waitFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, until, [&] { return err_.has_value(); });
        if (err_) return true;
    }
    // The wait can end at the deadline before the timer thread has recorded it, so the clock is
    // asked once more.
    return done();
}

void Context::wait() const {
    for (;;) {
        // Waits in day-long slices because waitFor adds the duration to the current time, which a
        // maximal duration would overflow.
        if (waitFor(std::chrono::hours(24))) return;
    }
}

uint64_t Context::onDone(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (err_) {
        // Unlocked first, so fn may use this context. The returned 0 is no real id, as ids start
        // at 1, and removeOnDone ignores it.
        lk.unlock();
        fn();
        return 0;
    }
    auto id = nextId_++;
    callbacks_.emplace(id, std::move(fn));
    return id;
}

void Context::removeOnDone(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    // Does not stop a callback that finish has already taken out of the map; that one may still
    // run.
    callbacks_.erase(id);
}

void Context::finish(Error e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
        std::lock_guard lk(mu_);
        if (err_) return;
        // A check may already have answered TimedOut: an end after the deadline keeps that answer.
        err_ = pastDeadline() ? Error::timedOut() : std::move(e);
        // Taken out under the lock and run after it, in order of registration, so callbacks can
        // query this context without deadlock.
        cbs.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : cbs) fn();
}

}  // namespace tess
