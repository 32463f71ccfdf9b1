// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Long enough for a loaded two-core machine running the instrumented build, many times the quiet
// figure; a case that passes returns as soon as its condition holds, so the bound costs nothing.
inline constexpr std::chrono::seconds kPatience{60};

// True once ok() holds, asked every `every` until `limit` has passed (then asked a last time).
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(every);
    }
    return ok();
}

}  // namespace support
