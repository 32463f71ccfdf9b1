#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include "os/platform.h"
#include "os/process.h"
#include "os/win32.h"
#include "support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> child(std::vector<std::string> args) {
    args.insert(args.begin(), {wintest::programDir() + "\\test_windows.exe", "--child"});
    return args;
}

// Output and input through the overlapped pipes: both streams apart, the exit code, input larger
// than a pipe's buffer (the writes and reads must take turns, not wait on each other), and the cap.
TEST(WineProcess, RunCaptureMovesTheStreams) {
    struct Case {
        const char* name;
        std::string input;
        size_t maxStdout;
        std::string out;
        bool outCut;
    };
    const std::string big(3 << 20, 'x');
    const Case cases[] = {
        {"no input", "", 0, "", false},
        {"line", "hello\n", 0, "hello\n", false},
        {"larger than the pipe", big, 0, big, false},
        {"capped", big, 1000, big.substr(0, 1000), true},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.input = c.input;
        o.maxStdout = c.maxStdout;
        auto r = runCapture(Context::background(), child({"echo"}), o);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->out.size(), c.out.size()) << c.name;
        EXPECT_TRUE(r->out == c.out) << c.name;
        EXPECT_EQ(r->outCut, c.outCut) << c.name;
        EXPECT_EQ(r->err, "err") << c.name;
        EXPECT_EQ(r->exitCode, 3) << c.name;
        EXPECT_EQ(r->signal, 0) << c.name;
    }
}

TEST(WineProcess, RunCaptureEndsTheChildAtTheLimitOrOnCancel) {
    RunOptions o;
    o.timeout = 300ms;
    auto timed = runCapture(Context::background(), child({"sleep"}), o);
    ASSERT_FALSE(timed);
    EXPECT_TRUE(timed.error().isTimedOut()) << timed.error().text;

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    auto cancelled = runCapture(ctx, child({"sleep"}));
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled()) << cancelled.error().text;
}

// A handle the program made inheritable for something else must not reach the child.
TEST(WineProcess, OnlyTheStandardHandlesAreInherited) {
    wintest::TempDir dir{"inherit"};
    auto marker = winJoin(dir.path(), "marker-only-the-parent-has-open");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(widen(marker).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto r = runCapture(Context::background(), child({"handle", std::to_string(uintptr_t(h))}));
    ::CloseHandle(h);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out.find("marker-only-the-parent-has-open"), std::string::npos) << r->out;
}

TEST(WineProcess, ProgramsAreFoundOrRefused) {
    // A bare name comes from PATH; a path that is not there is an error, not a search.
    auto r = runCapture(Context::background(), {"cmd", "/c", "echo found"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "found\r\n");
    auto missing = runCapture(Context::background(), {"C:\\no such folder\\cmd.exe"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("cannot start C:\\no such folder\\cmd.exe: ")) << missing.error().text;
}

TEST(WineProcess, PipedChildAnswersInTurnUntilKilled) {
    auto p = startPiped(child({"answer"}));
    ASSERT_TRUE(p) << p.error().text;
    auto line = [](std::string_view s) { return s.ends_with("\n"); };
    for (std::string q : {"one", "two"}) {
        auto a = (*p)->exchange(Context::background(), q + "\n", 10s, 100, line);
        ASSERT_TRUE(a) << a.error().text;
        EXPECT_EQ(*a, "got " + q + "\n");
    }
    // An answer that never comes in time spends the helper.
    auto slow = (*p)->exchange(Context::background(), "three", 300ms, 100, line);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().isTimedOut());
    EXPECT_TRUE((*p)->spent());
    auto end = (*p)->child().wait(30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 9);
}

TEST(WineProcess, DetachedChildCanBeWaitedForAndKilled) {
    for (bool group : {false, true}) {
        SpawnOptions o;
        o.newSession = group;
        auto c = startDetached(child({"sleep"}), o);
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_GT(c->pid(), 0);
        EXPECT_FALSE(c->wait(100ms));
        c->kill();
        auto end = c->wait(30s);
        ASSERT_TRUE(end) << "group " << group;
        EXPECT_EQ(end->signal, 9);
        EXPECT_FALSE(end->ok());
    }
    auto quick = startDetached(child({"echo"}), SpawnOptions{});
    ASSERT_TRUE(quick);
    auto end = quick->wait(30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 3);
}

// The handles this process has open. Wine answers GetProcessHandleCount with 0, so every value a
// handle can take is asked about instead (multiples of 4, from the lowest free one up: a process of
// this size stays far below the bound).
size_t openHandles() {
    size_t n = 0;
    DWORD flags = 0;
    for (uintptr_t v = 4; v < (uintptr_t(1) << 16); v += 4)
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) n++;
    return n;
}

// Every start gives back the handles it took once the child has ended, so a program that starts
// helpers and browsers for weeks keeps a flat handle count.
TEST(WineProcess, EndedChildrenLeaveNoHandlesBehind) {
    auto line = [](std::string_view s) { return s.ends_with("\n"); };
    // A detached child alone and with a job of its own, and a piped helper that is killed.
    auto threeStarts = [&] {
        for (bool group : {false, true}) {
            SpawnOptions o;
            o.newSession = group;
            auto c = startDetached(child({"echo"}), o);
            ASSERT_TRUE(c) << c.error().text;
            ASSERT_TRUE(c->wait(30s));
        }
        auto p = startPiped(child({"answer"}));
        ASSERT_TRUE(p) << p.error().text;
        ASSERT_TRUE((*p)->exchange(Context::background(), "x\n", 30s, 100, line));
        Child c = (*p)->child();
        p->reset();
        ASSERT_TRUE(c.wait(30s));
    };
    // The first round makes what stays for good (the waiters' threads, the system's first-use handles).
    threeStarts();
    size_t before = openHandles();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 34; i++) threeStarts();
    size_t after = openHandles();
    // A few waiter threads may come and go meanwhile; a handle per start would be a hundred.
    EXPECT_LE(after, before + 10) << before << " handles before 102 starts, " << after << " after";
}

// Children run in the user's profile folder, never in ours (the install folder, which a browser left
// open would keep busy); a profile variable that names no folder gives the account's own.
TEST(WineProcess, ChildrenStartInTheProfileFolder) {
    wintest::TempDir profile{"profile"}, here{"here"};
    auto savedProfile = winEnv("USERPROFILE");
    wchar_t saved[MAX_PATH * 2];
    DWORD n = ::GetCurrentDirectoryW(DWORD(std::size(saved)), saved);
    ASSERT_TRUE(n > 0 && n < std::size(saved));
    ASSERT_TRUE(::SetCurrentDirectoryW(widen(here.path()).c_str()));
    struct Restore {
        std::string profile;
        std::wstring dir;
        ~Restore() {
            wintest::setEnv("USERPROFILE", profile.empty() ? nullptr : profile.c_str());
            ::SetCurrentDirectoryW(dir.c_str());
        }
    } restore{savedProfile, std::wstring(saved, n)};

    struct Case {
        const char* name;
        std::string profileVar;
        std::string want;
    } cases[] = {
        {"profile folder", profile.path(), profile.path()},
        {"profile variable naming no folder", winJoin(profile.path(), "missing"), platform::accountHome()},
    };
    for (auto& c : cases) {
        wintest::setEnv("USERPROFILE", c.profileVar.c_str());
        auto r = runCapture(Context::background(), child({"cwd"}));
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_FALSE(c.want.empty()) << c.name;
        EXPECT_EQ(r->out, c.want) << c.name;
    }
}

}  // namespace
}  // namespace tess
