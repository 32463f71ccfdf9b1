// The installer check (size and SHA-256 in one streaming pass) on a 1 GiB file, beside sha256sum on the
// same file, and the resident memory it takes.
//   update_bench [FILE] [RUNS]     (default /tmp/tess-update-bench.bin, 5 runs; the file is made if absent)
// One untimed round warms the page cache, then RUNS rounds, ours and sha256sum in turn within a round
// so that a change in the machine's load falls on both alike. Prints medians beside the target.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shell/updater.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = int64_t(1) << 30;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "update_bench: %s\n", what.c_str());
    std::exit(1);
}

// Pseudo-random bytes, so no layer below can make the file cheap to read.
void makeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + path);
    std::vector<uint64_t> buf((1 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < kSize; done += int64_t(buf.size() * sizeof(uint64_t))) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (::write(fd, buf.data(), buf.size() * sizeof(uint64_t)) != ssize_t(buf.size() * sizeof(uint64_t)))
            die("cannot write " + path);
    }
    ::close(fd);
}

// sha256sum's digest of path, and the time it took.
std::string sha256sum(const std::string& path, double& ms) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {"sha256sum", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv.data(), environ) != 0) die("cannot start sha256sum");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || out.size() < 64) die("sha256sum failed");
    return out.substr(0, 64);
}

long statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "/tmp/tess-update-bench.bin";
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != kSize) {
        std::printf("making %s (1 GiB) ...\n", path.c_str());
        makeFile(path);
    }

    double peerMs = 0;
    tess::ManifestFile file{"", sha256sum(path, peerMs), kSize};
    long rssBefore = statusKB("VmRSS:");
    std::vector<double> ours, peer;
    for (int i = 0; i <= runs; i++) {
        auto t0 = Clock::now();
        auto ok = tess::verifyDownload(path, file);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!ok) die("verifyDownload refused the file: " + ok.error().text);
        sha256sum(path, peerMs);
        if (i == 0) continue;  // the warm-up round
        ours.push_back(ms);
        peer.push_back(peerMs);
    }
    long peak = statusKB("VmHWM:");

    double a = median(ours), b = median(peer);
    double ratio = a / b;
    std::printf("verifyDownload of 1 GiB, median of %d: %.0f ms (%.2f GB/s)\n", runs, a, 1.073741824e3 / a);
    std::printf("sha256sum of the same file, median of %d: %.0f ms\n", runs, b);
    std::printf("ratio %.2fx (target within 1.2x): %s\n", ratio, ratio <= 1.2 ? "met" : "missed");
    std::printf("resident memory: %ld KB before, peak %ld KB over %d passes of a 1,048,576 KB file (target flat): %s\n",
                rssBefore, peak, runs + 1, peak - rssBefore < 8192 ? "met" : "missed");
    return 0;
}
