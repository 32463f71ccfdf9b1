// The planner loop's own pieces: the repeat key, lifted arguments, the wanted file, the results
// block, and the dispatch's safety rules, which hold whatever the model asks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "assistant/agent_more.h"
#include "base/lenient.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "test_engine.h"

namespace tess {
namespace {

// Passes JSON calls of the kind a model writes straight to the agent's helpers and to perform,
// without a planning loop, and compares the returned texts and flags. The free helpers are checked
// from tables, while the Dispatch fixture gives each test its own agent, scripted engine and
// temporary folders. What one call leaves behind for the next sits in the agent, so the order of
// calls within a test matters. A literal that does not parse fails the test, which then goes on
// with an empty object.
Json obj(std::string_view text) {
    auto j = parseObject(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json::object();
}

TEST(AgentPieces, RepeatKeyIgnoresKeyOrderAndNumberSpelling) {
    auto key = [](std::string_view call) { return repeatKey("t", obj(call)); };
    EXPECT_EQ(key(R"({"tool":"t","a":3,"b":"x"})"), key(R"({"b":"x","a":3.0,"tool":"t"})"));
    // Sorting and number spelling apply at depth too: the inner object is reordered, 2.0 equals 2
    // inside the array, and -0.0 counts as 0.
    EXPECT_EQ(key(R"({"n":{"y":[1,2.0],"x":-0.0}})"), key(R"({"n":{"x":0,"y":[1.0,2]}})"));
    EXPECT_EQ(key(R"({"a":3})"), "t|{\"a\":3}");
    EXPECT_NE(key(R"({"a":3})"), key(R"({"a":3.5})"));
    // The type is part of the key, so the number 3 and the text "3" are different calls.
    EXPECT_NE(key(R"({"a":3})"), key(R"({"a":"3"})"));
    EXPECT_NE(key(R"({"a":1e300})"), key(R"({"a":1e299})"));  // huge values stay apart, and never overflow a cast
    EXPECT_NE(repeatKey("t", obj(R"({"a":1})")), repeatKey("u", obj(R"({"a":1})")));
}

// A value already at the top level wins over a wrapped one, even when the case differs:
// "Query":"top" keeps "query":"inner" out. If two wrappers hold the same name, "arguments" beats
// "parameters", so a ends as 2. A wrapper that is not an object stays where it is.
TEST(AgentPieces, LiftArguments) {
    struct Case {
        const char* call;
        const char* want;
    } cases[] = {
        {R"({"tool":"web_search","arguments":{"query":"x"}})", R"({"tool":"web_search","query":"x"})"},
        {R"({"tool":"t","query":"top","args":{"query":"inner","n":1}})", R"({"tool":"t","query":"top","n":1.0})"},
        {R"({"tool":"t","Query":"top","input":{"query":"inner"}})", R"({"tool":"t","Query":"top"})"},
        {R"({"tool":"t","params":"not an object"})", R"({"tool":"t","params":"not an object"})"},
        {R"({"tool":"t","parameters":{"a":1},"arguments":{"a":2,"b":2}})", R"({"tool":"t","a":2.0,"b":2.0})"},
    };
    // Comparing through repeatKey makes member order and 1 against 1.0 irrelevant, so a mismatch
    // means a value was lost, added or changed.
    for (const auto& c : cases)
        EXPECT_EQ(repeatKey("", liftArguments(obj(c.call))), repeatKey("", obj(c.want))) << c.call;
    // Input that is not an object still yields one, so code after the lift can look up members by
    // name.
    EXPECT_TRUE(liftArguments(Json::array()).is_object());
}

// An empty result means no file was asked for. Latin keywords match as whole words, and a named
// format beats the general wish for a file: "as a text file" gives txt, while "make a file of
// this" falls back to docx.
TEST(AgentPieces, WantedFile) {
    struct Case {
        const char* question;
        const char* want;
    } cases[] = {
        {"Make an Excel sheet of sales", "xlsx"},
        {"ทำเป็นเอ็กเซลให้หน่อย", "xlsx"},
        {"export it as report.xlsx", "xlsx"},
        {"a spreadsheet, please", "xlsx"},
        {"list sales excluding tax", ""},  // not "excl"
        {"what is my password hint", ""},  // not "word"
        {"say it in other words", ""},
        {"put it in a Word file", "docx"},
        {"send me a CSV", "csv"},
        {"save notes.txt for me", "txt"},
        {"as a text file", "txt"},
        {"readme.md please", "md"},
        {"write it in markdown", "md"},
        {"สรุปแล้วทำเป็นไฟล์", "docx"},
        {"please make a file of this", "docx"},
        {"ทำรายงานยอดขาย", "docx"},
        {"hello there", ""},
        {"my_excel_tab", "xlsx"},  // an underscore is no letter
    };
    for (const auto& c : cases) EXPECT_EQ(wantedFile(c.question), c.want) << c.question;
}

TEST(AgentPieces, CallLabel) {
    // The query is preferred to the expression and trimmed; an empty query, as in the next check,
    // gives way to the url.
    EXPECT_EQ(callLabel(obj(R"({"tool":"t","expression":"2+2","query":"  q  "})")), "“q”");
    EXPECT_EQ(callLabel(obj(R"({"tool":"t","query":"","url":"http://a"})")), "“http://a”");
    EXPECT_EQ(callLabel(obj(R"({"tool":"t","query":5})")), "");
    // The 80 counts the text between the quotation marks, which are added after the cut.
    EXPECT_EQ(callLabel(obj(R"({"tool":"t","name":")" + std::string(100, 'n') + "\"}")),
              "“" + std::string(80, 'n') + "”");
}

TEST(AgentPieces, ResultsBlockIsCutToItsBudget) {
    Agent a;
    a.engine = std::make_shared<TestEngine>();
    // Each entry is 6 + 19994 = 20000 characters, and the blank line between them adds 2.
    a.results = {"### a\n" + std::string(19994, 'x'), "### b\n" + std::string(19994, 'y')};  // 40002 characters joined
    std::string r = resultsText(a);
    // Counted from the start, 28800 falls inside the second entry: 20000 + 2 + 6 leaves 8792 of
    // the y characters. The marker comes on top of the budget.
    EXPECT_EQ(r.size(), 28800u + std::string("\n…(truncated)").size());
    EXPECT_TRUE(r.ends_with("y\n…(truncated)"));
    a.results = {"### a\nshort", "### b\nalso"};
    EXPECT_EQ(resultsText(a), "### a\nshort\n\n### b\nalso");
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
        // Runs after the folders are set and before the change below, so settings left by an
        // earlier test play no part. English is chosen because the expected step texts are
        // English.
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        a.engine = engine;
    }
    void TearDown() override {
        // Drops this test's language and web switches before the next test starts.
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("TESSARINE_DOCS_DIR");
    }
    // Declared first and therefore destroyed last, after the agent and the engine.
    TempDir tmp;
    // Shared with the agent, so a test can script the replies and afterwards ask what the engine
    // was sent.
    std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>();
    Agent a;
    Ctx ctx = Context::background();
};

TEST_F(Dispatch, OutsideContentMarksTheRequest) {
    EXPECT_EQ(perform(a, ctx, "calculate", obj(R"({"tool":"calculate","expression":"2+2"})")), "2+2 = 4");
    EXPECT_FALSE(a.readOutside);
    // Listing files does not set the mark; asking to read one does, even under a name that should
    // match nothing.
    perform(a, ctx, "find_files", obj(R"({"tool":"find_files"})"));
    EXPECT_FALSE(a.readOutside);
    perform(a, ctx, "read_file", obj(R"({"tool":"read_file","name":"nothing-like-this-exists"})"));
    EXPECT_TRUE(a.readOutside);
    // The refusal comes from the mark left by the read above, not from the prompt.
    EXPECT_EQ(perform(a, ctx, "schedule_task", obj(R"({"tool":"schedule_task","prompt":"check the news"})")),
              "FAILED: for safety a scheduled task cannot be set up in a request that also read web pages, email or "
              "files. Tell the user to ask for the schedule in a message of its own.");
}

TEST_F(Dispatch, ClinicDataKeepsEverythingIn) {
    // Set by hand, so the rule is tested without a connected clinic.
    a.usedClinic = true;
    // The calls carry no arguments, yet the clinic reason must come back, so this check has to run
    // before arguments are looked at.
    for (const char* tool : {"web_search", "read_web", "save_from_web", "run_webhook", "browser_task", "send_mail",
                             "upload_to_drive", "schedule_task"})
        EXPECT_TRUE(perform(a, ctx, tool, Json::object()).starts_with("FAILED: clinic records were read")) << tool;
    EXPECT_FALSE(perform(a, ctx, "calculate", obj(R"({"expression":"1+1"})")).starts_with("FAILED"));
    // Checks just that the clinic rule is not the reason; the call may fail on other grounds.
    EXPECT_FALSE(perform(a, ctx, "browser_page", Json::object()).starts_with("FAILED: clinic"));
}

TEST_F(Dispatch, ScheduledRunSetsUpNothing) {
    // The hint is what tells perform that this is a scheduled run.
    a.hint = "SCHEDULED RUN. The user set this up earlier";
    EXPECT_EQ(perform(a, ctx, "schedule_task", obj(R"({"prompt":"check the news every day"})")),
              "FAILED: a scheduled run cannot set up further scheduled tasks.");
    // With the hint cleared, the call gets as far as the prompt check, which turns down "abc".
    a.hint = "";
    EXPECT_EQ(perform(a, ctx, "schedule_task", obj(R"({"prompt":"abc"})")),
              "FAILED: \"prompt\" must hold the whole job to run each time.");
}

TEST_F(Dispatch, BrokenArgumentsNeverThrow) {
    // Wrong types, huge numbers and odd shapes from the model all end as result texts.
    const char* calls[] = {
        R"({"expression": 12})",
        R"({"every_minutes": 1e300, "prompt": "do the whole job"})",
        R"({"every_minutes": "99999999999999999999999 min", "prompt": "do the whole job"})",
        R"({"every_minutes": -1e300, "daily_at": 7, "weekdays_only": "yes", "prompt": "do the whole job"})",
        R"({"file": ["F1"], "name": {"x": 1}})",
        R"({"mail": "M99999999999999999999"})",
    };
    // Pairs each of the 10 tools with each of the 6 shapes, including shapes meant for another
    // tool. Any text will do here; an exception or an empty result fails.
    for (const char* tool : {"calculate", "schedule_task", "read_file", "read_mail", "find_files", "create_file",
                             "search_chats", "run_webhook", "clinic_sales", "no_such_tool"})
        for (const char* c : calls) EXPECT_FALSE(perform(a, ctx, tool, obj(c)).empty()) << tool << " " << c;
    // A number in place of the text is treated as missing, not converted to "12".
    EXPECT_EQ(perform(a, ctx, "calculate", obj(R"({"expression": 12})")),
              "FAILED: give the arithmetic in \"expression\", e.g. sum(820000, 905000) / 2.");
    EXPECT_EQ(perform(a, ctx, "no_such_tool", Json::object()), "FAILED: there is no tool named no_such_tool.");
    EXPECT_EQ(perform(a, ctx, "create_file", obj(R"({"type":"pdf"})")),
              "FAILED: type must be docx, xlsx, csv, txt or md.");
    EXPECT_TRUE(engine->seen().empty());  // a refused kind asks no model
}

// A file the maker cannot make is a failed step with its reason, beside the FAILED result the
// writer reads: the chat shows why there is no file whatever the answer then says.
TEST_F(Dispatch, AFileThatCannotBeMadeIsAFailedStep) {
    std::string deep;
    // Level i is indented by 2 * i spaces, so the list goes 3000 levels deep, far past the 88
    // named in the message.
    for (size_t i = 0; i < 3000; i++) deep += std::string(2 * i, ' ') + "- level\n";
    const std::string tooDeep =
        "A list in this document is nested deeper than Word can show (88 levels), so the Word file was not made.";
    struct Case {
        std::string type, content, why;
    } cases[] = {
        {"docx", deep, tooDeep},
        {"csv", "", "There was no table to save."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::pair<std::string, std::string>> steps;
        // Both callbacks capture this pass's variables by reference, and the next pass replaces
        // them before it calls perform.
        a.onStep = [&](const std::string& icon, const std::string& text) { steps.emplace_back(icon, text); };
        engine->fn = [&](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
            return say(onText, c.content);
        };
        Json args = Json::object();
        args["type"] = c.type;
        args["name"] = "Deep";
        args["brief"] = "the nested list";
        EXPECT_EQ(perform(a, ctx, "create_file", args), "FAILED: " + c.why);
        // Stops here on a wrong count, because the lines below index into steps.
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0], (std::pair<std::string, std::string>{"newfile", "Writing Deep." + c.type}));
        EXPECT_EQ(steps[1], (std::pair<std::string, std::string>{"x", "Could not make Deep." + c.type + ": " + c.why}));
        EXPECT_TRUE(a.files.empty());
        std::error_code ec;
        // With ec given, is_empty returns false for a missing folder instead of throwing, and the
        // second half then accepts a folder that was never created.
        EXPECT_TRUE(std::filesystem::is_empty(tmp / "docs", ec) || !std::filesystem::exists(tmp / "docs"));
    }
}

TEST_F(Dispatch, SourcesNotSetUpSaySo) {
    struct Case {
        const char* tool;
        const char* want;
    } cases[] = {
        {"calendar",
         "The calendar is not connected. The user can add their calendar's private link (.ics) in the Sources page › "
         "Calendar."},
        {"list_mail", "Mail is not connected. The user can add their mailbox in the Mail page."},
        {"read_mail", "Mail is not connected. The user can add their mailbox in the Mail page."},
        {"send_mail",
         "Mail is not connected, so an email cannot be prepared. The user can add their mailbox in the Mail page."},
        {"drive_read", "Google Drive is not connected. The user can connect it in the Sources page."},
        {"upload_to_drive", "Google Drive is not connected. The user can connect it in the Sources page."},
        {"clinic_list_queue", "The clinic is not connected (Sources page › Quorva clinic)."},
        {"list_meetings", "No meeting has been recorded yet (Meetings page)."},
        {"run_webhook", "FAILED: there is no webhook with that name. Available: "},
    };
    // Empty arguments are enough, since the missing connection is reported ahead of any missing
    // argument. The webhook text ends after "Available: " because none is set up.
    for (const auto& c : cases) EXPECT_EQ(perform(a, ctx, c.tool, Json::object()), c.want) << c.tool;
    // A search echoes its query even when no meeting exists, unlike list_meetings above.
    EXPECT_EQ(perform(a, ctx, "search_meetings", obj(R"({"query":"budget"})")),
              "No recorded meeting mentions “budget”.");
}

TEST_F(Dispatch, WebSwitchedOff) {
    // Changed after the agent was set up, so the switch has to be read when a tool is called.
    updateSettings([](Settings& s) { s.AskUsesWeb = false; });
    EXPECT_EQ(perform(a, ctx, "web_search", obj(R"({"query":"x"})")),
              "Web search is switched off. The user can turn on “ค้นเว็บ” under the message box.");
    // The .test ending is reserved and belongs to no real site.
    EXPECT_EQ(perform(a, ctx, "read_web", obj(R"({"url":"https://x.test"})")), "Web search is switched off.");
    EXPECT_EQ(perform(a, ctx, "save_from_web", obj(R"({"url":"https://x.test"})")),
              "FAILED: web access is switched off. The user can turn on “ค้นเว็บ” under the message box.");
}

}  // namespace
}  // namespace tess
