// The fake update service of this folder, as the updater's tests use it: a key pair made with the
// openssl command line, the fake started on a script and a log, and the log read back.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "fakes/fake_process.h"
#include "os/process.h"

namespace fakes {

inline std::string opensslOut(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TESS_OPENSSL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tess::runCapture(tess::Context::background(), argv);
    return r && r->ok() ? r->out : "";
}

// Makes an Ed25519 key pair at pem; gives the public key as the updater reads it (base64 of 32 bytes).
inline std::string makeUpdateKey(const std::string& pem) {
    opensslOut({"genpkey", "-algorithm", "ed25519", "-out", pem});
    auto der = opensslOut({"pkey", "-in", pem, "-pubout", "-outform", "DER"});
    return der.size() < 32 ? "" : tess::base64Encode(der.substr(der.size() - 32));
}

struct UpdateFake {
    std::string script, log;
    pid_t pid = -1;
    int port = 0;

    UpdateFake(std::string scriptPath, std::string logPath) : script(std::move(scriptPath)), log(std::move(logPath)) {
        if (!std::filesystem::exists(script)) std::ofstream(script) << "{}";
        port = startFake({TESS_FAKES_DIR "/fake_update.py", "--script", script, "--log", log}, pid);
    }
    ~UpdateFake() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    UpdateFake(const UpdateFake&) = delete;
    UpdateFake& operator=(const UpdateFake&) = delete;

    std::string manifestURL() const {
        return "http://127.0.0.1:" + std::to_string(port) + "/downloads/tessarine/latest.json";
    }
    // Replaces the script in one step: the fake reads it on every request.
    void write(const tess::Json& j) const {
        std::ofstream(script + ".new") << tess::encodeJSON(j);
        std::rename((script + ".new").c_str(), script.c_str());
    }
    void clearLog() const { std::filesystem::remove(log); }
    std::vector<tess::Json> requests() const {
        std::vector<tess::Json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (auto j = tess::parseJSON(line)) out.push_back(*j);
        return out;
    }
    // Requests whose path ends with suffix.
    int requestsTo(const std::string& suffix) const {
        int n = 0;
        for (auto& r : requests()) {
            auto p = r.value("path", "");
            if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) n++;
        }
        return n;
    }
};

// The script of a good case: a signed manifest offering 1.5.0 (build 202701011200, past the test build) and its
// installer.
inline tess::Json updateScript(const std::string& pem, const std::string& installer) {
    using tess::Json;
    return Json{{"openssl", TESS_OPENSSL},
                {"key", pem},
                {"manifest",
                 {{"version", "1.5.0"},
                  {"build", 202701011200},
                  {"notes", "Faster search"},
                  {"files", {{"windows", {{"url", "$url"}, {"sha256", "$sha256"}, {"size", "$size"}}}}}}},
                {"installer", {{"name", "setup.exe"}, {"text", installer}}}};
}

}  // namespace fakes
