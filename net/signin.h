// Pieces of a browser sign-in (OAuth for installed programs): PKCE S256, a constant-time comparison
// and a short-lived loopback server that waits for the browser to come back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace tess::signin {

struct Pkce {
    std::string verifier;   // randomToken of the given number of bytes
    std::string challenge;  // base64url without fill of the verifier's SHA-256 (43 characters)
};
Pkce newPkce(size_t verifierBytes);
std::string pkceChallenge(std::string_view verifier);

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// One request that reached the loopback server.
struct Visit {
    std::string method;
    std::string path;
    // Decoded query pairs; a key given several times keeps every value, the first one first.
    std::vector<std::pair<std::string, std::string>> query;

    // The first value of the key, "" when absent.
    std::string value(std::string_view key) const;
    bool has(std::string_view key) const;
};

// What the judge answers to one visit.
struct Page {
    int status = 404;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    http::Headers headers;
    bool handOver = false;  // offer this visit to the waiting sign-in
};
using Judge = std::function<Page(const Visit&)>;

// A loopback server on 127.0.0.1 at a port the system picks. Every request, whatever its method or
// path, is answered by the judge on a thread of its own; the first visit that the judge hands over is
// kept for wait() and later ones are dropped (their page is still answered). The server stops when
// the object is closed or destroyed.
class Listener {
public:
    static Result<std::unique_ptr<Listener>> open(Judge judge);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    enum class End { Visit, Cancelled, TimedOut };
    struct Outcome {
        End end = End::Cancelled;
        Visit visit;  // set when end is Visit
    };
    // The handed-over visit, else Cancelled when ctx ends or cancel() is called, else TimedOut after
    // limit. A visit that came before the call is returned at once.
    Outcome wait(const Ctx& ctx, std::chrono::milliseconds limit);
    // Ends a running or later wait with Cancelled.
    void cancel();
    // Stops the server: running answers get up to 2 s; idempotent.
    void close();

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl, int port);
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace tess::signin
