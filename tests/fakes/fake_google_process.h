// The fake Google of this folder (fake_google.py) as a process: started on loopback, optionally over
// TLS with a test CA, scripted per test and read back through its control endpoints.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "fakes/fake_process.h"
#include "net/http.h"

namespace fakes {

struct GoogleProcess {
    pid_t pid = -1;
    int port = 0;
    std::string scheme = "http";
    std::unique_ptr<tess::http::Client> control;

    // cert and key: PEM files to serve https with; caFile: what the control client trusts.
    explicit GoogleProcess(const std::string& cert = "", const std::string& key = "", const std::string& caFile = "") {
        std::vector<std::string> args = {TESS_FAKES_DIR "/fake_google.py"};
        if (!cert.empty()) {
            args.insert(args.end(), {"--cert", cert, "--key", key});
            scheme = "https";
        }
        port = startFake(args, pid);
        tess::http::ClientOptions o;
        o.useProxy = false;
        o.timeout = std::chrono::seconds(10);
        o.caFile = caFile;
        control = std::make_unique<tess::http::Client>(o);
    }
    ~GoogleProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    GoogleProcess(const GoogleProcess&) = delete;
    GoogleProcess& operator=(const GoogleProcess&) = delete;

    std::string origin(const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port);
    }
    bool script(const tess::Json& s) const {
        auto r = control->post(tess::Context::background(), origin() + "/_fake/script", "application/json",
                               tess::encodeJSON(s));
        return r && r->status == 200;
    }
    tess::Json get(const std::string& path) const {
        auto r = control->get(tess::Context::background(), origin() + path);
        return r ? tess::parseJSON(r->body).value_or(tess::Json()) : tess::Json();
    }
    void reset() const {
        (void)control->post(tess::Context::background(), origin() + "/_fake/reset", "application/json", "{}");
    }
    // The records, all or those of one path.
    std::vector<tess::Json> requests(const std::string& path = "") const {
        std::vector<tess::Json> out;
        tess::Json all = get("/_fake/requests");
        if (!all.is_array()) return out;
        for (auto& r : all)
            if (path.empty() || r.value("path", "") == path) out.push_back(r);
        return out;
    }
    // Every protocol fault the fake noticed, as "METHOD path: why".
    std::vector<std::string> problems() const {
        std::vector<std::string> out;
        for (auto& r : requests())
            if (r.contains("problems"))
                for (auto& p : r["problems"])
                    out.push_back(r.value("method", "") + " " + r.value("path", "") + ": " + p.get<std::string>());
        return out;
    }
    tess::Json state() const { return get("/_fake/state"); }
};

// A query value of a record ("" when absent).
inline std::string queryValue(const tess::Json& rec, const std::string& key) {
    if (!rec.contains("query")) return "";
    for (auto& kv : rec["query"])
        if (kv.is_array() && kv.size() == 2 && kv[0] == key) return kv[1].get<std::string>();
    return "";
}

}  // namespace fakes
