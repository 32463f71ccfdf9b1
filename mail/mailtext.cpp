#include "mail/mailtext.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "mail/charsets.h"
#include "shell/codec.h"
#include "shell/startup.h"
#include "shell/strutil.h"
#include "shell/text.h"
#include "shell/utf8.h"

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
    bool inBad = false;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        char32_t c = decodeRune(s, i);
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

bool isLatinLabel(std::string_view l) {
    return l == "windows-1252" || l == "cp1252" || l == "iso-8859-1" || l == "iso_8859-1" || l == "latin1";
}
bool isThaiLabel(std::string_view l) {
    return l == "tis-620" || l == "tis620" || l == "iso-8859-11" || l == "windows-874" || l == "x-windows-874" ||
           l == "cp874" || l == "ms874";
}

// ---- encoded words ----

std::optional<std::string> qWord(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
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
        out += content;
    } else if (label == "iso-8859-1") {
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

// ---- header blocks ----

bool isTokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool validValueByte(unsigned char c) { return c >= 0x80 || c == '\t' || (c >= 0x20 && c < 0x7F); }

std::string_view trimSpTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The next line of s at pos without its LF and a CR before it; pos moves past the LF.
std::string_view nextLine(std::string_view s, size_t& pos) {
    size_t lf = s.find('\n', pos);
    size_t end = lf == std::string_view::npos ? s.size() : lf;
    std::string_view line = s.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? s.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// ---- character sets ---------------------------------------------------------------------------------

std::string mailSingleByte(std::string_view bytes, bool thai) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += char(b);
        } else if (b <= 0x9F) {
            char32_t c = kCp1252[b - 0x80];
            if (thai && !(b == 0x80 || b == 0x85 || (b >= 0x91 && b <= 0x97))) c = 0;
            if (c)
                appendRune(out, c);
            else
                out += ' ';
        } else if (!thai) {
            appendRune(out, b);
        } else if (b >= 0xA1 && b <= 0xFB) {
            appendRune(out, char32_t(b) + 0x0D60);
        } else {
            out += ' ';
        }
    }
    return out;
}

std::string_view mailCutTail(std::string_view bytes) {
    size_t n = bytes.size();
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
        std::string_view cut = mailCutTail(bytes);
        return validUTF8(cut) ? asIs(cut) : utf8Runs(cut);
    }
    if (l.empty() || l == "us-ascii" || l == "ascii" || l == "ansi_x3.4-1968") {
        std::string_view cut = mailCutTail(bytes);
        if (validUTF8(cut)) return asIs(cut);
        return decodeText(bytes);
    }
    if (isLatinLabel(l)) return mailSingleByte(bytes, false);
    if (isThaiLabel(l)) return mailSingleByte(bytes, true);
    if (MailWideSet set = mailWideSet(l); set != MailWideSet::None) return mailDecodeWide(bytes, set);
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
    for (;;) {
        size_t start = header.find("=?");
        if (start == std::string_view::npos) break;
        size_t cur = start + 2;
        size_t q = header.find('?', cur);
        if (q == std::string_view::npos) break;
        std::string_view charset = header.substr(cur, q - cur);
        cur = q + 1;
        if (header.size() < cur + 4) break;
        char enc = header[cur++];
        if (header[cur] != '?') break;
        cur++;
        size_t endq = header.find("?=", cur);
        if (endq == std::string_view::npos) break;
        std::string_view text = header.substr(cur, endq - cur);
        size_t end = endq + 2;
        auto content = decodeWordText(enc, text);
        if (!content) {
            // A malformed word stays as it is.
            betweenWords = false;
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
    std::string t = decoded ? std::move(*decoded) : std::string(raw);
    if (!validUTF8(t)) t = decodeText(t);
    return std::string(trimSpace(foldSpace(t)));
}

// ---- header blocks ------------------------------------------------------------------------------------

std::string canonicalFieldName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (auto& ch : out) {
        if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (!upper && ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        upper = ch == '-';
    }
    return out;
}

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
            ok = false;  // the block never ended
            end = pos;
            return h;
        }
        size_t at = pos;
        std::string_view line = nextLine(bytes, pos);
        if (line.empty()) {
            end = pos;
            return h;
        }
        std::string value(trimSpTab(line));
        while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\t')) {
            std::string_view more = trimSpTab(nextLine(bytes, pos));
            value += ' ';
            value += more;
        }
        size_t colon = value.find(':');
        std::string_view key = std::string_view(value).substr(0, colon == std::string::npos ? 0 : colon);
        std::string_view v = colon == std::string::npos ? std::string_view() : std::string_view(value).substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        bool good = colon != std::string::npos &&
                    std::all_of(key.begin(), key.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); }) &&
                    std::all_of(v.begin(), v.end(), [](char c) { return validValueByte(static_cast<unsigned char>(c)); });
        if (!good) {
            ok = false;
            end = at;
            return h;
        }
        if (key.empty()) continue;
        h.fields[canonicalFieldName(key)].emplace_back(v);
    }
}

MailHeader mailHeader(std::string_view bytes) {
    std::string block(bytes);
    block += "\r\n\r\n";
    bool ok = true;
    size_t end = 0;
    return mailHeaderBlock(block, ok, end);
}

MailSplitResult mailSplitPart(std::string_view bytes) {
    bool ok = true;
    size_t end = 0;
    MailHeader h = mailHeaderBlock(bytes, ok, end);
    return {std::move(h), bytes.substr(end)};
}

MailSplitResult mailSplit(std::string_view bytes) {
    // A message saved from an mbox file keeps its "From " separator line.
    if (bytes.starts_with("From ")) {
        size_t pos = 0;
        nextLine(bytes, pos);
        bytes.remove_prefix(pos);
    }
    return mailSplitPart(bytes);
}

// ---- addresses ------------------------------------------------------------------------------------------

namespace {

// RFC 5322 address lists with comments wherever white space may stand, and the obsolete forms real
// senders still write: empty list elements, routes in angle brackets, dots with blanks around them.
class AddrParser {
public:
    explicit AddrParser(std::string_view s) : s_(s) {}

    std::optional<std::vector<MailAddr>> list() {
        std::vector<MailAddr> out;
        bool any = false;
        for (;;) {
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            if (consume(',')) continue;  // an empty element
            if (!address(true, out)) return std::nullopt;
            any = true;
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            if (!consume(',')) return std::nullopt;
        }
        if (!any) return std::nullopt;
        return out;
    }

private:
    bool consume(char c) {
        if (s_.empty() || s_.front() != c) return false;
        s_.remove_prefix(1);
        return true;
    }
    void skipSpace() {
        while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n'))
            s_.remove_prefix(1);
    }
    // Skips white space and (nested) comments; false on an unclosed comment. comment gets the first
    // comment's text.
    bool cfws(std::string* comment = nullptr) {
        skipSpace();
        while (!s_.empty() && s_.front() == '(') {
            int depth = 0;
            size_t i = 0;
            for (; i < s_.size(); i++) {
                if (s_[i] == '\\') {
                    i++;
                    continue;
                }
                if (s_[i] == '(') depth++;
                if (s_[i] == ')' && --depth == 0) break;
            }
            if (i >= s_.size()) return false;
            if (comment && comment->empty()) *comment = std::string(trimASCII(s_.substr(1, i - 1)));
            s_.remove_prefix(i + 1);
            skipSpace();
        }
        return true;
    }
    static bool isAtext(char c) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return true;  // checked as UTF-8 below
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
        if (b >= '0' && b <= '9') return true;
        return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }
    // An atom; with dots inside when dot is set (the words of a display name).
    std::optional<std::string> atom(bool dot) {
        size_t i = 0;
        while (i < s_.size() && (isAtext(s_[i]) || (dot && s_[i] == '.'))) i++;
        if (i == 0) return std::nullopt;
        std::string_view a = s_.substr(0, i);
        if (!validUTF8(a)) return std::nullopt;  // raw bytes that are not UTF-8
        s_.remove_prefix(i);
        return std::string(a);
    }
    std::optional<std::string> quoted() {
        if (!consume('"')) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < s_.size(); i++) {
            char c = s_[i];
            if (c == '"') {
                if (!validUTF8(out)) return std::nullopt;
                s_.remove_prefix(i + 1);
                return out;
            }
            if (c == '\\') {
                if (++i >= s_.size()) return std::nullopt;
                c = s_[i];
            }
            out += c;
        }
        return std::nullopt;
    }
    // Words joined by dots, comments and blanks around each dot. Dots may stand first, last or
    // twice in a local part (mobile carriers hand such addresses out); a domain neither begins nor
    // ends with one. The CFWS after the last word is left to the caller.
    std::optional<std::string> dotted(bool local) {
        std::string out;
        bool word = false, afterWord = false;
        for (;;) {
            std::string_view mark = s_;
            if (!cfws()) return std::nullopt;
            if (consume('.')) {
                out += '.';
                afterWord = false;
                continue;
            }
            if (afterWord || s_.empty()) {
                s_ = mark;
                break;
            }
            std::optional<std::string> w;
            if (local && s_.front() == '"')
                w = quoted();
            else if (isAtext(s_.front()))
                w = atom(false);
            if (!w) {
                s_ = mark;
                break;
            }
            out += *w;
            word = afterWord = true;
        }
        if (!word) return std::nullopt;
        return out;
    }
    std::optional<std::string> domain() {
        std::string_view mark = s_;
        if (!cfws()) return std::nullopt;
        if (!s_.empty() && s_.front() == '[') {
            size_t close = s_.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string literal(s_.substr(0, close + 1));
            s_.remove_prefix(close + 1);
            return literal;
        }
        s_ = mark;
        auto d = dotted(false);
        if (!d || d->front() == '.' || d->back() == '.') return std::nullopt;
        return d;
    }
    std::optional<std::string> addrSpec() {
        std::string_view save = s_;
        auto local = dotted(true);
        if (local && cfws() && consume('@'))
            if (auto d = domain()) return *local + "@" + *d;
        s_ = save;
        return std::nullopt;
    }
    // "<" [route] addr-spec ">", or "<>" (the null sender of bounces), which gives an empty address.
    std::optional<std::string> angle() {
        if (!consume('<') || !cfws()) return std::nullopt;
        if (consume('>')) return std::string();
        if (!s_.empty() && (s_.front() == '@' || s_.front() == ',')) {
            // An obsolete source route: "@a.test,@b.test:" before the address.
            for (;;) {
                if (!cfws()) return std::nullopt;
                if (consume(',')) continue;
                if (!consume('@') || !domain() || !cfws()) return std::nullopt;
                if (consume(':')) break;
                if (!consume(',')) return std::nullopt;
            }
        }
        auto spec = addrSpec();
        if (!spec || !cfws() || !consume('>')) return std::nullopt;
        return spec;
    }
    // Words of a display name; adjacent encoded words are joined without a blank.
    std::optional<std::string> phrase() {
        std::string out;
        bool any = false, prevEncoded = false;
        for (;;) {
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            std::string word;
            bool encoded = false;
            if (s_.front() == '"') {
                auto q = quoted();
                if (!q) return std::nullopt;
                word = std::move(*q);
            } else {
                auto a = atom(true);
                if (!a) break;
                word = std::move(*a);
                if (startsWith(word, "=?") && endsWith(word, "?=") && word.size() > 4) {
                    auto d = mailDecodeWords(word);
                    if (d && *d != word) {
                        word = std::move(*d);
                        encoded = true;
                    }
                }
            }
            if (any && !(prevEncoded && encoded)) out += ' ';
            out += word;
            any = true;
            prevEncoded = encoded;
        }
        if (!any) return std::nullopt;
        return out;
    }
    bool address(bool group, std::vector<MailAddr>& out) {
        if (!cfws() || s_.empty()) return false;
        if (auto spec = addrSpec()) {
            // A bare address; a comment after it is its name.
            std::string comment;
            if (!cfws(&comment)) return false;
            out.push_back({comment, *spec});
            return true;
        }
        std::string name;
        if (s_.front() != '<') {
            auto p = phrase();
            if (!p) return false;
            name = std::move(*p);
        }
        if (group && consume(':')) {
            // A group: its members up to ";", empty ones allowed.
            for (;;) {
                if (!cfws()) return false;
                if (consume(';')) return true;
                if (consume(',')) continue;
                if (!address(false, out) || !cfws()) return false;
                if (consume(';')) return true;
                if (!consume(',')) return false;
            }
        }
        auto spec = angle();
        if (!spec) return false;
        out.push_back({name, *spec});
        return true;
    }

    std::string_view s_;
};

bool digits(std::string_view s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int toInt(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

int monthOf(std::string_view m) {
    for (int i = 1; i <= 12; i++)
        if (equalFoldASCII(m, monthAbbrev(i))) return i;
    return 0;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthDays(int y, int m) {
    static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFrom1970(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

std::optional<Timestamp> makeTime(int y, int mo, int d, int h, int mi, int s, int offset) {
    if (mo < 1 || mo > 12 || d < 1 || d > monthDays(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    Timestamp t;
    t.sec = daysFrom1970(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
    t.offset = offset;
    return t;
}

// "+hhmm" or "-hhmm" to seconds east of UTC.
std::optional<int> numericZone(std::string_view z) {
    if (z.size() != 5 || (z[0] != '+' && z[0] != '-') || !digits(z.substr(1), 4, 4)) return std::nullopt;
    int hh = toInt(z.substr(1, 2)), mm = toInt(z.substr(3, 2));
    if (hh > 24 || mm > 60) return std::nullopt;
    int off = hh * 3600 + mm * 60;
    return z[0] == '-' ? -off : off;
}

// The obsolete zone names of RFC 5322 with their offsets; a military letter or any other name of
// letters is -0000 (UTC, the sender's zone unknown). Not letters: nothing.
std::optional<int> namedZone(std::string_view z) {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"ut", 0},       {"gmt", 0},      {"est", -5 * 3600}, {"edt", -4 * 3600}, {"cst", -6 * 3600},
        {"cdt", -5 * 3600}, {"mst", -7 * 3600}, {"mdt", -6 * 3600}, {"pst", -8 * 3600}, {"pdt", -7 * 3600},
    };
    if (z.empty() || z.size() > 5 || !std::all_of(z.begin(), z.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
        return std::nullopt;
    std::string lower = asciiLower(z);
    for (const auto& [name, offset] : kZones)
        if (lower == name) return offset;
    return 0;
}

// "hh:mm" or "hh:mm:ss" (hours in one or two digits).
bool clock(std::string_view t, int& h, int& m, int& s) {
    auto parts = split(t, ":");
    if (parts.size() != 2 && parts.size() != 3) return false;
    if (!digits(parts[0], 1, 2) || !digits(parts[1], 2, 2)) return false;
    h = toInt(parts[0]);
    m = toInt(parts[1]);
    s = 0;
    if (parts.size() == 3) {
        if (!digits(parts[2], 2, 2)) return false;
        s = toInt(parts[2]);
    }
    return true;
}

}  // namespace

std::optional<std::vector<MailAddr>> mailAddressList(std::string_view field) { return AddrParser(field).list(); }

std::optional<Timestamp> mailDate(std::string_view field) {
    std::string s = replaceAll(field, "\r\n", "");
    if (s.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Comments (a zone name in parentheses, most often) go.
    std::string plain;
    int depth = 0;
    for (char c : s) {
        if (c == '(') depth++;
        if (depth == 0) plain += c;
        if (c == ')' && depth > 0) depth--;
    }
    if (depth != 0) return std::nullopt;
    std::vector<std::string> tok;
    for (auto& w : split(foldSpace(trimASCII(plain)), " "))
        if (!w.empty()) tok.push_back(w);
    size_t i = 0;
    if (i < tok.size() && tok[i].size() >= 4 && tok[i].back() == ',') i++;  // "Mon,"
    else if (i < tok.size() && tok[i].size() == 3 && i + 1 < tok.size() && tok[i + 1] == ",") i += 2;
    if (tok.size() - i != 5) return std::nullopt;
    const std::string &day = tok[i], &mon = tok[i + 1], &year = tok[i + 2], &time = tok[i + 3], &zone = tok[i + 4];
    if (!digits(day, 1, 2)) return std::nullopt;
    int mo = monthOf(mon);
    if (!mo) return std::nullopt;
    int y;
    if (digits(year, 4, 4)) {
        y = toInt(year);
    } else if (digits(year, 2, 2)) {
        y = toInt(year);
        y += y >= 69 ? 1900 : 2000;
    } else {
        return std::nullopt;
    }
    int h, m, sec;
    if (!clock(time, h, m, sec)) return std::nullopt;
    int offset = 0;
    if (auto z = numericZone(zone)) {
        offset = *z;
    } else if (auto named = namedZone(zone)) {
        offset = *named;
    } else {
        return std::nullopt;
    }
    return makeTime(y, mo, toInt(day), h, m, sec, offset);
}

std::optional<Timestamp> imapDate(std::string_view text) {
    auto tok = split(trimASCII(text), " ");
    if (tok.size() != 3) return std::nullopt;
    auto date = split(tok[0], "-");
    if (date.size() != 3 || !digits(date[0], 1, 2) || !digits(date[2], 4, 4)) return std::nullopt;
    int mo = monthOf(date[1]);
    if (!mo || date[1].size() != 3) return std::nullopt;
    int h, m, s;
    if (!digits(tok[1].substr(0, 2), 2, 2) || tok[1].size() != 8 || !clock(tok[1], h, m, s)) return std::nullopt;
    auto z = numericZone(tok[2]);
    if (!z) return std::nullopt;
    return makeTime(toInt(date[2]), mo, toInt(date[0]), h, m, s, *z);
}

// ---- envelope ---------------------------------------------------------------------------------------------

MailMessage mailEnvelope(std::string_view account, uint32_t uid, const MailHeader& h, std::string_view internalDate) {
    static const RE2 angle(R"(<([^<>\s]+@[^<>\s]+)>)");
    mustCompile(angle);
    MailMessage m;
    m.Account = std::string(account);
    m.UID = uid;
    m.Subject = mailHeaderText(h.get("Subject"));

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
            angle.Match(in, 0, in.size(), RE2::UNANCHORED, &whole, 1);
            m.From = addr;
            std::string_view before = std::string_view(text).substr(0, size_t(whole.data() - text.data()));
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

    if (auto d = mailDate(h.get("Date")))
        m.Date = *d;
    else if (auto i = imapDate(internalDate))
        m.Date = *i;
    return m;
}

}  // namespace tess
