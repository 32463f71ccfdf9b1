#include "shell/server.h"

#include "shell/strutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace tess {

namespace {

// One thread per request: several routes block for minutes and must never starve the polls.
class ThreadPerRequest : public httplib::TaskQueue {
public:
    explicit ThreadPerRequest(std::shared_ptr<std::chrono::milliseconds> grace) : grace_(std::move(grace)) {}
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lk(state_->mu);
            state_->active++;
        }
        std::thread([fn = std::move(fn), st = state_] {
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard lk(st->mu);
            st->active--;
            st->cv.notify_all();
        }).detach();
    }
    // Waits for running requests at most the grace period; the rest end with the process.
    void shutdown() override {
        std::unique_lock lk(state_->mu);
        state_->cv.wait_for(lk, *grace_, [&] { return state_->active == 0; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int active = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<std::chrono::milliseconds> grace_;
};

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
        return seen <= limit + drainMax;
    });
}

}  // namespace

std::string Req::query(const std::string& key) const { return raw.has_param(key.c_str()) ? raw.get_param_value(key.c_str()) : ""; }

std::string Req::header(const std::string& name) const { return raw.get_header_value(name.c_str()); }

void Req::drain() {
    if (!reader || bodyRead_ || body_) return;
    auto length = header("Content-Length");
    bool chunked = asciiLower(header("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (chunked || (!length.empty() && length != "0")) body(0);
}

const Req::Body& Req::body(size_t limit) {
    if (body_) return *body_;
    bodyRead_ = true;
    Body b;
    if (reader) {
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

bool readBody(Req& req, Json& out) {
    const auto& b = req.body(jsonBodyLimit);
    if (b.failed || b.cut) return false;
    if (b.bytes.empty()) return true;
    auto v = parseJSON(b.bytes);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

void writeJSON(httplib::Response& res, const Json& v) {
    res.status = 200;
    res.set_content(encodeJSON(v) + "\n", "application/json; charset=utf-8");
}

void writePlain(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void Routes::add(const std::string& path, Handler h) { table_[path] = std::move(h); }

void Routes::dispatch(Req& req, httplib::Response& res) const {
    auto it = table_.find(req.path());
    if (it == table_.end()) return writePlain(res, 404, "404 page not found");
    it->second(req, res);
}

struct Server::Impl {
    httplib::Server svr;
    std::shared_ptr<std::chrono::milliseconds> grace = std::make_shared<std::chrono::milliseconds>(2000);
    std::shared_ptr<const Routes> routes;
    std::thread thread;
    bool bound = false;
    int listenSock = -1;
    // The library listens with a backlog of 5; a burst of connections would wait for retransmits.
    void widenBacklog() const {
        if (listenSock >= 0) ::listen(listenSock, SOMAXCONN);
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
    std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
    auto& svr = impl_->svr;
    auto grace = impl_->grace;
    svr.new_task_queue = [grace] { return new ThreadPerRequest(grace); };
    // SO_REUSEADDR only: the library's SO_REUSEPORT would let two instances share a port.
    // TCP_NODELAY is inherited by accepted sockets: small replies must not wait for delayed ACKs.
    svr.set_socket_options([impl = impl_.get()](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        impl->listenSock = sock;
    });
    svr.set_keep_alive_max_count(1000);
    svr.set_read_timeout(std::chrono::seconds(10));
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        writePlain(res, 500, "internal error");
    });
    auto dispatch = [this](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader* cr) {
        auto [ctx, cancel] = Context::withCancel(ctx_);
        Req req(r, cr, ctx);
        if (impl_->routes) impl_->routes->dispatch(req, res);
        req.drain();
        cancel();
    };
    svr.Get(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res) { dispatch(r, res, nullptr); });
    svr.Post(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader& cr) {
        dispatch(r, res, &cr);
    });
    svr.Delete(R"(/api/.*)",
               [dispatch](const httplib::Request& r, httplib::Response& res, const httplib::ContentReader& cr) {
                   dispatch(r, res, &cr);
               });
}

Server::~Server() {
    if (impl_->thread.joinable()) impl_->thread.detach();
}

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
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string why = "cannot create a socket";
    if (s >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        why = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ? std::strerror(errno) : "listen failed";
        ::close(s);
    }
    return fail("listen tcp 127.0.0.1:0: bind: " + why);
}

void Server::setFrontDoor(Door door) { impl_->svr.set_pre_routing_handler(std::move(door)); }

void Server::setRoutes(std::shared_ptr<const Routes> routes) { impl_->routes = std::move(routes); }

void Server::start() {
    impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
}

void Server::shutdown(std::chrono::milliseconds grace) {
    *impl_->grace = grace;
    cancel_();
    impl_->svr.stop();
    // listen_after_bind returns once the task queue has waited out the grace period.
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tess
