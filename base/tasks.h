// Background work of the whole program runs on one executor; an owner counts its own tasks in a
// TaskGroup and waits for them before it goes away, so no task touches a destroyed object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tess {

// Runs each task on an idle worker or on a new one, so a task that blocks for minutes never holds
// up another. Workers are joined, never detached. A worker that cannot be started (a thread or
// memory limit) makes that one task fail to start; it never ends the process.
class Executor {
public:
    struct Options {
        // An idle worker ends after this.
        std::chrono::milliseconds idle{30000};
        // Starts a worker thread; it throws when none can be had. Tests put a limit here.
        std::function<std::thread(std::function<void()>)> spawn;
    };

    Executor();
    explicit Executor(Options o);
    // Waits for every task, however long, and joins the workers.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The program's one executor; never destroyed, since tasks may still run as the process ends.
    static Executor& shared();

    // False when fn could not be started (the executor is shutting down, or no worker is free and
    // none could be started): fn is then destroyed without running. An exception from fn ends that
    // task only. fn is destroyed before the task counts as ended.
    bool run(std::function<void()> fn);
    // As run, for a task that lasts as long as something outside the program and must never hold its
    // end back (the waiter of a started child: an installer outlives the program on purpose). shutdown
    // does not wait for it; the destructor still does.
    bool runUnheld(std::function<void()> fn);
    // Refuses new tasks from now on, then waits up to grace for the running ones (unheld ones aside);
    // true when all ended.
    bool shutdown(std::chrono::milliseconds grace);
    // Tasks started and not yet ended, unheld ones included.
    size_t running() const;

private:
    using Workers = std::list<std::thread>;
    struct Task {
        std::function<void()> fn;
        bool held = true;
    };
    bool enqueue(std::function<void()> fn, bool held);
    bool startWorker();  // under mu_
    void work(Workers::iterator self);
    void joinFinished();

    Options opt_;
    mutable std::mutex mu_;
    std::condition_variable work_, idleAll_;
    std::deque<Task> queue_;
    Workers workers_, finished_;
    size_t idle_ = 0;
    size_t running_ = 0;  // queued or running
    size_t held_ = 0;     // of those, the ones shutdown waits for
    bool stopping_ = false;
};

class TaskGroup {
public:
    explicit TaskGroup(Executor& ex = Executor::shared());
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { wait(); }

    // Runs fn as a task of the group; an exception from fn ends that task only. False when it could
    // not be started (fn did not run and is already destroyed). fn and what it holds are destroyed
    // before the group counts the task as ended.
    bool start(std::function<void()> fn);
    // Returns once every started task has ended.
    void wait();
    // As wait, for at most d; true when every task has ended.
    bool waitFor(std::chrono::milliseconds d);
    // Tasks started and not yet ended.
    int running() const;

private:
    struct Count {
        std::mutex mu;
        std::condition_variable idle;
        int n = 0;
    };
    Executor& ex_;
    // Shared with the tasks: the last one still notifies after its decrement let the owner go on.
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace tess
