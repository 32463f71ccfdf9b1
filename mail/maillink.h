// The transport under every mail session: one TCP connection with one deadline for the whole
// session, TLS from the first byte or switched on later, a cancel hook, and the six user sentences
// that every mail failure ends up as.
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

#include "shell/context.h"
#include "shell/error.h"

namespace tess {

// A mail failure. The kinds the sentences are chosen by; text is what Error() of the failure says.
struct MailError {
    enum class Kind {
        Failed,           // a network, TLS or protocol failure
        TimedOut,         // a deadline passed (the session's, the dial's or the context's)
        Cancelled,        // the caller's context was cancelled
        Imap,             // a refusal or farewell of the IMAP server
        Smtp,             // an SMTP reply other than the one the step expects
        NotEncrypted,     // no encryption on offer; nothing secret was sent
        LiteralTooLarge,  // a literal over the reader's limit
        EndOfInput,       // the connection ended inside a response
        User,             // a finished sentence for the user, with its cause
    };
    Kind kind = Kind::Failed;
    std::string text;
    // Imap: the status word in upper case, what followed it, and whether it answered the sign-in.
    // Smtp: the reply code and the reply's text.
    std::string status, serverText;
    bool login = false;
    // User: the kept cause (none when the sentence has none).
    std::shared_ptr<const MailError> cause;

    const std::string& message() const { return text; }
    // The cause of a User error, else nothing.
    const MailError* unwrap() const { return cause.get(); }
    // True when this error or any cause below it is of kind k.
    bool is(Kind k) const;
    // The error as the rest of the program carries it: a sentence is Failed with its text, unless
    // its cause is a cancellation, which stays one.
    Error error() const;

    static MailError failed(std::string t) { return {Kind::Failed, std::move(t), {}, {}, false, {}}; }
    static MailError timedOut(std::string t) { return {Kind::TimedOut, std::move(t), {}, {}, false, {}}; }
    static MailError imap(std::string status, std::string serverText, bool login = false);
    static MailError smtp(int code, std::string serverText);
    // A finished sentence for the user, with its cause when it has one.
    static MailError user(std::string sentence, std::optional<MailError> cause = std::nullopt);
    static MailError fromContext(const Error& e);
};

template <class T>
using MailResult = std::expected<T, MailError>;
using MailStatus = std::expected<void, MailError>;

inline std::unexpected<MailError> mailFailed(std::string t) { return std::unexpected(MailError::failed(std::move(t))); }

// "mail: the connection is not encrypted".
const MailError& errMailNotEncrypted();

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

// "host:port", or "[host]:port" for an IPv6 literal.
std::string mailAddress(std::string_view host, int port);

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

// " (text)" with the secret masked (also in base64), white space folded, at most 200 characters;
// "" when nothing is left.
std::string mailDetail(std::string_view text, std::string_view secret);
// The error, or a plain copy of it with the secret masked when its text holds the secret.
MailError mailCause(const MailError& err, std::string_view secret);
// The text with every occurrence of the secret, in clear or in base64, made "***".
std::string mailMask(std::string_view text, std::string_view secret);
// One of the six sentences for err (or none when there is no error).
std::optional<MailError> mailFail(const Ctx& ctx, const std::optional<MailError>& err, std::string_view host, int port,
                                  std::string_view secret);

}  // namespace tess
