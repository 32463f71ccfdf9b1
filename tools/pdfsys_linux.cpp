#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/pdfsys.h"

namespace pdfsys {

namespace {

#ifndef TESSARINE_SANITIZE
constexpr rlim_t memoryLimit = rlim_t(1) << 30;  // address space
#endif
constexpr rlim_t cpuSeconds = 30;

void setLimit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit rl {};
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < hard) hard = rl.rlim_max;
    if (soft > hard) soft = hard;
    rl.rlim_cur = soft;
    rl.rlim_max = hard;
    ::setrlimit(resource, &rl);
}

// CPU seconds this process has used so far.
rlim_t cpuUsed() {
    struct rusage ru {};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return rlim_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1);
}

}  // namespace

void limitProcess(bool batched) {
#ifndef TESSARINE_SANITIZE
    // ASan reserves terabytes of shadow address space at start, so its build keeps only the CPU limit.
    setLimit(RLIMIT_AS, memoryLimit, memoryLimit);
#endif
    setLimit(RLIMIT_CPU, cpuSeconds, batched ? RLIM_INFINITY : cpuSeconds + 1);
    setLimit(RLIMIT_CORE, 0, 0);
}

// The soft limit, whose signal ends the helper, moves on by that much; the hard one stays as inherited.
void freshCpuBudget() { setLimit(RLIMIT_CPU, cpuUsed() + cpuSeconds, RLIM_INFINITY); }

void roomyOutput() { ::fcntl(1, F_SETPIPE_SZ, 1 << 20); }

long readIn(char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(0, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return long(r);
    }
}

bool writeOut(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

Loaded::~Loaded() {
    doc.reset();
    if (fd >= 0) ::close(fd);
}

bool load(const std::string& path, Loaded& out) {
    // A FIFO does not block the open.
    out.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out.fd < 0) return false;
    struct stat st {};
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.doc.reset(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(out.fd)));
    return out.doc != nullptr;
}

}  // namespace pdfsys
