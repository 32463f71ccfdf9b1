/*
 * Runs commands and events over one browser WebSocket, with a small HTTP helper beside it. cdpDial
 * opens the socket and starts a reader task; call files a slot under a fresh id, sends the command
 * and sleeps until the reader fills that slot or the context ends. Messages without a usable id go
 * to the event handler on the reader thread. When reading ends, the waiting calls all fail and new
 * ones are refused.
 */
#include "web/cdp.h"

#include <condition_variable>

#include "base/strutil.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/http.h"

namespace tess {

using namespace std::chrono_literals;

void readJson(JsonReader& r, cdpTarget& t) {
    r.str("id", t.ID).str("type", t.Type).str("title", t.Title).str("url", t.URL).str("webSocketDebuggerUrl", t.WS);
}

struct cdpConn::Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Json>> reply;

    // The first reply wins and later ones are dropped, so a slot never changes under a caller that
    // has already seen it.
    void put(Result<Json> r) {
        {
            std::lock_guard lk(mu);
            if (reply) return;
            reply = std::move(r);
        }
        cv.notify_all();
    }
};

// The reader is a task of the executor; the connection waits for its end.
struct cdpConn::Reader {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id id;
    bool ended = false;
};

cdpConn::cdpConn(wsConnPtr ws, cdpEventFn onEvent) : ws_(std::move(ws)), onEvent_(std::move(onEvent)) {
    waiting_.emplace();
}

cdpConn::~cdpConn() {
    close();
    if (!reader_) return;
    std::unique_lock lk(reader_->mu);
    // The last owner can be an event handler's task; never wait for the reader on itself.
    if (reader_->id == std::this_thread::get_id()) return;
    reader_->cv.wait(lk, [&] { return reader_->ended; });
}

Result<cdpConnPtr> cdpDial(const Ctx& ctx, const std::string& address, cdpEventFn onEvent) {
    auto ws = wsDial(ctx, address);
    if (!ws) return std::unexpected(ws.error());
    cdpConnPtr c(new cdpConn(std::move(*ws), std::move(onEvent)));
    auto r = std::make_shared<cdpConn::Reader>();
    // The task holds a bare pointer on purpose: a shared one would keep the connection alive, and
    // the destructor that closes the socket could not run while the reader was reading.
    bool started = Executor::shared().run([raw = c.get(), r] {
        {
            std::lock_guard lk(r->mu);
            r->id = std::this_thread::get_id();
        }
        raw->read();
        {
            std::lock_guard lk(r->mu);
            r->ended = true;
        }
        r->cv.notify_all();
    });
    // reader_ is still null here, so destroying c closes the socket without waiting for a task
    // that never began.
    if (!started) return fail("cannot read from the browser: no thread to be had");
    c->reader_ = std::move(r);
    return c;
}

bool cdpConn::alive() const { return !done_; }

void cdpConn::close() { (void)ws_->Close(); }

Result<Json> cdpConn::call(const Ctx& ctx, const std::string& method, const std::optional<Json>& params) {
    auto slot = std::make_shared<Slot>();
    int64_t id = 0;
    {
        std::lock_guard lk(mu_);
        if (!waiting_) return fail(cdpClosedText);
        // Ids start at 1 because read() takes 0 to mean "no id". The slot is filed before the
        // write, so even an immediate reply finds it.
        id = ++nextID_;
        (*waiting_)[id] = slot;
    }
    auto drop = [&] {
        std::lock_guard lk(mu_);
        if (waiting_) waiting_->erase(id);
    };
    // Keys in sorted order: id, method, params.
    Json cmd = Json::object();
    cmd["id"] = id;
    cmd["method"] = method;
    if (params) cmd["params"] = sortedKeys(*params, 1);
    if (auto st = ws_->writeFrame(1, encodeJSON(cmd)); !st) {
        drop();
        return std::unexpected(st.error());
    }
    uint64_t hook = 0;
    if (ctx)
        hook = ctx->onDone([slot] {
            // Taking the slot's mutex keeps the wake from falling between the waiter's test of
            // ctx->done() and its sleep.
            std::lock_guard l(slot->mu);
            slot->cv.notify_all();
        });
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->reply.has_value() || (ctx && ctx->done()); });
    // A reply that arrived wins even if the context ended at the same moment.
    if (slot->reply) {
        auto r = std::move(*slot->reply);
        lk.unlock();
        if (ctx) ctx->removeOnDone(hook);
        return r;
    }
    lk.unlock();
    if (ctx) ctx->removeOnDone(hook);
    // Once the slot is gone, a late reply with this id is skipped by the reader.
    drop();
    return std::unexpected(ctx->err().value_or(Error::cancelled()));
}

void cdpConn::read() {
    for (;;) {
        auto m = ws_->ReadMessage();
        if (!m) break;
        if (m->opcode != 1) continue;
        auto j = parseJSON(m->data);
        if (!j || !j->is_object()) continue;
        int64_t id = 0;
        // An id that is not an integer counts as 0, and the message is then tried as an event.
        if (const Json* v = jsonField(*j, "id")) id = jsonInteger<int64_t>(*v).value_or(0);
        if (id != 0) {
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard lk(mu_);
                if (waiting_) {
                    if (auto it = waiting_->find(id); it != waiting_->end()) {
                        // Taken out under mu_ but filled after it is released, so the two mutexes
                        // are never held together.
                        slot = it->second;
                        waiting_->erase(it);
                    }
                }
            }
            if (!slot) continue;
            const Json* err = jsonField(*j, "error");
            if (err && err->is_object()) {
                cdpError e;
                JsonReader r(*err);
                r.integer("code", e.Code).str("message", e.Message);
                slot->put(fail(e.Error()));
            } else {
                const Json* res = jsonField(*j, "result");
                // A reply with neither an error object nor a result succeeds with {}.
                slot->put(res ? *res : Json::object());
            }
            continue;
        }
        std::string method;
        if (const Json* v = jsonField(*j, "method"); v && v->is_string()) method = v->get<std::string>();
        if (method.empty() || !onEvent_) continue;
        const Json* params = jsonField(*j, "params");
        static const Json empty = Json::object();
        onEvent_(method, params ? *params : empty);
    }
    (void)ws_->Close();
    std::map<int64_t, std::shared_ptr<Slot>> left;
    {
        std::lock_guard lk(mu_);
        // Emptying and resetting the map under one lock leaves no gap: a call is either in left
        // and gets the closed error, or finds no map and fails at once.
        if (waiting_) left.swap(*waiting_);
        waiting_.reset();
    }
    for (auto& [id, slot] : left) slot->put(fail(cdpClosedText));
    // Set last, so once alive() is false the calls that were waiting have their answers.
    done_ = true;
}

namespace {

// The "/json" endpoints' own client: loopback only, so no proxy; a fresh connection per request.
const http::Client& jsonClient() {
    static const http::Client* c = [] {
        http::ClientOptions o;
        o.useProxy = false;
        o.connectTimeout = 2s;
        o.keepAlive = false;
        o.timeout = 5s;
        o.followRedirects = false;
        return new http::Client(o);
    }();
    return *c;
}

}  // namespace

Status cdpHTTP(const Ctx& ctx, int port, const std::string& method, const std::string& path, Json* out) {
    std::string hostPort = "127.0.0.1:" + std::to_string(port);
    http::Request req;
    req.method = method;
    req.url = "http://" + hostPort + path;
    // The browser refuses a Host that is neither an address nor localhost.
    req.headers = {{"Host", hostPort}};
    req.maxBody = 16 * 1024 * 1024;
    auto res = jsonClient().send(ctx ? ctx : Context::background(), std::move(req));
    if (!res) return std::unexpected(res.error());
    std::string_view body = res->text();
    if (res->status != 200) {
        return fail("browser: HTTP " + std::to_string(res->status) + ": " + cutRunes(trimSpace(body), 200));
    }
    // Without out, a 200 is enough and the body is not parsed.
    if (!out) return {};
    auto j = parseJSON(body);
    if (!j) return fail("browser: the answer to " + path + " is not JSON");
    *out = std::move(*j);
    return {};
}

}  // namespace tess
