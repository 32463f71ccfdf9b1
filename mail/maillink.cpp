/*
 * Opens one mail connection and moves bytes over it, in clear or through TLS. mailConnect dials by
 * way of a replaceable function, gives the session one fixed deadline and hangs a hook on the
 * context that shuts the socket down when the context ends. TLS starts at once or later on the
 * same socket, and read and write use it as soon as it is there. Both try the operation first and
 * wait in waitFor when the socket is not ready, so the deadline bounds their waits. The hook and
 * the link share the descriptor and two flags under a lock.
 */
#include "mail/maillink.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "net/networds.h"
#include "os/certs.h"
#include "os/net.h"

namespace tess {

using namespace std::chrono_literals;

// ---- seams ----------------------------------------------------------------------------------------

MailDialFn& mailDial() {
    // Handed out by reference so that another dial function can be put in its place. No lock
    // guards it, so replace it before connections are being opened.
    static MailDialFn fn = mailDialTCP;
    return fn;
}

// The function chooses the name the certificate is checked against and the lowest TLS version;
// startTLS raises a version below 1.2 to 1.2.
MailTLSConfigFn& mailTLSConfig() {
    static MailTLSConfigFn fn = [](const std::string& host) { return MailTLS{host, TLS1_2_VERSION}; };
    return fn;
}

namespace {

constexpr auto kDialLimit = 15s;
// Cancellation during a dial is seen at the latest after this long.
constexpr auto kDialSlice = 50ms;
constexpr const char* kStoppedText = "the connection was closed because the operation was stopped";

// Rounds up, so that 0.4 ms left waits 1 ms instead of spinning with 0. The lower clamp matters
// because a negative timeout makes poll wait without end.
int pollMillis(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return int(std::clamp<long long>(ms, 0, INT_MAX));
}

// Splits "host:port" and "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
    if (!address.empty() && address[0] == '[') {
        // For "[::1]:993" close is 4, so the host is the three characters "::1" and the port
        // starts two places after the bracket.
        auto close = address.find("]:");
        if (close == std::string::npos) return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        // The last colon is the divider, as the port stands at the end.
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
    // The descriptor belongs to this function until it is returned; each failing path below closes
    // it first.
    int fd = net::openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) return mailFailed(netConnectFailed(address, net::lastError()));
    if (net::connectSocket(fd, ai->ai_addr, socklen_t(ai->ai_addrlen)) == 0) return fd;
    if (int err = net::lastError(); !net::inProgress(err)) {
        net::closeSocket(fd);
        return mailFailed(netConnectFailed(address, err));
    }
    for (;;) {
        // Looked at before each slice, so a cancellation is reported with its own kind rather than
        // as a failed connect.
        if (auto e = ctx->err()) {
            net::closeSocket(fd);
            return std::unexpected(MailError::fromContext(*e));
        }
        auto left = until - std::chrono::steady_clock::now();
        if (left <= 0s) {
            net::closeSocket(fd);
            return std::unexpected(MailError::timedOut(netConnectFailed(address, ETIMEDOUT)));
        }
        int n =
            net::pollSocket(fd, POLLOUT, pollMillis(std::min<std::chrono::steady_clock::duration>(left, kDialSlice)));
        if (n < 0 && net::interrupted(net::lastError())) continue;
        // Zero means that the slice ran out, not the dial; the loop then checks the context and
        // the time limit again.
        if (n == 0) continue;
        // A writable socket means that the connect has finished, well or badly. The socket's
        // pending error tells which.
        int soErr = n < 0 ? net::lastError() : net::socketError(fd);
        if (soErr == 0) return fd;
        net::closeSocket(fd);
        std::string text = netConnectFailed(address, soErr);
        if (net::timedOut(soErr)) return std::unexpected(MailError::timedOut(std::move(text)));
        return mailFailed(std::move(text));
    }
}

}  // namespace

MailResult<int> mailDialTCP(const Ctx& ctx, const std::string& address) {
    std::string host, port;
    if (!splitAddress(address, host, port)) return mailFailed("the server address " + address + " has no port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = net::lookup(host.c_str(), port.c_str(), &hints, &res); rc != 0)
        return mailFailed(netLookupFailed(host, rc));
    // The limit starts after the name lookup and is shared by all addresses; an earlier context
    // deadline shortens it.
    auto until = std::chrono::steady_clock::now() + kDialLimit;
    if (auto d = ctx->deadline()) until = std::min(until, *d);
    // This answer stands if the lookup succeeds but its list is empty.
    MailResult<int> last = mailFailed("cannot find the server " + host + ": the name has no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        last = connectOne(ctx, ai, until, address);
        // Only a plain failure, such as a refused connection, moves on to the next address. A
        // cancellation or a time-out ends the dial.
        if (last || last.error().kind != MailError::Kind::Failed) break;
    }
    net::freeLookup(res);
    return last;
}

// ---- the link -------------------------------------------------------------------------------------

// The hook only shuts the socket down (which wakes a blocked poll at once); closing stays with the
// owner, under the lock, so the hook never touches a descriptor number that was reused.
struct MailLink::Shared {
    std::mutex mu;
    // The hook's own copy of the number, so that it needs no access to the link.
    int fd = -1;
    // Set under the lock together with the closing of the socket; from then on the hook leaves the
    // number alone.
    bool closed = false;
    // Tells a stop by the context from a failure of the network, which look alike in the result of
    // a read or write.
    bool fired = false;
};

MailResult<std::unique_ptr<MailLink>> mailConnect(const Ctx& ctx, const std::string& host, int port,
                                                  std::chrono::milliseconds limit, bool implicitTLS) {
    std::string address = mailAddress(host, port);
    auto fd = mailDial()(ctx, address);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<MailLink> link(new MailLink());
    // From here the link owns the descriptor. With sh_ set as well, the destructor closes it on
    // any way out.
    link->fd_ = *fd;
    link->sh_ = std::make_shared<MailLink::Shared>();
    link->sh_->fd = *fd;
    // One absolute deadline for the session, not a limit for each call. It counts from the end of
    // the dial and is cut to the context's deadline if that is earlier.
    auto deadline = MailLink::Clock::now() + limit;
    if (auto d = ctx->deadline()) deadline = std::min(deadline, *d);
    link->deadline_ = deadline;
    link->ctx_ = ctx;
    // Captures the shared state and not the link, so the hook has valid memory even if it runs
    // while the link is being destroyed.
    link->hook_ = ctx->onDone([sh = link->sh_] {
        std::lock_guard lock(sh->mu);
        sh->fired = true;
        if (!sh->closed) net::shutdownSocket(sh->fd);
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

// Separates the link from its context without closing it. True means that the hook had not fired;
// a second call returns false because ctx_ is already gone.
bool MailLink::stop() {
    if (!ctx_) return false;
    ctx_->removeOnDone(hook_);
    ctx_.reset();
    std::lock_guard lock(sh_->mu);
    return !sh_->fired;
}

void MailLink::close() {
    // Without shared state there is no socket to close. Repeated calls do no harm: the pointers
    // are cleared and the closed flag is tested below.
    if (!sh_) return;
    stop();
    // TLS is ended before the socket is closed, since SSL_shutdown still writes through the
    // descriptor. It runs only after a completed handshake, which secure_ records.
    if (ssl_) {
        // close_notify once, without waiting for the peer's.
        if (secure_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (sslCtx_) {
        SSL_CTX_free(sslCtx_);
        sslCtx_ = nullptr;
    }
    // Closing and setting the flag under one lock means that the hook either finds a live
    // descriptor or sees closed.
    std::lock_guard lock(sh_->mu);
    if (!sh_->closed) {
        sh_->closed = true;
        net::closeSocket(fd_);
    }
}

MailError MailLink::ioError(const std::string& what, int err) const {
    {
        // Causes on this side are named first. After the hook's shutdown the system error
        // describes only a broken connection and would hide the reason.
        std::lock_guard lock(sh_->mu);
        if (sh_->closed) return MailError::failed(what + ": " + netAlreadyClosed);
        if (sh_->fired) return MailError::failed(what + ": " + kStoppedText);
    }
    if (net::timedOut(err)) return MailError::timedOut(what + ": " + netErrnoWords(err));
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
        // Worked out again on each pass from the fixed deadline, so interrupted polls do not
        // lengthen the wait.
        auto left = deadline_ - Clock::now();
        if (left <= 0s) return std::unexpected(MailError::timedOut(netNoAnswer));
        int n = net::pollSocket(fd_, events, pollMillis(left));
        int err = n < 0 ? net::lastError() : 0;
        if (n < 0 && net::interrupted(err)) continue;
        if (n < 0) return std::unexpected(ioError("waiting for the server", err));
        // Any event counts as ready, an error or a hang-up too; the caller's next read or write
        // then reports what happened.
        if (n > 0) return {};
    }
}

// Turns an unsuccessful SSL call into "try the same call again" (success) or an error. It must
// follow that call directly, because SSL_get_error depends on the thread's error queue and the
// system error.
MailStatus MailLink::tlsStep(int ret, const char* what) {
    int e = SSL_get_error(ssl_, ret);
    // The direction comes from TLS and not from the caller: a read may have to wait for writing,
    // and a write for reading, while TLS exchanges messages of its own.
    if (e == SSL_ERROR_WANT_READ) return waitFor(POLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT);
    if (e == SSL_ERROR_ZERO_RETURN)
        return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
    // With nothing in the queue the system error decides. If there is none either, the peer
    // dropped the connection without close_notify, which counts as the end of input.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        int err = net::lastError();
        if (ret == 0 || err == 0)
            return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
        return std::unexpected(ioError(what, err));
    }
    unsigned long first = ERR_peek_error();
    // OpenSSL can also report the same abrupt end as a protocol error with this reason, so it is
    // given the same kind here.
    if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
    }
    std::string detail = tlsQueueWords();
    {
        // A shutdown by the hook can surface as a TLS failure, so the stop is named instead.
        std::lock_guard lock(sh_->mu);
        if (sh_->fired) return std::unexpected(MailError::failed(std::string(what) + ": " + kStoppedText));
    }
    return mailFailed(std::string("the encrypted connection failed ") + what + ": " +
                      (detail.empty() ? "the encryption failed" : detail));
}

MailStatus MailLink::startTLS(const Ctx& ctx, const std::string& host) {
    (void)ctx;  // the hook on the session's context already ends a handshake in progress
    MailTLS cfg = mailTLSConfig()(host);
    ERR_clear_error();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return mailFailed("the encryption could not be set up: " + tlsQueueWords());
    SSL_CTX_set_min_proto_version(c, std::max(cfg.minVersion, TLS1_2_VERSION));
    addSystemRoots(c);
    // Makes the handshake fail when the certificate chain does not verify; the loop below reads
    // the reason from the verify result.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL* s = SSL_new(c);
    // Frees what has been made so far and leaves the link's current ssl_ and sslCtx_ untouched. It
    // serves only the steps before the handshake.
    auto failWith = [&](std::string text) -> MailStatus {
        if (s) SSL_free(s);
        SSL_CTX_free(c);
        return mailFailed(std::move(text));
    };
    if (!s) return failWith("the encryption could not be set up: " + tlsQueueWords());
    // The SSL object does not take over the descriptor: SSL_free leaves the socket open, and
    // close() remains its one owner.
    SSL_set_fd(s, fd_);
    // The name is always checked: an IP literal against the certificate's IP entries, a name
    // against its DNS entries (and sent as SNI).
    const std::string& name = cfg.serverName;
    // Sixteen bytes hold an IPv6 address. The parsed bytes are not used, only whether parsing
    // succeeded.
    unsigned char ipbuf[16];
    bool isIP = ::inet_pton(AF_INET, name.c_str(), ipbuf) == 1 || ::inet_pton(AF_INET6, name.c_str(), ipbuf) == 1;
    if (isIP) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) != 1)
            return failWith("the certificate cannot be checked against the address " + name);
    } else {
        // The empty name must be refused first, because SSL_set1_host with an empty name turns the
        // name check off instead of failing.
        if (name.empty() || SSL_set_tlsext_host_name(s, name.c_str()) != 1 || SSL_set1_host(s, name.c_str()) != 1)
            return failWith("the certificate cannot be checked against the server name " + name);
    }
    // The new session is put in place early because tlsStep works on ssl_; the old pointers are
    // kept to be restored if the handshake fails.
    SSL* prevSsl = ssl_;
    SSL_CTX* prevCtx = sslCtx_;
    ssl_ = s;
    for (;;) {
        // SSL_get_error looks at the queue, so an entry left from earlier work would be taken for
        // a failure of this call.
        ERR_clear_error();
        int r = SSL_connect(s);
        if (r == 1) break;
        int e = SSL_get_error(s, r);
        MailStatus st;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            st = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
            if (st) continue;
        } else {
            // A rejected certificate is told apart from other handshake failures, so that the
            // message can say why it was refused.
            long v = SSL_get_verify_result(s);
            if (v != X509_V_OK) {
                ERR_clear_error();
                st = mailFailed("the certificate of " + host + " was not accepted: " + certificateWords(v));
            } else {
                st = tlsStep(r, "during the handshake");
            }
        }
        // The members are put back before the new objects are freed, so close() and the destructor
        // do not meet freed pointers.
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

// Returns as soon as some bytes are there, possibly fewer than n. Zero comes back only for n == 0;
// the end of the connection is an EndOfInput error.
MailResult<size_t> MailLink::read(char* buf, size_t n) {
    // After close the descriptor number may already belong to someone else.
    if (closed()) return mailFailed(std::string("reading: ") + netAlreadyClosed);
    if (n == 0) return size_t(0);
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            // SSL_read takes an int, so a larger request is cut to INT_MAX.
            int r = SSL_read(ssl_, buf, int(std::min<size_t>(n, INT_MAX)));
            if (r > 0) return size_t(r);
            if (auto st = tlsStep(r, "while reading"); !st) return std::unexpected(st.error());
            continue;
        }
        long r = net::recvSome(fd_, buf, n);
        if (r > 0) return size_t(r);
        // Zero comes from the peer's close as well as from the hook's own shutdown; the flag tells
        // them apart.
        if (r == 0) {
            std::lock_guard lock(sh_->mu);
            if (sh_->fired) return mailFailed(std::string("reading: ") + kStoppedText);
            return std::unexpected(MailError{MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}});
        }
        int err = net::lastError();
        if (net::interrupted(err)) continue;
        if (!net::wouldBlock(err)) return std::unexpected(ioError("reading", err));
        if (auto st = waitFor(POLLIN); !st) return std::unexpected(st.error());
    }
}

// Sends everything or returns an error. After an error part of the bytes may already have gone
// out, so the same call cannot simply be repeated.
MailStatus MailLink::write(std::string_view bytes) {
    if (closed()) return mailFailed(std::string("sending: ") + netAlreadyClosed);
    while (!bytes.empty()) {
        if (ssl_) {
            ERR_clear_error();
            // When OpenSSL asks for a retry it expects the same buffer and length. bytes shrinks
            // only after a successful write, so the repeated call matches.
            int r = SSL_write(ssl_, bytes.data(), int(std::min<size_t>(bytes.size(), INT_MAX)));
            if (r > 0) {
                bytes.remove_prefix(size_t(r));
                continue;
            }
            if (auto st = tlsStep(r, "while sending"); !st) return st;
            continue;
        }
        long r = net::sendSome(fd_, bytes.data(), bytes.size());
        if (r >= 0) {
            // A send may take only part of the data; the loop goes on with the rest.
            bytes.remove_prefix(size_t(r));
            continue;
        }
        int err = net::lastError();
        if (net::interrupted(err)) continue;
        if (!net::wouldBlock(err)) return std::unexpected(ioError("sending", err));
        if (auto st = waitFor(POLLOUT); !st) return st;
    }
    return {};
}

}  // namespace tess
