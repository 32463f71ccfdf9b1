/*
 * Counts detached threads, raising the count before each thread is created so that wait cannot
 * miss one.
 */
#include "shell/tasks.h"

#include <thread>

namespace tess {

bool TaskGroup::start(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        running_++;
    }
    try {
        std::thread([this, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                // Nothing may escape a task: it would end the program.
            }
            done();
        }).detach();
        return true;
    } catch (...) {
        done();
        return false;
    }
}

void TaskGroup::done() {
    std::lock_guard lk(mu_);
    // Notifies with the lock held, so a waiting destructor cannot destroy idle_ while it is still
    // in use here.
    if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::wait() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace tess
