// The fake clinic platform of tests/fakes, a link pointed at it in a temporary data folder, and the
// test playing the user's browser through the sign-in address file.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "clinic/clinic.h"
#include "fakes/fake_process.h"
#include "net/url.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/eventually.h"

namespace clinictest {

using tess::Json;

// The state line of a link to the fake clinic by its owner.
inline const std::string kOwnerLine = "Connected · Siam Smile Clinic (BKK01) · owner";

struct FakeClinic {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;

    explicit FakeClinic(const Json& script = Json::object()) {
        write(script);
        port = fakes::startFake({TESS_FAKES_DIR "/fake_clinic.py", "--script", dir / "script.json"}, pid);
    }
    ~FakeClinic() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    FakeClinic(const FakeClinic&) = delete;
    FakeClinic& operator=(const FakeClinic&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Replaces the script in one step: the fake reads it on every request.
    void write(const Json& script) const {
        std::ofstream(dir / "script.new") << tess::encodeJSON(script);
        std::filesystem::rename(dir / "script.new", dir / "script.json");
    }
    Json get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(path);
        return r ? tess::parseJSON(r->body).value_or(Json()) : Json();
    }
    std::vector<Json> requests() const {
        std::vector<Json> out;
        for (auto& r : get("/_fake/requests")) out.push_back(r);
        return out;
    }
    void reset() const {
        httplib::Client c("127.0.0.1", port);
        c.Post("/_fake/reset");
    }
    // "METHOD path" of every request, in order.
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (auto& r : requests()) {
            std::string what = r.value("method", "") + " " + r.value("path", "");
            if (r.value("path", "") == "/oauth/token") what += " " + formValue(r, "grant_type");
            if (r.value("path", "") == "/mcp") what += " " + rpcName(r);
            out.push_back(what);
        }
        return out;
    }
    // Every protocol fault the fake noticed, with the request it was in.
    std::vector<std::string> problems() const {
        std::vector<std::string> out;
        for (auto& r : requests())
            for (auto& p : r.value("problems", Json::array()))
                out.push_back(r.value("path", "") + ": " + p.get<std::string>());
        return out;
    }
    static std::string formValue(const Json& rec, const std::string& key) {
        const Json& body = rec["body"];
        if (!body.is_array()) return "";
        for (auto& pair : body)
            if (pair.is_array() && pair.size() == 2 && pair[0] == key) return pair[1].get<std::string>();
        return "";
    }
    // "tools/list", or the tool name of a tools/call.
    static std::string rpcName(const Json& rec) {
        const Json& body = rec["body"];
        if (!body.is_object()) return "";
        std::string m = body.value("method", "");
        if (m == "tools/call" && body.contains("params")) return body["params"].value("name", "");
        return m;
    }
    std::vector<Json> to(const std::string& path) const {
        std::vector<Json> out;
        for (auto& r : requests())
            if (r.value("path", "") == path) out.push_back(r);
        return out;
    }
};

// The user's browser: opens the sign-in address and follows the platform's answer to the callback.
struct Browser {
    // The platform's answer to the sign-in page: the callback address it sends the browser to, "" if none.
    static std::string authorize(const std::string& address) {
        auto r = client().get(tess::Context::background(), address);
        if (!r || r->status != 302) return "";
        return r->header("Location").value_or("");
    }
    // A visit of the loopback callback, sent as written; the status, or 0 when nothing answered.
    static int visit(const std::string& address, std::string* body = nullptr) {
        auto r = client().get(tess::Context::background(), address);
        if (!r) return 0;
        if (body) *body = r->body;
        return r->status;
    }
    static const tess::http::Client& client() {
        static tess::http::Client c([] {
            tess::http::ClientOptions o;
            o.useProxy = false;
            o.followRedirects = false;
            o.timeout = std::chrono::seconds(20);
            return o;
        }());
        return c;
    }
};

class ClinicTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<FakeClinic> fake;
    std::unique_ptr<tess::ClinicLink> link;
    std::vector<std::string> opened;
    tess::Timestamp clock;

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("QUENBROOK_CLINIC_URL_FILE", urlFile().c_str(), 1);
        tess::resetSettingsForTest();
        tess::updateSettings([](tess::Settings& s) { s.Lang = "en"; });
        clock.sec = 1'800'000'000;
        start(Json::object());
    }
    void TearDown() override {
        link.reset();
        fake.reset();
        tess::resetSettingsForTest();
        for (auto v : {"XDG_DATA_HOME", "TESSARINE_DATA_DIR", "QUENBROOK_CLINIC_URL_FILE", "QUENBROOK_CLINIC_SERVER"})
            ::unsetenv(v);
    }

    // A fresh fake with this script, and a new link without a saved sign-in.
    void start(const Json& script) {
        link.reset();
        std::filesystem::remove(datFile());
        fake = std::make_unique<FakeClinic>(script);
        ASSERT_GT(fake->port, 0) << "the fake clinic platform did not start";
        ::setenv("QUENBROOK_CLINIC_SERVER", fake->base().c_str(), 1);
        reopen();
    }
    // The link as the next start of the program makes it.
    void reopen() {
        link.reset();
        link = std::make_unique<tess::ClinicLink>(
            [this](const std::string& a) {
                opened.push_back(a);
                return tess::Status{};
            },
            datFile());
        link->setClock([this] { return clock; });
    }
    std::string urlFile() const { return tmp / "signin-url.txt"; }
    std::string datFile() const { return tmp / "clinic.dat"; }
    void advance(int64_t seconds) { clock.sec += seconds; }

    // Waits for the sign-in address the link writes instead of opening a browser, and takes it.
    std::string signInAddress(std::chrono::seconds limit = support::kPatience) {
        std::string s;
        bool written = support::eventually(
            [&] {
                std::ifstream in(urlFile());
                s.assign(std::istreambuf_iterator<char>(in), {});
                return !s.empty();
            },
            limit, std::chrono::milliseconds(5));
        if (written) std::filesystem::remove(urlFile());
        return s;
    }

    // A Connect on a thread of its own, as the route starts it.
    struct Running {
        std::thread th;
        std::string line;
        ~Running() {
            if (th.joinable()) th.join();
        }
        std::string wait() {
            if (th.joinable()) th.join();
            return line;
        }
    };
    std::unique_ptr<Running> connectAsync() {
        auto r = std::make_unique<Running>();
        auto* p = r.get();
        r->th = std::thread([this, p] { p->line = link->Connect(tess::Context::background()); });
        return r;
    }

    // A whole sign-in as the user does it; gives Connect's line.
    std::string signIn() {
        auto run = connectAsync();
        std::string address = signInAddress();
        EXPECT_FALSE(address.empty()) << "no sign-in address was written";
        std::string back = Browser::authorize(address);
        EXPECT_FALSE(back.empty()) << "the platform did not send the browser back";
        EXPECT_EQ(Browser::visit(back), 200);
        return run->wait();
    }
};

}  // namespace clinictest
