// Character sets and encoded words: mail bytes to text.
#include "mail/mailtext.h"

#include <algorithm>
#include <cstdint>

#include "base/codec.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mail/charsets.h"

namespace tess {

namespace {

// windows-1252 for 0x80-0x9F; 0 for the five bytes it leaves unassigned.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Every run of invalid bytes becomes one U+FFFD.
std::string utf8Runs(std::string_view s) {
    if (validUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    // True while inside a run of bad bytes, so \xFF\xFE between two letters gives one U+FFFD, not
    // two.
    bool inBad = false;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        char32_t c = decodeRune(s, i);
        // decodeRune reports U+FFFD for a bad byte and also for a U+FFFD really present in the
        // text. Only the latter takes three bytes and reads EF BF BD, and it is kept as valid
        // text.
        bool bad = c == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD");
        if (bad) {
            if (!inBad) appendRune(out, 0xFFFD);
            inBad = true;
            continue;
        }
        inBad = false;
        out.append(s.substr(at, i - at));
    }
    return out;
}

// Puts one U+FFFD for each byte above 0x7F, without joining runs: a three-byte Thai character
// becomes three marks.
std::string asciiOrReplacement(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) < 0x80)
            out += ch;
        else
            appendRune(out, 0xFFFD);
    }
    return out;
}

// Compares exactly, so the label must already be in lower case, as charsetText makes it; the same
// holds for isThaiLabel.
bool isLatinLabel(std::string_view l) {
    return l == "windows-1252" || l == "cp1252" || l == "iso-8859-1" || l == "iso_8859-1" || l == "latin1";
}
bool isThaiLabel(std::string_view l) {
    return l == "tis-620" || l == "tis620" || l == "iso-8859-11" || l == "windows-874" || l == "x-windows-874" ||
           l == "cp874" || l == "ms874";
}

// ---- encoded words ----

std::optional<std::string> qWord(std::string_view s) {
    // The Q encoding of RFC 2047: "_" is a space and "=E0" is the byte 14 * 16 + 0 = 224. A raw
    // byte outside printable ASCII, tab and line ends refuses the whole word, which
    // mailDecodeWords then leaves as written.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            // Both hex digits must be there: "=E" at the end of the word is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += char(h * 16 + l);
            i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> decodeWordText(char enc, std::string_view text) {
    if (enc == 'B' || enc == 'b') return base64Decode(text, kBase64Std);
    if (enc == 'Q' || enc == 'q') return qWord(text);
    return std::nullopt;
}

void convertWord(std::string& out, std::string_view charset, std::string_view content) {
    std::string label = asciiLower(charset);
    if (label == "utf-8") {
        // Appended unchecked, so a character whose bytes were split over two adjacent words comes
        // together again. mailHeaderText checks the finished value.
        out += content;
    } else if (label == "iso-8859-1") {
        // Here each byte is its own code point, 0x80 to 0x9F included. The other Latin labels go
        // through mailCharset, which reads that range as windows-1252.
        for (char ch : content) appendRune(out, static_cast<unsigned char>(ch));
    } else if (label == "us-ascii") {
        out += asciiOrReplacement(content);
    } else {
        out += mailCharset(content, label);
    }
}

bool hasNonSpace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

}  // namespace

// ---- character sets ---------------------------------------------------------------------------------

std::string mailSingleByte(std::string_view bytes, bool thai) {
    std::string out;
    // No byte becomes more than three bytes of UTF-8, so the string does not have to grow.
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += char(b);
        } else if (b <= 0x9F) {
            char32_t c = kCp1252[b - 0x80];
            // Thai text keeps only the euro sign, the ellipsis and 0x91 to 0x97 (quotes, bullet
            // and dashes) from this range; the rest become blanks.
            if (thai && !(b == 0x80 || b == 0x85 || (b >= 0x91 && b <= 0x97))) c = 0;
            if (c)
                appendRune(out, c);
            else
                out += ' ';
        } else if (!thai) {
            appendRune(out, b);
        } else if (b >= 0xA1 && b <= 0xFB) {
            // The Thai block follows the byte order at a fixed distance: 0xA1 + 0x0D60 = 0x0E01,
            // the first Thai letter. 0xA0 and the bytes above 0xFB become blanks.
            appendRune(out, char32_t(b) + 0x0D60);
        } else {
            out += ' ';
        }
    }
    return out;
}

std::string_view mailCutTail(std::string_view bytes) {
    size_t n = bytes.size();
    // Looks back for the lead byte of the last character; three steps are enough, as an incomplete
    // sequence has at most three bytes. For a tail of E0 B8 the lead is found at back 2 and needs
    // 3, so both go; E0 B8 81 is complete and stays.
    for (size_t back = 1; back <= 3 && back <= n; back++) {
        auto b = static_cast<unsigned char>(bytes[n - back]);
        if (b < 0x80) return bytes;
        if (b < 0xC0) continue;
        size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return need > back ? bytes.substr(0, n - back) : bytes;
    }
    return bytes;
}

namespace {

// owned, when given, holds the bytes, and is moved out rather than copied when they stand as they are
// (UTF-8 text, the usual case).
std::string charsetText(std::string_view bytes, std::string_view label, std::string* owned) {
    auto asIs = [&](std::string_view cut) {
        if (!owned) return std::string(cut);
        owned->resize(cut.size());  // cut is a head of the bytes
        return std::move(*owned);
    };
    std::string l = asciiLower(trimASCII(label));
    if (l == "utf-8" || l == "utf8") {
        // The tail is cut before the check, so text that was cut off inside its last character
        // still counts as valid UTF-8.
        std::string_view cut = mailCutTail(bytes);
        return validUTF8(cut) ? asIs(cut) : utf8Runs(cut);
    }
    // A missing or ASCII label says little about bytes above 0x7F, so valid UTF-8 is taken as
    // such, and decodeText gets the rest.
    if (l.empty() || l == "us-ascii" || l == "ascii" || l == "ansi_x3.4-1968") {
        std::string_view cut = mailCutTail(bytes);
        if (validUTF8(cut)) return asIs(cut);
        return decodeText(bytes);
    }
    if (isLatinLabel(l)) return mailSingleByte(bytes, false);
    if (isThaiLabel(l)) return mailSingleByte(bytes, true);
    if (MailWideSet set = mailWideSet(l); set != MailWideSet::None) return mailDecodeWide(bytes, set);
    // An unknown label: valid UTF-8 is believed, and otherwise only the ASCII part is kept.
    std::string_view cut = mailCutTail(bytes);
    if (validUTF8(cut)) return asIs(cut);
    return asciiOrReplacement(bytes);
}

}  // namespace

std::string mailCharset(std::string_view bytes, std::string_view label) { return charsetText(bytes, label, nullptr); }

std::string mailCharsetOwned(std::string&& bytes, std::string_view label) {
    std::string_view view = bytes;
    return charsetText(view, label, &bytes);
}

std::optional<std::string> mailDecodeWords(std::string_view header) {
    std::string out;
    bool betweenWords = false;
    // Each turn takes one encoded word off the front of header. A break means no further complete
    // word, and what is left is appended as it stands after the loop.
    for (;;) {
        size_t start = header.find("=?");
        if (start == std::string_view::npos) break;
        size_t cur = start + 2;
        size_t q = header.find('?', cur);
        if (q == std::string_view::npos) break;
        std::string_view charset = header.substr(cur, q - cur);
        cur = q + 1;
        // At least four characters must follow the charset: the encoding letter, "?" and the
        // closing "?=".
        if (header.size() < cur + 4) break;
        char enc = header[cur++];
        if (header[cur] != '?') break;
        cur++;
        // The search starts after the "?" that follows the encoding letter; otherwise text
        // beginning with "=", as in "?Q?=E0?=", would be taken for the end of the word.
        size_t endq = header.find("?=", cur);
        if (endq == std::string_view::npos) break;
        std::string_view text = header.substr(cur, endq - cur);
        size_t end = endq + 2;
        auto content = decodeWordText(enc, text);
        if (!content) {
            // A malformed word stays as it is.
            betweenWords = false;
            // Only the "=?" is passed over, so a good word further on is still found and each turn
            // moves forward.
            out += header.substr(0, start + 2);
            header.remove_prefix(start + 2);
            continue;
        }
        // White space between two encoded words is dropped.
        if (start > 0 && (!betweenWords || hasNonSpace(header.substr(0, start)))) out += header.substr(0, start);
        convertWord(out, charset, *content);
        header.remove_prefix(end);
        betweenWords = true;
    }
    out += header;
    return out;
}

std::string mailHeaderText(std::string_view raw) {
    auto decoded = mailDecodeWords(raw);
    // Encoded words are decoded before the character-set check and the folding, since a decoded
    // word may itself bring in bad bytes or line breaks.
    std::string t = decoded ? std::move(*decoded) : std::string(raw);
    if (!validUTF8(t)) t = decodeText(t);
    return std::string(trimSpace(foldSpace(t)));
}

}  // namespace tess
