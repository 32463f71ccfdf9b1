#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/platform.h"

namespace tess::platform {

int processId() { return int(::getpid()); }

bool systemRandom(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string accountHome() {
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

bool utcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

bool localOffset(std::time_t t, int32_t& seconds) {
    struct tm lt {};
    if (!localtime_r(&t, &lt)) return false;
    seconds = static_cast<int32_t>(lt.tm_gmtoff);
    return true;
}

// The server sizes its bounds on open connections from the soft limit of open files, so take what
// the hard limit allows; not without end, since started programs inherit it and some of them close
// every descriptor up to it.
void useParentConsole() {}

void raiseOpenFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    rlim_t want = std::min<rlim_t>(r.rlim_max, 65536);
    if (r.rlim_cur >= want) return;
    r.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace tess::platform
