// Cancellation and deadlines with a parent chain: a child ends when its parent ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tess {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    // The root: never ends.
    static Ctx background();
    // A child that ends when cancel is called or the parent ends.
    static std::pair<Ctx, CancelFn> withCancel(const Ctx& parent);
    // A child that also ends at now + d (TimedOut).
    static std::pair<Ctx, CancelFn> withTimeout(const Ctx& parent, Clock::duration d);
    static std::pair<Ctx, CancelFn> withDeadline(const Ctx& parent, Clock::time_point at);

    // The checks never run callbacks: a deadline that passed counts at once, and the timer's thread
    // ends the context and runs its callbacks.
    bool done() const;
    // Cancelled or TimedOut once done, nothing before.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // Time left before the deadline; nullopt when there is none.
    std::optional<Clock::duration> remaining() const;
    // Waits until the context ends or d passes; true when it ended.
    bool waitFor(Clock::duration d) const;
    void wait() const;

    // fn runs once when the context ends (at once, on this thread, when it already has).
    // It must not block; it may run on any thread.
    uint64_t onDone(std::function<void()> fn);
    void removeOnDone(uint64_t id);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    struct Private;  // construction goes through the factories

    Context(Private);

private:
    void finish(Error e);
    bool pastDeadline() const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Error> err_;
    std::optional<Clock::time_point> deadline_;
    std::map<uint64_t, std::function<void()>> callbacks_;
    uint64_t nextId_ = 1;
    std::weak_ptr<Context> parent_;
    uint64_t parentHook_ = 0;
};

}  // namespace tess
