// The two Timestamp constructors that read the local time zone: its offset is the system's
// (os/platform.h), so they live here rather than beside the rest of base/timestamp.cpp.
#include <time.h>

#include <chrono>

#include "base/timestamp.h"
#include "os/platform.h"

namespace tess {

using namespace std::chrono;

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Timestamp Timestamp::now() {
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    int64_t sec = floorDiv(ns, 1'000'000'000);
    return local(sec, static_cast<int32_t>(ns - sec * 1'000'000'000));
}

Timestamp Timestamp::local(int64_t sec, int32_t nsec) {
    Timestamp t;
    t.sec = sec;
    t.nsec = nsec;
    int32_t offset = 0;
    if (platform::localOffset(static_cast<time_t>(sec), offset)) t.offset = offset;
    return t;
}

}  // namespace tess
