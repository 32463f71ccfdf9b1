// The driver's inner records, shared by its two source files.
#pragma once

#include <chrono>
#include <utility>

#include "base/utf8.h"
#include "web/browser.h"

namespace tess {

// ---- tab connection ----

struct Browser::TabState {
    // Guards frame; dmu below guards dialog in the same way, so the two are never blocked by each
    // other.
    std::mutex fmu;
    std::string frame;  // the main frame: the target id until the frame tree tells
    // 0 means not loading; otherwise the wall-clock time in nanoseconds since the epoch when
    // loading began, as isLoading() reads it.
    std::atomic<int64_t> loading{0};
    std::mutex dmu;
    struct Dialog {
        std::string kind, message;
    };
    std::optional<Dialog> dialog;
    std::weak_ptr<cdpConn> cdp;  // for answers sent from a task of their own

    std::string mainFrame() {
        std::lock_guard lk(fmu);
        return frame;
    }
};

struct Browser::TabConn {
    cdpConnPtr cdp;
    std::string id;
    std::shared_ptr<TabState> st;

    bool isLoading() const {
        int64_t t = st->loading.load();
        if (t == 0) return false;
        int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // A load older than 12 seconds no longer counts, so a tab whose mark is never cleared
        // can't look busy for ever.
        return now - t < int64_t(12'000'000'000);
    }

    // Text comes back as it is, other values as JSON, and a script without a value as "". An
    // exception in the page becomes an error.
    Result<std::string> eval(const Ctx& ctx, const std::string& expr, std::chrono::steady_clock::duration limit) const {
        auto [c, cancel] = Context::withTimeout(ctx, limit);
        auto r = cdp->call(c, "Runtime.evaluate",
                           Json{{"expression", expr}, {"returnByValue", true}, {"userGesture", true}});
        cancel();
        if (!r) return std::unexpected(r.error());
        if (const Json* ex = jsonField(*r, "exceptionDetails"); ex && ex->is_object()) {
            std::string text, desc;
            JsonReader rd(*ex);
            rd.str("text", text);
            if (const Json* e = jsonField(*ex, "exception"); e && e->is_object())
                JsonReader(*e).str("description", desc);
            return fail(cutRunes(desc.empty() ? text : desc, 300));
        }
        const Json* res = jsonField(*r, "result");
        const Json* v = res && res->is_object() ? jsonField(*res, "value") : nullptr;
        if (!v) return std::string();
        if (v->is_string()) return v->get<std::string>();
        return encodeJSON(*v);
    }
};

// Takes over op_ already locked: the constructor doesn't lock, but the destructor unlocks.
class Browser::OpLock {
public:
    OpLock(Browser* b, bool page) : b_(b), page_(page) {
        if (page_) b_->busy_ = true;
    }
    // The emptied source skips its destructor's work, so op_ is unlocked once.
    OpLock(OpLock&& o) noexcept : b_(std::exchange(o.b_, nullptr)), page_(o.page_) {}
    OpLock(const OpLock&) = delete;
    ~OpLock() {
        if (!b_) return;
        // Cleared while op_ is still held, or it could wipe out the flag of the next holder.
        if (page_) b_->busy_ = false;
        b_->op_.unlock();
    }

private:
    Browser* b_;
    bool page_;
};

}  // namespace tess
