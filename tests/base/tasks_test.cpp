#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/tasks.h"

using namespace std::chrono_literals;
using tess::Context;
using tess::Executor;
using tess::TaskGroup;

namespace {

// Starts threads like the real one until `full` is set, then fails as a process limit does.
struct Limit {
    std::atomic<bool> full{false};
    std::atomic<int> refused{0};
    Executor::Options options(std::chrono::milliseconds idle = 30s) {
        Executor::Options o;
        o.idle = idle;
        o.spawn = [this](std::function<void()> f) {
            if (full) {
                refused++;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(f));
        };
        return o;
    }
};

// Held by a task's closure: on its way out it notes whether the group still counted the task.
struct Witness {
    TaskGroup* group = nullptr;
    std::atomic<int>* countAtEnd = nullptr;
    ~Witness() {
        if (group) *countAtEnd = group->running();
    }
};

}  // namespace

// An owner waits for its group and then destroys what the tasks' closures point at; a closure that
// went after its task counted as ended would touch it afterwards.
TEST(TaskGroup, ClosureIsGoneBeforeTheTaskCountsAsEnded) {
    struct Case {
        const char* name;
        bool throws;
    };
    for (const auto& c : {Case{"returns", false}, Case{"throws", true}}) {
        SCOPED_TRACE(c.name);
        Executor ex;
        std::atomic<int> countAtEnd{-1};
        std::atomic<bool> ran{false};
        {
            TaskGroup g(ex);
            auto w = std::make_shared<Witness>();
            w->group = &g;
            w->countAtEnd = &countAtEnd;
            // The closure is the witness's only owner.
            ASSERT_TRUE(g.start([w = std::move(w), &ran, throws = c.throws] {
                ran = true;
                if (throws) throw std::runtime_error("task failed");
            }));
            g.wait();
            EXPECT_TRUE(ran.load());
            // Gone by the time the wait returned, and while the task was still counted.
            EXPECT_EQ(countAtEnd.load(), 1);
            EXPECT_EQ(g.running(), 0);
        }
    }
}

// A limit on threads makes the task fail to start: start says so, nothing runs, nothing is left
// counted, and the executor serves again with the workers it has or once the limit lifts.
TEST(Executor, ThreadThatCannotStartFailsTheTaskOnly) {
    Limit limit;
    Executor ex(limit.options());
    TaskGroup g(ex);

    // One worker exists and is idle: it takes the next task even under the limit.
    ASSERT_TRUE(g.start([] {}));
    g.wait();
    for (int i = 0; i < 6000 && ex.running() > 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ex.running(), 0u);
    limit.full = true;
    // Held until released; bounded, so a broken case fails instead of hanging.
    auto [hold, release] = Context::withCancel(Context::background());
    std::atomic<int> ran{0};
    ASSERT_TRUE(g.start([&ran, hold = hold] {
        ran++;
        hold->waitFor(60s);
    }));

    // Now every worker is busy and none can be added.
    std::atomic<bool> ranUnder{false};
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> seen = captured;
    EXPECT_FALSE(g.start([&ranUnder, captured] { ranUnder = true; }));
    captured.reset();
    EXPECT_TRUE(seen.expired()) << "a task that did not start must not keep what it holds";
    EXPECT_FALSE(ranUnder.load());
    EXPECT_GE(limit.refused.load(), 1);
    EXPECT_EQ(g.running(), 1);

    release();
    g.wait();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(g.running(), 0);

    // The limit lifts: tasks start again.
    limit.full = false;
    EXPECT_TRUE(g.start([&] { ran++; }));
    g.wait();
    EXPECT_EQ(ran.load(), 2);
}

// A task that blocks never holds up another: each gets a worker, up to what the system allows.
TEST(Executor, BlockedTasksDoNotQueueBehindEachOther) {
    Executor ex;
    TaskGroup g(ex);
    const int n = 8;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> met{0};
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(g.start([&] {
            std::unique_lock lk(mu);
            arrived++;
            cv.notify_all();
            // Only when all n run at once do they all meet.
            if (cv.wait_for(lk, 60s, [&] { return arrived == n; })) met++;
        }));
    }
    g.wait();
    EXPECT_EQ(met.load(), n);
}

// Shutting down with work in flight: new tasks are refused, the wait for the running ones is
// bounded, and once they end everything they held is released (the sanitizer build checks that
// no task touches freed memory and nothing leaks).
TEST(Executor, ShutdownWithWorkInFlight) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::atomic<int> ended{0};
    std::weak_ptr<std::string> held;
    {
        Executor ex;
        TaskGroup g(ex);
        for (int i = 0; i < 3; i++) {
            auto data = std::make_shared<std::string>(4096, 'x');
            if (i == 0) held = data;
            ASSERT_TRUE(g.start([&ended, c = ctx, data] {
                c->wait();
                if (data->size() == 4096) ended++;
            }));
        }
        // The tasks end only on the cancel below, so the bounded wait gives up.
        EXPECT_FALSE(ex.shutdown(50ms));
        EXPECT_EQ(ex.running(), 3u);

        bool ranLate = false;
        auto late = std::make_shared<int>(1);
        std::weak_ptr<int> lateSeen = late;
        EXPECT_FALSE(g.start([&ranLate, late] { ranLate = true; }));
        late.reset();
        EXPECT_TRUE(lateSeen.expired());
        EXPECT_FALSE(ranLate);

        cancel();
        EXPECT_TRUE(ex.shutdown(60s));
        EXPECT_EQ(ex.running(), 0u);
        EXPECT_EQ(ended.load(), 3);
        EXPECT_TRUE(held.expired());
    }  // the group, then the executor, which joins its workers
}

// A task that must not hold the end back (a started child's waiter) is left running by the bounded
// shutdown, which still waits for the other tasks; the destructor waits for it all the same, so
// nothing it touches goes away under it.
TEST(Executor, ShutdownLeavesUnheldTasksRunning) {
    auto [heldCtx, endHeld] = Context::withCancel(Context::background());
    auto [unheldCtx, endUnheld] = Context::withCancel(Context::background());
    std::atomic<bool> unheldEnded{false};
    std::thread ender;
    {
        Executor ex;
        ASSERT_TRUE(ex.run([c = heldCtx] { c->wait(); }));
        ASSERT_TRUE(ex.runUnheld([c = unheldCtx, &unheldEnded] {
            c->wait();
            unheldEnded = true;
        }));
        EXPECT_FALSE(ex.shutdown(50ms)) << "the held task still runs";
        endHeld();
        EXPECT_TRUE(ex.shutdown(60s));
        EXPECT_EQ(ex.running(), 1u);
        EXPECT_FALSE(unheldEnded);
        EXPECT_FALSE(ex.runUnheld([] {})) << "refused after the shutdown like any task";
        ender = std::thread([e = endUnheld] {
            std::this_thread::sleep_for(20ms);
            e();
        });
    }
    EXPECT_TRUE(unheldEnded);
    ender.join();
}

// Idle workers end after a while and are joined, not left behind; a later task gets a new one.
TEST(Executor, IdleWorkersEndAndNewOnesStart) {
    Executor ex(Executor::Options{.idle = 1ms, .spawn = {}});
    TaskGroup g(ex);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(g.start([&] { ran++; }));
        g.wait();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(ran.load(), 20);
}
