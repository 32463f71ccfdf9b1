/*
 * Builds a complete outgoing message as one string. mailRecipients() turns typed text into checked
 * addresses, and mailCompose() joins such addresses with sender, subject, body and time: header
 * fields first, then the body as quoted-printable or base64. Non-ASCII names and subjects, and
 * very long subjects, are cut into encoded words and laid out by mailFold(), which has to be told
 * the column where the field's value starts. mailCompose() does not check addresses itself, so
 * they should have passed mailAddressOK() before.
 */
#include "mail/compose.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/buildinfo.h"
#include "base/codec.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/paths.h"
#include "shell/settings.h"

namespace tess {

namespace {

constexpr size_t kLineMax = 78;
// 42 bytes become 56 base64 characters, and the 12 of "=?UTF-8?B?" and "?=" make a word of 68.
// After "Subject: " it ends at column 77, so the first word still fits within kLineMax.
constexpr size_t kWordBytes = 42;
// With the 9 characters of "Subject: " an unfolded subject line is at most 909 long, under the 998
// that mail allows for a line.
constexpr size_t kPlainSubjectMax = 900;

bool allASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of the character at s[i]: a byte that is not valid UTF-8 is a character of one byte.
size_t charLen(std::string_view s, size_t i) {
    size_t j = i;
    decodeRune(s, j);
    return j - i;
}

bool invalidAt(std::string_view s, size_t i) {
    // A real U+FFFD in the text decodes to the same value but takes three bytes, so the length
    // tells it from a broken byte.
    size_t j = i;
    return decodeRune(s, j) == 0xFFFD && j == i + 1;
}

std::string dropInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = charLen(s, i);
        if (!invalidAt(s, i)) out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string recipientProblem(std::string_view what) {
    return L("This recipient address does not look right: ", "อีเมลผู้รับนี้ดูไม่ถูกต้อง: ") + cutRunes(what, 100);
}

bool isAtext(char c) {
    auto b = static_cast<unsigned char>(c);
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
    if (b >= '0' && b <= '9') return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool dotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || isAtext(c); });
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The address with its local part quoted when it is not a plain dot-atom.
std::string angleAddress(std::string_view addr) {
    size_t at = addr.rfind('@');
    if (at == std::string_view::npos) at = addr.size();
    // Cut at the last "@": in a@b@c the local part is a@b, which is no dot-atom, so the result is
    // <"a@b"@c>.
    std::string_view local = addr.substr(0, at);
    return "<" + (dotAtom(local) ? std::string(local) : quote(local)) + std::string(addr.substr(at)) + ">";
}

// Blank, "=" and bytes outside the printable range as =XX; a blank or tab at the end of a line too.
// A line holds at most 76 characters, the "=" of a soft break included.
void quotedPrintableLine(std::string_view line, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    size_t col = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        bool last = i + 1 == line.size();
        char tok[3];
        size_t n = 1;
        if ((c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !last)) {
            tok[0] = c;
        } else {
            auto b = static_cast<unsigned char>(c);
            tok[0] = '=';
            tok[1] = hex[b >> 4];
            tok[2] = hex[b & 15];
            n = 3;
        }
        // Room for the soft break's "=" unless this is the line's last character.
        if (col + n > (last ? 76 : 75)) {
            // A line of 76 plain letters stays whole, since its last one may take column 76; with
            // 80 letters the break comes after 75 and 5 follow. An =XX moves to the new line as a
            // unit, because n counts its three characters.
            out += "=\r\n";
            col = 0;
        }
        out.append(tok, n);
        col += n;
    }
    out += "\r\n";
}

}  // namespace

bool mailAddressOK(std::string_view address) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.size() > 254) return false;
    return std::all_of(address.begin(), address.end(), [](char c) {
        return c >= '!' && c <= '~' && std::string_view("<>\",;\\").find(c) == std::string_view::npos;
    });
}

MailResult<std::vector<MailAddr>> mailRecipients(const std::vector<std::string>& texts) {
    std::vector<MailAddr> out;
    for (const auto& raw : texts) {
        std::string text(trimSpace(replaceAll(raw, ";", ",")));
        // Text made up of separators and blanks counts as not typed, so an empty field beside a
        // filled one is no error.
        if (text.find_first_not_of(", \t\r\n") == std::string::npos) continue;
        auto list = mailAddressList(text);
        if (!list)
            return std::unexpected(MailError::user(recipientProblem(text), MailError::failed("mail: no address")));
        for (auto& a : *list) {
            // "Name <>" parses (bounces come from it) but is no recipient: the text shows what was typed.
            if (!mailAddressOK(a.address))
                return std::unexpected(MailError::user(recipientProblem(a.address.empty() ? text : a.address)));
            bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const MailAddr& b) { return equalFoldASCII(a.address, b.address); });
            if (!seen) out.push_back(std::move(a));
        }
    }
    if (out.empty())
        return std::unexpected(MailError::user(L("Add at least one recipient.", "กรุณาระบุผู้รับอย่างน้อยหนึ่งคน")));
    return out;
}

std::vector<std::string> mailEncodedWords(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        // A character is at most 4 bytes, well under kWordBytes, so the first one fits and start
        // moves forward on each turn. Thai letters take 3 bytes, which puts 14 of them in a full
        // word.
        while (end < text.size()) {
            size_t n = charLen(text, end);
            if (end + n - start > kWordBytes) break;
            end += n;
        }
        words.push_back("=?UTF-8?B?" + base64Encode(text.substr(start, end - start)) + "?=");
        start = end;
    }
    return words;
}

std::string mailFold(size_t column, const std::vector<std::string>& words) {
    std::string out;
    // The length of the current line so far. If a word ends at column 77, another of 68 would
    // reach 146, so it goes on a new line, where the leading blank makes the length 69. The first
    // word is not moved, and a word longer than a line stays whole.
    size_t len = column;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        if (i == 0) {
            out += w;
        } else if (len + 1 + w.size() <= kLineMax) {
            out += ' ';
            out += w;
            len += 1;
        } else {
            out += "\r\n ";
            out += w;
            len = 1;
        }
        len += w.size();
    }
    return out;
}

std::string mailSubject(std::string_view subject) {
    std::string s = dropInvalidUTF8(subject);
    // CR and LF turn into blanks here, so text in a subject cannot end the field and start another
    // one.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    s = std::string(trimSpace(foldSpace(s)));
    if (allASCII(s) && s.size() <= kPlainSubjectMax) return s;
    return mailFold(9, mailEncodedWords(s));
}

std::string mailToHeader(const std::vector<MailAddr>& recipients) {
    std::vector<std::string> items;
    for (size_t r = 0; r < recipients.size(); r++) {
        const auto& a = recipients[r];
        std::string name(trimSpace(foldSpace(a.name)));
        if (name.empty()) {
            items.push_back(a.address);
        } else if (allASCII(name)) {
            items.push_back(quote(name) + " " + angleAddress(a.address));
        } else {
            // The words of a name become separate items so that mailFold() can break between them;
            // mail readers drop the blank between neighbouring encoded words.
            for (auto& w : mailEncodedWords(name)) items.push_back(std::move(w));
            items.push_back("<" + a.address + ">");
        }
        // The comma is stuck to the recipient's last item, so a fold cannot put it at the start of
        // a line. items is not empty here, as each branch above adds at least one.
        if (r + 1 < recipients.size()) items.back() += ",";
    }
    return mailFold(4, items);
}

std::string mailDateHeader(const Timestamp& t) {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    CivilTime c = civil(t);
    int64_t local = t.sec + t.offset;
    // Division rounds toward zero, so a time before 1970 that is not on midnight needs one day
    // less: local = -1 gives day -1, and (-1 + 4) % 7 = 3 is Wednesday.
    int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    int wd = int(((day + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Minutes east of UTC. The sign is taken off before / and % split them: -12600 seconds are
    // -210 minutes and print as -0330.
    int off = t.offset / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %.3s %04d %02d:%02d:%02d %c%02d%02d", days[size_t(wd)], c.day,
                  monthAbbrev(c.month).data(), c.year, c.hour, c.minute, c.second, sign, off / 60, off % 60);
    return buf;
}

std::string mailCompose(std::string_view from, const std::vector<MailAddr>& to, std::string_view subject,
                        std::string_view body, const Timestamp& date) {
    // 16 random bytes, written as 32 hex digits, keep Message-IDs apart; the part after "@" is the
    // sender's domain.
    unsigned char id[16];
    randomBytes(id, sizeof id);
    size_t at = from.rfind('@');
    std::string_view domain = at == std::string_view::npos ? from : from.substr(at + 1);

    std::string m;
    m += "From: " + std::string(from) + "\r\n";
    m += "To: " + mailToHeader(to) + "\r\n";
    m += "Subject: " + mailSubject(subject) + "\r\n";
    m += "Date: " + mailDateHeader(date) + "\r\n";
    m += "Message-ID: <" + hexLower(std::string_view(reinterpret_cast<const char*>(id), sizeof id)) + "@" +
         std::string(domain) + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "X-Mailer: TessarineAI-Windows/" + std::string(appVersion) + "\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";

    // One line end form (LF) first, no trailing empty lines, then CRLF everywhere and one at the end.
    std::string text = replaceAll(replaceAll(dropInvalidUTF8(body), "\r\n", "\n"), "\r", "\n");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string prepared = replaceAll(text, "\n", "\r\n") + "\r\n";

    if (allASCII(prepared)) {
        m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        std::string_view rest = prepared;
        // prepared ends in CRLF, even for an empty body, so find() succeeds on each turn and eol +
        // 2 stays within rest.
        while (!rest.empty()) {
            size_t eol = rest.find("\r\n");
            quotedPrintableLine(rest.substr(0, eol), m);
            rest.remove_prefix(eol + 2);
        }
    } else {
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        std::string b = base64Encode(prepared);
        for (size_t i = 0; i < b.size(); i += 76) {
            m.append(b, i, 76);
            m += "\r\n";
        }
    }
    return m;
}

}  // namespace tess
