// The system's roots on Windows, under Wine: a loopback TLS server with a certificate from the test CA
// (tests/peers/mkcerts.sh), reached the way mail TLS reaches its server (OpenSSL on our own socket) and
// the way HTTPS does (libcurl), with the CA trusted through SSL_CERT_FILE, through the user's root
// store, or not at all. Prints one line per check; the exit code is the number of failures.
//   certs_test.exe CERT_FOLDER   (holding ca.pem, server.crt, server.key)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "os/certs.h"
#include "os/win32.h"

#include <wincrypt.h>

namespace {

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
    std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what.c_str(), detail.empty() ? "" : " -- ", detail.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

std::string sslErrors() {
    std::string out;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        out += out.empty() ? buf : std::string("; ") + buf;
    }
    return out;
}

// Answers every connection with a TLS handshake and one short HTTP reply, until stopped.
class TlsServer {
public:
    TlsServer(const std::string& dir) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, (dir + "\\server.crt").c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, (dir + "\\server.key").c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        ok_ = ok_ && listen_ != INVALID_SOCKET && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listen_, 8) == 0 && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        stop_ = true;
        ::closesocket(listen_);
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            SOCKET s = ::accept(listen_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, int(s));
            if (SSL_accept(ssl) == 1) {
                std::string req;
                char buf[1024];
                while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, size_t(n));
                }
                if (!req.empty()) {
                    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                    SSL_write(ssl, reply, int(sizeof reply - 1));
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
            ::closesocket(s);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    SOCKET listen_ = INVALID_SOCKET;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The mail code's way: OpenSSL on a socket of our own, the name checked.
std::string handshake(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(u_short(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return "cannot connect";
    }
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    tess::addSystemRoots(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, int(s));
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    std::string err;
    if (SSL_connect(ssl) != 1) {
        long v = SSL_get_verify_result(ssl);
        err = v != X509_V_OK ? X509_verify_cert_error_string(v) : sslErrors();
        if (err.empty()) err = "handshake failed";
    } else {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(c);
    ::closesocket(s);
    ERR_clear_error();
    return err;
}

// The HTTP client's way: libcurl given no bundle of its own.
std::string fetch(int port) {
    CURL* e = curl_easy_init();
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    std::string resolve = "localhost:" + std::to_string(port) + ":127.0.0.1";
    curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, hosts);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    tess::curlSystemRoots(e);
    CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    curl_slist_free_all(hosts);
    return rc == CURLE_OK ? "" : std::string(curl_easy_strerror(rc)) + ": " + errbuf;
}

std::vector<unsigned char> derOf(const std::string& pemFile) {
    std::vector<unsigned char> der;
    BIO* b = BIO_new_file(pemFile.c_str(), "r");
    X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    if (x) {
        int n = i2d_X509(x, nullptr);
        der.resize(size_t(n));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    BIO_free(b);
    return der;
}

// The CA placed in one of the user's stores for the length of one case.
class InStore {
public:
    InStore(const wchar_t* name, const std::vector<unsigned char>& der) {
        if (!name) return;
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
        // Committed at once: another opening of the store sees the registry, not this handle's copy.
        if (store_ && ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, &cert_))
            ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~InStore() {
        if (cert_ && ::CertDeleteCertificateFromStore(cert_))
            ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        if (store_) ::CertCloseStore(store_, 0);
    }
    bool placed(const wchar_t* name) const { return !name || cert_; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::printf("usage: certs_test.exe CERT_FOLDER\n");
        return 100;
    }
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string dir = tess::narrow(argv[1]);
    const std::string caFile = dir + "\\ca.pem";
    const auto caDer = derOf(caFile);
    check(!caDer.empty(), "the test CA is read", caFile);
    ::SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);

    // The store is read at all: Wine's root store holds the host's public roots.
    {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        tess::addSystemRoots(c);
        int roots = 0;
        STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(c));
        for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
            if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
                x && (X509_get_extension_flags(x) & EXFLAG_SS))
                ++roots;
        check(roots > 0, "the certificate store's roots are added", std::to_string(roots) + " self-signed roots");
        SSL_CTX_free(c);
    }

    TlsServer server(dir);
    check(server.ok(), "the loopback TLS server runs", sslErrors());
    if (!server.ok()) return failures;

    struct Case {
        const char* name;
        bool certFile;         // SSL_CERT_FILE names the test CA
        const wchar_t* store;  // the user's store the CA is placed in, or none
        bool trusted;
    } cases[] = {
        {"the CA trusted through SSL_CERT_FILE", true, nullptr, true},
        {"the CA trusted nowhere", false, nullptr, false},
        {"the CA among the user's trusted roots", false, L"ROOT", true},
        // A self-signed certificate among the intermediates is not a root.
        {"the CA among the user's intermediate authorities only", false, L"CA", false},
    };
    for (const Case& k : cases) {
        ::SetEnvironmentVariableW(L"SSL_CERT_FILE", k.certFile ? tess::widen(caFile).c_str() : nullptr);
        InStore placed(k.store, caDer);
        if (!placed.placed(k.store)) {
            check(false, std::string(k.name) + ": the CA is placed in the store");
            continue;
        }
        std::string mail = handshake(server.port());
        check(mail.empty() == k.trusted,
              std::string(k.name) + ": TLS on our own socket " + (k.trusted ? "verifies" : "is refused"), mail);
        std::string https = fetch(server.port());
        check(https.empty() == k.trusted, std::string(k.name) + ": HTTPS " + (k.trusted ? "verifies" : "is refused"),
              https);
    }
    ::SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);
    curl_global_cleanup();
    return failures;
}
