// Real peers inside the sealed network of this binary: the peer starter itself, a TLS login on
// Dovecot's real ports, the SMTP peer's greetings and a page fetched through tinyproxy. Every peer
// must be gone, by its pid and its group, when its test ends.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/known_peers.h"
#include "support/peer.h"
#include "support/sealed_env.h"

namespace {

using namespace std::chrono_literals;
using support::Peer;
using support::PeerDir;
using support::Ready;

[[maybe_unused]] ::testing::Environment* const sealed =
    ::testing::AddGlobalTestEnvironment(new support::SealedNetworkEnv("the peer tests"));

// The pids now in the process group pgid, read from /proc.
std::vector<pid_t> groupMembers(pid_t pgid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = support::readText("/proc/" + std::to_string(pid) + "/stat");
        // pid (comm) state ppid pgrp ...: comm may hold spaces, so count from its closing parenthesis.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0, pgrp = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid)
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Stops the peer and checks that it and every process of its group are gone.
void expectStoppedClean(Peer& peer) {
    pid_t pid = peer.pid();
    ASSERT_GT(pid, 0);
    std::vector<pid_t> members = groupMembers(pid);
    EXPECT_EQ(peer.stop(), "");
    EXPECT_TRUE(support::processGone(pid)) << "pid " << pid;
    for (pid_t m : members) EXPECT_NE(::kill(m, 0), 0) << "group member " << m << " is still there";
}

using support::eventually;

// A line-by-line client connection, plain or TLS, with a read limit so a silent peer fails the test
// instead of hanging it.
class LineClient {
public:
    LineClient(const std::string& host, int port) : fd_(support::connectTcp(host, port)) {
        if (fd_ < 0) return;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~LineClient() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // TLS 1.2 or later, verified against the test CA and the IP literal ip. "" on success.
    std::string startTls(const std::string& caFile, const std::string& ip) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return "cannot load " + caFile;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip.c_str());
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            long v = SSL_get_verify_result(ssl_);
            return std::string("TLS handshake failed: ") +
                   (v != X509_V_OK ? X509_verify_cert_error_string(v) : ERR_error_string(ERR_get_error(), nullptr));
        }
        return "";
    }

    bool send(const std::string& s) {
        if (ssl_) return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size());
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }

    // The next line without its CRLF; nullopt at the end or on a read error.
    std::optional<std::string> line() {
        for (;;) {
            if (size_t nl = buf_.find("\r\n"); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return l;
            }
            if (!fill()) return std::nullopt;
        }
    }

    // Lines up to and including the first that starts with prefix (an IMAP tag, "250 ").
    std::vector<std::string> linesUntil(const std::string& prefix) {
        std::vector<std::string> out;
        while (auto l = line()) {
            out.push_back(*l);
            if (l->rfind(prefix, 0) == 0) break;
        }
        return out;
    }

    // Everything until the peer closes.
    std::string rest() {
        while (fill()) {}
        return std::exchange(buf_, "");
    }

private:
    bool fill() {
        char b[4096];
        int n = ssl_ ? SSL_read(ssl_, b, sizeof b) : int(::recv(fd_, b, sizeof b, 0));
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

std::vector<std::string> sh(const std::string& script) { return {TESS_SH, "-c", script}; }

// ---- the peer starter ----

struct StartCase {
    const char* what;
    std::string script;
    Ready ready;
    std::string error;  // "" = starts; else a part of the error
    int port = 0;       // read from the log
};

TEST(PeerStart, ReadinessAndEarlyEnds) {
    const StartCase cases[] = {
        {"a marker in its log", "echo starting; echo 'all set'; exec sleep 60", Ready::logText("all set"), "", 0},
        {"a PORT line", "echo 'PORT 4321'; exec sleep 60", Ready::logPort(), "", 4321},
        // The number is read only once it is whole, not while the line is still being written.
        {"a port written in two pieces", "printf 'PORT 43'; sleep 0.3; echo 21; exec sleep 60", Ready::logPort(), "",
         4321},
        {"a port in a longer line", "echo 'Serving on 127.0.0.1 port 8081 (x)'; exec sleep 60",
         Ready::logPort(" port "), "", 8081},
        {"ends before it is ready", "echo boom >&2; exit 3", Ready::logText("never"),
         "ended before it was ready (exit status 3)", 0},
        {"its log shows why", "echo 'cannot bind: in use' >&2; exit 1", Ready::logText("never"), "cannot bind: in use",
         0},
        {"never ready", "exec sleep 60", Ready::logText("never", 300ms), "was not ready within 300 ms", 0},
        {"a port nobody listens on", "exec sleep 60", Ready::tcp("127.0.0.1", support::freePort(), 300ms),
         "was not ready within 300 ms", 0},
    };
    PeerDir dir;
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer p;
        std::string name = "case" + std::to_string(n++);
        // The shell writes its pid first, so a peer that failed to start can still be looked for.
        std::string err = p.start(dir, name, sh("echo \"pid $$\"; " + c.script), c.ready);
        std::string log = support::readText(dir / (name + ".log"));
        pid_t pid = std::atoi(log.c_str() + 4);
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(p.pid(), pid);
            if (c.port) {
                EXPECT_EQ(p.port(), c.port);
            }
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            EXPECT_FALSE(p.running());
        }
        p.stop(300ms);
        EXPECT_GT(pid, 0) << log;
        EXPECT_TRUE(support::processGone(pid)) << log;
    }
}

TEST(PeerStart, RefusesAProgramThatWasNotFound) {
    PeerDir dir;
    Peer p;
    EXPECT_NE(
        p.start(dir, "missing", {"", "-x"}, Ready::logText("x")).find("was it found when the build was configured"),
        std::string::npos);
    EXPECT_NE(p.start(dir, "relative", {"sh", "-c", "true"}, Ready::logText("x")), "");
    EXPECT_NE(p.start(dir, "absent", {"/nonexistent/peer"}, Ready::logText("x")), "");
    EXPECT_FALSE(p.running());
}

// It gets stdin from /dev/null, stdout and stderr in its log, none of the test's descriptors, and
// runs in its folder.
TEST(PeerStart, ChildSeesOnlyItsOwnDescriptors) {
    PeerDir dir;
    int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leak, 3);
    Peer p;
    ASSERT_EQ(p.start(dir, "fds", sh("echo ready; exec sleep 60"), Ready::logText("ready")), "");
    ::close(leak);
    // Wait for the exec, so the descriptors listed are sleep's own.
    std::string proc = "/proc/" + std::to_string(p.pid());
    ASSERT_TRUE(eventually([&] { return support::readText(proc + "/comm") == "sleep\n"; }));
    // Right after the exec the loader and sleep's locale set-up hold files of their own for a moment;
    // an inherited descriptor would stay.
    std::set<std::string> fds;
    eventually([&] {
        fds.clear();
        for (auto& e : std::filesystem::directory_iterator(proc + "/fd")) fds.insert(e.path().filename());
        return fds == std::set<std::string>{"0", "1", "2"};
    });
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), p.logPath());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), p.logPath());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), dir.path());
    expectStoppedClean(p);
}

// ---- stopping ----

struct StopCase {
    const char* what;
    std::string script;
};

TEST(PeerStop, NothingOfThePeerOutlivesStop) {
    const StopCase cases[] = {
        {"ends on SIGTERM", "echo ready; exec sleep 60"},
        {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done"},
        // The shell dies on SIGTERM; the sleep it started is left in the group.
        {"leaves a child behind", "sleep 60 & echo \"child $!\"; echo ready; wait"},
    };
    PeerDir dir;
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer p;
        std::string name = "stop" + std::to_string(n++);
        ASSERT_EQ(p.start(dir, name, sh(c.script), Ready::logText("ready")), "");
        pid_t pid = p.pid();
        std::string log = p.log();
        pid_t child = log.rfind("child ", 0) == 0 ? std::atoi(log.c_str() + 6) : 0;
        EXPECT_EQ(p.stop(300ms), "");
        EXPECT_FALSE(p.running());
        EXPECT_TRUE(support::processGone(pid));
        if (child) {
            EXPECT_NE(::kill(child, 0), 0) << "child " << child;
        }
    }
}

TEST(PeerStop, TheDestructorStopsIt) {
    PeerDir dir;
    pid_t pid = -1;
    {
        Peer p;
        ASSERT_EQ(p.start(dir, "scoped", sh("echo ready; exec sleep 60"), Ready::logText("ready")), "");
        pid = p.pid();
    }
    EXPECT_TRUE(support::processGone(pid));
}

TEST(PeerDirs, FreshAtStartAndRemovedWhenTheTestPasses) {
    std::string path;
    {
        PeerDir first("PeerDirs.scratch");
        path = first.path();
        std::ofstream(first / "left-over") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::create_directories(path);
    std::ofstream(path + "/stale") << "x";
    PeerDir again("PeerDirs.scratch");
    EXPECT_EQ(again.error(), "");
    EXPECT_FALSE(std::filesystem::exists(again / "stale"));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
}

// ---- the real peers ----

TEST(RealPeers, DovecotTakesATlsLoginOnTheRealPorts) {
    PeerDir dir;
    Peer dovecot;
    ASSERT_EQ(support::startDovecot(dovecot, dir), "");
    ASSERT_EQ(support::saveMailFixtures(dir), "");

    {
        // 143 answers in plain text and offers STARTTLS.
        LineClient plain("127.0.0.1", 143);
        ASSERT_TRUE(plain.connected());
        auto greeting = plain.line();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
        EXPECT_NE(greeting->find("STARTTLS"), std::string::npos) << *greeting;
    }
    {
        LineClient imap("127.0.0.1", 993);
        ASSERT_TRUE(imap.connected());
        ASSERT_EQ(imap.startTls(dir / "ca.pem", "127.0.0.1"), "");
        auto greeting = imap.line();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;

        ASSERT_TRUE(imap.send("a1 LOGIN " + support::kAlice + " " + support::kAlicePass + "\r\n"));
        auto login = imap.linesUntil("a1 ");
        ASSERT_FALSE(login.empty());
        EXPECT_EQ(login.back().rfind("a1 OK", 0), 0u) << login.back();

        // The fixtures arrived in alice's INBOX.
        ASSERT_TRUE(imap.send("a2 EXAMINE INBOX\r\n"));
        auto examine = imap.linesUntil("a2 ");
        EXPECT_TRUE(anyStartsWith(examine, "* 9 EXISTS"));
        EXPECT_TRUE(anyStartsWith(examine, "a2 OK"));

        ASSERT_TRUE(imap.send("a3 LOGOUT\r\n"));
        auto logout = imap.linesUntil("a3 ");
        EXPECT_TRUE(anyStartsWith(logout, "* BYE"));
        EXPECT_TRUE(anyStartsWith(logout, "a3 OK"));
    }
    // Dovecot's own record of the session says it was encrypted.
    EXPECT_TRUE(eventually([&] {
        std::string log = dovecot.log();
        size_t at = log.find("Login: user=<alice>, method=PLAIN");
        return at != std::string::npos && log.substr(at, log.find('\n', at) - at).find(", TLS") != std::string::npos;
    })) << dovecot.log();

    expectStoppedClean(dovecot);
}

TEST(RealPeers, SmtpPeerGreetsOnSubmissionAndImplicitTls) {
    PeerDir dir;
    Peer smtp;
    ASSERT_EQ(support::startSmtpPeer(smtp, dir), "");
    {
        LineClient tls("127.0.0.1", 465);
        ASSERT_TRUE(tls.connected());
        ASSERT_EQ(tls.startTls(dir / "ca.pem", "127.0.0.1"), "");
        auto greeting = tls.line();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->rfind("220 ", 0), 0u) << *greeting;
    }
    {
        LineClient sub("127.0.0.1", 587);
        ASSERT_TRUE(sub.connected());
        auto greeting = sub.line();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->rfind("220 ", 0), 0u) << *greeting;
        ASSERT_TRUE(sub.send("EHLO peers.test\r\n"));
        auto ehlo = sub.linesUntil("250 ");
        EXPECT_TRUE(anyStartsWith(ehlo, "250-STARTTLS"));
        ASSERT_TRUE(sub.send("QUIT\r\n"));
        sub.linesUntil("221");
    }
    expectStoppedClean(smtp);
}

TEST(RealPeers, TinyproxyFetchesAFixturePage) {
    PeerDir dir;
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www/page.html") << "<html><title>Fixture</title><p>through-the-proxy</p></html>\n";
    Peer site, proxy;
    ASSERT_EQ(support::startFixtureSite(site, dir, support::kSite, dir / "www"), "");
    ASSERT_EQ(support::startTinyproxy(proxy, dir), "");

    std::string url = "http://" + support::kSite + ":" + std::to_string(site.port()) + "/page.html";
    LineClient c("127.0.0.1", proxy.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET " + url + " HTTP/1.0\r\nHost: " + support::kSite + "\r\n\r\n"));
    auto status = c.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("HTTP/1.", 0), 0u) << *status;
    EXPECT_NE(status->find(" 200 "), std::string::npos) << *status;
    EXPECT_NE(c.rest().find("through-the-proxy"), std::string::npos);
    // Both ends saw it: the proxy took the absolute address, the site served the path.
    EXPECT_TRUE(eventually([&] { return proxy.log().find("GET " + url) != std::string::npos; })) << proxy.log();
    EXPECT_TRUE(eventually([&] { return site.log().find("\"GET /page.html HTTP/1.") != std::string::npos; }))
        << site.log();

    expectStoppedClean(proxy);
    expectStoppedClean(site);
}

}  // namespace
