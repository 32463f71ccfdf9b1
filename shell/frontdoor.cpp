// The front door: security headers on every reply, then Host, Origin, fetch site and secret checks,
// the launch address, the two control paths, the route table and the embedded front end.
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
    static const std::pair<std::string, std::string> headers[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    };
    for (const auto& h : headers) res.headers.insert(h);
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
        for (auto& part : split(it->second, ";")) {
            auto kv = trimASCII(part);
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
bool single(const httplib::Request& req, const char* name) { return req.get_header_value_count(name) <= 1; }

}  // namespace

bool App::hostOK(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    auto host = req.get_header_value("Host");
    auto p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool App::originOK(const httplib::Request& req) const {
    if (!single(req, "Origin") || !single(req, "Sec-Fetch-Site")) return false;
    auto origin = req.get_header_value("Origin");
    auto p = std::to_string(port);
    if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    auto site = req.get_header_value("Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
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
