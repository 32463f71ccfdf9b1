// Header blocks, the split of a message into header and body, and the envelope of a summary.
#include "mail/mailtext.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/startup.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"

namespace tess {

namespace {

// Takes an unsigned byte so that values from 0x80 up compare as large numbers and are refused as
// part of a field name.
bool isTokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so raw UTF-8 in a value is kept. Control characters other than tab, and
// DEL, make the line malformed.
bool validValueByte(unsigned char c) { return c >= 0x80 || c == '\t' || (c >= 0x20 && c < 0x7F); }

// Takes off spaces and tabs but no CR, so a stray CR stays in the value and validValueByte refuses
// it.
std::string_view trimSpTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The next line of s at pos without its LF and a CR before it; pos moves past the LF.
std::string_view nextLine(std::string_view s, size_t& pos) {
    // pos must not be past the end of s. A last line without LF runs to the end and leaves pos at
    // s.size(), which is how the reading loop sees the end. The result is a view into s.
    size_t lf = s.find('\n', pos);
    size_t end = lf == std::string_view::npos ? s.size() : lf;
    std::string_view line = s.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? s.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// ---- header blocks ------------------------------------------------------------------------------------

std::string canonicalFieldName(std::string_view name) {
    // Gives each field one spelling, so storing and looking up agree whatever the letter case:
    // "mESSAGE-id" becomes "Message-Id".
    std::string out(name);
    bool upper = true;
    for (auto& ch : out) {
        if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (!upper && ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        upper = ch == '-';
    }
    return out;
}

// Returns the first value when a field is repeated. An absent field and an empty one both give "".
std::string MailHeader::get(std::string_view name) const {
    auto it = fields.find(canonicalFieldName(name));
    if (it == fields.end() || it->second.empty()) return "";
    return it->second.front();
}

// Reads a header block from bytes up to its empty line. A malformed line ends it early (ok false):
// the body then begins at that line, so the text after it is still there. Lines of white space
// before the first field continue nothing and are passed over.
MailHeader mailHeaderBlock(std::string_view bytes, bool& ok, size_t& end) {
    MailHeader h;
    ok = true;
    size_t pos = 0;
    while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\t')) nextLine(bytes, pos);
    for (;;) {
        if (pos >= bytes.size()) {
            // The fields read so far are still returned, and end stands at the end of the bytes,
            // which leaves an empty body.
            ok = false;  // the block never ended
            end = pos;
            return h;
        }
        // Remembers where the line begins, so that a malformed one can be handed back whole as the
        // start of the body.
        size_t at = pos;
        std::string_view line = nextLine(bytes, pos);
        if (line.empty()) {
            end = pos;
            return h;
        }
        std::string value(trimSpTab(line));
        // Joins continuation lines with one space: "Subject: a" followed by "   b" becomes
        // "Subject: a b". A line of only spaces is also a continuation and does not end the block.
        while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\t')) {
            std::string_view more = trimSpTab(nextLine(bytes, pos));
            value += ' ';
            value += more;
        }
        // The first colon divides name from value, so later colons stay in the value. Without a
        // colon the key is empty and good is false.
        size_t colon = value.find(':');
        std::string_view key = std::string_view(value).substr(0, colon == std::string::npos ? 0 : colon);
        std::string_view v =
            colon == std::string::npos ? std::string_view() : std::string_view(value).substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        bool good =
            colon != std::string::npos &&
            std::all_of(key.begin(), key.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); }) &&
            std::all_of(v.begin(), v.end(), [](char c) { return validValueByte(static_cast<unsigned char>(c)); });
        if (!good) {
            ok = false;
            end = at;
            return h;
        }
        // A line such as ": x" passes the checks, since all_of is true for an empty key. It is
        // skipped and does not end the block.
        if (key.empty()) continue;
        // Values of a repeated field are kept in the order they appear, which get() relies on for
        // the first one.
        h.fields[canonicalFieldName(key)].emplace_back(v);
    }
}

MailHeader mailHeader(std::string_view bytes) {
    std::string block(bytes);
    // The added empty line closes a block that came without one. Where the block already has its
    // own, reading stops there and the addition is not reached.
    block += "\r\n\r\n";
    bool ok = true;
    size_t end = 0;
    return mailHeaderBlock(block, ok, end);
}

// ok is dropped on purpose of the result: end alone marks where the body begins, after the empty
// line or at the malformed line.
MailSplitResult mailSplitPart(std::string_view bytes) {
    bool ok = true;
    size_t end = 0;
    MailHeader h = mailHeaderBlock(bytes, ok, end);
    return {std::move(h), bytes.substr(end)};
}

MailSplitResult mailSplit(std::string_view bytes) {
    // A message saved from an mbox file keeps its "From " separator line.
    if (bytes.starts_with("From ")) {
        // The prefix ends in a space and not a colon, so an ordinary "From:" field is not mistaken
        // for the separator.
        size_t pos = 0;
        nextLine(bytes, pos);
        bytes.remove_prefix(pos);
    }
    return mailSplitPart(bytes);
}

// ---- envelope ---------------------------------------------------------------------------------------------

MailMessage mailEnvelope(std::string_view account, uint32_t uid, const MailHeader& h, std::string_view internalDate) {
    static const RE2 angle(R"(<([^<>\s]+@[^<>\s]+)>)");
    mustCompile(angle);
    MailMessage m;
    m.Account = std::string(account);
    m.UID = uid;
    m.Subject = mailHeaderText(h.get("Subject"));

    // The sender is found in steps: the first entry of a well-formed address list, then an address
    // in angle brackets within the decoded text, then any text with "@" as the address, and last
    // the text as a mere name.
    std::string from = h.get("From");
    auto list = mailAddressList(from);
    if (list && !list->empty()) {
        m.From = list->front().address;
        m.FromName = mailHeaderText(list->front().name);
    } else {
        std::string text = mailHeaderText(from);
        std::string addr;
        re2::StringPiece whole;
        if (!text.empty() && RE2::PartialMatch(text, angle, &addr)) {
            re2::StringPiece in(text);
            // PartialMatch gave the address without its brackets. This second match yields the
            // whole "<...>", whose start marks where the name ends. It points into text, so text
            // must not change before the subtraction below.
            angle.Match(in, 0, in.size(), RE2::UNANCHORED, &whole, 1);
            m.From = addr;
            std::string_view before = std::string_view(text).substr(0, size_t(whole.data() - text.data()));
            // White space goes first, because quotes at the ends can be stripped only once they
            // are the outermost characters.
            before = trimSpace(before);
            while (!before.empty() && before.front() == '"') before.remove_prefix(1);
            while (!before.empty() && before.back() == '"') before.remove_suffix(1);
            m.FromName = std::string(before);
        } else if (text.find('@') != std::string::npos) {
            m.From = text;
        } else {
            m.FromName = text;
        }
    }

    std::string to = h.get("To");
    if (!to.empty()) {
        // A list that parses but holds no address leaves To empty; the raw text is used only when
        // parsing fails.
        if (auto tl = mailAddressList(to)) {
            std::vector<std::string> addrs;
            for (auto& a : *tl)
                if (!a.address.empty()) addrs.push_back(a.address);  // "<>" names nobody
            m.To = join(addrs, ", ");
        } else {
            m.To = mailHeaderText(to);
        }
        m.To = cutRunes(m.To, 300);
    }

    // The sender's own Date comes first and the server's internal date is the fallback. If neither
    // parses, m.Date keeps its default.
    if (auto d = mailDate(h.get("Date")))
        m.Date = *d;
    else if (auto i = imapDate(internalDate))
        m.Date = *i;
    return m;
}

}  // namespace tess
