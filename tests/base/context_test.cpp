#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "support/eventually.h"
#include "support/stalled_timer.h"

using namespace std::chrono_literals;
using tess::Context;

TEST(Context, CancelReachesChildrenAndCallbacks) {
    auto [parent, cancel] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    std::atomic<int> fired{0};
    child->onDone([&] { fired++; });
    EXPECT_FALSE(child->done());
    cancel();
    EXPECT_TRUE(parent->done());
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(child->err()->isCancelled());
    EXPECT_EQ(fired.load(), 1);
    cancelChild();  // a second end changes nothing
    EXPECT_EQ(fired.load(), 1);
    // A callback added after the end runs at once.
    child->onDone([&] { fired++; });
    EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWithTimeOutAndWakesWaiters) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    std::atomic<bool> fired{false};
    ctx->onDone([&] { fired = true; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ctx->waitFor(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(ctx->err()->isTimedOut());
    // The timer's thread runs the callback, not the check.
    support::eventually([&] { return fired.load() != 0; });
    EXPECT_TRUE(fired.load());
}

// A caller waits under its own lock and asks the context in its wait's condition, while the
// context's callback (its wake-up) takes that lock: the check must neither run the callback nor wait.
TEST(Context, ACheckUnderALockThatACallbackTakesReturns) {
    support::StalledTimer busy;  // the deadline passes with nobody to end the context yet
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 0ms);
    std::timed_mutex mu;
    std::atomic<bool> ran{false}, tookLock{false}, onAsker{false};
    const auto asker = std::this_thread::get_id();
    ctx->onDone([&] {
        onAsker = std::this_thread::get_id() == asker;
        // Run by the check under the asker's lock, this would wait on that lock for good; the bound
        // lets the unmended case fail instead of hanging.
        std::unique_lock lk(mu, 20s);
        tookLock = lk.owns_lock();
        ran = true;
    });
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(ctx->done());
        auto e = ctx->err();
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->isTimedOut());
        EXPECT_TRUE(ctx->waitFor(1h));
        EXPECT_FALSE(ran.load()) << "a check ran the callback";
    }
    // Cancelled after its deadline but before the timer came: the answer stays the one checks gave.
    auto [late, stop] = Context::withTimeout(Context::background(), 0ms);
    EXPECT_TRUE(late->err()->isTimedOut());
    stop();
    EXPECT_TRUE(late->err()->isTimedOut());

    busy.release();
    for (int i = 0; i < 6000 && !ran; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ran.load()) << "the timer never ended the context";
    EXPECT_FALSE(onAsker.load());
    EXPECT_TRUE(tookLock.load());
}

TEST(Context, ChildTakesTheEarlierDeadlineAndCancellingChildLeavesParent) {
    auto [parent, cp] = Context::withTimeout(Context::background(), 1h);
    auto [child, cc] = Context::withTimeout(parent, 10h);
    ASSERT_TRUE(child->deadline());
    EXPECT_EQ(*child->deadline(), *parent->deadline());
    cc();
    EXPECT_TRUE(child->done());
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(Context::background()->done());
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
    auto [parent, cp] = Context::withCancel(Context::background());
    cp();
    auto [child, cc] = Context::withTimeout(parent, 1h);
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(child->err()->isCancelled());
}
