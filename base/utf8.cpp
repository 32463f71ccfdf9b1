#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include "base/unicode.h"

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
    // The same test as seqLen's, written out for speed: the range of the second byte depends on the
    // first (no overlong forms, surrogates or values past U+10FFFF), every later one is 80..BF.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        // Runs of ASCII eight bytes at a time: most text is mostly ASCII.
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; k++)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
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
        // Runs of ASCII copied whole, then lowered in place.
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
        if (j > i) {
            size_t at = out.size();
            out.append(s.data() + i, j - i);
            for (size_t k = at; k < out.size(); k++)
                if (out[k] >= 'A' && out[k] <= 'Z') out[k] = char(out[k] - 'A' + 'a');
            i = j;
            continue;
        }
        // U+0800..U+0FFF (Indic scripts, Thai, Lao, Tibetan ...) has no capitals: well-formed, such a
        // character is copied without being decoded.
        if (static_cast<unsigned char>(s[i]) == 0xE0 && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) >= 0xA0 && static_cast<unsigned char>(s[i + 1]) <= 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
            out.append(s.data() + i, 3);
            i += 3;
            continue;
        }
        size_t start = i;
        char32_t cp = decodeRune(s, i);
        if (cp == 0xFFFD && i - start == 1) {
            out += s[start];  // keep a stray byte as it was
            continue;
        }
        // A character without a lower case (most of them) keeps its own bytes.
        char32_t low = lowerRune(cp);
        if (low == cp)
            out.append(s.data() + start, i - start);
        else
            appendRune(out, low);
    }
    return out;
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
