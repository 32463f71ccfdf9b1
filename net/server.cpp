/*
 * Runs the local HTTP server: binds a loopback port, runs the accept loop on its own thread and
 * sends each /api/ request to the handler registered for its exact path. A request gets a context
 * derived from the server's, so shutdown can cancel all running handlers at once. Bodies are read
 * on demand up to a limit the handler chooses, and what is left over is drained afterwards. The
 * calls must come in order: bind, then start, then shutdown, with the routes set before start
 * because workers read them without a lock.
 */
#include "net/server.h"

#include "base/strutil.h"
#include "net/connections.h"
#include "os/gate.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tess {

namespace {

// With a limit of 10 and chunks of 6 and 8 bytes, the second adds 4 and sets cut. A body of
// exactly the limit is not cut, since only a further byte sets the flag.
bool readCapped(const httplib::ContentReader& reader, size_t limit, std::string& out, bool& cut) {
    // Past the limit the rest is read and dropped (up to a bound), so the reply is not lost to a reset.
    const size_t drainMax = 64u * 1024 * 1024;
    size_t seen = 0;
    return reader([&](const char* data, size_t len) {
        seen += len;
        if (out.size() < limit) {
            size_t take = std::min(len, limit - out.size());
            out.append(data, take);
            if (take < len) cut = true;
        } else if (len > 0) {
            cut = true;
        }
        // Returning false stops the reader, so an endless body cannot hold the worker. By then cut
        // is set, which tells this stop from a failed read.
        return seen <= limit + drainMax;
    });
}

}  // namespace

// The array is static, so the returned span stays valid for the life of the program.
std::span<const std::pair<std::string, std::string>> securityHeaderList() {
    static const std::pair<std::string, std::string> headers[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    };
    return headers;
}

// A missing parameter and an empty one both give "".
std::string Req::query(const std::string& key) const {
    return raw.has_param(key.c_str()) ? raw.get_param_value(key.c_str()) : "";
}

std::string Req::header(const std::string& name) const { return raw.get_header_value(name.c_str()); }

// Reads a body the handler left alone, so that its bytes do not stay on the connection. Does
// nothing when there is no reader, when reading has begun, or when the headers announce no body.
void Req::drain() {
    if (!reader || bodyRead_ || body_) return;
    auto length = header("Content-Length");
    bool chunked = asciiLower(header("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (chunked || (!length.empty() && length != "0")) body(0);
}

// The body can be read from the connection only once, so the first call's limit holds: a later
// call with a larger one gets the same, perhaps cut, result.
const Req::Body& Req::body(size_t limit) {
    if (body_) return *body_;
    // Set before the read, so that drain does not start a second one if the reader throws.
    bodyRead_ = true;
    Body b;
    if (reader) {
        // A false result after the limit was passed counts as cut, not as failed.
        if (!readCapped(*reader, limit, b.bytes, b.cut) && !b.cut) b.failed = true;
    } else {
        b.bytes = raw.body.substr(0, limit);
        b.cut = raw.body.size() > limit;
    }
    body_ = std::move(b);
    return *body_;
}

Handler post(Handler h) {
    return [h = std::move(h)](Req& req, httplib::Response& res) {
        if (req.method() != "POST") return writePlain(res, 405, "method not allowed");
        h(req, res);
    };
}

// An empty body succeeds and leaves out as it was, so the caller's initial value stands. On false
// nothing has been written to the response; the caller must answer.
bool readBody(Req& req, Json& out) {
    const auto& b = req.body(jsonBodyLimit);
    if (b.failed || b.cut) return false;
    if (b.bytes.empty()) return true;
    auto v = parseJSON(b.bytes);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

void writeJSON(httplib::Response& res, const Json& v) { writeEncodedJSON(res, encodeJSON(v) + "\n"); }

void writeEncodedJSON(httplib::Response& res, const std::string& text) {
    res.status = 200;
    res.set_content(text, "application/json; charset=utf-8");
}

void writePlain(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Adding a path again replaces its handler.
void Routes::add(const std::string& path, Handler h) { table_[path] = std::move(h); }

void Routes::dispatch(Req& req, httplib::Response& res) const {
    auto it = table_.find(req.path());
    if (it == table_.end()) return writePlain(res, 404, "404 page not found");
    it->second(req, res);
}

struct Server::Impl {
    conn::Listener svr;
    std::shared_ptr<const Routes> routes;
    std::thread thread;
    // Set by the accept thread and read by shutdown: if listening ends at once, is_running may
    // never be seen true, and this flag ends the wait.
    std::atomic<bool> listenEnded{false};
    bool bound = false;
    socket_t listenSock = INVALID_SOCKET;
    // The library listens with a backlog of 5; a burst of connections would wait for retransmits.
    void widenBacklog() const {
        // Calling listen on a socket that already listens only changes its backlog, so this has to
        // follow a successful bind.
        if (listenSock != INVALID_SOCKET) ::listen(listenSock, SOMAXCONN);
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
    std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
    auto& svr = impl_->svr;
    // SO_REUSEADDR only: the library's SO_REUSEPORT would let two instances share a port.
    // TCP_NODELAY is inherited by accepted sockets: small replies must not wait for delayed ACKs.
    svr.set_socket_options([impl = impl_.get()](socket_t sock) {
        gate::listenOptions(int(sock));
        impl->listenSock = sock;
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The client gets a fixed text, and the exception's own message is not sent.
        writePlain(res, 500, "internal error");
    });
    auto dispatch = [this](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader* cr) {
        // A child of the server's context: shutdown's cancel reaches it, while cancelling it at
        // the end of this request leaves the others running.
        auto [ctx, cancel] = Context::withCancel(ctx_);
        Req req(r, cr, ctx);
        if (impl_->routes) impl_->routes->dispatch(req, res);
        req.drain();
        cancel();
    };
    // No reader is passed here, so Req::body takes its bytes from the request's already loaded
    // body.
    svr.Get(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res) { dispatch(r, res, nullptr); });
    svr.Post(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res,
                                      const httplib::ContentReader& cr) { dispatch(r, res, &cr); });
    svr.Delete(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res,
                                        const httplib::ContentReader& cr) { dispatch(r, res, &cr); });
}

Server::~Server() {
    // Never left running under a destroyed server.
    if (impl_->thread.joinable()) shutdown(impl_->svr.grace());
}

// Port 0 asks for any free port. With fallback a taken port gives way to a free one, so the caller
// must use the returned number, not the one it asked for.
Result<int> Server::bind(int port, bool fallback) {
    auto& svr = impl_->svr;
    if (port > 0 && svr.bind_to_port("127.0.0.1", port)) {
        impl_->bound = true;
        impl_->widenBacklog();
        return port;
    }
    if (port == 0 || fallback) {
        int p = svr.bind_to_any_port("127.0.0.1");
        if (p > 0) {
            impl_->bound = true;
            impl_->widenBacklog();
            return p;
        }
    }
    // The library keeps the reason to itself; ask the system once more for the error text.
    return fail("listen tcp 127.0.0.1:0: bind: " + gate::bindFailure());
}

void Server::setFrontDoor(Door door) { impl_->svr.set_pre_routing_handler(std::move(door)); }

void Server::setRoutes(std::shared_ptr<const Routes> routes) { impl_->routes = std::move(routes); }

void Server::setReadLimit(std::chrono::milliseconds limit) { impl_->svr.setReadLimit(limit); }

void Server::setSlowAfter(std::chrono::milliseconds after) { impl_->svr.setSlowAfter(after); }

// Needs a successful bind before it. The gate starts first because the accept loop hands it
// connections from the first one on.
void Server::start() {
    impl_->svr.startGate();
    impl_->thread = std::thread([this] {
        impl_->svr.listen_after_bind();
        impl_->listenEnded = true;
    });
}

void Server::shutdown(std::chrono::milliseconds grace) {
    // The grace period has to be in place before stop, which uses it. Cancelling before stop lets
    // handlers that watch their context finish within that time.
    impl_->svr.setGrace(grace);
    cancel_();
    // The library's stop does nothing until its accept loop has begun: a shutdown right after start
    // would leave that loop waiting for ever.
    if (impl_->thread.joinable())
        while (!impl_->svr.is_running() && !impl_->listenEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->svr.stop();
    // listen_after_bind returns once the task queue has waited out the grace period.
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tess
