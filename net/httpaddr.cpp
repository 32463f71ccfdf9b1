// The HTTP client's addresses: URL parts, the public-address guard and the proxy for a URL (NO_PROXY).
#include "net/http.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/strutil.h"
#include "net/httpparts.h"
#include "os/net.h"

namespace tess::http {

namespace {

// ---- addresses ---------------------------------------------------------------------------------

bool publicV4(const uint8_t* b) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // CGNAT 100.64/10
    if (b[0] == 169 && b[1] == 254) return false;
    // The mask keeps the high four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, but 32 & 0xF0
    // is 32.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    return b[0] < 224;  // multicast, 240/4 and the broadcast address
}

// An IP address in 16 bytes; IPv4 is kept IPv4-mapped so both families compare alike.
struct Ip {
    std::array<uint8_t, 16> b{};
    bool v4 = false;
};

std::optional<Ip> parseIp(const std::string& s) {
    Ip ip;
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        ip.v4 = true;
        ip.b[10] = ip.b[11] = 0xFF;
        std::memcpy(ip.b.data() + 12, &a4, 4);
        return ip;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
        std::memcpy(ip.b.data(), &a6, 16);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
        return ip;
    }
    return std::nullopt;
}

// For IPv4, byte 12 is the first octet, so the whole of 127/8 counts; for IPv6 only ::1 does.
bool isLoopback(const Ip& ip) {
    if (ip.v4) return ip.b[12] == 127;
    static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.b == one;
}

// The bits count from the start of the 16 bytes, so an IPv4 prefix must come with 96 added. A /12
// arrives as 108: thirteen whole bytes are compared, then the next under the mask 0xF0. Zero bits
// match every address.
bool inPrefix(const Ip& ip, const Ip& net, int bits) {
    for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
    }
    return true;
}

}  // namespace

// ---- URLs --------------------------------------------------------------------------------------

std::optional<UrlParts> parseUrl(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
    // Schemes libcurl cannot transfer still parse, but text without a scheme is rejected, because
    // no flag asks for one to be assumed.
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::string {
        char* v = nullptr;
        // A part the URL lacks reads as "", so callers test for empty text rather than for an
        // error.
        if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return "";
        std::string s(v);
        curl_free(v);
        return s;
    };
    UrlParts r;
    r.scheme = asciiLower(part(CURLUPART_SCHEME, 0));
    r.host = asciiLower(part(CURLUPART_HOST, 0));
    // libcurl returns an IPv6 host in brackets, which parseIp could not read.
    if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']')
        r.host = r.host.substr(1, r.host.size() - 2);
    // A URL that names no port gets its scheme's default ("443" for https), so a NO_PROXY entry
    // with a port matches it as well.
    r.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return r;
}

namespace {

// ---- NO_PROXY ----------------------------------------------------------------------------------

// "host:port" or "[v6]:port" with a numeric-looking port; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        // For "[::1]:8080" the bracket is at 4, which gives "::1" and "8080".
        return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
    }
    auto colon = s.find(':');
    // A second colon means a bare IPv6 address, which the caller then takes whole as the host.
    if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return std::nullopt;
    return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

// Local hosts go direct whatever the list says. After that the first matching entry decides, and
// an entry that does not match never rules out a later one.
bool bypassProxy(const UrlParts& u, const std::string& noProxy) {
    if (u.host.empty() || u.host == "localhost") return true;
    auto ip = parseIp(u.host);
    if (ip && isLoopback(*ip)) return true;
    for (auto& raw : split(noProxy, ",")) {
        std::string p = asciiLower(trimASCII(raw));
        if (p.empty()) continue;
        if (p == "*") return true;
        if (auto slash = p.find('/'); slash != std::string::npos) {
            auto net = parseIp(p.substr(0, slash));
            std::string bitsText = p.substr(slash + 1);
            if (net && !bitsText.empty() && bitsText.size() <= 3 &&
                std::all_of(bitsText.begin(), bitsText.end(), isDigit)) {
                int bits = parseInt<int>(bitsText).value_or(0) + (net->v4 ? 96 : 0);
                if (bits <= 128) {
                    // The families must agree, since ::/0 compares no bits and would otherwise
                    // take in every IPv4 address.
                    if (ip && ip->v4 == net->v4 && inPrefix(*ip, *net, bits)) return true;
                    continue;
                }
            }
        }
        std::string host = p, port;
        if (auto hp = splitHostPort(p)) {
            if (hp->first.empty()) continue;
            host = hp->first;
            port = hp->second;
        }
        // Addresses are compared as bytes, so different spellings of one IPv6 address match. An
        // address entry is never tried as a name suffix.
        if (auto pip = parseIp(host)) {
            if (ip && ip->b == pip->b && (port.empty() || port == u.port)) return true;
            continue;
        }
        // "*.example.com" and ".example.com" match subdomains only, while "example.com" matches
        // the host itself too. The leading dot keeps "badexample.com" from matching.
        if (startsWith(host, "*.")) host = host.substr(1);
        bool matchBare = host[0] != '.';
        if (matchBare) host = "." + host;
        bool hit = endsWith(u.host, host) || (matchBare && u.host == host.substr(1));
        if (hit && (port.empty() || port == u.port)) return true;
    }
    return false;
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------------------

bool isPublicAddress(const sockaddr* addr) {
    // A null address or a family other than IPv4 and IPv6 counts as not public.
    if (!addr) return false;
    if (addr->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        uint8_t b[4];
        std::memcpy(b, &in.sin_addr, 4);
        return publicV4(b);
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        uint8_t b[16];
        std::memcpy(b, &in6.sin6_addr, 16);
        bool zero80 = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
        // Mapped (::ffff:a.b.c.d) and compatible (::a.b.c.d, with :: and ::1) carry an IPv4 address.
        if (zero80 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) return publicV4(b + 12);
        if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
        return b[0] != 0xFF;                                      // ff00::/8
    }
    return false;
}

std::optional<std::string> processEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// Returns "" for a direct connection, which is also the answer for a URL that does not parse or a
// scheme other than http and https.
std::string proxyFor(std::string_view url, const EnvLookup& env) {
    auto u = parseUrl(url);
    if (!u) return "";
    auto first = [&](const char* upper, const char* lower) -> std::string {
        for (const char* name : {upper, lower}) {
            auto v = env ? env(name) : processEnv(name);
            // A variable set to empty text counts as unset, so the lower-case name is still tried.
            if (v && !v->empty()) return *v;
        }
        return "";
    };
    std::string proxy;
    if (u->scheme == "http")
        proxy = first("HTTP_PROXY", "http_proxy");
    else if (u->scheme == "https")
        proxy = first("HTTPS_PROXY", "https_proxy");
    if (proxy.empty() || bypassProxy(*u, first("NO_PROXY", "no_proxy"))) return "";
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

}  // namespace tess::http
