// A hostile local client against the running program: bodies nested far too deep, crowds of idle
// connections, endless and slow request heads, and a thread limit the program runs into.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

// The program's resident memory in KiB, from /proc.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Header lines of at least n bytes.
std::string headerLines(size_t n) {
    std::string s;
    while (s.size() < n) s += "X-a: b\r\n";
    return s;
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

    // Requests whose body never comes keep workers busy, more than the limit lets the program start
    // (a body this long is read by a worker, not ahead by the gate).
    std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + in.host() + "\r\nCookie: tessarine=" + in.secret +
                       "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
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

// Connections that send a request line, a Host header and header lines without end are answered 431
// and cut off long before 16 MiB, and the program's memory stays where it was; the window is served
// meanwhile.
TEST(Hostile, EndlessHeadsAreCutAndMemoryStaysBounded) {
    Instance in;
    ASSERT_TRUE(in.start());
    ASSERT_TRUE(in.get("/api/state"));
    const long before = residentKiB(in.pid);
    ASSERT_GT(before, 0);
    const size_t flood = 16u * 1024 * 1024;
    const std::string lines = headerLines(64 * 1024);
    struct Flood {
        size_t sent = 0;
        std::string answer;
    } floods[2];
    std::vector<std::thread> senders;
    for (auto& f : floods)
        senders.emplace_back([&] {
            Sockets one;
            if (!one.open(in.port, 1, "GET /api/state HTTP/1.1\r\nHost: " + in.host() + "\r\n")) return;
            int fd = one.fds[0];
            char buf[4096];
            while (f.sent < flood) {
                ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                f.sent += size_t(n);
                // What the program answered, as it comes.
                for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) f.answer.append(buf, size_t(r));
            }
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 5000) > 0) {
                ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                f.answer.append(buf, size_t(r));
            }
        });
    auto st = in.get("/api/state");
    for (auto& t : senders) t.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    for (const auto& f : floods) {
        EXPECT_LT(f.sent, flood) << "the connection was never cut";
        EXPECT_EQ(f.answer.rfind("HTTP/1.1 431 ", 0), 0u) << f.answer.substr(0, 60);
    }
    const long after = residentKiB(in.pid);
    EXPECT_LT(after - before, 48 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
    ASSERT_TRUE(alive(in.pid));
    st = in.get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
}

// 300 connections that keep their request coming slowly: long heads a line at a time, and,
// from holders of the cookie, small and large bodies a byte at a time. The window is still served.
TEST(Hostile, SlowHeadsAndBodiesDoNotShutOutTheWindow) {
    roomForSockets();
    Instance in;
    ASSERT_TRUE(in.start());
    const std::string host = "Host: " + in.host() + "\r\n", cookie = "Cookie: tessarine=" + in.secret + "\r\n";
    struct Slow {
        Sockets socks;
        std::string drip;
    } heads, bodies, audio;
    heads.drip = "X-a: b\r\n";
    bodies.drip = audio.drip = " ";
    ASSERT_TRUE(heads.socks.open(in.port, 150, "GET /api/state HTTP/1.1\r\n" + host + headerLines(17 * 1024)));
    ASSERT_TRUE(bodies.socks.open(in.port, 100,
                                  "POST /api/settings HTTP/1.1\r\n" + host + cookie +
                                      "Content-Type: application/json\r\nContent-Length: 200\r\n\r\n{"));
    ASSERT_TRUE(audio.socks.open(
        in.port, 50, "POST /api/meetings/audio?id=x HTTP/1.1\r\n" + host + cookie + "Content-Length: 1024000\r\n\r\n"));
    // Each connection gets a little more every 2 s, well within any wait for one read.
    struct Dripping {
        std::atomic<bool> done{false};
        std::thread t;
        ~Dripping() {
            done = true;
            t.join();
        }
    } dripping;
    dripping.t = std::thread([&] {
        while (!dripping.done) {
            for (Slow* s : {&heads, &bodies, &audio}) s->socks.sendAll(s->drip);
            for (int i = 0; i < 20 && !dripping.done; i++) std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < 3; i++) {
        auto st = in.get("/api/state");
        ASSERT_TRUE(st) << i;
        EXPECT_EQ(st->status, 200);
        auto beat = in.post("/api/beat");
        ASSERT_TRUE(beat) << i;
        EXPECT_EQ(beat->status, 200);
    }
    EXPECT_TRUE(alive(in.pid));
}
