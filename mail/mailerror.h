// A mail failure, its kinds, and the six user sentences that every mail failure ends up as, with the
// secret masked out of what the server said.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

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

// "host:port", or "[host]:port" for an IPv6 literal.
std::string mailAddress(std::string_view host, int port);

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
