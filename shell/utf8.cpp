#include "shell/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace tess {

namespace {

// Length of a valid sequence starting at s[i], or 0 when it is invalid or incomplete.
size_t seqLen(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t& i) {
    size_t n = seqLen(s, i);
    if (n == 0) {
        i++;
        return 0xFFFD;
    }
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? c : (c & (0x7F >> n));
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

void appendRune(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = seqLen(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toValidUTF8(std::string_view s) {
    if (validUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        size_t n = seqLen(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view dropIncompleteTail(std::string_view s) {
    // Look back at most 3 bytes for the start of a multi-byte character.
    for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        if (c < 0x80) return s;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) return s.substr(0, s.size() - back);
        return s;
    }
    return s;
}

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); n++) decodeRune(s, i);
    return n;
}

std::string cutRunes(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); k++) decodeRune(s, i);
    return std::string(s.substr(0, i));
}

std::string lowerSimple(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
            i++;
            continue;
        }
        size_t start = i;
        char32_t cp = decodeRune(s, i);
        if (cp == 0xFFFD && i - start == 1) {
            out += s[start];  // keep a stray byte as it was
            continue;
        }
        appendRune(out, lowerRune(cp));
    }
    return out;
}

namespace {

const utf8proc_property_t* props(char32_t c) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c)); }

// Where simple case folding (CaseFolding.txt of Unicode 15.0, statuses C and S) differs from simple lower
// case: code points first to last fold to to, to + 1 and so on. Cherokee folds to its capitals, which
// came first; a few letter variants fold to their plain letter; U+0130 has no simple folding at all.
// Sorted by first; must follow the Unicode version of utf8proc's tables.
struct FoldRange {
    char32_t first, last, to;
};
constexpr FoldRange kFoldNotLower[] = {
    {0x00B5, 0x00B5, 0x03BC},  // micro sign
    {0x0130, 0x0130, 0x0130},  // capital I with dot above
    {0x017F, 0x017F, 0x0073},  // long s
    {0x0345, 0x0345, 0x03B9},  // combining ypogegrammeni
    {0x03C2, 0x03C2, 0x03C3},  // final sigma
    {0x03D0, 0x03D0, 0x03B2},
    {0x03D1, 0x03D1, 0x03B8},
    {0x03D5, 0x03D5, 0x03C6},
    {0x03D6, 0x03D6, 0x03C0},
    {0x03F0, 0x03F0, 0x03BA},
    {0x03F1, 0x03F1, 0x03C1},
    {0x03F5, 0x03F5, 0x03B5},
    {0x13A0, 0x13F5, 0x13A0},  // Cherokee capitals
    {0x13F8, 0x13FD, 0x13F0},  // Cherokee small letters
    {0x1C80, 0x1C80, 0x0432},  // Cyrillic letter variants
    {0x1C81, 0x1C81, 0x0434},
    {0x1C82, 0x1C82, 0x043E},
    {0x1C83, 0x1C83, 0x0441},
    {0x1C84, 0x1C84, 0x0442},
    {0x1C85, 0x1C85, 0x0442},
    {0x1C86, 0x1C86, 0x044A},
    {0x1C87, 0x1C87, 0x0463},
    {0x1C88, 0x1C88, 0xA64B},
    {0x1E9B, 0x1E9B, 0x1E61},  // long s with dot above
    {0x1FBE, 0x1FBE, 0x03B9},  // Greek prosgegrammeni
    {0xAB70, 0xABBF, 0x13A0},  // Cherokee small letters
};

// White_Space (PropList.txt of Unicode 15.0), sorted.
constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

char32_t lowerRune(char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }

char32_t foldRune(char32_t c) {
    // The first range whose last is at or above c.
    auto it = std::lower_bound(std::begin(kFoldNotLower), std::end(kFoldNotLower), c,
                               [](const FoldRange& r, char32_t x) { return r.last < x; });
    if (it != std::end(kFoldNotLower) && it->first <= c) return it->to + (c - it->first);
    return lowerRune(c);
}

bool isSpaceRune(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), c);
}

bool isLetterRune(char32_t c) {
    switch (props(c)->category) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool isDigitRune(char32_t c) { return props(c)->category == UTF8PROC_CATEGORY_ND; }

bool isPunctRune(char32_t c) {
    switch (props(c)->category) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
            return true;
        default:
            return false;
    }
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        if (!isSpaceRune(decodeRune(s, i))) break;
        start = i;
    }
    s.remove_prefix(start);
    while (!s.empty()) {
        // step back to the start of the last character
        size_t j = s.size() - 1;
        while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && s.size() - j < 4) j--;
        size_t k = j;
        char32_t c = decodeRune(s, k);
        if (k != s.size() || !isSpaceRune(c)) break;
        s.remove_suffix(s.size() - j);
    }
    return s;
}

}  // namespace tess
