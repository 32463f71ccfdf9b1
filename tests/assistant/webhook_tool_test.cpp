// The run_webhook tool and the planner's webhook line over the real webhooks store and a loopback sink.
#include <gtest/gtest.h>

#include "assistant/agent.h"
#include "assistant/stores.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "test_engine.h"
#include "web/webtest.h"

namespace tess {
namespace {

// These tests run the run_webhook tool against a local HTTP server and check what was sent, what
// the planner was told and what the tool answered. add stores webhooks whose addresses contain
// this text, ask runs one agent turn that calls a webhook by name, and the server records each
// request in hits. Because the text is part of every address, finding it in a prompt, step or
// result means an address leaked. Webhooks must be added before ask, and count tells whether a
// call really left the program.
const std::string kSecret = "tok3n-SECRET-path";

class WebhookTool : public ::testing::Test {
protected:
    TempDir tmp;
    webtest::Site sink{"127.0.0.1"};
    AppStores stores;
    // Guards hits, which the server's handler fills from another thread while the test reads its
    // size.
    std::mutex mu;
    std::vector<std::string> hits;
    size_t count() {
        std::lock_guard lk(mu);
        return hits.size();
    }

    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        resetSettingsForTest();
        // The step texts and messages expected below are the English ones. This comes after the
        // directories are redirected, so the change is not made to the user's own settings.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_TRUE(sink.up());
        auto h = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            // The path is recorded without the query string, so an entry looks like "GET
            // /tok3n-SECRET-path/1".
            hits.push_back(req.method + " " + req.path);
            res.set_content("thanks", "text/plain");
        };
        // The pattern takes any path, so each webhook gets the same answer and hits alone tells
        // them apart.
        sink.server().Get(".*", h);
        sink.server().Post(".*", h);
        AutomationsOptions o;
        o.dataDir = tmp / "data";
        stores.hooks = newAutomations(o);
    }
    void TearDown() override {
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("TESSARINE_DOCS_DIR");
    }
    void add(const std::string& name, const std::string& method, const std::string& trigger, bool enabled = true) {
        Webhook w;
        w.Name = name;
        w.Method = method;
        w.Trigger = trigger;
        w.Enabled = enabled;
        // The number in the path is how many webhooks exist before this one is added: the first
        // gets /0, the second /1. The secret stands in both path and query, so showing either part
        // would be noticed.
        w.URL = sink.url("/" + kSecret + "/" + std::to_string(stores.hooks->List().size()) + "?key=" + kSecret);
        // Upsert gives its error text as the second value, and an empty one means the webhook was
        // stored.
        ASSERT_EQ(stores.hooks->Upsert(w).second, "");
    }
    struct Outcome {
        std::string result;
        std::vector<std::string> steps;
        std::vector<TestEngine::Call> calls;
    };
    // One request whose first plan runs the webhook named `name`.
    Outcome ask(const std::string& name) {
        auto engine = std::make_shared<TestEngine>();
        int rounds = 0;
        engine->planner = [&](const Ctx&, const std::string&, const std::string&, const OnText&) {
            // Built as JSON and then encoded, so a name may contain characters that need escaping.
            Json call = {{"tool", "run_webhook"}, {"name", name}};
            return replyText(rounds++ == 0 ? encodeJSON(Json{{"calls", Json::array({call})}}) : "{\"done\": true}");
        };
        Agent a;
        a.app = &stores;
        a.engine = engine;
        Outcome out;
        a.onStep = [&](const std::string& icon, const std::string& text) { out.steps.push_back(icon + " " + text); };
        Reply r = a.Run(Context::background(), "run my webhook", {}, {});
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(a.readOutside) << "a webhook's answer is outside content";
        out.result = a.results.empty() ? "" : a.results.front();
        // Holds every request the engine received in the turn, the planner's and the writer's
        // alike, so the check for the secret covers both.
        out.calls = engine->seen();
        return out;
    }
};

TEST_F(WebhookTool, PicksByNameAndNeverShowsTheAddress) {
    add("", "GET", "manual");  // named by its host
    add("Daily sales", "GET", "daily");
    add("Hidden", "GET", "manual", false);

    // Matching ignores case and accepts part of a name, so "daily" finds "Daily sales".
    auto out = ask("daily");  // contained in a name
    EXPECT_NE(out.result.find("DONE: “Daily sales” answered:\nHTTP 200\nthanks"), std::string::npos) << out.result;
    // Stops the test here if nothing arrived, since the next line reads the first entry.
    ASSERT_EQ(count(), 1u);
    // The second webhook added has number 1, so this proves the right one was called and not
    // merely some webhook.
    EXPECT_TRUE(hits[0].starts_with("GET /" + kSecret + "/1"));
    EXPECT_NE(std::find(out.steps.begin(), out.steps.end(), "bolt Running webhook “Daily sales”"), out.steps.end());
    ASSERT_FALSE(out.calls.empty());
    // The planner is given names and methods only. The disabled webhook is missing from the list,
    // and the unnamed one appears under its host.
    EXPECT_NE(out.calls[0].system.find("Available: “127.0.0.1” (GET), “Daily sales” (GET)"), std::string::npos)
        << out.calls[0].system;

    auto exact = ask("127.0.0.1");
    EXPECT_NE(exact.result.find("DONE: “127.0.0.1” answered:"), std::string::npos) << exact.result;
    // The disabled webhook would match this name, yet it counts as absent and is not among those
    // offered in the answer.
    auto none = ask("hidden");
    EXPECT_NE(none.result.find("FAILED: there is no webhook with that name. Available: 127.0.0.1, Daily sales"),
              std::string::npos)
        << none.result;
    // One request each for the first two calls; the refused one sent nothing.
    EXPECT_EQ(count(), 2u);

    // The refused call is checked as well, because an error text could reveal an address just as
    // an answer could.
    for (const auto* o : {&out, &exact, &none}) {
        for (const auto& c : o->calls) {
            EXPECT_EQ(c.system.find(kSecret), std::string::npos);
            EXPECT_EQ(c.user.find(kSecret), std::string::npos);
        }
        for (const auto& s : o->steps) EXPECT_EQ(s.find(kSecret), std::string::npos) << s;
        EXPECT_EQ(o->result.find(kSecret), std::string::npos) << o->result;
    }
}

// The refusal needs three things at once: the method is POST, the trigger is a timer and autonomy
// is off. A manual POST or a timed GET runs without the setting, and turning it on lets the timed
// POSTs through.
TEST_F(WebhookTool, TimedPostsNeedTheAutonomySetting) {
    add("Post timer", "POST", "interval");
    add("Post daily", "POST", "daily");
    add("Post by hand", "POST", "manual");
    add("Get timer", "GET", "interval");
    struct Case {
        std::string name;
        bool autonomy, runs;
    } cases[] = {
        {"Post timer", false, false}, {"Post daily", false, false}, {"Post by hand", false, true},
        {"Get timer", false, true},   {"Post timer", true, true},   {"Post daily", true, true},
    };
    for (const auto& c : cases) {
        updateSettings([&](Settings& s) { s.AIAutonomy = c.autonomy; });
        // The server and its record are shared by all six cases, so each one counts only the
        // requests added since this point.
        size_t before = count();
        auto out = ask(c.name);
        // Judged by requests that arrived, so a refusal that still sent the data would fail even
        // if its message were right.
        EXPECT_EQ(count() - before, c.runs ? 1u : 0u) << c.name << " " << c.autonomy;
        if (!c.runs) {
            EXPECT_NE(out.result.find("FAILED: “" + c.name +
                                      "” sends data when its own timer fires. The user can run it by hand in the "
                                      "Webhooks page."),
                      std::string::npos)
                << out.result;
        }
    }
}

}  // namespace
}  // namespace tess
