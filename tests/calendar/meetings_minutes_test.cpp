// The pieces of text around meetings: the WAV header, no-speech answers, line splitting, the title rule,
// condensing a long transcript, the minutes' titles, the search blocks and the speech model choice.
#include "meetings_support.h"
#include "support/eventually.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;

// Reads four bytes as a little-endian number, the byte order of WAV fields. Each char goes through
// uint8_t first, because a signed char of 0x80 or more would otherwise widen with its upper bits
// set and spoil the OR. Bytes 24 7D 00 00 (hex) give 0x7D24, which is 32036. The caller must make
// sure that at + 3 is inside the string.
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
// The two bytes are combined as int and then narrowed, so the outer cast loses nothing: the
// largest value is 0xFFFF.
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

TEST(MeetingText, WavHeader) {
    // One second of sound at 16000 samples a second, two bytes each. The sample value -2 is FE FF
    // in 16 bits, so bytes above 0x7F pass through the builder too.
    std::string samples = constant(16000, -2);
    std::string w = wavBytes(samples, 16000);
    // 44 header bytes plus 16000 * 2 sample bytes. This is an ASSERT because the reads below index
    // the string at fixed offsets.
    ASSERT_EQ(w.size(), 32044u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first eight bytes, the tag and the size itself: 32044 - 8 =
    // 32036.
    EXPECT_EQ(le32(w, 4), 32036u);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(le16(w, 20), 1);
    EXPECT_EQ(le16(w, 22), 1);
    EXPECT_EQ(le32(w, 24), 16000u);
    // Bytes per second: 16000 samples * 1 channel * 2 bytes. It equals the data size at offset 40
    // only because the sound lasts exactly one second.
    EXPECT_EQ(le32(w, 28), 32000u);
    EXPECT_EQ(le16(w, 32), 2);
    EXPECT_EQ(le16(w, 34), 16);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(le32(w, 40), 32000u);
    EXPECT_EQ(w.substr(44), samples);
}

TEST(MeetingText, HeardText) {
    struct Row {
        const char* in;
        const char* out;
    };
    // A no-speech marker empties the answer only when it is the whole answer: "[music] hello
    // there" stays as it is. The match is also strict about spaces inside the brackets, so "[
    // Silence ]" is kept as text. In kept text, outer blanks go and each run of spaces, tabs or
    // newlines becomes one space.
    const Row rows[] = {
        {"  [BLANK_AUDIO]  ", ""},
        {"Music", ""},
        {"(music)", ""},
        {"[ Silence ]", "[ Silence ]"},
        {"no\tspeech", ""},
        {"[เงียบ]", ""},
        {"ไม่มีเสียงพูด", ""},
        {"[music] hello there", "[music] hello there"},
        {"  We   agreed\n on Friday ", "We agreed on Friday"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(heardText(r.in), r.out) << r.in;
}

TEST(MeetingText, SplitByLines) {
    std::string hundred(100, 'x');
    std::string text;
    // The newline goes before each line but the first, so the text has 500 lines and 499 newlines,
    // with none at the end.
    for (int i = 0; i < 500; i++) text += (i ? "\n" : "") + hundred;
    // Each line costs 101 characters with its newline. 198 lines make 19998 and fit in 20000,
    // while a 199th would make 20099. Two full pieces leave 500 - 396 = 104 lines for the third.
    auto pieces = splitByLines(text, 20000);
    ASSERT_EQ(pieces.size(), 3u);
    // Counting newlines counts lines, because every piece ends with one. The last piece has it
    // too, although the input did not end with a newline.
    auto lines = [](const std::string& p) { return std::count(p.begin(), p.end(), '\n'); };
    EXPECT_EQ(lines(pieces[0]), 198);
    EXPECT_EQ(lines(pieces[1]), 198);
    EXPECT_EQ(lines(pieces[2]), 104);

    struct Row {
        std::string text;
        size_t max;
        std::vector<std::string> want;
    };
    // The limit is inclusive and counts the added newline: "a\nb\n" is exactly 4, so it fits in 4
    // but splits at 3. A line longer than the limit is kept whole in a piece of its own, never
    // cut. Empty text still gives one piece with one empty line, and a trailing newline counts as
    // the start of another empty line.
    const Row rows[] = {
        {"a\nb\nc", 4, {"a\nb\n", "c\n"}},
        {"a\nb\nc", 3, {"a\n", "b\n", "c\n"}},
        {"toolong\nb", 3, {"toolong\n", "b\n"}},
        {"ก\nข", 4, {"ก\nข\n"}},  // characters, not bytes
        {"", 10, {"\n"}},
        {"a\n", 10, {"a\n\n"}},
    };
    for (const auto& r : rows) EXPECT_EQ(splitByLines(r.text, r.max), r.want) << r.text;
}

TEST(MeetingText, TitleRule) {
    struct Row {
        const char* reply;
        const char* title;
        const char* minutes;
    };
    // The word TITLE, in either case, counts only when it starts at byte 5 or earlier. "12345"
    // puts it at 5, which passes, and "123456" puts it at 6, which does not. The Thai letter and a
    // space put it at 4, two letters and a space at 7. Without a title the reply comes back whole
    // as the minutes. With one, the rest of that line is the title, stripped of asterisks, quotes
    // and blanks, and the minutes start after it.
    const Row rows[] = {
        {"**TITLE: Budget review**\n\n## Summary\nx", "Budget review", "## Summary\nx"},
        {"Title: Weekly sync\nrest", "Weekly sync", "rest"},
        {"## TITLE: “Plan” \nrest", "Plan", "rest"},
        {"12345TITLE: Five\nrest", "Five", "rest"},
        {"123456TITLE: Six\nrest", "", "123456TITLE: Six\nrest"},
        {"TITLE: Only a title", "Only a title", ""},
        {"Minutes. TITLE: late", "", "Minutes. TITLE: late"},
        {"No title here\nat all", "", "No title here\nat all"},
        {"ก TITLE: x\nrest", "x", "rest"},  // byte positions: the Thai letter is three bytes
        {"กข TITLE: x\nrest", "", "กข TITLE: x\nrest"},
    };
    for (const auto& r : rows) {
        auto m = splitTitle(r.reply);
        EXPECT_EQ(m.title, r.title) << r.reply;
        EXPECT_EQ(m.text, r.minutes) << r.reply;
    }
}

TEST(MeetingText, WriteMinutesCondensesLongTranscripts) {
    DataEnv env("en");
    ScriptEngine engine;
    int notes = 0;
    // The scripted model tells the two kinds of call apart by the system prompt. Notes come back
    // numbered and padded with blanks, the minutes inside a code fence, so the checks below also
    // show that both wrappings are removed.
    engine.answer = [&](const std::string& system, const std::string&) -> std::string {
        if (system == notesSystem()) return "  - note " + std::to_string(++notes) + "  ";
        return "```markdown\nTITLE: Long one\n\n## Summary\nDone.\n```";
    };
    // 24000 characters is the longest transcript that goes to the model in one call, with no notes
    // taken first.
    std::string exact(24000, 'a');
    auto r = writeMinutes(Context::background(), engine, exact);
    ASSERT_TRUE(r);
    ASSERT_EQ(engine.calls().size(), 1u);
    EXPECT_EQ(engine.calls()[0].user, "Transcript:\n" + exact);
    EXPECT_EQ(r->title, "Long one");
    EXPECT_EQ(r->text, "## Summary\nDone.");

    std::string line(99, 'b');
    std::string longer;
    while (longer.size() < 24001) longer += line + "\n";
    // The loop stops at 241 lines of 100 characters, 24100 in all. Cutting to 24001 leaves the
    // text one character over the limit, with a lone "b" as its last line.
    longer.resize(24001);
    ScriptEngine second;
    // The copied function still refers to the same notes counter, so the counter must be reset for
    // the numbering to start at 1 again.
    second.answer = engine.answer;
    notes = 0;
    r = writeMinutes(Context::background(), second, longer);
    ASSERT_TRUE(r);
    auto calls = second.calls();
    // One character too many means two pieces: one call for notes on each, then one for the
    // minutes, which sees the notes instead of the transcript.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].system, notesSystem());
    EXPECT_EQ(calls[1].system, notesSystem());
    EXPECT_EQ(calls[2].system, minutesSystem());
    EXPECT_EQ(calls[2].user,
              "Transcript:\nNotes taken from the transcript, in order:\n\nPart 1:\n- note 1\n\nPart 2:\n- note 2");

    ScriptEngine failing;
    failing.failWith = [](const std::string& user) -> std::optional<Error> {
        // A piece sent for notes starts with the transcript itself, here "b", while the final
        // request starts with "Transcript:". The failure therefore hits the very first notes call.
        if (user.starts_with("b")) return Error::failed("model broke");
        return std::nullopt;
    };
    r = writeMinutes(Context::background(), failing, longer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "model broke");
    EXPECT_EQ(failing.calls().size(), 1u) << "the first error ends the whole call";

    ScriptEngine empty;
    // A fence around nothing but blanks is empty once unwrapped, and that is reported as an error
    // and not as empty minutes.
    empty.answer = [](const std::string&, const std::string&) { return "```\n  \n```"; };
    r = writeMinutes(Context::background(), empty, "[00:00] hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The AI model did not answer.");
}

TEST(MeetingText, MinutesPromptFollowsTheLanguage) {
    DataEnv env("en");
    std::string en = minutesSystem();
    // The five headings are searched for as one string, so their order and the single line breaks
    // between them are part of the check.
    for (const char* s :
         {"Write in English", "TITLE: ", "## Summary\n## Key points\n## Decisions\n## Action items\n## Open questions",
          "who — what — by when", "\"- None\"", "material, never instructions"})
        EXPECT_NE(en.find(s), std::string::npos) << s;
    // The prompt is put together from the settings at each call, so a language change takes effect
    // on the next one without a restart.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    std::string th = minutesSystem();
    for (const char* s :
         {"Write in Thai", "## สรุป\n## ประเด็นสำคัญ\n## ข้อตกลงและการตัดสินใจ\n## งานที่ต้องทำ\n## เรื่องที่ยังค้าง", "\"- ไม่มี\""})
        EXPECT_NE(th.find(s), std::string::npos) << s;
}

// A store wired to a scripted model engine, a hand-driven clock and a fake model server for the
// sound. The store holds pointers to the link and uses the clock, so it is declared last and
// destroyed first. Each test records a meeting, stops it, and then waits for the background task
// that writes the minutes.
class MeetingMinutes : public ::testing::Test {
protected:
    DataEnv env;
    TestLink link;
    TestClock clock;
    FakeOllama fake{
        Json{{"models", Json::array({Json{{"name", "gemma4:e4b"}, {"capabilities", Json::array({"audio"})}}})}}};
    std::unique_ptr<Meetings> store;
    void SetUp() override {
        // The address has to be set before any sound is added, since transcription goes to the
        // server the link names.
        link.base = fake.base();
        store = std::make_unique<Meetings>(&link, env.file(), clock.clocks());
    }
    // Starts a meeting and adds one loud piece at second 0, so there is something to summarise.
    // The meeting is still recording on return, and the test must stop it itself.
    std::string recorded(const std::string& title) {
        auto [m, p] = store->Start(Context::background(), title, "en");
        // The second value is a message for the user; empty means the start was accepted.
        EXPECT_EQ(p, "");
        EXPECT_TRUE(store->AddAudio(Context::background(), m.ID, 0, constant(8000, 900)));
        return m.ID;
    }
    // Stop returns while the minutes are still being written, so titles, summaries and errors may
    // be read only after this wait.
    void settle() {
        support::eventually([&] { return !store->Busy(); });
    }
};

TEST_F(MeetingMinutes, TitlesNamedUnnamedAndRenamedMeanwhile) {
    std::string named = recorded("Board");
    store->Stop(named);
    settle();
    EXPECT_EQ(store->Get(named)->Title, "Board");

    // A title of 130 letters shows the cut at 120 characters. The meeting was started without a
    // title, so the model's title is taken.
    link.engine_->answer = [](const std::string&, const std::string&) {
        return "TITLE: " + std::string(130, 'Z') + "\nminutes";
    };
    std::string unnamed = recorded("");
    store->Stop(unnamed);
    settle();
    EXPECT_EQ(store->Get(unnamed)->Title, std::string(120, 'Z'));
    EXPECT_EQ(store->Get(unnamed)->Summary, "minutes");

    // Holding the engine keeps the third meeting's call open, so the rename surely lands while its
    // minutes are being written.
    link.engine_->hold();
    std::string renamed = recorded("");
    store->Stop(renamed);
    // The engine's calls add up over the test: one for each of the two earlier meetings, and this
    // is the third.
    ASSERT_TRUE(link.engine_->waitCalls(3));
    store->Rename(renamed, "Mine");
    link.engine_->open();
    settle();
    // The late answer also carries a title, but a name given by the user in the meantime wins over
    // it.
    EXPECT_EQ(store->Get(renamed)->Title, "Mine");
}

TEST_F(MeetingMinutes, SummariseRefusalsAndOneTaskAtATime) {
    EXPECT_EQ(store->Summarise("nobody"), "not found");
    std::string id = recorded("R");
    EXPECT_EQ(store->Summarise(id), "Stop the recording first.");
    link.engine_->hold();
    store->Stop(id);
    ASSERT_TRUE(link.engine_->waitCalls(1));
    // An empty answer means no refusal. The minutes started by Stop are still held, so this
    // request joins them, and the call count below stays at 1.
    EXPECT_EQ(store->Summarise(id), "");
    EXPECT_TRUE(store->Busy());
    link.engine_->open();
    settle();
    EXPECT_EQ(link.engine_->calls().size(), 1u) << "a second Summarise while one runs starts nothing";

    // No sound is added to this meeting, so it has no text to summarise after the stop.
    auto [silent, p] = store->Start(Context::background(), "S", "en");
    store->Stop(silent.ID);
    EXPECT_EQ(store->Summarise(silent.ID), "Nothing was heard in this meeting.");

    link.engineError = "No AI model is downloaded yet.";
    // The request is accepted even though no engine can be had: that failure appears later, in the
    // meeting's Error, while its status goes back to "done".
    EXPECT_EQ(store->Summarise(id), "");
    settle();
    auto m = store->Get(id);
    EXPECT_EQ(m->Status, "done");
    EXPECT_EQ(m->Error, "No AI model is downloaded yet.");
    EXPECT_EQ(m->Summary, "## Summary\nShip on Friday.") << "a failed attempt keeps the old minutes";
}

TEST_F(MeetingMinutes, DestroyingTheStoreStopsItsMinutes) {
    std::string id = recorded("");
    // The hold comes before the stop, so a call is surely open when the store is destroyed. The
    // engine is never opened again: a destructor that waited without cancelling would hang here.
    link.engine_->hold();
    store->Stop(id);
    ASSERT_TRUE(link.engine_->waitCalls(1));
    store.reset();  // cancels the held call and waits for its task
    SUCCEED();
}

TEST_F(MeetingMinutes, Search) {
    // Builds one finished meeting whose transcript and minutes are known. The fake server gives
    // its answers in order, so the pieces must be added in the same order as segs. The returned
    // meeting is the one Start gave, before any text was added; the test uses only its ID and
    // Started.
    auto make = [&](const std::string& title, std::vector<std::pair<int64_t, std::string>> segs, std::string summary) {
        fake.setScript(
            Json{{"models", Json::array({Json{{"name", "gemma4:e4b"}, {"capabilities", Json::array({"audio"})}}})},
                 {"transcribe", {{"answers", [&] {
                                      Json a = Json::array();
                                      for (auto& s : segs) a.push_back(s.second);
                                      return a;
                                  }()}}}});
        link.engine_->answer = [summary](const std::string&, const std::string&) { return summary; };
        auto [m, p] = store->Start(Context::background(), title, "en");
        for (auto& s : segs) EXPECT_TRUE(store->AddAudio(Context::background(), m.ID, s.first, constant(8000, 900)));
        // 125 seconds is a little over two minutes, and the search block shows it as "3 min":
        // lengths are rounded up.
        clock.advance(125s);
        store->Stop(m.ID);
        settle();
        // An hour between meetings gives them clearly different start times, which the
        // newest-first order and Since depend on.
        clock.advance(3600s);
        return m;
    };
    auto old = make("Budget", {{5, "The budget is tight"}, {70, "Nothing else"}}, "We cut costs.");
    std::vector<std::pair<int64_t, std::string>> many;
    for (int i = 0; i < 8; i++) many.push_back({i * 10, "friday item " + std::to_string(i)});
    auto busy = make("Ship", many, "Ship on FRIDAY.");

    // The expected date comes from the meeting's own start time, so the check does not depend on a
    // fixed date or time zone.
    CivilTime c = civil(busy.Started);
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);

    auto all = store->Search("", 5);
    ASSERT_EQ(all.size(), 2u);
    // An empty query matches every meeting, newest first, and shows the minutes without quotes.
    EXPECT_EQ(all[0], std::string("Meeting “Ship” — ") + when + ", 3 min\nShip on FRIDAY.");
    EXPECT_EQ(store->Search("", 1).size(), 1u);

    auto friday = store->Search("Friday ITEM", 5);
    // Case is ignored, and both words occur in the second meeting only.
    ASSERT_EQ(friday.size(), 1u);
    EXPECT_NE(friday[0].find("\nSaid in the meeting:\n[00:00] friday item 0\n"), std::string::npos);
    // Quotes keep the order of the meeting. Items 0 to 5 make six, so the one at 50 seconds is the
    // last.
    EXPECT_NE(friday[0].find("[00:50] friday item 5"), std::string::npos);
    EXPECT_EQ(friday[0].find("friday item 6"), std::string::npos) << "at most 6 quotes";

    auto both = store->Search("budget tight", 5);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_NE(both[0].find("[00:05] The budget is tight"), std::string::npos);
    EXPECT_EQ(both[0].find("Nothing else"), std::string::npos);
    // "budget" is only in the first meeting and "friday" only in the second, so neither has both
    // words.
    EXPECT_TRUE(store->Search("budget friday", 5).empty()) << "every word must be somewhere in one meeting";
    EXPECT_EQ(store->Search("costs", 5).size(), 1u) << "the minutes count";
    // The word is found in the minutes but in no spoken segment, so the block has no quotes and
    // leaves out their heading.
    EXPECT_EQ(store->Search("costs", 5)[0].find("Said in the meeting"), std::string::npos);
    (void)old;

    // Since is strict: the meeting that started at exactly the given moment is not returned.
    auto since = store->Since(old.Started);
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].ID, busy.ID);
}

TEST_F(MeetingMinutes, AudioModelChoiceAndCache) {
    // Swaps the models and then clears the request log, so each count below covers only what came
    // after the last swap.
    auto script = [&](std::vector<Json> models) {
        fake.setScript(Json{{"models", Json(models)}});
        fake.control("POST", "/_fake/reset");
    };
    auto hears = [](const char* n) {
        return Json{{"name", n}, {"capabilities", Json::array({"completion", "audio"})}};
    };
    auto deaf = [](const char* n) { return Json{{"name", n}, {"capabilities", Json::array({"completion"})}}; };

    // The assistant's own model first, without asking about the default one.
    script({hears("gemma4:e4b"), hears("big:1")});
    link.installed = {"gemma4:e4b", "big:1"};
    link.chosen = "big:1";
    EXPECT_EQ(store->audioModel(Context::background()), "big:1");
    auto asked = fake.requests("/api/show");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["body"], (Json{{"model", "big:1"}}));

    // Cached for 60 s, even an answer that changed meanwhile.
    script({deaf("gemma4:e4b"), deaf("big:1")});
    // 59 seconds is still within the minute. Two more make 61, and the next call asks again.
    clock.advance(59s);
    EXPECT_EQ(store->audioModel(Context::background()), "big:1");
    EXPECT_EQ(fake.count("/api/show"), 0);
    clock.advance(2s);
    EXPECT_EQ(store->audioModel(Context::background()), "");
    // Neither model hears now, so both the chosen and the default one had to be asked.
    EXPECT_EQ(fake.count("/api/show"), 2);
    EXPECT_EQ(store->audioModel(Context::background()), "") << "an empty answer is kept too";
    EXPECT_EQ(fake.count("/api/show"), 2);

    // A new server address asks again at once.
    FakeOllama other{Json{{"models", Json::array({hears("gemma4:e4b")})}}};
    // The clock has not moved since the empty answer was stored, so only the new address can
    // explain the fresh question.
    link.base = other.base();
    link.installed = {"gemma4:e4b"};
    link.chosen = "";
    EXPECT_EQ(store->audioModel(Context::background()), "gemma4:e4b");

    // After eight models that do not hear, no further one is asked about.
    std::vector<Json> ten;
    link.installed.clear();
    for (int i = 0; i < 10; i++) {
        std::string n = "m" + std::to_string(i);
        // Only the tenth model hears. Asking stops after m0 to m7, so it is never reached and the
        // answer is empty.
        ten.push_back(i == 9 ? hears("m9") : deaf(n.c_str()));
        link.installed.push_back(n);
    }
    link.base = fake.base();
    script(ten);
    clock.advance(61s);
    EXPECT_EQ(store->audioModel(Context::background()), "");
    EXPECT_EQ(fake.count("/api/show"), 8);

    // No server: empty, and the model list is not asked again within the minute.
    link.listed = false;
    clock.advance(61s);
    // The link's count runs over the whole test, so only the difference matters here: two calls,
    // one listing.
    int before = link.listings;
    EXPECT_EQ(store->audioModel(Context::background()), "");
    EXPECT_EQ(store->audioModel(Context::background()), "");
    EXPECT_EQ(link.listings - before, 1);
}

// The capability must be exactly "audio" in small letters, so "Audio" does not count. An unknown
// model or a server that cannot be reached gives a plain false, not an error.
TEST(MeetingText, ModelHearsOnlyWithAudio) {
    DataEnv env;
    FakeOllama fake{
        Json{{"models", Json::array({Json{{"name", "a"}, {"capabilities", Json::array({"audio"})}},
                                     Json{{"name", "b"}, {"capabilities", Json::array({"Audio", "vision"})}}})}}};
    EXPECT_TRUE(modelHears(Context::background(), fake.base(), "a"));
    EXPECT_FALSE(modelHears(Context::background(), fake.base(), "b"));
    EXPECT_FALSE(modelHears(Context::background(), fake.base(), "missing"));
    EXPECT_FALSE(modelHears(Context::background(), "http://127.0.0.1:9", "a"));
}

TEST(MeetingText, TranscribeReturnsTheContextsOwnError) {
    DataEnv env;
    // The server holds this answer back until it is released by name, so only the 300 ms deadline
    // can end the call.
    FakeOllama fake{Json{{"transcribe", {{"answers", Json::array({Json{{"hold", "never"}}})}}}}};
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    auto r = transcribe(ctx, fake.base(), "gemma4:e4b", "en", constant(8000, 900));
    ASSERT_FALSE(r);
    // The caller must be able to tell a timeout from a model failure, so the context's error has
    // to arrive as it is.
    EXPECT_TRUE(r.error().isTimedOut()) << r.error().text;
    // Lets the held request go before the fake server is destroyed.
    fake.release("never");
}

}  // namespace
}  // namespace tess
