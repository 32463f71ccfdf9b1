// Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc: every instrumented block calls
// here with its own return address, and the pair (previous block, this block) bumps one byte of the
// map that AFL's runtime (afl-compiler-rt.o) shares with afl-fuzz. Debian's AFL GCC plugin refuses
// this g++ build, so the project's code is instrumented by g++ itself. This file is built without
// the coverage flag, or each call would call itself.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {
constexpr uintptr_t kMapMask = (1u << 16) - 1;  // afl-fuzz's default map of 64 KiB
thread_local uintptr_t previousBlock = 0;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // Return addresses are close together; spread them over the map before folding.
    uintptr_t block = ((pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull) >> 48 & kMapMask;
    __afl_area_ptr[block ^ previousBlock]++;
    previousBlock = block >> 1;
}
