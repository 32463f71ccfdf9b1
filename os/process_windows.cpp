// Starting programs on Windows: CreateProcessW with the command line quoted as Windows programs split
// it, only the child's own three standard handles inherited (a handle list, so no other handle of the
// program leaks into it), and overlapped named pipes so that one thread waits on the child, its pipes
// and the Context at once, as the Linux layer does with poll.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/tasks.h"
#include "os/process_state.h"
#include "os/win32.h"

namespace tess {

namespace {

using Clock = Context::Clock;

// Exit code given to a child we end, so its end reads as SIGKILL's on Linux.
constexpr UINT kKilledCode = 137;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
    void set(HANDLE v) {
        reset();
        h = v == INVALID_HANDLE_VALUE ? nullptr : v;
    }
    bool open() const { return h != nullptr; }
};

std::string lastText() { return systemErrorText(::GetLastError()); }

// One end for us (overlapped, never inherited) and one for the child (inheritable, handed over only
// through the handle list). childReads: the child's end is its standard input.
Status makePipe(Handle& ours, Handle& theirs, bool childReads) {
    static std::atomic<unsigned> counter{0};
    std::string name = "\\\\.\\pipe\\tessarine-" + std::to_string(::GetCurrentProcessId()) + "-" +
                       std::to_string(counter++) + "-" + std::to_string(::GetTickCount64());
    auto wname = widen(name);
    DWORD access = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                   FILE_FLAG_FIRST_PIPE_INSTANCE;
    ours.set(::CreateNamedPipeW(wname.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                65536, 65536, 0, nullptr));
    if (!ours.open()) return fail("cannot create a pipe: " + lastText());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    theirs.set(::CreateFileW(wname.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs.open()) return fail("cannot create a pipe: " + lastText());
    return {};
}

// The program's full path: an exact path as given, a bare name looked up on PATH (".exe" added).
std::wstring programPath(const std::string& name) {
    if (name.find_first_of("/\\:") != std::string::npos) return widen(name);
    auto w = widen(name);
    std::wstring buf(MAX_PATH, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        DWORD n = ::SearchPathW(nullptr, w.c_str(), L".exe", DWORD(buf.size()), buf.data(), nullptr);
        if (n == 0) return {};
        if (n < buf.size()) return buf.substr(0, n);
        buf.assign(n + 1, L'\0');
    }
    return {};
}

struct Spawned {
    HANDLE process = nullptr;
    HANDLE job = nullptr;  // with newSession: the child and everything it starts, ended together
    DWORD pid = 0;
};

// Starts argv in startFolder() with in/out/err on the given handles (nullptr = the NUL device) and
// nothing else inherited.
Result<Spawned> spawnWith(const std::vector<std::string>& argv, const SpawnOptions& o, HANDLE in, HANDLE out,
                          HANDLE err) {
    if (argv.empty() || argv[0].empty()) return fail("no program to start");
    auto app = programPath(argv[0]);
    if (app.empty()) return fail("cannot start " + argv[0] + ": " + systemErrorText(ERROR_FILE_NOT_FOUND));
    Handle nul;
    if (!in || !out || !err) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        nul.set(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
        if (!nul.open()) return fail("cannot start " + argv[0] + ": " + lastText());
    }
    HANDLE std3[3] = {in ? in : nul.h, out ? out : nul.h, err ? err : nul.h};
    std::vector<HANDLE> inherit;
    for (HANDLE h : std3)
        if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail("cannot start: " + lastText());
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST p;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(p); }
    } attrGuard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
        return fail("cannot start: " + lastText());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std3[0];
    si.StartupInfo.hStdOutput = std3[1];
    si.StartupInfo.hStdError = std3[2];
    si.lpAttributeList = attrs;

    std::wstring envBlock;
    if (o.env) {
        for (auto& e : *o.env) {
            envBlock += widen(e);
            envBlock.push_back(L'\0');
        }
        envBlock.push_back(L'\0');
    }
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    auto cmd = widen(commandLine(argv));
    cmd.push_back(L'\0');
    // No console window for a console program; CREATE_SUSPENDED so a job holds the child before it runs.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (o.newSession) flags |= CREATE_NEW_PROCESS_GROUP;
    auto folder = startFolder();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, o.env ? envBlock.data() : nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi))
        return fail("cannot start " + argv[0] + ": " + lastText());
    Spawned s{pi.hProcess, nullptr, pi.dwProcessId};
    if (o.newSession) {
        s.job = ::CreateJobObjectW(nullptr, nullptr);
        if (s.job && !::AssignProcessToJobObject(s.job, pi.hProcess)) {
            ::CloseHandle(s.job);
            s.job = nullptr;
        }
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    return s;
}

void kill9(HANDLE process, HANDLE job) {
    if (job) ::TerminateJobObject(job, kKilledCode);
    ::TerminateProcess(process, kKilledCode);
}

ExitStatus endOf(HANDLE process, bool killed) {
    ExitStatus e;
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) {
        if (killed && code == kKilledCode)
            e.signal = 9;
        else
            e.exitCode = int(code);
    }
    return e;
}

// One overlapped read or write on our end of a pipe. The buffer and OVERLAPPED stay put while the
// system may still write to them: a pending operation is cancelled and waited out before they go.
class PipeOp {
public:
    explicit PipeOp(HANDLE h = nullptr) : h_(h), ev_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeOp() { close(); }
    PipeOp(const PipeOp&) = delete;
    PipeOp& operator=(const PipeOp&) = delete;
    bool open() const { return h_ != nullptr; }
    bool pending() const { return pending_; }
    HANDLE event() const { return ev_.h; }
    void adopt(HANDLE h) { h_ = h; }
    HANDLE handle() const { return h_; }
    // Stops any pending operation and closes the handle.
    void close() {
        settle();
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }
    void settle() {
        if (!pending_) return;
        ::CancelIoEx(h_, &ov_);
        DWORD got = 0;
        ::GetOverlappedResult(h_, &ov_, &got, TRUE);
        pending_ = false;
    }
    // Starts a read unless one is pending; false when the pipe has ended.
    bool startRead() {
        if (pending_) return true;
        return begin(::ReadFile(h_, buf_, sizeof buf_, nullptr, reset()));
    }
    bool startWrite(const char* p, size_t n) {
        if (pending_) return true;
        return begin(::WriteFile(h_, p, DWORD(std::min<size_t>(n, 65536)), nullptr, reset()));
    }
    // The bytes of a finished operation: -1 while it is still pending, 0 when the pipe ended.
    long finished() {
        if (!pending_) return -1;
        DWORD got = 0;
        if (::GetOverlappedResult(h_, &ov_, &got, FALSE)) {
            pending_ = false;
            return long(got) > 0 ? long(got) : -2;  // -2: done, nothing moved; start again
        }
        if (::GetLastError() == ERROR_IO_INCOMPLETE) return -1;
        pending_ = false;
        return 0;
    }
    const char* data() const { return buf_; }

private:
    OVERLAPPED* reset() {
        ov_ = OVERLAPPED{};
        ov_.hEvent = ev_.h;
        ::ResetEvent(ev_.h);
        return &ov_;
    }
    bool begin(BOOL ok) {
        if (ok || ::GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return true;
        }
        return false;
    }
    HANDLE h_;
    Handle ev_;
    OVERLAPPED ov_{};
    bool pending_ = false;
    char buf_[65536];
};

// An event that is set when the Context ends, for a wait beside the child and its pipes. The
// Context's callback sets it only while this object lives.
class CtxWake {
public:
    explicit CtxWake(const Ctx& ctx) : ctx_(ctx) {
        target_->ev = ev_.h;
        hook_ = ctx_->onDone([t = target_] {
            std::lock_guard lk(t->mu);
            if (t->ev) ::SetEvent(t->ev);
        });
    }
    ~CtxWake() {
        ctx_->removeOnDone(hook_);
        std::lock_guard lk(target_->mu);
        target_->ev = nullptr;
    }
    CtxWake(const CtxWake&) = delete;
    CtxWake& operator=(const CtxWake&) = delete;
    HANDLE event() const { return ev_.h; }

private:
    struct Target {
        std::mutex mu;
        HANDLE ev = nullptr;
    };
    const Ctx& ctx_;
    Handle ev_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
    uint64_t hook_ = 0;
};

DWORD msUntil(Clock::time_point t, DWORD cap) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms <= 0 ? 0 : (ms > cap ? cap : DWORD(ms));
}

HANDLE asHandle(int v) { return reinterpret_cast<HANDLE>(intptr_t(v)); }
// Kernel handles fit in 32 bits on 64-bit Windows (they are shared with 32-bit processes that way).
int asInt(HANDLE h) { return int(intptr_t(h)); }

}  // namespace

// The process and job handles go in the step that learns of the end: nothing asks the child again
// after that (kill() then does nothing), and a handle that stayed would outlive every start.
static void closeHandles(Child::State& s) {
    if (s.job) ::CloseHandle(s.job);
    if (s.process) ::CloseHandle(s.process);
    s.job = s.process = nullptr;
}

static void watch(const std::shared_ptr<Child::State>& s) {
    ::WaitForSingleObject(s->process, INFINITE);
    {
        std::lock_guard lk(s->mu);
        s->end = endOf(s->process, s->killed);
        closeHandles(*s);
    }
    s->cv.notify_all();
}

void Child::kill() const {
    std::lock_guard lk(s_->mu);
    if (s_->end) return;
    s_->killed = true;
    kill9(s_->process, s_->job);
}

// Builds the handle of a started child (Child's constructor is private to the process layers).
struct ChildOf {
    static Child make(std::shared_ptr<Child::State> s) { return Child(std::move(s)); }
};

namespace {

// Hands a started child to a waiter task of its own, one that never holds the program's end back:
// a child may outlive the program on purpose.
Result<Child> watchSpawned(const Spawned& sp, const std::string& name) {
    auto s = std::make_shared<Child::State>();
    s->process = sp.process;
    s->job = sp.job;
    s->pid = pid_t(sp.pid);
    if (!Executor::shared().runUnheld([s] { watch(s); })) {
        // Nobody would ever learn its end: better not to leave it running.
        kill9(sp.process, sp.job);
        ::WaitForSingleObject(sp.process, INFINITE);
        closeHandles(*s);
        return fail("cannot start " + name + ": no thread left to wait for it");
    }
    return ChildOf::make(std::move(s));
}

}  // namespace

Result<Child> startDetached(const std::vector<std::string>& argv, const SpawnOptions& options) {
    auto sp = spawnWith(argv, options, nullptr, nullptr, nullptr);
    if (!sp) return std::unexpected(sp.error());
    return watchSpawned(*sp, argv[0]);
}

Result<std::unique_ptr<PipedChild>> startPiped(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Handle inOurs, inTheirs, outOurs, outTheirs;
    if (auto s = makePipe(inOurs, inTheirs, true); !s) return std::unexpected(s.error());
    if (auto s = makePipe(outOurs, outTheirs, false); !s) return std::unexpected(s.error());
    auto sp = spawnWith(argv, options, inTheirs.h, outTheirs.h, nullptr);
    if (!sp) return std::unexpected(sp.error());
    inTheirs.reset();
    outTheirs.reset();
    auto c = watchSpawned(*sp, argv[0]);
    if (!c) return std::unexpected(c.error());
    std::unique_ptr<PipedChild> p(new PipedChild(std::move(*c), asInt(inOurs.release()), asInt(outOurs.release())));
    return p;
}

PipedChild::~PipedChild() {
    child_.kill();
    if (in_ >= 0) ::CloseHandle(asHandle(in_));
    if (out_ >= 0) ::CloseHandle(asHandle(out_));
}

Result<std::string> PipedChild::pump(const Ctx& ctx, std::string_view request, Clock::time_point deadline,
                                     size_t maxAnswer, const std::function<bool(std::string_view)>& whole) {
    CtxWake wake(ctx);
    std::string answer;
    size_t written = 0;
    // The handles stay ours: the operations only borrow them.
    PipeOp in(asHandle(in_)), out(asHandle(out_));
    struct Release {
        PipeOp &a, &b;
        ~Release() {
            a.settle();
            b.settle();
            a.adopt(nullptr);
            b.adopt(nullptr);
        }
    } release{in, out};
    for (;;) {
        if (auto e = ctx->err()) return std::unexpected(spend(*e));
        if (Clock::now() >= deadline) return std::unexpected(spend(Error::timedOut("process timed out")));
        bool writing = written < request.size();
        PipeOp& op = writing ? in : out;
        bool started = writing ? op.startWrite(request.data() + written, request.size() - written) : op.startRead();
        if (!started) return std::unexpected(spend(Error::failed("the helper ended")));
        HANDLE hs[2] = {op.event(), wake.event()};
        ::WaitForMultipleObjects(2, hs, FALSE, msUntil(deadline, 1000));
        long n = op.finished();
        if (n == -1 || n == -2) continue;
        if (n == 0) return std::unexpected(spend(Error::failed("the helper ended")));
        if (writing) {
            written += size_t(n);
            continue;
        }
        if (answer.size() + size_t(n) > maxAnswer)
            return std::unexpected(spend(Error::failed("the helper answered too much")));
        answer.append(op.data(), size_t(n));
        if (whole(answer)) return answer;
    }
}

Result<ProcessResult> runCapture(const Ctx& ctxIn, const std::vector<std::string>& argv, const RunOptions& options) {
    Ctx ctx = ctxIn ? ctxIn : Context::background();
    if (auto e = ctx->err()) return std::unexpected(*e);

    Handle outOurs, outTheirs, errOurs, errTheirs, inOurs, inTheirs;
    if (auto s = makePipe(outOurs, outTheirs, false); !s) return std::unexpected(s.error());
    if (auto s = makePipe(errOurs, errTheirs, false); !s) return std::unexpected(s.error());
    if (!options.input.empty()) {
        if (auto s = makePipe(inOurs, inTheirs, true); !s) return std::unexpected(s.error());
    }
    auto sp = spawnWith(argv, options.spawn, inTheirs.h, outTheirs.h, errTheirs.h);
    if (!sp) return std::unexpected(sp.error());
    // Whichever way we leave before it ended, the child is killed and waited for: no orphan.
    struct Owned {
        Spawned sp;
        bool ended = false;
        ~Owned() {
            if (!ended) {
                kill9(sp.process, sp.job);
                ::WaitForSingleObject(sp.process, INFINITE);
            }
            if (sp.job) ::CloseHandle(sp.job);
            ::CloseHandle(sp.process);
        }
    } child{*sp};
    inTheirs.reset();
    outTheirs.reset();
    errTheirs.reset();
    PipeOp out(outOurs.release()), err(errOurs.release()), in(inOurs.release());
    CtxWake wake(ctx);

    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    ProcessResult r;
    size_t written = 0;
    const std::string& input = options.input;

    // Takes what a finished read brought; false when its pipe has ended.
    auto take = [](PipeOp& op, std::string& s, bool& cut, size_t cap) {
        long n = op.finished();
        if (n > 0) proc::keep(s, cut, cap, op.data(), size_t(n));
        if (n == 0) op.close();
    };
    for (;;) {
        if (out.open() && !out.startRead()) out.close();
        if (err.open() && !err.startRead()) err.close();
        if (in.open() && written < input.size() && !in.startWrite(input.data() + written, input.size() - written))
            in.close();

        std::optional<Error> stop = ctx->err();
        if (!stop && deadline && Clock::now() >= *deadline) stop = Error::timedOut("process timed out");
        if (stop) return std::unexpected(*stop);

        HANDLE hs[5];
        DWORD n = 0;
        hs[n++] = child.sp.process;
        hs[n++] = wake.event();
        if (out.pending()) hs[n++] = out.event();
        if (err.pending()) hs[n++] = err.event();
        if (in.pending()) hs[n++] = in.event();
        DWORD waitMs = deadline ? msUntil(*deadline, 1000) : 1000;
        DWORD w = ::WaitForMultipleObjects(n, hs, FALSE, waitMs);
        take(out, r.out, r.outCut, options.maxStdout);
        take(err, r.err, r.errCut, options.maxStderr);
        if (in.pending()) {
            long k = in.finished();
            if (k > 0) written += size_t(k);
            if (k == 0) in.close();
        }
        if (in.open() && !in.pending() && written >= input.size()) in.close();
        if (w == WAIT_OBJECT_0) {
            child.ended = true;
            // What the child wrote is in the pipes now; a grandchild holding them is not waited for:
            // each pipe gets a short while to give its last bytes and its end.
            for (PipeOp* op : {&out, &err}) {
                std::string& s = op == &out ? r.out : r.err;
                bool& cut = op == &out ? r.outCut : r.errCut;
                size_t cap = op == &out ? options.maxStdout : options.maxStderr;
                auto until = Clock::now() + std::chrono::milliseconds(200);
                while (op->open() && Clock::now() < until) {
                    if (!op->startRead()) {
                        op->close();
                        break;
                    }
                    ::WaitForSingleObject(op->event(), msUntil(until, 200));
                    take(*op, s, cut, cap);
                }
                op->close();
            }
            ExitStatus e = endOf(child.sp.process, false);
            r.exitCode = e.exitCode;
            r.signal = e.signal;
            return r;
        }
    }
}

}  // namespace tess
