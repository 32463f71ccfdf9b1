#include "mail/mime.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/codec.h"
#include "base/startup.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "files/filekinds.h"
#include "os/paths.h"

namespace tess {

namespace {

// The patterns of this file, compiled once.
struct MimeTables {
    RE2 param{R"re((?i)\b(boundary|charset|name|filename)\b\s*=\s*(?:"([^"]*)"|([^\s;]+)))re"};
    RE2 comments{R"((?s)<!--.*?-->)"};
    RE2 script{R"((?is)<script\b.*?</script\s*>)"};
    RE2 style{R"((?is)<style\b.*?</style\s*>)"};
    RE2 head{R"((?is)<head\b.*?</head\s*>)"};
    RE2 title{R"((?is)<title\b.*?</title\s*>)"};
    RE2 breaks{R"((?i)<br\s*/?>|</(p|div|tr|li|h[1-6]|table|blockquote|ul|ol)\s*>)"};
    RE2 device{R"((?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$))"};
    MimeTables() {
        for (const RE2* re : {&param, &comments, &script, &style, &head, &title, &breaks, &device}) mustCompile(*re);
    }
};

const MimeTables& tables() {
    static const MimeTables t;
    return t;
}

bool isQPSpace(char c) { return c == ' ' || c == '\t'; }

std::string lenientQP(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        // One line at a time, its line end kept apart.
        size_t lf = in.find('\n', i);
        size_t end = lf == std::string_view::npos ? in.size() : lf;
        bool hasLF = lf != std::string_view::npos;
        bool hasCR = end > i && in[end - 1] == '\r';
        std::string_view line = in.substr(i, end - i - (hasCR ? 1 : 0));
        while (!line.empty() && isQPSpace(line.back())) line.remove_suffix(1);
        bool soft = !line.empty() && line.back() == '=';
        if (soft) line.remove_suffix(1);
        for (size_t k = 0; k < line.size(); k++) {
            auto b = static_cast<unsigned char>(line[k]);
            if (b == '=') {
                int hi = k + 1 < line.size() ? hexDigit(line[k + 1]) : -1;
                int lo = k + 2 < line.size() ? hexDigit(line[k + 2]) : -1;
                if (hi >= 0 && lo >= 0) {
                    out += char(hi * 16 + lo);
                    k += 2;
                } else {
                    out += '=';
                }
            } else if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7F) {
                // A stray control byte is dropped; what follows it still decodes.
                continue;
            } else {
                out += char(b);
            }
        }
        if (hasLF && !soft) out += hasCR ? "\r\n" : "\n";
        i = hasLF ? lf + 1 : in.size();
    }
    return out;
}

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isToken(char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

size_t tokenLen(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isToken(s[i])) i++;
    return i;
}

void skipBlanks(std::string_view& s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// A strict RFC 2045 media field: type (with its subtype) and the (name, value) pairs in order.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> strictMedia(
    std::string_view v) {
    std::string_view base = v.substr(0, v.find(';'));
    std::string type = asciiLower(trimASCII(base));
    size_t t = tokenLen(type);
    if (t == 0) return std::nullopt;
    if (t < type.size()) {
        if (type[t] != '/' || tokenLen(std::string_view(type).substr(t + 1)) != type.size() - t - 1 ||
            t + 1 == type.size())
            return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> seen;
    std::string_view rest = v.substr(base.size());
    for (;;) {
        skipBlanks(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        rest.remove_prefix(1);
        skipBlanks(rest);
        if (rest.empty()) break;  // a trailing ";"
        size_t k = tokenLen(rest);
        if (k == 0) return std::nullopt;
        std::string key = asciiLower(rest.substr(0, k));
        rest.remove_prefix(k);
        skipBlanks(rest);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest.remove_prefix(1);
        skipBlanks(rest);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); i++) {
                char c = rest[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i + 1 < rest.size() && isTSpecial(rest[i + 1])) c = rest[++i];
                if (c == '\r' || c == '\n') return std::nullopt;
                value += c;
            }
            if (!closed) return std::nullopt;
            rest.remove_prefix(i + 1);
        } else {
            size_t n = tokenLen(rest);
            if (n == 0) return std::nullopt;
            value = std::string(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        if (auto it = seen.find(key); it != seen.end() && it->second != value) return std::nullopt;  // a duplicate
        seen[key] = value;
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return std::make_pair(std::move(type), std::move(pairs));
}

// The cut of a Content-ID: no angle brackets, no blanks at either end.
std::string cidOf(std::string_view v) {
    size_t a = v.find_first_not_of("<> \t");
    if (a == std::string_view::npos) return "";
    size_t b = v.find_last_not_of("<> \t");
    return std::string(v.substr(a, b - a + 1));
}

bool isTextLeaf(const std::string& media, const std::string& disp) {
    return disp != "attachment" && (media == "text/plain" || media == "text/html");
}

// The body after a delimiter "--boundary" at pos: where the next delimiter starts (its line end
// before it included), or npos when the body runs to the end.
size_t nextDelimiter(std::string_view body, size_t from, std::string_view dash, std::string_view nl) {
    auto endsDelimiter = [&](size_t after) {
        if (after >= body.size()) return true;
        char c = body[after];
        return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    if (body.substr(from).starts_with(dash) && endsDelimiter(from + dash.size())) return from;
    std::string needle = std::string(nl) + std::string(dash);
    for (size_t at = body.find(needle, from); at != std::string_view::npos; at = body.find(needle, at + 1))
        if (endsDelimiter(at + needle.size())) return at;
    return std::string_view::npos;
}

// The part after a delimiter line that starts at pos ("--boundary" already matched): the position
// of the next part, or npos for the closing delimiter or a malformed line.
size_t afterDelimiterLine(std::string_view body, size_t pos) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return std::string_view::npos;
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
    if (rest.substr(i).starts_with("\r\n")) return pos + i + 2;
    if (rest.substr(i).starts_with("\n")) return pos + i + 1;
    return std::string_view::npos;
}

void walkPart(const MailHeader& header, std::string_view body, int depth, MailParts& out, std::string_view defaultType);

// The parts of a multipart body in order; a digest's parts are enclosed messages unless they say otherwise.
void walkMultipart(std::string_view body, std::string_view boundary, bool digest, int depth, MailParts& out) {
    std::string dash = "--" + std::string(boundary);
    // The preamble: lines up to the first delimiter.
    size_t pos = 0, start = std::string_view::npos;
    std::string nl = "\r\n";
    while (pos < body.size()) {
        size_t lf = body.find('\n', pos);
        size_t end = lf == std::string_view::npos ? body.size() : lf;
        std::string_view line = body.substr(pos, end - pos);
        if (line.starts_with(dash)) {
            std::string_view after = line.substr(dash.size());
            if (after.starts_with("--")) return;  // the closing delimiter before any part
            size_t next = afterDelimiterLine(body, pos + dash.size());
            if (next != std::string_view::npos) {
                nl = (end > pos && body[end - 1] == '\r') ? "\r\n" : "\n";
                start = next;
                break;
            }
            // A longer boundary that begins like ours: still the preamble.
        }
        if (lf == std::string_view::npos) return;
        pos = lf + 1;
    }
    if (start == std::string_view::npos) return;
    while (start != std::string_view::npos && start <= body.size()) {
        size_t delim = nextDelimiter(body, start, dash, nl);
        std::string_view part =
            body.substr(start, delim == std::string_view::npos ? std::string_view::npos : delim - start);
        // A part's header block ends at the part: a header line that does not read starts its body.
        MailSplitResult split = mailSplitPart(part);
        walkPart(split.header, split.body, depth + 1, out, digest ? "message/rfc822" : "text/plain");
        if (delim == std::string_view::npos) return;  // cut: used as far as it goes
        size_t lineAt = delim + (body.substr(delim).starts_with(dash) ? 0 : nl.size()) + dash.size();
        start = afterDelimiterLine(body, lineAt);
    }
}

// type "/" subtype, each an RFC 2045 token.
bool wellFormedType(std::string_view t) {
    size_t slash = t.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view a = t.substr(0, slash), b = t.substr(slash + 1);
    return !a.empty() && !b.empty() && tokenLen(a) == a.size() && tokenLen(b) == b.size();
}

}  // namespace

std::string mailDecodeBody(std::string_view bytes, std::string_view encoding) {
    std::string enc = asciiLower(trimASCII(encoding));
    if (enc == "base64") return base64DecodeLenient(bytes);
    if (enc == "quoted-printable") return lenientQP(bytes);
    return std::string(bytes);
}

std::string mailPercent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%') {
            int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> mailJoinPieces(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          std::string_view name) {
    std::map<int, std::pair<std::string, bool>> pieces;  // number -> (value, percent-encoded)
    bool any = false;
    for (const auto& [key, value] : pairs) {
        if (key.size() <= name.size() || !key.starts_with(name) || key[name.size()] != '*') continue;
        std::string_view rest = std::string_view(key).substr(name.size() + 1);
        if (rest.empty()) {
            pieces[0] = {value, true};
            any = true;
            continue;
        }
        bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        if (rest.size() > 2 || !std::all_of(rest.begin(), rest.end(), isDigit)) continue;
        auto n = parseInt<int>(rest);
        if (!n) continue;
        pieces[*n] = {value, encoded};
        any = true;
    }
    if (!any) return std::nullopt;
    std::string joined, charset;
    for (int k = 0;; k++) {
        auto it = pieces.find(k);
        if (it == pieces.end()) break;
        std::string_view v = it->second.first;
        if (it->second.second) {
            if (k == 0) {
                auto parts = split(v, "'");
                if (parts.size() == 3) {
                    charset = parts[0];
                    joined += mailPercent(parts[2]);
                    continue;
                }
            }
            joined += mailPercent(v);
        } else {
            joined += v;
        }
    }
    return std::string(trimSpace(foldSpace(mailCharset(joined, charset))));
}

MailMedia mailMedia(std::string_view field) {
    MailMedia m;
    if (trimASCII(field).empty()) return m;
    if (auto strict = strictMedia(field)) {
        m.type = std::move(strict->first);
        for (const auto& [key, value] : strict->second) {
            std::string base = key.substr(0, key.find('*'));
            if (m.params.count(base)) continue;
            if (auto joined = mailJoinPieces(strict->second, base))
                m.params[base] = std::move(*joined);
            else
                for (const auto& [k2, v2] : strict->second)
                    if (k2 == base) m.params[base] = v2;
        }
        return m;
    }
    m.type = asciiLower(trimASCII(field.substr(0, field.find(';'))));
    re2::StringPiece in(field.data(), field.size());
    std::string name, quoted, bare;
    re2::StringPiece q, b;
    while (RE2::FindAndConsume(&in, tables().param, &name, &q, &b)) {
        m.params[asciiLower(name)] = q.data() ? std::string(q.data(), q.size()) : std::string(b.data(), b.size());
    }
    return m;
}

// ---- parts --------------------------------------------------------------------------------------------

bool MailPart::attached() const {
    if (disp != "attachment" && (media == "text/plain" || media == "text/html")) return false;
    if (disp != "attachment" && !cid.empty() && media.starts_with("image/")) return false;
    return !name.empty() || disp == "attachment";
}

int64_t MailPart::decodedSize() const {
    if (path.empty() || encoding != "base64") return size;
    int64_t lines = (size + 77) / 78;
    return std::max<int64_t>(0, 3 * (size - 2 * lines) / 4);
}

std::string mailExt(std::string_view name) {
    std::string ext = fileExtension(name);
    if (ext.empty() || ext.size() > 10) return "";
    if (!std::all_of(ext.begin(), ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
        return "";
    return ext;
}

std::string MailPart::fileName() const {
    std::string out = "attachment";
    if (!trimSpace(name).empty()) out = safeName(name);
    if (RE2::PartialMatch(out, tables().device)) out = "-" + out;
    if (!mailExt(out).empty()) return out;
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    std::string_view ext = extForMediaType(media, kNamedByType);
    return out + "." + std::string(ext.empty() ? "bin" : ext);
}

void mailWalk(const MailHeader& header, std::string_view body, int depth, MailParts& out) {
    walkPart(header, body, depth, out, "text/plain");
}

namespace {

void walkPart(const MailHeader& header, std::string_view body, int depth, MailParts& out,
              std::string_view defaultType) {
    MailMedia ct = mailMedia(header.get("Content-Type"));
    // No type: the default of where the part stands. A type that does not read (no subtype, an HTML
    // tag) is plain text (RFC 2045); its charset, when the pattern finds one, still counts.
    if (ct.type.empty())
        ct.type = std::string(defaultType);
    else if (!wellFormedType(ct.type))
        ct.type = "text/plain";
    MailMedia cd = mailMedia(header.get("Content-Disposition"));
    std::string name;
    if (auto it = cd.params.find("filename"); it != cd.params.end())
        name = it->second;
    else if (auto it2 = ct.params.find("name"); it2 != ct.params.end())
        name = it2->second;
    name = mailHeaderText(name);
    std::string encoding = asciiLower(trimASCII(header.get("Content-Transfer-Encoding")));

    if (ct.type.starts_with("multipart/")) {
        auto b = ct.params.find("boundary");
        if (depth < kMailMaxDepth && b != ct.params.end() && !b->second.empty())
            walkMultipart(body, b->second, ct.type == "multipart/digest", depth, out);
        return;
    }
    if (ct.type == "message/rfc822" && depth < kMailMaxDepth) {
        std::string_view inner = body;
        if (encoding == "base64" || encoding == "quoted-printable") {
            auto held = std::make_shared<const std::string>(mailDecodeBody(body, encoding));
            out.held.push_back(held);
            inner = *held;
        }
        auto split = mailSplit(inner);
        walkPart(split.header, split.body, depth + 1, out, "text/plain");
        return;
    }
    if (isTextLeaf(ct.type, cd.type)) {
        auto cs = ct.params.find("charset");
        std::string text = mailCharsetOwned(mailDecodeBody(body, encoding), cs == ct.params.end() ? "" : cs->second);
        (ct.type == "text/html" ? out.html : out.plain).push_back(std::move(text));
        return;
    }
    MailPart p;
    p.media = ct.type;
    p.name = std::move(name);
    p.disp = cd.type;
    p.cid = cidOf(header.get("Content-Id"));
    p.encoding = std::move(encoding);
    p.size = int64_t(body.size());
    p.data = body;
    if (!p.attached()) return;
    out.names.push_back(p.fileName());
    out.parts.push_back(std::move(p));
}

}  // namespace

// ---- text ---------------------------------------------------------------------------------------------

namespace {

// The invisible character that text starts with: its length, and what stands for it ("" or a
// blank); 0 when there is none. Every one starts with 0xC2, 0xCD, 0xE2 or 0xEF.
size_t invisibleAt(std::string_view at, std::string_view& put) {
    put = {};
    if (at.starts_with("\xC2\xA0")) {
        put = " ";
        return 2;
    }
    if (at.starts_with("\xC2\xAD") || at.starts_with("\xCD\x8F")) return 2;
    if (at.starts_with("\xE2\x80\x8B") || at.starts_with("\xE2\x80\x8C") || at.starts_with("\xEF\xBB\xBF")) return 3;
    return 0;
}

// The bytes a pass must stop at: 1 for the first bytes of invisible characters, 2 for line ends too.
constexpr std::array<unsigned char, 256> stopBytes = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char b : {0xC2, 0xCD, 0xE2, 0xEF}) t[b] = 1;
    t['\r'] = t['\n'] = 2;
    return t;
}();

// The first byte at or after i that stopBytes marks. Sixteen bytes are looked at in one go: mail text
// is megabytes, and these passes over it were most of the time of reading a mail.
size_t nextStop(std::string_view text, size_t i) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (; i + 16 <= text.size(); i += 16) {
        Bytes v;
        std::memcpy(&v, p + i, 16);
        auto hit = (v == '\n') | (v == '\r') | (v == 0xC2) | (v == 0xCD) | (v == 0xE2) | (v == 0xEF);
        uint64_t half[2];
        std::memcpy(half, &hit, 16);
        if (half[0] | half[1]) break;
    }
    while (i < text.size() && !stopBytes[p[i]]) i++;
    return i;
}

}  // namespace

std::string mailInvisible(std::string_view text) {
    // Runs of bytes that start no invisible character are copied whole.
    std::string out;
    out.reserve(text.size());
    size_t run = 0;
    for (size_t i = nextStop(text, 0); i < text.size(); i = nextStop(text, i)) {
        if (stopBytes[static_cast<unsigned char>(text[i])] != 1) {
            i++;
            continue;
        }
        std::string_view put;
        size_t drop = invisibleAt(text.substr(i), put);
        if (!drop) {
            i++;
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(put);
        i += drop;
        run = i;
    }
    out.append(text.substr(run));
    return out;
}

std::string mailTidy(std::string_view text) {
    // One pass for what was five: CR LF and a lone CR become LF, the invisible characters go, each
    // line loses its trailing blanks and tabs, and three or more line ends become two.
    std::string out;
    out.reserve(text.size());
    auto lineEnd = [&] {
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        size_t n = out.size();
        if (!(n >= 2 && out[n - 1] == '\n' && out[n - 2] == '\n')) out += '\n';
    };
    size_t run = 0;
    for (size_t i = nextStop(text, 0); i < text.size(); i = nextStop(text, i)) {
        unsigned char stop = stopBytes[static_cast<unsigned char>(text[i])];
        std::string_view put;
        size_t drop = stop == 1 ? invisibleAt(text.substr(i), put) : 1;
        if (!drop) {
            i++;
            continue;
        }
        out.append(text.substr(run, i - run));
        if (stop == 2) {
            // The CR of a CR LF goes; the LF ends the line.
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lineEnd();
        } else {
            out.append(put);
        }
        i += drop;
        run = i;
    }
    out.append(text.substr(run));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    std::string_view kept = trimSpace(out);
    size_t head = size_t(kept.data() - out.data()), size = kept.size();
    out.resize(head + size);
    out.erase(0, head);
    return out;
}

namespace {

// Which of the removed elements the HTML can hold at all: each pattern needs "<!--", or "<" and its
// name in any case. A removal leaves a blank, so it never makes a new one. A name with a non-ASCII
// character counts as any name, since the patterns fold case the Unicode way ("ſ" is an "s").
std::array<bool, 5> removable(std::string_view html) {
    static constexpr std::string_view names[] = {"script", "style", "head", "title"};
    std::array<bool, 5> may{};
    for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        std::string_view rest = html.substr(i + 1, 6);
        if (rest.starts_with("!--")) may[0] = true;
        bool wide = std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        for (size_t k = 0; k < 4; k++)
            if (wide || equalFoldASCII(rest.substr(0, names[k].size()), names[k])) may[k + 1] = true;
    }
    return may;
}

}  // namespace

std::string mailHTMLText(std::string_view html) {
    const auto& t = tables();
    std::string s(html);
    const auto may = removable(html);
    const RE2* removed[] = {&t.comments, &t.script, &t.style, &t.head, &t.title};
    for (size_t k = 0; k < 5; k++)
        if (may[k]) s = replaceAllRE(s, *removed[k], " ");
    s = replaceAllRE(s, t.breaks, "\n");
    std::string out;
    for (const auto& line : split(s, "\n")) {
        // htmlPlain decodes every character reference, once: its result is not decoded again.
        std::string l(trimSpace(mailInvisible(htmlPlain(line))));
        if (l.empty()) continue;
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

std::string mailSnippet(std::string_view text) {
    // The first 300 characters of the text with its white space trimmed and its runs of \s folded to
    // one space, folded only as far as those characters reach (a text part may be 6000 bytes).
    constexpr size_t kRunes = 300;
    auto folds = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        if (!isSpaceRune(decodeRune(text, i))) {
            i = at;
            break;
        }
    }
    std::string out;
    size_t runes = 0;
    while (i < text.size() && runes < kRunes) {
        if (folds(text[i])) {
            while (i < text.size() && folds(text[i])) i++;
            out += ' ';
        } else {
            size_t at = i;
            decodeRune(text, i);
            out.append(text.substr(at, i - at));
        }
        runes++;
    }
    // A character beyond the cut that is not white space means the end was not trimmed here.
    while (i < text.size()) {
        if (!isSpaceRune(decodeRune(text, i))) return out;
    }
    return std::string(trimSpace(out));
}

std::string MailParts::text() const {
    std::string joined = plain.size() == 1 ? mailTidy(plain[0]) : mailTidy(join(plain, "\n\n"));
    if (!joined.empty()) return joined;
    std::vector<std::string> lines;
    for (const auto& h : html)
        if (auto l = mailHTMLText(h); !l.empty()) lines.push_back(std::move(l));
    return join(lines, "\n\n");
}

}  // namespace tess
