// Real peers for tests (Dovecot, the SMTP peer, tinyproxy, fixture servers): started from an argument
// vector inside the test's own process (so inside its sealed network), waited for until ready, and
// stopped by the pid recorded at start, with everything they started.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/paths.h"
#include "support/eventually.h"

#ifndef TESS_PEER_LOGS_DIR
#error "TESS_PEER_LOGS_DIR (the folder of the peers' logs under the build tree) comes from CMake"
#endif

extern char** environ;

namespace support {

using namespace std::chrono_literals;

// A TCP connection to host:port (IPv4 or IPv6 literal): the descriptor, or -errno.
inline int connectTcp(const std::string& host, int port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        len = sizeof *a4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        len = sizeof *a6;
    } else {
        return -EINVAL;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// A port on 127.0.0.1 that nothing listens on at the moment of asking.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A whole file, "" when it cannot be read (a log not written yet).
inline std::string readText(const std::string& path) { return tess::readFile(path).value_or(""); }

// True when no process has this pid and none is left in the process group it led.
inline bool processGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH;
}

// "Suite.Name" of the running test ('/' of parameterised names made '_'), else the suite's name.
inline std::string currentTestName() {
    auto* ut = ::testing::UnitTest::GetInstance();
    std::string name = "environment";
    if (auto* t = ut->current_test_info())
        name = std::string(t->test_suite_name()) + "." + t->name();
    else if (auto* s = ut->current_test_suite())
        name = s->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// The working folder of one test's peers, TESS_PEER_LOGS_DIR/<test name>, made fresh. Removed when
// its scope passed; when it failed, kept with its path printed, so the logs can be read. Declare it
// before the peers it holds, so they stop before it goes.
class PeerDir {
public:
    explicit PeerDir(std::string name = currentTestName()) : path_(std::string(TESS_PEER_LOGS_DIR) + "/" + name) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);  // a failed run's leftovers
        if (std::filesystem::create_directories(path_, ec); ec) {
            error_ = "cannot make " + path_ + ": " + ec.message();
            return;
        }
        // Dovecot's unprivileged users must be able to walk into it.
        if (::chmod(TESS_PEER_LOGS_DIR, 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0)
            error_ = "cannot open up " + path_ + ": " + std::strerror(errno);
    }
    ~PeerDir() {
        std::error_code ec;
        if (!shortDir_.empty()) std::filesystem::remove_all(shortDir_, ec);
        if (failed()) {
            std::fprintf(stderr, "peer logs kept in %s\n", path_.c_str());
            return;
        }
        std::filesystem::remove_all(path_, ec);
    }
    PeerDir(const PeerDir&) = delete;
    PeerDir& operator=(const PeerDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // "" when the folder is ready.
    const std::string& error() const { return error_; }

    // A folder with a short path for Unix sockets (a socket path holds at most 107 bytes, too few
    // under a deep build tree), made on first use and removed with this one even when kept: it holds
    // no logs. "" when it cannot be made.
    const std::string& shortDir() {
        if (shortDir_.empty()) {
            char tmpl[] = "/tmp/tess-peer-XXXXXX";
            if (::mkdtemp(tmpl) && ::chmod(tmpl, 0755) == 0) shortDir_ = tmpl;
        }
        return shortDir_;
    }

private:
    // Whatever scope is running now: the test, else its suite (a suite-wide folder), else the binary.
    static bool failed() {
        auto* ut = ::testing::UnitTest::GetInstance();
        if (ut->current_test_info()) return ::testing::Test::HasFailure();
        if (auto* s = ut->current_test_suite()) return s->Failed();
        return ut->Failed();
    }

    std::string path_;
    std::string error_;
    std::string shortDir_;
};

// How a peer shows that it is ready, and how long it may take.
struct Ready {
    enum class Kind { Tcp, LogText, LogPort };
    Kind kind = Kind::Tcp;
    std::string host;  // Tcp
    int port = 0;      // Tcp
    std::string text;  // LogText: appears in the log; LogPort: stands just before the port number
    std::chrono::milliseconds within{kPatience};

    static Ready tcp(std::string host, int port, std::chrono::milliseconds within = kPatience) {
        return {Kind::Tcp, std::move(host), port, "", within};
    }
    static Ready logText(std::string text, std::chrono::milliseconds within = kPatience) {
        return {Kind::LogText, "", 0, std::move(text), within};
    }
    static Ready logPort(std::string before = "PORT ", std::chrono::milliseconds within = kPatience) {
        return {Kind::LogPort, "", 0, std::move(before), within};
    }
};

// One peer process. Its standard output and error go to <dir>/<name>.log, its standard input is
// /dev/null, it runs in <dir> as the leader of a process group of its own, with descriptors from 3
// up closed.
class Peer {
public:
    Peer() = default;
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts argv (argv[0] a full path, no shell) and waits until it is ready. "" on success, else why
    // not, with the end of its log; a peer that did not get ready is stopped again.
    std::string start(const PeerDir& dir, const std::string& name, const std::vector<std::string>& argv,
                      const Ready& ready) {
        if (pid_ > 0) return name + " is already running";
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
            return name + ": no program path (was it found when the build was configured?)";
        if (!dir.error().empty()) return dir.error();
        name_ = name;
        logPath_ = dir / (name + ".log");
        port_ = ready.kind == Ready::Kind::Tcp ? ready.port : 0;
        // What the peer's children leave when it exits comes to this process to be reaped (the
        // machine's pid 1 reaps nothing), so a stopped peer leaves no zombie behind either.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (std::string why = spawn(dir.path(), argv); !why.empty()) return why;
        if (std::string why = waitReady(ready); !why.empty()) {
            stop(2s);
            return why + "\n--- " + logPath_ + " ---\n" + logTail();
        }
        return "";
    }

    // SIGTERM to the peer, up to grace for it and whatever it started in its group to end, then
    // SIGKILL to the group; everything is reaped. "" when all is gone, else what is left.
    std::string stop(std::chrono::milliseconds grace = 10s) {
        if (pid_ <= 0) return "";
        pid_t pgid = pid_;
        pid_ = -1;
        ::kill(pgid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace;
        bool killed = false;
        for (;;) {
            int st = 0;
            pid_t w = ::waitpid(-pgid, &st, WNOHANG);
            if (w > 0) continue;
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) break;  // ECHILD: no child of ours is left in the group
            if (!killed && std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pgid, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(5ms);
        }
        // A member that is no child of ours (its parent still alive elsewhere) still counts.
        if (::kill(-pgid, 0) == 0) {
            ::kill(-pgid, SIGKILL);
            for (int i = 0; i < 200 && !processGone(pgid); ++i) std::this_thread::sleep_for(5ms);
        }
        return processGone(pgid) ? "" : name_ + " (pid " + std::to_string(pgid) + "): its group is still there";
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The port it listens on: the Tcp port, or the one read from its log.
    int port() const { return port_; }
    const std::string& logPath() const { return logPath_; }
    std::string log() const { return readText(logPath_); }

private:
    std::string spawn(const std::string& cwd, const std::vector<std::string>& argv) {
        int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) return "cannot open " + logPath_ + ": " + std::strerror(errno);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, logFd, 1);
        posix_spawn_file_actions_adddup2(&fa, logFd, 2);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Default dispositions and an empty mask, whatever the test process set; a group of its own
        // so that stopping takes its children too.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(logFd);
        if (rc != 0) return name_ + ": cannot start " + argv[0] + ": " + std::strerror(rc);
        pid_ = pid;
        return "";
    }

    // "" once ready; else why not. Polls, so a peer that exits early is seen at once.
    std::string waitReady(const Ready& ready) {
        if (ready.kind == Ready::Kind::Tcp && ready.port <= 0) return name_ + ": no port to wait for";
        auto deadline = std::chrono::steady_clock::now() + ready.within;
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_t gone = pid_;
                pid_ = -1;
                stopGroup(gone);
                return name_ + " ended before it was ready (" + statusText(st) + ")";
            }
            if (isReady(ready)) return "";
            if (std::chrono::steady_clock::now() >= deadline)
                return name_ + " was not ready within " + std::to_string(ready.within.count()) + " ms";
            std::this_thread::sleep_for(10ms);
        }
    }

    bool isReady(const Ready& ready) {
        if (ready.kind == Ready::Kind::Tcp) {
            int fd = connectTcp(ready.host, ready.port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }
        std::string log = readText(logPath_);
        size_t at = log.find(ready.text);
        if (at == std::string::npos) return false;
        if (ready.kind == Ready::Kind::LogText) return true;
        // The number must be whole: a line still being written may end inside it.
        size_t digits = at + ready.text.size();
        size_t end = log.find_first_not_of("0123456789", digits);
        if (end == std::string::npos || end == digits) return false;
        port_ = std::atoi(log.c_str() + digits);
        return port_ > 0;
    }

    // A leader that ended by itself may have left members in its group.
    void stopGroup(pid_t pgid) {
        if (::kill(-pgid, 0) != 0) return;
        pid_ = pgid;
        stop(0ms);
    }

    static std::string statusText(int st) {
        if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
        if (WIFSIGNALED(st)) return std::string("signal ") + strsignal(WTERMSIG(st));
        return "status " + std::to_string(st);
    }

    std::string logTail() const {
        std::string log = readText(logPath_);
        return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
    }

    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace support
