// The assistant's memory: which facts it keeps, what it hands the model, and the learner.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "assistant/memory.h"
#include "base/lenient.h"
#include "os/paths.h"
#include "shell/tempdir.h"
#include "test_engine.h"

using namespace tess;

namespace {

// These tests drive Memory over a JSON file in a temporary directory, from adding and listing
// facts to reloading them and learning from a message. Facts lie oldest first on disk, while List
// and Context give them newest first, so many expectations here are the reverse of the order of
// adding. Tests of the stored form read or write the file directly and do not go through Memory.
// The learner tests replace the model with a TestEngine, then check both the facts kept and the
// exact request sent.
class MemoryTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::string file() const { return tmp / "memory.json"; }
    std::vector<std::string> texts(const Memory& m) const {
        std::vector<std::string> out;
        for (const auto& i : m.List()) out.push_back(i.Text);
        return out;
    }
    // Parses the file afresh on each call, so a test sees what was really saved and not what a
    // Memory object still holds.
    Json onDisk() const {
        Json j;
        loadJSON(file(), j);
        return j;
    }
};

// n counts copies, not bytes: 299 copies of a three-byte Thai letter make 897 bytes but 299
// characters, which is what the length rules count.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

TEST(MemoryKey, DropsSpaceAndPunctuationKeepsSymbols) {
    struct Case {
        const char* in;
        const char* key;
    } cases[] = {
        {"Call me  Ann.", "callmeann"},     {"“Quotes” — and… dashes!", "quotesanddashes"},
        {"Price: $5 + tax", "price$5+tax"},  // symbols (Sc, Sm) stay
        {"ชื่อ สมชาย ๏", "ชื่อสมชาย"},           // Thai marks stay, ๏ is punctuation
        {"ÄBC\u00A0def", "äbcdef"},
    };
    // Letters are lowered beyond ASCII too, as Ä becomes ä, and the no-break space in the last
    // case is dropped like an ordinary one.
    for (const auto& c : cases) EXPECT_EQ(memoryKey(c.in), c.key) << c.in;
}

TEST_F(MemoryTest, AddLengthRulesCountCharacters) {
    struct Case {
        std::string text;
        bool stored;
    } cases[] = {
        {"abcd", true},
        {"  wxyz \n", true},  // trimmed to 4
        {"abc", false},
        {repeat("a", 300), true},
        {repeat("b", 301), false},
        {"กขคง", true},  // 4 characters, 12 bytes
        {"กขค", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case gets a file of its own, numbered by its place in the array, so a fact stored
        // by one case cannot count as a duplicate in another. The subtraction works only because c
        // is a reference into cases.
        Memory m(tmp / ("m" + std::to_string(&c - cases) + ".json"));
        EXPECT_EQ(m.Add(c.text, false), c.stored) << c.text.size() << " bytes";
    }
}

TEST_F(MemoryTest, DuplicatesAndCoveredFacts) {
    Memory m(file());
    ASSERT_TRUE(m.Add("  My name is Ann.  ", false));
    EXPECT_EQ(texts(m), std::vector<std::string>{"My name is Ann."});
    // Same key: only case, space or punctuation differ.
    EXPECT_FALSE(m.Add("my NAME is   ann", false));
    // Shorter, covered by the stored fact.
    EXPECT_FALSE(m.Add("name is Ann", false));
    // Longer, covering the stored fact: the old one goes.
    ASSERT_TRUE(m.Add("My name is Ann, I run a bakery.", true));
    // One item is left: the longer fact took the place of the one it covers, and brought its own
    // learned flag with it.
    auto items = m.List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Text, "My name is Ann, I run a bakery.");
    EXPECT_TRUE(items[0].Learned);
    EXPECT_EQ(items[0].ID.size(), 36u);
}

TEST_F(MemoryTest, KeepsTheNewest150OldestFirstOnDisk) {
    Memory m(file());
    // The closing x keeps one fact from covering another. Without it, "fact number 1" would be
    // contained in "fact number 10" and be replaced by it, and the count would fall short of 150.
    for (int i = 0; i < 151; i++) ASSERT_TRUE(m.Add("fact number " + std::to_string(i) + " x", false));
    Json j = onDisk();
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 150u);
    // Numbers 0 to 150 make 151 facts, so number 0 is dropped and number 1 moves to the front of
    // the file.
    EXPECT_EQ(j[0]["text"], "fact number 1 x");
    EXPECT_EQ(j[149]["text"], "fact number 150 x");
    EXPECT_EQ(m.List().front().Text, "fact number 150 x");
}

TEST_F(MemoryTest, ListAndContextNewestFirst) {
    Memory m(file());
    // With no facts there is no header either, so an empty memory adds nothing to a prompt.
    EXPECT_EQ(m.Context(), "");
    m.Add("Fact A here", false);
    m.Add("Fact B here", false);
    m.Add("Fact C here", false);
    EXPECT_EQ(texts(m), (std::vector<std::string>{"Fact C here", "Fact B here", "Fact A here"}));
    EXPECT_EQ(m.Context(),
              "What you already know about the user (use it; do not repeat it back unless asked):\n"
              "- Fact C here\n- Fact B here\n- Fact A here");
}

TEST_F(MemoryTest, ContextStopsBefore1800Characters) {
    Memory m(file());
    // Distinct Thai facts of 300 characters each (900 bytes): the cut counts characters.
    for (int i = 0; i < 6; i++) {
        // The leading digit makes the facts distinct, and one digit plus 299 letters gives 300
        // characters, the longest text Add accepts.
        std::string f = std::to_string(i) + repeat("ก", 299);
        ASSERT_TRUE(m.Add(f, false));
    }
    std::string ctx = m.Context();
    // The header's line break and four between the five facts make 5, as the last fact has none
    // after it. Five facts come to 1500 characters, and a sixth would bring the facts alone to
    // 1800.
    EXPECT_EQ(std::count(ctx.begin(), ctx.end(), '\n'), 5) << "header and five facts";
    EXPECT_NE(ctx.find("- 5"), std::string::npos);
    EXPECT_NE(ctx.find("- 1"), std::string::npos);
    EXPECT_EQ(ctx.find("- 0"), std::string::npos) << "the sixth would reach 1800";
}

TEST_F(MemoryTest, HandEditedHugeNewestFactGivesHeaderOnly) {
    // Written straight to the file because Add refuses texts over 300 characters, so only an
    // edited file can hold a fact this long.
    Json arr = Json::array();
    arr.push_back(Json{{"id", "a"}, {"text", "old fact"}, {"date", "2026-01-01T10:00:00+07:00"}, {"learned", false}});
    arr.push_back(
        Json{{"id", "b"}, {"text", repeat("x", 1800)}, {"date", "2026-01-02T10:00:00+07:00"}, {"learned", false}});
    ASSERT_TRUE(saveJSON(file(), arr));
    Memory m(file());
    // The facts are taken newest first and the walk ends at the first that does not fit. It does
    // not skip ahead to "old fact", which is short enough, and the header stays.
    EXPECT_EQ(m.Context(), "What you already know about the user (use it; do not repeat it back unless asked):\n");
}

TEST_F(MemoryTest, RemoveClearAndReload) {
    {
        Memory m(file());
        m.Add("First fact", false);
        m.Add("Second fact", true);
        // List is newest first, so back() is the oldest, "First fact".
        auto id = m.List().back().ID;
        // An id no fact has still rewrites the file.
        std::ofstream(file()) << "garbage";
        EXPECT_EQ(m.Remove("no-such-id"), "");
        // Two facts are back on disk in place of the garbage, so Remove wrote out the list it
        // holds in memory and did not reread the file.
        EXPECT_EQ(onDisk().size(), 2u);
        EXPECT_EQ(m.Remove(id), "");
        EXPECT_EQ(texts(m), std::vector<std::string>{"Second fact"});
    }
    {
        // A second object on the same file has only the saved text to go by, so this shows that
        // text, flag and date survive a restart.
        Memory m(file());
        auto items = m.List();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].Text, "Second fact");
        EXPECT_TRUE(items[0].Learned);
        EXPECT_FALSE(items[0].Date.isZero());
        EXPECT_EQ(m.Clear(), "");
        EXPECT_TRUE(m.List().empty());
        // A cleared memory is saved as JSON null, not as an empty array, so loading has to take
        // null as no facts. The next object checks that.
        EXPECT_EQ(readFile(file()).value(), "null");
    }
    Memory again(file());
    EXPECT_TRUE(again.List().empty());
}

TEST_F(MemoryTest, FileFormat) {
    Memory m(file());
    m.Add("A fact <b> & more", false);
    std::string text = readFile(file()).value();
    // These nine bytes fix the layout: one space of indent for each level, with the id as the
    // first key of a fact.
    EXPECT_EQ(text.substr(0, 9), "[\n {\n  \"i");
    EXPECT_NE(text.find("\\u003cb\\u003e \\u0026"), std::string::npos);
    Json j = onDisk();
    std::string date = j[0]["date"];
    // Local time with its offset; written back unchanged when read.
    auto t = parseRFC3339(date);
    ASSERT_TRUE(t);
    EXPECT_EQ(formatRFC3339(*t), date);
}

TEST_F(MemoryTest, BrokenFieldsInTheFileKeepTheRest) {
    // Each element has a different flaw: keys in another case, a year that is too large, text
    // where a flag belongs, an element that is no object, and a number as date. A bad field falls
    // back to its default, and only the element that is no object is lost.
    std::ofstream(file()) << R"([{"ID":"x1","Text":"kept text","date":"99999-01-01T00:00:00Z","learned":"yes"},
                               "not an object", {"id":"x2","text":"second","date":12}])";
    Memory m(file());
    auto items = m.List();
    ASSERT_EQ(items.size(), 2u);
    // The first element of the file is the oldest fact, so it comes last in the list.
    EXPECT_EQ(items[1].ID, "x1");
    EXPECT_EQ(items[1].Text, "kept text");
    EXPECT_TRUE(items[1].Date.isZero()) << "an out-of-range date is the zero time";
    EXPECT_FALSE(items[1].Learned);
    EXPECT_EQ(formatRFC3339(items[1].Date), "0001-01-01T00:00:00Z");
}

TEST(MemoryLearner, SystemTextIsTheFixedOne) {
    EXPECT_EQ(kLearnerSystem.size(), 600u);
    EXPECT_EQ(kLearnerSystem.substr(0, 29), "You maintain long-term memory");
    // The size counts bytes: the dash takes three and the remaining text nineteen, which makes 22.
    EXPECT_EQ(kLearnerSystem.substr(kLearnerSystem.size() - 22), "\xE2\x80\x94 zero to two items.");
}

// The limit applies to the first two places of the array, not to the first two usable texts. In
// [3, dentist, clinic] the number takes a place, so only the dentist fact is stored. Prose or a
// code fence around the object does no harm, and the usual length rule for facts still applies.
TEST_F(MemoryTest, LearnReadsAtMostTwoItems) {
    struct Case {
        const char* name;
        std::string reply;
        bool fails;
        std::vector<std::string> stored;  // newest first
    } cases[] = {
        {"number uses a place",
         R"({"items": [3, "I am a dentist in Chiang Mai", "My clinic is called Smile"]})",
         false,
         {"I am a dentist in Chiang Mai"}},
        {"two texts",
         R"(Sure! ```json
{"items": ["Answers short please", "My boss is Noi"]}``` done)",
         false,
         {"My boss is Noi", "Answers short please"}},
        {"third ignored",
         R"({"items": ["Fact one here", "Fact two here", "Fact three here"]})",
         false,
         {"Fact two here", "Fact one here"}},
        {"not a list", R"({"items": "Fact one here"})", false, {}},
        {"no object", "Nothing to remember.", false, {}},
        {"model failed", R"({"items": ["Fact one here"]})", true, {}},
        {"too short", R"({"items": ["abc"]})", false, {}},
    };
    for (const auto& c : cases) {
        Memory m(tmp / (std::string(c.name) + ".json"));
        TestEngine e;
        // Set on fn and not on planner, because TestEngine sends only prompts with the assistant's
        // opening to planner and the learner's prompt opens differently.
        e.fn = [&](const Ctx&, const std::string&, const std::string&, const OnText&) {
            return c.fails ? Reply{"", Error::failed("HTTP 500: boom")} : replyText(c.reply);
        };
        m.Learn(Context::background(), "  I am a dentist and I want short answers.  ", e);
        // Stored facts come newest first, so two learned texts appear in the reverse of their
        // order in the reply.
        EXPECT_EQ(texts(m), c.stored) << c.name;
        for (const auto& i : m.List()) EXPECT_TRUE(i.Learned) << c.name;
        auto calls = e.seen();
        // Exactly one request for each message, also when the model fails or its reply is
        // unusable: Learn does not try again.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].system, kLearnerSystem);
        EXPECT_EQ(calls[0].user, "User's message:\nI am a dentist and I want short answers.");
    }
}

TEST_F(MemoryTest, LearnSkipsShortMessagesAndCutsLongOnes) {
    Memory m(file());
    // The default reply "OK." holds no object, so nothing is learned here and only the requests
    // matter.
    TestEngine e;
    m.Learn(Context::background(), "   hello there  ", e);  // 11 characters after trimming
    EXPECT_TRUE(e.seen().empty());
    m.Learn(Context::background(), "สวัสดีครับทุกคน", e);  // 15 Thai characters, 45 bytes
    ASSERT_EQ(e.seen().size(), 1u);
    m.Learn(Context::background(), repeat("ก", 2000), e);
    ASSERT_EQ(e.seen().size(), 2u);
    // The cut is at 1500 characters, which is 4500 bytes here. A cut by bytes would leave only 500
    // of these letters.
    EXPECT_EQ(e.seen()[1].user, "User's message:\n" + repeat("ก", 1500));
}

}  // namespace
