// Addresses: a small parser in the manner of the usual URL libraries (scheme lower-cased).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

struct URL {
    std::string scheme;  // lower case; empty for a relative address
    std::string opaque;  // "mailto:x@y" keeps "x@y" here
    bool hasAuthority = false;
    std::string userinfo;
    std::string host;  // host and port, as written ("[::1]:80")
    std::string path;
    std::string rawQuery;  // without "?"
    bool forceQuery = false;
    std::string fragment;  // without "#"

    std::string hostname() const;  // without port and brackets
    std::string port() const;
    std::string str() const;
};

// Fails on control characters, a bad scheme or a bad percent escape in the host.
std::optional<URL> parseURL(std::string_view s);
// The host name of an address, without port or brackets and in its own case; "" when the address does
// not parse or names no host.
std::string urlHostname(std::string_view s);
// Percent-encodes a query value.
std::string queryEscape(std::string_view s);
// A form body or query: keys in byte order (a repeated key keeps its place among its own), both
// sides escaped as query values. Peers that sign or compare requests see one spelling.
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace tess
