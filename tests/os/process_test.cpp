/*
 * Starts real programs and checks what each way of running one gives back. runCapture runs a child
 * to its end and returns its output and status, startDetached and spawnDetached let the caller go
 * on while the child runs, and startPiped keeps a helper for questions and answers. A child that
 * exits with a failure or dies by a signal is still a result; a failed start, a passed time limit
 * or a cancelled context is an error. Several tests look at the child through kill(pid, 0) and
 * /proc, which ties them to Linux, because a child that ended but was not reaped still holds its
 * number.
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
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "os/process.h"
#include "shell/tempdir.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using tess::Context;
using tess::runCapture;
using tess::RunOptions;

namespace {

// True once pid is gone for good: neither running nor a zombie waiting to be reaped.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, and a failure with EPERM would mean a live process of another user, so only ESRCH
    // proves that it is gone.
    return support::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit);
}

// Reaped already: kill(2) no longer finds it.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Dead within the limit: gone, or a zombie that someone else (init) has yet to reap.
bool deadWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (reaped(pid)) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // search runs from the right. In "12 (a) b) Z 1" the last ")" is followed by a space, and
        // close + 2 lands on the state letter Z. If the process vanished after the check above,
        // the line is empty and the next round finds it reaped.
        auto close = line.rfind(')');
        if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
        // Checked after the look, so a limit of 0ms still gives one full look at the process.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A file that does not exist reads as empty text, which lets callers poll for one that a child has
// yet to write.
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
    // A non-zero exit status is no error of the call: r holds a value, and only ok() tells that
    // the program failed.
    EXPECT_FALSE(r->ok());

    // $$ is the shell's own number, so the direct child is the one that dies by the signal.
    auto killed = runCapture(Context::background(), {"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_FALSE(killed->ok());
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
    const std::vector<std::string> args = {"$(x); & `y`", "a b", "*", "'q'\"", "line\nbreak", "", "|| rm -rf /"};
    // printf repeats its format for as long as arguments remain, so each one comes back followed
    // by a NUL. That keeps the borders visible even for the empty argument and the one with a line
    // break; a shell in between would have expanded or split several of them.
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
    // The copy gets the lowest free number from 100 up, out of the way of descriptors the child's
    // shell may open for itself. F_DUPFD leaves close-on-exec off, so only the code that starts
    // the child can keep this one out.
    int high = ::fcntl(p[0], F_DUPFD, 100);
    ASSERT_GE(high, 100);
    auto r = runCapture(
        Context::background(),
        {"/bin/sh", "-c", "for f in 0 1 2 " + std::to_string(high) + "; do [ -e /proc/self/fd/$f ] && echo $f; done"});
    ::close(p[0]);
    ::close(p[1]);
    ::close(high);
    ASSERT_TRUE(r) << r.error().text;
    // The probe of the high number is the shell's last command and fails when all is well, so the
    // exit status is not checked.
    EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Process, InputIsWrittenWhileOutputIsRead) {
    // More than a pipe holds in both directions: a writer that waited for the reader would hang.
    std::string input(1 << 20, 'z');
    // Letters at every 997th place make lost or swapped blocks visible, which a run of equal bytes
    // would hide. Place 997, for one, gets 'a' + 997 % 26, which is 'j'.
    for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
    RunOptions o;
    o.input = input;
    auto r = runCapture(Context::background(), {"/bin/cat"}, o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out.size(), input.size());
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would try to print both megabytes.
    EXPECT_TRUE(r->out == input);

    // A child that never reads its input must not take us down with SIGPIPE.
    auto t = runCapture(Context::background(), {"/bin/true"}, o);
    ASSERT_TRUE(t) << t.error().text;
    // Input that could not be delivered does not count against the child: its own exit status
    // decides.
    EXPECT_TRUE(t->ok());
}

// Broken pipes are ignored once for the whole program (its tests too), and never for the programs it starts.
TEST(Process, SigpipeIsIgnoredHereAndDefaultInChildren) {
    struct sigaction now {};
    // A null new action only reads the current one and changes nothing.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // SigIgn is a hexadecimal mask of the ignored signals; SIGPIPE is signal 13.
    auto r = runCapture(Context::background(), {"/bin/sh", "-c", "exec grep SigIgn /proc/self/status"});
    ASSERT_TRUE(r) << r.error().text;
    // What follows the colon is a tab and the hexadecimal digits; strtoull skips the tab and stops
    // at the line's end.
    auto hex = r->out.substr(r->out.find(':') + 1);
    unsigned long long mask = std::strtoull(hex.c_str(), nullptr, 16);
    // Signal n has bit n - 1, so SIGPIPE is bit 12, or 0x1000. Ignored signals stay ignored across
    // exec, so the child would show this bit if the start did not reset it.
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Process, OutputOverTheCapIsDroppedAndMarked) {
    RunOptions o;
    o.maxStdout = 1000;
    o.maxStderr = 10;
    // 200000 bytes are more than a pipe holds by default, so head can finish only if reading goes
    // on past the 1000 bytes that are kept. The two caps work apart: of the 13 characters echoed
    // to stderr the first 10 stay.
    auto r =
        runCapture(Context::background(), {"/bin/sh", "-c", "head -c 200000 /dev/zero; echo 0123456789abc >&2"}, o);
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
        auto pidFile = std::filesystem::path(dir / "pid");
        RunOptions o;
        // Each row arms just one of the two ways to end the child, so the kind of error shows
        // which one was at work.
        if (!c.cancel) o.timeout = 300ms;
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller;
        if (c.cancel)
            canceller = std::thread([&, cancel = cancel] {
                std::this_thread::sleep_for(300ms);
                cancel();
            });
        auto start = std::chrono::steady_clock::now();
        // exec replaces the shell by sleep under the same number, so the file names the direct
        // child that runCapture has to kill and reap.
        auto r = runCapture(ctx, {"/bin/sh", "-c", "echo $$ > " + pidFile.string() + "; exec sleep 30"}, o);
        auto took = std::chrono::steady_clock::now() - start;
        // The thread is joined before the first ASSERT, which would otherwise leave the test with
        // it still joinable.
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.cancel ? tess::Error::Kind::Cancelled : tess::Error::Kind::TimedOut);
        // Far below the 30s of the sleep, so the call cannot have waited for the child to end by
        // itself.
        EXPECT_LT(took, 10s);
        pid_t pid = std::atoi(slurp(pidFile).c_str());
        ASSERT_GT(pid, 0);
        // Already reaped when the call returns: not even a zombie is left.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the child is still there";
    }
}

TEST(Process, EnvironmentOverrideAndNewSession) {
    RunOptions o;
    // The list replaces the whole environment and adds nothing from ours, hence the single line of
    // output.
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
        // The fields are read from behind the last ")", as the command name may contain spaces.
        // After a failed run nothing is parsed and session stays 0, while pid becomes -1, so the
        // two cannot match by accident.
        std::istringstream in(s ? s->out.substr(s->out.rfind(')') + 2) : "");
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        in >> state >> ppid >> pgrp >> session;
        long pid = s ? std::atol(s->out.c_str()) : -1;
        return std::pair{pid, session};
    };
    auto [pid, session] = sessionOf(true);
    // The leader of a new session gives it its own process number. Without the option the child
    // stays in the session that getsid(0) reports for the test.
    EXPECT_EQ(session, pid);
    auto [pid2, session2] = sessionOf(false);
    EXPECT_EQ(session2, ::getsid(0));
    EXPECT_NE(session2, pid2);
}

TEST(Process, DetachedChildIsReaped) {
    // Only a number comes back and nobody waits on it here, so the child has to be reaped without
    // the caller's help.
    auto pid = tess::spawnDetached({"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_TRUE(goneWithin(*pid, support::kPatience)) << "the detached child stayed a zombie";

    // A name without a slash is found on PATH.
    auto onPath = tess::spawnDetached({"true"});
    ASSERT_TRUE(onPath) << onPath.error().text;
    EXPECT_TRUE(goneWithin(*onPath, support::kPatience));
}

TEST(Process, MissingProgramFails) {
    // One name has a slash and is used as a path, the other is looked up on PATH. Both must fail
    // at the start, in all three starting functions, and not as a child that ran and exited with
    // an error.
    for (const char* prog : {"/nonexistent/tessarine-tool", "tessarine-no-such-tool"}) {
        SCOPED_TRACE(prog);
        auto r = runCapture(Context::background(), {prog});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tess::Error::Kind::Failed);
        EXPECT_NE(r.error().text.find(prog), std::string::npos) << r.error().text;
        EXPECT_FALSE(tess::spawnDetached({prog}));
        EXPECT_FALSE(tess::startDetached({prog}));
    }
    // An empty argument list has no program to name and is refused with an error as well.
    EXPECT_FALSE(runCapture(Context::background(), {}));
}

TEST(DetachedChild, ReportsHowItEnded) {
    // An end by signal is told by exitCode -1 together with the signal's number; a normal exit has
    // signal 0.
    struct Case {
        const char* script;
        int exitCode, signal;
    };
    for (auto c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, SIGTERM}}) {
        SCOPED_TRACE(c.script);
        auto child = tess::startDetached({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(child) << child.error().text;
        auto end = child->wait(10s);
        ASSERT_TRUE(end) << "still running";
        EXPECT_EQ(end->exitCode, c.exitCode);
        EXPECT_EQ(end->signal, c.signal);
        EXPECT_EQ(end->ok(), c.exitCode == 0);
        EXPECT_TRUE(reaped(child->pid())) << "the end was known before the child was reaped";
    }
}

TEST(DetachedChild, WaitThatEndsFirstLeavesItRunningUntilKilled) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;  // 0: no limit of the wait's own
        enum { None, Timeout, CancelLater, CancelledBefore } ctx;
    };
    for (auto c : {Case{"limit", 100ms, Case::None}, Case{"context deadline", 0ms, Case::Timeout},
                   Case{"context cancelled meanwhile", 0ms, Case::CancelLater},
                   Case{"context cancelled before", 30s, Case::CancelledBefore}}) {
        SCOPED_TRACE(c.name);
        auto child = tess::startDetached({"/bin/sleep", "30"});
        ASSERT_TRUE(child) << child.error().text;
        // In the plain limit row ctx stays default-constructed and is passed to wait() like that,
        // so such a context adds no limit of its own.
        tess::Ctx ctx;
        tess::CancelFn cancel;
        if (c.ctx == Case::Timeout) std::tie(ctx, cancel) = Context::withTimeout(Context::background(), 100ms);
        if (c.ctx == Case::CancelLater || c.ctx == Case::CancelledBefore)
            std::tie(ctx, cancel) = Context::withCancel(Context::background());
        if (c.ctx == Case::CancelledBefore) cancel();
        std::thread canceller;
        if (c.ctx == Case::CancelLater)
            canceller = std::thread([cancel] {
                std::this_thread::sleep_for(100ms);
                cancel();
            });
        // A 0 in the table selects the overload that takes only a context. Passed on as a limit it
        // would mean no time at all, and the context would have nothing left to end.
        auto end = c.limit.count() ? child->wait(c.limit, ctx) : child->wait(ctx);
        if (canceller.joinable()) canceller.join();
        EXPECT_FALSE(end);
        // A wait that gives up returns nothing and leaves the child alone: it has not ended, and
        // its number is still in use.
        EXPECT_FALSE(child->exited());
        EXPECT_FALSE(reaped(child->pid()));

        child->kill();
        // The same handle is waited on again, so an abandoned wait must not spoil a later one.
        end = child->wait(10s);
        ASSERT_TRUE(end) << "the kill did not end it";
        EXPECT_EQ(end->signal, SIGKILL);
        EXPECT_EQ(end->exitCode, -1);
    }
}

TEST(DetachedChild, StopWaitsThenKills) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::chrono::milliseconds grace;
        int exitCode, signal;
    };
    // stop() first gives the child the grace period to end by itself, then kills it and waits up
    // to the second limit. An exit within the grace keeps its own code, here 4. sleep does not
    // catch SIGTERM, so finding SIGKILL in the other rows shows that no milder signal went first.
    const Case cases[] = {
        {"ends within the grace", {"/bin/sh", "-c", "exit 4"}, 10s, 4, 0},
        {"outlives the grace", {"/bin/sleep", "30"}, 50ms, -1, SIGKILL},
        {"no grace at all", {"/bin/sleep", "30"}, 0ms, -1, SIGKILL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = tess::startDetached(c.argv);
        ASSERT_TRUE(child) << child.error().text;
        auto end = child->stop(c.grace, 10s);
        ASSERT_TRUE(end) << "still running after the kill";
        EXPECT_EQ(end->exitCode, c.exitCode);
        EXPECT_EQ(end->signal, c.signal);
    }
}

TEST(DetachedChild, KillTakesTheGroupOnlyOfANewSession) {
    for (bool newSession : {true, false}) {
        SCOPED_TRACE(newSession ? "new session" : "our session");
        TempDir dir;
        auto pidFile = std::filesystem::path(dir / "grandchild");
        tess::SpawnOptions o;
        o.newSession = newSession;
        // The shell starts a sleep in the background, writes that process's number and then waits,
        // so both are alive when the kill comes.
        auto child = tess::startDetached({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"}, o);
        ASSERT_TRUE(child) << child.error().text;
        std::string written;
        // The redirection creates the file before echo fills it, so only the line break at the end
        // shows that the number is complete. If it never arrives, atoi yields 0 and the ASSERT
        // below stops the test.
        support::eventually([&] {
            written = slurp(pidFile);
            return !written.empty() && written.back() == '\n';
        });
        pid_t grandchild = std::atoi(written.c_str());
        ASSERT_GT(grandchild, 0) << "the child did not start its own";

        child->kill();
        auto end = child->wait(10s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->signal, SIGKILL);
        if (newSession) {
            // Only dead is asked for here, not reaped: with its parent killed, the grandchild is
            // collected by another process, at a time this program does not control.
            EXPECT_TRUE(deadWithin(grandchild, 10s)) << "the grandchild outlived the group kill";
        } else {
            // Its group is ours (the test runner's): only the child itself may be killed.
            EXPECT_FALSE(deadWithin(grandchild, 0ms));
            ::kill(grandchild, SIGKILL);
        }
    }
}

TEST(DetachedChild, EndedChildAnswersAtOnceToEveryCopy) {
    auto child = tess::startDetached({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(goneWithin(child->pid(), support::kPatience)) << "not reaped";  // ended before anyone waited

    const tess::Child copy = *child;
    // The end stays known after the reaping, so a wait of 0ms, a wait without a limit and a plain
    // look all return it, through either handle.
    for (auto end : {copy.wait(0ms), child->wait(Context::background()), copy.exited()}) {
        ASSERT_TRUE(end);
        EXPECT_EQ(end->exitCode, 3);
    }
    // Too late to kill: nothing is sent to whatever has its number now, and the end stays.
    copy.kill();
    // Both limits are 0, yet the recorded end comes back. Signal 0 below shows that the late kill
    // did not replace it.
    auto end = child->stop(0ms, 0ms);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 3);
    EXPECT_EQ(end->signal, 0);
}

TEST(DetachedChild, ManyAtOnceEachWithSeveralWaiters) {
    // That makes 48 children, 144 waiting threads and 16 killing ones, so waits, kills and reaping
    // overlap while each end must still reach the right child's waiters.
    constexpr int kChildren = 48, kWaiters = 3;
    std::vector<tess::Child> children;
    for (int i = 0; i < kChildren; i++) {
        // Every third one needs killing; the rest exit with a code of their own.
        std::vector<std::string> argv =
            i % 3 == 2 ? std::vector<std::string>{"/bin/sleep", "30"}
                       : std::vector<std::string>{"/bin/sh", "-c", "exit " + std::to_string(i % 50)};
        auto c = tess::startDetached(argv);
        ASSERT_TRUE(c) << c.error().text;
        children.push_back(*c);
    }
    // Sized before any thread starts and never grown, so each thread writes a slot of its own
    // without a lock: child 5 and waiter 2 use slot 5 * 3 + 2 = 17.
    std::vector<std::optional<tess::ExitStatus>> seen(kChildren * kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChildren; i++) {
        for (int w = 0; w < kWaiters; w++) {
            // i and w are captured by value because the loops move on while the thread runs.
            // children is complete by now, so references into it stay valid.
            threads.emplace_back([&, i, w] { seen[i * kWaiters + w] = children[i].wait(30s); });
        }
        if (i % 3 == 2) threads.emplace_back([&, i] { children[i].kill(); });
    }
    // All writers have to be done before seen is read below.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kChildren; i++) {
        SCOPED_TRACE(i);
        for (int w = 0; w < kWaiters; w++) {
            auto& end = seen[i * kWaiters + w];
            ASSERT_TRUE(end);
            // Child 4 must report exit code 4 and signal 0; child 5 has 5 % 3 == 2, was killed and
            // must report -1 and SIGKILL.
            EXPECT_EQ(end->exitCode, i % 3 == 2 ? -1 : i % 50);
            EXPECT_EQ(end->signal, i % 3 == 2 ? SIGKILL : 0);
        }
        EXPECT_TRUE(reaped(children[i].pid()));
    }
}

TEST(Process, PipedHelperAnswersInTurnAndIsSpentByAMissedDeadline) {
    // Each line read comes back upper-cased; a line "stall" is never answered.
    auto p = tess::startPiped(
        {"/bin/sh", "-c", "while read -r l; do [ \"$l\" = stall ] && exec sleep 60; echo \"$l\" | tr a-z A-Z; done"});
    ASSERT_TRUE(p) << p.error().text;
    // Tells exchange() when an answer is complete, since a pipe has no message borders and a read
    // may bring only part of a line.
    auto line = [](std::string_view s) { return s.ends_with('\n'); };
    for (auto [word, upper] : {std::pair{"one", "ONE"}, {"two", "TWO"}, {"three", "THREE"}}) {
        // The arguments after the text are the time limit, the largest answer accepted and the
        // test for its end. One helper serves all three words, so each answer has to be read
        // completely before the next question goes out.
        auto r = (*p)->exchange(nullptr, std::string(word) + "\n", 5s, 100, line);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, std::string(upper) + "\n");
    }
    auto start = std::chrono::steady_clock::now();
    // At this word the shell replaces itself by sleep, so the process that ignores the question is
    // the direct child, and killing it leaves nothing behind.
    auto r = (*p)->exchange(nullptr, "stall\n", 200ms, 100, line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tess::Error::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE((*p)->spent());
    auto end = (*p)->child().wait(5s);
    ASSERT_TRUE(end) << "the stalled helper is killed";
    EXPECT_EQ(end->signal, SIGKILL);
    // An answer that came after its deadline could be taken for the reply to the next question, so
    // a helper that missed one is given up for good. This call has to fail although 5s would be
    // ample.
    EXPECT_FALSE((*p)->exchange(nullptr, "one\n", 5s, 100, line)) << "a spent helper is not asked again";

    // More than the answer may hold ends it too.
    auto flood = tess::startPiped({"/bin/sh", "-c", "read -r l; head -c 100000 /dev/zero"});
    ASSERT_TRUE(flood);
    // The zero bytes contain no line break, so the answer never counts as complete, and the cap of
    // 1000 is what ends the exchange.
    auto f = (*flood)->exchange(nullptr, "go\n", 5s, 1000, line);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, "the helper answered too much");
}

// What the program does last is a bounded wait for its own work. A detached child is not its work:
// the installer outlives the program on purpose, so the child's waiter must never hold that wait.
// In a process of its own, since the wait ends the shared executor.
TEST(DetachedChild, ItsWaiterNeverHoldsTheProgramsEnd) {
    // The threadsafe style starts the test program anew for the statement below. A plain fork
    // would carry over only the calling thread and lose those of the shared executor.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 0 needs both halves: the executor finished within 5s, and the child, which sleeps for
    // 600s, was still running after that. 1 means one of them failed, 2 that the child did not
    // start. The child is killed before _Exit, as no destructor runs after it.
    EXPECT_EXIT(
        {
            tess::SpawnOptions asInstaller;
            asInstaller.newSession = true;
            auto child = tess::startDetached({"/bin/sleep", "600"}, asInstaller);
            if (!child) std::_Exit(2);
            bool allEnded = tess::Executor::shared().shutdown(5s);
            bool stillRuns = !child->exited();
            child->kill();
            std::_Exit(allEnded && stillRuns ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Children run in the home folder, never in ours: a browser left open would keep our folder busy.
TEST(Process, ChildrenStartInTheHomeFolder) {
    TempDir tmp;
    auto home = std::filesystem::path(tmp / "home"), here = std::filesystem::path(tmp / "here");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(here);
    {
        std::ofstream(here / "tool.sh") << "#!/bin/sh\npwd -P\n";
        std::filesystem::permissions(here / "tool.sh", std::filesystem::perms::owner_all);
    }
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    std::string savedHome = oldHome ? oldHome : "";
    auto savedHere = std::filesystem::current_path();
    std::filesystem::current_path(here);
    // Puts HOME and the working folder back however the test ends, and unsets HOME if it was unset
    // before, which is not the same as empty. Being declared after tmp, it is destroyed first, so
    // the working folder has left the temporary one before that goes away.
    struct Restore {
        std::string home;
        bool hadHome;
        std::filesystem::path here;
        ~Restore() {
            hadHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
            std::filesystem::current_path(here);
        }
    } restore{savedHome, oldHome != nullptr, savedHere};

    auto whereFile = tmp / "where";
    const std::vector<std::string> pwd = {"/bin/sh", "-c", "pwd -P"};
    // Each row gives the folder its child reported.
    struct Row {
        const char* name;
        std::string homeVar;
        // Held as a function so that the child starts only after the loop has set HOME for its
        // row.
        std::function<std::string()> run;
        std::filesystem::path want;
    };
    // An error is turned into text, so a failed start shows up in the comparison with its reason.
    auto capture = [](std::vector<std::string> argv) {
        auto r = runCapture(Context::background(), argv);
        return r ? r->out : "failed: " + r.error().text;
    };
    const Row rows[] = {
        {"run to its end", home, [&] { return capture(pwd); }, home},
        {"detached", home,
         [&] {
             // With sh -c the first argument after the script becomes $0, which passes the path
             // without quoting it into the script.
             auto c = tess::startDetached({"/bin/sh", "-c", "pwd -P > \"$0\"", whereFile});
             if (!c || !c->wait(support::kPatience)) return std::string("did not run");
             return slurp(whereFile);
         },
         home},
        {"piped helper", home,
         [&] {
             // The helper reads a line before it prints, because exchange() sends its question
             // first and then collects the answer.
             auto p = tess::startPiped({"/bin/sh", "-c", "read -r l; pwd -P"});
             if (!p) return "failed: " + p.error().text;
             auto a = (*p)->exchange(nullptr, "go\n", support::kPatience, 4096,
                                     [](std::string_view s) { return s.ends_with('\n'); });
             return a ? *a : "failed: " + a.error().text;
         },
         home},
        // A relative path names the program it names from our folder.
        {"relative program path", home, [&] { return capture({"./tool.sh"}); }, home},
        // A home that is not there leaves the child in ours rather than failing its start.
        {"home that is no folder", tmp / "missing", [&] { return capture(pwd); }, here},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::setenv("HOME", row.homeVar.c_str(), 1);
        // pwd -P prints the path with symbolic links resolved, so the expected folder is resolved
        // in the same way.
        EXPECT_EQ(row.run(), std::filesystem::canonical(row.want).string() + "\n");
    }
}
