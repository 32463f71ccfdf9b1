#include "base/tasks.h"

namespace tess {

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options o) : opt_(std::move(o)) {
    if (!opt_.spawn) opt_.spawn = [](std::function<void()> f) { return std::thread(std::move(f)); };
}

Executor::~Executor() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_.notify_all();
    idleAll_.wait(lk, [&] { return running_ == 0 && workers_.empty(); });
    lk.unlock();
    joinFinished();
}

Executor& Executor::shared() {
    // Leaked on purpose: workers may still run when the process ends, static destructors included.
    static Executor* ex = new Executor();
    return *ex;
}

bool Executor::run(std::function<void()> fn) { return enqueue(std::move(fn), true); }

bool Executor::runUnheld(std::function<void()> fn) { return enqueue(std::move(fn), false); }

bool Executor::enqueue(std::function<void()> fn, bool held) {
    joinFinished();
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    try {
        queue_.push_back(Task{std::move(fn), held});
    } catch (...) {
        return false;
    }
    if (queue_.size() <= idle_) {
        work_.notify_one();
    } else if (!startWorker()) {
        // No worker to be had: the task fails to start. It is destroyed outside the lock, since
        // what it holds may take other locks on its way out.
        auto dropped = std::move(queue_.back());
        queue_.pop_back();
        lk.unlock();
        return false;
    }
    running_++;
    if (held) held_++;
    return true;
}

bool Executor::startWorker() {
    try {
        auto it = workers_.emplace(workers_.end());
        try {
            // Under mu_, so the worker finds its own entry filled in when it first takes the lock.
            *it = opt_.spawn([this, it] { work(it); });
        } catch (...) {
            workers_.erase(it);
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

void Executor::work(Workers::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            idle_++;
            work_.wait_for(lk, opt_.idle, [&] { return stopping_ || !queue_.empty(); });
            idle_--;
            if (queue_.empty()) break;  // idle too long, or stopping with nothing left to do
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            task.fn();
        } catch (...) {
            // Nothing may escape a task: it would end the program.
        }
        // What the task holds goes before it counts as ended, so whoever waits for it may then
        // destroy what those captures point at.
        task.fn = nullptr;
        lk.lock();
        bool heldDone = task.held && --held_ == 0;
        if (--running_ == 0 || heldDone) idleAll_.notify_all();
    }
    // Joined by the next run or by the shutdown, never detached.
    finished_.splice(finished_.end(), workers_, self);
    idleAll_.notify_all();
}

void Executor::joinFinished() {
    Workers done;
    {
        std::lock_guard lk(mu_);
        done.swap(finished_);
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

bool Executor::shutdown(std::chrono::milliseconds grace) {
    bool all = false;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        work_.notify_all();
        all = idleAll_.wait_for(lk, grace, [&] { return held_ == 0; });
    }
    joinFinished();
    return all;
}

size_t Executor::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

TaskGroup::TaskGroup(Executor& ex) : ex_(ex) {}

bool TaskGroup::start(std::function<void()> fn) {
    {
        std::lock_guard lk(count_->mu);
        count_->n++;
    }
    bool started = ex_.run([c = count_, fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (...) {}
        fn = nullptr;  // before the count, so the owner's wait also covers what fn held
        {
            std::lock_guard lk(c->mu);
            c->n--;
        }
        c->idle.notify_all();
    });
    if (!started) {
        {
            std::lock_guard lk(count_->mu);
            count_->n--;
        }
        count_->idle.notify_all();
    }
    return started;
}

void TaskGroup::wait() {
    std::unique_lock lk(count_->mu);
    count_->idle.wait(lk, [&] { return count_->n == 0; });
}

bool TaskGroup::waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(count_->mu);
    return count_->idle.wait_for(lk, d, [&] { return count_->n == 0; });
}

int TaskGroup::running() const {
    std::lock_guard lk(count_->mu);
    return count_->n;
}

}  // namespace tess
