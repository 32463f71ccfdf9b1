/*
 * Splits an address into its parts, joins them again, and escapes text for queries and forms.
 * parseURL cuts pieces off a shrinking view: fragment, scheme, query, then authority, with the
 * rest as the path. That order matters, because a "?" inside a fragment or an "@" inside a query
 * must not be taken for a delimiter. Percent escapes are checked in places but stay undecoded, so
 * str can write the parts back as they came, apart from the lower-cased scheme.
 */
#include "net/url.h"

#include <algorithm>

#include "base/strutil.h"

namespace tess {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return hexDigit(c) >= 0; }

bool validEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
    return true;
}

}  // namespace

std::optional<URL> parseURL(std::string_view s) {
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and count
    // as control characters.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    URL u;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, "+", "-", ".", up to the first ":".
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // Any other character, such as "/", ends the search without a scheme. "localhost:80" does
        // have one: scheme "localhost", with "80" left to become the opaque part.
        if (isAlpha(c)) continue;
        if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
        if (c == ':') {
            if (i == 0) return std::nullopt;  // missing protocol scheme
            u.scheme = asciiLower(s.substr(0, i));
            s = s.substr(i + 1);
        }
        break;
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(s.substr(q + 1));
        u.forceQuery = u.rawQuery.empty();
        s = s.substr(0, q);
    }
    if (!u.scheme.empty() && !s.empty() && s[0] != '/') {
        u.opaque = std::string(s);
        return u;
    }
    if (u.scheme.empty()) {
        // A colon in the first segment of a relative address would read as a scheme.
        auto colon = s.find(':');
        auto slash = s.find('/');
        // "1a:b" fails here, as a scheme cannot start with a digit, while "a/b:c" passes because
        // its slash comes first.
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
    }
    if (startsWith(s, "//")) {
        s = s.substr(2);
        auto end = s.find('/');
        auto auth = s.substr(0, end);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
        u.hasAuthority = true;
        // The last "@" divides, so "a@b@h" gives userinfo "a@b" and host "h".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            u.userinfo = std::string(auth.substr(0, at));
            auth = auth.substr(at + 1);
        }
        if (!validEscapes(auth)) return std::nullopt;
        if (!auth.empty() && auth[0] == '[') {
            auto close = auth.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            auto rest = auth.substr(close + 1);
            if (!rest.empty() && rest[0] != ':') return std::nullopt;
        }
        auto colon = auth.rfind(':');
        // In "[::1]" the last colon has a "]" after it and belongs to the address, so no port is
        // checked; in "[::1]:80" the digits "80" are. An empty port, as in "h:", passes.
        if (colon != std::string_view::npos && auth.find(']', colon) == std::string_view::npos) {
            for (char c : auth.substr(colon + 1))
                if (!isDigit(c)) return std::nullopt;  // invalid port
        }
        u.host = std::string(auth);
    }
    if (!validEscapes(s)) return std::nullopt;
    u.path = std::string(s);
    return u;
}

std::string urlHostname(std::string_view s) {
    auto u = parseURL(s);
    return u ? u->hostname() : "";
}

std::string URL::hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        auto close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    auto colon = h.rfind(':');
    return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::port() const {
    std::string_view h = host;
    auto colon = h.rfind(':');
    // The same bracket test as in parseURL: "[::1]" has no port, "[::1]:80" gives "80".
    if (colon == std::string_view::npos || h.find(']', colon) != std::string_view::npos) return "";
    return std::string(h.substr(colon + 1));
}

std::string URL::str() const {
    std::string out;
    if (!scheme.empty()) out = scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (hasAuthority) {
            out += "//";
            if (!userinfo.empty()) out += userinfo + "@";
            out += host;
        }
        out += path;
    }
    if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
}

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned so that the shift below gives an index from 0 to 15; byte 0xC3 becomes
    // "%C3". A literal "+" turns into "%2B", which keeps it apart from an escaped space.
    for (unsigned char c : s) {
        if (isAlpha(char(c)) || isDigit(char(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
    // The stable sort keeps repeated keys in their given order: b=2, a="x y", b=1 becomes
    // "a=x+y&b=2&b=1".
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

}  // namespace tess
