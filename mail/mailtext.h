// Mail bytes to text: character sets with a lean towards Thai, encoded words, header blocks,
// address lists, dates and the envelope of a message summary. Nothing here fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "mail/mailbox.h"

namespace tess {

// Canonical field name ("Content-Type") to its values in order.
struct MailHeader {
    std::map<std::string, std::vector<std::string>, std::less<>> fields;
    // The first value of the field (any letter case), "" when absent.
    std::string get(std::string_view name) const;
};

// One byte, one character: Latin (windows-1252 over ISO-8859-1) or Thai (TIS-620 / windows-874).
std::string mailSingleByte(std::string_view bytes, bool thai);
// The bytes decoded by a character-set label.
std::string mailCharset(std::string_view bytes, std::string_view label);
// The same, taking bytes that are already text as the result without a copy.
std::string mailCharsetOwned(std::string&& bytes, std::string_view label);
// The bytes less an incomplete UTF-8 sequence at their very end.
std::string_view mailCutTail(std::string_view bytes);
// RFC 2047 encoded words decoded (adjacent words joined); nothing when a word is malformed in a way
// that makes the whole value undecodable.
std::optional<std::string> mailDecodeWords(std::string_view value);
// One line of clean text from a raw header value.
std::string mailHeaderText(std::string_view raw);
std::string canonicalFieldName(std::string_view name);
MailHeader mailHeader(std::string_view bytes);
// Reads a header block up to its empty line; ok is false when a malformed line (or the end of the
// bytes) ended it first. end is where the body begins: after the empty line, at the malformed line,
// or at the end.
MailHeader mailHeaderBlock(std::string_view bytes, bool& ok, size_t& end);
struct MailSplitResult {
    MailHeader header;
    std::string_view body;
};
// A message: its header block and the body after it (an mbox "From " line before it passed over).
MailSplitResult mailSplit(std::string_view bytes);
// The same for a part of a multipart body, which has no "From " line.
MailSplitResult mailSplitPart(std::string_view bytes);

struct MailAddr {
    std::string name;  // decoded display name
    std::string address;
};
// An RFC 5322 address list; nothing when it does not parse (raw bytes that are not UTF-8 included).
std::optional<std::vector<MailAddr>> mailAddressList(std::string_view field);
// An RFC 5322 date with the sender's offset kept.
std::optional<Timestamp> mailDate(std::string_view field);
// An IMAP INTERNALDATE ("7-Dec-2026 09:00:00 +0700").
std::optional<Timestamp> imapDate(std::string_view text);

// Account, UID, subject, sender, recipients and date; Seen, Flagged and Snippet are left alone.
MailMessage mailEnvelope(std::string_view account, uint32_t uid, const MailHeader& h, std::string_view internalDate);

}  // namespace tess
