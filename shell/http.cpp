#include "shell/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "shell/certs.h"
#include "shell/httpparts.h"
#include "shell/net.h"
#include "shell/paths.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess::http {

namespace {

using Clock = Context::Clock;

// Where a Location header sends a request to base, resolved and encoded as libcurl's own redirects do;
// a value that does not resolve comes back as it is (it is then no web address).
std::string resolveRedirect(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return location;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u, CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return location;
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return location;
    std::string s(v);
    curl_free(v);
    return s;
}

// ---- the transfer --------------------------------------------------------------------------------

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirectCode(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Every socket libcurl opened through us and has not closed, with the request that opened it. It lets a
// request see when its TCP connect is done (libcurl's own connect time includes the TLS handshake), and
// it outlives every handle because cached connections are closed long after their request ended.
class SocketBook {
public:
    static SocketBook& get() {
        static SocketBook* book = new SocketBook();  // never destroyed: multi handles close sockets at exit
        return *book;
    }
    void add(int fd, uint64_t owner) {
        std::lock_guard lk(mu_);
        owners_[fd] = owner;
    }
    // Closed under the lock, so a number is never looked at after another thread got it again.
    void close(int fd) {
        std::lock_guard lk(mu_);
        owners_.erase(fd);
        net::closeSocket(fd);
    }
    bool anyConnected(const std::vector<int>& fds, uint64_t owner) {
        std::lock_guard lk(mu_);
        for (int fd : fds) {
            auto it = owners_.find(fd);
            if (it == owners_.end() || it->second != owner) continue;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(curl_socket_t(fd), reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
        }
        return false;
    }

private:
    std::mutex mu_;
    std::unordered_map<int, uint64_t> owners_;
};

std::atomic<uint64_t> nextHopId{1};

constexpr size_t kDrainMax = 64 * 1024;  // body bytes dropped after the sink said stop

// What one request of a redirect chain shares with its callbacks.
struct Hop {
    uint64_t id = nextHopId++;
    std::vector<int> sockets;  // opened for this request
    std::optional<Clock::time_point> tcpAt;
    const ClientOptions* opts = nullptr;
    const Request* req = nullptr;
    Response* resp = nullptr;
    const std::string* url = nullptr;  // this request's address
    CURL* easy = nullptr;
    bool streamBody = false;  // the streamed upload goes out with this request
    // Decided once the response's headers are in: whether it will be followed, so its body is not the
    // caller's, or else whether the caller's check lets its body come.
    bool decided = false, follow = false;
    std::string next;  // where a followed response sends the next request
    std::optional<std::string> refusal;
    size_t delivered = 0;
    std::optional<Clock::time_point> drainUntil;  // set once the sink said stop and the rest is dropped
    size_t drained = 0;
    bool cut = false, redirectStop = false, guardRefused = false;
    int64_t uploaded = 0;
    std::optional<Clock::time_point> uploadDoneAt;
    std::optional<Error> uploadError;
    std::exception_ptr exc;

    // False when the check refused the response. libcurl gives its redirect address only after a
    // transfer that was not stopped, so the target comes from the Location header here.
    bool decide(long code) {
        decided = true;
        auto loc = resp->header("Location");
        follow = opts->followRedirects && isRedirectCode(code) && loc && !loc->empty() &&
                 !(streamBody && (code == 307 || code == 308));  // a streamed body cannot be sent again
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string here = effective ? effective : *url;
        if (follow) next = resolveRedirect(here, *loc);
        if (follow || !req->check) return true;
        resp->status = static_cast<int>(code);
        resp->url = std::move(here);
        std::string why = req->check(*resp);
        if (why.empty()) return true;
        refusal = std::move(why);
        return false;
    }
};

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    size_t len = size * n;
    try {
        if (!h->decided) {
            long code = 0;
            curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
            if (!h->decide(code)) return 0;
        }
        if (h->follow) {
            // The body of a redirect is of no use; stopping here costs only the connection.
            h->redirectStop = true;
            return 0;
        }
        if (h->drainUntil) {
            h->drained += len;
            return h->drained <= kDrainMax && Clock::now() < *h->drainUntil ? len : 0;
        }
        std::string_view chunk(p, len);
        bool over = false;
        size_t cap = h->req->maxBody;
        if (cap && h->delivered + chunk.size() > cap) {
            chunk = chunk.substr(0, cap - h->delivered);
            over = true;
        }
        h->delivered += chunk.size();
        if (!chunk.empty()) {
            if (h->req->sink) {
                if (!h->req->sink(chunk)) {
                    h->cut = true;
                    if (h->req->drainAfterStop.count() <= 0) return 0;
                    h->drainUntil = Clock::now() + h->req->drainAfterStop;
                    return len;
                }
            } else {
                h->resp->body.append(chunk);
            }
        }
        if (over) {
            h->cut = true;
            return 0;
        }
        return len;
    } catch (...) {
        h->exc = std::current_exception();
        return 0;
    }
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    size_t len = size * n;
    try {
        std::string_view line(p, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        auto& hs = h->resp->headers;
        if (line.empty()) {
            // The end of a response's headers; interim 1xx responses go on to the real one, and trailers
            // come after the decision. Proxy CONNECT answers never get here (suppressed).
            long code = 0;
            curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 && !h->decided && !h->decide(code)) return 0;
        } else if (startsWith(line, "HTTP/")) {
            hs.clear();  // a new response (interim, proxy CONNECT, final): only the last one counts
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (!hs.empty()) {
                hs.back().second += ' ';
                hs.back().second += trimASCII(line);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            hs.emplace_back(std::string(line.substr(0, colon)), std::string(trimASCII(line.substr(colon + 1))));
        }
        return len;
    } catch (...) {
        h->exc = std::current_exception();
        return 0;
    }
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    size_t room = size * n;
    try {
        auto r = h->req->upload(std::span<char>(buf, room));
        if (!r) {
            h->uploadError = r.error();
            return CURL_READFUNC_ABORT;
        }
        size_t got = std::min(*r, room);
        h->uploaded += static_cast<int64_t>(got);
        if (got == 0 || (h->req->uploadSize >= 0 && h->uploaded >= h->req->uploadSize)) h->uploadDoneAt = Clock::now();
        return got;
    } catch (...) {
        h->exc = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
    auto* h = static_cast<Hop*>(ud);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    try {
        if ((h->opts->guard && !h->opts->guard(&a->addr)) || (h->req->guard && !h->req->guard(&a->addr))) {
            h->guardRefused = true;
            return CURL_SOCKET_BAD;
        }
    } catch (...) {
        h->exc = std::current_exception();
        return CURL_SOCKET_BAD;
    }
    // Created here so that no child process inherits a connection.
    int fd = net::openSocket(a->family, a->socktype, a->protocol, false);
    if (fd == net::kNoSocket) return CURL_SOCKET_BAD;
    SocketBook::get().add(fd, h->id);
    try {
        h->sockets.push_back(fd);
    } catch (...) {
        SocketBook::get().close(fd);
        h->exc = std::current_exception();
        return CURL_SOCKET_BAD;
    }
    return curl_socket_t(fd);
}

int onCloseSocket(void*, curl_socket_t fd) {
    SocketBook::get().close(int(fd));
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool hasHeader(const Headers& hs, std::string_view name) {
    return std::any_of(hs.begin(), hs.end(), [&](auto& h) { return equalFoldASCII(h.first, name); });
}

void removeHeader(Headers& hs, std::string_view name) {
    std::erase_if(hs, [&](auto& h) { return equalFoldASCII(h.first, name); });
}

bool cleanHeaderText(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// The wake-up target of the Context's callback; cleared before the multi handle goes back to the pool.
struct Wake {
    std::mutex mu;
    CURLM* multi = nullptr;
};

}  // namespace

// ---- public helpers -----------------------------------------------------------------------------

void globalInit() { initOnce(); }

void setHeader(Headers& hs, std::string_view name, std::string_view value) {
    auto first = std::find_if(hs.begin(), hs.end(), [&](auto& h) { return equalFoldASCII(h.first, name); });
    if (first == hs.end()) {
        hs.emplace_back(name, value);
        return;
    }
    first->first = name;
    first->second = value;
    hs.erase(std::remove_if(std::next(first), hs.end(), [&](auto& h) { return equalFoldASCII(h.first, name); }),
             hs.end());
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (equalFoldASCII(k, name)) return v;
    return std::nullopt;
}

std::string_view Response::text() const {
    std::string_view b = body;
    return cut ? dropIncompleteTail(b) : b;
}

// ---- client -------------------------------------------------------------------------------------

// Idle multi handles with their connection caches. Each send takes one for itself, so a cache is
// never used by two threads at once and only ever holds connections this client's guard let through.
struct Client::Pool {
    std::mutex mu;
    std::vector<CURLM*> idle;

    CURLM* take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    void give(CURLM* m, bool keep) {
        {
            std::lock_guard lk(mu);
            if (keep && idle.size() < 4) {
                idle.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }
    ~Pool() {
        for (CURLM* m : idle) curl_multi_cleanup(m);
    }
};

// The library is set up by the first send, not here: clients are made while the program starts.
Client::Client(ClientOptions options) : opts_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

Result<Response> Client::get(const Ctx& ctx, std::string url, Headers headers) const {
    Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return send(ctx, std::move(r));
}

Result<Response> Client::post(const Ctx& ctx, std::string url, std::string contentType, std::string body,
                              Headers headers) const {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    if (!contentType.empty() && !hasHeader(r.headers, "Content-Type"))
        r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return send(ctx, std::move(r));
}

namespace {

struct HopEnd {
    CURLcode code = CURLE_OK;
};

// Limits of one request's phases, checked from the loop so it can sleep exactly until the next one.
// Returns the error once a phase overran, else sets `next` to when the running phase would.
std::optional<Error> phaseLimits(const ClientOptions& o, Hop& h, bool https, Clock::time_point start,
                                 std::optional<Clock::time_point>& next) {
    curl_off_t tlsT = 0, preT = 0, firstT = 0;
    curl_easy_getinfo(h.easy, CURLINFO_APPCONNECT_TIME_T, &tlsT);
    curl_easy_getinfo(h.easy, CURLINFO_PRETRANSFER_TIME_T, &preT);
    curl_easy_getinfo(h.easy, CURLINFO_STARTTRANSFER_TIME_T, &firstT);
    if (firstT != 0) return std::nullopt;
    if (!h.tcpAt && preT == 0 && SocketBook::get().anyConnected(h.sockets, h.id)) h.tcpAt = Clock::now();
    auto us = [](curl_off_t v) { return std::chrono::microseconds(v); };
    std::optional<Clock::time_point> at;
    const char* text = nullptr;
    if (preT == 0) {
        if (!h.tcpAt && o.connectTimeout.count() > 0) {
            at = start + o.connectTimeout;
            text = "connection timed out";
        } else if (h.tcpAt && https && tlsT == 0 && o.tlsTimeout.count() > 0) {
            at = *h.tcpAt + o.tlsTimeout;
            text = "TLS handshake timed out";
        }
    } else if (o.headerTimeout.count() > 0 && (!h.streamBody || h.uploadDoneAt)) {
        auto sent = start + us(preT);
        if (h.uploadDoneAt && *h.uploadDoneAt > sent) sent = *h.uploadDoneAt;
        at = sent + o.headerTimeout;
        text = "timed out waiting for response headers";
    }
    if (!at) return std::nullopt;
    if (Clock::now() >= *at) return Error::timedOut(text);
    if (!next || *at < *next) next = at;
    return std::nullopt;
}

// Runs one easy handle on the multi handle until it ends, the Context ends or a limit passes.
Result<HopEnd> runHop(CURLM* multi, Hop& h, const Ctx& ctx, const ClientOptions& o, bool https,
                      std::optional<Clock::time_point> overall) {
    if (CURLMcode mc = curl_multi_add_handle(multi, h.easy); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi, h.easy};
    auto start = Clock::now();
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) return HopEnd{m->data.result};
        }
        if (h.exc) return HopEnd{CURLE_ABORTED_BY_CALLBACK};
        if (auto e = ctx->err()) return std::unexpected(*e);
        auto now = Clock::now();
        if (overall && now >= *overall) return std::unexpected(Error::timedOut("request timed out"));
        std::optional<Clock::time_point> next = overall;
        if (h.drainUntil) {
            // The rest of the body did not come in time: the connection goes with the transfer.
            if (now >= *h.drainUntil) return HopEnd{CURLE_WRITE_ERROR};
            if (!next || *h.drainUntil < *next) next = h.drainUntil;
        }
        if (auto e = phaseLimits(o, h, https, start, next)) return std::unexpected(*e);
        int waitMs = 1000;
        if (next) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            waitMs = static_cast<int>(std::clamp<long long>(ms, 0, waitMs));
        }
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr); mc != CURLM_OK)
            return fail(curl_multi_strerror(mc));
    }
}

}  // namespace

Result<Response> Client::send(const Ctx& ctxIn, Request req) const {
    initOnce();
    Ctx ctx = ctxIn ? ctxIn : Context::background();
    if (auto e = ctx->err()) return std::unexpected(*e);
    for (const Headers* hs : {&req.headers, &req.userHeaders})
        for (auto& [k, v] : *hs)
            if (k.empty() || !cleanHeaderText(k) || !cleanHeaderText(v) || k.find(':') != std::string::npos)
                return fail("invalid request header");

    std::optional<Clock::time_point> overall;
    if (opts_.timeout.count() > 0) overall = Clock::now() + opts_.timeout;

    CURLM* multi = pool_->take();
    if (!multi) return fail("out of memory");
    auto wake = std::make_shared<Wake>();
    wake->multi = multi;
    uint64_t hook = ctx->onDone([wake] {
        std::lock_guard lk(wake->mu);
        if (wake->multi) curl_multi_wakeup(wake->multi);
    });
    struct Release {
        const Ctx& ctx;
        uint64_t hook;
        std::shared_ptr<Wake> wake;
        Pool& pool;
        bool keep;
        ~Release() {
            ctx->removeOnDone(hook);
            CURLM* m;
            {
                // A callback already under way finishes before the handle may go back.
                std::lock_guard lk(wake->mu);
                m = wake->multi;
                wake->multi = nullptr;
            }
            pool.give(m, keep);
        }
    } release{ctx, hook, wake, *pool_, opts_.keepAlive};

    const auto first = parseUrl(req.url);
    std::string url = req.url, method = req.method.empty() ? "GET" : req.method;
    bool withBody = true;  // false once a redirect turned the request into a GET
    Headers own = req.headers, user = req.userHeaders;
    Response resp;

    for (int redirects = 0;; redirects++) {
        auto parts = parseUrl(url);
        bool https = parts && parts->scheme == "https";
        // Everything the handle points at is declared before it, so it outlives the handle.
        char errbuf[CURL_ERROR_SIZE] = {0};
        Hop h;
        Slist list;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
        if (!easy) return fail("out of memory");
        CURL* e = easy.get();
        resp.headers.clear();
        resp.body.clear();
        h.opts = &opts_;
        h.req = &req;
        h.resp = &resp;
        h.url = &url;
        h.easy = e;
        h.streamBody = withBody && static_cast<bool>(req.upload);

        std::string proxy = opts_.useProxy ? proxyFor(url, opts_.env) : "";
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opts_.caFile.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        } else {
            curlSystemRoots(e);
        }
        // Set on every handle so libcurl never consults the environment itself.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // only the site's own responses are judged
        if (!opts_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
        if (opts_.acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // A cached connection was judged by another guard or none, and the dial hook does not run again
        // on reuse: a request with a guard of its own dials afresh and leaves nothing behind.
        if (!opts_.keepAlive || req.guard) {
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        }

        bool hasBody = withBody && (req.upload || !req.body.empty());
        bool alwaysLength = method == "POST" || method == "PUT" || method == "PATCH";
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (hasBody || (withBody && alwaysLength)) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            if (h.streamBody) {
                curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
                curl_easy_setopt(e, CURLOPT_READDATA, &h);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.uploadSize));
            } else {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
            }
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // Only what the caller asked for goes out: libcurl's Accept, form Content-Type and Expect are removed.
        auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
        Headers headers = own;
        for (const auto& h : user) removeHeader(headers, h.first);
        headers.insert(headers.end(), user.begin(), user.end());
        for (auto& [k, v] : headers) add(v.empty() ? k + ";" : k + ": " + v);
        if (!hasHeader(headers, "Accept")) add("Accept:");
        if (!hasHeader(headers, "Content-Type")) add("Content-Type:");
        if (!hasHeader(headers, "Expect")) add("Expect:");
        if (!opts_.keepAlive && !hasHeader(headers, "Connection")) add("Connection: close");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

        auto end = runHop(multi, h, ctx, opts_, https, overall);
        if (h.exc) std::rethrow_exception(h.exc);
        if (!end) return std::unexpected(end.error());
        if (h.refusal) return fail(*h.refusal);
        CURLcode code = end->code;
        bool stoppedByUs = code == CURLE_WRITE_ERROR && (h.cut || h.redirectStop);
        if (code != CURLE_OK && !stoppedByUs) {
            if (h.uploadError) return std::unexpected(*h.uploadError);
            if (code == CURLE_COULDNT_CONNECT && h.guardRefused) return fail(opts_.guardText);
            if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Error::timedOut("connection timed out"));
            return fail(failureWords(e, code, parts, proxy, errbuf));
        }

        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        resp.status = static_cast<int>(status);
        char* effective = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        resp.url = effective ? effective : url;
        // A response without headers is still judged before it is handed over (it has no body either).
        if (!h.decided && !h.decide(status)) return fail(*h.refusal);
        if (!h.follow) {
            resp.cut = h.cut;
            return resp;
        }
        if (redirects >= opts_.maxRedirects) return fail(opts_.tooManyRedirectsText);
        std::string next = std::move(h.next);
        auto np = parseUrl(next);
        if (!np || (np->scheme != "http" && np->scheme != "https")) return fail(opts_.badRedirectText);
        if (opts_.refuseHttpsToHttp && https && np->scheme == "http") return fail(opts_.httpsToHttpText);
        if (opts_.httpsRedirectsOnly && np->scheme != "https") return fail(opts_.httpsOnlyText);

        if (status == 301 || status == 302 || status == 303) {
            if (method != "GET" && method != "HEAD") method = "GET";
            if (withBody) {
                withBody = false;
                for (Headers* hs : {&own, &user}) {
                    removeHeader(*hs, "Content-Type");
                    removeHeader(*hs, "Content-Length");
                }
            }
        }
        // Credentials and the user's headers go only where they were given for: a subdomain, another
        // port or scheme is another site.
        if (!first || np->scheme != first->scheme || np->host != first->host || np->port != first->port) {
            for (const char* k : {"Authorization", "Cookie", "Cookie2", "WWW-Authenticate"}) removeHeader(own, k);
            user.clear();
        }
        url = std::move(next);
    }
}

}  // namespace tess::http
