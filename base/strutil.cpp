/*
 * Compares, trims, splits, joins and rewrites byte strings, and reads digits from them. Case
 * folding touches only A to Z, so the bytes of UTF-8 text pass through unchanged. The functions
 * share no state; trimASCII returns a view into its argument, which must outlive it, while the
 * text builders return new strings.
 */
#include "base/strutil.h"

namespace tess {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size test comes first, since the subtraction would wrap for a longer p.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimASCII(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator is found at every position without moving start, so the loop would never
    // end.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t start = 0;
    for (;;) {
        auto i = s.find(sep, start);
        if (i == std::string_view::npos) {
            // The rest is added even when empty: "a,,b," gives "a", "", "b", "", and an empty text
            // gives one empty part.
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, i - start));
        start = i + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    size_t start = 0;
    for (;;) {
        auto i = s.find(from, start);
        if (i == std::string_view::npos) break;
        out.append(s.substr(start, i - start));
        out.append(to);
        // Continues after the match in s, so inserted text is not searched again: "aa" to "a"
        // turns "aaaa" into "aa".
        start = i + from.size();
    }
    out.append(s.substr(start));
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    // Collects differing bits without leaving early, so the time does not show where the first
    // difference lies.
    for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

bool readDigits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    // Kept apart from out, which stays untouched on failure. Nine digits always fit a 32-bit int;
    // larger n may not.
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace tess
