// A hostile local client against the running program: bodies nested far too deep, crowds of idle
// connections, and a thread limit the program runs into.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "instance.h"
#include "sockets.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) { return Instance::waitExit(pid, 0ms) == -1; }

// The open-file limit of this test process, raised to its hard limit for the crowd of sockets.
void roomForSockets() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

std::string nested(int n, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += "1";
    for (int i = 0; i < n; i++) s += close;
    return s;
}

}  // namespace

TEST(Hostile, DeeplyNestedBodiesAreRefusedAndTheProgramServesOn) {
    Instance in;
    ASSERT_TRUE(in.start());
    const std::string arrays = nested(100000, "[", "]");
    const std::string objects = nested(100000, "{\"a\":", "}");
    // A key after each deep value: the ordered object copies what it holds as it grows.
    const std::string siblings = nested(100000, "{\"a\":", ",\"b\":1}");
    ASSERT_LE(arrays.size(), 200001u);
    ASSERT_LT(siblings.size(), 2u * 1024 * 1024);  // under the body limit
    const tess::Json badRequest = {{"ok", false}, {"message", "bad request"}};
    for (const auto* body : {&arrays, &objects, &siblings}) {
        EXPECT_EQ(in.json(in.post("/api/settings", *body)), badRequest);
        // A route that reads the decoded body as a whole.
        auto r = in.post("/api/chat/rename", *body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(in.json(r).is_object()) << r->body;
        ASSERT_TRUE(alive(in.pid));
    }
    auto st = in.get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
}

// Idle connections and ones that never finish their request head hold no worker: a real request is
// answered while 2,000 of them stay open.
TEST(Hostile, TwoThousandIdleConnectionsDoNotShutOutTheWindow) {
    roomForSockets();
    Instance in;
    ASSERT_TRUE(in.start());
    Sockets idle, dribbling;
    ASSERT_TRUE(idle.open(in.port, 1500));
    ASSERT_TRUE(dribbling.open(in.port, 500, "GET /api/state HTTP/1.1\r\nHost: " + in.host() + "\r\n"));
    for (int i = 0; i < 3; i++) {
        auto st = in.get("/api/state");
        ASSERT_TRUE(st) << i;
        EXPECT_EQ(st->status, 200);
    }
    EXPECT_TRUE(alive(in.pid));
    idle.close();
    dribbling.close();
    auto st = in.get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
}

// Under a thread limit (as a user of its own: root is not held to one) the program keeps serving
// when it cannot start a worker for every request and many connections sit idle.
TEST(Hostile, ThreadLimitDoesNotEndTheProgram) {
    roomForSockets();
    Instance in;
    const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
    for (const char* d : {"home", "data", "docs"}) tess::makeDirs(in.tmp / d, 0700);
    std::ofstream(in.data() + "/settings.json") << R"({"auto_update": false})";
    namespace fs = std::filesystem;
    ASSERT_EQ(::chown(in.tmp.path.c_str(), uid, uid), 0);
    for (auto& e : fs::recursive_directory_iterator(in.tmp.path)) ASSERT_EQ(::chown(e.path().c_str(), uid, uid), 0);

    // The program runs with 5 threads when idle; 12 leaves room for a handful of workers.
    std::vector<std::string> argv = {"/usr/bin/prlimit",
                                     "--nproc=12",
                                     "--",
                                     "/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     "--",
                                     TESS_BINARY};
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    auto envs = in.env();
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&in.pid, av[0], nullptr, nullptr, av.data(), ev.data()), 0);
    support::eventually([&] { return in.readInstance() && in.exists(in.urlFile()); });
    ASSERT_GT(in.port, 0);
    auto launch = tess::readFile(in.urlFile()).value_or("");
    ASSERT_NE(launch.find("k="), std::string::npos);
    in.secret = launch.substr(launch.find("k=") + 2);

    // Before any crowd: 400 idle connections and no cookie.
    Sockets idle, stalled;
    ASSERT_TRUE(idle.open(in.port, 400));
    auto st = in.get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);

    // Requests whose body never comes keep workers busy, more than the limit lets the program start.
    std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + in.host() + "\r\nCookie: tessarine=" + in.secret +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    ASSERT_TRUE(stalled.open(in.port, 40, head));
    auto waiting = std::async(std::launch::async, [&] { return in.get("/api/state"); });
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(alive(in.pid)) << "a failed thread start ended the program";
    stalled.close();
    auto r = waiting.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(alive(in.pid));
}
