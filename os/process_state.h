// What the two process layers share: a started child's state, and the waits on it (process.cpp).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "os/process.h"

namespace tess {

struct Child::State {
    pid_t pid = 0;
    bool group = false;       // Linux: kill() signals the child's whole process group
    void* process = nullptr;  // Windows: the process handle, open until the end is known
    void* job = nullptr;      // Windows: with newSession, the job that holds the child and what it starts
    bool killed = false;      // Windows: kill() ended it, so its end reads as SIGKILL's
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ExitStatus> end;  // set, under mu, in the same step that learns of the child's end
};

namespace proc {

// The time point d from now, saturating.
Context::Clock::time_point after(Context::Clock::duration d);
// Appends n bytes to s, keeping at most cap (0 = all); cut is set when some were dropped.
void keep(std::string& s, bool& cut, size_t cap, const char* p, size_t n);

}  // namespace proc
}  // namespace tess
