// The assistant's clinic tools against the fake platform, planned by the fake Ollama behind the real
// engine: what the planner reads back, and the rule that clinic records never go out to the web.
#include "assistant/agent.h"
#include "assistant/agent_more.h"
#include "assistant/ollama.h"
#include "assistant/stores.h"
#include "clinic_fixture.h"
#include "base/utf8.h"

namespace {

using clinictest::ClinicTest;
using tess::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// A fake Ollama server in a child process, which lives as long as this object. The script has to
// be on disk before the process starts, since its path is passed on the command line.
struct FakeOllama {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    explicit FakeOllama(const Json& script) {
        // The unnamed stream is flushed and closed at the end of this statement, so the file is
        // complete before the next one.
        std::ofstream(dir / "script.json") << tess::encodeJSON(script);
        port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir / "script.json"}, pid);
    }
    ~FakeOllama() {
        // pid stays -1 if no process was started, and kill with -1 would signal every process it
        // may reach. waitpid then collects the child so that no zombie is left.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The user messages of the planner's requests, in order.
    std::vector<std::string> plans() const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/_fake/requests");
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& rec : tess::parseJSON(r->body).value_or(Json::array())) {
            // The fake records other requests as well; those that are not planner chats are
            // skipped.
            if (rec.value("path", "") != "/api/chat" || rec.value("role", "") != "planner") continue;
            std::string user;
            // A later user message overwrites an earlier one, so the last of the conversation is
            // kept.
            for (const auto& m : rec.at("body").value("messages", Json::array()))
                if (m.value("role", "") == "user") user = m.value("content", "");
            out.push_back(user);
        }
        return out;
    }
};

// Builds one planner rule whose reply asks for a single tool call. With a non-empty after, the
// rule also requires that text in the user message, which is how the rules are put in sequence.
Json plan(const std::string& tool, const Json& args, const std::string& after) {
    Json call = args;
    call["tool"] = tool;
    Json r = {{"role", "planner"},
              {"reply", tess::encodeJSON(Json{{"calls", Json::array({call})}, {"final", false}})},
              {"times", 1}};
    if (!after.empty()) r["user_contains"] = after;
    return r;
}

class ClinicAgent : public ClinicTest {
protected:
    tess::AppStores stores;
    void TearDown() override {
        // Hands the link back so that the base class destroys it before the fake platform and the
        // environment variables go; left in stores it would outlive both.
        link = std::move(stores.clinic);
        ClinicTest::TearDown();
    }
    // Asks one question whose plan calls the clinic tool, then web_search; gives the planner's last view.
    std::string ask(tess::Agent& a) {
        // The first plan has no results yet and falls to the clinic rule. The second shows the
        // clinic heading and gets web_search. The third shows both headings, and the rule inserted
        // in front ends the planning.
        Json rules = Json::array({plan("web_search", {{"query", "clinic news"}}, "### clinic_queue_today"),
                                  plan("clinic_queue_today", {{"shop", "12"}, {"final", false}}, "")});
        // The rule for the third plan comes first: first match wins.
        rules.insert(rules.begin(),
                     Json{{"role", "planner"}, {"user_contains", "### web_search"}, {"reply", "{\"done\": true}"}});
        FakeOllama ollama(Json{{"rules", rules}});
        EXPECT_GT(ollama.port, 0);
        tess::updateSettings([&](tess::Settings& s) {
            s.OllamaURL = "http://127.0.0.1:" + std::to_string(ollama.port);
            s.AskUsesWeb = false;  // a web search that is allowed answers without reaching any network
        });
        auto engine = tess::makeEngine(tess::Context::background());
        EXPECT_TRUE(engine);
        if (!engine) return "";
        // From here the fixture's link is null; tests must go through stores.clinic until
        // TearDown.
        stores.clinic = std::move(link);
        a.app = &stores;
        a.engine = *engine;
        auto r = a.Run(tess::Context::background(), "How many patients wait today?", {}, {});
        EXPECT_TRUE(r.ok());
        auto plans = ollama.plans();
        // One plan for each tool call and one that says done. The last has seen both results, so
        // it is the one returned.
        EXPECT_EQ(plans.size(), 3u);
        return plans.empty() ? "" : plans.back();
    }
};

// The clinic call succeeds first, which sets usedClinic, and the web search planned after it must
// then fail.
TEST_F(ClinicAgent, ClinicRecordsBlockTheWebAfterwards) {
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · owner");
    tess::Agent a;
    std::vector<std::pair<std::string, std::string>> steps;
    a.onStep = [&](const std::string& icon, const std::string& text) { steps.emplace_back(icon, text); };
    std::string last = ask(a);
    EXPECT_THAT(last, HasSubstr("### clinic_queue_today"));
    EXPECT_THAT(last, HasSubstr("Clinic “Siam Smile Clinic” — queue_today:\nqueue_today answered\narguments "
                                "{\"shop\": \"12\"}"));
    EXPECT_THAT(last, HasSubstr("FAILED: clinic records were read in this request"));
    EXPECT_TRUE(a.usedClinic);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], std::make_pair(std::string("clinic"), std::string("Asking the clinic: queue_today")));
    // "tool" and "final" are not passed on to the platform.
    auto calls = fake->to("/mcp");
    EXPECT_EQ(tess::encodeJSON(calls.back()["body"]["params"]),
              "{\"arguments\":{\"shop\":\"12\"},\"name\":\"queue_today\"}");
}

TEST_F(ClinicAgent, FailedClinicCallLeavesTheWebAllowed) {
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · owner");
    fake->write(Json{{"call", {{"is_error", "Stock is not set up"}}}});
    tess::Agent a;
    std::string last = ask(a);
    EXPECT_THAT(last, HasSubstr("FAILED: Stock is not set up"));
    EXPECT_THAT(last, Not(HasSubstr("clinic records were read")));
    // The search got as far as its own off switch, which shows that the clinic rule did not stop
    // it.
    EXPECT_THAT(last, HasSubstr("Web search is switched off."));
    EXPECT_FALSE(a.usedClinic);
}

TEST_F(ClinicAgent, LongResultsAreCutWithoutAMark) {
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · owner");
    std::string big(20000, 'q');
    fake->write(Json{{"results", {{"queue_today", {{"content", Json::array({{{"type", "text"}, {"text", big}}})}}}}}});
    // The link moves after signIn, which still works through the fixture's own pointer.
    stores.clinic = std::move(link);
    tess::Agent a;
    a.app = &stores;
    // Without an engine the budget is 48,000 characters, and a quarter of it is kept.
    EXPECT_EQ(tess::perform(a, tess::Context::background(), "clinic_queue_today", Json{{"shop", "12"}}),
              "Clinic “Siam Smile Clinic” — queue_today:\n" + std::string(12000, 'q'));
    EXPECT_TRUE(a.usedClinic);
}

// There is a link but no sign-in, so the tool answers with a hint and no record counts as read.
TEST_F(ClinicAgent, ToolsAnswerWhenTheClinicIsNotReady) {
    stores.clinic = std::move(link);
    tess::Agent a;
    a.app = &stores;
    EXPECT_EQ(tess::perform(a, tess::Context::background(), "clinic_queue_today", Json::object()),
              "The clinic is not connected (Sources page › Quorva clinic).");
    EXPECT_FALSE(a.usedClinic);
}

}  // namespace
