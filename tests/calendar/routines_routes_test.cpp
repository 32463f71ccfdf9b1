// The routine routes over real loopback HTTP, in front of a store whose turns a small link answers.
#include <gtest/gtest.h>

#include <atomic>

#include "calendar/routines_routes.h"
#include "meetings_support.h"
#include "net/server.h"
#include "support/eventually.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;

// Every question gets "done" at once, unless hold keeps the turn running.
class QuickLink : public TestLink {
public:
    // Atomic because the test changes it while a run in progress may be reading it from another
    // thread.
    std::atomic<bool> hold{false};
    std::atomic<int> sent{0};
    // The turn count follows the number of questions sent, so each send shows up as one more turn,
    // already answered.
    std::optional<ChatGlance> glance(const std::string& id) const override {
        if (id != "c1") return std::nullopt;
        ChatGlance g;
        g.turns = size_t(sent.load());
        g.answer = "done";
        return g;
    }
    // Puts every question in the one chat "c1", whatever chat and title are passed, which is why
    // the tests expect that id.
    Result<std::string> send(const std::string&, const std::string&, const std::string&) override {
        sent++;
        return std::string("c1");
    }
    bool isRunning(const std::string&) const override { return hold; }
};

// Wires a link, a store and a server together for each test. The store holds a pointer to the link
// and the routes are built on the store, so they have to be taken down in the opposite order.
class RoutineRoutes : public ::testing::Test {
protected:
    DataEnv env;
    QuickLink link;
    std::unique_ptr<Routines> store;
    Server server;
    int port = 0;

    void SetUp() override {
        Routines::Options o;
        // A short poll keeps the runs in these tests quick.
        o.poll = 10ms;
        store = std::make_unique<Routines>(&link, env.tmp / "routines.json", o);
        auto routes = std::make_shared<Routes>();
        routineRoutes(*store, *routes);
        // Port 0 lets the system pick a free one, so tests can run side by side; the result holds
        // the port chosen.
        auto p = server.bind(0, true);
        ASSERT_TRUE(p);
        port = *p;
        server.setRoutes(routes);
        server.start();
    }
    void TearDown() override {
        // Releases a turn that a failed assertion may have left held, so that nothing waits on it
        // during shutdown.
        link.hold = false;
        // The server goes before the store, since a handler still at work would use the store.
        server.shutdown(2s);
        store.reset();
    }
    // json is null when the body is not JSON, as with the plain text of a 405.
    struct Answer {
        int status = 0;
        std::string body;
        Json json;
    };
    Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
        http::Client c;
        http::Request r;
        r.method = method;
        r.url = "http://127.0.0.1:" + std::to_string(port) + path;
        r.body = body;
        if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
        auto res = c.send(Context::background(), r);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        // A failed request has already been reported above; the caller gets status 0 and an empty
        // body.
        if (!res) return {};
        return {res->status, res->body, parseJSON(res->body).value_or(nullptr)};
    }
    bool eventually(const std::function<bool()>& f) { return support::eventually(f); }
};

TEST_F(RoutineRoutes, ListCreateChangeDelete) {
    auto empty = call("GET", "/api/routines");
    EXPECT_EQ(empty.body, "{\"ok\":true,\"routines\":[],\"running\":[]}\n");

    // The body tests several rules at once: a key in capitals is still read as the name, "7:30" is
    // padded to "07:30", and the missing every_minutes ends at the lower bound of 5.
    auto made = call("POST", "/api/routines",
                     R"({"NAME":"Sales","prompt":"Summarise the sales","schedule":"weekdays","daily_at":"7:30",)"
                     R"("enabled":true,"last_ok":false,"last_result":"forged","chat_id":"x"})");
    ASSERT_EQ(made.json["ok"], true) << made.body;
    ASSERT_EQ(made.json["routines"].size(), 1u);
    Json r = made.json["routines"][0];
    EXPECT_EQ(r["name"], "Sales");
    EXPECT_EQ(r["daily_at"], "07:30");
    EXPECT_EQ(r["every_minutes"], 5);
    // Fields of a run's record are not taken from the body.
    EXPECT_FALSE(r.contains("last_ok"));
    EXPECT_FALSE(r.contains("last_result"));
    EXPECT_FALSE(r.contains("chat_id"));
    std::string id = r["id"];

    // A change by id: the stored record stays.
    ASSERT_TRUE(store->Run(Context::background(), id).first);
    auto changed =
        call("POST", "/api/routines", R"({"id":")" + id + R"(","prompt":"Summarise the sales twice","last_ok":false})");
    ASSERT_EQ(changed.json["ok"], true);
    ASSERT_EQ(changed.json["routines"].size(), 1u);
    EXPECT_EQ(changed.json["routines"][0]["last_ok"], true);
    // The change left out the schedule, and "weekdays" became "daily": the body replaces the
    // settings rather than being merged into them. The run record and the chat are what stays.
    EXPECT_EQ(changed.json["routines"][0]["schedule"], "daily");
    EXPECT_EQ(changed.json["routines"][0]["chat_id"], "c1");

    // DELETE without an id changes nothing and still lists everything.
    auto kept = call("DELETE", "/api/routines");
    EXPECT_EQ(kept.json["routines"].size(), 1u);
    auto gone = call("DELETE", "/api/routines?id=" + id);
    EXPECT_EQ(gone.body, "{\"ok\":true,\"routines\":[],\"running\":[]}\n");
}

TEST_F(RoutineRoutes, BadBodies) {
    // The first two cannot be read as a routine. An empty body can: it counts as a routine without
    // a prompt and gets the message for a prompt that is too short.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "bad request"},
        {R"({"prompt": 12})", "bad request"},
        {"", "Write what the assistant should do each time."},
        {R"({"prompt":"abc"})", "Write what the assistant should do each time."},
    };
    for (const auto& [body, message] : cases) {
        auto a = call("POST", "/api/routines", body);
        // A refusal is still status 200; the caller has to look at ok and message.
        EXPECT_EQ(a.status, 200) << body;
        EXPECT_EQ(a.json["ok"], false) << body;
        EXPECT_EQ(a.json["message"], message) << body;
    }
    EXPECT_TRUE(store->List().empty());
    // The language is read at the time of the call, so the English cases have to come before this.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(call("POST", "/api/routines", R"({"prompt":"abc"})").json["message"], "เขียนว่าจะให้ผู้ช่วยทำอะไรในแต่ละครั้ง");
}

TEST_F(RoutineRoutes, RunStartsAndRefusesWhileBusy) {
    Routine r;
    r.Prompt = "Summarise the sales";
    r.Enabled = false;  // a disabled routine still runs by hand
    std::string id = store->Upsert(r).second.ID;

    auto get = call("GET", "/api/routines/run?id=" + id);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "method not allowed\n");

    // Held before the start, or the turn could end before the store is ever seen running.
    link.hold = true;
    auto started = call("POST", "/api/routines/run?id=" + id);
    EXPECT_EQ(started.body, "{\"ok\":true}\n");
    // The route answers once the run is accepted, not when it ends, so the running state has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return !store->Running().empty(); }));
    EXPECT_EQ(call("GET", "/api/routines").json["running"], Json::array({id}));
    auto busy = call("POST", "/api/routines/run?id=" + id);
    EXPECT_EQ(busy.json["ok"], false);
    EXPECT_EQ(busy.json["message"], "Another routine is running. Try again when it has finished.");

    link.hold = false;
    ASSERT_TRUE(eventually([&] { return store->Running().empty(); }));
    EXPECT_EQ(store->List()[0].LastResult, "done");
    EXPECT_EQ(store->List()[0].LastOK, std::optional<bool>(true));

    // An id that names no routine is accepted and leaves no trace.
    EXPECT_EQ(call("POST", "/api/routines/run?id=nope").json["ok"], true);
    // One send in total: neither the busy refusal nor the unknown id reached the link.
    EXPECT_EQ(link.sent, 1);
}

}  // namespace
}  // namespace tess
