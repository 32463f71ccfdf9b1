// Instants that the calendar tests write by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "base/timestamp.h"
#include "calendar/zone.h"

namespace tess::testtimes {

// The instant of an RFC 3339 text; one that does not read fails the test.
inline int64_t at(const char* rfc3339) {
    auto t = parseRFC3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t ? t->sec : 0;
}

// A date and clock time in UTC.
inline int64_t utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return localSeconds(y, mo, d, h, mi, s);
}

}  // namespace tess::testtimes
