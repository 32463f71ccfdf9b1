#include <gtest/gtest.h>

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/tasks.h"
#include "net/requesthead.h"
#include "net/server.h"
#include "support/eventually.h"
#include "support/latch.h"

using namespace std::chrono_literals;

namespace {

using support::Latch;

// "/api/slow" counts itself in waiting and blocks until the latch opens; "/api/fast" answers at once.
std::shared_ptr<tess::Routes> slowAndFast(Latch& latch, std::atomic<int>& waiting) {
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/slow", [&](tess::Req&, httplib::Response& res) {
        waiting++;
        latch.wait(20s);
        tess::writeJSON(res, tess::Json{{"ok", true}});
    });
    routes->add("/api/fast", [](tess::Req&, httplib::Response& res) {
        tess::writeJSON(res, tess::Json{{"ok", true}});
    });
    return routes;
}

}  // namespace

// Routes that block for minutes must never starve the window's polls.
TEST(Server, SlowRequestsDoNotStarveOthers) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    Latch latch;
    std::atomic<int> waiting{0};
    auto routes = slowAndFast(latch, waiting);
    server.setRoutes(routes);
    server.start();
    std::vector<std::thread> slow;
    for (int i = 0; i < 12; i++)
        slow.emplace_back([&] {
            httplib::Client c("127.0.0.1", *port);
            c.set_read_timeout(30);
            c.Get("/api/slow");
        });
    support::eventually([&] { return waiting >= 12; });
    EXPECT_EQ(waiting.load(), 12);
    httplib::Client c("127.0.0.1", *port);
    c.set_read_timeout(5);
    auto r = c.Get("/api/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    latch.release();
    for (auto& t : slow) t.join();
    server.shutdown(2s);
}

TEST(Server, TwoServersNeverShareAPort) {
    tess::Server a, b;
    auto pa = a.bind(0, true);
    ASSERT_TRUE(pa);
    auto pb = b.bind(*pa, false);
    EXPECT_FALSE(pb) << "the second bind on the same port must fail";
    auto pc = b.bind(*pa, true);
    ASSERT_TRUE(pc);
    EXPECT_NE(*pc, *pa);
}

TEST(Server, BodiesAndHelpers) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    auto routes = std::make_shared<tess::Routes>();
    routes->post("/api/echo", [](tess::Req& req, httplib::Response& res) {
        tess::Json body;
        bool ok = tess::readBody(req, body);
        tess::writeJSON(res, tess::Json{{"ok", ok}, {"body", body}});
    });
    server.setRoutes(routes);
    server.start();
    httplib::Client c("127.0.0.1", *port);
    struct Case {
        std::string body;
        std::string want;
    };
    std::vector<Case> cases = {
        {"", R"({"ok":true,"body":null})"},
        {R"({"a":"<&>"})", R"({"ok":true,"body":{"a":"\u003c\u0026\u003e"}})"},
        {"{broken", R"({"ok":false,"body":null})"},
        {std::string(3 * 1024 * 1024, ' ') + "{}", R"({"ok":false,"body":null})"},
    };
    for (auto& k : cases) {
        auto r = c.Post("/api/echo", k.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, k.want + "\n") << k.body.substr(0, 20);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    auto g = c.Get("/api/echo");
    EXPECT_EQ(g->status, 405);
    EXPECT_EQ(g->body, "method not allowed\n");
    EXPECT_EQ(c.Get("/api/none")->body, "404 page not found\n");
    server.shutdown(2s);
}

namespace {

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads fd until the server ends it, waiting at most 20 s for each part (so a held part fails the
// test rather than hanging it); each is called with what came so far.
std::string readToEnd(int fd, const std::function<void(const std::string&)>& each = {}) {
    std::string in;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        if (each) each(in);
    }
    return in;
}

// Whether the server has closed fd, waiting at most ms for it.
bool closedByServer(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A server that sizes its bounds as under a soft open-file limit of files; the limit is put back
// at once, so the test itself is not held to it.
std::unique_ptr<tess::Server> serverSizedFor(rlim_t files) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = files;
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto s = std::make_unique<tess::Server>();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return s;
}

}  // namespace

// Between requests a connection waits without a worker; what was sent ahead stays with it.
TEST(Server, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/who", [](tess::Req& req, httplib::Response& res) {
        tess::writeJSON(res, tess::Json{{"n", req.query("n")}, {"port", req.raw.remote_port}});
    });
    server.setRoutes(routes);
    server.start();

    httplib::Client c("127.0.0.1", *port);
    c.set_keep_alive(true);
    std::set<int> ports;
    for (int i = 0; i < 3; i++) {
        auto r = c.Get(("/api/who?n=" + std::to_string(i)).c_str());
        ASSERT_TRUE(r);
        auto j = tess::parseJSON(r->body);
        ASSERT_TRUE(j);
        EXPECT_EQ((*j)["n"], std::to_string(i));
        ports.insert((*j)["port"].get<int>());
    }
    EXPECT_EQ(ports.size(), 1u) << "one connection for all three";

    // Three requests in one write, the last one closing.
    int fd = connectTo(*port);
    ASSERT_GE(fd, 0);
    std::string out;
    for (int i = 0; i < 3; i++)
        out += "GET /api/who?n=p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
               (i == 2 ? "Connection: close\r\n" : "") + "\r\n";
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
    ::close(fd);
    auto p0 = in.find("\"p0\""), p1 = in.find("\"p1\""), p2 = in.find("\"p2\"");
    ASSERT_NE(p2, std::string::npos) << in;
    EXPECT_LT(p0, p1);
    EXPECT_LT(p1, p2);
    server.shutdown(2s);
}

// Query values as the window's browser writes them: form encoding, where "+" is a space.
TEST(Server, QueryValuesAreFormDecoded) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/echo", [](tess::Req& req, httplib::Response& res) {
        tess::writeJSON(res, tess::Json{{"q", req.query("q")}});
    });
    server.setRoutes(routes);
    server.start();
    struct Case {
        const char* target;
        const char* want;
    } cases[] = {
        {"/api/echo?q=invoice+from+Ann", "invoice from Ann"},
        {"/api/echo?q=a%2Bb", "a+b"},
        {"/api/echo?q=%E0%B8%81+x%20y", "\u0e01 x y"},
        {"/api/echo?id=1&q=++", "  "},
        {"/api/echo?q=first&q=second", "first"},
        {"/api/echo?q=", ""},
        {"/api/echo?other=a+b", ""},
    };
    for (const auto& c : cases) {
        // A raw request: a client library would escape the "+" itself.
        int fd = connectTo(*port);
        ASSERT_GE(fd, 0);
        std::string out = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
        std::string in;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
        ::close(fd);
        auto body = in.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << c.target;
        auto j = tess::parseJSON(in.substr(body + 4));
        ASSERT_TRUE(j) << c.target << ": " << in;
        EXPECT_EQ((*j)["q"], std::string(c.want)) << c.target;
    }
    server.shutdown(2s);
}

// Workers and open connections are bounded from the open-file limit: requests past the workers
// wait for one and are answered, and past the open bound the longest-waiting idle connections are
// closed to make room.
TEST(Server, BoundsOnWorkersAndConnections) {
    auto server = serverSizedFor(100);  // 50 open connections, 12 workers
    auto port = server->bind(0, true);
    ASSERT_TRUE(port);
    Latch latch;
    std::atomic<int> waiting{0}, answered{0};
    auto routes = slowAndFast(latch, waiting);
    server->setRoutes(routes);
    server->start();

    std::vector<int> idle;
    for (int i = 0; i < 80; i++) idle.push_back(connectTo(*port));
    int closed = 0;
    for (int i = 0; i < 30; i++) closed += closedByServer(idle[size_t(i)]);
    EXPECT_EQ(closed, 30) << "the first 30 idle connections make room";
    EXPECT_FALSE(closedByServer(idle.back(), 200));
    for (int fd : idle) ::close(fd);

    std::vector<std::thread> slow;
    for (int i = 0; i < 14; i++)
        slow.emplace_back([&] {
            httplib::Client c("127.0.0.1", *port);
            c.set_read_timeout(30);
            if (auto r = c.Get("/api/slow"); r && r->status == 200) answered++;
        });
    support::eventually([&] { return waiting >= 12; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting.load(), 12) << "no more requests served at once than there are workers";
    latch.release();
    for (auto& t : slow) t.join();
    EXPECT_EQ(answered.load(), 14);
    httplib::Client c("127.0.0.1", *port);
    auto r = c.Get("/api/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    server->shutdown(2s);
}

// Quick requests from many connections at once share about one worker per processor: a worker per
// waiting connection only had them wait for a processor and for each other.
TEST(Server, QuickRequestsShareAWorkerPerProcessor) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    // On a loaded machine a quick request may wait long enough for a processor to count as blocked,
    // and have a worker start beside it; here none may count, so the bound holds however busy the
    // machine is.
    server.setSlowAfter(std::chrono::hours(1));
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/fast", [](tess::Req&, httplib::Response& res) {
        tess::writeJSON(res, tess::Json{{"ok", true}});
    });
    server.setRoutes(routes);
    server.start();
    // The server's workers are the shared executor's tasks; nothing else runs on it here once an
    // earlier case's workers have ended.
    ASSERT_TRUE(support::eventually([] { return tess::Executor::shared().running() == 0; }));
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
        while (!done) {
            size_t n = tess::Executor::shared().running();
            if (n > most) most = n;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; i++)
        clients.emplace_back([&] {
            httplib::Client c("127.0.0.1", *port);
            c.set_keep_alive(true);
            for (int k = 0; k < 100; k++)
                if (auto r = c.Get("/api/fast"); r && r->status == 200) answered++;
        });
    for (auto& t : clients) t.join();
    done = true;
    sampler.join();
    EXPECT_EQ(answered.load(), 4000);
    // One per processor beside the gate's thread, at least two; never one per connection.
    size_t cores = std::thread::hardware_concurrency();
    EXPECT_LE(most.load(), cores > 2 ? cores - 1 : 2);
    EXPECT_GE(most.load(), 1u);
    server.shutdown(2s);
}

// A reply's head is held back only for its body: a streamed reply's head and first part reach the
// client while the rest is still being made.
TEST(Server, StreamedRepliesAreNotHeldBack) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    Latch seen;
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/stream", [&](tess::Req&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("first;", 6);
                return true;
            }
            seen.wait(20s);  // until the client has read the first part
            sink.write("second", 6);
            sink.done();
            return true;
        });
    });
    server.setRoutes(routes);
    server.start();
    int fd = connectTo(*port);
    ASSERT_GE(fd, 0);
    std::string out = "GET /api/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    bool first = false;
    auto in = readToEnd(fd, [&](const std::string& so) {
        if (!first && so.find("first;") != std::string::npos) {
            first = true;
            seen.release();
        }
    });
    ::close(fd);
    seen.release();
    EXPECT_TRUE(first) << in;
    EXPECT_NE(in.find("second"), std::string::npos) << in;
    EXPECT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
    server.shutdown(2s);
}

namespace {

// A GET head of exactly `bytes` bytes with `lines` header lines (at least the two it starts with),
// the filler spread evenly over the others.
std::string headOf(size_t lines, size_t bytes) {
    std::string h = "GET /api/fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    size_t rest = bytes - h.size() - 2;  // what the filler lines take before the blank line
    for (size_t i = 0, more = lines - 2; i < more; i++) {
        std::string name = "X-" + std::to_string(i) + ": ";
        size_t len = rest / (more - i);
        h += name + std::string(len - name.size() - 2, 'v') + "\r\n";
        rest -= len;
    }
    return h + "\r\n";
}

// Sends out on a new connection and reads until the server ends it (at most 20 s).
std::string talk(int port, const std::string& out) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    auto in = readToEnd(fd);
    ::close(fd);
    return in;
}

// Whether the server has ended fd within ms, what it answered before read and dropped.
bool endedByServer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n < 0) return false;
    }
}

// "/api/echo" counts itself in reading while it reads its body.
std::shared_ptr<tess::Routes> fastAndEcho(std::atomic<int>* reading = nullptr) {
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/fast", [](tess::Req&, httplib::Response& res) {
        tess::writeJSON(res, tess::Json{{"ok", true}});
    });
    routes->post("/api/echo", [reading](tess::Req& req, httplib::Response& res) {
        if (reading) ++*reading;
        tess::Json body;
        bool ok = tess::readBody(req, body);
        if (reading) --*reading;
        tess::writeJSON(res, tess::Json{{"ok", ok}, {"body", body}});
    });
    return routes;
}

const std::string kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";

}  // namespace

// A head is judged before the library stores any of it: past 64 KiB, 100 header lines or 8 KiB in one
// header line it is answered 431 and its connection ends, whether or not the rest ever comes.
TEST(Server, HeadsOverTheBoundsAreRefused) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    server.setRoutes(fastAndEcho());
    server.start();
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* name;
        std::string head;
        const std::string& want;
    } cases[] = {
        {"a head of 64 KiB", headOf(100, 64 * 1024), ok},
        {"a head of 64 KiB and one byte", headOf(100, 64 * 1024 + 1), kTooLarge},
        {"100 header lines", headOf(100, 4000), ok},
        {"101 header lines", headOf(101, 4000), kTooLarge},
        {"a header line of 8 KiB", headOf(3, 52 + 8192 + 2), ok},
        {"a header line of 8 KiB and one byte", headOf(3, 52 + 8193 + 2), kTooLarge},
        {"a header line that never ends", "GET /api/fast HTTP/1.1\r\nHost: x\r\nX-a: " + std::string(70 * 1024, 'b'),
         kTooLarge},
        {"a head that never ends",
         "GET /api/fast HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 std::string s;
                 while (s.size() < 200 * 1024) s += "X-a: b\r\n";
                 return s;
             }(),
         kTooLarge},
    };
    ASSERT_EQ(headOf(100, 64 * 1024).size(), 64u * 1024);
    auto longLine = headOf(3, 52 + 8192 + 2);
    ASSERT_EQ(longLine.size() - 2 - longLine.find("X-0: "), 8192u) << "the long line with its line break";
    for (const auto& c : cases) {
        auto answer = talk(*port, c.head);
        EXPECT_EQ(answer.substr(0, c.want.size()), c.want) << c.name << ": " << answer.substr(0, 60);
        if (&c.want == &kTooLarge) {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
            for (const auto& [name, value] : tess::securityHeaderList())
                EXPECT_NE(answer.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos)
                    << c.name << ": " << name;
            EXPECT_TRUE(answer.ends_with("\r\n\r\nrequest header fields too large\n")) << c.name;
        }
    }
    // The server serves on.
    EXPECT_EQ(talk(*port, headOf(2, 100)).substr(0, ok.size()), ok);
    server.shutdown(2s);
}

// A head must come in whole, and a body at a fair rate, within the read limit: a client that sends
// a little now and then, each part well within the limit, is still cut off.
TEST(Server, SlowClientsAreCutAtTheirDeadline) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    server.setRoutes(fastAndEcho());
    server.setReadLimit(1s);
    server.start();
    std::string lines;
    while (lines.size() < 17 * 1024) lines += "X-a: b\r\n";
    struct Case {
        const char* name;
        std::string first, drip;
    } cases[] = {
        {"a long head, a line at a time", "GET /api/fast HTTP/1.1\r\nHost: x\r\n" + lines, "X-a: b\r\n"},
        {"a small body, a byte at a time", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", " "},
        {"a large body, a byte at a time", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n",
         " "},
    };
    for (const auto& c : cases) {
        int fd = connectTo(*port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), ssize_t(c.first.size()));
        bool ended = false;
        // Up to 30 s of the client's dribble, ten times a second.
        for (int i = 0; i < 300 && !ended; i++) {
            (void)::send(fd, c.drip.data(), c.drip.size(), MSG_NOSIGNAL);
            ended = endedByServer(fd, 100);
        }
        ::close(fd);
        EXPECT_TRUE(ended) << c.name;
    }
    server.shutdown(2s);
}

// Slow heads and slow small bodies wait in the gate, and only a few slow large bodies are read at
// once, so a short request finds a worker while more slow clients are open than there are workers.
TEST(Server, ShortRequestsAreServedBesideSlowClients) {
    auto server = serverSizedFor(400);  // 300 open connections, 75 workers, 18 of them for large bodies
    auto port = server->bind(0, true);
    ASSERT_TRUE(port);
    std::atomic<int> reading{0};
    server->setRoutes(fastAndEcho(&reading));
    server->start();
    std::string lines;
    while (lines.size() < 17 * 1024) lines += "X-a: b\r\n";
    struct Slow {
        std::string first, drip;
        int n;
        std::vector<int> fds;
    } slow[] = {
        {"GET /api/fast HTTP/1.1\r\nHost: x\r\n" + lines, "X-a: b\r\n", 60, {}},
        {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", " ", 60, {}},
        {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", " ", 100, {}},
    };
    for (auto& s : slow)
        for (int i = 0; i < s.n; i++) {
            int fd = connectTo(*port);
            ASSERT_GE(fd, 0);
            s.fds.push_back(fd);
            ASSERT_EQ(::send(fd, s.first.data(), s.first.size(), MSG_NOSIGNAL), ssize_t(s.first.size()));
        }
    // Stopped, and the slow connections closed, however the test ends: the server is shut down only
    // once no worker waits on them.
    struct Dripping {
        explicit Dripping(Slow* s) : slow(s) {}
        Slow* slow;
        std::atomic<bool> done{false};
        std::thread t;
        ~Dripping() {
            done = true;
            t.join();
            for (int i = 0; i < 3; i++)
                for (int fd : slow[i].fds) ::close(fd);
        }
    } dripping(slow);
    dripping.t = std::thread([&] {
        while (!dripping.done) {
            for (auto& s : slow)
                for (int fd : s.fds) (void)::send(fd, s.drip.data(), s.drip.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(500ms);
        }
    });
    support::eventually([&] { return reading >= 18; });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reading.load(), 18) << "large bodies read at once";
    httplib::Client c("127.0.0.1", *port);
    c.set_read_timeout(20);
    for (int i = 0; i < 3; i++) {
        auto r = c.Get("/api/fast");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
        auto e = c.Post("/api/echo", R"({"a":1})", "application/json");
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->body, "{\"ok\":true,\"body\":{\"a\":1}}\n");
    }
}

// What the gate makes of the bytes at the front of a connection: whether the request is in, whether
// its body comes with it, and where the library would end the head.
TEST(Server, RequestScanJudgesHeadAndBody) {
    using tess::conn::Ahead;
    const std::string post = "POST /api/echo HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string bytes;
        Ahead want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", Ahead::Partial},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Ahead::Short},
        // The library refuses a request line without its CR at once, and skips a header line without
        // one, reading on.
        {"GET / HTTP/1.1\nHost: x\n\n", Ahead::Short},
        {"GET / HTTP/1.1\r\nHost: x\n\n", Ahead::Partial},
        {post + "Content-Length: 5\r\n\r\nabcd", Ahead::Partial},
        {post + "Content-Length: 5\r\n\r\nabcde", Ahead::Short},
        {post + "content-length: \t5 \r\n\r\nabcde", Ahead::Short},
        {post + "Content-Length: 0\r\n\r\n", Ahead::Short},
        {post + "Content-Length: 65536\r\n\r\n", Ahead::Partial},
        {post + "Content-Length: 65537\r\n\r\n", Ahead::Streams},
        {post + "\r\n", Ahead::Streams},  // no length: read to the end of the connection
        {post + "Transfer-Encoding: chunked\r\n\r\n", Ahead::Streams},
        {post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", Ahead::Streams},
        {post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", Ahead::Streams},
        {post + "Content-Length: %35\r\n\r\nabcde", Ahead::Streams},  // the library decodes it to 5
        {post + "Content-Length : 5\r\n\r\nabcde", Ahead::Streams},   // not the name the library looks up
        {post + "Content-Length: 5\nX: y\r\n\r\nabcde", Ahead::Streams},
        {"GET / HTTP/1.1\r\nX: " + std::string(8190, 'v'), Ahead::TooLarge},
    };
    for (const auto& c : cases) {
        tess::conn::RequestScan s;
        EXPECT_EQ(int(tess::conn::scanRequest(c.bytes, s)), int(c.want)) << c.bytes.substr(0, 80);
    }
    // A request arriving a byte at a time is judged from what was looked at before, and is in only
    // with its last byte.
    std::string whole = post + "Content-Length: 3\r\n\r\n{}\n";
    tess::conn::RequestScan s;
    for (size_t n = 1; n < whole.size(); n++)
        ASSERT_EQ(int(tess::conn::scanRequest(std::string_view(whole).substr(0, n), s)), int(Ahead::Partial)) << n;
    EXPECT_EQ(int(tess::conn::scanRequest(whole, s)), int(Ahead::Short));
}
