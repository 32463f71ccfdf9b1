// Tools for the moment between a context's deadline and the timer ending it: the deadline timer held
// inside a callback, and a call that must return while a deadlock would keep it for good.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace support {

// While it lives, the one deadline thread is busy in a callback of its own: a context whose deadline
// passes meanwhile is ended by nobody, so a check of it is the first to see the deadline.
class StalledTimer {
public:
    StalledTimer() : s_(std::make_shared<State>()) {
        const auto self = std::this_thread::get_id();
        for (auto d = std::chrono::milliseconds(20);; d *= 2) {
            auto [c, cancel] = tess::Context::withTimeout(tess::Context::background(), d);
            bool inlineRun = false;
            c->onDone([s = s_, self, &inlineRun] {
                // Ended before the hook was set (a slow machine): that run is on this thread.
                if (std::this_thread::get_id() == self) {
                    inlineRun = true;
                    return;
                }
                std::unique_lock lk(s->mu);
                s->entered = true;
                s->cv.notify_all();
                s->cv.wait(lk, [&] { return s->released; });
            });
            if (inlineRun) continue;
            holder_ = c;  // the timer keeps only a weak reference
            std::unique_lock lk(s_->mu);
            if (s_->cv.wait_for(lk, std::chrono::seconds(60), [&] { return s_->entered; })) return;
            ADD_FAILURE() << "the deadline timer never ran a callback";
            return;
        }
    }
    ~StalledTimer() { release(); }
    StalledTimer(const StalledTimer&) = delete;
    StalledTimer& operator=(const StalledTimer&) = delete;

    void release() {
        std::lock_guard lk(s_->mu);
        s_->released = true;
        s_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, released = false;
    };
    std::shared_ptr<State> s_;
    tess::Ctx holder_;
};

// fn's result when it returns within the bound. A thread that waits on itself can be neither joined
// nor stopped, so past the bound the test binary ends here with the failure.
template <class Fn>
auto returnsWithin(std::chrono::seconds bound, Fn fn) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: the call did not return within %lld s: it waits on itself\n",
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

}  // namespace support
