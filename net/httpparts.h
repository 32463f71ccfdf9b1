// What the HTTP client's own files share; callers include net/http.h.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace tess::http {

struct UrlParts {
    std::string scheme, host, port;  // scheme and host in lower case, host without IPv6 brackets
};

std::optional<UrlParts> parseUrl(std::string_view url);

// A failed transfer in this program's words: the server (or the proxy) by host and port, and what
// failed. libcurl's own text is only a last resort.
std::string failureWords(CURL* e, CURLcode code, const std::optional<UrlParts>& target, const std::string& proxy,
                         std::string_view curlText);

}  // namespace tess::http
