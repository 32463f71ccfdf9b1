// The address guard, black-box: page reads, result pages and downloads never reach this machine
// or its network, whatever notation, name, redirect or proxy leads there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/tempdir.h"
#include "support/eventually.h"
#include "web/webfiles.h"
#include "web/websearch.h"
#include "webtest.h"

using tess::Context;
using webtest::Site;

using namespace std::chrono_literals;

namespace {

// Wording that downloadFile puts on a refusal. httpGetText reports only the part after the colon,
// so the tests compare its error with that shorter text instead.
const std::string kRefused = "could not reach the site: address is not on the public internet";

// A site on loopback that must never be reached, with a page and a document.
struct Secret {
    // The two loopback families are served by separate sites, each on its own port, so an address
    // has to be paired with the port of its own family.
    Site v4{"127.0.0.1"};
    Site v6{"::1"};
    Secret() {
        // Both sites serve the same two paths with real content, so a request that got through
        // would succeed and be counted.
        for (Site* s : {&v4, &v6}) {
            s->page("/secret.html", "<p>" + webtest::repeatTo("the router's admin page ", 400) + "</p>");
            s->page("/secret.pdf", "%PDF-1.4 secret", "application/pdf");
        }
    }
    size_t hits() const { return v4.hits() + v6.hits(); }
};

// Every way of writing this machine's loopback that a test of the host's text lets through.
std::vector<std::string> loopbackAddresses(const Secret& s, const std::string& path) {
    std::string p4 = std::to_string(s.v4.port()), p6 = std::to_string(s.v6.port());
    return {
        "http://2130706433:" + p4 + path,                   // decimal
        "http://0x7f.1:" + p4 + path,                       // hexadecimal, short form
        "http://[::ffff:127.0.0.1]:" + p4 + path,           // IPv4-mapped IPv6
        "http://" + webtest::kLoopName + ":" + p4 + path,   // a name that resolves to loopback
        "http://" + webtest::kLoopName6 + ":" + p6 + path,  // and one that resolves to ::1
        "http://[0:0:0:0:0:0:0:1]:" + p6 + path,            // IPv6 loopback written out
    };
}

// Six addresses go through three page readers and the downloader, 24 calls in all. Only
// httpGetText and downloadFile report a reason; pageText and pageWithFiles turn a refusal into
// empty results.
TEST(Guard, LoopbackInEveryNotationIsRefusedAtConnectionTime) {
    Secret s;
    // A site that failed to start would also count no hits, so the final check means something
    // only if both are up.
    ASSERT_TRUE(s.v4.up() && s.v6.up());
    TempDir dir;
    for (auto& addr : loopbackAddresses(s, "/secret.html")) {
        SCOPED_TRACE(addr);
        auto got = tess::httpGetText(Context::background(), addr, tess::kPageReadLimit, "", tess::kWebPageCap);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "address is not on the public internet");
        EXPECT_EQ(tess::pageText(Context::background(), addr), "");
        auto pf = tess::pageWithFiles(Context::background(), addr);
        EXPECT_EQ(pf.text, "");
        EXPECT_TRUE(pf.links.empty());
    }
    for (auto& addr : loopbackAddresses(s, "/secret.pdf")) {
        auto d = tess::downloadFile(Context::background(), addr, "", dir.path);
        ASSERT_FALSE(d) << addr;
        EXPECT_EQ(d.error().text, kRefused) << addr;
    }
    // No hits shows that the refusal came before a request was sent, not after an answer was read.
    EXPECT_EQ(s.hits(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// The first address in each chain is an allowed one, so only a check made again on the redirect's
// target can stop the fetch. "/hop" passes two allowed sites and must be refused at the second
// redirect.
TEST(Guard, ARedirectToAPrivateAddressIsRefusedAtEveryHop) {
    Secret s;
    Site pub, second(webtest::kSite2);
    ASSERT_TRUE(s.v4.up() && pub.up() && second.up());
    std::string p4 = std::to_string(s.v4.port());
    pub.redirect("/to-loopback", s.v4.url("/secret.html"));
    pub.redirect("/to-decimal", "http://2130706433:" + p4 + "/secret.html", 301);
    pub.redirect("/to-name", "http://" + webtest::kLoopName + ":" + p4 + "/secret.pdf", 307);
    pub.redirect("/hop", second.url("/hop2"));
    second.redirect("/hop2", "http://[::ffff:127.0.0.1]:" + p4 + "/secret.pdf", 308);
    // searchDDG adds "/html/" to the base it is given, so the redirect has to sit at that full
    // path.
    pub.redirect("/search-redirect/html/", s.v4.url("/secret.html"));

    for (std::string path : {"/to-loopback", "/to-decimal", "/to-name", "/hop"}) {
        SCOPED_TRACE(path);
        auto got = tess::httpGetText(Context::background(), pub.url(path), tess::kPageReadLimit, "", tess::kWebPageCap);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "address is not on the public internet");
        EXPECT_EQ(tess::pageText(Context::background(), pub.url(path)), "");
        EXPECT_TRUE(tess::pageWithFiles(Context::background(), pub.url(path)).links.empty());
        // A fresh directory for each path ties a leftover file to the redirect that caused it.
        TempDir dir;
        auto d = tess::downloadFile(Context::background(), pub.url(path), "x.pdf", dir.path);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text, kRefused);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
    // A result page that redirects there gives no results.
    tess::SearchEndpoints e{pub.url("/search-redirect"), pub.url("/search-redirect")};
    EXPECT_TRUE(tess::searchDDG(Context::background(), "router", 8, e).empty());
    EXPECT_EQ(s.hits(), 0u);
    // Shows that "/hop" really was followed to the second site; a refusal at the first hop would
    // pass the checks above without testing the later one.
    EXPECT_GE(second.hits(), 1u);
}

// ---- proxies from the environment ------------------------------------------------------------------

int freePort(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads it back. The socket is closed before returning so that the proxy can bind the port
    // itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Makes one connection attempt and closes the socket either way, so it can be polled until a
// server listens.
bool accepts(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy in the foreground on host, ended by its own pid.
class TinyProxy {
public:
    // Leaves url_ empty unless the proxy was spawned. With no program found, everything keeps its
    // default and installed() is false, which lets a test tell "skip" from "failed to start".
    explicit TinyProxy(const std::string& host) {
        for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
            if (::access(p, X_OK) == 0) program_ = p;
        if (program_.empty()) return;
        port_ = freePort(host);
        // The temporary stream is destroyed at the end of this statement, so the configuration is
        // flushed and closed before the proxy reads it.
        std::ofstream(dir_ / "tp.conf") << "Port " << port_ << "\nListen " << host << "\nAllow 0.0.0.0/0\nPidFile \""
                                        << (dir_ / "tp.pid").string() << "\"\nLogFile \"" << (dir_ / "tp.log").string()
                                        << "\"\n";
        // With -d the process does not fork into the background, so the pid returned here is the
        // one the destructor must signal.
        auto pid = tess::spawnDetached({program_, "-d", "-c", (dir_ / "tp.conf").string()});
        if (!pid) return;
        pid_ = *pid;
        support::eventually([&] { return accepts(host, port_); });
        url_ = "http://" + host + ":" + std::to_string(port_);
    }
    ~TinyProxy() {
        // The test for a positive pid matters: pid_ starts at -1, and kill(-1, ...) would signal
        // every process this user may signal.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool installed() const { return !program_.empty(); }
    const std::string& url() const { return url_; }

private:
    std::string program_, url_;
    TempDir tmp_;
    // Must stay declared after tmp_, because members are initialised in declaration order and this
    // one reads tmp_.path.
    std::filesystem::path dir_{tmp_.path};
    int port_ = 0;
    pid_t pid_ = -1;
};

// Sets the standard proxy variables for one test.
class ProxyEnv {
public:
    // All six variables are cleared first, since an inherited NO_PROXY could exempt the test
    // sites. The environment belongs to the whole process, and after the destructor none of the
    // six is set.
    explicit ProxyEnv(const std::string& proxy) {
        for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(k);
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("https_proxy", proxy.c_str(), 1);
    }
    ~ProxyEnv() {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
    }
};

// The site itself may be reached, but the connection would go to the proxy on loopback, and that
// address is the one refused.
TEST(GuardProxy, AProxyOnThisMachineMakesEveryGuardedFetchFail) {
    TinyProxy proxy("127.0.0.1");
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed";
    Site site;
    site.page("/page.html", "<p>" + webtest::repeatTo("public words ", 50) + "</p>");
    site.page("/doc.pdf", "%PDF-1.4", "application/pdf");
    ProxyEnv env(proxy.url());
    auto got =
        tess::httpGetText(Context::background(), site.url("/page.html"), tess::kPageReadLimit, "", tess::kWebPageCap);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "address is not on the public internet");
    EXPECT_EQ(tess::pageText(Context::background(), site.url("/page.html")), "");
    TempDir dir;
    auto d = tess::downloadFile(Context::background(), site.url("/doc.pdf"), "", dir.path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, kRefused);
    // The site would have answered a direct request, so no hits also rules out falling back to one
    // when the proxy is refused.
    EXPECT_EQ(site.hits(), 0u);
}

TEST(GuardProxy, APublicProxyCarriesPagesAndDownloads) {
    TinyProxy proxy(webtest::kSite2);
    if (!proxy.installed()) GTEST_SKIP() << "tinyproxy is not installed";
    // Installed but not spawned leaves the URL empty; going on would set empty proxy variables and
    // test nothing.
    ASSERT_FALSE(proxy.url().empty());
    Site site;
    site.page("/page.html", "<p>through the proxy</p>");
    site.page("/doc.pdf", "%PDF-1.4 via proxy", "application/pdf");
    ProxyEnv env(proxy.url());
    EXPECT_EQ(tess::pageText(Context::background(), site.url("/page.html")), "through the proxy");
    TempDir dir;
    auto d = tess::downloadFile(Context::background(), site.url("/doc.pdf"), "", dir.path);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->name, "doc.pdf");
    auto log = site.log();
    ASSERT_EQ(log.size(), 2u);
    // A direct fetch would give the same text and file, so only the header that the proxy adds
    // proves the route.
    for (auto& r : log) EXPECT_THAT(r.get_header_value("Via"), ::testing::HasSubstr("tinyproxy"));
}

}  // namespace
