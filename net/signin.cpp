/*
 * Runs a loopback server for a browser sign-in and hands one chosen request to a waiting thread.
 * Listener::open binds, installs the front door and then starts serving; the door asks the judge
 * for a page and passes a chosen visit through Impl::offer to wait. Impl's mutex guards the visit
 * and both flags, and one condition variable wakes waiters for a visit, a cancel or an ended
 * context.
 */
#include "net/signin.h"

#include <condition_variable>

#include "base/codec.h"
#include "base/strutil.h"
#include "net/server.h"
#include "os/paths.h"

namespace tess::signin {

std::string pkceChallenge(std::string_view verifier) { return base64Encode(sha256(verifier), kBase64URLRaw); }

Pkce newPkce(size_t verifierBytes) {
    Pkce p;
    p.verifier = randomToken(verifierBytes);
    p.challenge = pkceChallenge(p.verifier);
    return p;
}

bool sameSecret(std::string_view a, std::string_view b) { return constantTimeEqual(a, b); }

std::string Visit::value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return "";
}

bool Visit::has(std::string_view key) const {
    for (const auto& kv : query)
        if (kv.first == key) return true;
    return false;
}

struct Listener::Impl {
    Judge judge;
    Server server;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Visit> got;
    bool cancelled = false;
    bool closed = false;

    // Keeps the first handed-over visit; never blocks the answering thread for long.
    void offer(Visit v) {
        std::lock_guard lk(mu);
        if (got) return;
        got = std::move(v);
        cv.notify_all();
    }
};

Listener::Listener(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Result<std::unique_ptr<Listener>> Listener::open(Judge judge) {
    auto impl = std::make_unique<Impl>();
    impl->judge = std::move(judge);
    auto port = impl->server.bind(0, false);
    if (!port) return std::unexpected(port.error());
    // A plain pointer is enough, since the server holding this closure is itself a member of Impl;
    // an owning one would form a cycle.
    Impl* raw = impl.get();
    // Every request is answered here, before the library's routing: HEAD and unknown methods included.
    impl->server.setFrontDoor([raw](const httplib::Request& r, httplib::Response& res) {
        Visit v;
        v.method = r.method;
        v.path = r.path;
        for (const auto& kv : r.params) v.query.emplace_back(kv.first, kv.second);
        Page page;
        try {
            page = raw->judge(v);
        } catch (...) {
            // The fresh Page has handOver false, so a judge that throws never hands over its
            // visit.
            page = Page{};
            page.status = 500;
        }
        res.status = page.status;
        for (const auto& [k, val] : page.headers) res.set_header(k, val);
        // A body the browser may have sent is never read: end the connection with this answer.
        res.set_header("Connection", "close");
        res.set_content(page.body, page.contentType);
        // The waiter can wake before this answer has gone out; the grace in close leaves time for
        // it.
        if (page.handOver) raw->offer(std::move(v));
        return httplib::Server::HandlerResponse::Handled;
    });
    impl->server.start();
    int p = *port;
    return std::unique_ptr<Listener>(new Listener(std::move(impl), p));
}

Listener::~Listener() { close(); }

Listener::Outcome Listener::wait(const Ctx& ctx, std::chrono::milliseconds limit) {
    auto& im = *impl_;
    uint64_t hook = ctx->onDone([w = std::weak_ptr<Impl>(impl_)] {
        if (auto s = w.lock()) {
            // Notifying under the lock keeps the wake-up from falling between wait's check of the
            // context and its sleep.
            std::lock_guard lk(s->mu);
            s->cv.notify_all();
        }
    });
    Outcome out;
    {
        std::unique_lock lk(im.mu);
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Tested before cancellation, so a visit wins when both are present. It is copied, so
            // a later wait finds it again.
            if (im.got) {
                out.end = End::Visit;
                out.visit = *im.got;
                break;
            }
            if (im.cancelled || ctx->done()) {
                out.end = End::Cancelled;
                break;
            }
            // A result that arrives right at the deadline sends the loop round once more instead
            // of counting as a timeout.
            if (im.cv.wait_until(lk, until) == std::cv_status::timeout && !im.got && !im.cancelled && !ctx->done()) {
                out.end = End::TimedOut;
                break;
            }
        }
    }
    ctx->removeOnDone(hook);
    return out;
}

void Listener::cancel() {
    std::lock_guard lk(impl_->mu);
    impl_->cancelled = true;
    impl_->cv.notify_all();
}

void Listener::close() {
    {
        // The lock must end with this block: cancel takes the same mutex, which is not recursive.
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return;
        impl_->closed = true;
    }
    cancel();
    impl_->server.shutdown(std::chrono::seconds(2));
}

}  // namespace tess::signin
