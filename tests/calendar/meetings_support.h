// What the meeting tests share: the fake Ollama with its transcription log, a link that stands in for
// the assistant, a scripted engine for the minutes, and speech and signal fixtures.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "calendar/meetings.h"
#include "fakes/fake_process.h"
#include "net/http.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/settings.h"
#include "shell/tempdir.h"

namespace meettest {

using namespace std::chrono_literals;
using tess::Json;

// The fake model server, started per test with a script that the test may replace.
class FakeOllama {
public:
    explicit FakeOllama(const Json& script = Json::object()) {
        setScript(script);
        port_ = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir_ / "script.json"}, pid_);
        if (port_ == 0) ADD_FAILURE() << "the fake Ollama did not start";
    }
    ~FakeOllama() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    void setScript(const Json& script) {
        std::string tmp = dir_ / "script.json.tmp";
        std::ofstream(tmp) << tess::encodeJSON(script);
        std::rename(tmp.c_str(), (dir_ / "script.json").c_str());
    }
    Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) const {
        tess::http::Client c;
        tess::http::Request r;
        r.method = method;
        r.url = base() + path;
        if (method == "POST") r.body = tess::encodeJSON(body);
        auto res = c.send(tess::Context::background(), r);
        if (!res) return nullptr;
        return tess::parseJSON(res->body).value_or(nullptr);
    }
    // Every request the fake has seen, open ones included, in order of arrival.
    std::vector<Json> requests(const std::string& path = "") const {
        std::vector<Json> out;
        Json all = control("GET", "/_fake/requests");
        if (!all.is_array()) return out;
        for (auto& r : all)
            if (path.empty() || r.value("path", "") == path) out.push_back(r);
        return out;
    }
    int count(const std::string& path) const { return static_cast<int>(requests(path).size()); }
    void release(const std::string& name) const { control("POST", "/_fake/release", Json{{"name", name}}); }
    // Waits until a request to path is open (arrived, not answered); false after 20 s.
    bool waitOpen(const std::string& path) const {
        for (int i = 0; i < 2000; i++) {
            for (auto& r : requests(path))
                if (r["end"].is_null()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An engine that answers from a function and records what it was asked; it can be held shut.
class ScriptEngine : public tess::Engine {
public:
    std::function<std::string(const std::string& system, const std::string& user)> answer =
        [](const std::string&, const std::string&) { return "TITLE: Budget review\n\n## Summary\nShip on Friday."; };
    std::function<std::optional<tess::Error>(const std::string& user)> failWith = [](const std::string&) {
        return std::nullopt;
    };

    int CharBudget() const override { return 48000; }
    std::string Label() const override { return "script"; }
    tess::Reply Complete(const tess::Ctx& ctx, const std::string& system, const std::string& user) const override {
        {
            std::unique_lock lk(mu_);
            calls_.push_back({system, user});
            cv_.notify_all();
            while (!open_ && !(ctx && ctx->done())) cv_.wait_for(lk, 20ms);
        }
        if (ctx && ctx->done()) return {"", ctx->err()};
        if (auto e = failWith(user)) return {"", e};
        return {answer(system, user), std::nullopt};
    }
    tess::Reply Stream(const tess::Ctx& ctx, const std::string& s, const std::string& u,
                       const tess::OnText&) const override {
        return Complete(ctx, s, u);
    }

    void hold() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    struct Call {
        std::string system, user;
    };
    std::vector<Call> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Waits until n calls have come in.
    bool waitCalls(size_t n) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 20s, [&] { return calls_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::vector<Call> calls_;
    bool open_ = true;
};

// The assistant's side as the meetings see it: a model server address, an installed list and an engine.
class TestLink : public tess::AssistantLink {
public:
    std::string base;
    std::vector<std::string> installed{"gemma4:e4b"};
    bool listed = true;  // the server answered the model list
    std::string chosen;  // the assistant's pick, "" when none
    std::shared_ptr<ScriptEngine> engine_ = std::make_shared<ScriptEngine>();
    std::optional<std::string> engineError;
    std::atomic<int> listings{0};

    std::optional<tess::ChatGlance> glance(const std::string&) const override { return std::nullopt; }
    tess::Result<std::string> send(const std::string&, const std::string&, const std::string&) override {
        return tess::fail("no chats here");
    }
    void rename(const std::string&, const std::string&) override {}
    void stop(const std::string&) override {}
    bool isRunning(const std::string&) const override { return false; }
    std::string post(const std::string&, const std::string&, const std::string&) override { return ""; }
    tess::Result<tess::EnginePtr> engine(const tess::Ctx&) override {
        if (engineError) return tess::fail(*engineError);
        return tess::EnginePtr(engine_);
    }
    std::string modelBase() const override { return base; }
    std::pair<std::vector<std::string>, bool> models(const tess::Ctx&) const override {
        const_cast<std::atomic<int>&>(listings)++;
        if (!listed) return {{}, false};
        return {installed, true};
    }
    std::string assistantModel(const std::vector<std::string>&) const override { return chosen; }
};

// A settable clock for the store: wall time and the steady clock of the model cache move together.
struct TestClock {
    std::mutex mu;
    tess::Timestamp wall = tess::Timestamp::local(1772677800, 0);  // 2026-03-05T02:30:00Z
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
    void advance(std::chrono::seconds s) {
        std::lock_guard lk(mu);
        wall.sec += s.count();
        steady += s;
    }
    tess::Meetings::Clocks clocks() {
        return {[this] {
                    std::lock_guard lk(mu);
                    return wall;
                },
                [this] {
                    std::lock_guard lk(mu);
                    return steady;
                }};
    }
};

// n samples of one value, as s16le bytes.
inline std::string constant(size_t n, int16_t v) {
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out += char(static_cast<uint16_t>(v) & 0xFF);
        out += char((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    return out;
}

inline std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Speech made by espeak-ng and turned into 16 kHz s16le by sox, kept in the build tree once made.
inline std::string speech(const std::string& voice, const std::string& words, const std::string& name) {
    std::string dir = TESS_BUILD_DIR "/tests/audio";
    tess::makeDirs(dir, 0755);
    std::string raw = dir + "/" + name + ".raw";
    std::string got = readAll(raw);
    if (!got.empty()) return got;
    std::string wav = dir + "/" + name + ".tmp.wav", tmp = raw + ".tmp";
    auto ctx = tess::Context::background();
    auto a = tess::runCapture(ctx, {TESS_ESPEAK, "-v", voice, "-s", "150", "-w", wav, words});
    EXPECT_TRUE(a && a->ok()) << "espeak-ng failed";
    auto b = tess::runCapture(
        ctx, {TESS_SOX, wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw", tmp});
    EXPECT_TRUE(b && b->ok()) << "sox failed" << (b ? b->err : "");
    std::rename(tmp.c_str(), raw.c_str());
    ::unlink(wav.c_str());
    return readAll(raw);
}

// Two seconds of quiet white noise (RMS about 20-40 in sample units).
inline std::string quietNoise() {
    std::string raw = TESS_BUILD_DIR "/tests/audio/low.raw";
    std::string got = readAll(raw);
    if (!got.empty()) return got;
    tess::makeDirs(TESS_BUILD_DIR "/tests/audio", 0755);
    std::string tmp = raw + ".tmp";
    auto r = tess::runCapture(tess::Context::background(),
                              {TESS_SOX, "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t",
                               "raw", tmp, "synth", "2", "whitenoise", "vol", "0.002"});
    EXPECT_TRUE(r && r->ok()) << "sox failed";
    std::rename(tmp.c_str(), raw.c_str());
    return readAll(raw);
}

inline std::string english() {
    return speech("en-us", "Budget review meeting. We agreed to ship on Friday.", "en-budget");
}
inline std::string thai() { return speech("th", "สวัสดีครับ วันนี้ประชุมเรื่องงบประมาณ", "th-budget"); }

// A data folder of the test's own, and settings in the given language for the texts the tests
// compare; back to the defaults afterwards.
struct DataEnv {
    TempDir tmp;
    explicit DataEnv(const std::string& lang = "en") {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        tess::resetSettingsForTest();
        tess::updateSettings([&](tess::Settings& s) { s.Lang = lang; });
    }
    ~DataEnv() {
        tess::resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
    }
    std::string file() const { return tmp / "meetings.json"; }
};

}  // namespace meettest
