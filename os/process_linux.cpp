#include "os/process_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/tasks.h"
#include "os/paths.h"

extern char** environ;

namespace tess {

namespace {

using Clock = Context::Clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool open() const { return fd >= 0; }
};

// Keeps a pipe end off 0-2, where the child's dup2 onto its stdio would clobber it.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

Status makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    readEnd.fd = aboveStdio(p[0]);
    writeEnd.fd = aboveStdio(p[1]);
    if (!readEnd.open() || !writeEnd.open()) return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    return {};
}

// The folder children run in: the home folder, as the Windows layer gives them the profile folder,
// never ours (a browser left open would keep it busy). "" when it is no folder: they then get ours.
std::string startFolder() {
    auto home = homeDir();
    struct stat st {};
    if (home.empty() || home[0] != '/' || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return home;
}

// Starts argv in startFolder() with in/out/err on the given descriptors (-1 = /dev/null) and nothing
// else open.
Result<pid_t> spawnWith(const std::vector<std::string>& argv, const SpawnOptions& o, int in, int out, int err) {
    if (argv.empty() || argv[0].empty()) return fail("no program to start");
    const auto folder = startFolder();
    // A relative program path still names the program it named here, whatever folder the child gets.
    std::string program = argv[0];
    if (!folder.empty() && program[0] != '/' && program.find('/') != std::string::npos) {
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        if (!ec) program = (here / program).string();
    }
    posix_spawn_file_actions_t fa;
    if (int rc = posix_spawn_file_actions_init(&fa)) return fail(std::string("cannot start: ") + std::strerror(rc));
    struct FaGuard {
        posix_spawn_file_actions_t* p;
        ~FaGuard() { posix_spawn_file_actions_destroy(p); }
    } faGuard{&fa};
    posix_spawnattr_t at;
    if (int rc = posix_spawnattr_init(&at)) return fail(std::string("cannot start: ") + std::strerror(rc));
    struct AtGuard {
        posix_spawnattr_t* p;
        ~AtGuard() { posix_spawnattr_destroy(p); }
    } atGuard{&at};

    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; target++) {
        int rc = fds[target] >= 0
                     ? posix_spawn_file_actions_adddup2(&fa, fds[target], target)
                     : posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc) return fail(std::string("cannot start: ") + std::strerror(rc));
    }
    // Our descriptors without close-on-exec (the server's accepted sockets among them) stay here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3))
        return fail(std::string("cannot start: ") + std::strerror(rc));
    if (!folder.empty())
        if (int rc = posix_spawn_file_actions_addchdir_np(&fa, folder.c_str()))
            return fail(std::string("cannot start: ") + std::strerror(rc));

    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (o.newSession) flags |= POSIX_SPAWN_SETSID;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, flags);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envs;
    if (o.env) {
        for (auto& e : *o.env) envs.push_back(const_cast<char*>(e.c_str()));
        envs.push_back(nullptr);
    }
    char** envp = o.env ? envs.data() : environ;

    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos ? posix_spawnp(&pid, args[0], &fa, &at, args.data(), envp)
                                                    : posix_spawn(&pid, program.c_str(), &fa, &at, args.data(), envp);
    if (rc) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return st;
}

void kill9(pid_t pid, bool group) {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Reads what is there now; closes the descriptor at end of file.
void drain(Fd& fd, std::string& s, bool& cut, size_t cap) {
    char buf[65536];
    while (fd.open()) {
        ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r > 0) {
            proc::keep(s, cut, cap, buf, static_cast<size_t>(r));
        } else if (r == 0) {
            fd.reset();
        } else if (errno != EINTR) {
            if (errno != EAGAIN) fd.reset();
            return;
        }
    }
}

// glibc 2.36 declares pidfd_open without C linkage, so the wrapper cannot be linked from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// An eventfd that becomes readable when the Context ends, for a poll loop to wait on beside its
// pipes. The Context's callback writes to it only while this object lives.
class CtxWake {
public:
    explicit CtxWake(const Ctx& ctx) : ctx_(ctx), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        target_->fd = fd_.fd;
        hook_ = ctx_->onDone([t = target_] {
            std::lock_guard lk(t->mu);
            if (t->fd >= 0) {
                uint64_t one = 1;
                [[maybe_unused]] auto w = ::write(t->fd, &one, sizeof one);
            }
        });
    }
    ~CtxWake() {
        ctx_->removeOnDone(hook_);
        std::lock_guard lk(target_->mu);
        target_->fd = -1;
    }
    CtxWake(const CtxWake&) = delete;
    CtxWake& operator=(const CtxWake&) = delete;
    bool open() const { return fd_.open(); }
    int fd() const { return fd_.fd; }

private:
    // Cleared before the descriptor closes, so a late callback writes nowhere.
    struct Target {
        std::mutex mu;
        int fd = -1;
    };
    const Ctx& ctx_;
    Fd fd_;
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
    uint64_t hook_ = 0;
};

void fillResult(ProcessResult& r, int st) {
    if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
}

}  // namespace

// The waiter: waits without reaping, so that a kill() under mu still finds our child (alive or a
// zombie, its number taken), then reaps and records under mu in one step.
static void watch(const std::shared_ptr<Child::State>& s) {
    siginfo_t si{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(s->pid), &si, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {}
    ExitStatus e;  // without a status (reaped behind our back) it has ended all the same
    if (rc == 0 && si.si_code == CLD_EXITED) e.exitCode = si.si_status;
    if (rc == 0 && (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED)) e.signal = si.si_status;
    {
        std::lock_guard lk(s->mu);
        if (rc == 0) reap(s->pid);
        s->end = e;
    }
    s->cv.notify_all();
}

void Child::kill() const {
    std::lock_guard lk(s_->mu);
    if (!s_->end) kill9(s_->pid, s_->group);
}

// Hands a started child to a waiter task of its own, one that never holds the program's end back:
// a child may outlive the program on purpose (the installer must, to replace its files).
Result<Child> watchChild(pid_t pid, bool group, const std::string& name) {
    auto s = std::make_shared<Child::State>();
    s->pid = pid;
    s->group = group;
    if (!Executor::shared().runUnheld([s] { watch(s); })) {
        // Nobody would ever reap it or learn its end: better not to leave it running.
        kill9(pid, group);
        reap(pid);
        return fail("cannot start " + name + ": no thread left to wait for it");
    }
    return Child(std::move(s));
}

Result<Child> startDetached(const std::vector<std::string>& argv, const SpawnOptions& options) {
    auto pid = spawnWith(argv, options, -1, -1, -1);
    if (!pid) return std::unexpected(pid.error());
    return watchChild(*pid, options.newSession, argv[0]);
}

Result<std::unique_ptr<PipedChild>> startPiped(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Fd inR, inW, outR, outW;
    if (auto s = makePipe(inR, inW); !s) return std::unexpected(s.error());
    if (auto s = makePipe(outR, outW); !s) return std::unexpected(s.error());
    auto pid = spawnWith(argv, options, inR.fd, outW.fd, -1);
    if (!pid) return std::unexpected(pid.error());
    auto c = watchChild(*pid, options.newSession, argv[0]);
    if (!c) return std::unexpected(c.error());
    setNonBlocking(inW.fd);
    setNonBlocking(outR.fd);
    std::unique_ptr<PipedChild> p(new PipedChild(std::move(*c), inW.fd, outR.fd));
    inW.fd = outR.fd = -1;
    return p;
}

PipedChild::~PipedChild() {
    child_.kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

Result<std::string> PipedChild::pump(const Ctx& ctx, std::string_view request, Clock::time_point deadline,
                                     size_t maxAnswer, const std::function<bool(std::string_view)>& whole) {
    CtxWake wake(ctx);
    std::string answer;
    size_t written = 0;
    char buf[65536];
    for (;;) {
        if (auto e = ctx->err()) return std::unexpected(spend(*e));
        auto now = Clock::now();
        if (now >= deadline) return std::unexpected(spend(Error::timedOut("process timed out")));
        pollfd pfds[3];
        nfds_t n = 0;
        bool writing = written < request.size();
        pfds[n++] = writing ? pollfd{in_, POLLOUT, 0} : pollfd{out_, POLLIN, 0};
        if (wake.open()) pfds[n++] = {wake.fd(), POLLIN, 0};
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int waitMs = ms > 1000 ? 1000 : static_cast<int>(ms);
        if (::poll(pfds, n, waitMs) < 0 && errno != EINTR)
            return std::unexpected(spend(Error::failed(std::string("poll failed: ") + std::strerror(errno))));
        if (!pfds[0].revents) continue;
        if (writing) {
            ssize_t k = ::write(in_, request.data() + written, request.size() - written);
            if (k > 0) {
                written += static_cast<size_t>(k);
            } else if (k < 0 && errno != EINTR && errno != EAGAIN) {
                return std::unexpected(spend(Error::failed("the helper ended")));
            }
            continue;
        }
        ssize_t r = ::read(out_, buf, sizeof buf);
        if (r == 0) return std::unexpected(spend(Error::failed("the helper ended")));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(spend(Error::failed("the helper ended")));
        }
        if (answer.size() + size_t(r) > maxAnswer)
            return std::unexpected(spend(Error::failed("the helper answered too much")));
        answer.append(buf, size_t(r));
        if (whole(answer)) return answer;
    }
}

Result<ProcessResult> runCapture(const Ctx& ctxIn, const std::vector<std::string>& argv, const RunOptions& options) {
    Ctx ctx = ctxIn ? ctxIn : Context::background();
    if (auto e = ctx->err()) return std::unexpected(*e);

    Fd outR, outW, errR, errW, inR, inW;
    if (auto s = makePipe(outR, outW); !s) return std::unexpected(s.error());
    if (auto s = makePipe(errR, errW); !s) return std::unexpected(s.error());
    if (!options.input.empty()) {
        if (auto s = makePipe(inR, inW); !s) return std::unexpected(s.error());
    }
    auto spawned = spawnWith(argv, options.spawn, inR.fd, outW.fd, errW.fd);
    if (!spawned) return std::unexpected(spawned.error());
    pid_t pid = *spawned;
    // Whichever way we leave before it ended, the child is killed and reaped: no zombie, no orphan.
    struct Owned {
        pid_t pid;
        bool group;
        bool reaped = false;
        ~Owned() {
            if (reaped) return;
            kill9(pid, group);
            reap(pid);
        }
    } child{pid, options.spawn.newSession};
    inR.reset();
    outW.reset();
    errW.reset();
    setNonBlocking(outR.fd);
    setNonBlocking(errR.fd);
    if (inW.open()) setNonBlocking(inW.fd);

    // Without a pidfd (old kernels) the loop looks at the child every 20 ms instead.
    Fd pidfd(openPidfd(pid));
    CtxWake wakeFd(ctx);

    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    ProcessResult r;
    size_t written = 0;
    const std::string& input = options.input;

    for (;;) {
        int st = 0;
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            child.reaped = true;
            // Everything the child wrote is in the pipes now; a grandchild holding them is not waited for.
            drain(outR, r.out, r.outCut, options.maxStdout);
            drain(errR, r.err, r.errCut, options.maxStderr);
            fillResult(r, st);
            return r;
        }
        if (w < 0 && errno != EINTR) {
            child.reaped = true;  // not ours to wait for any more, so not ours to kill either
            return fail(std::string("lost the child process: ") + std::strerror(errno));
        }

        std::optional<Error> stop = ctx->err();
        auto now = Clock::now();
        if (!stop && deadline && now >= *deadline) stop = Error::timedOut("process timed out");
        if (stop) return std::unexpected(*stop);

        pollfd pfds[5];
        nfds_t n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outR.open()) iOut = static_cast<int>(n), pfds[n++] = {outR.fd, POLLIN, 0};
        if (errR.open()) iErr = static_cast<int>(n), pfds[n++] = {errR.fd, POLLIN, 0};
        if (inW.open()) iIn = static_cast<int>(n), pfds[n++] = {inW.fd, POLLOUT, 0};
        if (pidfd.open()) pfds[n++] = {pidfd.fd, POLLIN, 0};
        if (wakeFd.open()) pfds[n++] = {wakeFd.fd(), POLLIN, 0};
        int waitMs = pidfd.open() ? 1000 : 20;
        if (deadline) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            if (ms < waitMs) waitMs = static_cast<int>(ms < 0 ? 0 : ms);
        }
        if (::poll(pfds, n, waitMs) < 0 && errno != EINTR)
            return fail(std::string("poll failed: ") + std::strerror(errno));
        if (iOut >= 0 && pfds[iOut].revents) drain(outR, r.out, r.outCut, options.maxStdout);
        if (iErr >= 0 && pfds[iErr].revents) drain(errR, r.err, r.errCut, options.maxStderr);
        if (iIn >= 0 && pfds[iIn].revents) {
            while (inW.open() && written < input.size()) {
                ssize_t k = ::write(inW.fd, input.data() + written, input.size() - written);
                if (k > 0) {
                    written += static_cast<size_t>(k);
                } else if (k < 0 && errno == EINTR) {
                    continue;
                } else {
                    // EAGAIN waits for room; anything else (EPIPE: the child stopped reading) ends the input.
                    if (k < 0 && errno != EAGAIN) inW.reset();
                    break;
                }
            }
            if (written >= input.size()) inW.reset();
        }
    }
}

}  // namespace tess
