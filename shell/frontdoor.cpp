// The front door: security headers on every reply, then Host, Origin, fetch site and secret checks,
// the launch address, the two control paths, the route table and the embedded front end.
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "shell/app.h"
#include "shell/strutil.h"
#include "ui/embedded.h"

namespace tess {

using namespace std::chrono_literals;
using HR = httplib::Server::HandlerResponse;

namespace {

const char* const noCookiePage =
    "<!doctype html><meta charset=\"utf-8\"><title>Tessarine AI</title><body "
    "style=\"font-family:Tahoma,sans-serif;text-align:center;padding:70px;color:#211C3D\"><h2>Tessarine AI</h2>"
    "<p>เปิดโปรแกรมจากเมนู Start เพื่อใช้งาน<br>Open the app from the Start menu.</p>";

void securityHeaders(httplib::Response& res) {
    // Put in directly: set_header would look for line breaks in these constants on every reply.
    for (const auto& h : securityHeaderList()) res.headers.insert(h);
}

std::string contentType(std::string_view name) {
    if (endsWith(name, ".html")) return "text/html; charset=utf-8";
    if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
    if (endsWith(name, ".css")) return "text/css; charset=utf-8";
    if (endsWith(name, ".png")) return "image/png";
    if (endsWith(name, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void serveStatic(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    for (const auto& f : ui::files()) {
        if (f.name == name) {
            // The library would compress the script for a browser that accepts it, at the slowest
            // setting and on every load (160 ms for more.js), only to cross the loopback.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            res.status = 200;
            res.set_content(std::string(f.bytes), contentType(name));
            return;
        }
    }
    writePlain(res, 404, "404 page not found");
}

// The first cookie of that name, the way browsers send them: "a=1; b=2".
std::string cookie(const httplib::Request& req, std::string_view name) {
    auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        // Piece by piece, without a list of the pieces: this runs on every request.
        std::string_view rest = it->second;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto kv = trimASCII(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos || kv.substr(0, eq) != name) continue;
            auto v = kv.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return "";
}

// A header sent twice is refused outright: a check of only the first value would let a second one
// through to whatever reads another.
// The value of a header sent at most once ("" when absent); nullopt when it came twice or more.
std::optional<std::string_view> onlyValue(const httplib::Request& req, const std::string& name) {
    auto [first, end] = req.headers.equal_range(name);
    if (first == end) return std::string_view();
    if (std::next(first) != end) return std::nullopt;
    return std::string_view(first->second);
}

// v is prefix and then port's digits, nothing else; compared in place, with no text built.
bool atPort(std::string_view v, std::string_view prefix, int port) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    return ec == std::errc() && v.starts_with(prefix) && v.substr(prefix.size()) == std::string_view(digits, end);
}

}  // namespace

bool App::hostOK(const httplib::Request& req) const {
    static const std::string name = "Host";
    auto host = onlyValue(req, name);  // "" when absent, which matches neither
    return host && (atPort(*host, "127.0.0.1:", port) || atPort(*host, "localhost:", port));
}

bool App::originOK(const httplib::Request& req) const {
    static const std::string originName = "Origin", siteName = "Sec-Fetch-Site";
    auto origin = onlyValue(req, originName);
    auto site = onlyValue(req, siteName);
    if (!origin || !site) return false;
    if (!origin->empty() && !atPort(*origin, "http://127.0.0.1:", port) && !atPort(*origin, "http://localhost:", port))
        return false;
    return site->empty() || *site == "same-origin" || *site == "none";
}

bool App::secretOK(const httplib::Request& req) const { return constantTimeEqual(cookie(req, "tessarine"), secret); }

Server::Door App::handler(std::shared_ptr<const Routes>& table) {
    auto mux = std::make_shared<Routes>();
    routes(*mux);
    table = mux;
    auto door = [this](const httplib::Request& req, httplib::Response& res) -> HR {
        securityHeaders(res);
        if (!hostOK(req) || !originOK(req)) {
            writePlain(res, 403, "forbidden");
            return HR::Handled;
        }
        const auto& path = req.path;
        if (path == "/launch") {
            auto k = req.has_param("k") ? req.get_param_value("k") : std::string();
            if (!k.empty() && (constantTimeEqual(k, secret) || takeLaunchCode(k))) {
                res.set_header("Set-Cookie", "tessarine=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
                res.status = 302;
                res.set_header("Location", "/");
                res.set_content("<a href=\"/\">Found</a>.\n\n", "text/html; charset=utf-8");
            } else {
                writePlain(res, 403, "forbidden");
            }
            return HR::Handled;
        }
        if (path == "/_quit" || path == "/_reopen") {
            if (req.method != "POST" || !constantTimeEqual(req.get_header_value("X-Instance-Token"), instance)) {
                writePlain(res, 403, "forbidden");
                return HR::Handled;
            }
            if (path == "/_quit") {
                res.status = 200;
                res.set_content("bye", "text/plain; charset=utf-8");
                bool later = startTask([this] {
                    std::this_thread::sleep_for(100ms);  // so the reply leaves first
                    Quit();
                });
                if (!later) Quit();  // the shutdown still lets this reply go
            } else if (loopEnded.load()) {
                // Shutting down: the new start should come up on its own rather than be lost.
                writePlain(res, 503, "shutting down");
            } else {
                beat(now() + 30s);
                if (!startTask([this] { openWindow(); })) openWindow();
                res.status = 200;
                res.set_content("ok", "text/plain; charset=utf-8");
            }
            return HR::Handled;
        }
        if (!secretOK(req)) {
            if (startsWith(path, "/api/"))
                writePlain(res, 403, "forbidden");
            else {
                res.status = 403;
                res.set_content(noCookiePage, "text/html; charset=utf-8");
            }
            return HR::Handled;
        }
        if (startsWith(path, "/api/")) {
            if (req.method == "GET" || req.method == "POST" || req.method == "DELETE") return HR::Unhandled;
            writePlain(res, 405, "method not allowed");
            return HR::Handled;
        }
        serveStatic(req, res);
        return HR::Handled;
    };
    // The door answers before any body is read: a request that came with one gets its connection
    // closed, so the unread bytes are never taken for the next request.
    return [door](const httplib::Request& req, httplib::Response& res) -> HR {
        auto r = door(req, res);
        if (r == HR::Handled) {
            auto len = req.get_header_value("Content-Length");
            if ((!len.empty() && len != "0") || req.has_header("Transfer-Encoding"))
                res.set_header("Connection", "close");
        }
        return r;
    };
}

}  // namespace tess
