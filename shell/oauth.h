// The OAuth token keeper the sign-in links share: the form posts of the code exchange and the refresh,
// the single-flight refresh and the revoke. Each link gives its endpoints, its texts and its store.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"
#include "shell/http.h"

namespace tess::oauth {

using Form = std::vector<std::pair<std::string, std::string>>;

// How one link's posts go.
struct Options {
    const http::Client* client = nullptr;  // the link's own; it outlives the keeper
    std::chrono::seconds tokenLimit{30}, revokeLimit{10};
    size_t tokenAnswerMax = 1024 * 1024, revokeAnswerMax = 64 * 1024;
    http::Headers tokenHeaders;  // after the form's Content-Type
    // A token post that got no answer, in the link's words; ctx is the post's own, ended once its limit
    // passed. Empty: the client's error as it is.
    std::function<Error(const Ctx& ctx, const Error& e)> unreachable;
};

// A refresh that is due: where it goes and what it sends.
struct Due {
    std::string url;
    Form form;
};

class Keeper {
public:
    explicit Keeper(Options o) : o_(std::move(o)) {}
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // The code exchange and the refresh: the form posted to the token endpoint, and its answer whatever
    // the status, or the link's words for no answer.
    Result<http::Response> exchange(const Ctx& ctx, const std::string& url, Form form) const;

    // Each non-empty token revoked in turn, the first first, with the link's fields beside it. The
    // answers are not read: a token the provider no longer knows is as good as revoked.
    void revoke(const Ctx& ctx, const std::string& url, const std::vector<std::string>& tokens,
                const Form& fields = {}) const;

    // The single-flight refresh. look, under the link's own lock, gives what the store holds when no
    // refresh is due (a usable token, or why there is none), else the refresh to send; take reads the
    // answer into the store (R is an expected). A caller that finds a refresh under way waits for it,
    // or until its own context ends (then take gets that as a post without answer); after a refresh
    // that worked it looks again, and a refresh that failed is the answer of everyone who waited, so
    // callers behind one hung sign-in server wait out one time limit, not one each. look and take
    // run outside the keeper's locks.
    template <class R>
    R fresh(const Ctx& ctxIn, const std::function<std::variant<R, Due>()>& look,
            const std::function<R(Result<http::Response>)>& take) {
        const Ctx ctx = ctxIn ? ctxIn : Context::background();
        for (;;) {
            auto seen = look();
            if (auto* r = std::get_if<R>(&seen)) return std::move(*r);
            auto [flight, lead] = board();
            if (!lead) {
                if (!await(ctx, flight)) return take(std::unexpected(left(ctx)));
                if (const auto* failed = std::any_cast<R>(&flight->failure)) return *failed;
                continue;
            }
            Landing landing{*this, flight, {}};
            // Another refresh may have landed between the look and the boarding.
            auto again = look();
            if (auto* r = std::get_if<R>(&again)) return std::move(*r);
            auto& due = std::get<Due>(again);
            R r = take(exchange(ctx, due.url, std::move(due.form)));
            // A refresh cut short by its own caller's leaving failed no one else: they look again.
            if (!r.has_value() && !ctx->done()) landing.failure = r;
            return r;
        }
    }

private:
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        bool landed = false;
        std::any failure;  // the R of a refresh that failed, empty when the others should look again
    };
    // Ends the flight on every path of its leader, a throwing look or take included.
    struct Landing {
        Keeper& k;
        std::shared_ptr<Flight> flight;
        std::any failure;
        ~Landing() { k.land(flight, std::move(failure)); }
    };
    // The refresh under way, or a new one that this caller leads (second: true).
    std::pair<std::shared_ptr<Flight>, bool> board();
    void land(const std::shared_ptr<Flight>& f, std::any failure);
    // True once the flight landed, false when ctx ended first.
    static bool await(const Ctx& ctx, const std::shared_ptr<Flight>& f);
    // A waiter's context ended: the post's error in the link's words.
    Error left(const Ctx& ctx) const;

    Options o_;
    std::mutex mu_;  // guards flight_ only; never held while waiting or calling out
    std::shared_ptr<Flight> flight_;
};

}  // namespace tess::oauth
