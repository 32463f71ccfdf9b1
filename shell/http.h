// The one HTTP client of the program, over libcurl. Every outgoing request goes through it.
#pragma once

#include "shell/net.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"

namespace tess::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Decides whether a dialled address (IPv4 or IPv6, port included) may be connected to.
using AddressGuard = std::function<bool(const sockaddr* addr)>;
// Fills buf with the next upload bytes and returns how many; 0 ends the body; an error aborts the request.
using UploadSource = std::function<Result<size_t>(std::span<char> buf)>;
// Receives the response body chunk by chunk; false stops the transfer (reported as a cut response).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Response;
// Judges the final response (after redirects) by its status, headers and address before any body byte
// is delivered; the body of `head` is empty. "" lets the body come; any other text ends the transfer at
// once and is the request's error (kind Failed).
using HeaderCheck = std::function<std::string(const Response& head)>;

// Once per process, before any thread starts requests; the client also calls it lazily.
void globalInit();

// True for addresses on the public internet; refuses loopback, private (RFC 1918), link-local,
// CGNAT 100.64/10, 0/8, multicast, 240/4 (broadcast included), ::, ::1, fc00::/7, fe80::/10,
// ff00::/8, and judges IPv4-mapped and IPv4-compatible IPv6 addresses by their IPv4 part.
bool isPublicAddress(const sockaddr* addr);

// The process environment.
std::optional<std::string> processEnv(const std::string& name);
// The proxy for url from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy
// (upper case first, empty counts as unset); "" means connect directly. Loopback targets are
// never proxied. A proxy given without a scheme is taken as http://.
std::string proxyFor(std::string_view url, const EnvLookup& env);

struct ClientOptions {
    std::chrono::milliseconds timeout{0};         // whole request, redirects included; 0 = none
    std::chrono::milliseconds connectTimeout{0};  // name lookup and TCP connect; 0 = none
    std::chrono::milliseconds tlsTimeout{0};      // TLS handshake after the TCP connect; 0 = none
    std::chrono::milliseconds headerTimeout{0};   // from sending the request to the response headers; 0 = none
    bool useProxy = true;                         // false for loopback clients: always direct
    EnvLookup env;                                // proxy variables come from here; empty = the process environment
    AddressGuard guard;                           // empty = every address allowed
    std::string guardText = "address is not on the public internet";
    bool followRedirects = true;  // false returns the 3xx response itself
    int maxRedirects = 7;         // redirects followed; one more fails
    std::string tooManyRedirectsText = "too many redirects";
    std::string badRedirectText = "redirect to something that is not a web address";
    bool refuseHttpsToHttp = false;  // true fails a redirect from an https address to an http one
    std::string httpsToHttpText = "redirect from https to http";
    bool httpsRedirectsOnly = false;  // true fails every redirect to an address that is not https
    std::string httpsOnlyText = "redirect to an address that is not https";
    bool keepAlive = true;        // false closes every connection after its request
    std::string userAgent;        // "" sends none
    bool acceptEncoding = false;  // true asks for and decodes gzip, deflate, br, zstd
    std::string caFile;           // a PEM bundle trusted instead of the system's; "" = the system's
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent as given; no Accept is added unless it is here
    // Headers the user set: sent after `headers` (a name in both goes with this value), and only to
    // the origin of `url`; a redirect to another scheme, host or port drops them for the rest of the chain.
    Headers userHeaders;
    std::string body;
    UploadSource upload;      // streams the body instead of `body`; a 307/308 to it is returned, not followed
    int64_t uploadSize = -1;  // length of the streamed body; -1 sends it chunked
    size_t maxBody = 0;       // body bytes kept (or passed to the sink); over it the response is cut; 0 = none
    BodySink sink;            // receives the body instead of Response::body when set
    HeaderCheck check;        // may refuse the final response before its body
    // Judged as well as the client's guard, on every address this request dials. A request with its
    // own guard never shares a connection with another request: a reused connection is not judged again.
    AddressGuard guard;
    // After the sink says stop, the rest of the body is still read (and dropped, at most 64 KiB) for up
    // to this long, so that a body that ends soon after leaves its connection for the next request;
    // past either bound the transfer stops there. 0 stops at once.
    std::chrono::milliseconds drainAfterStop{0};
};

struct Response {
    int status = 0;
    Headers headers;  // of the final response, in arrival order
    std::string body;
    bool cut = false;  // the body stopped at maxBody or because the sink said stop
    std::string url;   // the address of the last request, after redirects

    // First value of the header, names compared without case; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The body as text: a cut body loses a trailing incomplete UTF-8 character.
    std::string_view text() const;
};

// Sets a header: the first of that name (compared without case) takes the name and value in its place,
// the others of that name go; appended when there is none.
void setHeader(Headers& hs, std::string_view name, std::string_view value);

// Errors: Cancelled or TimedOut from the Context; TimedOut "request timed out", "connection timed out",
// "TLS handshake timed out" or "timed out waiting for response headers" from the limits; Failed with the
// option texts for the guard and redirects, the check's text, "invalid request header" for CR/LF in a
// header, otherwise curl's own text. Redirects: 301/302/303 turn other methods into a GET without the
// body, 307/308 keep both; Authorization, cookies and the user's headers go on only to the scheme, host
// (compared without case) and port they were given for. An exception from a sink, check, upload source
// or guard reaches the caller once the transfer is torn down. Safe to share between threads; idle
// connections are kept per client.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Result<Response> send(const Ctx& ctx, Request req) const;
    Result<Response> get(const Ctx& ctx, std::string url, Headers headers = {}) const;
    Result<Response> post(const Ctx& ctx, std::string url, std::string contentType, std::string body,
                          Headers headers = {}) const;

    const ClientOptions& options() const { return opts_; }

private:
    struct Pool;
    ClientOptions opts_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tess::http
