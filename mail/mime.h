// MIME bodies: transfer encodings, media fields with RFC 2231 parameters, one walk over the part
// tree that sorts readable text from attachments, HTML to lines, and tidy text for the list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/mailtext.h"

namespace tess {

inline constexpr int kMailMaxDepth = 10;

// Decodes base64 and quoted-printable leniently; any other encoding gives the bytes unchanged.
std::string mailDecodeBody(std::string_view bytes, std::string_view encoding);

struct MailMedia {
    std::string type;                           // lower case; "" for an empty field
    std::map<std::string, std::string> params;  // lower-case names
};
MailMedia mailMedia(std::string_view field);

// "%" and two hexadecimal digits to that byte; every other byte as it is.
std::string mailPercent(std::string_view text);
// The value of parameter name (lower case) from (name, value) pairs with lower-case names, joined
// from its RFC 2231 pieces (name*, name*N, name*N*); nothing when the pairs hold no piece of it.
std::optional<std::string> mailJoinPieces(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          std::string_view name);

// One attachment (or a part that might be one).
struct MailPart {
    std::string path;  // the IMAP section ("1", "2.1") for parts known from the server's structure
    std::string media, name, disp, cid, encoding;
    int64_t size = 0;
    // The bytes as sent, a view into the walked message (which must outlive it); empty for parts
    // known only from the server's structure.
    std::string_view data;
    // The decoded bytes once someone decodes them (data then views them).
    std::string decoded;

    bool attached() const;
    int64_t decodedSize() const;
    std::string fileName() const;
};

struct MailParts {
    std::vector<std::string> plain, html, names;
    std::vector<MailPart> parts;
    // Decoded enclosed messages that parts may view into.
    std::vector<std::shared_ptr<const std::string>> held;

    // The readable text: the plain texts, else the HTML texts as lines.
    std::string text() const;
};

void mailWalk(const MailHeader& header, std::string_view body, int depth, MailParts& out);

std::string mailTidy(std::string_view text);
std::string mailHTMLText(std::string_view html);
std::string mailSnippet(std::string_view text);
// The extension in lower case without the dot, or "".
std::string mailExt(std::string_view name);
// NBSP to a blank; zero-width and soft characters removed.
std::string mailInvisible(std::string_view text);

}  // namespace tess
