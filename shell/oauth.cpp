// The token keeper's posts: the form to the token endpoint and the revokes.
#include "shell/oauth.h"

#include "shell/url.h"

namespace tess::oauth {

namespace {

http::Request formPost(const std::string& url, Form form, size_t maxAnswer) {
    http::Request rq;
    rq.method = "POST";
    rq.url = url;
    rq.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    rq.body = formEncode(std::move(form));
    rq.maxBody = maxAnswer;
    return rq;
}

}  // namespace

Result<http::Response> Keeper::exchange(const Ctx& ctx, const std::string& url, Form form) const {
    auto [c, done] = Context::withTimeout(ctx, o_.tokenLimit);
    http::Request rq = formPost(url, std::move(form), o_.tokenAnswerMax);
    // Appended as they are, not through setHeader: a Content-Type among them would be a second
    // one, not a replacement.
    rq.headers.insert(rq.headers.end(), o_.tokenHeaders.begin(), o_.tokenHeaders.end());
    auto r = o_.client->send(c, std::move(rq));
    if (!r) {
        // Asked before done(), which ends c: afterwards c would look ended whatever had stopped
        // the post.
        Error e = o_.unreachable ? o_.unreachable(c, r.error()) : r.error();
        done();
        return std::unexpected(std::move(e));
    }
    done();
    return std::move(*r);
}

std::pair<std::shared_ptr<Keeper::Flight>, bool> Keeper::board() {
    std::lock_guard lk(mu_);
    // Checked and filled under one lock, so of callers arriving together one leads and the rest
    // share its flight.
    if (flight_) return {flight_, false};
    flight_ = std::make_shared<Flight>();
    return {flight_, true};
}

void Keeper::land(const std::shared_ptr<Flight>& f, std::any failure) {
    {
        std::lock_guard lk(mu_);
        // Taken off before the waiters wake, so a caller that looks again cannot board the
        // finished flight; a newer flight stays.
        if (flight_ == f) flight_.reset();
    }
    {
        std::lock_guard lk(f->mu);
        // Both are set under f->mu and not written again, so fresh may read failure without the
        // lock once await returned true.
        f->landed = true;
        f->failure = std::move(failure);
    }
    f->cv.notify_all();
}

bool Keeper::await(const Ctx& ctx, const std::shared_ptr<Flight>& f) {
    // The hook may run at once, here, when ctx has already ended: it takes f->mu, not yet held.
    uint64_t hook = ctx->onDone([f] {
        { std::lock_guard lk(f->mu); }
        // Having passed through f->mu, this cannot fall between a waiter's check of ctx->done()
        // and its sleep, where the wake-up would be lost.
        f->cv.notify_all();
    });
    bool landed;
    {
        std::unique_lock lk(f->mu);
        f->cv.wait(lk, [&] { return f->landed || ctx->done(); });
        // A landing counts even when ctx has ended too.
        landed = f->landed;
    }
    ctx->removeOnDone(hook);
    return landed;
}

Error Keeper::left(const Ctx& ctx) const {
    Error e = ctx->err().value_or(Error::cancelled());
    return o_.unreachable ? o_.unreachable(ctx, e) : e;
}

void Keeper::revoke(const Ctx& ctx, const std::string& url, const std::vector<std::string>& tokens,
                    const Form& fields) const {
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        // The limit is per token: with the default 10 s, two tokens may take 20 s.
        auto [c, done] = Context::withTimeout(ctx, o_.revokeLimit);
        Form form = fields;
        form.emplace_back("token", token);
        (void)o_.client->send(c, formPost(url, std::move(form), o_.revokeAnswerMax));
        done();
    }
}

}  // namespace tess::oauth
