/*
 * Runs real system programs through runCapture and spawnDetached and checks what comes back:
 * output, exit status or signal, errors, and what is left of the child. The tests share no state,
 * so they can run in any order. runCapture gives a result once the child ended by itself, even
 * with a non-zero status or a signal; a time limit, a cancel or a program that cannot start gives
 * an error instead. Where a child's fate matters, its pid is probed with signal 0, which tells a
 * reaped process from a zombie. The tests need a Unix with /proc and the usual tools in /bin and
 * /usr/bin.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/process.h"

using namespace std::chrono_literals;
using tess::Context;
using tess::RunOptions;
using tess::runCapture;

namespace {

// True once pid is gone for good: neither running nor a zombie waiting to be reaped.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers
        // with success, so ESRCH means that it was reaped too.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tess-process-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A missing file gives an empty string, which atoi turns into 0, so a pid file that was never
// written fails the caller's check for a pid above 0.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Process, CapturesOutputErrorsAndExitStatus) {
    auto r = runCapture(Context::background(), {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->signal, 0);
    EXPECT_FALSE(r->ok());

    // $$ is the shell's own pid, so the direct child dies by the signal; the call still succeeds
    // and reports it in the signal field.
    auto killed = runCapture(Context::background(), {"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_FALSE(killed->ok());
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
    // Text that a shell would expand, split or run, plus a line break and an empty argument. It
    // comes back unchanged only if no shell stands between.
    const std::vector<std::string> args = {"$(x); & `y`", "a b", "*", "'q'\"", "line\nbreak", "", "|| rm -rf /"};
    // printf repeats its format for each further argument and ends each with a NUL, so the borders
    // between arguments show in the output, the empty one included.
    std::vector<std::string> argv = {"/usr/bin/printf", "%s\\0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCapture(Context::background(), argv);
    ASSERT_TRUE(r) << r.error().text;
    std::string expected;
    for (auto& a : args) expected += a + '\0';
    EXPECT_EQ(r->out, expected);
}

TEST(Process, OurDescriptorsAreNotInherited) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);  // no close-on-exec, as a library's socket might be
    // F_DUPFD takes the lowest free number from 100 up, which stays clear of the low numbers the
    // shell may open for itself.
    int high = ::fcntl(p[0], F_DUPFD, 100);
    ASSERT_GE(high, 100);
    // The shell looks at its own descriptors. Its exit status is that of the last test in the
    // loop, non-zero when the high one is absent, so the output is compared and not ok().
    auto r = runCapture(Context::background(),
                        {"/bin/sh", "-c", "for f in 0 1 2 " + std::to_string(high) + "; do [ -e /proc/self/fd/$f ] && echo $f; done"});
    ::close(p[0]);
    ::close(p[1]);
    ::close(high);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Process, InputIsWrittenWhileOutputIsRead) {
    // More than a pipe holds in both directions: a writer that waited for the reader would hang.
    std::string input(1 << 20, 'z');
    // A changed letter every 997 bytes makes a lost or reordered block visible; a run of equal
    // letters would hide it.
    for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
    RunOptions o;
    o.input = input;
    auto r = runCapture(Context::background(), {"/bin/cat"}, o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out.size(), input.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print a megabyte twice.
    EXPECT_TRUE(r->out == input);

    // A child that never reads its input must not take us down with SIGPIPE.
    auto t = runCapture(Context::background(), {"/bin/true"}, o);
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_TRUE(t->ok());
}

TEST(Process, OutputOverTheCapIsDroppedAndMarked) {
    RunOptions o;
    o.maxStdout = 1000;
    o.maxStderr = 10;
    // Standard error gets 14 bytes, thirteen characters and the line end, of which the first 10
    // are kept; standard output keeps 1000 of 200000.
    auto r = runCapture(Context::background(), {"/bin/sh", "-c", "head -c 200000 /dev/zero; echo 0123456789abc >&2"}, o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->outCut);
    EXPECT_EQ(r->err, "0123456789");
    EXPECT_TRUE(r->errCut);
    EXPECT_TRUE(r->ok());  // the child was read to its end, not stopped
}

TEST(Process, TimeLimitAndCancelKillAndReapTheChild) {
    struct Case {
        const char* name;
        bool cancel;
    };
    for (auto c : {Case{"time limit", false}, Case{"cancel", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto pidFile = dir.path / "pid";
        RunOptions o;
        if (!c.cancel) o.timeout = 300ms;
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller;
        // The init-capture gives the thread its own copy of cancel; before C++20 a lambda cannot
        // capture a structured binding by its name alone.
        if (c.cancel) canceller = std::thread([&, cancel = cancel] {
            std::this_thread::sleep_for(300ms);
            cancel();
        });
        auto start = std::chrono::steady_clock::now();
        // exec lets sleep take over the shell's pid, so the pid in the file is that of the process
        // to be killed.
        auto r = runCapture(ctx, {"/bin/sh", "-c", "echo $$ > " + pidFile.string() + "; exec sleep 30"}, o);
        auto took = std::chrono::steady_clock::now() - start;
        // Joined before the assertions: a failed ASSERT leaves the test, and destroying a thread
        // that is still joinable ends the whole program.
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.cancel ? tess::Error::Kind::Cancelled : tess::Error::Kind::TimedOut);
        // Far below the 30 s sleep, so a call that just waited for the child would fail here.
        EXPECT_LT(took, 10s);
        pid_t pid = std::atoi(slurp(pidFile).c_str());
        ASSERT_GT(pid, 0);
        // Already reaped when the call returns: not even a zombie is left.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the child is still there";
    }
}

TEST(Process, EnvironmentOverrideAndNewSession) {
    RunOptions o;
    // The list replaces the whole environment, so nothing of the test's own variables may show in
    // the output.
    o.spawn.env = std::vector<std::string>{"ONLY=this"};
    auto r = runCapture(Context::background(), {"/usr/bin/env"}, o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "ONLY=this\n");

    // /proc/self/stat: "pid (comm) state ppid pgrp session ..."
    auto sessionOf = [](bool newSession) {
        RunOptions so;
        so.spawn.newSession = newSession;
        auto s = runCapture(Context::background(), {"/bin/cat", "/proc/self/stat"}, so);
        EXPECT_TRUE(s);
        // The command name may itself hold brackets or blanks, so fields are counted from the last
        // closing bracket; 2 skips it and the blank after it.
        std::istringstream in(s ? s->out.substr(s->out.rfind(')') + 2) : "");
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        in >> state >> ppid >> pgrp >> session;
        long pid = s ? std::atol(s->out.c_str()) : -1;
        return std::pair{pid, session};
    };
    auto [pid, session] = sessionOf(true);
    // The leader of a session has its own pid as the session id.
    EXPECT_EQ(session, pid);
    auto [pid2, session2] = sessionOf(false);
    EXPECT_EQ(session2, ::getsid(0));
    EXPECT_NE(session2, pid2);
}

TEST(Process, DetachedChildIsReaped) {
    auto pid = tess::spawnDetached({"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_TRUE(goneWithin(*pid, 5000ms)) << "the detached child stayed a zombie";

    // A name without a slash is found on PATH.
    auto onPath = tess::spawnDetached({"true"});
    ASSERT_TRUE(onPath) << onPath.error().text;
    EXPECT_TRUE(goneWithin(*onPath, 5000ms));
}

TEST(Process, MissingProgramFails) {
    // One name holds a slash and is taken as a path, the other is searched for on PATH; both must
    // fail with an error that names the program.
    for (const char* prog : {"/nonexistent/tessarine-tool", "tessarine-no-such-tool"}) {
        SCOPED_TRACE(prog);
        auto r = runCapture(Context::background(), {prog});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tess::Error::Kind::Failed);
        EXPECT_NE(r.error().text.find(prog), std::string::npos) << r.error().text;
        EXPECT_FALSE(tess::spawnDetached({prog}));
    }
    // An empty argument list has no program to run and is an error too.
    EXPECT_FALSE(runCapture(Context::background(), {}));
}
