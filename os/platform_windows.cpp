/*
 * Answers the questions of os/platform.h with Windows calls. Each function stands alone and keeps
 * no state; only useParentConsole changes the process, by attaching a console and redirecting its
 * streams.
 */
#include "os/win32.h"

#include <bcrypt.h>
#include <userenv.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "os/platform.h"

namespace tess::platform {

int processId() { return int(::GetCurrentProcessId()); }

bool systemRandom(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // The call takes a 32-bit length, so a larger request is filled in pieces of at most 1
        // GiB.
        ULONG chunk = ULONG(std::min<size_t>(n, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

std::string accountHome() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    wchar_t buf[MAX_PATH * 4];
    DWORD size = DWORD(std::size(buf));
    bool ok = ::GetUserProfileDirectoryW(token, buf, &size);
    ::CloseHandle(token);
    return ok ? narrow(buf) : "";
}

bool utcTime(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }

bool localOffset(std::time_t t, int32_t& seconds) {
    std::tm lt{}, ut{};
    if (::localtime_s(&lt, &t) != 0 || ::gmtime_s(&ut, &t) != 0) return false;
    // The two broken-down times read as one calendar: their distance is the offset.
    lt.tm_isdst = 0;
    ut.tm_isdst = 0;
    // Days on a continuous count. Years begin in March, which puts the leap day last: January 2024
    // counts as month 10 of year 2023.
    auto days = [](const std::tm& x) {
        int y = x.tm_year + 1900;
        int64_t m = x.tm_mon + 1, yy = y - (m <= 2);
        int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
        int64_t yoe = yy - era * 400;
        int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + x.tm_mday - 1;
        int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe;
    };
    auto secs = [&](const std::tm& x) { return days(x) * 86400 + x.tm_hour * 3600 + x.tm_min * 60 + x.tm_sec; };
    // Local 1 January 01:00 against UTC 31 December 23:00 is one day less 22 hours, so 7200.
    seconds = static_cast<int32_t>(secs(lt) - secs(ut));
    return true;
}

void useParentConsole() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // Output already sent to a file or pipe stays there.
    if (out && out != INVALID_HANDLE_VALUE) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}

void raiseOpenFileLimit() {}

}  // namespace tess::platform
