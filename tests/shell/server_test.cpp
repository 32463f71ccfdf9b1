/*
 * Starts real servers on loopback and talks to them with an HTTP client, to check concurrency,
 * port ownership and the request and response helpers. Each test that serves follows the same
 * order: bind to get a port, add routes, hand them over with setRoutes, start, and shut down at
 * the end. Binding port 0 lets the system choose, so tests do not collide on a fixed number.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "shell/server.h"

using namespace std::chrono_literals;

namespace {

// A gate that opens once and stays open, so a waiter that comes after release passes at once. The
// flag is guarded by mu.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        // The 20 s limit lets the handlers end even if release is never reached; the predicate
        // covers spurious wakeups.
        cv.wait_for(lk, 20s, [&] { return open; });
    }
};

}  // namespace

// Routes that block for minutes must never starve the window's polls.
TEST(Server, SlowRequestsDoNotStarveOthers) {
    tess::Server server;
    auto port = server.bind(0, true);
    ASSERT_TRUE(port);
    Latch latch;
    std::atomic<int> waiting{0};
    auto routes = std::make_shared<tess::Routes>();
    routes->add("/api/slow", [&](tess::Req&, httplib::Response& res) {
        waiting++;
        latch.wait();
        tess::writeJSON(res, tess::Json{{"ok", true}});
    });
    routes->add("/api/fast", [](tess::Req&, httplib::Response& res) { tess::writeJSON(res, tess::Json{{"ok", true}}); });
    server.setRoutes(routes);
    server.start();
    std::vector<std::thread> slow;
    for (int i = 0; i < 12; i++)
        slow.emplace_back([&] {
            httplib::Client c("127.0.0.1", *port);
            // Longer than the latch's 20 s, so the client does not give up before its handler
            // ends.
            c.set_read_timeout(30);
            c.Get("/api/slow");
        });
    // Waits up to 2 s until all twelve handlers are inside the latch; without this the fast
    // request could be served before the server is loaded.
    for (int i = 0; i < 200 && waiting < 12; i++) std::this_thread::sleep_for(10ms);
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
    // With false a port in use is an error; with true, below, the same server object moves on to
    // another port.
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
        // Stays null when readBody fails, which is why the refused cases expect a null body.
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
    // The last body is valid JSON after 3 MiB of blanks, so it is refused for its length alone.
    // The second shows that writeJSON escapes the characters special to HTML.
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
    // A path known only for POST answers 405, an unknown path 404.
    auto g = c.Get("/api/echo");
    EXPECT_EQ(g->status, 405);
    EXPECT_EQ(g->body, "method not allowed\n");
    EXPECT_EQ(c.Get("/api/none")->body, "404 page not found\n");
    server.shutdown(2s);
}
