// Tasks an owner starts and waits for before it goes away, so no task touches a destroyed object.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tess {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { wait(); }

    // Runs fn on a thread of its own; an exception from fn ends that task only. False when no
    // thread could be started (fn did not run).
    bool start(std::function<void()> fn);
    // Returns once every started task has ended.
    void wait();

private:
    void done();
    std::mutex mu_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace tess
