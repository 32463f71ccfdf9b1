// An in-process stand-in for Google's OAuth and Drive endpoints on loopback HTTP: scriptable per
// test, recording every request it receives.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "files/gdrive.h"
#include "os/secure.h"

// The constructor registers the routes, binds a free loopback port and serves it on its own
// thread, and the destructor stops the server and joins that thread. Handlers run on the server's
// threads while the test runs on another, so the log goes through mu. The script fields are plain
// members: set them before sending the request that depends on them.
struct FakeGoogle {
    struct Logged {
        std::string method, path;
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        // The key must be given in lower case, because record() stores names that way:
        // "authorization" finds a value, "Authorization" gives "". An absent header and one with
        // an empty value look the same here.
        std::string header(const std::string& k) const {
            auto it = headers.find(k);
            return it == headers.end() ? "" : it->second;
        }
    };
    // The headers reach the client only through the Drive API route. The token and about handlers
    // use the status and body alone and send them as JSON.
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    httplib::Server svr;
    std::thread thread;
    int port = 0;
    // Not recursive: record() takes it for the log, so a handler calls record() first and locks
    // only afterwards. The other way round it would block on itself.
    std::mutex mu;
    std::vector<Logged> log;

    // Sign-in script.
    std::string authMode = "ok";  // ok, denied, server_error, wrongstate, nostate
    // Sent only in the default answer to a sign-in code; the answer to a refresh names no scope.
    std::string scope = "https://www.googleapis.com/auth/drive https://www.googleapis.com/auth/userinfo.email";
    // Taken from the sign-in request and compared when the code is exchanged. With no sign-in
    // before it, challenge is empty, no verifier's hash can match, and the default exchange is
    // refused.
    std::string challenge, redirect;
    bool sendRefresh = true;
    double expiresIn = 3600;
    // Token endpoint answers taken in turn before the default success.
    std::deque<Reply> tokenReplies;
    // Counts refresh requests, including those answered from tokenReplies, and numbers the default
    // access tokens. After one scripted refresh answer the next default token is therefore "at-2",
    // not "at-1".
    int refreshes = 0;
    std::string rotate;  // a refresh token handed out on refresh when set
    std::vector<std::string> revoked;
    Reply about{200, R"({"user":{"emailAddress":"user@example.com"}})", {}};
    // Drive API answers by path; a handler gets the request and gives the reply.
    std::map<std::string, std::function<Reply(const httplib::Request&)>> api;
    // Answers a Drive API request itself (streamed bodies) when it returns true.
    std::function<bool(const httplib::Request&, httplib::Response&)> raw;
    // Upload sessions.
    std::string sessionLocation;  // empty: a session on this server
    // The bytes accepted so far. Opening a session sets uploadSize but does not clear these, so
    // use a new FakeGoogle for each upload.
    std::string uploaded;
    int64_t uploadSize = 0;
    std::map<int, int> partFaults;  // PUT number (from 1) to a status
    int puts = 0;

    FakeGoogle() {
        // Each handler copies this lambda. It builds the entry without the lock and holds mu just
        // for the push. For a form POST the library puts the body's fields in params, so they
        // appear in query too.
        auto record = [this](const httplib::Request& r) {
            Logged l;
            l.method = r.method;
            l.path = r.path;
            // emplace keeps the first value when a name is repeated; later ones are dropped from
            // the map.
            for (auto& [k, v] : r.params) l.query.emplace(k, v);
            for (auto& [k, v] : r.headers) {
                std::string lk;
                // The cast matters because tolower has undefined behaviour for a negative char,
                // which a byte above 0x7F can be.
                for (char c : k) lk += char(std::tolower(static_cast<unsigned char>(c)));
                l.headers.emplace(lk, v);
            }
            l.body = r.body;
            std::lock_guard lk(mu);
            log.push_back(std::move(l));
        };
        // Recorded by each handler before it answers, so a test reads the log as soon as its call returns.
        svr.Get("/o/oauth2/v2/auth", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            std::string state = r.get_param_value("state");
            {
                // The code exchange arrives later as a request of its own and is checked against
                // both values.
                std::lock_guard lk(mu);
                challenge = r.get_param_value("code_challenge");
                redirect = r.get_param_value("redirect_uri");
            }
            // This is the "ok" answer, and each other mode replaces it. An authMode that matches
            // none of them behaves as "ok".
            std::string q = "code=C1&state=" + state;
            if (authMode == "denied") q = "error=access_denied&state=" + state;
            if (authMode == "server_error") q = "error=server_error&state=" + state;
            if (authMode == "wrongstate") q = "code=C1&state=wrong";
            if (authMode == "nostate") q = "code=C1";
            res.status = 302;
            res.set_header("Location", redirect + "/?" + q);
        });
        svr.Post("/token", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            std::lock_guard lk(mu);
            // A scripted answer serves whichever grant comes next and skips the checks below, so
            // the order of requests decides who gets it.
            if (!tokenReplies.empty()) {
                Reply rep = tokenReplies.front();
                tokenReplies.pop_front();
                if (r.get_param_value("grant_type") == "refresh_token") refreshes++;
                res.status = rep.status;
                res.set_content(rep.body, "application/json");
                return;
            }
            tess::Json j = tess::Json::object();
            if (r.get_param_value("grant_type") == "authorization_code") {
                std::string v = r.get_param_value("code_verifier");
                // The PKCE check: the SHA-256 of the verifier, in URL-safe base64 without padding,
                // must equal the challenge sent at sign-in. The redirect address must also be the
                // same one, and the code must be the C1 that the sign-in handed out.
                if (tess::base64Encode(tess::sha256(v), tess::kBase64URLRaw) != challenge ||
                    r.get_param_value("redirect_uri") != redirect || r.get_param_value("code") != "C1") {
                    res.status = 400;
                    res.set_content(R"({"error":"invalid_grant"})", "application/json");
                    return;
                }
                j["access_token"] = "at-signin";
                if (sendRefresh) j["refresh_token"] = "rt-signin";
                j["scope"] = scope;
            } else {
                // Raised before use, so the first default refresh gives "at-1". Any grant type
                // other than authorization_code ends up here.
                refreshes++;
                j["access_token"] = "at-" + std::to_string(refreshes);
                if (!rotate.empty()) j["refresh_token"] = rotate;
            }
            j["expires_in"] = expiresIn;
            j["token_type"] = "Bearer";
            res.set_content(j.dump(), "application/json");
        });
        // No status is set, so the library answers 200 with an empty body.
        svr.Post("/revoke", [this, record](const httplib::Request& r, httplib::Response&) {
            record(r);
            std::lock_guard lk(mu);
            revoked.push_back(r.get_param_value("token"));
        });
        svr.Get("/drive/v3/about", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.status = about.status;
            res.set_content(about.body, "application/json");
        });
        // The raw hook gets the first chance, then the handler stored under the exact path, then a
        // 404. The path excludes the query, so a handler that needs the parameters reads them from
        // the request.
        auto apiRoute = [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            std::function<Reply(const httplib::Request&)> fn;
            if (raw && raw(r, res)) return;
            {
                // The handler is copied out under the lock and called after its release. A handler
                // that calls requests() would otherwise wait forever for mu.
                std::lock_guard lk(mu);
                auto it = api.find(r.path);
                if (it != api.end()) fn = it->second;
            }
            Reply rep = fn ? fn(r) : Reply{404, R"({"error":{"message":"File not found"}})", {}};
            res.status = rep.status;
            for (auto& [k, v] : rep.headers) res.set_header(k, v);
            res.set_content(rep.body, "application/json");
        };
        // The pattern also covers what lies below the collection, such as /drive/v3/files/ID,
        // while the lookup in api still needs the full path.
        svr.Get(R"(/drive/v3/files.*)", apiRoute);
        svr.Post("/upload/drive/v3/files", [this, apiRoute, record](const httplib::Request& r, httplib::Response& res) {
            if (r.get_param_value("uploadType") == "resumable") {
                // Recorded only on this branch, because apiRoute records for itself and a plain
                // upload would otherwise be logged twice.
                record(r);
                std::lock_guard lk(mu);
                uploadSize = std::stoll(r.get_header_value("X-Upload-Content-Length"));
                res.set_header("Location", sessionLocation.empty()
                                               ? "http://127.0.0.1:" + std::to_string(port) + "/session/1"
                                               : sessionLocation);
                return;
            }
            apiRoute(r, res);
        });
        svr.Put("/session/1", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            std::lock_guard lk(mu);
            puts++;
            // Every PUT counts, progress queries included. With {2, 503} the second PUT fails and
            // its body is dropped, and a retry is number 3 and goes through.
            if (auto it = partFaults.find(puts); it != partFaults.end()) {
                res.status = it->second;
                return;
            }
            std::string range = r.get_header_value("Content-Range");
            if (range.rfind("bytes */", 0) != 0) {
                int64_t a = std::stoll(range.substr(6));
                // A part is appended only where the stored bytes end. A repeated part or one that
                // leaves a gap is ignored, and the answer below still tells the client how much is
                // held.
                if (a == static_cast<int64_t>(uploaded.size())) uploaded += r.body;
            }
            // An announced size of 0 is complete at once, so the first PUT that is not scripted to
            // fail finishes an empty file.
            if (static_cast<int64_t>(uploaded.size()) == uploadSize) {
                res.status = 200;
                res.set_content(R"({"id":"up1","name":"n","modifiedTime":"2026-01-02T03:04:05Z"})", "application/json");
                return;
            }
            res.status = 308;
            // The end is inclusive: 100 stored bytes give "bytes=0-99". With nothing stored there
            // is no last byte to name, and size() - 1 would wrap around, so the header is left
            // out.
            if (!uploaded.empty()) res.set_header("Range", "bytes=0-" + std::to_string(uploaded.size() - 1));
        });
        // Headers and body leave in separate writes; without this a delayed ACK holds each answer.
        svr.set_tcp_nodelay(true);
        port = svr.bind_to_any_port("127.0.0.1");
        // Binding comes first, so port is known before the thread starts. The wait that follows
        // means the constructor returns with a running server, which stop() in the destructor
        // relies on.
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeGoogle() {
        // stop() makes the listening call return. Joining first would never end, and destroying
        // the thread without a join would terminate the program.
        svr.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Returns copies in the order they were recorded, so the result stays valid while handlers
    // keep adding to the log. The path must match exactly, without a query.
    std::vector<Logged> requests(const std::string& path) {
        std::lock_guard lk(mu);
        std::vector<Logged> out;
        for (auto& l : log)
            if (l.path == path) out.push_back(l);
        return out;
    }
};

// Writes the "drive.dat" of a connector signed in as u@x whose access token has an hour left.
inline bool saveSignedIn(const std::string& file, const std::string& refresh = "rt", const std::string& access = "at") {
    tess::DriveSaved s;
    s.ClientID = "1" + std::string(tess::driveClientSuffix);
    s.Refresh = refresh;
    s.Access = access;
    s.Expiry = tess::Timestamp::now();
    // The expiry is in the future, so the saved access token counts as current when the file is
    // loaded.
    s.Expiry.sec += 3600;
    s.Email = "u@x";
    return static_cast<bool>(tess::saveSecret(file, s));
}
