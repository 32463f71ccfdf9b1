// The webhook routes over real loopback HTTP, in front of a store whose webhooks call a loopback sink.
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "base/utf8.h"
#include "calendar/webhooks_routes.h"
#include "shell/settings.h"
#include "web/webtest.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HookRoutes : public ::testing::Test {
protected:
    fs::path dir;
    webtest::Site sink{"127.0.0.1"};
    std::string answer = "fine";
    std::atomic<int> delayMs{0};
    std::unique_ptr<Automations> store;
    Server server;
    int port = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/hookroutesXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        ASSERT_TRUE(sink.up());
        sink.get(".*", [this](const httplib::Request&, httplib::Response& res) {
            if (delayMs) sink.nap(std::chrono::milliseconds(delayMs.load()));
            res.set_content(answer, "text/plain");
        });
        AutomationsOptions o;
        o.dataDir = dir.string();
        store = newAutomations(o);
        auto routes = std::make_shared<Routes>();
        hookRoutes(*store, *routes);
        auto p = server.bind(0, true);
        ASSERT_TRUE(p);
        port = *p;
        server.setRoutes(routes);
        server.start();
    }
    void TearDown() override {
        server.shutdown(2s);
        store.reset();
        fs::remove_all(dir);
    }
    Json call(const std::string& method, const std::string& path, const std::string& body = "") {
        http::Client c;
        http::Request r;
        r.method = method;
        r.url = "http://127.0.0.1:" + std::to_string(port) + path;
        r.body = body;
        if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
        auto res = c.send(Context::background(), r);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << path;
        return parseJSON(res->body).value_or(nullptr);
    }
    std::string add(const std::string& name, const std::string& id = "") {
        Json w = {{"id", id}, {"name", name}, {"method", "GET"}, {"url", sink.url("/" + name)}, {"enabled", true}};
        Json r = call("POST", "/api/hooks", encodeJSON(w));
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["hooks"].back()["id"].get<std::string>();
    }
};

TEST_F(HookRoutes, ListAddChangeDelete) {
    EXPECT_EQ(call("GET", "/api/hooks"), (Json{{"ok", true}, {"hooks", Json::array()}, {"running", nullptr}}));

    struct Bad {
        std::string body, message;
    } bad[] = {
        {"", "The address must start with https:// or http://"},
        {"{}", "The address must start with https:// or http://"},
        {"{\"url\": \"ftp://x.test/\"}", "The address must start with https:// or http://"},
        {"{\"url\": 5}", "bad request"},
        {"{\"url\": \"https://x.test/\", \"every_minutes\": \"ten\"}", "bad request"},
        {"[1]", "bad request"},
        {"{\"url\": ", "bad request"},
    };
    for (const auto& b : bad) {
        Json r = call("POST", "/api/hooks", b.body);
        EXPECT_EQ(r, (Json{{"ok", false}, {"message", b.message}})) << b.body;
    }
    EXPECT_TRUE(store->List().empty());

    std::string a = add("a");
    std::string b = add("b");
    ASSERT_EQ(store->Run(Context::background(), a).first, true);
    // A known id keeps its place and its last run; an unknown one is added under that id.
    Json changed = {{"id", a}, {"name", "a2"}, {"method", "POST"}, {"url", sink.url("/a2")}};
    Json r = call("POST", "/api/hooks", encodeJSON(changed));
    ASSERT_EQ(r["hooks"].size(), 2u);
    EXPECT_EQ(r["hooks"][0]["id"], a);
    EXPECT_EQ(r["hooks"][0]["name"], "a2");
    EXPECT_EQ(r["hooks"][0]["last_status"], "HTTP 200");
    EXPECT_EQ(r["hooks"][0]["last_ok"], true);
    EXPECT_TRUE(r["hooks"][0].contains("last_run"));
    EXPECT_EQ(add("c", "my-own-id"), "my-own-id");

    for (const char* q : {"", "?id=", "?id=unknown"}) {
        Json l = call("DELETE", std::string("/api/hooks") + q);
        EXPECT_EQ(l["hooks"].size(), 3u) << q;
        EXPECT_EQ(l["ok"], true);
    }
    Json l = call("DELETE", "/api/hooks?id=" + b);
    ASSERT_EQ(l["hooks"].size(), 2u);
    EXPECT_EQ(l["hooks"][1]["id"], "my-own-id");
}

TEST_F(HookRoutes, RunAnswersAndRunningIds) {
    EXPECT_EQ(call("POST", "/api/hooks/run?id=nope", "{}"), (Json{{"ok", false}, {"message", "not found"}}));

    std::string a = add("a"), b = add("b");
    answer = std::string(7000, 'x');
    Json r = call("POST", "/api/hooks/run?id=" + a);
    EXPECT_EQ(r["ok"], true);
    std::string msg = r["message"].get<std::string>();
    EXPECT_EQ(runeCount(msg), 6000u);
    EXPECT_TRUE(msg.starts_with("HTTP 200\nxxx"));

    // Both runs under way show in the list, in byte order.
    delayMs = 600;
    auto one = std::async(std::launch::async, [&] { return call("POST", "/api/hooks/run?id=" + a); });
    auto two = std::async(std::launch::async, [&] { return call("POST", "/api/hooks/run?id=" + b); });
    Json during;
    for (int i = 0; i < 100; i++) {
        during = call("GET", "/api/hooks");
        if (during["running"].is_array() && during["running"].size() == 2) break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> want = {a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(during["running"], Json(want));
    EXPECT_EQ(one.get()["ok"], true);
    EXPECT_EQ(two.get()["ok"], true);
    EXPECT_TRUE(call("GET", "/api/hooks")["running"].is_null());
}

}  // namespace
}  // namespace tess
