// The HTTP client's failures in this program's words.
#include "net/http.h"

#include <cctype>

#include "net/httpparts.h"
#include "net/networds.h"
#include "os/certs.h"

namespace tess::http {

// A failed transfer in this program's words: the server (or the proxy) by host and port, and what
// failed. libcurl's own text is only a last resort.
std::string failureWords(CURL* e, CURLcode code, const std::optional<UrlParts>& target, const std::string& proxy,
                         std::string_view curlText) {
    // Without a parsed host both texts fall back to "the server", and no port is named.
    std::string host = target && !target->host.empty() ? target->host : "the server";
    std::string place = target && !target->host.empty() ? host + " port " + target->port : host;
    // Stays 0 when libcurl has no system error to report, and withErrno then adds no reason.
    long osErr = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
    auto withErrno = [&](std::string s) { return osErr ? s + ": " + netErrnoWords(int(osErr)) : s; };
    // Empty when there is no proxy or its address does not parse; the proxy messages below then
    // fall back to the raw text, and the connect message to the target.
    auto via = proxy.empty() ? std::nullopt : parseUrl(proxy);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "cannot find the server " + host;
    case CURLE_COULDNT_RESOLVE_PROXY: return "cannot find the proxy server " + (via ? via->host : proxy);
    case CURLE_COULDNT_CONNECT:
        // With a proxy the socket goes to the proxy, so naming the target here would send the user
        // to the wrong machine.
        if (via) return withErrno("cannot connect to the proxy server " + via->host + " port " + via->port);
        return withErrno("cannot connect to " + place);
    case CURLE_SSL_CONNECT_ERROR:
        // The result code is the same for every handshake failure; only the text shows that the
        // other side answered with something that is not TLS.
        if (curlText.find("wrong version number") != std::string_view::npos)
            return "the encrypted connection to " + place + " failed: the server does not speak TLS on this port";
        return withErrno("the encrypted connection to " + place + " failed");
    case CURLE_PEER_FAILED_VERIFICATION: {
        // A result of 0 means OpenSSL accepted the chain, which leaves the name as what did not
        // match.
        long v = 0;
        curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &v);
        // A chain that verified but names another host is checked by libcurl itself, after OpenSSL.
        return "the certificate of " + host + " was not accepted: " +
               (v != 0 ? certificateWords(v) : std::string("it was issued for another server name"));
    }
    case CURLE_SSL_CACERT_BADFILE: return "the trusted certificates could not be read";
    case CURLE_GOT_NOTHING: return place + " closed the connection without an answer";
    case CURLE_SEND_ERROR: return withErrno("the connection to " + place + " broke while sending");
    case CURLE_RECV_ERROR: return withErrno("the connection to " + place + " broke while reading");
    case CURLE_PARTIAL_FILE: return "the answer from " + place + " was cut short";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return place + " did not answer in HTTP";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "the HTTP/2 conversation with " + place + " failed";
    case CURLE_BAD_CONTENT_ENCODING: return "the answer from " + place + " could not be unpacked";
    case CURLE_PROXY:
        return "the proxy server " + (via ? via->host + " port " + via->port : proxy) + " refused the request";
    case CURLE_URL_MALFORMAT: return "the address is not valid";
    case CURLE_OUT_OF_MEMORY: return "out of memory";
    default: {
        std::string why = curl_easy_strerror(code);
        // The text continues a sentence, so its first letter is lowered. The cast is needed
        // because tolower is undefined for negative char values.
        if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
        return "the request to " + place + " failed: " + why;
    }
    }
}

}  // namespace tess::http
