// The transport under every mail session: one TCP connection with one deadline for the whole
// session, TLS from the first byte or switched on later, and a cancel hook.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "mail/mailerror.h"

namespace tess {

// TLS settings for one server. The roots are always the system's (addSystemRoots; SSL_CERT_FILE honoured).
struct MailTLS {
    std::string serverName;           // SNI and the name the certificate must carry
    int minVersion = TLS1_2_VERSION;  // never lower
};

// Process-wide seams, set at start-up (tests point them elsewhere).
// Opens a TCP connection to "host:port" ("[v6]:port"); a connected, non-blocking, close-on-exec socket.
using MailDialFn = std::function<MailResult<int>(const Ctx&, const std::string& address)>;
MailDialFn& mailDial();
using MailTLSConfigFn = std::function<MailTLS(const std::string& host)>;
MailTLSConfigFn& mailTLSConfig();
// The default dial: every address of the name in turn, 15 s for the connect.
MailResult<int> mailDialTCP(const Ctx& ctx, const std::string& address);

class MailLink {
public:
    using Clock = std::chrono::steady_clock;

    ~MailLink();
    MailLink(const MailLink&) = delete;
    MailLink& operator=(const MailLink&) = delete;

    // Switches the connection to TLS for host; on failure the link is as before.
    MailStatus startTLS(const Ctx& ctx, const std::string& host);
    // Some bytes (at most n); 0 bytes is never returned: the end of input is EndOfInput.
    MailResult<size_t> read(char* buf, size_t n);
    MailStatus write(std::string_view bytes);
    // Removes the cancel hook; true when it had not run yet.
    bool stop();
    // Removes the hook, ends TLS, closes the socket. Harmless twice.
    void close();

    bool secure() const { return secure_; }
    // The read and write deadline; only the LOGOUT at the end moves it.
    void setDeadline(Clock::time_point at) { deadline_ = at; }
    Clock::time_point deadline() const { return deadline_; }

private:
    friend MailResult<std::unique_ptr<MailLink>> mailConnect(const Ctx&, const std::string&, int,
                                                             std::chrono::milliseconds, bool);
    MailLink() = default;
    // Waits for the socket to be ready for events, up to the deadline.
    MailStatus waitFor(short events);
    MailStatus tlsStep(int ret, const char* what);
    MailError ioError(const std::string& what, int err) const;
    bool closed() const;

    struct Shared;  // what the cancel hook shares with the link
    std::shared_ptr<Shared> sh_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    SSL_CTX* sslCtx_ = nullptr;
    bool secure_ = false;
    Clock::time_point deadline_{};
    Ctx ctx_;
    uint64_t hook_ = 0;
};

// Dials host:port, sets the session deadline (now + limit, or the context's when earlier), hooks the
// context so that its end shuts the socket, and starts TLS at once when implicitTLS.
MailResult<std::unique_ptr<MailLink>> mailConnect(const Ctx& ctx, const std::string& host, int port,
                                                  std::chrono::milliseconds limit, bool implicitTLS);

}  // namespace tess
