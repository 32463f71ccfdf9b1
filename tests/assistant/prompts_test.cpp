// The prompts against copies kept beside this file, byte for byte: the model is tuned to these exact
// texts and the fake Ollama tells roles apart by their openings.
#include "assistant/prompts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tess {
namespace {

// These tests build the assistant's prompt texts from plain facts and compare them with stored
// copies or with literals. golden reads a copy from the source tree in binary mode, so line
// endings are not changed, and gives an empty string when the file cannot be opened. For that
// reason each test that uses it first asserts that the copy is not empty. The smaller tests then
// pin single parts: which tools are offered, the connection list, the context block and the note
// on the reply language.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(TESS_SOURCE_DIR) + "/tests/assistant/golden/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where two texts part, so a failure shows the spot instead of two pages.
std::string firstDifference(const std::string& got, const std::string& want) {
    // After the loop i is the first differing byte, or the length of the shorter text when one is
    // the beginning of the other.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    if (i == got.size() && i == want.size()) return "";
    // Steps back 40 bytes to show what leads up to the spot. The test on i is needed because
    // size_t is unsigned and 10 - 40 would wrap to a huge number.
    size_t from = i > 40 ? i - 40 : 0;
    // from is never past the end of either text, so neither substr can throw, even when one text
    // ends at the difference.
    return "at byte " + std::to_string(i) + "\n got: …" + got.substr(from, 100) + "\nwant: …" + want.substr(from, 100);
}

TEST(Prompts, PlannerWithNothingSetUpAndWebOff) {
    PlannerFacts f;
    f.web = false;
    std::string want = golden("planner_bare.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(firstDifference(plannerSystemText(f), want), "");
}

TEST(Prompts, PlannerWithEverySource) {
    PlannerFacts f;
    f.web = true;
    // Each pair is a webhook's name and its HTTP method.
    f.webhooks = {{"A", "POST"}, {"B", "GET"}};
    f.clinic = true;
    f.shopName = "Siam Clinic";
    f.shopCode = "SC01";
    // The catalog is ready-made text with one tool on each line and no line break at the end.
    f.clinicCatalog =
        "clinic_list_queue {\"date\" (required)}   the day's queue\nclinic_sales {\"from\", \"to\"}   sales";
    f.calendar = f.mail = f.drive = f.browser = f.meetings = true;
    std::string want = golden("planner_full.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(firstDifference(plannerSystemText(f), want), "");
}

TEST(Prompts, FixedTexts) {
    struct Case {
        const char* file;
        const std::string& text;
    } cases[] = {
        {"writer.txt", kWriterSystem},
        {"filename.txt", kFileNameSystem},
        {"spreadsheet.txt", kSpreadsheetSystem},
        {"document.txt", kDocumentSystem},
    };
    for (const auto& c : cases) {
        std::string want = golden(c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        EXPECT_EQ(firstDifference(c.text, want), "") << c.file;
    }
}

TEST(Prompts, ToolListOffersOnlyWhatIsSetUp) {
    PlannerFacts f;
    f.web = false;
    std::string bare = toolListText(f);
    EXPECT_EQ(bare.find("web_search {"), std::string::npos);
    EXPECT_EQ(bare.find("run_webhook"), std::string::npos);
    EXPECT_EQ(bare.find("Quorva"), std::string::npos);
    // A source that is not set up must leave no blank line where its tools would have stood.
    EXPECT_EQ(bare.find("\n\n"), std::string::npos);  // seven lines, nothing after the last
    EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 6);

    f.meetings = true;  // meetings without a browser: only the meeting line and rule
    EXPECT_NE(toolListText(f).find("\nsearch_meetings {\"query\"}            the user's"), std::string::npos);
    EXPECT_EQ(toolListText(f).find("browser_"), std::string::npos);
    // An exact match, so a rule belonging to any other source would fail here.
    EXPECT_EQ(moreRulesText(f), "\n- What was said or decided in a meeting → search_meetings.");
}

TEST(Prompts, ConnectedItemsWhenNothingIsSetUp) {
    // No calendar links, no mail addresses and no Drive. Each source still gets its item, and each
    // item says where to connect it.
    auto items = moreConnectedItems(0, {}, false);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "Calendar not connected (Sources page › Calendar)");
    EXPECT_EQ(items[1], "Mail not connected (Mail page)");
    EXPECT_EQ(items[2], "Google Drive not connected (Sources page)");
    items = moreConnectedItems(2, {"a@x.test", "b@y.test"}, true);
    EXPECT_EQ(items[0], "Calendar connected (2 link(s))");
    EXPECT_EQ(items[1], "Mail connected (a@x.test, b@y.test)");
    EXPECT_EQ(items[2], "Google Drive connected");
}

Turn turn(std::string q, std::string a) {
    Turn t;
    t.Question = std::move(q);
    t.Answer = std::move(a);
    return t;
}

TEST(Prompts, ContextBlock) {
    ContextFacts f;
    f.now.tm_mday = 14;
    // Months in tm count from 0 and years from 1900, so 11 and 126 mean December 2026. The weekday
    // is set by hand to match the date, as nothing in this test derives it.
    f.now.tm_mon = 11;
    f.now.tm_year = 126;
    f.now.tm_hour = 9;
    f.now.tm_min = 5;
    f.now.tm_wday = 1;
    f.web = true;
    // With no history, memory, known items or hint the text ends after the Connected line, so
    // empty parts leave no headings behind.
    EXPECT_EQ(contextText(f, {}),
              "Now: 14 Dec 2026 09:05 (Monday)\nConnected: Web search on; Clinic not connected; Calendar not connected "
              "(Sources page › Calendar); Mail not connected (Mail page); Google Drive not connected (Sources page)\n");

    f.web = false;
    f.clinic = true;
    f.shopName = "Siam";
    f.memory = "Facts:\n- likes tea";
    // This text brings its own line breaks at both ends, while the memory text above has none. The
    // expected block below depends on that difference.
    f.knownItems = "\nKnown items from this conversation (use these handles):\nF1 = file “a.pdf” (~)\n";
    f.hint = "try again";
    std::vector<Turn> history;
    // Nine turns against a limit of six: q4 to q9 stay, and q4 follows the heading directly.
    for (int i = 1; i <= 9; i++) history.push_back(turn("q" + std::to_string(i), "a" + std::to_string(i)));
    // Longer than the 700 characters kept of an answer. The check below wants a line break right
    // after the 700th x, so no mark is added at the cut.
    history.back().Answer = std::string(1000, 'x');
    // The full path comes first and the name second; the context line shows the name.
    history.back().Files = {{"/d/r.docx", "r.docx"}};
    std::string s = contextText(f, history);
    EXPECT_NE(s.find("Connected: Web search off; Clinic connected (Siam); "), std::string::npos);
    EXPECT_EQ(s.find("User: q3\n"), std::string::npos);  // only the last six
    EXPECT_NE(s.find("\nConversation so far:\nUser: q4\nAssistant: a4\n\nUser: q5\n"), std::string::npos);
    // Also fixes the order of the parts: last turn, created file, memory, known items, and the
    // hint at the end.
    EXPECT_NE(s.find("User: q9\nAssistant: " + std::string(700, 'x') +
                     "\n(created file: r.docx)\n"
                     "\nFacts:\n- likes tea\n\nKnown items from this conversation (use these handles):\nF1 = file "
                     "“a.pdf” (~)\n\nNote for this request: try again\n"),
              std::string::npos);
    EXPECT_TRUE(s.ends_with("\nNote for this request: try again\n"));
}

TEST(Prompts, ReplyNoteFollowsTheQuestionsScript) {
    std::string thai =
        "\n(Reply language: Thai. When the Request asks for a translation or for text in another "
        "language, do that work and give the text in the language asked for.)";
    std::string other = "\n(Write the reply in the language of the Request.)";
    EXPECT_EQ(replyNote("สวัสดี"), thai);
    // A Thai phrase quoted inside an English question is enough to choose the Thai note.
    EXPECT_EQ(replyNote("What does “ค้นเว็บ” mean?"), thai);
    EXPECT_EQ(replyNote("What is 2 + 2?"), other);
    // French gets the general note: Thai is the only language these cases name outright.
    EXPECT_EQ(replyNote("Qu'est-ce que c'est ?"), other);
}

}  // namespace
}  // namespace tess
