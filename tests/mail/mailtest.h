// What the mail tests share: the test certificates, a scripted IMAP peer on loopback (plain or TLS
// with the test CA) that records what the client sent, and the context helpers.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/settings.h"
#include "support/eventually.h"
#include "support/known_peers.h"

namespace mailtest {

using namespace std::chrono_literals;

inline const std::string kThai = "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5";  // สวัสดี

// The test CA and certificates, made once per build tree (support::sharedCertDir).
inline const std::string& certDir() {
    static const std::string dir = [] {
        std::string why;
        std::string d = support::sharedCertDir(&why);
        if (d.empty()) ADD_FAILURE() << why;
        return d;
    }();
    return dir;
}

// Makes OpenSSL's default roots the test CA alone (the mail code loads no other roots).
inline void trustCA(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }
inline void trustTestCA() { trustCA(certDir() + "/ca.pem"); }

// The store's sync runs on its own thread.
using support::eventually;

// Settings (the sentence language) live in a data folder of the test's own; English unless a test
// asks for Thai.
class LangTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("mailtest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("TESSARINE_DATA_DIR", dir_.c_str(), 1);
        tess::resetSettingsForTest();
        english();
    }
    void TearDown() override {
        tess::resetSettingsForTest();
        std::filesystem::remove_all(dir_);
    }
    static void english() {
        tess::updateSettings([](tess::Settings& s) { s.Lang = "en"; });
    }
    static void thai() {
        tess::updateSettings([](tess::Settings& s) { s.Lang = "th"; });
    }
    std::filesystem::path dir_;
};

// One accepted connection of the scripted peer.
class PeerConn {
public:
    PeerConn(int fd, std::string* log, std::mutex* mu) : fd_(fd), log_(log), mu_(mu) {}
    ~PeerConn() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    // Sends bytes as they are.
    bool send(std::string_view s) {
        while (!s.empty()) {
            long n = ssl_ ? SSL_write(ssl_, s.data(), int(s.size())) : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(size_t(n));
        }
        return true;
    }
    // One line without its CR LF; nothing when the client closed.
    std::optional<std::string> line() {
        std::string out;
        for (;;) {
            char c;
            if (!readByte(c)) return out.empty() ? std::nullopt : std::optional<std::string>(out);
            record(std::string_view(&c, 1));
            if (c == '\n') break;
            out += c;
        }
        while (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
    }
    std::optional<std::string> bytes(size_t n) {
        std::string out;
        while (out.size() < n) {
            char c;
            if (!readByte(c)) return std::nullopt;
            out += c;
        }
        record(out);
        return out;
    }
    // Reads a command line; its tag (the first word) for the answer, "" when the client closed.
    std::string command(std::string* whole = nullptr) {
        auto l = line();
        if (!l) return "";
        if (whole) *whole = *l;
        return l->substr(0, l->find(' '));
    }
    // Waits until the client closes (or gives up after a bound).
    void drain() {
        while (line()) {}
    }
    bool startTLS(const std::string& certName = "server") {
        ctx_ = SSL_CTX_new(TLS_server_method());
        std::string dir = certDir();
        if (SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/" + certName + ".crt").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/" + certName + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }
    int fd() const { return fd_; }
    // Bytes already read from the socket that the script has not taken.
    size_t pending() const { return have_ - used_; }

private:
    bool readByte(char& c) {
        if (have_ == used_) {
            long n = ssl_ ? SSL_read(ssl_, buf_, sizeof buf_) : ::recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return false;
            have_ = size_t(n);
            used_ = 0;
        }
        c = buf_[used_++];
        return true;
    }
    void record(std::string_view s) {
        std::lock_guard lock(*mu_);
        *log_ += s;
    }
    int fd_;
    std::string* log_;
    std::mutex* mu_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    char buf_[4096];
    size_t have_ = 0, used_ = 0;
};

// A peer on 127.0.0.1 (a free port, or the one given) that serves one connection with a script.
class ScriptPeer {
public:
    using Script = std::function<void(PeerConn&)>;
    explicit ScriptPeer(Script script, int port = 0, bool implicitTLS = false, std::string cert = "server") {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "the scripted peer cannot listen on port " << port;
            return;
        }
        port_ = ntohs(a.sin_port);
        std::string certCopy = cert;
        if (implicitTLS) certDir();  // made before the thread starts
        thread_ = std::thread([this, script = std::move(script), implicitTLS, certCopy] {
            // A client that went away must not end the test binary (SIGPIPE from SSL_write).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0 || stopping_) return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            conn_.store(fd);
            {
                PeerConn c(fd, &received_, &mu_);
                if (!implicitTLS || c.startTLS(certCopy)) script(c);
            }
            ::shutdown(fd, SHUT_RDWR);
            finished_ = true;
        });
    }
    ~ScriptPeer() {
        stopping_ = true;
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (int fd = conn_.load(); fd >= 0) ::close(fd);
        if (listen_ >= 0) ::close(listen_);
    }
    int port() const { return port_; }
    // Everything the client sent (after TLS: decrypted).
    std::string received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Waits for the script to end (the client closed or the script returned).
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stopping_{false}, finished_{false};
    std::mutex mu_;
    std::string received_;
    std::thread thread_;
};

}  // namespace mailtest
