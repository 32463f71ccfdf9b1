#include "shell/server.h"

#include "shell/gate.h"
#include "shell/net.h"
#include "shell/strutil.h"
#include "shell/tasks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace tess {

namespace {

using Clock = std::chrono::steady_clock;

// One client connection between requests. Bytes read past the end of a request stay here for the
// next one, since the connection goes back to the gate in between.
struct Conn {
    socket_t fd = INVALID_SOCKET;
    std::string in;
    size_t pos = 0;
    size_t served = 0;
    // The two ends' addresses once asked for ("" when they could not be learned).
    std::optional<std::pair<std::string, int>> peer, local;
    // Under the gate's lock; held is valid while inHeld.
    std::multimap<Clock::time_point, Conn*>::iterator held;
    bool inHeld = false;
    std::optional<gate::Head> early;  // reported after it was armed and before it was held

    std::string_view buffered() const { return std::string_view(in).substr(pos); }
};

void closeConn(Conn* c) {
    net::shutdownSocket(int(c->fd));
    net::closeSocket(int(c->fd));
    delete c;
}

// Waits until fd is ready for events, at most limit; false on time-out or error.
bool waitReady(socket_t fd, short events, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        int r = net::pollSocket(int(fd), events, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (r > 0) return true;
        if (r == 0 || !net::interrupted(net::lastError())) return false;
    }
}

using gate::headComplete;

// The library's Stream over a Conn: reads through the connection's buffer, every wait bounded.
class ConnStream : public httplib::Stream {
public:
    ConnStream(Conn& c, std::chrono::milliseconds readLimit, std::chrono::milliseconds writeLimit)
        : c_(c),
          readLimit_(readLimit),
          writeLimit_(writeLimit) {}
    bool is_readable() const override {
        return !c_.buffered().empty() || (flush() && waitReady(c_.fd, POLLIN, readLimit_));
    }
    // The library asks before each part a content provider makes, so a held head never waits on one.
    bool is_writable() const override { return flush() && waitReady(c_.fd, POLLOUT, writeLimit_); }
    ssize_t read(char* ptr, size_t size) override {
        // The library reads a request head one byte a call: those come from the buffer at once.
        if (size == 1 && held_.empty() && c_.pos < c_.in.size()) {
            *ptr = c_.in[c_.pos++];
            return 1;
        }
        if (!flush()) return -1;  // "100 Continue" goes out before the body is waited for
        if (c_.buffered().empty()) {
            c_.in.clear();
            c_.pos = 0;
            if (size >= chunk) return recvSome(ptr, size);
            c_.in.resize(chunk);
            ssize_t n = recvSome(c_.in.data(), chunk);
            c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
            if (n <= 0) return n;
        }
        size_t take = std::min(size, c_.in.size() - c_.pos);
        std::memcpy(ptr, c_.in.data() + c_.pos, take);
        c_.pos += take;
        return static_cast<ssize_t>(take);
    }
    // The library writes a reply's head and its body apart: the head is held for the body, so a small
    // reply leaves in one segment, not two.
    ssize_t write(const char* ptr, size_t size) override {
        std::string_view part(ptr, size);
        if (held_.empty() && size < holdMax && part.starts_with("HTTP/1.") && part.ends_with("\r\n\r\n")) {
            held_.assign(part);
            return ssize_t(size);
        }
        if (!held_.empty()) {
            if (size < holdMax) {
                held_.append(part);
                return flush() ? ssize_t(size) : -1;
            }
            if (!flush()) return -1;
        }
        return sendSome(ptr, size);
    }
    // Sends what is held, whole; false when the connection broke.
    bool flush() const {
        for (size_t done = 0; done < held_.size();) {
            ssize_t n = sendSome(held_.data() + done, held_.size() - done);
            if (n < 0) return false;
            done += size_t(n);
        }
        held_.clear();
        return true;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    static constexpr size_t chunk = 16 * 1024, holdMax = 64 * 1024;
    // The call is tried first and the socket waited for (at most limit) only when it would block: most
    // replies leave at once, and a request's bytes are in before it is served.
    template <class Call>
    ssize_t untilReady(Call call, short events, std::chrono::milliseconds limit) const {
        for (;;) {
            ssize_t n = call();
            if (n >= 0) return n;
            int e = net::lastError();
            if (net::interrupted(e)) continue;
            if (!net::wouldBlock(e) || !waitReady(c_.fd, events, limit)) return -1;
        }
    }
    ssize_t sendSome(const char* p, size_t n) const {
        return untilReady([&] { return ssize_t(net::sendSome(int(c_.fd), p, n, true)); }, POLLOUT, writeLimit_);
    }
    ssize_t recvSome(char* p, size_t n) const {
        return untilReady([&] { return ssize_t(net::recvSome(int(c_.fd), p, n, true)); }, POLLIN, readLimit_);
    }
    // Asked for on every request; a connection's two ends never change, so the system is asked once.
    void address(bool peer, std::string& ip, int& port) const {
        auto& known = peer ? c_.peer : c_.local;
        if (!known) {
            known.emplace();
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            auto* sa = reinterpret_cast<sockaddr*>(&a);
            if ((peer ? ::getpeername(c_.fd, sa, &len) : ::getsockname(c_.fd, sa, &len)) != 0) return;
            char host[NI_MAXHOST], serv[NI_MAXSERV];
            if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
                return;
            known->first = host;
            known->second = parseInt<int>(serv).value_or(0);
        }
        if (known->first.empty()) return;
        ip = known->first;
        port = known->second;
    }
    Conn& c_;
    std::chrono::milliseconds readLimit_, writeLimit_;
    mutable std::string held_;  // a reply's head, until its body or a wait
};

// Set by the reply hook when the reply ends its connection, read by the worker that wrote it.
thread_local bool replyCloses = false;

// The library's server with our own connection handling: the library's accept loop hands every new
// connection to the gate, and the gate gives a connection to a worker only once a whole request head
// has come in. A worker serves one request and gives a kept-alive connection back, so idle and slow
// clients hold a descriptor, never a worker.
class Listener : public httplib::Server {
public:
    std::function<void(socket_t)> admit;
    // Serves one request; false when the connection is to be closed.
    bool serveOne(Conn& c) {
        ConnStream strm(c, std::chrono::seconds(read_timeout_sec_), std::chrono::seconds(write_timeout_sec_));
        bool last = c.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
        bool closed = false;
        replyCloses = false;
        bool ok = process_request(strm, last, closed, nullptr);
        ok = strm.flush() && ok;
        c.served++;
        return ok && !closed && !last && !replyCloses;
    }
    std::chrono::seconds keepAlive() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
    std::chrono::seconds readTimeout() const { return std::chrono::seconds(read_timeout_sec_); }

private:
    // Runs on the accept loop's thread: never blocks and never throws.
    bool process_and_close_socket(socket_t sock) override {
        gate::noInherit(int(sock));
        admit(sock);
        return true;
    }
};

// Connections between requests, and the workers that serve them. The bounds come from the soft limit
// of open files: open connections stay well under it, and at most maxWorkers requests are served at
// once; a worker that cannot be started (a thread limit) leaves its connection waiting for the next.
// Quick requests share about one worker per processor beside the gate's own thread: more would only
// wait for a processor and for the gate's lock. A request that has run for slowAfter counts as
// blocked (a mail sync, a briefing), and another worker may start beside it, so a blocked route never
// starves the window's polls.
// A waiting connection is watched for one report at a time. Whoever is done with it (the accept loop,
// a worker after a request) arms its watch before taking the lock, so no one waits for the lock over
// that system call, and then puts it in held_; a report that reaches the gate thread in between is
// left in the connection for that thread to act on. Only the gate thread takes it out of held_ again.
class Gate : public std::enable_shared_from_this<Gate> {
public:
    // Long enough that a quick request on a busy machine (waiting for a processor, not for something
    // else) does not count, short beside the window's 450 ms polls.
    static constexpr auto slowAfter = std::chrono::milliseconds(200);

    explicit Gate(Listener& svr) : svr_(svr) {
        size_t files = gate::openFileLimit();
        size_t room = files > 128 ? files - std::max<size_t>(64, files / 4) : files / 2;
        maxOpen_ = std::clamp<size_t>(room, 8, 16384);
        maxWorkers_ = std::clamp<size_t>(maxOpen_ / 4, 2, 128);
        size_t cores = std::thread::hardware_concurrency();
        fastWorkers_ = std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 2, maxWorkers_);
    }
    ~Gate() {
        // The gate thread holds no owner, so this never runs on it; a gate that was never stopped
        // stops here.
        if (thread_.joinable()) {
            {
                std::lock_guard lk(mu_);
                stopping_ = true;
                poke();
            }
            thread_.join();
        }
    }

    void start() {
        thread_ = std::thread([this] { loop(); });
    }

    // A new connection, from the accept loop.
    void admit(socket_t fd) {
        Conn* c = nullptr;
        try {
            c = new Conn;
        } catch (...) {
            net::closeSocket(int(fd));
            return;
        }
        c->fd = fd;
        if (stopping_.load()) return closeConn(c);  // never watched
        auto armed = arm(c);
        std::unique_lock lk(mu_);
        open_++;
        if (!park(c, armed, svr_.readTimeout())) return;
        std::vector<Idle*> woken;
        dispatch(woken);
        lk.unlock();
        for (Idle* w : woken) w->park.wake();
    }

    // No new requests; running ones get up to grace. What still waits is closed.
    void stop(std::chrono::milliseconds grace) {
        {
            std::unique_lock lk(mu_);
            stopping_ = true;
            poke();
            // Idle workers wake with no connection and end.
            for (Idle* w : idle_) {
                w->conn = nullptr;
                w->park.wake();
            }
            idle_.clear();
            done_.wait_for(lk, grace, [&] { return busy_.empty(); });
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    using Busy = std::multiset<Clock::time_point>::iterator;
    // A worker waiting for a connection. Whoever takes it out of idle_ sets conn (none: stopping)
    // and since, then wakes it.
    struct Idle {
        gate::Parker park;
        Conn* conn = nullptr;
        Busy since;
    };
    enum class Armed { HeadIn, Watched, Failed };

    void poke() { waiter_.wake(); }
    // Out of the wait's set before the descriptor goes, so no report for it can follow.
    void close(Conn* c) {
        waiter_.remove(int(c->fd));
        closeConn(c);
    }

    // Without the lock: a connection done with waits for its next request head, unless that head is
    // in already (sent ahead with the last request).
    Armed arm(Conn* c) {
        if (headComplete(c->buffered())) return Armed::HeadIn;
        return waiter_.watch(int(c->fd), c) ? Armed::Watched : Armed::Failed;
    }

    // Under mu_, after arm: the connection is held for at most limit, or closed. True when it went to
    // queue_ instead (its head is in), for the caller to serve or to dispatch.
    bool park(Conn* c, Armed armed, std::chrono::seconds limit) {
        if (armed == Armed::HeadIn) {
            queue_.push_back(c);
            return true;
        }
        auto early = std::exchange(c->early, std::nullopt);
        // A failed watch reports nothing; a gate thread that has closed all it had never looks again.
        if (armed == Armed::Failed || closedAll_ || early == gate::Head::Gone) {
            close(c);
            open_--;
            return false;
        }
        if (early == gate::Head::Ready) {
            queue_.push_back(c);
            return true;
        }
        if (early == gate::Head::Wait && !waiter_.watch(int(c->fd), c)) {
            close(c);
            open_--;
            return false;
        }
        c->held = held_.emplace(Clock::now() + limit, c);
        c->inHeld = true;
        return false;
    }

    // Under mu_: closes a held connection.
    void drop(Conn* c) {
        held_.erase(c->held);
        c->inHeld = false;
        close(c);
        open_--;
    }

    void loop() {
        std::vector<void*> events;
        std::vector<std::pair<Conn*, gate::Head>> seen;
        std::vector<Idle*> woken;
        int timeout = 1000;
        for (;;) {
            events.clear();
            waiter_.wait(events, timeout);
            // A reported connection is the gate thread's alone until it is held or queued again, so
            // its bytes are read without the lock.
            seen.clear();
            for (void* tag : events) {
                auto* c = static_cast<Conn*>(tag);
                seen.emplace_back(c, gate::look(int(c->fd), c->in, c->pos));
            }
            std::unique_lock lk(mu_);
            if (stopping_) {
                // Reported connections are still in held_ (or about to be) and closed below.
                break;
            }
            for (auto [c, head] : seen) {
                if (!c->inHeld) {
                    c->early = head;  // armed, not yet held: park acts on it
                    continue;
                }
                switch (head) {
                case gate::Head::Ready:
                    held_.erase(c->held);
                    c->inHeld = false;
                    queue_.push_back(c);
                    break;
                case gate::Head::Gone: drop(c); break;
                case gate::Head::Wait:
                    if (!waiter_.watch(int(c->fd), c)) drop(c);
                    break;
                }
            }
            auto now = Clock::now();
            while (!held_.empty() && held_.begin()->first <= now) drop(held_.begin()->second);
            // Over the bound the connections that have waited longest make room.
            while (open_ > maxOpen_ && !held_.empty()) drop(held_.begin()->second);
            woken.clear();
            dispatch(woken);
            // The next wait's limit is worked out here, so a woken worker never finds the gate
            // thread back on the lock for it.
            timeout = 1000;
            if (!held_.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_.begin()->first - now);
                timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
            }
            // Waiting for a worker: look again soon, for a running request that now counts as
            // blocked, or for a worker that could not start.
            if (!queue_.empty()) timeout = std::min(timeout, 50);
            // Woken once the lock is let go, so a worker does not wake only to wait for it.
            lk.unlock();
            for (Idle* w : woken) w->park.wake();
        }
        // Stopping: close whatever waits. A connection armed and not yet held is closed by park.
        std::lock_guard lk(mu_);
        closedAll_ = true;
        for (Conn* c : queue_) close(c);
        for (auto& [t, c] : held_) close(c);
        queue_.clear();
        held_.clear();
    }

    // Under mu_: the busy workers whose request has run past slowAfter.
    size_t blocked() const {
        auto before = Clock::now() - slowAfter;
        size_t n = 0;
        for (auto it = busy_.begin(); it != busy_.end() && *it < before; ++it) n++;
        return n;
    }

    // Under mu_. Hands waiting connections to idle workers, the one that went idle last first (its
    // memory is warm), and starts workers for those no idle worker can take. The caller wakes the
    // workers in woken once it has let go of the lock, so none wakes only to wait for it.
    void dispatch(std::vector<Idle*>& woken) {
        while (!queue_.empty() && !idle_.empty()) {
            Idle* w = idle_.back();
            idle_.pop_back();
            w->conn = queue_.front();
            queue_.pop_front();
            w->since = busy_.insert(Clock::now());
            woken.push_back(w);
        }
        size_t want = queue_.size();
        size_t slow = want > 0 ? blocked() : 0;
        while (want > 0 && workers_ < maxWorkers_ && workers_ - slow < fastWorkers_) {
            if (!Executor::shared().run([self = shared_from_this()] { self->work(); }))
                break;  // no thread to be had now; the connection waits for a worker to come free
            workers_++;
            want--;
        }
    }

    void work() {
        Idle me;
        std::unique_lock lk(mu_);
        for (;;) {
            Conn* c = nullptr;
            Busy since;
            if (!queue_.empty()) {
                c = queue_.front();
                queue_.pop_front();
                since = busy_.insert(Clock::now());
                lk.unlock();
            } else {
                if (stopping_) break;
                // An idle worker stays a while for the next request, then ends; one started beside
                // blocked requests soon.
                auto linger = workers_ > fastWorkers_ ? std::chrono::seconds(1) : std::chrono::seconds(30);
                me.conn = nullptr;
                idle_.push_back(&me);
                lk.unlock();
                // Handed a connection (and counted busy) by whoever wakes it, so it serves without
                // taking the lock first.
                if (!me.park.wait(int(std::chrono::milliseconds(linger).count()))) {
                    lk.lock();
                    auto it = std::find(idle_.begin(), idle_.end(), &me);
                    if (it != idle_.end()) {
                        idle_.erase(it);
                        break;
                    }
                    lk.unlock();
                    me.park.wait(-1);  // taken from idle_ as the wait ended: its wake is on the way
                }
                if (!me.conn) {
                    lk.lock();
                    break;  // stopping
                }
                c = me.conn;
                since = me.since;
            }
            bool keep = false;
            try {
                keep = svr_.serveOne(*c);
            } catch (...) {}
            auto armed = keep && !stopping_.load() ? arm(c) : Armed::Failed;
            lk.lock();
            busy_.erase(since);
            park(c, armed, svr_.keepAlive());  // one that went to queue_ is served next, by this worker
            done_.notify_all();
        }
        workers_--;
        done_.notify_all();
    }

    Listener& svr_;
    size_t maxOpen_ = 0, maxWorkers_ = 0, fastWorkers_ = 0;
    gate::Waiter waiter_;
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable done_;
    std::multimap<Clock::time_point, Conn*> held_;  // waiting for a head, by deadline
    std::deque<Conn*> queue_;                       // ready for a worker
    std::multiset<Clock::time_point> busy_;         // when each running request began
    std::vector<Idle*> idle_;                       // waiting workers, the last to go idle last
    size_t open_ = 0, workers_ = 0;
    std::atomic<bool> stopping_{false};  // set under mu_; also read without it, before an arm
    bool closedAll_ = false;             // the gate thread has closed what it had and looks no more
};

// The accept loop's queue: it only hands the connection over (see Listener), so it never blocks or
// throws; shutdown waits out the running requests.
class Handover : public httplib::TaskQueue {
public:
    Handover(std::shared_ptr<Gate> gate, std::shared_ptr<std::chrono::milliseconds> grace)
        : gate_(std::move(gate)),
          grace_(std::move(grace)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { gate_->stop(*grace_); }

private:
    std::shared_ptr<Gate> gate_;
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

std::string Req::query(const std::string& key) const {
    return raw.has_param(key.c_str()) ? raw.get_param_value(key.c_str()) : "";
}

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

void writeJSON(httplib::Response& res, const Json& v) { writeEncodedJSON(res, encodeJSON(v) + "\n"); }

void writeEncodedJSON(httplib::Response& res, const std::string& text) {
    res.status = 200;
    res.set_content(text, "application/json; charset=utf-8");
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
    Listener svr;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(svr);
    std::shared_ptr<std::chrono::milliseconds> grace = std::make_shared<std::chrono::milliseconds>(2000);
    std::shared_ptr<const Routes> routes;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    bool bound = false;
    socket_t listenSock = INVALID_SOCKET;
    // The library listens with a backlog of 5; a burst of connections would wait for retransmits.
    void widenBacklog() const {
        if (listenSock != INVALID_SOCKET) ::listen(listenSock, SOMAXCONN);
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
    std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
    auto& svr = impl_->svr;
    auto grace = impl_->grace;
    auto gate = impl_->gate;
    svr.admit = [g = gate.get()](socket_t fd) { g->admit(fd); };
    svr.new_task_queue = [gate, grace] { return new Handover(gate, grace); };
    // The one hook that sees every reply: one that ends its connection (or a head the library could
    // not read) must not be followed by another on the same connection.
    svr.set_logger([](const httplib::Request&, const httplib::Response& res) {
        replyCloses = res.status == 400 || res.get_header_value("Connection") == "close";
    });
    // SO_REUSEADDR only: the library's SO_REUSEPORT would let two instances share a port.
    // TCP_NODELAY is inherited by accepted sockets: small replies must not wait for delayed ACKs.
    svr.set_socket_options([impl = impl_.get()](socket_t sock) {
        gate::listenOptions(int(sock));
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
    svr.Post(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res,
                                      const httplib::ContentReader& cr) { dispatch(r, res, &cr); });
    svr.Delete(R"(/api/.*)", [dispatch](const httplib::Request& r, httplib::Response& res,
                                        const httplib::ContentReader& cr) { dispatch(r, res, &cr); });
}

Server::~Server() {
    // Never left running under a destroyed server.
    if (impl_->thread.joinable()) shutdown(*impl_->grace);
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
    return fail("listen tcp 127.0.0.1:0: bind: " + gate::bindFailure());
}

void Server::setFrontDoor(Door door) { impl_->svr.set_pre_routing_handler(std::move(door)); }

void Server::setRoutes(std::shared_ptr<const Routes> routes) { impl_->routes = std::move(routes); }

void Server::start() {
    impl_->gate->start();
    impl_->thread = std::thread([this] {
        impl_->svr.listen_after_bind();
        impl_->listenEnded = true;
    });
}

void Server::shutdown(std::chrono::milliseconds grace) {
    *impl_->grace = grace;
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
