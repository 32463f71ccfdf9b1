// Starting other programs: posix_spawn with an argument vector, never a shell, never fork().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tess {

// Every child gets descriptors 0-2 only (from 3 up all closed), default signal handling and an
// empty signal mask. argv[0] without a slash is looked up on PATH.
struct SpawnOptions {
    std::optional<std::vector<std::string>> env;  // the child's whole environment ("NAME=value"); nullopt = ours
    bool newSession = false;                      // the child leads a session (and process group) of its own
};

// How a child ended.
struct ExitStatus {
    int exitCode = -1;  // when the child exited (-1 also when its end could not be learned)
    int signal = 0;     // when a signal ended it
    bool ok() const { return signal == 0 && exitCode == 0; }
};

// A detached child that its starter can still wait for and kill; copies share the one child.
// Only its waiter thread reaps it, so the pid is never waited on twice, and kill() signals only
// while the child is not yet reaped, so the number cannot belong to a later process then.
class Child {
public:
    using Clock = Context::Clock;

    pid_t pid() const;
    // How it ended; nullopt while it runs.
    std::optional<ExitStatus> exited() const;
    // Blocks until the child ends, limit passes or ctx (when given) ends; then what exited() says.
    std::optional<ExitStatus> wait(Clock::duration limit, const Ctx& ctx = nullptr) const;
    std::optional<ExitStatus> wait(const Ctx& ctx) const;
    // SIGKILL to the child, and to its whole process group when it was started with newSession.
    // Nothing once it has ended: what is left of its group then is not ours to tell apart.
    void kill() const;
    // Stopping a child that was asked to quit: up to grace for it to end by itself, then kill()
    // and up to more for its end. nullopt when it has still not ended.
    std::optional<ExitStatus> stop(Clock::duration grace, Clock::duration more) const;

    struct State;

private:
    explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
    friend Result<Child> watchChild(pid_t pid, bool group, const std::string& name);
    friend struct ChildOf;  // the Windows layer's maker: its children are process handles, not numbers
    std::shared_ptr<State> s_;
};

// Starts argv with stdio on /dev/null and does not wait; a waiter thread reaps the child and
// records how it ended in the handle.
Result<Child> startDetached(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// A helper that answers requests in turn over its standard input and output (its stderr goes to
// /dev/null). A child that fails an exchange is killed and the handle is spent: start a new one.
// The destructor kills a child that is still running.
class PipedChild {
public:
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Writes request whole, then reads until whole(answer so far) is true. Fails, killing the child,
    // when its output ends first ("the helper ended"), more than maxAnswer bytes come, limit passes
    // (TimedOut "process timed out") or ctx ends (its error).
    Result<std::string> exchange(const Ctx& ctx, std::string_view request, std::chrono::milliseconds limit,
                                 size_t maxAnswer, const std::function<bool(std::string_view)>& whole);
    bool spent() const { return spent_; }
    const Child& child() const { return child_; }

private:
    friend Result<std::unique_ptr<PipedChild>> startPiped(const std::vector<std::string>&, const SpawnOptions&);
    PipedChild(Child c, int in, int out) : child_(std::move(c)), in_(in), out_(out) {}
    // The platform's half of exchange: writes and reads until whole, the deadline or ctx's end.
    Result<std::string> pump(const Ctx& ctx, std::string_view request, Context::Clock::time_point deadline,
                             size_t maxAnswer, const std::function<bool(std::string_view)>& whole);
    Error spend(Error e);
    Child child_;
    int in_ = -1, out_ = -1;
    bool spent_ = false;
};

Result<std::unique_ptr<PipedChild>> startPiped(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The same for callers that never look at the child again.
Result<pid_t> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunOptions {
    SpawnOptions spawn;
    std::string input;                     // written to the child's stdin; empty gives it /dev/null
    size_t maxStdout = 0;                  // bytes of stdout kept, the rest read and dropped; 0 = all
    size_t maxStderr = 0;                  // the same for stderr
    std::chrono::milliseconds timeout{0};  // the child is killed (SIGKILL) and reaped at this; 0 = none
};

struct ProcessResult : ExitStatus {
    std::string out, err;  // captured stdout and stderr
    bool outCut = false, errCut = false;
};

// Runs argv to its end and captures its output. On cancel, on the Context's deadline or at the time
// limit the child (its whole group with newSession) is killed and reaped; the error is the Context's,
// or TimedOut "process timed out". A program that cannot start gives Failed.
Result<ProcessResult> runCapture(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tess
