#include "mail/maillink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "mail/mime.h"
#include "shell/certs.h"
#include "shell/codec.h"
#include "shell/networds.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/text.h"
#include "shell/utf8.h"

namespace tess {

using namespace std::chrono_literals;

// ---- errors ---------------------------------------------------------------------------------------

bool MailError::is(Kind k) const {
    for (const MailError* e = this; e; e = e->unwrap())
        if (e->kind == k) return true;
    return false;
}

Error MailError::error() const {
    // A stopped operation still ends as a cancellation, with its sentence.
    if (kind == Kind::User) return is(Kind::Cancelled) ? Error{Error::Kind::Cancelled, text} : Error::failed(text);
    if (is(Kind::Cancelled)) return Error::cancelled();
    if (is(Kind::TimedOut)) return Error::timedOut(text);
    return Error::failed(text);
}

MailError MailError::imap(std::string status, std::string serverText, bool login) {
    MailError e;
    e.kind = Kind::Imap;
    e.text = "imap: " + status + " " + serverText;
    e.status = std::move(status);
    e.serverText = std::move(serverText);
    e.login = login;
    return e;
}

MailError MailError::smtp(int code, std::string serverText) {
    MailError e;
    e.kind = Kind::Smtp;
    e.status = std::to_string(code);
    e.text = e.status + " " + serverText;
    e.serverText = std::move(serverText);
    return e;
}

MailError MailError::user(std::string sentence, std::optional<MailError> cause) {
    MailError e;
    e.kind = Kind::User;
    e.text = std::move(sentence);
    if (cause) e.cause = std::make_shared<const MailError>(std::move(*cause));
    return e;
}

MailError MailError::fromContext(const Error& e) {
    if (e.isCancelled()) return {Kind::Cancelled, e.text, {}, {}, false, {}};
    if (e.isTimedOut()) return {Kind::TimedOut, e.text, {}, {}, false, {}};
    return failed(e.text);
}

const MailError& errMailNotEncrypted() {
    static const MailError e{MailError::Kind::NotEncrypted, "mail: the connection is not encrypted", {}, {}, false, {}};
    return e;
}

std::string mailAddress(std::string_view host, int port) {
    std::string h(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

// ---- seams ----------------------------------------------------------------------------------------

MailDialFn& mailDial() {
    static MailDialFn fn = mailDialTCP;
    return fn;
}

MailTLSConfigFn& mailTLSConfig() {
    static MailTLSConfigFn fn = [](const std::string& host) { return MailTLS{host, TLS1_2_VERSION}; };
    return fn;
}

namespace {

constexpr auto kDialLimit = 15s;
// Cancellation during a dial is seen at the latest after this long.
constexpr auto kDialSlice = 50ms;
constexpr const char* kStoppedText = "the connection was closed because the operation was stopped";

int pollMillis(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return int(std::clamp<long long>(ms, 0, INT_MAX));
}

// Splits "host:port" and "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
    if (!address.empty() && address[0] == '[') {
        auto close = address.find("]:");
        if (close == std::string::npos) return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return false;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    return !port.empty();
}

// One non-blocking connect, waited for in short slices so that the context can end it.
MailResult<int> connectOne(const Ctx& ctx, const addrinfo* ai, std::chrono::steady_clock::time_point until,
                           const std::string& address) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return mailFailed(netConnectFailed(address, errno));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        int err = errno;
        ::close(fd);
        return mailFailed(netConnectFailed(address, err));
    }
    for (;;) {
        if (auto e = ctx->err()) {
            ::close(fd);
            return std::unexpected(MailError::fromContext(*e));
        }
        auto left = until - std::chrono::steady_clock::now();
        if (left <= 0s) {
            ::close(fd);
            return std::unexpected(MailError::timedOut(netConnectFailed(address, ETIMEDOUT)));
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, pollMillis(std::min<std::chrono::steady_clock::duration>(left, kDialSlice)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        if (soErr == 0) return fd;
        ::close(fd);
        std::string text = netConnectFailed(address, soErr);
        if (soErr == ETIMEDOUT) return std::unexpected(MailError::timedOut(std::move(text)));
        return mailFailed(std::move(text));
    }
}

// OpenSSL writes to the socket with write(): a peer that went away must not raise SIGPIPE in the
// whole program. SIGPIPE is blocked on this thread for the call, and one it raised is taken back.
class QuietPipe {
public:
    QuietPipe() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE);
    }
    ~QuietPipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE)) {
            timespec zero{};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t set_, old_;
    bool wasPending_ = false;
};

}  // namespace

MailResult<int> mailDialTCP(const Ctx& ctx, const std::string& address) {
    std::string host, port;
    if (!splitAddress(address, host, port)) return mailFailed("the server address " + address + " has no port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
        return mailFailed(netLookupFailed(host, rc));
    auto until = std::chrono::steady_clock::now() + kDialLimit;
    if (auto d = ctx->deadline()) until = std::min(until, *d);
    MailResult<int> last = mailFailed("cannot find the server " + host + ": the name has no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        last = connectOne(ctx, ai, until, address);
        if (last || last.error().kind != MailError::Kind::Failed) break;
    }
    ::freeaddrinfo(res);
    return last;
}

// ---- the link -------------------------------------------------------------------------------------

// The hook only shuts the socket down (which wakes a blocked poll at once); closing stays with the
// owner, under the lock, so the hook never touches a descriptor number that was reused.
struct MailLink::Shared {
    std::mutex mu;
    int fd = -1;
    bool closed = false;
    bool fired = false;
};

MailResult<std::unique_ptr<MailLink>> mailConnect(const Ctx& ctx, const std::string& host, int port,
                                                  std::chrono::milliseconds limit, bool implicitTLS) {
    std::string address = mailAddress(host, port);
    auto fd = mailDial()(ctx, address);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<MailLink> link(new MailLink());
    link->fd_ = *fd;
    link->sh_ = std::make_shared<MailLink::Shared>();
    link->sh_->fd = *fd;
    auto deadline = MailLink::Clock::now() + limit;
    if (auto d = ctx->deadline()) deadline = std::min(deadline, *d);
    link->deadline_ = deadline;
    link->ctx_ = ctx;
    link->hook_ = ctx->onDone([sh = link->sh_] {
        std::lock_guard lock(sh->mu);
        sh->fired = true;
        if (!sh->closed) ::shutdown(sh->fd, SHUT_RDWR);
    });
    if (implicitTLS) {
        if (auto st = link->startTLS(ctx, host); !st) {
            link->close();
            return std::unexpected(st.error());
        }
    }
    return link;
}

MailLink::~MailLink() { close(); }

bool MailLink::stop() {
    if (!ctx_) return false;
    ctx_->removeOnDone(hook_);
    ctx_.reset();
    std::lock_guard lock(sh_->mu);
    return !sh_->fired;
}

void MailLink::close() {
    if (!sh_) return;
    stop();
    if (ssl_) {
        // close_notify once, without waiting for the peer's.
        if (secure_) {
            ERR_clear_error();
            QuietPipe quiet;
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (sslCtx_) {
        SSL_CTX_free(sslCtx_);
        sslCtx_ = nullptr;
    }
    std::lock_guard lock(sh_->mu);
    if (!sh_->closed) {
        sh_->closed = true;
        ::close(fd_);
    }
}

MailError MailLink::ioError(const std::string& what, int err) const {
    {
        std::lock_guard lock(sh_->mu);
        if (sh_->closed) return MailError::failed(what + ": " + netAlreadyClosed);
        if (sh_->fired) return MailError::failed(what + ": " + kStoppedText);
    }
    if (err == ETIMEDOUT) return MailError::timedOut(what + ": " + netErrnoWords(err));
    return MailError::failed(what + ": " + netErrnoWords(err));
}

bool MailLink::closed() const {
    std::lock_guard lock(sh_->mu);
    return sh_->closed;
}

MailStatus MailLink::waitFor(short events) {
    for (;;) {
        {
            std::lock_guard lock(sh_->mu);
            if (sh_->closed) return mailFailed(netAlreadyClosed);
        }
        auto left = deadline_ - Clock::now();
        if (left <= 0s) return std::unexpected(MailError::timedOut(netNoAnswer));
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, pollMillis(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ioError("waiting for the server", errno));
        if (n > 0) return {};
    }
}

MailStatus MailLink::tlsStep(int ret, const char* what) {
    int e = SSL_get_error(ssl_, ret);
    if (e == SSL_ERROR_WANT_READ) return waitFor(POLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT);
    if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        int err = errno;
        if (ret == 0 || err == 0) return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
        return std::unexpected(ioError(what, err));
    }
    unsigned long first = ERR_peek_error();
    if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
    }
    std::string detail = tlsQueueWords();
    {
        std::lock_guard lock(sh_->mu);
        if (sh_->fired) return std::unexpected(MailError::failed(std::string(what) + ": " + kStoppedText));
    }
    return mailFailed(std::string("the encrypted connection failed ") + what + ": " + (detail.empty() ? "the encryption failed" : detail));
}

MailStatus MailLink::startTLS(const Ctx& ctx, const std::string& host) {
    (void)ctx;  // the hook on the session's context already ends a handshake in progress
    MailTLS cfg = mailTLSConfig()(host);
    ERR_clear_error();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return mailFailed("the encryption could not be set up: " + tlsQueueWords());
    SSL_CTX_set_min_proto_version(c, std::max(cfg.minVersion, TLS1_2_VERSION));
    addSystemRoots(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL* s = SSL_new(c);
    auto failWith = [&](std::string text) -> MailStatus {
        if (s) SSL_free(s);
        SSL_CTX_free(c);
        return mailFailed(std::move(text));
    };
    if (!s) return failWith("the encryption could not be set up: " + tlsQueueWords());
    SSL_set_fd(s, fd_);
    // The name is always checked: an IP literal against the certificate's IP entries, a name
    // against its DNS entries (and sent as SNI).
    const std::string& name = cfg.serverName;
    unsigned char ipbuf[16];
    bool isIP = ::inet_pton(AF_INET, name.c_str(), ipbuf) == 1 || ::inet_pton(AF_INET6, name.c_str(), ipbuf) == 1;
    if (isIP) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) != 1)
            return failWith("the certificate cannot be checked against the address " + name);
    } else {
        if (name.empty() || SSL_set_tlsext_host_name(s, name.c_str()) != 1 || SSL_set1_host(s, name.c_str()) != 1)
            return failWith("the certificate cannot be checked against the server name " + name);
    }
    SSL* prevSsl = ssl_;
    SSL_CTX* prevCtx = sslCtx_;
    ssl_ = s;
    for (;;) {
        ERR_clear_error();
        int r;
        {
            QuietPipe quiet;
            r = SSL_connect(s);
        }
        if (r == 1) break;
        int e = SSL_get_error(s, r);
        MailStatus st;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            st = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
            if (st) continue;
        } else {
            long v = SSL_get_verify_result(s);
            if (v != X509_V_OK) {
                ERR_clear_error();
                st = mailFailed("the certificate of " + host + " was not accepted: " + certificateWords(v));
            } else {
                st = tlsStep(r, "during the handshake");
            }
        }
        ssl_ = prevSsl;
        sslCtx_ = prevCtx;
        SSL_free(s);
        SSL_CTX_free(c);
        return st;
    }
    if (prevSsl) SSL_free(prevSsl);
    if (prevCtx) SSL_CTX_free(prevCtx);
    sslCtx_ = c;
    secure_ = true;
    return {};
}

MailResult<size_t> MailLink::read(char* buf, size_t n) {
    // After close the descriptor number may already belong to someone else.
    if (closed()) return mailFailed(std::string("reading: ") + netAlreadyClosed);
    if (n == 0) return size_t(0);
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            int r;
            {
                QuietPipe quiet;
                r = SSL_read(ssl_, buf, int(std::min<size_t>(n, INT_MAX)));
            }
            if (r > 0) return size_t(r);
            if (auto st = tlsStep(r, "while reading"); !st) return std::unexpected(st.error());
            continue;
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r > 0) return size_t(r);
        if (r == 0) {
            std::lock_guard lock(sh_->mu);
            if (sh_->fired) return mailFailed(std::string("reading: ") + kStoppedText);
            return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ioError("reading", errno));
        if (auto st = waitFor(POLLIN); !st) return std::unexpected(st.error());
    }
}

MailStatus MailLink::write(std::string_view bytes) {
    if (closed()) return mailFailed(std::string("sending: ") + netAlreadyClosed);
    while (!bytes.empty()) {
        if (ssl_) {
            ERR_clear_error();
            int r;
            {
                QuietPipe quiet;
                r = SSL_write(ssl_, bytes.data(), int(std::min<size_t>(bytes.size(), INT_MAX)));
            }
            if (r > 0) {
                bytes.remove_prefix(size_t(r));
                continue;
            }
            if (auto st = tlsStep(r, "while sending"); !st) return st;
            continue;
        }
        ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (r >= 0) {
            bytes.remove_prefix(size_t(r));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(ioError("sending", errno));
        if (auto st = waitFor(POLLOUT); !st) return st;
    }
    return {};
}

// ---- sentences ------------------------------------------------------------------------------------

std::string mailMask(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out = replaceAll(text, secret, "***");
    // The secret in base64: alone (padded or not), or inside a longer base64 word such as an
    // AUTH PLAIN response; a word whose decoding holds the secret goes as a whole.
    for (auto form : {kBase64Std, kBase64StdRaw}) {
        std::string b = base64Encode(secret, form);
        if (!b.empty()) out = replaceAll(out, b, "***");
    }
    auto isB64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    };
    std::string masked;
    masked.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
        if (!isB64(out[i])) {
            masked += out[i++];
            continue;
        }
        size_t j = i;
        while (j < out.size() && isB64(out[j])) j++;
        std::string_view word(out.data() + i, j - i);
        if (word.size() >= 4 && mailDecodeBody(word, "base64").find(secret) != std::string::npos)
            masked += "***";
        else
            masked += word;
        i = j;
    }
    return masked;
}

std::string mailDetail(std::string_view text, std::string_view secret) {
    std::string t = mailMask(text, secret);
    t = std::string(trimASCII(foldSpace(t)));
    if (t.empty()) return "";
    if (runeCount(t) > 200) t = cutRunes(t, 200);
    return " (" + t + ")";
}

MailError mailCause(const MailError& err, std::string_view secret) {
    if (secret.empty()) return err;
    std::string masked = mailMask(err.text, secret);
    if (masked == err.text) return err;
    return MailError::failed(std::move(masked));
}

std::optional<MailError> mailFail(const Ctx& ctx, const std::optional<MailError>& err, std::string_view host, int port,
                                  std::string_view secret) {
    if (!err) return std::nullopt;
    if (err->is(MailError::Kind::User)) {
        for (const MailError* e = &*err; e; e = e->unwrap())
            if (e->kind == MailError::Kind::User) return *e;
    }
    MailError e = *err;
    if (ctx) {
        if (auto ce = ctx->err()) e = MailError::fromContext(*ce);
    }
    std::string msg;
    using K = MailError::Kind;
    const MailError* imapErr = nullptr;
    for (const MailError* x = &e; x; x = x->unwrap())
        if (x->kind == K::Imap) {
            imapErr = x;
            break;
        }
    if (e.is(K::NotEncrypted)) {
        msg = L("The mail server does not offer an encrypted connection, so the password was not sent.",
                "เซิร์ฟเวอร์อีเมลไม่รองรับการเชื่อมต่อแบบเข้ารหัส จึงไม่ได้ส่งรหัสผ่านออกไป");
    } else if (imapErr && imapErr->login) {
        msg = L("The mail server refused the sign-in. Check the email address and the password.",
                "เซิร์ฟเวอร์อีเมลไม่ยอมให้เข้าสู่ระบบ กรุณาตรวจสอบอีเมลและรหัสผ่าน") +
              mailDetail(imapErr->serverText, secret);
    } else if (imapErr) {
        msg = L("The mail server answered with an error.", "เซิร์ฟเวอร์อีเมลแจ้งข้อผิดพลาด") +
              mailDetail(imapErr->serverText, secret);
    } else if (e.is(K::Cancelled)) {
        msg = L("Cancelled.", "ยกเลิกแล้ว");
    } else if (e.is(K::TimedOut)) {
        msg = L("The mail server took too long to answer. Try again.", "เซิร์ฟเวอร์อีเมลตอบช้าเกินไป กรุณาลองใหม่");
    } else {
        std::string addr = mailAddress(host, port);
        msg = L("Could not connect to the mail server " + addr +
                    ". Check the server name, the port and your internet connection.",
                "เชื่อมต่อเซิร์ฟเวอร์อีเมล " + addr + " ไม่ได้ กรุณาตรวจสอบชื่อเซิร์ฟเวอร์ พอร์ต และการเชื่อมต่ออินเทอร์เน็ต") +
              mailDetail(e.text, secret);
    }
    MailError out;
    out.kind = K::User;
    out.text = std::move(msg);
    out.cause = std::make_shared<const MailError>(mailCause(e, secret));
    return out;
}

}  // namespace tess
