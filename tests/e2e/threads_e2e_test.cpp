#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "instance.h"
#include "sockets.h"

using namespace std::chrono_literals;

namespace {

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool alive(pid_t pid) { return Instance::waitExit(pid, 0ms) == -1; }

}  // namespace

// With no thread to be had (a limit on processes; root is not bound by one, so a preloaded shim
// refuses instead) new work cannot start. Requests that hold every worker make sure the program
// must ask for threads while the shim refuses them, the background ticker's look-ahead among them
// (it falls due every 30 s). Each refusal is one failed task: the program goes on and answers the
// next request once threads can be had again.
TEST(ThreadLimit, FailsTheTaskAndKeepsServing) {
    Instance in;
    auto flag = in.tmp / "no-threads";
    in.extraEnv["LD_PRELOAD"] = TESS_FAILTHREAD;
    in.extraEnv["TESS_NO_THREADS"] = flag;
    ASSERT_TRUE(in.start());
    auto first = in.get("/api/state");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);

    std::ofstream(flag).close();
    // Far more than the program's idle workers, so new threads are asked for at once.
    // Requests whose body never ends: each holds one of the program's workers while it reads.
    Sockets held;
    ASSERT_TRUE(held.open(in.port, 64,
                          "POST /api/settings HTTP/1.1\r\nHost: " + in.host() + "\r\nCookie: tessarine=" + in.secret +
                              "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n "));
    // Held past a whole ticker period with room to spare, so one look-ahead falls due meanwhile.
    auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until && alive(in.pid)) {
        std::this_thread::sleep_for(2s);
        held.sendAll(" ");  // well inside the server's read time-out
    }
    ASSERT_TRUE(alive(in.pid)) << "the program ended with " << Instance::waitExit(in.pid, 0ms);
    EXPECT_GT(sizeOf(flag), 0) << "no thread start was refused";

    ::unlink(flag.c_str());
    auto next = in.get("/api/state");
    ASSERT_TRUE(next) << "the program no longer answers";
    EXPECT_EQ(next->status, 200);
    EXPECT_TRUE(alive(in.pid));
}
