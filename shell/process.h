// Starting other programs: posix_spawn with an argument vector, never a shell, never fork().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"

namespace tess {

// Every child gets descriptors 0-2 only (from 3 up all closed), default signal handling and an
// empty signal mask. argv[0] without a slash is looked up on PATH.
struct SpawnOptions {
    std::optional<std::vector<std::string>> env;  // the child's whole environment ("NAME=value"); nullopt = ours
    bool newSession = false;                      // the child leads a session (and process group) of its own
};

// Starts argv with stdio on /dev/null and does not wait; a waiter thread reaps the child.
Result<pid_t> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunOptions {
    SpawnOptions spawn;
    std::string input;                     // written to the child's stdin; empty gives it /dev/null
    size_t maxStdout = 0;                  // bytes of stdout kept, the rest read and dropped; 0 = all
    size_t maxStderr = 0;                  // the same for stderr
    std::chrono::milliseconds timeout{0};  // the child is killed (SIGKILL) and reaped at this; 0 = none
};

struct ProcessResult {
    std::string out, err;        // captured stdout and stderr
    bool outCut = false, errCut = false;
    int exitCode = -1;           // when the child exited
    int signal = 0;              // when a signal ended it
    bool ok() const { return signal == 0 && exitCode == 0; }
};

// Runs argv to its end and captures its output. On cancel, on the Context's deadline or at the time
// limit the child (its whole group with newSession) is killed and reaped; the error is the Context's,
// or TimedOut "process timed out". A program that cannot start gives Failed.
Result<ProcessResult> runCapture(const Ctx& ctx, const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tess
