/*
 * Checks how the end of a Context travels: down from a parent to its children, never up to the
 * parent, and into callbacks. Each test takes a Context together with the function that cancels
 * it, ends it by cancel or by deadline, and reads done() and err(), which tell a cancelled Context
 * from one that ran out of time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/context.h"
#include "support/eventually.h"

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
    // waitFor() returning does not prove that the callback has run yet, so the flag is polled
    // before it is checked.
    support::eventually([&] { return fired.load() != 0; });
    EXPECT_TRUE(fired.load());
}

TEST(Context, ChildTakesTheEarlierDeadlineAndCancellingChildLeavesParent) {
    auto [parent, cp] = Context::withTimeout(Context::background(), 1h);
    auto [child, cc] = Context::withTimeout(parent, 10h);
    ASSERT_TRUE(child->deadline());
    // The child asked for 10 h under a parent of 1 h, so it gets the parent's deadline.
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
