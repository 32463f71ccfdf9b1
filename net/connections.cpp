#include "net/connections.h"

#include "base/strutil.h"
#include "base/tasks.h"
#include "net/server.h"
#include "os/gate.h"
#include "os/net.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace tess::conn {

using Clock = std::chrono::steady_clock;

// One client connection between requests. Bytes read past the end of a request stay here for the
// next one, since the connection goes back to the gate in between.
struct Conn {
    socket_t fd = INVALID_SOCKET;
    std::string in;
    size_t pos = 0;
    size_t served = 0;
    RequestScan scan;        // of the request at in[pos..] while it comes in
    bool streams = false;    // served as one whose body comes while it is served
    bool closing = false;    // refused: what still comes is read and dropped until the peer ends
    size_t dropped = 0;      // bytes dropped since
    size_t counted = 0;      // under the gate's lock: its bytes in the gate's total
    bool lingering = false;  // under the gate's lock: refused by the gate thread before it was held
    // The two ends' addresses once asked for ("" when they could not be learned).
    std::optional<std::pair<std::string, int>> peer, local;
    // Under the gate's lock; held is valid while inHeld.
    std::multimap<Clock::time_point, Conn*>::iterator held;
    bool inHeld = false;
    std::optional<gate::Head> early;  // reported after it was armed and before it was held

    std::string_view buffered() const { return std::string_view(in).substr(pos); }
};

namespace {

// The answer to a head over a bound; the front door never sees the request.
const std::string& tooLarge() {
    static const std::string body = "request header fields too large\n";
    static const std::string reply = [] {
        std::string r = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
        for (const auto& [name, value] : securityHeaderList()) r += name + ": " + value + "\r\n";
        return r + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }();
    return reply;
}

// What a refused connection may still send, and for how long, while its answer is read: closing
// with unread bytes would reset the connection and lose the answer.
constexpr auto lingerFor = std::chrono::seconds(2);
constexpr size_t lingerMax = 1024 * 1024;
// Bytes the gate may hold for all its waiting connections together; past it, the ones that have
// waited longest are closed.
constexpr size_t bufferedMax = 32 * 1024 * 1024;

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

// The library's Stream over a Conn: reads through the connection's buffer, every wait bounded.
class ConnStream : public httplib::Stream {
public:
    ConnStream(Conn& c, std::chrono::milliseconds readLimit, std::chrono::milliseconds writeLimit)
        : c_(c),
          readLimit_(readLimit),
          writeLimit_(writeLimit) {}
    bool is_readable() const override {
        if (!c_.buffered().empty()) return true;
        auto wait = readWait();
        return flush() && wait.count() > 0 && waitReady(c_.fd, POLLIN, wait);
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
    // A read gave up (its deadline, a broken connection): what is left of the request is unknown.
    bool cut() const { return cut_; }

private:
    static constexpr size_t chunk = 16 * 1024, holdMax = 64 * 1024;
    // The call is tried first and the socket waited for (as long as limit() allows) only when it
    // would block: most replies leave at once, and a request's bytes are in before it is served.
    template <class Call, class Limit>
    ssize_t untilReady(Call call, short events, Limit limit) const {
        for (;;) {
            ssize_t n = call();
            if (n >= 0) return n;
            int e = net::lastError();
            if (net::interrupted(e)) continue;
            if (!net::wouldBlock(e)) return -1;
            auto wait = limit();
            if (wait.count() <= 0 || !waitReady(c_.fd, events, wait)) return -1;
        }
    }
    ssize_t sendSome(const char* p, size_t n) const {
        return untilReady([&] { return ssize_t(net::sendSome(int(c_.fd), p, n, true)); }, POLLOUT,
                          [&] { return writeLimit_; });
    }
    ssize_t recvSome(char* p, size_t n) const {
        ssize_t r = untilReady([&] { return ssize_t(net::recvSome(int(c_.fd), p, n, true)); }, POLLIN,
                               [&] { return readWait(); });
        if (r > 0) received_ += size_t(r);
        if (r < 0) cut_ = true;
        return r;
    }
    // How long a read may wait now: never past the read limit, nor past the body's deadline, which is
    // the read limit after the first wait plus a second for every bodyRate bytes received. A body
    // sent a byte at a time ends there; one sent at loopback speed never comes near it.
    std::chrono::milliseconds readWait() const {
        auto now = Clock::now();
        if (!waited_) {
            waited_ = true;
            since_ = now;
        }
        auto until = since_ + readLimit_ + std::chrono::milliseconds(received_ * 1000 / bodyRate);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        return std::min(left, readLimit_);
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
    mutable size_t received_ = 0;
    mutable bool waited_ = false, cut_ = false;
    mutable Clock::time_point since_;
};

// Set by the reply hook when the reply ends its connection, read by the worker that wrote it.
thread_local bool replyCloses = false;

}  // namespace

// Connections between requests, and the workers that serve them. The bounds come from the soft limit
// of open files: open connections stay well under it, and at most maxWorkers requests are served at
// once; a worker that cannot be started (a thread limit) leaves its connection waiting for the next.
// Quick requests share about one worker per processor beside the gate's own thread: more would only
// wait for a processor and for the gate's lock. A request that has run for the listener's slowAfter
// counts as blocked (a mail sync, a briefing), and another worker may start beside it, so a blocked
// route never starves the window's polls.
// A connection waits here until its whole request head (and a body of at most bodyAhead) is in, so a
// slow client holds a worker only while its larger body comes; at most maxStreams of those are served
// at once, the rest waiting for their turn, so a short request always finds a worker.
// A waiting connection is watched for one report at a time. Whoever is done with it (the accept loop,
// a worker after a request) arms its watch before taking the lock, so no one waits for the lock over
// that system call, and then puts it in held_; a report that reaches the gate thread in between is
// left in the connection for that thread to act on. Only the gate thread takes it out of held_ again.
class Gate : public std::enable_shared_from_this<Gate> {
public:
    explicit Gate(Listener& svr) : svr_(svr) {
        size_t files = gate::openFileLimit();
        size_t room = files > 128 ? files - std::max<size_t>(64, files / 4) : files / 2;
        maxOpen_ = std::clamp<size_t>(room, 8, 16384);
        maxWorkers_ = std::clamp<size_t>(maxOpen_ / 4, 2, 128);
        maxStreams_ = std::max<size_t>(1, maxWorkers_ / 4);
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
        if (!park(c, armed, svr_.readLimit())) return;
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
    // Refused: watched while its answer is read.
    enum class Armed { HeadIn, Watched, Refused, Failed };
    // What the gate thread found on a reported connection.
    enum class Seen { Wait, Ready, Gone, Refused };

    void poke() { waiter_.wake(); }
    // Out of the wait's set before the descriptor goes, so no report for it can follow.
    void close(Conn* c) {
        waiter_.remove(int(c->fd));
        closeConn(c);
    }

    // By whoever holds the connection: answers 431, and from now on drops what comes.
    static void refuse(Conn* c) {
        gate::refuse(int(c->fd), tooLarge());
        c->closing = true;
        c->in.clear();
        c->pos = 0;
    }

    // Without the lock: a connection done with waits for its next request, unless that is in
    // already (sent ahead with the last request).
    Armed arm(Conn* c) {
        c->scan = {};
        switch (scanRequest(c->buffered(), c->scan)) {
        case Ahead::Short:
        case Ahead::Streams: return Armed::HeadIn;
        case Ahead::TooLarge: refuse(c); return waiter_.watch(int(c->fd), c) ? Armed::Refused : Armed::Failed;
        case Ahead::Partial: break;
        }
        // A buffer grown for a large request is not kept for an idle connection.
        if (c->buffered().empty() && c->in.capacity() > 16 * 1024) {
            std::string().swap(c->in);
            c->pos = 0;
        }
        return waiter_.watch(int(c->fd), c) ? Armed::Watched : Armed::Failed;
    }

    // Gate thread, without the lock: what has come in on a reported connection.
    Seen readMore(Conn* c) {
        if (c->closing) {
            auto head = gate::look(int(c->fd), c->in, c->pos, 16 * 1024);
            c->dropped += c->in.size();
            c->in.clear();
            return head == gate::Head::Gone || c->dropped > lingerMax ? Seen::Gone : Seen::Wait;
        }
        if (gate::look(int(c->fd), c->in, c->pos, headMax + bodyAhead) == gate::Head::Gone) return Seen::Gone;
        switch (scanRequest(c->buffered(), c->scan)) {
        case Ahead::Partial: return Seen::Wait;
        case Ahead::TooLarge: refuse(c); return Seen::Refused;
        default: return Seen::Ready;
        }
    }

    // Under mu_: the connection's bytes in the gate's total.
    void recount(Conn* c) {
        buffered_ += c->in.size();
        buffered_ -= c->counted;
        c->counted = c->in.size();
    }
    void uncount(Conn* c) {
        buffered_ -= c->counted;
        c->counted = 0;
    }

    // Under mu_: ready for a worker.
    void enqueue(Conn* c) {
        uncount(c);
        (c->scan.kind == Ahead::Streams ? streams_ : queue_).push_back(c);
    }

    // Under mu_, after arm: the connection is held for at most limit, or closed. True when it went to
    // a queue instead (its request is in), for the caller to serve or to dispatch.
    bool park(Conn* c, Armed armed, std::chrono::milliseconds limit) {
        if (armed == Armed::HeadIn) {
            enqueue(c);
            return true;
        }
        auto early = std::exchange(c->early, std::nullopt);
        // A failed watch reports nothing; a gate thread that has closed all it had never looks again.
        if (armed == Armed::Failed || closedAll_ || early == gate::Head::Gone) {
            discard(c);
            return false;
        }
        if (early == gate::Head::Ready) {
            enqueue(c);
            return true;
        }
        if (early == gate::Head::Wait && !waiter_.watch(int(c->fd), c)) {
            discard(c);
            return false;
        }
        bool lingering = armed == Armed::Refused || std::exchange(c->lingering, false);
        c->held = held_.emplace(Clock::now() + (lingering ? lingerFor : limit), c);
        c->inHeld = true;
        return false;
    }

    // Under mu_: closes a connection that is not held.
    void discard(Conn* c) {
        uncount(c);
        close(c);
        open_--;
    }
    // Under mu_: closes a held connection.
    void drop(Conn* c) {
        held_.erase(c->held);
        c->inHeld = false;
        discard(c);
    }

    void loop() {
        std::vector<void*> events;
        std::vector<std::pair<Conn*, Seen>> seen;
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
                seen.emplace_back(c, readMore(c));
            }
            std::unique_lock lk(mu_);
            if (stopping_) {
                // Reported connections are still in held_ (or about to be) and closed below.
                break;
            }
            auto now = Clock::now();
            for (auto [c, what] : seen) {
                recount(c);
                if (!c->inHeld) {
                    // Armed, not yet held: park acts on it.
                    c->early = what == Seen::Ready  ? gate::Head::Ready
                               : what == Seen::Gone ? gate::Head::Gone
                                                    : gate::Head::Wait;
                    if (what == Seen::Refused) c->lingering = true;
                    continue;
                }
                switch (what) {
                case Seen::Ready:
                    held_.erase(c->held);
                    c->inHeld = false;
                    enqueue(c);
                    break;
                case Seen::Gone: drop(c); break;
                case Seen::Refused:
                    held_.erase(c->held);
                    c->held = held_.emplace(now + lingerFor, c);
                    [[fallthrough]];
                case Seen::Wait:
                    if (!waiter_.watch(int(c->fd), c)) drop(c);
                    break;
                }
            }
            while (!held_.empty() && held_.begin()->first <= now) drop(held_.begin()->second);
            // Over the bounds the connections that have waited longest make room.
            while (open_ > maxOpen_ && !held_.empty()) drop(held_.begin()->second);
            for (auto it = held_.begin(); buffered_ > bufferedMax && it != held_.end();) {
                Conn* c = (it++)->second;
                if (c->counted > 0) drop(c);
            }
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
            if (waiting() > 0) timeout = std::min(timeout, 50);
            // Woken once the lock is let go, so a worker does not wake only to wait for it.
            lk.unlock();
            for (Idle* w : woken) w->park.wake();
        }
        // Stopping: close whatever waits. A connection armed and not yet held is closed by park.
        std::lock_guard lk(mu_);
        closedAll_ = true;
        for (Conn* c : queue_) close(c);
        for (Conn* c : streams_) close(c);
        for (auto& [t, c] : held_) close(c);
        queue_.clear();
        streams_.clear();
        held_.clear();
    }

    // Under mu_: the busy workers whose request has run past the slow mark.
    size_t blocked() const {
        auto before = Clock::now() - svr_.slowAfter();
        size_t n = 0;
        for (auto it = busy_.begin(); it != busy_.end() && *it < before; ++it) n++;
        return n;
    }

    // Under mu_: how many waiting connections a worker may take now.
    size_t waiting() const { return queue_.size() + std::min(streams_.size(), maxStreams_ - streaming_); }

    // Under mu_: the connection a worker takes next, short requests first; none when none may be taken.
    Conn* next() {
        std::deque<Conn*>* from = !queue_.empty()                                 ? &queue_
                                  : !streams_.empty() && streaming_ < maxStreams_ ? &streams_
                                                                                  : nullptr;
        if (!from) return nullptr;
        Conn* c = from->front();
        from->pop_front();
        c->streams = from == &streams_;
        if (c->streams) streaming_++;
        return c;
    }

    // Under mu_. Hands waiting connections to idle workers, the one that went idle last first (its
    // memory is warm), and starts workers for those no idle worker can take. The caller wakes the
    // workers in woken once it has let go of the lock, so none wakes only to wait for it.
    void dispatch(std::vector<Idle*>& woken) {
        while (!idle_.empty()) {
            Conn* c = next();
            if (!c) break;
            Idle* w = idle_.back();
            idle_.pop_back();
            w->conn = c;
            w->since = busy_.insert(Clock::now());
            woken.push_back(w);
        }
        size_t want = waiting();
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
            Conn* c = next();
            Busy since;
            if (c) {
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
            if (std::exchange(c->streams, false)) streaming_--;
            park(c, armed, svr_.keepAlive());  // one that went to a queue is served next, by this worker
            done_.notify_all();
        }
        workers_--;
        done_.notify_all();
    }

    Listener& svr_;
    size_t maxOpen_ = 0, maxWorkers_ = 0, maxStreams_ = 0, fastWorkers_ = 0;
    gate::Waiter waiter_;
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable done_;
    std::multimap<Clock::time_point, Conn*> held_;  // waiting for a request, by deadline
    std::deque<Conn*> queue_;                       // short requests, ready for a worker
    std::deque<Conn*> streams_;                     // requests whose body comes while they are served
    std::multiset<Clock::time_point> busy_;         // when each running request began
    std::vector<Idle*> idle_;                       // waiting workers, the last to go idle last
    size_t open_ = 0, workers_ = 0, streaming_ = 0;
    size_t buffered_ = 0;                // bytes held in waiting connections' buffers
    std::atomic<bool> stopping_{false};  // set under mu_; also read without it, before an arm
    bool closedAll_ = false;             // the gate thread has closed what it had and looks no more
};

namespace {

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

}  // namespace

Listener::Listener() : gate_(std::make_shared<Gate>(*this)), grace_(std::make_shared<std::chrono::milliseconds>(2000)) {
    new_task_queue = [gate = gate_, grace = grace_] { return new Handover(gate, grace); };
    // The one hook that sees every reply: one that ends its connection (or a head the library could
    // not read) must not be followed by another on the same connection.
    set_logger([](const httplib::Request&, const httplib::Response& res) {
        replyCloses = res.status == 400 || res.get_header_value("Connection") == "close";
    });
    set_keep_alive_max_count(1000);
}

Listener::~Listener() = default;

void Listener::startGate() { gate_->start(); }

void Listener::setGrace(std::chrono::milliseconds grace) { *grace_ = grace; }

std::chrono::milliseconds Listener::grace() const { return *grace_; }

bool Listener::serveOne(Conn& c) {
    ConnStream strm(c, readLimit_, std::chrono::seconds(write_timeout_sec_));
    bool last = c.served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
    bool closed = false;
    replyCloses = false;
    bool ok = process_request(strm, last, closed, nullptr);
    ok = strm.flush() && ok;
    c.served++;
    return ok && !closed && !last && !replyCloses && !strm.cut();
}

bool Listener::process_and_close_socket(socket_t sock) {
    gate::noInherit(int(sock));
    gate_->admit(sock);
    return true;
}

}  // namespace tess::conn
