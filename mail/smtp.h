// Our own SMTP client over the mail link: replies read with hard limits, EHLO (HELO when refused),
// STARTTLS with a fresh reader, AUTH PLAIN only over TLS, BODY=8BITMIME and SMTPUTF8 when offered,
// and the message dot-stuffed. Sending is one connection per message, never retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/timestamp.h"
#include "mail/imap.h"
#include "mail/mailbox.h"
#include "mail/maillink.h"

namespace tess {

inline constexpr size_t kSMTPLineLimit = 2048;  // bytes of one reply line
inline constexpr size_t kSMTPReplyLines = 128;  // lines of one reply

// One reply: its code and the text of each line (after the code and its separator).
struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;
    // The lines joined by line feeds.
    std::string text() const;
};

// Reads one whole reply. A malformed line, a continuation with another code, a line or a reply
// over its limit end the session with an error.
MailResult<SmtpReply> smtpReadReply(MailReader& r);

// What the client knows of the server when it signs in.
struct SmtpServerInfo {
    std::string name;               // the host as the account gives it
    bool tls = false;               // the connection is encrypted
    std::vector<std::string> auth;  // the mechanisms the server lists
};

// The one sign-in mechanism: the password goes only over TLS.
struct mailPlainAuth {
    std::string user, pass;
    // "PLAIN" and the initial response (NUL, user, NUL, password); errMailNotEncrypted without TLS.
    MailResult<std::pair<std::string, std::string>> Start(const SmtpServerInfo& info) const;
    // The server's challenge: an error when it asks for more, else nothing to send.
    MailStatus Next(std::string_view challenge, bool more) const;
};

// Sends the message to the bare addresses with the account's SMTP server and sign-in. The error is
// a sentence for the user where this dialogue made one, otherwise the failure as it came.
MailStatus smtpSend(const Ctx& ctx, const std::vector<std::string>& to, std::string_view message,
                    const MailAccount& account);

// The whole send after the account is known: the recipients checked, a blank message refused, the
// message composed at now, sent, and any failure made a sentence for the user (mailFail).
MailStatus mailSendMessage(const Ctx& ctx, const MailAccount& account, const std::vector<std::string>& recipients,
                           std::string_view subject, std::string_view body, const Timestamp& now);

}  // namespace tess
