// The local HTTP server: cpp-httplib behind our own request type, route table and helpers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tess {

// One request as the route handlers see it.
class Req {
public:
    Req(const httplib::Request& r, const httplib::ContentReader* reader, Ctx ctx)
        : raw(r),
          reader(reader),
          ctx(std::move(ctx)) {}
    const httplib::Request& raw;
    const httplib::ContentReader* reader;  // null for GET: its body is in raw.body
    Ctx ctx;

    const std::string& method() const { return raw.method; }
    const std::string& path() const { return raw.path; }
    // The first value of a query key, "" when absent.
    std::string query(const std::string& key) const;
    std::string header(const std::string& name) const;

    struct Body {
        std::string bytes;
        bool cut = false;     // longer than the limit; the rest was read and dropped
        bool failed = false;  // the connection broke
    };
    // Reads at most limit bytes of the body once; later calls give the same result.
    const Body& body(size_t limit);
    // A handler that reads the body through `reader` itself says so, so it is not read twice.
    void markBodyRead() { bodyRead_ = true; }
    // Reads and drops a body the handler left unread, so the next request on a kept-alive
    // connection starts where it should.
    void drain();

private:
    std::optional<Body> body_;
    bool bodyRead_ = false;
};

using Handler = std::function<void(Req&, httplib::Response&)>;

// POST only; anything else answers 405 "method not allowed".
Handler post(Handler h);
// The JSON body (at most 2 MiB). An empty body gives true and leaves out unchanged.
bool readBody(Req& req, Json& out);
template <class T>
bool readBody(Req& req, T& out) {
    Json j;
    if (!readBody(req, j)) return false;
    if (j.is_null()) return true;
    JsonReader r(j);
    readJson(r, out);
    return r.ok();
}
// Status 200, compact JSON and a line break.
void writeJSON(httplib::Response& res, const Json& v);
// The same for text that encodeJSON wrote, its line break included.
void writeEncodedJSON(httplib::Response& res, const std::string& text);
// The headers every reply of the local server carries, those that leave before the front door included.
std::span<const std::pair<std::string, std::string>> securityHeaderList();
// Status and the text followed by a line break, as text/plain.
void writePlain(httplib::Response& res, int status, std::string_view text);

inline constexpr size_t jsonBodyLimit = 2 * 1024 * 1024;

// The exact-path table behind "/api/".
class Routes {
public:
    void add(const std::string& path, Handler h);
    void post(const std::string& path, Handler h) { add(path, tess::post(std::move(h))); }
    // Runs the handler of the path, or answers 404 "404 page not found".
    void dispatch(Req& req, httplib::Response& res) const;
    size_t size() const { return table_.size(); }
    bool has(const std::string& path) const { return table_.count(path) > 0; }

private:
    std::map<std::string, Handler> table_;
};

// The server, bound to loopback with SO_REUSEADDR only. A connection takes a worker only once its
// request head has come in whole (a head over 64 KiB or 100 header lines is answered 431), and only
// while that request is served; between requests it waits without a thread. Workers and open
// connections are bounded (from the soft limit of open files), so neither a crowd of idle or slow
// connections nor a failed thread start can end the process.
class Server {
public:
    using Door = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;
    Server();
    ~Server();
    // Binds 127.0.0.1:port, else a free loopback port when port is 0 or taken and fallback is set.
    Result<int> bind(int port, bool fallback);
    void setFrontDoor(Door door);
    void setRoutes(std::shared_ptr<const Routes> routes);
    // A request head must come in whole within limit (10 s), and its body within limit plus a second
    // for every 256 KiB received; no single wait lasts longer. Before start; tests shorten it.
    void setReadLimit(std::chrono::milliseconds limit);
    // A request that has run this long (200 ms) counts as blocked, and another worker may start
    // beside it. Before start; tests lengthen it.
    void setSlowAfter(std::chrono::milliseconds after);
    // Serves on a thread of its own until shutdown.
    void start();
    // No new connections; running requests get up to grace to finish.
    void shutdown(std::chrono::milliseconds grace);
    // Cancelled when the server shuts down; every request context derives from it.
    Ctx context() const { return ctx_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Ctx ctx_;
    CancelFn cancel_;
};

}  // namespace tess
