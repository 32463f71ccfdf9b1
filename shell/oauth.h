// The OAuth token keeper the sign-in links share: the form posts of the code exchange and the refresh,
// the single-flight refresh and the revoke. Each link gives its endpoints, its texts and its store.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    // answer into the store. A caller that finds a refresh under way waits for it and looks again, so
    // one refresh serves everyone who asked meanwhile. Lock order: the flight, then the link's lock.
    template <class R>
    R fresh(const Ctx& ctx, const std::function<std::variant<R, Due>()>& look,
            const std::function<R(Result<http::Response>)>& take) {
        auto first = look();
        if (auto* r = std::get_if<R>(&first)) return std::move(*r);
        std::lock_guard one(flight_);
        auto again = look();
        if (auto* r = std::get_if<R>(&again)) return std::move(*r);
        auto& due = std::get<Due>(again);
        return take(exchange(ctx, due.url, std::move(due.form)));
    }

private:
    Options o_;
    std::mutex flight_;
};

}  // namespace tess::oauth
