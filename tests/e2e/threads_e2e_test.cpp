#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "instance.h"

using namespace std::chrono_literals;

namespace {

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// With no thread to be had (a limit on processes; root is not bound by one, so a preloaded shim
// refuses instead) the background ticker's next look-ahead cannot start. That is one failed task:
// the program goes on and answers the next request once threads can be had again.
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
    // The ticker runs every 30 s; each start the shim refuses adds a line to the flag file.
    int ended = -1;
    for (int i = 0; i < 1200 && sizeOf(flag) <= 0; i++) {
        ended = Instance::waitExit(in.pid, 0ms);
        if (ended != -1) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(ended, -1) << "the program ended with " << ended;
    ASSERT_GT(sizeOf(flag), 0) << "no thread start was refused";
    // A moment under the limit, so a refusal that ends the program would have ended it by now.
    for (int i = 0; i < 20 && ended == -1; i++) {
        std::this_thread::sleep_for(100ms);
        ended = Instance::waitExit(in.pid, 0ms);
    }
    EXPECT_EQ(ended, -1) << "the program ended with " << ended;

    ::unlink(flag.c_str());
    auto next = in.get("/api/state");
    ASSERT_TRUE(next) << "the program no longer answers";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(Instance::waitExit(in.pid, 0ms), -1);
}
