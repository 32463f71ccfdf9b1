#include "base/text.h"

#include <algorithm>

#include "base/htmlentities.h"
#include "base/startup.h"
#include "base/strutil.h"
#include "base/utf8.h"

namespace tess {

namespace {

constexpr char32_t kPastUnicode = 0x110000;

// What HTML reads 0x80-0x9F as (windows-1252); 0 where it keeps the code point.
constexpr char32_t kC1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool isAlnumASCII(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char32_t htmlCodePoint(char32_t v) {
    if (v == 0 || v >= kPastUnicode || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
    if (v >= 0x80 && v <= 0x9F && kC1[v - 0x80]) return kC1[v - 0x80];
    return v;
}

}  // namespace

NumericRef numericRef(std::string_view s) {
    if (s.size() < 4 || s[0] != '&' || s[1] != '#') return {};
    bool hex = s[2] == 'x' || s[2] == 'X';
    size_t i = hex ? 3 : 2, first = i;
    char32_t v = 0;
    for (; i < s.size(); i++) {
        int d = hex ? hexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (d < 0) break;
        if (v < kPastUnicode) v = std::min<char32_t>(v * (hex ? 16 : 10) + char32_t(d), kPastUnicode);
    }
    if (i == first || i == s.size() || s[i] != ';') return {};
    return {i + 1, v};
}

std::string htmlDecode(std::string_view s) {
    size_t i = s.find('&');
    if (i == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t copied = 0;
    // Each "&" looks only at the name or digits after it, which hold no "&": one pass in all.
    for (; i != std::string_view::npos; i = s.find('&', i)) {
        std::string_view rest = s.substr(i);
        if (rest.size() > 1 && rest[1] == '#') {
            auto ref = numericRef(rest);
            if (ref.length == 0) {
                i++;
                continue;
            }
            out.append(s, copied, i - copied);
            appendRune(out, htmlCodePoint(ref.value));
            i += ref.length;
        } else {
            size_t end = 1;
            while (end < rest.size() && isAlnumASCII(rest[end])) end++;
            std::string_view text;
            if (end > 1 && end < rest.size() && rest[end] == ';') {
                std::string_view name = rest.substr(1, end - 1);
                // The page text folds "&nbsp;" with the other blanks, so it stays an ordinary one.
                text = name == "nbsp" ? " " : htmlEntity(name);
            }
            if (text.empty()) {
                i++;
                continue;
            }
            out.append(s, copied, i - copied);
            out.append(text);
            i += end + 1;
        }
        copied = i;
    }
    out.append(s, copied);
    return out;
}

std::string foldSpace(std::string_view s) {
    // The bytes of \s (RE2's [\t\n\f\r ]: no vertical tab, nothing outside ASCII), without a regular
    // expression, whose start-up cost per call outweighs the few header bytes most calls fold.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (!space(s[i])) {
            out += s[i++];
            continue;
        }
        while (i < s.size() && space(s[i])) i++;
        out += ' ';
    }
    return out;
}

std::string htmlPlain(std::string_view html) {
    std::string t = replaceAllRE(html, shellTables().tag, " ");
    t = htmlDecode(t);
    t = foldSpace(t);
    return std::string(trimSpace(t));
}

std::string decodeText(std::string_view bytes) {
    if (validUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += char(b);
        else if (b >= 0xA1 && b <= 0xFB)
            appendRune(out, char32_t(b) + 0x0D60);
        else
            out += ' ';
    }
    return out;
}

}  // namespace tess
