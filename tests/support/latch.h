// A one-way door between a test and the threads it holds back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/eventually.h"

namespace support {

// Opened once by the test; every wait holds until then, or until its bound (false).
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lk(mu);
            open = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds d = kPatience) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, d, [&] { return open; });
    }
};

}  // namespace support
