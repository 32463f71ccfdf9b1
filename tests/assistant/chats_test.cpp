// The chat store: its file, its operations, and the turn that Send starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "assistant/agent.h"
#include "assistant/chats.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "os/paths.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/eventually.h"
#include "support/latch.h"
#include "test_engine.h"

using namespace tess;
using namespace std::chrono_literals;

namespace {

// Here n counts copies of s, not bytes. A Thai letter takes three bytes in UTF-8, so 130 copies of
// one make 390 bytes; the tests use this to show that limits count characters.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// Keeps the order in which the object iterates, so a comparison with a list of names checks the
// order of the keys as well as their presence.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

using support::eventually;

// Runs the store on a scripted engine, with its file in a folder of its own. Turns run on other
// threads, so a test that hands the engine a lambda over its own locals must see the turn end
// before those locals go.
class ChatsTest : public ::testing::Test {
protected:
    TempDir tmp;
    AppStores app;
    std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>();
    // Counts how often a turn asked for an engine, which shows whether the model was needed at
    // all. It is atomic because turns run apart from the test's thread.
    std::atomic<int> enginesMade{0};

    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        app.memory = std::make_unique<Memory>(tmp / "memory.json");
        open();
    }
    void TearDown() override {
        // Ending the store stops its turns and waits for a learner. This comes first, while the
        // engine, the memory and the test's settings are still there for that work to use.
        app.chats.reset();
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
    }
    // Acts as a restart of the program. The old store is ended before the new one is made, so the
    // two never work on the same file at once. A test's own engineMaker, agentRunner or learnLimit
    // is lost here and has to be set again afterwards.
    void open() {
        app.chats.reset();
        app.chats = std::make_unique<ChatStore>(&app, file());
        app.chats->engineMaker = [this](const Ctx&) -> Result<EnginePtr> {
            enginesMade++;
            return EnginePtr(engine);
        };
    }
    ChatStore& store() { return *app.chats; }
    std::string file() const { return tmp / "chats.json"; }
    // Reads the file afresh, so a test can tell what was saved from what the store merely holds in
    // memory.
    Json onDisk() const {
        Json j;
        loadJSON(file(), j);
        return j;
    }
    // Gives false if the turn is still running when the wait gives up. Tests read the file right
    // after this, which works because a chat counts as running until its finished turn has been
    // saved.
    bool idle(const std::string& chat) {
        return eventually([&] { return !store().IsRunning(chat); });
    }
    // Sends and waits until the turn has ended.
    std::string ask(const std::string& q, const std::string& chat = "") {
        auto r = store().Send(q, chat, {}, "");
        EXPECT_TRUE(r.ok()) << (r.err ? r.err->text : "");
        EXPECT_TRUE(idle(r.chat));
        return r.chat;
    }
    // A missing chat or one without turns gives a blank Turn, so a failed expectation doesn't go
    // on to read from nothing.
    Turn lastTurn(const std::string& chat) {
        auto v = store().Get(chat);
        EXPECT_TRUE(v);
        return v && !v->chat.Turns.empty() ? v->chat.Turns.back() : Turn{};
    }
    // Revisions start at 0, so -1 can't be mistaken for the revision of a chat that exists.
    int64_t rev(const std::string& chat) {
        auto v = store().Get(chat);
        return v ? v->Rev : -1;
    }
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // open makes a store that reads it.
    void writeFile(const std::string& text) {
        std::ofstream(file()) << text;
        open();
    }
};

// A chats file with fixed times, written by hand as another program version might have.
std::string chatJson(const std::string& id, const std::string& title, const std::string& updated,
                     const std::string& turns) {
    // The texts are pasted in without escaping: a quote would break the JSON, while a JSON escape
    // written by the caller is decoded on loading. Turns holds comma-separated objects without
    // brackets, and "" gives a chat with no turns.
    return R"({"id":")" + id + R"(","title":")" + title +
           R"(","created_at":"2026-12-01T09:00:00+07:00","updated_at":")" + updated + R"(","turns":[)" + turns + "]}";
}
// The lists are written as null and the optional keys are left out, so tests that use it also
// cover reading those. The default date has a fraction and an offset, both of which have to
// survive.
std::string turnJson(const std::string& id, const std::string& q, const std::string& a, bool done = true,
                     const std::string& date = "2026-12-07T14:29:05.5+07:00") {
    return R"({"id":")" + id + R"(","question":")" + q + R"(","answer":")" + a +
           R"(","steps":null,"sources":null,"files":null,"attached":null,"done":)" + (done ? "true" : "false") +
           R"(,"rating":0,"date":")" + date + R"("})";
}

// ---- records and the file ----

TEST_F(ChatsTest, TurnAndViewJSONShape) {
    Turn t;
    t.ID = "t1";
    t.Question = "q";
    t.Sources = {{"Page", "", ""}, {"Site", "https://x.test/", "bit"}};
    Json j = toJson(t);
    // Drafts, error and model are absent while they are empty. Once set, they appear at fixed
    // places between the other keys, not at the end, as the second list below shows.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "question", "answer", "steps", "sources", "files", "attached",
                                                   "done", "rating", "date"}));
    // A source leaves out an empty url or text but keeps its title.
    EXPECT_EQ(encodeJSON(j["sources"]), R"([{"title":"Page"},{"title":"Site","url":"https://x.test/","text":"bit"}])");
    EXPECT_TRUE(j["steps"].is_array());
    // A time that was never set is written as the first instant of year 1, not as null or an empty
    // string.
    EXPECT_EQ(j["date"], "0001-01-01T00:00:00Z");

    t.Drafts = {{"acc", "a@x.test", "Hi", "Body", false}};
    t.Error = "failed";
    t.Model = "m";
    EXPECT_EQ(keysOf(toJson(t)),
              (std::vector<std::string>{"id", "question", "answer", "steps", "sources", "files", "drafts", "attached",
                                        "error", "done", "rating", "date", "model"}));

    ChatView v;
    v.chat.ID = "c";
    v.Rev = 3;
    EXPECT_EQ(keysOf(toJson(v)),
              (std::vector<std::string>{"id", "title", "created_at", "updated_at", "turns", "running", "rev"}));
}

TEST_F(ChatsTest, LoadMarksTurnsDoneAndReadsNullsAndBadNumbers) {
    writeFile(
        "[" +
        chatJson("c1", "One", "2026-12-07T10:00:00+07:00",
                 turnJson("t1", "q1", "partial answer", false) + "," +
                     R"({"id":"t2","question":"q2","rating":7,"date":"not a date"},)"
                     R"({"id":"t3","question":"q3","rating":1e300},)"
                     R"({"id":"t4","question":"q4","rating":99999999999999999999},)"
                     R"({"id":"t5","question":"q5","rating":-1,"steps":[{"icon":"globe","text":"s"}],"done":"x"})") +
        "]");
    // One damaged field doesn't cost the turn or the chat: all five turns load, and each bad value
    // falls back to its default. The first turn was cut off midway, so it loads as done with its
    // partial answer and no error.
    auto v = store().Get("c1");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->chat.Turns.size(), 5u);
    const auto& t = v->chat.Turns;
    EXPECT_TRUE(t[0].Done);
    EXPECT_EQ(t[0].Answer, "partial answer");
    EXPECT_EQ(t[0].Error, "");
    EXPECT_TRUE(t[0].Steps.empty());
    // Ratings outside -1, 0, 1 (or beyond any integer) are "not rated".
    EXPECT_EQ(t[1].Rating, 0);
    EXPECT_TRUE(t[1].Date.isZero());
    EXPECT_EQ(t[2].Rating, 0);
    EXPECT_EQ(t[3].Rating, 0);
    EXPECT_EQ(t[4].Rating, -1);
    ASSERT_EQ(t[4].Steps.size(), 1u);
    EXPECT_EQ(t[4].Steps[0].Icon, "globe");
    EXPECT_TRUE(t[4].Done);
    // The time is written with the offset it was stored with, not turned into UTC or the local
    // zone.
    EXPECT_EQ(formatRFC3339(v->chat.UpdatedAt), "2026-12-07T10:00:00+07:00");
}

TEST_F(ChatsTest, MissingOrBrokenFileGivesNoChats) {
    // In turn: an empty file, an object instead of a list, a list cut off midway, and a bare null.
    for (const char* text : {"", "{\"id\":1}", "[1, 2", "null"}) {
        writeFile(text);
        EXPECT_TRUE(store().List("").empty()) << text;
    }
}

TEST_F(ChatsTest, SavedFileIsTheIndentedListAndKeepsStoredTimes) {
    writeFile("[" + chatJson("c1", "One", "2026-12-07T10:00:00.250+07:00", turnJson("t1", "q <1>", "a & b")) + "," +
              chatJson("c2", "Two", "2026-12-06T10:00:00Z", turnJson("t2", "q2", "a2")) + "]");
    store().Save();
    std::string text = readFile(file()).value();
    // The expected text is built from what the store holds in memory, so this compares the saved
    // file with a fresh encoding of the same chats.
    Json expected = Json::array();
    for (auto id : {"c1", "c2"}) expected.push_back(toJson(store().Get(id)->chat));
    EXPECT_EQ(text, encodeJSONIndent(expected));
    // The fraction .250 loses its trailing zero when written, while the offset stays as it was.
    EXPECT_NE(text.find("\"updated_at\": \"2026-12-07T10:00:00.25+07:00\""), std::string::npos);
    EXPECT_NE(text.find("q \\u003c1\\u003e"), std::string::npos);

    // A change reaches the file: only the changed chat is encoded again, and it must not be stale.
    EXPECT_EQ(store().Rename("c2", "Renamed"), "");
    // Rename saves by itself, so no Save is needed before reading the file. The chat also keeps
    // its second place, hence index 1.
    expected[1]["title"] = "Renamed";
    EXPECT_EQ(readFile(file()).value(), encodeJSONIndent(expected));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read back, the same bytes again.
    open();
    store().Save();
    EXPECT_EQ(readFile(file()).value(), encodeJSONIndent(expected));
}

TEST_F(ChatsTest, OrderAndTheLimitOf300) {
    std::string text = "[";
    // Each month gets 28 days, so every date is valid and a later i means a later time: c0 is 1
    // January, and c299 is 20 November, since 299 / 28 is 10 with 19 left over. The file therefore
    // lists the oldest chat first.
    for (int i = 0; i < 300; i++) {
        char when[40];
        std::snprintf(when, sizeof when, "2026-%02d-%02dT10:00:00Z", 1 + i / 28, 1 + i % 28);
        if (i) text += ",";
        text += chatJson("c" + std::to_string(i), "T" + std::to_string(i), when, turnJson("t", "q", "a"));
    }
    writeFile(text + "]");
    ASSERT_EQ(store().List("").size(), 300u);
    // This makes 301 chats, one over the limit, so the oldest one has to go. The file then runs
    // from newest to oldest and ends with c1.
    std::string fresh = ask("a new question");
    auto list = store().List("");
    ASSERT_EQ(list.size(), 300u);
    EXPECT_EQ(list.front().ID, fresh);
    EXPECT_FALSE(store().Get("c0")) << "the oldest chat is dropped from memory";
    EXPECT_TRUE(store().Get("c1"));
    Json j = onDisk();
    ASSERT_EQ(j.size(), 300u);
    EXPECT_EQ(j[0]["id"], fresh);
    EXPECT_EQ(j[299]["id"], "c1");
}

TEST_F(ChatsTest, RenameAndRateDoNotMoveSendMovesToTop) {
    writeFile("[" + chatJson("a", "A", "2026-12-07T10:00:00Z", turnJson("ta", "q", "a")) + "," +
              chatJson("b", "B", "2026-12-07T10:00:00Z", turnJson("tb", "q", "a")) + "," +
              chatJson("c", "C", "2026-12-07T10:00:00Z", turnJson("tc", "q", "a")) + "]");
    // Order comes from memory and fileOrder from disk. Both are checked, since a move that reached
    // just one of them would show up only after a restart.
    auto order = [&] {
        std::string s;
        for (auto& c : store().List("")) s += c.ID;
        return s;
    };
    auto fileOrder = [&] {
        std::string s;
        for (auto& c : onDisk()) s += c["id"].get<std::string>();
        return s;
    };
    EXPECT_EQ(store().Rename("c", "New C"), "");
    store().Rate("b", "tb", 1);
    EXPECT_EQ(order(), "abc") << "equal times keep their order";
    EXPECT_EQ(fileOrder(), "abc");
    // A new question changes the chat's time, which a rename or a rating does not, so c moves
    // ahead of the two that tie.
    ask("again", "c");
    EXPECT_EQ(order(), "cab");
    EXPECT_EQ(fileOrder(), "cab");
}

// ---- the operations ----

TEST_F(ChatsTest, RevisionCountsChangesOnly) {
    writeFile("[" + chatJson("c", "C", "2026-12-07T10:00:00Z", turnJson("t", "question", "answer")) + "]");
    // The cases run in order on one chat, so each checks how far the revision rose and not its
    // value. An edit whose chat or turn doesn't exist must not call its function at all, which the
    // ADD_FAILURE bodies check.
    struct Case {
        const char* name;
        std::function<void(ChatStore&)> op;
        int64_t raise;
    } cases[] = {
        {"edit", [](ChatStore& s) { s.edit("c", "t", [](Turn& t) { t.Answer = "x"; }); }, 1},
        {"edit of another turn", [](ChatStore& s) { s.edit("c", "nope", [](Turn&) { ADD_FAILURE(); }); }, 0},
        {"edit of another chat", [](ChatStore& s) { s.edit("nope", "t", [](Turn&) { ADD_FAILURE(); }); }, 0},
        {"rename", [](ChatStore& s) { EXPECT_EQ(s.Rename("c", "New"), ""); }, 1},
        {"rename to blanks", [](ChatStore& s) { EXPECT_EQ(s.Rename("c", " \t\n "), ""); }, 0},
        {"rate", [](ChatStore& s) { s.Rate("c", "t", 1); }, 1},
        {"stop", [](ChatStore& s) { s.Stop("c"); }, 0},
        {"save, get, list, search",
         [](ChatStore& s) {
             s.Save();
             (void)s.Get("c");
             (void)s.List("q");
             (void)s.SearchTurns("q", 6);
         },
         0},
        {"finish", [](ChatStore& s) { s.finish("c", "t"); }, 1},
    };
    // The revision is what tells a reader that a chat has changed. A change that didn't raise it
    // would go unseen, and a raise without a change would mean needless work.
    for (const auto& c : cases) {
        int64_t before = rev("c");
        c.op(store());
        EXPECT_EQ(rev("c") - before, c.raise) << c.name;
    }
}

TEST_F(ChatsTest, RenameTrimsCutsAndIgnoresBlanks) {
    writeFile("[" + chatJson("c", "Old", "2026-12-07T10:00:00Z", turnJson("t", "q", "a")) + "]");
    ::unlink(file().c_str());
    // The chats file was removed just before, so any save would bring it back. That makes its
    // absence below proof that neither call wrote anything.
    EXPECT_EQ(store().Rename("c", "   "), "");
    EXPECT_EQ(store().Rename("missing", "Title"), "");
    EXPECT_FALSE(readFile(file())) << "nothing changed, nothing written";
    EXPECT_EQ(store().Get("c")->chat.Title, "Old");
    // Spaces and the line break are trimmed first, then the 130 letters are cut to 120. The limit
    // counts characters; counting bytes would have left only 40 of these letters.
    EXPECT_EQ(store().Rename("c", "  " + repeat("ช", 130) + "\n"), "");
    EXPECT_EQ(store().Get("c")->chat.Title, repeat("ช", 120));
    EXPECT_EQ(formatRFC3339(store().Get("c")->chat.UpdatedAt), "2026-12-07T10:00:00Z");
    EXPECT_TRUE(readFile(file()));
}

TEST_F(ChatsTest, ListFiltersByTitleQuestionOrAnswer) {
    writeFile("[" + chatJson("a", "Tax Report", "2026-12-07T10:00:00Z", turnJson("t", "hello", "world")) + "," +
              chatJson("b", "Other", "2026-12-07T11:00:00Z", turnJson("t", "Where is my INVOICE?", "here")) + "," +
              chatJson("c", "Third", "2026-12-07T12:00:00Z", turnJson("t", "q", "The ภาษี figure")) + "," +
              chatJson("d", "Empty tax chat", "2026-12-07T13:00:00Z", "") + "]");
    // The query is trimmed and its case ignored, and results come newest first. Chat d is the
    // newest and has "tax" in its title, but it has no turns and so appears in no result, not even
    // for the empty query.
    struct Case {
        const char* q;
        const char* ids;
    } cases[] = {{"", "cba"}, {"  TAX  ", "a"}, {"invoice", "b"}, {"ภาษี", "c"}, {"nothing", ""}};
    for (const auto& c : cases) {
        std::string ids;
        for (auto& s : store().List(c.q)) ids += s.ID;
        EXPECT_EQ(ids, c.ids) << c.q;
    }
    auto s = store().List("invoice");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Turns, 1);
    EXPECT_FALSE(s[0].Running);
    // A list entry carries the number of turns, not the turns themselves.
    EXPECT_EQ(encodeJSON(toJson(s[0])),
              R"({"id":"b","title":"Other","updated_at":"2026-12-07T11:00:00Z","turns":1,"running":false})");
}

TEST_F(ChatsTest, SearchTurnsExcerptsAndWords) {
    // Both are longer than an excerpt may be: the question is cut to 200 characters and the answer
    // to 500.
    std::string longQ = repeat("q", 250), longA = repeat("ก", 600);
    writeFile("[" +
              chatJson("a", repeat("T", 50), "2026-12-07T10:00:00Z",
                       turnJson("t1", "Budget plan", "We spend 5 baht", true, "2026-12-07T14:29:05.5+07:00") + "," +
                           turnJson("t2", "running one", "budget", false) + "," + turnJson("t3", "budget", "") + "," +
                           turnJson("t4", longQ, longA, true, "2027-01-02T03:04:00Z")) +
              "," + chatJson("b", "B", "2026-12-06T10:00:00Z", turnJson("t5", "a b c", "x")) + "]");
    // Loading marks every turn as done, so an unfinished turn can't come from the file and has to
    // be made here.
    store().edit("a", "t2", [](Turn& t) { t.Done = false; });  // still being answered
    // The one-letter x is dropped from the query; otherwise t5, whose answer is "x", would be
    // found too. Of the three turns about a budget, t2 is unfinished and t3 has no answer, which
    // leaves t1.
    auto hits = store().SearchTurns("  BUDGET x ", 6);
    ASSERT_EQ(hits.size(), 1u) << "running turns and empty answers are skipped; one-letter words are not words";
    EXPECT_EQ(hits[0],
              "[7 Dec 2026 14:29 · chat “" + repeat("T", 40) + "”]\nUser: Budget plan\nAssistant: We spend 5 baht");
    // Only one-letter words: the whole text is searched.
    hits = store().SearchTurns("a b", 6);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].find("User: a b c"), std::string::npos);
    // An empty query takes the first finished turns with an answer, up to the limit.
    hits = store().SearchTurns("", 2);
    // The limit of 2 is filled by t1 and t4. The turns t2 and t3 are passed over without counting
    // towards it, and t5 is no longer reached.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1], "[2 Jan 2027 03:04 · chat “" + repeat("T", 40) + "”]\nUser: " + repeat("q", 200) +
                           "\nAssistant: " + repeat("ก", 500));
}

TEST_F(ChatsTest, RateTogglesAndAppendsFeedback) {
    writeFile("[" + chatJson("c", "C", "2026-12-07T10:00:00Z", turnJson("t", "q", "a")) + "]");
    std::string fb = tmp / "feedback.jsonl";
    // Both texts are longer than a feedback line takes: the question is cut to 2000 characters and
    // the answer to 4000, which also drops the "<b>" at its end.
    store().edit("c", "t", [](Turn& t) {
        t.Question = repeat("ค", 2100);
        t.Answer = repeat("a", 4100) + "<b>";
        t.Model = "gemma (on this PC)";
        t.Steps = {{"search", "Searching"}};
    });
    // Three ratings follow: 1 is set, 1 again clears it to 0, then -1 is set. The two that leave a
    // rating write a feedback line each, and the clearing one writes none.
    store().Rate("c", "t", 1);
    EXPECT_EQ(lastTurn("c").Rating, 1);
    store().Rate("c", "t", 1);
    EXPECT_EQ(lastTurn("c").Rating, 0) << "the same value withdraws the rating";
    store().Rate("c", "t", -1);
    EXPECT_EQ(lastTurn("c").Rating, -1);
    EXPECT_EQ(onDisk()[0]["turns"][0]["rating"], -1);
    // A turn that doesn't exist is ignored, so this adds no third line to the feedback file.
    store().Rate("c", "missing", 1);

    std::ifstream in(fb);
    std::vector<Json> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(parseJSON(l).value_or(nullptr));
    ASSERT_EQ(lines.size(), 2u) << "a withdrawn rating writes no line";
    EXPECT_EQ(lines[0]["rating"], 1);
    const Json& j = lines[1];
    // Unlike the chat records, the keys of a feedback line are in alphabetical order.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"answer", "date", "files", "model", "question", "rating", "steps"}));
    EXPECT_EQ(j["rating"], -1);
    EXPECT_EQ(j["answer"], repeat("a", 4000));
    EXPECT_EQ(j["question"], repeat("ค", 2000));
    EXPECT_TRUE(j["files"].is_null());
    // Just the text of each step goes into the feedback; the icon is left out.
    EXPECT_EQ(j["steps"], Json::array({"Searching"}));
    EXPECT_EQ(j["model"], "gemma (on this PC)");
    auto date = j["date"].get<std::string>();
    EXPECT_TRUE(parseRFC3339(date));
    // The date is written in whole seconds, without a fraction.
    EXPECT_EQ(date.find('.'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(fb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChatsTest, PostMakesAFinishedChatOnTop) {
    writeFile("[" + chatJson("old", "Old", "2026-12-07T10:00:00Z", turnJson("t", "q", "a")) + "]");
    std::string id = store().Post("  " + repeat("B", 130), "Briefing for today", "Here it is.");
    auto v = store().Get(id);
    ASSERT_TRUE(v);
    // The two leading spaces count towards the limit of 120, so 118 letters remain. Rename would
    // have trimmed them first.
    EXPECT_EQ(v->chat.Title, "  " + repeat("B", 118)) << "cut, not trimmed";
    ASSERT_EQ(v->chat.Turns.size(), 1u);
    EXPECT_TRUE(v->chat.Turns[0].Done);
    EXPECT_EQ(v->chat.Turns[0].Answer, "Here it is.");
    EXPECT_EQ(v->chat.Turns[0].Model, "");
    // Adding the chat and its finished turn counts as one change, not two.
    EXPECT_EQ(v->Rev, 1);
    EXPECT_EQ(store().List("")[0].ID, id);
    EXPECT_EQ(onDisk()[0]["id"], id);
}

TEST_F(ChatsTest, HandlesLiveAsLongAsTheStore) {
    // No chat named "a" has to exist: the first request makes the handles, and later ones give the
    // same object.
    auto a = store().handlesFor("a");
    EXPECT_EQ(store().handlesFor("a"), a);
    EXPECT_NE(store().handlesFor("b"), a);
    // The entry serves as a mark. Finding it again after Delete shows that the handles were kept,
    // not made anew.
    a->Found.push_back(FoundFile{"/x/y.txt", "y.txt", "~/x", {}, 1, true});
    EXPECT_EQ(store().Delete("a"), "");
    EXPECT_EQ(store().handlesFor("a")->Found.size(), 1u);
}

// ---- Send and the turn ----

TEST_F(ChatsTest, SendRefusesEmptyAndBusy) {
    // The refusal hands back the chat that was passed in, so the caller still knows which chat it
    // is in.
    auto r = store().Send(" \t\n ", "given", {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text, "Type a question first.");
    EXPECT_EQ(r.chat, "given");
    EXPECT_FALSE(readFile(file())) << "nothing stored";
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(store().Send("", "", {}, "").err->text, "พิมพ์คำถามก่อน");
    updateSettings([](Settings& s) { s.Lang = "en"; });

    // Holds the first turn inside the engine, so the chat is certain to be busy when the second
    // question arrives. It has to be released and the turn ended before the test returns, because
    // the engine's function refers to it.
    support::Latch gate;
    engine->fn = [&](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
        gate.wait();
        return say(onText, "done");
    };
    auto first = store().Send("first", "", {}, "");
    ASSERT_TRUE(first.ok());
    auto busy = store().Send("second", first.chat, {}, "");
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.chat, first.chat);
    EXPECT_EQ(busy.err->text, "The assistant is still answering in this chat.");
    // A refused question leaves no trace: the chat still has just the first turn.
    EXPECT_EQ(store().Get(first.chat)->chat.Turns.size(), 1u);
    EXPECT_FALSE(store().Retry(first.chat, lastTurn(first.chat).ID).ok()) << "a retry is refused the same way";
    gate.release();
    EXPECT_TRUE(idle(first.chat));
    EXPECT_EQ(lastTurn(first.chat).Answer, "done");
}

TEST_F(ChatsTest, SendMakesChatsAndTurns) {
    std::string q = repeat("ท", 100);
    auto r =
        store().Send("  " + q + "  ", "no-such-chat", {"/data/uploads/abc/report.pdf", "/data/uploads/x/b c.docx"}, "");
    ASSERT_TRUE(r.ok());
    // An unknown chat id is not an error and is not taken over: the question starts a new chat
    // with an id of its own.
    EXPECT_NE(r.chat, "no-such-chat");
    EXPECT_EQ(r.chat.size(), 36u);
    ASSERT_TRUE(idle(r.chat));
    auto v = store().Get(r.chat);
    // The title is the trimmed question cut to its first 60 characters. The turn itself keeps all
    // 100.
    EXPECT_EQ(v->chat.Title, repeat("ท", 60));
    ASSERT_EQ(v->chat.Turns.size(), 1u);
    const Turn& t = v->chat.Turns[0];
    EXPECT_EQ(t.Question, q);
    // Only the last part of each path is kept, so the folders of an upload don't show in the chat.
    EXPECT_EQ(t.Attached, (std::vector<std::string>{"report.pdf", "b c.docx"}));
    EXPECT_EQ(t.Answer, "OK.");
    EXPECT_EQ(t.Model, "test-model (on this PC)");
    EXPECT_TRUE(t.Done);
    EXPECT_EQ(t.Error, "");
    EXPECT_FALSE(v->Running);
    EXPECT_EQ(onDisk()[0]["turns"][0]["answer"], "OK.") << "the finished turn is saved";

    ask("a follow-up", r.chat);
    EXPECT_EQ(store().Get(r.chat)->chat.Turns.size(), 2u);
    // The title comes from the first question and stays the same when more are asked.
    EXPECT_EQ(store().Get(r.chat)->chat.Title, repeat("ท", 60));
}

TEST_F(ChatsTest, WhatTheTurnGivesTheAgent) {
    ::setenv("TESSARINE_DEBUG", "1", 1);
    std::string chat = ask("earlier question");
    // The engine answers "OK." by default, so this gives the earlier turn an answer that can be
    // recognised in the conversation text.
    store().edit(chat, lastTurn(chat).ID, [](Turn& t) { t.Answer = "earlier answer"; });
    // The runner copies here what the turn gave the agent, on the turn's own thread. The test
    // reads it after idle, when the runner has finished.
    struct Seen {
        AppStores* app;
        EnginePtr engine;
        std::vector<std::string> attachments;
        std::string hint, conversation, question;
        std::shared_ptr<Handles> h;
        bool debug;
        size_t earlier;
    } seen{};
    // Takes the place of the agent's own Run, so the test sees how the turn sets the agent up and
    // what it takes back, with no model involved.
    store().agentRunner = [&](Agent& a, const Ctx&, const std::string& q, const std::vector<Turn>& earlier,
                              const OnText& onAnswer) {
        seen = {a.app, a.engine, a.attachments, a.hint, a.conversation, q, a.h, a.debug, earlier.size()};
        a.step("search", "Looking");
        a.sources.push_back({"Src", "https://s.test/", ""});
        onAnswer("partial");
        a.files.push_back({"/docs/r.docx", "r.docx"});
        return replyText("final");
    };
    auto r = store().Send("  next  ", chat, {"/u/id/a.txt"}, "");
    ASSERT_TRUE(idle(r.chat));
    ::unsetenv("TESSARINE_DEBUG");
    EXPECT_EQ(seen.app, &app);
    EXPECT_EQ(seen.engine.get(), engine.get());
    EXPECT_EQ(seen.attachments, std::vector<std::string>{"/u/id/a.txt"});
    EXPECT_EQ(seen.hint, "");
    EXPECT_EQ(seen.question, "next");
    // The conversation holds the earlier turns alone. The new question is passed separately, with
    // its spaces trimmed.
    EXPECT_EQ(seen.conversation, "User: earlier question\nAssistant: earlier answer");
    EXPECT_EQ(seen.h, store().handlesFor(chat));
    EXPECT_TRUE(seen.debug);
    EXPECT_EQ(seen.earlier, 1u);
    Turn t = lastTurn(chat);
    EXPECT_EQ(t.Answer, "partial") << "the answer is what onAnswer set last, not Run's reply";
    ASSERT_EQ(t.Steps.size(), 1u);
    EXPECT_EQ(t.Steps[0].Icon, "search");
    ASSERT_EQ(t.Sources.size(), 1u);
    ASSERT_EQ(t.Files.size(), 1u) << "after Run the agent's files are stored";
}

TEST(Conversation, LastFourTurnsWithCutAnswers) {
    std::vector<Turn> turns(6);
    for (int i = 0; i < 6; i++) {
        turns[i].Question = "q" + std::to_string(i + 1);
        turns[i].Answer = "a" + std::to_string(i + 1);
    }
    // Index 3 is the question q4. Of the six turns the last four are used, so the text starts at
    // q3, and this answer is cut from 2000 to 1200 characters.
    turns[3].Answer = repeat("ข", 2000);
    // A failed turn still takes one of the four places. Its answer line stays empty, and the error
    // text is not passed on.
    turns[4].Answer = "";
    turns[4].Error = "failed";
    EXPECT_EQ(conversationText(turns), "User: q3\nAssistant: a3\n\nUser: q4\nAssistant: " + repeat("ข", 1200) +
                                           "\n\nUser: q5\nAssistant: \n\nUser: q6\nAssistant: a6");
    EXPECT_EQ(conversationText({}), "");
}

TEST_F(ChatsTest, MemoryCommandsAnswerAtOnce) {
    // The command may be in capitals, in Thai, or end in a colon. Spaces and colons around the
    // fact are stripped, the full-width colon included. "remember:" has nothing to store and
    // "remember me tomorrow" is no command, so both go to the model.
    struct Case {
        std::string question;
        std::string fact;  // "" when the model answers instead
        bool stored;
    } cases[] = {
        {"remember that I like green tea", "I like green tea", true},
        {"REMEMBER THAT   my dog is Max", "my dog is Max", true},
        {"จำไว้ว่า ฉันชื่อนิดนะ", "ฉันชื่อนิดนะ", true},
        {"จำไว้ ฉันชอบกาแฟดำ", "ฉันชอบกาแฟดำ", true},
        {"note: :：Boss is Noi :", "Boss is Noi", true},
        {"remember that abc", "abc", false},  // too short: the same acknowledgement
        {"remember:", "", false},
        {"remember me tomorrow", "", false},
    };
    for (const auto& c : cases) {
        // Memory is shared by all the cases, so it is emptied here; the counts below then belong
        // to this case alone.
        ASSERT_EQ(app.memory->Clear(), "");
        enginesMade = 0;
        auto r = store().Send(c.question, "", {}, "");
        ASSERT_TRUE(r.ok()) << c.question;
        if (c.fact.empty()) {
            ASSERT_TRUE(idle(r.chat));
            EXPECT_EQ(enginesMade, 1) << c.question;
            EXPECT_EQ(lastTurn(r.chat).Answer, "OK.");
            continue;
        }
        // Done before Send returned, without the model.
        EXPECT_FALSE(store().IsRunning(r.chat)) << c.question;
        Turn t = lastTurn(r.chat);
        EXPECT_TRUE(t.Done);
        EXPECT_EQ(t.Answer, "Noted. I'll keep that in mind from now on.");
        EXPECT_EQ(t.Model, "");
        EXPECT_EQ(enginesMade, 0) << c.question;
        auto items = app.memory->List();
        // The three letters "abc" get the same friendly answer as a stored fact, but nothing goes
        // into memory.
        if (c.stored) {
            ASSERT_EQ(items.size(), 1u) << c.question;
            EXPECT_EQ(items[0].Text, c.fact);
            // A fact the user asked to have remembered isn't marked as learned, unlike one the
            // learner picks up by itself.
            EXPECT_FALSE(items[0].Learned);
        } else {
            EXPECT_TRUE(items.empty());
        }
    }
}

TEST_F(ChatsTest, StopKeepsThePartialAnswerWithoutError) {
    // The first latch tells the test that the partial text has been sent. The second holds the
    // engine back after the stop, so the test can look at the chat while it is stopped but not yet
    // finished.
    support::Latch streaming, after;
    engine->fn = [&](const Ctx& ctx, const std::string&, const std::string&, const OnText& onText) {
        onText("Hello");
        // Each call passes the whole text so far, not just the new part, so the stored answer is
        // replaced and not appended to.
        onText("Hello wor");
        streaming.release();
        // Returns once Stop has ended the context. The engine then reports that as an error, which
        // the turn must not show to the user.
        ctx->wait();
        after.wait();
        return Reply{"Hello wor", *ctx->err()};
    };
    auto r = store().Send("say hello", "", {}, "");
    ASSERT_TRUE(streaming.wait());
    EXPECT_EQ(lastTurn(r.chat).Answer, "Hello wor");
    EXPECT_FALSE(lastTurn(r.chat).Done);
    EXPECT_TRUE(store().Get(r.chat)->Running);
    store().Stop(r.chat);
    EXPECT_TRUE(store().IsRunning(r.chat)) << "running until the work has stored its last changes";
    after.release();
    ASSERT_TRUE(idle(r.chat));
    Turn t = lastTurn(r.chat);
    EXPECT_EQ(t.Answer, "Hello wor");
    EXPECT_EQ(t.Error, "");
    EXPECT_TRUE(t.Done);
    // The key is missing altogether, not present with an empty text.
    EXPECT_FALSE(onDisk()[0]["turns"][0].contains("error"));
}

TEST_F(ChatsTest, EngineFailures) {
    const std::string notRunning =
        "The local AI (Ollama) is not running on this PC. Install it from https://ollama.com, then run:  ollama pull "
        "gemma4:e4b";
    // The model list cannot be had: the turn shows why, with no model label.
    store().engineMaker = [&](const Ctx&) -> Result<EnginePtr> { return fail(notRunning); };
    std::string chat = ask("hello");
    EXPECT_EQ(lastTurn(chat).Error, notRunning);
    EXPECT_EQ(lastTurn(chat).Model, "");

    // Stopped while the model list is being fetched: no error text, whatever the fetch gave back.
    support::Latch fetching;
    store().engineMaker = [&](const Ctx& ctx) -> Result<EnginePtr> {
        // Tells the test that the fetch has begun, so that Stop arrives during it and not before.
        // The function then fails with the same message as above, which this time must not be
        // shown.
        fetching.release();
        ctx->wait();
        return fail(notRunning);
    };
    ASSERT_TRUE(store().Send("hello again", chat, {}, "").ok());
    ASSERT_TRUE(fetching.wait());
    store().Stop(chat);
    ASSERT_TRUE(idle(chat));
    EXPECT_EQ(lastTurn(chat).Error, "");
    EXPECT_TRUE(lastTurn(chat).Done);

    // The writer fails midway: the text so far and the error stay.
    open();
    // The reopened store is back on the fixture's engineMaker. The turn therefore gets its engine
    // and its model label, and fails only while writing.
    engine->fn = [](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
        onText("Half");
        return Reply{"Half", Error::failed("HTTP 500: broken")};
    };
    chat = ask("write");
    EXPECT_EQ(lastTurn(chat).Answer, "Half");
    EXPECT_EQ(lastTurn(chat).Error, "HTTP 500: broken");
    EXPECT_EQ(lastTurn(chat).Model, "test-model (on this PC)");
}

// A turn starts while its question is still being written, and may end before that write: however
// the two saves meet, the file keeps the finished turn, never the question alone.
TEST_F(ChatsTest, TheFinishedTurnIsWhatStaysOnDisk) {
    // Failing at once makes the turn end almost as soon as it starts, which brings its save close
    // to that of the question. Twenty rounds give the two saves many chances to meet in either
    // order.
    store().engineMaker = [](const Ctx&) -> Result<EnginePtr> { return fail("no model here"); };
    for (int i = 0; i < 20; i++) {
        std::string chat = ask("quick " + std::to_string(i));
        Json saved = onDisk();
        ASSERT_TRUE(saved.is_array() && !saved.empty());
        EXPECT_EQ(saved[0]["id"], chat);
        ASSERT_EQ(saved[0]["turns"].size(), 1u);
        EXPECT_EQ(saved[0]["turns"][0]["done"], true);
        EXPECT_EQ(saved[0]["turns"][0]["error"], "no model here");
    }
}

TEST_F(ChatsTest, DraftsStayWhenTheWriterFailsOrTheUserStops) {
    support::Latch started;
    // Chooses how the runner ends: with an error of its own, or by waiting for Stop. It is atomic
    // because the test sets it while the runner reads it on the turn's thread.
    std::atomic<bool> waitForStop{false};
    store().agentRunner = [&](Agent& a, const Ctx& ctx, const std::string&, const std::vector<Turn>&,
                              const OnText& onAnswer) {
        // The draft is added before the answer text and long before the end, so it has to be kept
        // when the run returns an error.
        a.drafts.push_back({"acc1", "boss@x.test", "Report", "Dear boss", false});
        onAnswer("Here is a draft");
        if (waitForStop) {
            started.release();
            ctx->wait();
            return Reply{"Here is a draft", *ctx->err()};
        }
        return Reply{"Here is a draft", Error::failed("HTTP 500: writer broke")};
    };
    std::string chat = ask("draft a mail to my boss");
    Turn t = lastTurn(chat);
    ASSERT_EQ(t.Drafts.size(), 1u);
    EXPECT_EQ(t.Drafts[0].To, "boss@x.test");
    EXPECT_EQ(t.Error, "HTTP 500: writer broke");

    waitForStop = true;
    ASSERT_TRUE(store().Send("another draft", chat, {}, "").ok());
    ASSERT_TRUE(started.wait());
    store().Stop(chat);
    ASSERT_TRUE(idle(chat));
    t = lastTurn(chat);
    ASSERT_EQ(t.Drafts.size(), 1u);
    EXPECT_EQ(t.Error, "");
    EXPECT_EQ(onDisk()[0]["turns"][1]["drafts"][0]["subject"], "Report");
}

TEST_F(ChatsTest, LearningOnlyAfterAPlainSuccessfulTurn) {
    std::atomic<int> learned{0};
    std::atomic<bool> writerFails{false};
    engine->fn = [&](const Ctx&, const std::string& system, const std::string&, const OnText& onText) {
        // The same engine serves both the turn and the learner, and the system prompt tells the
        // two apart. Only learner calls are counted.
        if (system == kLearnerSystem) {
            learned++;
            return replyText(R"({"items": ["I work at a dental clinic"]})");
        }
        return writerFails ? Reply{"", Error::failed("HTTP 500")} : say(onText, "Hi!");
    };
    struct Case {
        const char* name;
        bool learns, fails, retry;
        int expected;
    } cases[] = {
        {"plain", true, false, false, 1},
        {"retry", true, false, true, 0},
        {"failed", true, true, false, 0},
        {"learning off", false, false, false, 0},
    };
    for (const auto& c : cases) {
        // Each case starts with a new store, as the one before ended by resetting it. Memory is
        // not reset, which matters for the last check of this test.
        open();
        learned = 0;
        writerFails = c.fails;
        updateSettings([&](Settings& s) { s.AILearns = c.learns; });
        std::string chat = ask("I work at a dental clinic, hello");
        if (c.retry) {
            // The first, plain turn learns; its retry must not.
            ASSERT_TRUE(eventually([&] { return learned == 1; }));
            // The count starts again here, so the expected 0 speaks for the retry alone. The wait
            // above is needed because the learner starts on its own once the turn is over, and
            // idle doesn't wait for it.
            learned = 0;
            auto r = store().Retry(chat, lastTurn(chat).ID);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.chat, chat);
            ASSERT_TRUE(idle(chat));
            // A retry adds a new turn with the same question and leaves the first one in place.
            EXPECT_EQ(store().Get(chat)->chat.Turns.size(), 2u);
            EXPECT_EQ(lastTurn(chat).Question, "I work at a dental clinic, hello");
        }
        app.chats.reset();  // waits for any learner
        // Read once the store has ended, so a learner that started late would still be counted.
        EXPECT_EQ(learned, c.expected) << c.name;
    }
    // The same fact was learned twice, in the plain case and in the first turn of the retry case,
    // yet it is stored once.
    EXPECT_EQ(app.memory->List().size(), 1u);
    EXPECT_TRUE(app.memory->List()[0].Learned);
}

TEST_F(ChatsTest, RetryOfWhatDoesNotExist) {
    std::string chat = ask("question");
    // One pair has an unknown chat, the other a known chat with an unknown turn. Both get the same
    // error.
    for (auto [c, t] : {std::pair<std::string, std::string>{"nope", "x"}, {chat, "nope"}}) {
        auto r = store().Retry(c, t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err->text, "not found");
    }
}

TEST_F(ChatsTest, TheLearnerHasItsOwnTimeLimit) {
    std::atomic<int> kind{-1};
    engine->fn = [&](const Ctx& ctx, const std::string& system, const std::string&, const OnText& onText) {
        if (system != kLearnerSystem) return say(onText, "Hi!");
        // The learner's call never ends by itself, so it returns only when its context does. The
        // kind of error then tells a time limit from a stop.
        ctx->wait();
        kind = int(ctx->err()->kind);
        return Reply{"", *ctx->err()};
    };
    // Set before the question is sent, so the learner that follows the turn already runs under the
    // short limit.
    store().learnLimit = 100ms;
    std::string chat = ask("My name is Somchai and I sell rice");
    store().Stop(chat);  // the turn is over; stopping the chat does not reach the learner
    EXPECT_TRUE(eventually([&] { return kind != -1; }));
    EXPECT_EQ(kind, int(Error::Kind::TimedOut));
}

TEST_F(ChatsTest, DeleteStopsARunningTurn) {
    support::Latch streaming;
    engine->fn = [&](const Ctx& ctx, const std::string&, const std::string&, const OnText& onText) {
        onText("part");
        streaming.release();
        ctx->wait();
        return Reply{"part", *ctx->err()};
    };
    auto r = store().Send("long one", "", {}, "");
    ASSERT_TRUE(streaming.wait());
    EXPECT_EQ(store().Delete(r.chat), "");
    EXPECT_FALSE(store().Get(r.chat)) << "gone at once";
    EXPECT_TRUE(store().List("").empty());
    EXPECT_TRUE(idle(r.chat));
    // The stopped turn still had its last changes to store when the chat was deleted. They must
    // not bring the chat back into the file.
    EXPECT_TRUE(onDisk().empty());
    EXPECT_FALSE(store().AnyRunning());
}

TEST_F(ChatsTest, ChatsAnswerAtTheSameTimeAndTheStoreEndsThemAtItsEnd) {
    // Neither call returns before its context ends, so the count reaches 2 only if both chats are
    // being answered at the same time.
    std::atomic<int> waiting{0};
    engine->fn = [&](const Ctx& ctx, const std::string&, const std::string&, const OnText&) {
        waiting++;
        ctx->wait();
        return Reply{"", *ctx->err()};
    };
    auto a = store().Send("one", "", {}, "");
    auto b = store().Send("two", "", {}, "");
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    EXPECT_TRUE(store().IsRunning(a.chat));
    EXPECT_TRUE(store().IsRunning(b.chat));
    EXPECT_TRUE(store().AnyRunning());
    auto t0 = std::chrono::steady_clock::now();
    // Both engines are still waiting, so the store has to stop them itself. If it merely waited
    // for them, this call would never return.
    app.chats.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The saved turns are done and carry no error.
    for (const auto& c : onDisk()) {
        EXPECT_TRUE(c["turns"][0]["done"].get<bool>());
        EXPECT_FALSE(c["turns"][0].contains("error"));
    }
}

// ---- the chat view's cached answer ----

// The route's answer as it was made before the cache: Get's copy encoded whole.
std::string uncachedReply(ChatStore& s, const std::string& id) {
    auto v = s.Get(id);
    return v ? encodeJSON(Json{{"ok", true}, {"chat", toJson(*v)}}) + "\n" : "";
}

TEST_F(ChatsTest, CachedViewFollowsEveryChange) {
    // Escapes, Thai, invalid UTF-8 and the optional keys, so the joined pieces meet every encoder rule.
    writeFile("[" +
              chatJson("c", "ชื่อ <b> & co", "2026-12-07T10:00:00+07:00",
                       turnJson("t1", "q1", "a1 \\u2028 <x>") + "," + turnJson("t2", "q2", "a2")) +
              "," + chatJson("d", "Other", "2026-12-06T10:00:00+07:00", turnJson("u", "q", "a")) + "]");
    engine->fn = [](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
        return say(onText, "retried \xff answer");
    };
    // Compares byte for byte, so revision, running state and key order all have to match. The tag
    // names the step after which the two differed.
    auto same = [&](const std::string& id, const char* after) {
        auto got = store().viewReply(id);
        ASSERT_TRUE(got) << after;
        EXPECT_EQ(*got, uncachedReply(store(), id)) << after;
    };
    same("c", "load");
    struct Case {
        const char* name;
        std::function<void(ChatStore&)> op;
    } cases[] = {
        {"edit",
         [](ChatStore& s) {
             s.edit("c", "t2", [](Turn& t) {
                 t.Answer = "edited";
                 t.Drafts = {{"a", "b", "c", "d", false}};
             });
         }},
        {"edit of the other chat", [](ChatStore& s) { s.edit("d", "u", [](Turn& t) { t.Answer = "x"; }); }},
        {"rename", [](ChatStore& s) { EXPECT_EQ(s.Rename("c", "New name"), ""); }},
        {"rate", [](ChatStore& s) { s.Rate("c", "t1", -1); }},
        {"finish", [](ChatStore& s) { s.finish("c", "t1"); }},
        {"retry",
         [this](ChatStore& s) {
             s.Retry("c", "t1");
             idle("c");
         }},
        {"post elsewhere", [](ChatStore& s) { s.Post("Briefing", "q", "a"); }},
    };
    for (const auto& c : cases) {
        // Keeps the earlier answer alive, so its text can still be compared after the change has
        // replaced it in the store.
        auto before = store().viewReply("c");
        c.op(store());
        same("c", c.name);
        same("d", c.name);
        // Asked again without a change: the very same answer.
        EXPECT_EQ(store().viewReply("c"), store().viewReply("c")) << c.name;
        // A change to another chat must leave this one's answer as it was, so those two cases are
        // left out. In the others the new revision alone is enough to make the text differ.
        if (std::string(c.name) != "edit of the other chat" && std::string(c.name) != "post elsewhere") {
            EXPECT_NE(*before, *store().viewReply("c")) << c.name << " must show the new state";
        }
    }

    EXPECT_EQ(store().Delete("c"), "");
    EXPECT_EQ(store().viewReply("c"), nullptr);
    same("d", "delete");

    // After a restart the revisions start again from 0; nothing cached survives.
    auto d = *store().viewReply("d");
    open();
    same("d", "restart");
    // Chat d was edited above, so its revision had risen before the restart. The revision is part
    // of the answer, so the text has to change even where the chat is the same.
    EXPECT_NE(*store().viewReply("d"), d);
    EXPECT_EQ(store().viewReply("nope"), nullptr);
}

TEST_F(ChatsTest, PollersDuringAStreamSeeWhatTheUncachedEncoderGives) {
    // A long chat whose last turn streams many pieces while two pollers read it.
    std::string turns;
    for (int i = 0; i < 40; i++)
        turns += (i ? "," : "") + turnJson("t" + std::to_string(i), "q", repeat("answer <&> ", 50));
    writeFile("[" + chatJson("c", "Long", "2026-12-07T10:00:00+07:00", turns) + "]");
    // Keeps the stream from starting until both pollers have been started, so they see it from its
    // beginning.
    support::Latch go;
    engine->fn = [&](const Ctx&, const std::string&, const std::string&, const OnText& onText) {
        go.wait();
        std::string soFar;
        for (int i = 0; i < 400; i++) {
            soFar += "piece " + std::to_string(i) + " ";
            onText(soFar);
            // A short pause after every twentieth piece, twenty in all, gives the pollers time to
            // see the answer at many different lengths.
            if (i % 20 == 0) std::this_thread::sleep_for(1ms);
        }
        return Reply{soFar, std::nullopt};
    };
    ASSERT_TRUE(store().Send("stream", "c", {}, "").ok());
    std::atomic<bool> done{false};
    std::atomic<int> compared{0}, mismatched{0};
    auto poller = [&] {
        // Each poller keeps its own length, because the two may see the same state at different
        // moments.
        size_t lastLen = 0;
        while (!done) {
            auto a = store().viewReply("c");
            // Encoded between two cached reads. A change may come in between, so ref can be
            // compared only when both reads gave the same shared answer.
            std::string ref = uncachedReply(store(), "c");
            auto b = store().viewReply("c");
            ASSERT_TRUE(a && b);
            // The same shared answer before and after means nothing changed in between.
            if (a == b) {
                compared++;
                if (*a != ref) mismatched++;
            }
            // The streamed answer never gets shorter for one poller.
            auto j = parseJSON(*b);
            ASSERT_TRUE(j);
            // Send returned before the pollers started, so the last turn is the one being streamed
            // in every answer they read.
            size_t len = (*j)["chat"]["turns"].back()["answer"].get<std::string>().size();
            EXPECT_GE(len, lastLen);
            lastLen = len;
        }
    };
    std::thread p1(poller), p2(poller);
    go.release();
    EXPECT_TRUE(idle("c"));
    // On a loaded machine the pollers may first find two equal views only once the stream has ended.
    EXPECT_TRUE(support::eventually([&] { return compared.load() > 0; }));
    // Set only after at least one comparison was made, since otherwise the zero mismatches below
    // would prove nothing.
    done = true;
    p1.join();
    p2.join();
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(*store().viewReply("c"), uncachedReply(store(), "c"));
    // The engine passes the whole text each time, so the finished answer still begins with the
    // first piece.
    EXPECT_EQ(lastTurn("c").Answer.substr(0, 8), "piece 0 ");
}

}  // namespace
