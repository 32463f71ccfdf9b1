// Outgoing mail: the recipient check, the header encoders and the plain-text message that SMTP sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "mail/mailerror.h"
#include "mail/mailtext.h"

namespace tess {

// A bare address the program accepts: its last "@" neither first nor last, at most 254 bytes of
// printable ASCII, and none of < > " , ; and backslash.
bool mailAddressOK(std::string_view address);

// The recipient texts (each may hold several addresses, split by "," or ";") as parsed addresses,
// in order and without repeats (ignoring case; the first keeps its name), or a sentence for the user.
MailResult<std::vector<MailAddr>> mailRecipients(const std::vector<std::string>& texts);

// "=?UTF-8?B?...?=" words of at most 42 bytes of text each, never cut inside a character.
std::vector<std::string> mailEncodedWords(std::string_view text);
// The words joined by blanks, broken before a word that would pass column 78 (CRLF and one blank);
// column is where the first word starts.
std::string mailFold(size_t column, const std::vector<std::string>& words);
// The value of the Subject field.
std::string mailSubject(std::string_view subject);
// The value of the To field.
std::string mailToHeader(const std::vector<MailAddr>& recipients);
// "Mon, 07 Dec 2026 14:29:05 +0700" in the time's own offset.
std::string mailDateHeader(const Timestamp& t);

// The whole message, CRLF line ends: the header fields, an empty line and the body in
// quoted-printable (all ASCII) or base64.
std::string mailCompose(std::string_view from, const std::vector<MailAddr>& to, std::string_view subject,
                        std::string_view body, const Timestamp& date);

}  // namespace tess
