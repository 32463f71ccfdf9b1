// The planner loop's debug lines, as a developer reads them on standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "assistant/agent_more.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "test_engine.h"

namespace tess {
namespace {

// Runs one whole request through the agent with a scripted engine and compares everything printed
// on the way with the exact text expected. The planner stub first asks for a calculation and then
// reports that it is done, while the answer stub supplies the final words. The data and docs
// folders point into a temporary directory before the settings are reset, and both are undone at
// the end.
TEST(AgentLoop, DebugLinesOnePerPlanAndPerResult) {
    TempDir tmp;
    ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
    resetSettingsForTest();
    auto engine = std::make_shared<TestEngine>();
    // A long first plan over several lines, with one call in it; then done.
    std::string plan = R"({"calls":[{"tool":"calculate","expression":"2+2"}],)"
                       "\n"
                       R"("final":false, "pad":")" +
                       std::string(1000, 'p') + "\"}";
    // Lives outside the lambda so that the count survives between planner calls: call 0 gets the
    // long plan, later calls the done reply.
    int rounds = 0;
    engine->planner = [&](const Ctx&, const std::string&, const std::string&, const OnText&) {
        return replyText(rounds++ == 0 ? plan : "{\"done\": true}");
    };
    engine->fn = [&](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
        if (onText) onText("Four.");
        return replyText("Four.");
    };
    Agent a;
    a.engine = engine;
    a.debug = true;
    testing::internal::CaptureStdout();
    Reply r = a.Run(Context::background(), "two and two", {}, {});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.text, "Four.");
    // Newlines become spaces, keeping each plan on one line.
    std::string firstPlan = plan;
    for (auto& c : firstPlan)
        if (c == '\n') c = ' ';
    EXPECT_EQ(out, "   [plan 1] " + firstPlan.substr(0, 700) + "\n" + "   [calculate] → 2+2 = 4\n" +
                       "   [plan 2] {\"done\": true}\n");
    resetSettingsForTest();
    ::unsetenv("TESSARINE_DATA_DIR");
    ::unsetenv("TESSARINE_DOCS_DIR");
}

}  // namespace
}  // namespace tess
