// Redirects between https and http through the one client: the downgrade refusal and credentials that
// stay with their scheme. The client trusts only the system's certificate bundle, so a test bundle is
// bind-mounted over it inside this binary's own mount namespace (the sealed network's).
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/strutil.h"
#include "net/http.h"
#include "shell/tempdir.h"

using tess::Context;
namespace http = tess::http;
using namespace std::chrono_literals;

namespace {

// SetUp mounts over this path and TearDown unmounts it, so both must use the same constant. A bind
// mount of a file needs a target that already exists, so the system has to have a bundle here.
const char* const kBundle = "/etc/ssl/certs/ca-certificates.crt";

// The link text names the mount namespace of a process, and two processes share a namespace when
// their texts are equal. A failed read gives "", which says nothing about the namespace, so the
// caller has to test for it before it compares.
std::string nsOf(const std::string& pid) {
    char buf[64] = {0};
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A self-signed certificate for 127.0.0.1 with its key, in a server context, and as PEM for the bundle.
struct TestCert {
    // Doubles as the success flag: the early returns of the constructor leave it null, and SetUp
    // tests it before anything is mounted.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
    std::string pem;

    // The order matters: the signature covers the fields and the extension, so they are set before
    // X509_sign, and the PEM text is written after it. A change to the certificate after signing
    // would make the signature wrong.
    TestCert() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert) return;
        X509* x = cert.get();
        // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // The validity starts one hour in the past and ends 24 hours from now, so a certificate
        // made a moment ago is valid at once.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // The issuer is the subject itself, so the one certificate in the bundle is both the
        // server's certificate and the root that vouches for it.
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        // A client that connects to an address instead of a name matches it against the IP entries
        // of this extension; a DNS entry with the same text would not match.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        if (!san) return;
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        if (X509_sign(x, key.get(), EVP_sha256()) == 0) return;

        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), x);
        char* data = nullptr;
        // The pointer leads into the memory of the BIO, so the text is copied into pem before the
        // BIO is freed.
        long len = BIO_get_mem_data(bio.get(), &data);
        pem.assign(data, size_t(len));

        ctx.reset(SSL_CTX_new(TLS_server_method()));
        // The context takes its own references to the certificate and the key, so the local owners
        // may release theirs at the end of the constructor. Any failure here goes back to a null
        // ctx.
        if (!ctx || SSL_CTX_use_certificate(ctx.get(), x) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
            ctx.reset();
    }
};

// One port that speaks TLS to a client that opens with a TLS handshake and plain HTTP to any other, so
// that two addresses can differ in their scheme alone. /to-http and /to-https redirect to /echo over
// that scheme on the same host and port; /echo answers with its scheme and the credentials it got.
class DualServer {
public:
    // The address has port 0, so the kernel picks a free port and getsockname reads it back. If a
    // step fails, port_ stays 0 and no thread starts; the test checks for that. The thread starts
    // last because the redirects it serves read port_ through url().
    explicit DualServer(SSL_CTX* ctx) : ctx_(ctx) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { run(); });
    }
    // The thread is joined before the socket is closed, so it can't poll or accept on a descriptor
    // that is gone or has been reused. An idle server notices stop_ within about 20 ms; a
    // connection being served is finished first.
    ~DualServer() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The count grows over the life of the server, so a test compares it before and after a
    // request.
    int plainEchoes() const { return plainEchoes_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout brings the loop back to stop_ even when no client connects; a bare
            // accept would block the destructor's join.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{5, 0};  // a client that stalls cannot hold the server
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            serve(c);
            ::close(c);
        }
    }

    // Handles one request on one connection. The early returns send no HTTP answer; run() closes
    // the socket in either case.
    void serve(int c) {
        unsigned char first = 0;
        // MSG_PEEK leaves the byte in the socket, so SSL_accept or the plain read below still gets
        // the stream from its beginning.
        if (::recv(c, &first, 1, MSG_PEEK) != 1) return;
        bool tls = first == 0x16;  // a TLS handshake record
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
        if (tls) {
            ssl.reset(SSL_new(ctx_));
            // SSL_set_fd does not hand over the descriptor: freeing ssl leaves c open for run() to
            // close.
            SSL_set_fd(ssl.get(), c);
            if (SSL_accept(ssl.get()) != 1) return;
        }
        // Both calls give a positive byte count or something not above zero at the end or on
        // failure, so the loop below needs one test for both schemes.
        auto readSome = [&](char* buf, int n) {
            return tls ? SSL_read(ssl.get(), buf, n) : int(::recv(c, buf, size_t(n), 0));
        };
        std::string req;
        char buf[4096];
        // A read may bring part of the head, so reading goes on until the blank line that ends it.
        // The size test stops a head that doesn't end.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            int n = readSome(buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        // For "GET /to-http HTTP/1.1" the two cuts leave "/to-http HTTP/1.1" and then "/to-http".
        std::string path = req.substr(0, req.find("\r\n"));
        path = path.substr(path.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        // Gives the first header of that name, ignoring case. A missing one gives "-", so the body
        // tells it apart from a header sent with an empty value.
        auto header = [&](std::string_view name) -> std::string {
            for (auto& line : tess::split(req.substr(0, req.find("\r\n\r\n")), "\r\n")) {
                auto colon = line.find(':');
                if (colon != std::string::npos && tess::equalFoldASCII(line.substr(0, colon), name))
                    return std::string(tess::trimASCII(line.substr(colon + 1)));
            }
            return "-";
        };
        std::string head, body;
        if (path == "/to-http" || path == "/to-https") {
            // Dropping the four characters "/to-" leaves the scheme: "/to-https" becomes "https".
            // Host and port stay the same, so a client that compares those two alone sees no
            // change.
            head = "HTTP/1.1 302 Found\r\nLocation: " + url(path.substr(4), "/echo") + "\r\n";
        } else if (path == "/echo") {
            // Counted before the answer goes out, so a client that has the answer also finds the
            // count raised.
            if (!tls) plainEchoes_++;
            head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
            body = std::string("scheme=") + (tls ? "https" : "http") + "\nAuthorization=" + header("Authorization") +
                   "\nCookie=" + header("Cookie") + "\n";
        } else {
            head = "HTTP/1.1 404 Not Found\r\n";
        }
        std::string out =
            head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (tls) {
            SSL_write(ssl.get(), out.data(), int(out.size()));
            // Sends the TLS closing alert, which tells the client that the data ended on purpose
            // and was not cut off.
            SSL_shutdown(ssl.get());
        } else {
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }

    // Borrowed from the fixture's certificate, which outlives the server declared in the test
    // body.
    SSL_CTX* ctx_;
    int fd_ = -1, port_ = 0;
    // Set by the destructor's thread and read by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> plainEchoes_{0};
    std::thread th_;
};

class RedirectTls : public ::testing::Test {
protected:
    void SetUp() override {
        // Never over the machine's own bundle: only inside a mount namespace of this binary's own.
        std::string mine = nsOf("self"), parent = nsOf(std::to_string(::getppid()));
        // A failed assertion ends SetUp before the mount and skips the test body; mounted_ is then
        // still false, so TearDown leaves the path alone.
        ASSERT_FALSE(mine.empty() || parent.empty() || mine == parent)
            << "the test needs a mount namespace of its own (the sealed network's); got " << mine << " beside "
            << parent;
        ASSERT_TRUE(cert_.ctx) << "could not make the test certificate";
        bundle_ = dir_ / "bundle.pem";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before it is mounted.
        std::ofstream(bundle_) << cert_.pem;
        ASSERT_EQ(::mount(bundle_.c_str(), kBundle, nullptr, MS_BIND, nullptr), 0) << "bind-mount " << kBundle;
        mounted_ = true;
    }
    void TearDown() override {
        // A lazy unmount succeeds even while something still has the file open. It runs before the
        // members are destroyed, so dir_ still exists at this point.
        if (mounted_) ::umount2(kBundle, MNT_DETACH);
    }

    TestCert cert_;
    TempDir dir_;
    std::string bundle_;
    bool mounted_ = false;
};

TEST_F(RedirectTls, DowngradesAndCredentialsBetweenSchemes) {
    DualServer s(cert_.ctx.get());
    ASSERT_GT(s.port(), 0);
    struct Case {
        const char* name;
        const char* scheme;
        const char* path;
        bool refuse;
        const char* error;  // or the answer's first line, and whether the credentials came along
        const char* arrived;
        bool kept;
    };
    // Host and port are equal in the four rows, so the scheme decides alone: credentials survive
    // https to https and are dropped in both directions of a change, also when the downgrade is
    // allowed.
    const Case cases[] = {
        {"https to http refused", "https", "/to-http", true, "redirect from https to http", "", false},
        {"https to http when allowed", "https", "/to-http", false, "", "scheme=http", false},
        {"https to https", "https", "/to-https", true, "", "scheme=https", true},
        {"http to https is no downgrade", "http", "/to-https", true, "", "scheme=https", false},
    };
    http::ClientOptions direct;
    direct.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };  // no proxy
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto o = direct;
        o.refuseHttpsToHttp = k.refuse;
        http::Client c(o);
        int before = s.plainEchoes();
        auto r = c.get(Context::background(), s.url(k.scheme, k.path),
                       {{"Authorization", "Bearer secret"}, {"Cookie", "sid=1"}});
        // An empty error text marks a row that should succeed.
        if (*k.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, tess::Error::Kind::Failed);
            EXPECT_EQ(r.error().text, k.error);
            EXPECT_EQ(s.plainEchoes(), before);  // nothing went out in the clear
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        // The newline is needed: without it "scheme=http" would also match an answer that begins
        // "scheme=https".
        EXPECT_THAT(r->body, ::testing::StartsWith(std::string(k.arrived) + "\n"));
        EXPECT_THAT(r->body, ::testing::HasSubstr(k.kept ? "Authorization=Bearer secret\nCookie=sid=1"
                                                         : "Authorization=-\nCookie=-"));
    }

    // The caller's own text replaces the default message of the refusal.
    auto o = direct;
    o.refuseHttpsToHttp = true;
    o.httpsToHttpText = "insecure redirect";
    http::Client custom(o);
    auto r = custom.get(Context::background(), s.url("https", "/to-http"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "insecure redirect");
}

}  // namespace
