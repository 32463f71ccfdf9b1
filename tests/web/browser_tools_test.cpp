// The assistant's two browser tools over the task runner, with a scripted driver and model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "assistant/agent.h"
#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "shell/settings.h"
#include "support/eventually.h"
#include "web/browser.h"

using namespace tess;
using namespace std::chrono_literals;

namespace {

// A page with one risky button; every operation succeeds.
class OnePage : public browserDriver {
public:
    // Atomic, so that clicks made on the task's thread can be read from the test's thread.
    std::atomic<int> clicks{0};
    Status Activate(const Ctx&, const std::string&) override { return {}; }
    Status Back(const Ctx&) override { return {}; }
    // The comma expression counts the click and still yields a successful Status.
    Status Click(const Ctx&, int) override { return clicks++, Status{}; }
    Status Open(const Ctx&, const std::string&, bool) override { return {}; }
    Status Scroll(const Ctx&, bool) override { return {}; }
    // The page looks the same after each click, so ids 1 and 2 stay valid for a whole script.
    // Clicking Confirm raises a question first, while Help is clicked without one.
    Result<BrowserPage> Snapshot(const Ctx&, int) override {
        return BrowserPage{"https://shop.example/", "Shop", "[1] button Confirm\n[2] a Help", "text"};
    }
    Status Start(const Ctx&) override { return {}; }
    Result<std::vector<BrowserTab>> Tabs(const Ctx&) override { return std::vector<BrowserTab>{}; }
    Status Type(const Ctx&, int, const std::string&, bool) override { return {}; }
    std::string takeDialog() override { return ""; }
};

// Plays the replies in order and then repeats the last one for ever. A script that ends in "done"
// finishes its task, while one holding a single click never does, which keeps a task busy until it
// is stopped. The list needs at least one reply, because front() is read unconditionally.
class Script : public Engine {
public:
    explicit Script(std::vector<std::string> r) : replies_(r.begin(), r.end()) {}
    int CharBudget() const override { return 12000; }
    Reply Complete(const Ctx&, const std::string&, const std::string&) const override {
        std::lock_guard lk(mu_);
        std::string r = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
        return {r, std::nullopt};
    }
    std::string Label() const override { return "script"; }
    // Hands over the whole reply at once and never calls the text callback.
    Reply Stream(const Ctx& c, const std::string& s, const std::string& u, const OnText&) const override {
        return Complete(c, s, u);
    }

private:
    mutable std::mutex mu_;
    mutable std::deque<std::string> replies_;
};

Json goal(const std::string& g) { return Json{{"goal", g}}; }

class BrowserTool : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TESSARINE_BROWSER", (std::string(TESS_SOURCE_DIR) + "/tests/web/headless_chromium.sh").c_str(), 1);
        // The expected texts below are the English ones.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        // page is declared before stores and so destroyed after it, which keeps the driver's
        // address valid for as long as the agent that was given it.
        stores.pilot = std::make_unique<BrowserAgent>(&page, 25);
        a.app = &stores;
        // Steps may come from the thread that runs perform, hence the lock here and in relayed(),
        // which returns a copy.
        a.onStep = [this](const std::string& icon, const std::string& text) {
            std::lock_guard lk(mu);
            steps.push_back(icon + " " + text);
        };
    }
    std::vector<std::string> relayed() {
        std::lock_guard lk(mu);
        return steps;
    }
    OnePage page;
    AppStores stores;
    Agent a;
    std::mutex mu;
    std::vector<std::string> steps;
};

}  // namespace

TEST_F(BrowserTool, RelaysEachStepAndQuestionOnceAndReadsTheOutcome) {
    a.engine = std::make_shared<Script>(std::vector<std::string>{
        R"({"action":"click","id":1})", R"({"action":"click","id":2})", R"({"action":"done","answer":"All set."})"});
    std::string result;
    // perform returns only when the task has ended, and the task waits for an answer, so the tool
    // needs a thread of its own.
    std::thread tool([&] { result = perform(a, Context::background(), "browser_task", goal("confirm the booking")); });
    // Answer the question once the tool has relayed it (several polls show it meanwhile).
    support::eventually([&] { return !stores.pilot->View().Ask.empty(); });
    std::this_thread::sleep_for(900ms);
    stores.pilot->Answer(true);
    tool.join();
    EXPECT_EQ(result, "DONE in the browser. Outcome: All set.");
    // The whole list is compared, so a question relayed once per poll would show up as extra
    // "help" lines.
    EXPECT_EQ(relayed(),
              (std::vector<std::string>{
                  "globe Working in the browser: confirm the booking",
                  "help Waiting for your yes / no at the top of the window: Allow this step? Click [1] button Confirm",
                  "bolt Click [1] button Confirm — clicked", "bolt Click [2] a Help — clicked", "check Done"}));
    EXPECT_EQ(page.clicks.load(), 2);
}

TEST_F(BrowserTool, AnotherTaskIsNeverReportedAsItsOwn) {
    a.engine = std::make_shared<Script>(std::vector<std::string>{R"({"action":"click","id":1})"});
    // With only the click on Confirm to play, this job stops at its question and keeps the browser
    // occupied for the checks below.
    ASSERT_TRUE(stores.pilot->Run("someone else's job", a.engine));
    EXPECT_EQ(perform(a, Context::background(), "browser_task", goal("mine")),
              "FAILED: the assistant is already working in the browser on another job. The user can stop it in the "
              "Browser page.");
    // A goal of blanks gets its own message although the other job is still running, so the goal
    // is checked before the browser is found busy.
    EXPECT_EQ(perform(a, Context::background(), "browser_task", goal("  ")), "FAILED: say what to do in \"goal\".");
    stores.pilot->Stop();
}

TEST_F(BrowserTool, ACancelledTurnStopsTheTask) {
    a.engine = std::make_shared<Script>(std::vector<std::string>{R"({"action":"click","id":1})"});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::string result;
    // The init-capture gives the thread its own copy of the context.
    std::thread tool([&, c = ctx] { result = perform(a, c, "browser_task", goal("pay")); });
    support::eventually([&] { return !stores.pilot->View().Ask.empty(); });
    cancel();
    tool.join();
    EXPECT_EQ(result, "FAILED: stopped.");
    auto v = stores.pilot->View();
    // Read right after the join without polling: perform must not return before the runner has
    // really stopped.
    EXPECT_FALSE(v.Running);
    ASSERT_FALSE(v.Steps.empty());
    EXPECT_EQ(v.Steps.back().Text, "Stopped by you");
    // The cancel came while the question was open, so the click on Confirm was never made.
    EXPECT_EQ(page.clicks.load(), 0);
}
