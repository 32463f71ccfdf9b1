/*
 * Runs the HTTP client against servers inside the test process, on loopback or on this machine's
 * own address. TestServer gives real routes and counts what reached it, while SilentListener and
 * OneShotServer play peers that stall or hang up. A test takes options from direct(), changes what
 * it needs, builds a Client from them and compares the Result: a response, or an error with its
 * kind or exact text. Handlers run on server threads, so what they share with a test is atomic or
 * under a mutex. Outside addresses appear only behind a guard or a proxy that keeps them from
 * being dialled.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/http.h"
#include "shell/process.h"
#include "shell/utf8.h"
#include "support/peer.h"

using namespace std::chrono_literals;
using tess::Context;
using tess::Error;
namespace http = tess::http;

namespace {

const std::string kThai = "สวัสดีครับ";  // three bytes per character

// A cpp-httplib server on a free port of one address, with the routes the tests need.
class TestServer {
public:
    // extra adds routes of a single test; every route is in place before the server runs.
    explicit TestServer(const std::string& host = "127.0.0.1", const std::function<void(httplib::Server&)>& extra = {})
        : host_(host) {
        // The extra routes go in first because cpp-httplib takes the first pattern that matches,
        // in order of registration. A catch-all such as ".*" therefore wins over the fixed routes.
        if (extra) extra(svr_);
        routes();
        // Bound before the thread starts, so port_ is set once and then only read. The constructor
        // returns after the listening loop is running, so url() is usable at once and the
        // destructor's stop() cannot come before the loop.
        port_ = svr_.bind_to_any_port(host_);
        th_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~TestServer() {
        // Set before stop() and join(): the listening thread ends only after its workers have, and
        // a worker inside nap() leaves early only when it sees this flag. Without it a /slow
        // request that is still open could hold the destructor for up to 10 s.
        stopping_ = true;
        svr_.stop();
        th_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return "http://" + h + ":" + std::to_string(port_) + path;
    }
    int hits() const { return hits_; }
    // How many of /slow and /drip ran to their end (10 s each) rather than being left by the client.
    int slowDone() const { return slowDone_; }
    size_t hugeSent() const { return hugeSent_; }
    // Where /away sends its callers.
    void setAway(std::string target) {
        std::lock_guard lk(mu_);
        away_ = std::move(target);
    }
    std::vector<int> remotePorts() const {
        // Returns a copy made under the lock, in the order the requests came in, so a test can
        // keep its list while server threads add to the original.
        std::lock_guard lk(mu_);
        return remotePorts_;
    }

private:
    // Sleeps up to d, sooner once the server stops, so stop() never waits on a handler.
    void nap(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }

    void routes() {
        svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            // Counted before routing, so requests that no route answers are included, and
            // returning Unhandled lets the normal routes go on. The client's source port stands
            // for its connection: two entries with the same port mean that the second request
            // reused it.
            hits_++;
            std::lock_guard lk(mu_);
            remotePorts_.push_back(req.remote_port);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            // cpp-httplib adds a line with each call instead of replacing the earlier one, so the
            // reply carries X-Multi twice and the client has to choose.
            res.set_header("X-Multi", "one");
            res.set_header("X-Multi", "two");
            res.set_content("hello", "text/plain");
        });
        // Writes back the method, a fixed list of headers and the body, with "-" for a header that
        // was not sent. The tests depend on this order: "method=GET\nAccept=-\n" matches because
        // Accept comes first in the list, and EndsWith("body=...") because the body comes last.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            std::string out = "method=" + req.method + "\n";
            for (const char* h : {"Accept", "Content-Type", "User-Agent", "Authorization", "Connection", "Expect",
                                  "Transfer-Encoding", "Cookie", "X-Api-Key"})
                out += std::string(h) + "=" + (req.has_header(h) ? req.get_header_value(h) : "-") + "\n";
            out += "body=" + req.body;
            res.set_content(out, "text/plain");
        };
        svr_.Get("/echo", echo);
        svr_.Post("/echo", echo);
        svr_.Put("/echo", echo);
        svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            nap(10s);
            // A nap cut short by the destructor must not count as a finished answer, hence the
            // check of stopping_ after it.
            if (!stopping_) slowDone_++;
            res.set_content("late", "text/plain");
        });
        svr_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                // 200 writes with 50 ms between them come to about 10 s, as long as /slow takes. A
                // write fails once the client has gone, and returning false then drops the
                // response without reaching the count below.
                for (int i = 0; i < 200 && !stopping_; i++) {
                    if (!sink.write("tick\n", 5)) return false;
                    nap(50ms);
                }
                if (!stopping_) slowDone_++;
                sink.done();
                return true;
            });
        });
        svr_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The number is how many redirects are left. /redirect/2 answers "../redirect/1",
            // which resolves against its own address to /redirect/1; that leads to /redirect/0,
            // which answers 200. So /redirect/n takes exactly n hops.
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("arrived", "text/plain");
            } else {
                res.status = 302;
                res.set_header("Location", "../redirect/" + std::to_string(n - 1));  // relative on purpose
                res.set_content("moving on", "text/plain");
            }
        });
        svr_.Get("/mailto", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "mailto:a@b.example");
        });
        svr_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            res.status = 302;
            res.set_header("Location", away_);
        });
        // Answers a POST with the redirect status in the path and points to /echo, whose reply
        // shows the method, type and body that the client used for its second request.
        svr_.Post(R"(/code/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "/echo");
        });
        svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(10000, 'x'), "text/plain");
        });
        svr_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A 204 has no body by definition, so none is set. The other statuses carry one, which
            // a refusing check has to keep from the caller.
            if (res.status != 204) res.set_content("status body", "text/plain");
        });
        // Declares 10 GiB, then sends a few bytes now and then, or nothing at all after its headers;
        // gives up on its own after 15 s.
        svr_.Get("/huge/(trickle|silent)", [this](const httplib::Request& req, httplib::Response& res) {
            auto until = std::chrono::steady_clock::now() + 15s;
            bool silent = req.matches[1] == "silent";
            // cpp-httplib sends the declared length in the headers before it asks the provider for
            // data, so the client can judge 10 GiB that the server never holds. The cast comes
            // before the shift because 10 << 30 does not fit a 32-bit int.
            res.set_content_provider(size_t(10) << 30, "application/octet-stream",
                                     [this, until, silent](size_t, size_t, httplib::DataSink& sink) {
                                         if (silent) nap(15s);
                                         // The silent variant ends here without having sent a
                                         // byte: its nap lasts 15 s and began after until was set,
                                         // so the deadline has passed when it wakes.
                                         if (stopping_ || std::chrono::steady_clock::now() > until) return false;
                                         if (!sink.write("0123456789abcdef", 16)) return false;
                                         hugeSent_ += 16;
                                         nap(20ms);
                                         return true;
                                     });
        });
        svr_.Get("/thai", [](const httplib::Request&, httplib::Response& res) {
            std::string body;
            // Ten characters of three bytes, a hundred times over, make the 3000 bytes that the
            // body cap table expects.
            for (int i = 0; i < 100; i++) body += kThai;
            res.set_content(body, "text/plain; charset=utf-8");
        });
    }

    std::string host_;
    httplib::Server svr_;
    int port_ = 0;
    std::thread th_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> hits_{0};
    std::atomic<int> slowDone_{0};
    std::atomic<size_t> hugeSent_{0};
    // Guards away_ and remotePorts_, which handlers use on server threads while the test reads or
    // sets them. It is mutable so that the const remotePorts() can lock it. The counters above are
    // atomics and need no lock.
    mutable std::mutex mu_;
    std::string away_;
    std::vector<int> remotePorts_;
};

// A socket listening on 127.0.0.1 at a free port; a is set to its address.
int listenLoopback(int backlog, sockaddr_in& a, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, and getsockname() below reads back which it
    // chose, into both a and port. The caller owns the descriptor that is returned.
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A listening socket that never accepts: the kernel completes TCP handshakes until its queue is full.
struct SilentListener {
    int fd = -1, port = 0;
    std::vector<int> fillers;
    explicit SilentListener(bool full) {
        sockaddr_in a;
        // On Linux a backlog of 0 still leaves room for one completed connection. With full false
        // that place lets the client under test connect and then wait for an answer that never
        // comes; with full true the three connects below more than fill it.
        fd = listenLoopback(0, a, port);
        // With the accept queue full, further SYNs are dropped and a connect hangs.
        for (int i = 0; full && i < 3; i++) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang the
            // constructor. The sockets stay open in fillers until the destructor closes them.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        // The fillers' handshakes go on after connect() has returned, so the queue gets a moment
        // to fill before the client under test tries to connect.
        if (full) std::this_thread::sleep_for(50ms);
    }
    ~SilentListener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port) + "/"; }
};

http::EnvLookup envOf(std::map<std::string, std::string> vars) {
    // The lookup owns its map, so it can outlive the test's own variables, and it never reads the
    // real environment. An absent name gives nullopt and a name set to "" gives an empty string,
    // so a table can ask for either.
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Parses "1.2.3.4" or "::1" (with a port) into a sockaddr for the guard.
sockaddr_storage addrOf(const std::string& ip, uint16_t port = 80) {
    sockaddr_storage ss{};
    // Both pointers view the same storage, which is large and aligned enough for either family.
    // inet_pton() returns 1 only for a valid literal of its family, so IPv4 is tried first and
    // then IPv6. A bad literal fails the test and leaves the family at 0.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
    } else {
        ADD_FAILURE() << "bad address in the test table: " << ip;
    }
    return ss;
}

std::string describe(const sockaddr* a) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool isLoopbackV4(const sockaddr* a) {
    if (a->sa_family != AF_INET) return false;
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
}

// The port is stored in network byte order in both structures. As in describe(), everything but
// AF_INET is taken to be IPv6.
uint16_t portOf(const sockaddr* a) {
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

// Takes one connection, reads what the client sends first, answers with reply (maybe nothing) and
// hangs up.
struct OneShotServer {
    int fd = -1, port = 0;
    std::thread th;
    explicit OneShotServer(std::string reply) {
        sockaddr_in a;
        fd = listenLoopback(1, a, port);
        // Started last, when fd and port are already set; the thread then reads fd without a lock.
        // The reply is moved into the thread's function, so it does not depend on the
        // constructor's argument.
        th = std::thread([this, reply = std::move(reply)] {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // The request is read before the hang-up because closing a socket with unread data
            // makes Linux send a reset, and the client could then see that in place of the reply
            // or of a plain end.
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd, SHUT_RDWR);  // an accept that never got its client ends
        // Joined before the descriptor is closed, so the thread cannot call accept4() on a number
        // that has meanwhile been given to another file.
        th.join();
        ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }
};

// Tests run with a clean proxy environment, whatever the shell had: proxying is tested through env.
http::ClientOptions direct() {
    http::ClientOptions o;
    o.env = envOf({});
    return o;
}

}  // namespace

// ---- basics ---------------------------------------------------------------------------------------

TEST(HttpClient, GetReturnsStatusHeadersBodyAndAddress) {
    TestServer s;
    http::Client c(direct());
    auto r = c.get(Context::background(), s.url("/hello"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_FALSE(r->cut);
    // With no redirect on the way, the address reported is the one that was asked for.
    EXPECT_EQ(r->url, s.url("/hello"));
    EXPECT_EQ(r->header("content-TYPE"), "text/plain");
    EXPECT_EQ(r->header("x-multi"), "one");  // the first of several
    EXPECT_EQ(r->header("X-Absent"), std::nullopt);
}

TEST(HttpClient, SendsOnlyTheHeadersAskedFor) {
    TestServer s;
    auto o = direct();
    o.userAgent = "TessarineAI-Windows/1.4.0";
    http::Client c(o);
    auto g = c.get(Context::background(), s.url("/echo"));
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_THAT(g->body, ::testing::HasSubstr("method=GET\nAccept=-\n"));
    EXPECT_THAT(g->body, ::testing::HasSubstr("User-Agent=TessarineAI-Windows/1.4.0\n"));

    // 2 MiB is large enough for libcurl to add "Expect: 100-continue" by itself, which gives the
    // Expect check below its meaning. The empty content type must also keep out the form type that
    // libcurl puts on a POST by default.
    auto p = c.post(Context::background(), s.url("/echo"), "", std::string(2 << 20, 'b'));
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_THAT(p->body, ::testing::HasSubstr("method=POST\nAccept=-\nContent-Type=-\n"));  // no form type
    EXPECT_THAT(p->body, ::testing::HasSubstr("Expect=-\n"));
    // find() gives the place where "body=" starts and 5 is its length, so the difference is the
    // size of the body as the server received it, and a shortened upload would show.
    EXPECT_EQ(p->body.size() - p->body.find("body=") - 5, size_t(2 << 20));

    http::Request put;
    put.method = "PUT";
    put.url = s.url("/echo");
    put.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    put.body = "{}";
    auto u = c.send(Context::background(), put);
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_THAT(u->body, ::testing::HasSubstr("method=PUT\nAccept=application/json\nContent-Type=application/json\n"));
    EXPECT_THAT(u->body, ::testing::EndsWith("body={}"));

    // A line break in a value would begin a header line of its own on the wire. The rest of put is
    // unchanged from the request that just succeeded, so only this header can be the cause of the
    // failure.
    put.headers = {{"X-Bad", "a\r\nInjected: yes"}};
    auto bad = c.send(Context::background(), put);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::Failed);
}

TEST(HttpClient, StreamedUploadGoesOutChunkedOrWithItsLength) {
    TestServer s;
    http::Client c(direct());
    // -1 stands for a size that is not known, which HTTP/1.1 sends in chunks. 18 is the exact
    // length of the body: "part0," is 6 bytes and there are three such parts.
    for (int64_t size : {int64_t(-1), int64_t(18)}) {
        SCOPED_TRACE(size);
        int part = 0;
        http::Request req;
        req.method = "POST";
        req.url = s.url("/echo");
        req.uploadSize = size;
        req.upload = [&](std::span<char> buf) -> tess::Result<size_t> {
            // Each call fills the start of the span and returns how many bytes it wrote; 0 ends
            // the body. The counter lives outside the lambda because it has to last from one call
            // to the next.
            if (part == 3) return 0;
            std::string piece = "part" + std::to_string(part++) + ",";
            EXPECT_GE(buf.size(), piece.size());
            std::copy(piece.begin(), piece.end(), buf.begin());
            return piece.size();
        };
        auto r = c.send(Context::background(), req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_THAT(r->body, ::testing::EndsWith("body=part0,part1,part2,"));
        EXPECT_THAT(r->body, ::testing::HasSubstr(size < 0 ? "Transfer-Encoding=chunked" : "Transfer-Encoding=-"));
    }

    http::Request failing;
    failing.method = "POST";
    failing.url = s.url("/echo");
    // An error from the callback fails the whole request, and its text has to reach the caller
    // unchanged, not wrapped in a message about the transfer.
    failing.upload = [](std::span<char>) -> tess::Result<size_t> { return tess::fail("cannot read the audio"); };
    auto r = c.send(Context::background(), failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot read the audio");
}

TEST(HttpClient, KeepAliveReusesTheConnectionOnlyWhenOn) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        TestServer s;
        auto o = direct();
        o.keepAlive = keep;
        http::Client c(o);
        auto a = c.get(Context::background(), s.url("/echo"));
        auto b = c.get(Context::background(), s.url("/echo"));
        ASSERT_TRUE(a && b);
        // Both requests succeed with either setting, so only the source ports tell whether the
        // second one reused the connection. A new server in each round keeps the list at two
        // entries.
        auto ports = s.remotePorts();
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[0] == ports[1], keep);
        EXPECT_THAT(b->body, ::testing::HasSubstr(keep ? "Connection=-" : "Connection=close"));
    }
}

// ---- failures in plain words ---------------------------------------------------------------------

// The error text is the cause that callers put after their own sentence: it names the server by
// host and port and says what failed, in this program's words rather than libcurl's.
TEST(HttpClient, FailuresNameTheServerAndWhatFailed) {
    int refused = support::freePort();
    std::string r = std::to_string(refused);
    // Each OneShotServer takes a single connection, so each belongs to one row of the table; a
    // second request to it would find nobody accepting.
    OneShotServer silent("");
    // A greeting in the style of a mail server, where an HTTP client looks for a status line. It
    // goes out after the request has been read, so the client meets it as the answer.
    OneShotServer notHttp("* OK IMAP4rev1 ready\r\n");
    TestServer plain;
    struct Case {
        const char* name;
        std::string url;
        std::string error;
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:" + r + "/x",
         "cannot connect to 127.0.0.1 port " + r + ": the connection was refused"},
        {"hung up without a word", silent.url(),
         "127.0.0.1 port " + std::to_string(silent.port) + " closed the connection without an answer"},
        {"another protocol", notHttp.url(),
         "127.0.0.1 port " + std::to_string(notHttp.port) + " did not answer in HTTP"},
        {"https to a plain server", "https://127.0.0.1:" + std::to_string(plain.port()) + "/echo",
         "the encrypted connection to 127.0.0.1 port " + std::to_string(plain.port()) +
             " failed: the server does not speak TLS on this port"},
    };
    http::Client c(direct());
    for (const auto& k : cases) {
        auto got = c.get(Context::background(), k.url);
        ASSERT_FALSE(got) << k.name;
        EXPECT_EQ(got.error().text, k.error) << k.name;
    }

    // Through a proxy that is not there, the proxy is named; the guard lets only loopback dials out.
    int noProxy = support::freePort();
    auto o = direct();
    o.env = envOf({{"http_proxy", "http://127.0.0.1:" + std::to_string(noProxy)}});
    o.guard = [](const sockaddr* a) { return isLoopbackV4(a); };
    auto viaProxy = http::Client(o).get(Context::background(), "http://198.51.100.2:8080/f.pdf");
    ASSERT_FALSE(viaProxy);
    EXPECT_EQ(viaProxy.error().text, "cannot connect to the proxy server 127.0.0.1 port " + std::to_string(noProxy) +
                                         ": the connection was refused");
}

// ---- time limits and cancelling ------------------------------------------------------------------

TEST(HttpClient, EachPhaseLimitEndsWithItsOwnTimeout) {
    struct Case {
        const char* name;
        bool fullQueue;
        const char* scheme;
        // A pointer to the option under test, so that one loop can serve all the limits:
        // o.*(c.limit) shortens that field to 300 ms and leaves the others at their defaults. The
        // defaults must be longer than that, or another limit would end the request with another
        // text.
        std::chrono::milliseconds http::ClientOptions::*limit;
        const char* text;
    };
    // Each row stops the request at a different stage. The full queue keeps the TCP connect from
    // finishing; with room in the queue the connect succeeds, and an https client then waits for a
    // TLS answer, an http client for headers. The last two rows differ only in the limit that is
    // set.
    const Case cases[] = {
        {"connect", true, "http", &http::ClientOptions::connectTimeout, "connection timed out"},
        {"tls", false, "https", &http::ClientOptions::tlsTimeout, "TLS handshake timed out"},
        {"headers", false, "http", &http::ClientOptions::headerTimeout, "timed out waiting for response headers"},
        {"overall", false, "http", &http::ClientOptions::timeout, "request timed out"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each row, because nothing is ever accepted: a connection left in the
        // queue by one row would take the place that the next row needs.
        SilentListener l(c.fullQueue);
        auto o = direct();
        o.*(c.limit) = 300ms;
        http::Client client(o);
        auto start = std::chrono::steady_clock::now();
        auto r = client.get(Context::background(), l.url(c.scheme));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
        EXPECT_EQ(r.error().text, c.text);
        // The text names the limit that ended it; an upper bound on the time would only measure the
        // machine's load.
        EXPECT_GE(took, 250ms);
    }
}

TEST(HttpClient, ContextDeadlineEndsTheRequest) {
    TestServer s;
    http::Client c(direct());
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
    auto r = c.get(ctx, s.url("/slow"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimedOut());
    // The wording differs from the client's own "request timed out", so it shows that the deadline
    // of the Context ended the request and not one of the client's options.
    EXPECT_EQ(r.error().text, "the time limit ran out");
}

TEST(HttpClient, CancelStopsTheTransferAtOnce) {
    // Waiting for headers, and in the middle of a body that keeps coming.
    for (const char* path : {"/slow", "/drip"}) {
        SCOPED_TRACE(path);
        TestServer s;
        http::Client c(direct());
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::atomic<int> chunks{0};
        http::Request req;
        req.url = s.url(path);
        req.sink = [&](std::string_view) {
            chunks++;
            return true;
        };
        // Cancels from another thread after 300 ms, while send() is still busy: on /slow it waits
        // for the headers, and on /drip some ticks have arrived, as one is sent about every 50 ms.
        // The thread holds its own copy of cancel.
        std::thread t([&, cancel = cancel] {
            std::this_thread::sleep_for(300ms);
            cancel();
        });
        auto r = c.send(ctx, req);
        // Back while the server is still on its 10 s answer: the transfer was left, not waited out.
        EXPECT_EQ(s.slowDone(), 0);
        // Joined before the ASSERT lines, because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        t.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().isCancelled());
        if (std::string(path) == "/drip") {
            EXPECT_GT(chunks.load(), 0);
        }
    }
    // A Context that has already ended sends nothing.
    TestServer s;
    http::Client c(direct());
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_FALSE(c.get(ctx, s.url("/hello")));
    EXPECT_EQ(s.hits(), 0);
}

// ---- redirects -------------------------------------------------------------------------------------

TEST(HttpClient, RedirectsAreFollowedByHandWithinTheirLimits) {
    TestServer s;
    struct Case {
        const char* path;
        bool follow;
        int status;  // 0: an error with `error`
        const char* error;
        const char* finalPath;
    };
    // The first two rows fix the default limit: seven hops pass and an eighth is too many. The
    // last two ask for addresses that redirect with following turned off, where even a target that
    // is no web address is not an error, since nobody goes there.
    const Case cases[] = {
        {"/redirect/7", true, 200, "", "/redirect/0"},
        {"/redirect/8", true, 0, "too many redirects", ""},
        {"/mailto", true, 0, "redirect to something that is not a web address", ""},
        {"/redirect/1", false, 302, "", "/redirect/1"},
        {"/mailto", false, 302, "", "/mailto"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " not followed"));
        auto o = direct();
        o.followRedirects = c.follow;
        http::Client client(o);
        auto r = client.get(Context::background(), s.url(c.path));
        if (c.status == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Error::Kind::Failed);
            EXPECT_EQ(r.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, c.status);
        // After a followed chain this is the address of the last hop, made absolute although the
        // server's Location values were relative. Without following it stays the address that was
        // asked for.
        EXPECT_EQ(r->url, s.url(c.finalPath));
        if (c.status == 200) {
            EXPECT_EQ(r->body, "arrived");
        } else {
            EXPECT_TRUE(r->header("Location"));  // the 3xx itself, as the server sent it
        }
    }

    auto o = direct();
    // With a limit of 2, /redirect/2 uses both hops and arrives, while /redirect/3 needs a third
    // and fails with the text set in the options.
    o.maxRedirects = 2;
    o.tooManyRedirectsText = "stopped after 2";
    http::Client two(o);
    EXPECT_TRUE(two.get(Context::background(), s.url("/redirect/2")));
    auto r = two.get(Context::background(), s.url("/redirect/3"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "stopped after 2");
}

TEST(HttpClient, RedirectKeepsOrDropsTheMethodAndBody) {
    TestServer s;
    http::Client c(direct());
    struct Case {
        int code;
        const char* expect;
    };
    for (auto [code, expect] : {Case{301, "method=GET"}, Case{302, "method=GET"}, Case{303, "method=GET"},
                                Case{307, "method=POST"}, Case{308, "method=POST"}}) {
        SCOPED_TRACE(code);
        auto r = c.post(Context::background(), s.url("/code/" + std::to_string(code)), "text/plain", "payload");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_THAT(r->body, ::testing::StartsWith(expect));
        // 307 and 308 repeat the request as it was; the older codes turn this POST into a GET. The
        // body and its Content-Type go or stay together, so a GET does not announce a type for a
        // body it lacks.
        bool kept = code >= 307;
        EXPECT_THAT(r->body, ::testing::EndsWith(kept ? "body=payload" : "body="));
        EXPECT_THAT(r->body, ::testing::HasSubstr(kept ? "Content-Type=text/plain" : "Content-Type=-"));
    }

    // A streamed body cannot be sent again: the 307 itself comes back.
    http::Request req;
    req.method = "POST";
    req.url = s.url("/code/307");
    // An empty upload is enough here: what counts is that the body comes from a callback, not how
    // long it is.
    req.upload = [](std::span<char>) -> tess::Result<size_t> { return 0; };
    auto r = c.send(Context::background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 307);
}

// The user's own headers (a key, a replaced user agent) go where the credentials go; the program's
// headers go everywhere.
TEST(HttpClient, CredentialsFollowARedirectOnlyToTheSameHostAndPort) {
    TestServer a, b;
    http::ClientOptions o = direct();
    o.userAgent = "Program/1";
    http::Client c(o);
    const std::string pa = std::to_string(a.port());
    struct Case {
        std::string from, to;
        bool kept;
    };
    // Server a redirects in each row and the target differs from the start in one respect at a
    // time: nothing, letter case, port, name or subdomain. The rows with localhost show that names
    // are compared as written, apart from case, and not by the address they resolve to.
    const Case cases[] = {
        {a.url("/away"), a.url("/echo"), true},
        {"http://LocalHost:" + pa + "/away", "http://localhost:" + pa + "/echo", true},  // host case does not matter
        {a.url("/away"), b.url("/echo"), false},                                         // another port
        {a.url("/away"), "http://localhost:" + pa + "/echo", false},                     // another name, same address
        {"http://localhost:" + pa + "/away", "http://sub.localhost:" + pa + "/echo", false},  // a subdomain
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.from + " -> " + k.to);
        a.setAway(k.to);
        http::Request req;
        req.url = k.from;
        // Authorization and Cookie sit in the same list as Accept, yet only Accept may go on to
        // another host. The client therefore has to pick out credentials by name within headers,
        // while both entries of userHeaders are held back.
        req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=1"}, {"Accept", "text/plain"}};
        req.userHeaders = {{"x-api-key", "k1"}, {"user-agent", "Mine/1"}};
        auto r = c.send(Context::background(), req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.kept ? "Authorization=Bearer secret" : "Authorization=-"));
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.kept ? "Cookie=sid=1" : "Cookie=-"));
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.kept ? "X-Api-Key=k1" : "X-Api-Key=-"));
        // Before the redirect the user's agent replaces the program's. Once it is held back the
        // program's own comes into force again, so this header changes where the key disappears.
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.kept ? "User-Agent=Mine/1" : "User-Agent=Program/1"));
        EXPECT_THAT(r->body, ::testing::HasSubstr("Accept=text/plain"));
    }
}

// ---- body cap and sink ---------------------------------------------------------------------------------

TEST(HttpClient, BodyCapCutsTheBody) {
    TestServer s;
    http::Client c(direct());
    struct Case {
        const char* path;
        size_t cap;
        size_t bodySize;
        bool cut;
        size_t textSize;
    };
    // A cap of 0 means no limit. cut says whether something was left out, so it stays false when
    // the body ends exactly at the cap.
    const Case cases[] = {
        {"/big", 0, 10000, false, 10000},
        {"/big", 10000, 10000, false, 10000},  // exactly the cap is not over it
        {"/big", 9999, 9999, true, 9999},
        {"/thai", 100, 100, true, 99},  // 33 whole characters; the 34th is cut after one byte
        {"/thai", 0, 3000, false, 3000},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " cap " + std::to_string(k.cap));
        http::Request req;
        req.url = s.url(k.path);
        req.maxBody = k.cap;
        auto r = c.send(Context::background(), req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), k.bodySize);
        EXPECT_EQ(r->cut, k.cut);
        // body keeps the raw bytes up to the cap, while text() leaves out a character that was cut
        // in the middle, so the two sizes differ in one row: 100 bytes against 33 × 3 = 99.
        EXPECT_EQ(r->text().size(), k.textSize);
        EXPECT_TRUE(tess::validUTF8(r->text()));
    }
}

TEST(HttpClient, SinkReceivesTheBodyAndCanStopIt) {
    TestServer s;
    http::Client c(direct());

    std::string got;
    http::Request capped;
    capped.url = s.url("/big");
    // The cap applies to a sink as well. The 100 bytes may come in one chunk or several, so got
    // adds them up; body stays empty because the sink has taken the data.
    capped.maxBody = 100;
    capped.sink = [&](std::string_view chunk) {
        got += chunk;
        return true;
    };
    auto r = c.send(Context::background(), capped);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(got, std::string(100, 'x'));
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(r->cut);

    // The endless drip stops when the sink says so, long before the server would end it.
    int chunks = 0;
    http::Request stop;
    stop.url = s.url("/drip");
    // True for the first two chunks and false for the third, so the sink must be called exactly
    // three times. A stop by the sink counts as a success with cut set, not as an error.
    stop.sink = [&](std::string_view) { return ++chunks < 3; };
    auto start = std::chrono::steady_clock::now();
    auto d = c.send(Context::background(), stop);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->status, 200);
    EXPECT_TRUE(d->cut);
    EXPECT_EQ(chunks, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A sink that throws: the exception reaches the caller, not libcurl.
    http::Request throwing;
    throwing.url = s.url("/big");
    // The return type is written out because a lambda that only throws would be taken to return
    // void, which does not fit a sink.
    throwing.sink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
    EXPECT_THROW(c.send(Context::background(), throwing), std::runtime_error);
}

// A sink may stop at the last line it needs and still leave the connection to the next request when
// the body ends soon after; a body that goes on past the time or past 64 KiB is stopped there.
TEST(HttpClient, ASinkThatStopsCanLeaveItsConnection) {
    TestServer s("127.0.0.1", [](httplib::Server& svr) {
        svr.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                sink.write("first\n", 6);
                sink.write("last\n", 5);
                sink.done();
                return true;
            });
        });
        svr.Get("/flood", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                // 64 blocks of 16 KiB make 1 MiB, far beyond the 64 KiB that the client reads on
                // after a stop. There is no pause between the blocks, so the amount ends the
                // reading and not the time.
                std::string block(16384, 'f');
                for (int i = 0; i < 64; i++)
                    if (!sink.write(block.data(), block.size())) return false;
                sink.done();
                return true;
            });
        });
    });
    struct Case {
        const char* name;
        const char* path;
        const char* stopAt;  // the sink stops once the body so far holds this
        // How long the client may go on reading after the sink has said stop, in order to reach
        // the end of the body. A connection can take another request only when the response before
        // it has been read to its end.
        std::chrono::milliseconds drain;
        bool kept;
    } cases[] = {
        {"stopped at the last line, the end of the body read after it", "/lines", "last\n", 10s, true},
        {"stopped at once", "/lines", "last\n", 0ms, false},
        {"a body that goes on for seconds", "/drip", "tick", 100ms, false},
        {"more than 64 KiB after the stop", "/flood", "f", 30s, false},
    };
    http::Client c(direct());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // One client and one server serve all the rows, so the list of ports keeps growing. before
        // marks where this row's two entries start: the stopped request and the /hello after it,
        // whose ports are compared below.
        size_t before = s.remotePorts().size();
        std::string got;
        http::Request req;
        req.url = s.url(k.path);
        req.drainAfterStop = k.drain;
        req.sink = [&](std::string_view chunk) {
            got += chunk;
            // Searches everything received so far and not just the new chunk, since the text to
            // stop at may be split between two chunks.
            return got.find(k.stopAt) == std::string::npos;
        };
        auto start = std::chrono::steady_clock::now();
        auto r = c.send(Context::background(), req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->cut);
        // /lines and /flood may drain for 10 s and 30 s, so coming back within 5 s shows that the
        // end of the body or its size stopped the reading, not the clock.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_TRUE(c.get(Context::background(), s.url("/hello")));
        auto ports = s.remotePorts();
        ASSERT_EQ(ports.size(), before + 2);
        EXPECT_EQ(ports[before] == ports[before + 1], k.kept);
    }
}

// ---- the header check ----------------------------------------------------------------------------------

TEST(HttpCheck, ARefusedResponseDeliversNoBody) {
    TestServer s;
    http::Client c(direct());
    // An empty string accepts the response. Any other text refuses it and becomes the text of the
    // error, as the table below expects.
    auto statusOnly = [](const http::Response& head) { return head.status == 200 ? "" : "bad status"; };
    auto pdfOnly = [](const http::Response& head) {
        return head.header("Content-Type") == "application/pdf" ? "" : "not a PDF";
    };
    auto shortOnly = [](const http::Response& head) {
        auto n = head.header("Content-Length");
        // A response without a Content-Length is refused too, since nothing shows that it is
        // short. /hello declares 5 bytes and passes; /big declares 10000 and does not.
        return n && std::stoll(*n) <= 100 ? "" : "too long";
    };
    struct Case {
        const char* path;
        http::HeaderCheck check;
        const char* refusal;  // "" lets the body through
    };
    const Case cases[] = {
        {"/status/404", statusOnly, "bad status"},
        {"/status/204", statusOnly, "bad status"},  // a response without a body is judged too
        {"/hello", pdfOnly, "not a PDF"},
        {"/big", shortOnly, "too long"},
        {"/hello", shortOnly, ""},
        {"/hello", statusOnly, ""},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " refused with \"" + k.refusal + "\"");
        // Run both ways because an accepted body ends up in a different place: in the sink if
        // there is one, otherwise in r->body.
        for (bool withSink : {true, false}) {
            std::string got;
            http::Request req;
            req.url = s.url(k.path);
            req.check = k.check;
            if (withSink) {
                req.sink = [&](std::string_view chunk) {
                    got += chunk;
                    return true;
                };
            }
            auto r = c.send(Context::background(), req);
            if (*k.refusal) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, Error::Kind::Failed);
                EXPECT_EQ(r.error().text, k.refusal);
                EXPECT_EQ(got, "");
            } else {
                ASSERT_TRUE(r) << r.error().text;
                EXPECT_EQ(withSink ? got : r->body, "hello");
            }
        }
    }

    http::Request throwing;
    throwing.url = s.url("/hello");
    // The return type is written out because a lambda that only throws would otherwise return
    // void. The exception has to come out of send() itself and not turn into an error Result.
    throwing.check = [](const http::Response&) -> std::string { throw std::runtime_error("check failed"); };
    EXPECT_THROW(c.send(Context::background(), throwing), std::runtime_error);
}

TEST(HttpCheck, JudgesOnlyTheFinalResponseOfARedirectChain) {
    TestServer s;
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "followed" : "not followed");
        auto o = direct();
        o.followRedirects = follow;
        http::Client c(o);
        std::vector<std::pair<int, std::string>> seen;
        std::string got;
        http::Request req;
        req.url = s.url("/redirect/2");
        // Each call is recorded, so ElementsAre below checks both what was judged and that it
        // happened once. With following on, the 302 answers of /redirect/2 and /redirect/1 must
        // not appear. The body is still empty because the check comes before it.
        req.check = [&](const http::Response& head) {
            seen.emplace_back(head.status, head.url);
            EXPECT_TRUE(head.body.empty());
            return "";
        };
        req.sink = [&](std::string_view chunk) {
            got += chunk;
            return true;
        };
        auto r = c.send(Context::background(), req);
        ASSERT_TRUE(r) << r.error().text;
        if (follow) {
            // The redirects' own bodies ("moving on") never reach the sink.
            EXPECT_THAT(seen, ::testing::ElementsAre(std::pair{200, s.url("/redirect/0")}));
            EXPECT_EQ(got, "arrived");
        } else {
            // Without following, the 302 is itself the final response, so it is judged and its
            // body goes to the sink like that of any other answer.
            EXPECT_THAT(seen, ::testing::ElementsAre(std::pair{302, s.url("/redirect/2")}));
            EXPECT_EQ(got, "moving on");
        }
    }
}

TEST(HttpCheck, AHugeDeclaredLengthIsRefusedWithoutReadingTheBody) {
    TestServer s;
    http::Client c(direct());
    // A client that waited for the body would wait out the server's 15 s and fail with another text.
    for (const char* path : {"/huge/trickle", "/huge/silent"}) {
        SCOPED_TRACE(path);
        size_t delivered = 0;
        http::Request req;
        req.url = s.url(path);
        // The limit is 1 GiB and the server declares 10 GiB, which is 10737418240 and too large
        // for a 32-bit int, so the length is parsed and compared as long long.
        req.check = [](const http::Response& head) -> std::string {
            auto n = head.header("Content-Length");
            return n && std::stoll(*n) > (1LL << 30) ? "the file is too large" : "";
        };
        req.sink = [&](std::string_view chunk) {
            delivered += chunk.size();
            return true;
        };
        auto r = c.send(Context::background(), req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "the file is too large");
        EXPECT_EQ(delivered, 0u);
    }
    // This counts what the server handed to its socket over both paths, while delivered above
    // counts what reached the sink.
    EXPECT_LT(s.hugeSent(), size_t(1) << 20);
}

// ---- the address guard ---------------------------------------------------------------------------------

// The webhooks set the user's header lines (names already in one case) and the Drive its token (any
// case may be there): a name set again replaces the first of that name in its place and drops the rest.
TEST(HttpHeaders, SetHeaderReplacesInPlaceWhateverTheCase) {
    using H = http::Headers;
    struct Case {
        const char* name;
        H in;
        const char *key, *value;
        H out;
    };
    const Case cases[] = {
        {"absent is appended", {{"A", "1"}}, "B", "2", {{"A", "1"}, {"B", "2"}}},
        {"same case in place", {{"A", "1"}, {"B", "2"}}, "A", "3", {{"A", "3"}, {"B", "2"}}},
        {"other case in place, new name",
         {{"authorization", "old"}, {"X", "1"}},
         "Authorization",
         "Bearer t",
         {{"Authorization", "Bearer t"}, {"X", "1"}}},
        {"later ones go", {{"A", "1"}, {"B", "2"}, {"a", "3"}}, "A", "4", {{"A", "4"}, {"B", "2"}}},
        {"empty value kept", {}, "Accept", "", {{"Accept", ""}}},
    };
    for (const auto& c : cases) {
        // setHeader() changes the list it is given, so each row works on a copy of its const
        // input. The comparison covers order and spelling as well: setting "A" in A, B, a rewrites
        // the first entry, keeps B behind it and removes "a".
        H h = c.in;
        http::setHeader(h, c.key, c.value);
        EXPECT_EQ(h, c.out) << c.name;
    }
}

TEST(HttpGuard, PublicAddressTable) {
    struct Case {
        const char* ip;
        bool isPublic;
    };
    const Case cases[] = {
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.15.0.1", true},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"8.8.8.8", true},
        {"198.51.100.2", true},
        {"203.0.113.5", true},
        {"::1", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"ff02::1", false},
        {"2001:4860::1", true},
        {"2606:4700::1111", true},
    };
    for (auto& c : cases) {
        auto ss = addrOf(c.ip);
        EXPECT_EQ(http::isPublicAddress(reinterpret_cast<sockaddr*>(&ss)), c.isPublic) << c.ip;
    }
    // With no address to judge, the answer is a refusal, so a guard made of this function does not
    // let an unknown target through.
    EXPECT_FALSE(http::isPublicAddress(nullptr));
}

TEST(HttpGuard, RefusesLoopbackInEveryNotationBeforeConnecting) {
    TestServer s;
    auto o = direct();
    o.guard = http::isPublicAddress;
    http::Client c(o);
    std::string port = std::to_string(s.port());
    for (std::string host :
         {"127.0.0.1", "[::1]", "localhost", "2130706433", "127.1", "0x7f.1", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        auto r = c.get(Context::background(), "http://" + host + ":" + port + "/hello");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Failed);
        EXPECT_EQ(r.error().text, "address is not on the public internet");
    }
    EXPECT_EQ(s.hits(), 0);

    o.guardText = "blocked";
    http::Client custom(o);
    auto r = custom.get(Context::background(), s.url("/hello"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "blocked");
}

TEST(HttpGuard, EveryRedirectHopIsCheckedAgain) {
    TestServer allowed, refused;
    allowed.setAway(refused.url("/hello"));
    auto o = direct();
    int okPort = allowed.port();
    o.guard = [okPort](const sockaddr* a) { return isLoopbackV4(a) && portOf(a) == okPort; };
    http::Client c(o);
    ASSERT_TRUE(c.get(Context::background(), allowed.url("/hello")));
    auto r = c.get(Context::background(), allowed.url("/away"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "address is not on the public internet");
    EXPECT_EQ(refused.hits(), 0);
}

TEST(HttpGuard, ARequestGuardIsJudgedBesideTheClientOne) {
    TestServer s, other;
    s.setAway(other.url("/hello"));
    http::AddressGuard allow = [](const sockaddr*) { return true; };
    http::AddressGuard refuse = [](const sockaddr*) { return false; };
    int okPort = s.port();
    // Accepts the port of s and refuses that of other, where /away leads. Paired with a client
    // guard that allows everything, only the request's guard can stop the second hop.
    http::AddressGuard onlyFirst = [okPort](const sockaddr* a) { return portOf(a) == okPort; };
    struct Case {
        const char* name;
        http::AddressGuard client, request;
        const char* path;
        bool ok;
    };
    // Together the rows form a logical AND in which a guard that is not set counts as a yes: a
    // single refusal, from either side, ends the request.
    const Case cases[] = {
        {"neither", {}, {}, "/hello", true},
        {"request allows", {}, allow, "/hello", true},
        {"request refuses", {}, refuse, "/hello", false},
        {"both allow", allow, allow, "/hello", true},
        {"client refuses", refuse, allow, "/hello", false},
        {"client allows, request refuses", allow, refuse, "/hello", false},
        {"the request's guard judges every hop", allow, onlyFirst, "/away", false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto o = direct();
        o.guard = k.client;
        o.guardText = "blocked";
        http::Client c(o);
        http::Request req;
        req.url = s.url(k.path);
        req.guard = k.request;
        auto r = c.send(Context::background(), req);
        if (k.ok) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->body, "hello");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "blocked");
        }
    }
    EXPECT_EQ(other.hits(), 0);
}

TEST(HttpGuard, AKeptAliveConnectionNeverServesARequestWithItsOwnGuard) {
    TestServer s;
    http::Client c(direct());  // no guard of its own: its connections are judged by nobody
    auto plain = c.get(Context::background(), s.url("/echo"));
    ASSERT_TRUE(plain) << plain.error().text;

    int dials = 0;
    http::Request counted;
    counted.url = s.url("/echo");
    // The guard is asked when an address is about to be dialled, so the count gives connections
    // and not requests. A reused connection would leave it at 0.
    counted.guard = [&](const sockaddr*) {
        dials++;
        return true;
    };
    ASSERT_TRUE(c.send(Context::background(), counted));
    EXPECT_EQ(dials, 1);  // dialled afresh, though a connection to the same server was idle

    http::Request refused;
    refused.url = s.url("/echo");
    refused.guard = [](const sockaddr*) { return false; };
    auto r = c.send(Context::background(), refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "address is not on the public internet");
    // The plain request and the counted one. The refused request did not reach the server,
    // although an idle connection to it was open.
    EXPECT_EQ(s.hits(), 2);

    // The idle connection was there all along: the next unguarded request takes it.
    ASSERT_TRUE(c.get(Context::background(), s.url("/echo")));
    auto ports = s.remotePorts();
    ASSERT_EQ(ports.size(), 3u);
    // The list holds the plain, the counted and the last request in this order. The last one took
    // the connection of the first, while the counted one had its own, which was not handed on to
    // the request after it.
    EXPECT_EQ(ports[2], ports[0]);
    EXPECT_NE(ports[1], ports[0]);
}

TEST(HttpGuard, TheProxyDialIsGuardedToo) {
    // Every dial is refused and recorded, so nothing can leave this machine even if the proxy were skipped.
    std::mutex mu;
    std::vector<std::string> dialled;
    auto o = direct();
    o.env = envOf({{"http_proxy", "http://127.0.0.1:9"}});
    o.guard = [&](const sockaddr* a) {
        std::lock_guard lk(mu);
        dialled.push_back(describe(a));
        return false;
    };
    http::Client c(o);
    auto r = c.get(Context::background(), "http://198.51.100.2:8080/f.pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "address is not on the public internet");
    // The one entry is the proxy's address, not the target's. It also shows that the client did
    // not go on to dial the target directly after the proxy had been refused.
    EXPECT_THAT(dialled, ::testing::ElementsAre("127.0.0.1:9"));
}

// ---- proxies -------------------------------------------------------------------------------------------

TEST(HttpProxy, ResolutionFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    // proxy is the address that proxyFor() has to return, with "" for a direct connection.
    struct Case {
        const char* name;
        Env env;
        const char* url;
        const char* proxy;
    };
    const Env both = {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "http://ups:2"}};
    const Case cases[] = {
        {"nothing set", {}, "http://example.org/", ""},
        {"upper case http", {{"HTTP_PROXY", "http://up:1"}}, "http://example.org/", "http://up:1"},
        {"lower case http", {{"http_proxy", "http://low:1"}}, "http://example.org/", "http://low:1"},
        {"upper case wins",
         {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
         "http://example.org/",
         "http://up:1"},
        {"empty upper is unset",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
         "http://example.org/",
         "http://low:1"},
        {"http proxy is not for https", {{"HTTP_PROXY", "http://up:1"}}, "https://example.org/", ""},
        {"https proxy", both, "https://example.org/", "http://ups:2"},
        {"lower https", {{"https_proxy", "http://lows:2"}}, "https://example.org/", "http://lows:2"},
        {"no scheme means http", {{"HTTP_PROXY", "proxy.lan:3128"}}, "http://example.org/", "http://proxy.lan:3128"},
        {"socks kept", {{"HTTPS_PROXY", "socks5h://s:1080"}}, "https://example.org/", "socks5h://s:1080"},
        {"loopback v4", both, "http://127.0.0.1:11434/api", ""},
        {"loopback range", both, "http://127.9.9.9/", ""},
        {"loopback v6", both, "http://[::1]:9222/json", ""},
        {"loopback mapped", both, "http://[::ffff:127.0.0.1]/", ""},
        {"localhost", both, "https://localhost:47816/", ""},
        {"localhost any case", both, "http://LocalHost/", ""},
        {"not loopback", both, "http://128.0.0.1/", "http://up:1"},
        {"no_proxy star", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "*"}}, "http://example.org/", ""},
        {"no_proxy domain", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.org"}}, "http://example.org/", ""},
        {"no_proxy subdomain",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.org"}},
         "http://a.b.example.org/",
         ""},
        {"no_proxy not a suffix word",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.org"}},
         "http://badexample.org/",
         "http://up:1"},
        {"no_proxy leading dot skips the bare name",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", ".example.org"}},
         "http://example.org/",
         "http://up:1"},
        {"no_proxy leading dot",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", ".example.org"}},
         "http://www.example.org/",
         ""},
        {"no_proxy star dot",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "*.example.org"}},
         "http://www.example.org/",
         ""},
        {"no_proxy list with spaces",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", " a.test , example.org "}},
         "http://example.org/",
         ""},
        {"no_proxy case", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "Example.ORG"}}, "http://EXAMPLE.org/", ""},
        {"no_proxy port match",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.org:8080"}},
         "http://example.org:8080/",
         ""},
        {"no_proxy port default",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.org:8080"}},
         "http://example.org/",
         "http://up:1"},
        {"no_proxy ip", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "192.0.2.7"}}, "http://192.0.2.7/", ""},
        {"no_proxy ip with port",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "192.0.2.7:80"}},
         "http://192.0.2.7/",
         ""},
        {"no_proxy cidr in", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.20.30.40/", ""},
        {"no_proxy cidr out",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.0.0.0/8"}},
         "http://11.0.0.1/",
         "http://up:1"},
        {"no_proxy cidr v6",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "2001:db8::/32"}},
         "http://[2001:db8::5]/",
         ""},
        {"no_proxy v6 literal",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "[2001:db8::5]:80"}},
         "http://[2001:db8::5]/",
         ""},
        {"upper no_proxy wins",
         {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "other.test"}, {"no_proxy", "example.org"}},
         "http://example.org/",
         "http://up:1"},
        {"lower no_proxy", {{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "example.org"}}, "http://example.org/", ""},
        {"not a web address", both, "ftp://example.org/", ""},
    };
    for (auto& c : cases) EXPECT_EQ(http::proxyFor(c.url, envOf(c.env)), c.proxy) << c.name;
}

TEST(HttpProxy, RequestsGoThroughTheProxyExceptLoopback) {
    // A stand-in proxy: plain HTTP proxying is a GET with the whole address as its target.
    std::mutex mu;
    std::vector<std::string> targets;
    // mu and targets are declared before the server, so they are destroyed after it: its
    // destructor has joined the threads that run this handler before the two go away. The handler
    // holds references to both.
    TestServer proxy("127.0.0.1", [&](httplib::Server& svr) {
        svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            targets.push_back(req.target);
            res.set_content("via proxy", "text/plain");
        });
    });
    TestServer site;
    auto o = direct();
    o.env = envOf({{"HTTP_PROXY", proxy.url("")}});
    // Only loopback may be dialled, so a skipped proxy shows as a refusal, never as a packet out.
    o.guard = isLoopbackV4;
    http::Client c(o);
    auto r = c.get(Context::background(), "http://198.51.100.2:8080/page?q=1");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "via proxy");
    {
        std::lock_guard lk(mu);
        EXPECT_THAT(targets, ::testing::ElementsAre("http://198.51.100.2:8080/page?q=1"));
    }
    // The site is on loopback, so the request goes there directly although HTTP_PROXY is set. The
    // proxy's count of 1 below comes from the first request alone.
    auto local = c.get(Context::background(), site.url("/hello"));
    ASSERT_TRUE(local) << local.error().text;
    EXPECT_EQ(local->body, "hello");
    EXPECT_EQ(proxy.hits(), 1);

    o.useProxy = false;
    http::Client noProxy(o);
    auto d = noProxy.get(Context::background(), "http://198.51.100.2:8080/page");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "address is not on the public internet");
    EXPECT_EQ(proxy.hits(), 1);
}

// With a real proxy (tinyproxy) where it is installed; the target is this machine's own non-loopback address.
TEST(HttpProxy, RealProxyWhenInstalled) {
    std::string tinyproxy;
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
        if (::access(p, X_OK) == 0) tinyproxy = p;
    if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed";

    // The site needs an address outside loopback because requests to loopback skip the proxy, and
    // the test would then pass nothing through tinyproxy.
    std::string own;
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (auto* i = ifs; i && own.empty(); i = i->ifa_next) {
            // ifa_addr may be null for an interface that has no address, so it is tested before
            // its family is read. The loop stops at the first IPv4 address of an interface that is
            // up and not loopback.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
                !(i->ifa_flags & IFF_UP))
                continue;
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
            own = buf;
        }
        freeifaddrs(ifs);
    }
    if (own.empty()) GTEST_SKIP() << "no non-loopback address to serve on";

    std::atomic<bool> sawVia{false};
    TestServer site(own, [&](httplib::Server& svr) {
        svr.Get("/via", [&](const httplib::Request& req, httplib::Response& res) {
            // A forwarding proxy adds a Via line to the request and tinyproxy puts its name there.
            // The client adds none of its own here, so the flag shows which way the request came.
            // It is atomic because this runs on a server thread.
            sawVia = req.get_header_value("Via").find("tinyproxy") != std::string::npos;
            res.set_content("through", "text/plain");
        });
    });

    // mkdtemp() writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tess-proxy-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    int port = 0;
    {
        // Binds to port 0 only to learn a free number and closes the socket again, since tinyproxy
        // has to bind the port itself and reads the number from its configuration file.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    {
        std::ofstream conf(dir / "tp.conf");
        conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nPidFile \"" << (dir / "tp.pid").string()
             << "\"\nLogFile \"" << (dir / "tp.log").string() << "\"\n";
    }
    // -d keeps tinyproxy in the foreground, so the pid returned here remains that of the running
    // proxy and can be used to stop it.
    auto pid = tess::spawnDetached({tinyproxy, "-d", "-c", (dir / "tp.conf").string()});
    ASSERT_TRUE(pid) << pid.error().text;
    // An object with a destructor, so that the proxy is stopped and its folder removed even when
    // one of the ASSERT lines below leaves the test early.
    struct Stop {
        pid_t pid;
        std::filesystem::path dir;
        ~Stop() {
            ::kill(pid, SIGTERM);
            std::filesystem::remove_all(dir);
        }
    } stop{*pid, dir};
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    // At most 100 tries with 50 ms between them, about 5 s in all, each on a new socket. If the
    // proxy never comes up the loop simply ends, and the request below reports the failure.
    for (int i = 0; i < 100; i++) {  // until it listens
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(50ms);
    }

    auto o = direct();
    o.env = envOf({{"http_proxy", proxyUrl}});
    o.guard = isLoopbackV4;  // only the proxy may be dialled by us
    http::Client c(o);
    auto r = c.get(Context::background(), site.url("/via"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "through");
    EXPECT_TRUE(sawVia.load());

    // A public-only client refuses the loopback proxy itself.
    o.guard = http::isPublicAddress;
    http::Client guarded(o);
    auto g = guarded.get(Context::background(), site.url("/via"));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text, "address is not on the public internet");
}
