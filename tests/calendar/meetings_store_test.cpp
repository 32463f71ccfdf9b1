// The meeting store against the fake Ollama: starting, the acceptance rule, pieces late and out of
// order, failures, stopping with pieces still being heard, deleting, loading, searching and saving.
#include <future>
#include <limits>

#include "meetings_support.h"
#include "support/eventually.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;

// Lists one model with the audio capability, which is what lets Start accept a meeting. The
// transcribe part is added only when a test gives one; without it the fake answers with its own
// default text, such as "heard 8000 samples lang th", which several tests compare.
Json hearingScript(Json transcribe = Json::object()) {
    Json s = {{"models",
               Json::array({Json{{"name", "gemma4:e4b"}, {"capabilities", Json::array({"completion", "audio"})}}})}};
    if (!transcribe.empty()) s["transcribe"] = std::move(transcribe);
    return s;
}

// The store's file system: writes pass through unless held (until let go) or failing.
class Disk {
public:
    // The returned function keeps a pointer to this Disk, so the Disk must outlive the store that
    // writes through it.
    Meetings::Writer writer() {
        return [this](const std::string& path, std::span<const std::string_view> parts) -> Status {
            std::unique_lock lk(mu_);
            if (holding_) {
                // Counted before the wait and announced at once, so that waitHeld can tell a test
                // that a save has reached this point and is stuck here.
                held_++;
                cv_.notify_all();
                // Bounded, so a store that blocks its readers fails its test instead of hanging it.
                cv_.wait_for(lk, 60s, [&] { return !holding_; });
                held_--;
            }
            // Looked at after the hold, so a write that was held can still be made to fail. A
            // failing write returns before the file is touched, which leaves the old content in
            // place.
            if (failing_) return fail("disk full");
            // Let go of before the real write, so that hold, letGo, failing and waitHeld do not
            // have to wait for the file system.
            lk.unlock();
            return writeFileAtomic(path, parts, 0600);
        };
    }
    void hold() { set(holding_, true); }
    void letGo() { set(holding_, false); }
    void failing(bool on) { set(failing_, on); }
    // Waits until a write is being held.
    bool waitHeld() {
        std::unique_lock lk(mu_);
        // The count is checked before sleeping, so a write that was held before this call is seen
        // too. After 30 s without one the result is false.
        return cv_.wait_for(lk, 30s, [&] { return held_ > 0; });
    }

private:
    // Flags change under the same mutex the writer waits with, and the notify wakes a held writer
    // so it looks at holding_ again. Without it letGo would take effect only when the 60 s limit
    // ran out.
    void set(bool& flag, bool on) {
        std::lock_guard lk(mu_);
        flag = on;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false, failing_ = false;
    int held_ = 0;
};

// Runs a real Meetings store with its surroundings replaced: the model server is a fake process,
// the disk can be held or made to fail, and time moves only when a test advances it. The store has
// pointers into link, clock and disk, so it is declared last and therefore destroyed first.
class MeetingStore : public ::testing::Test {
protected:
    DataEnv env;
    Disk disk;
    FakeOllama fake{hearingScript()};
    TestLink link;
    TestClock clock;
    std::unique_ptr<Meetings> store;

    void SetUp() override {
        // The address has to be in the link before a test first calls Start, which needs the model
        // server.
        link.base = fake.base();
        open();
    }
    void open() {
        // The old store must be gone before the new one reads the file. Assigning alone would
        // build the new store while the old one still lived. Link, clock and disk carry over, so a
        // second open() acts as a restart of the program on the same data.
        store.reset();
        store = std::make_unique<Meetings>(&link, env.file(), clock.clocks(), disk.writer());
    }
    std::string start(const std::string& title = "Weekly", const std::string& lang = "en") {
        // Start gives back a meeting and a problem text, and an empty text means it worked. Tests
        // that expect a refusal call the store directly instead of using this helper.
        auto [m, problem] = store->Start(Context::background(), title, lang);
        EXPECT_EQ(problem, "");
        return m.ID;
    }
    // Sends one piece of s16le sound that begins at second "at". The result is the text heard, ""
    // when there was none, or an error. The call returns only once the model has answered, so
    // tests that hold the answer run it on a thread.
    Result<std::string> piece(const std::string& id, int64_t at, const std::string& samples) {
        return store->AddAudio(Context::background(), id, at, samples);
    }
    Meeting get(const std::string& id) {
        auto m = store->Get(id);
        EXPECT_TRUE(m);
        // An unknown id fails the test but still yields an empty Meeting, so the checks that
        // follow do not read an empty optional.
        return m.value_or(Meeting{});
    }
    // Waits until no minutes are being written.
    void settle() {
        // Minutes are written in the background after Stop or Summarise returns, so a test has to
        // wait here before it reads a summary or the final file. The expectation below reports a
        // wait that ran out.
        support::eventually([&] { return !store->Busy(); });
        EXPECT_FALSE(store->Busy());
    }
    // Counts what reached the server, which shows whether a piece was sent or turned away by the
    // store itself.
    int heard() { return fake.count("/v1/audio/transcriptions"); }
    // What writing the whole list as it is now gives.
    std::string wholeList() {
        Timestamp ever;
        // The earliest possible second as the starting point, so no meeting is left out because of
        // its date.
        ever.sec = std::numeric_limits<int64_t>::min();
        Json all = Json::array();
        for (const auto& m : store->Since(ever)) all.push_back(toJson(m));
        return encodeJSONIndent(all);
    }
};

TEST_F(MeetingStore, StartRefusalsAndTitles) {
    link.installed = {"nomic-embed-text", "llama3"};
    // This entry is a bare name without capabilities, so nothing installed counts as able to hear
    // and Start must refuse without adding a meeting.
    fake.setScript(Json{{"models", Json::array({"llama3"})}});
    auto [none, problem] = store->Start(Context::background(), "x", "en");
    EXPECT_EQ(problem,
              "The AI on this PC cannot hear yet. Install Ollama, then run:  ollama pull gemma4:e4b  (a model that "
              "understands sound, such as Gemma 4, is needed for meetings).");
    EXPECT_TRUE(store->List().empty());

    link.installed = {"gemma4:e4b"};
    fake.setScript(hearingScript());
    clock.advance(61s);  // past the cache of the empty answer
    // A blank title and a language outside the known ones: the title is made from the start time,
    // the meeting counts as unnamed, and "de" is stored as "th".
    auto [m, p1] = store->Start(Context::background(), "  ", "de");
    ASSERT_EQ(p1, "");
    // The expected title is built from the test clock in local time. After the 61 s step the clock
    // stands at 02:31:01 UTC, so on a machine set to UTC the title ends in 02:31.
    CivilTime c = civil(clock.wall);
    char want[64];
    std::snprintf(want, sizeof want, "Meeting %d %s %02d:%02d", c.day, std::string(monthAbbrev(c.month)).c_str(),
                  c.hour, c.minute);
    EXPECT_EQ(m.Title, want);
    EXPECT_FALSE(m.Named);
    EXPECT_EQ(m.Lang, "th");
    EXPECT_EQ(m.Status, "recording");
    EXPECT_EQ(m.Model, "gemma4:e4b");
    EXPECT_EQ(store->Recording(), m.ID);

    // Only one meeting can be recorded at a time. The first must be stopped before the third Start
    // below can succeed.
    auto [again, p2] = store->Start(Context::background(), "Other", "en");
    EXPECT_EQ(p2, "A meeting is already being recorded.");
    store->Stop(m.ID);
    EXPECT_EQ(store->Recording(), "");

    // Blanks are trimmed before the title is cut to 120. The other order would keep two leading
    // blanks and leave only 118 letters.
    std::string longTitle = "  " + std::string(130, 'T') + "  ";
    auto [named, p3] = store->Start(Context::background(), longTitle, "auto");
    ASSERT_EQ(p3, "");
    EXPECT_EQ(named.Title, std::string(120, 'T'));
    EXPECT_TRUE(named.Named);
    EXPECT_EQ(named.Lang, "auto");
}

TEST_F(MeetingStore, AcceptanceRule) {
    std::string id = start("Rule", "th");
    struct Row {
        const char* what;
        std::string samples;
        bool sent;
    };
    std::string odd = constant(8000, 90) + "\x7f";
    // A piece is sent when it has at least 8,000 whole samples, half a second at 16 kHz, and an
    // RMS of at least 90. A constant signal has an RMS equal to its absolute value, so the rows
    // can sit exactly on each limit: 8,000 samples of 90 pass, while 7,999 samples or a value of
    // 89 do not.
    const Row rows[] = {
        {"15,998 loud bytes", constant(7999, 1000), false},
        {"16,000 bytes at RMS 90.0", constant(8000, 90), true},
        {"16,000 bytes at RMS 89", constant(8000, 89), false},
        {"negative samples count by their square", constant(8000, -90), true},
        {"15,999 bytes: the odd byte is dropped", constant(7999, 90) + "\x7f", false},
        {"16,001 bytes: 8,000 samples sent", odd, true},
        {"silence", constant(32000, 0), false},
        {"quiet noise", quietNoise(), false},
        {"speech", english(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The requests add up over the rows, so each row compares the count before and after its
        // own piece.
        int before = heard();
        auto r = piece(id, 0, row.samples);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(heard() - before, row.sent ? 1 : 0);
        if (row.sent) {
            // Whole division drops an odd last byte: 16,001 / 2 = 8,000. The fake names the number
            // of samples it received, so the text proves what was really sent.
            size_t n = (row.samples.size() / 2);
            EXPECT_EQ(*r, "heard " + std::to_string(n) + " samples lang th");
        } else {
            // A piece that is too short or too quiet is no error; it succeeds with empty text.
            EXPECT_EQ(*r, "");
        }
    }
    // The fake answered every piece with the form it expects: none was refused.
    for (auto& r : fake.requests("/v1/audio/transcriptions")) EXPECT_EQ(r["status"], 200) << r.dump();
}

TEST_F(MeetingStore, LanguagePartOnlyForThaiAndEnglish) {
    for (std::string lang : {"th", "en", "auto"}) {
        std::string id = start("L", lang);
        ASSERT_TRUE(piece(id, 0, constant(8000, 500)));
        // The next round's Start would be refused while this meeting is still recording.
        store->Stop(id);
        settle();
        auto reqs = fake.requests("/v1/audio/transcriptions");
        ASSERT_FALSE(reqs.empty());
        std::vector<std::string> names;
        // The names are collected in the order sent, so the comparison fixes the order of the form
        // parts as well as their presence. With "auto" there is no language part and the model has
        // to find the language itself.
        for (auto& p : reqs.back()["body"]) names.push_back(p.value("name", ""));
        if (lang == "auto")
            EXPECT_EQ(names, (std::vector<std::string>{"file", "model"}));
        else
            EXPECT_EQ(names, (std::vector<std::string>{"file", "model", "language"}));
    }
}

TEST_F(MeetingStore, SecondsAndOffsets) {
    std::string id = start();
    // Length is the offset plus the whole seconds of sound, at 32,000 bytes a second: 10 + 31,999
    // / 32,000 = 10. Silence counts too, although it is never sent to the model.
    ASSERT_TRUE(piece(id, 10, constant(15999, 0) + "\x01"));  // 31,999 bytes: 0 whole seconds
    EXPECT_EQ(get(id).Seconds, 10);
    ASSERT_TRUE(piece(id, 10, constant(16000, 0)));  // 32,000 bytes: one second
    EXPECT_EQ(get(id).Seconds, 11);
    // This piece ends at 3 + 1 = 4, which is before 11, so the longer length stays.
    ASSERT_TRUE(piece(id, 3, constant(16000, 0)));  // never shrinks
    EXPECT_EQ(get(id).Seconds, 11);

    // Offsets from outside are held between 0 and the elapsed time plus a minute.
    struct Row {
        int64_t at;
        int64_t stored;
    };
    // Elapsed time is now exactly 100 s, which puts the upper limit for an offset at 160.
    clock.advance(100s);
    const Row rows[] = {{-5, 0},
                        {std::numeric_limits<int64_t>::min(), 0},
                        {std::numeric_limits<int64_t>::max(), 160},
                        {161, 160},
                        {159, 159}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at);
        // Loud enough to be heard, so each row leaves a segment whose stored offset can be
        // checked.
        auto r = piece(id, row.at, constant(16000, 700));
        ASSERT_TRUE(r && !r->empty());
    }
    auto m = get(id);
    ASSERT_EQ(m.Segments.size(), 5u);
    std::vector<int64_t> ats;
    for (auto& s : m.Segments) ats.push_back(s.At);
    // The segments come back sorted by their limited offsets, not in the order of the rows.
    EXPECT_EQ(ats, (std::vector<int64_t>{0, 0, 159, 160, 160}));
    // The limit is applied before the second of sound is added: 160 + 1 = 161. Adding to the
    // largest int64 first would overflow.
    EXPECT_EQ(m.Seconds, 161);
}

TEST_F(MeetingStore, SegmentsSortedEqualOffsetsInArrival) {
    fake.setScript(hearingScript({{"answers", Json::array({"thirty", "ten", "ten again", "zero"})}}));
    std::string id = start();
    // Each new segment goes behind those with the same offset, so "ten" stays ahead of "ten again"
    // although both are at 10.
    for (int64_t at : {30, 10, 10, 0}) ASSERT_TRUE(piece(id, at, constant(8000, 400)));
    auto m = get(id);
    std::vector<std::string> texts;
    for (auto& s : m.Segments) texts.push_back(s.Text);
    EXPECT_EQ(texts, (std::vector<std::string>{"zero", "ten", "ten again", "thirty"}));
    EXPECT_EQ(m.transcript(true), "[00:00] zero\n[00:10] ten\n[00:10] ten again\n[00:30] thirty");
}

TEST_F(MeetingStore, FailuresAreKeptUntilAPieceIsHeard) {
    std::string body300(300, 'e');
    // One answer is used per piece, in this order: four failures, two answers without speech, then
    // real text. The order matters because the error of the fourth has to survive the fifth and
    // sixth.
    fake.setScript(hearingScript({{"answers", Json::array({
                                                  Json{{"status", 500}, {"body", "  \n" + body300 + "\n "}},
                                                  Json{{"raw", "<html>not json</html>"}},
                                                  Json{{"raw", "{\"text\": 5}"}},
                                                  Json{{"drop", true}},
                                                  Json{{"raw", "{\"other\": 1}"}},
                                                  "  [BLANK_AUDIO]  ",
                                                  "fine now",
                                              })}}));
    std::string id = start();
    // The server's body is trimmed and then cut to 200 characters, so the blanks and line breaks
    // around the 300 letters do not show in the message.
    const std::string cannot =
        "The AI model could not turn the sound into text (HTTP 500: " + std::string(200, 'e') + ")";
    const std::string unreadable = "The AI model gave an answer that could not be read.";
    const std::string down = "The local AI (Ollama) is not running.";
    // The unreadable text comes twice: once for an answer that is not JSON, once for JSON whose
    // "text" is a number.
    for (const auto& want : {cannot, unreadable, unreadable, down}) {
        auto r = piece(id, 40, constant(32000, 600));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, want);
        auto m = get(id);
        EXPECT_EQ(m.Error, want);
        EXPECT_TRUE(m.Segments.empty());
        // Had it been heard, this piece would have made the length 42: offset 40 plus 64,000 /
        // 32,000 = 2 seconds.
        EXPECT_EQ(m.Seconds, 0) << "a failed piece does not lengthen the meeting";
    }
    for (int i = 0; i < 2; i++) {  // no "text", then a no-speech answer: nothing heard, no error
        auto r = piece(id, 0, constant(8000, 600));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "");
        // Hearing nothing does not prove that the trouble is over, so the last error stays until a
        // piece yields text.
        EXPECT_EQ(get(id).Error, down);
    }
    auto ok = piece(id, 0, constant(8000, 600));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "fine now");
    EXPECT_EQ(get(id).Error, "");
}

TEST_F(MeetingStore, ThaiFailureTexts) {
    // The texts follow the language in the settings, not that of the meeting, which is started
    // here as "en". DataEnv puts the settings back afterwards.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    fake.setScript(hearingScript({{"answers", Json::array({Json{{"status", 503}, {"body", "busy"}}})}}));
    std::string id = start();
    auto r = piece(id, 0, constant(8000, 600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "โมเดล AI ถอดเสียงไม่ได้ (HTTP 503: busy)");
    // Stopping an id the store does not know must be harmless. A piece for such an id gets the
    // same refusal as one for a stopped meeting.
    store->Stop("unknown");
    auto refused = piece("unknown", 0, constant(8000, 600));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "ไม่ได้อัดการประชุมนี้อยู่");
}

TEST_F(MeetingStore, StopWritesMinutesOrTheNoSpeechNote) {
    std::string silent = start("Silent");
    // Half a second of silence adds 0 whole seconds, so the 42 checked below comes from the clock
    // when Stop is called.
    ASSERT_TRUE(piece(silent, 0, constant(8000, 0)));
    clock.advance(42s);
    store->Stop(silent);
    auto m = get(silent);
    EXPECT_EQ(m.Status, "done");
    EXPECT_EQ(m.Seconds, 42);
    ASSERT_TRUE(m.Ended);
    EXPECT_EQ(m.Error, "No speech was heard. Check that the right microphone is chosen and allowed for this window.");
    // With nothing heard there is nothing to summarise, so the engine is not asked and the note
    // takes the place of minutes.
    EXPECT_TRUE(link.engine_->calls().empty());
    auto refused = piece(silent, 0, constant(8000, 600));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "This meeting is not being recorded.");

    // Left unnamed so that the title in the engine's answer may replace the generated one. The
    // "TITLE:" line becomes the title and is kept out of the summary.
    std::string spoken = start("");
    ASSERT_TRUE(piece(spoken, 0, english()));
    store->Stop(spoken);
    EXPECT_EQ(get(spoken).Status, "summarising") << "the minutes have started when Stop returns";
    settle();
    m = get(spoken);
    EXPECT_EQ(m.Status, "done");
    EXPECT_EQ(m.Title, "Budget review");
    EXPECT_EQ(m.Summary, "## Summary\nShip on Friday.");
    ASSERT_EQ(link.engine_->calls().size(), 1u);
    EXPECT_EQ(link.engine_->calls()[0].user,
              "Transcript:\n[00:00] heard " + std::to_string(english().size() / 2) + " samples lang en");
}

// A piece still at the model when the recording stops must not be lost from the minutes.
TEST_F(MeetingStore, StopRacingAPieceBeingHeard) {
    struct Row {
        const char* what;
        Json held;  // the answer given once released
        bool minutes;
    };
    const Row rows[] = {
        {"speech", Json{{"hold", "p"}, {"text", "we ship on friday"}}, true},
        {"no speech", Json{{"hold", "p"}, {"text", "[silence]"}}, false},
        {"a failure", Json{{"hold", "p"}, {"status", 500}, {"body", "x"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake.control("POST", "/_fake/reset");
        fake.setScript(hearingScript({{"answers", Json::array({row.held})}, {"text", "later"}}));
        // A new engine for each row, so that its list of calls starts empty.
        link.engine_ = std::make_shared<ScriptEngine>();
        std::string id = start("");
        std::thread t([&] { (void)piece(id, 5, constant(8000, 800)); });
        // Stop must come while the piece is at the model. Waiting for the open request makes that
        // order certain instead of a matter of timing.
        ASSERT_TRUE(fake.waitOpen("/v1/audio/transcriptions"));
        store->Stop(id);
        EXPECT_TRUE(store->Busy()) << "the program stays open while the piece is out";
        // The recording has ended as far as callers can see, yet the minutes must wait: asking the
        // engine now would leave out the text still to come.
        EXPECT_EQ(store->Recording(), "");
        EXPECT_TRUE(link.engine_->calls().empty());
        fake.release("p");
        t.join();
        settle();
        auto m = get(id);
        EXPECT_EQ(m.Status, "done");
        // Only the row that yields text leads to minutes. In the other two the meeting ends with
        // the no-speech note, even where the piece itself failed with HTTP 500.
        if (row.minutes) {
            ASSERT_EQ(m.Segments.size(), 1u);
            EXPECT_EQ(m.Segments[0].Text, "we ship on friday");
            ASSERT_EQ(link.engine_->calls().size(), 1u);
            EXPECT_EQ(link.engine_->calls()[0].user, "Transcript:\n[00:05] we ship on friday");
            EXPECT_EQ(m.Summary, "## Summary\nShip on Friday.");
            EXPECT_EQ(m.Error, "");
        } else {
            EXPECT_TRUE(link.engine_->calls().empty());
            EXPECT_EQ(m.Error,
                      "No speech was heard. Check that the right microphone is chosen and allowed for this window.");
        }
    }
}

TEST_F(MeetingStore, PiecesAreHeardOneAtATime) {
    fake.setScript(hearingScript({{"answers", Json::array({Json{{"hold", "a"}, {"text", "one"}}, "two", "three"})}}));
    std::string id = start();
    std::vector<std::thread> ts;
    ts.emplace_back([&] { EXPECT_TRUE(piece(id, 0, constant(8000, 800))); });
    ASSERT_TRUE(fake.waitOpen("/v1/audio/transcriptions"));
    // The offset is captured by value, since the loop variable changes while the threads are still
    // starting.
    for (int at : {10, 20}) ts.emplace_back([&, at] { EXPECT_TRUE(piece(id, at, constant(8000, 800))); });
    // Gives the two later pieces time to reach the server if nothing were holding them back;
    // without the pause a count of 1 would prove little.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.count("/v1/audio/transcriptions"), 1) << "later pieces wait for the one being heard";
    fake.release("a");
    for (auto& t : ts) t.join();
    auto reqs = fake.requests("/v1/audio/transcriptions");
    ASSERT_EQ(reqs.size(), 3u);
    for (auto& r : reqs) EXPECT_FALSE(r.value("overlap", false)) << r.dump();
    // Either waiting piece may go first, so only the number of segments is checked, not which text
    // belongs to which offset.
    EXPECT_EQ(get(id).Segments.size(), 3u);
}

TEST_F(MeetingStore, DeleteEndsTheRecording) {
    std::string id = start();
    store->Delete(id);
    EXPECT_EQ(store->Recording(), "");
    EXPECT_FALSE(store->Get(id));
    auto r = piece(id, 0, constant(8000, 800));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "This meeting is not being recorded.");

    // Deleted while its piece is at the model: the piece is dropped without an error.
    fake.setScript(hearingScript({{"answers", Json::array({Json{{"hold", "d"}, {"text", "gone"}}})}}));
    std::string other = start();
    // Starts with a value the store does not return, so the "" checked below must come from the
    // call. It is read only after the join, when the thread has finished with it.
    Result<std::string> late = std::string("unset");
    std::thread t([&] { late = piece(other, 0, constant(8000, 800)); });
    ASSERT_TRUE(fake.waitOpen("/v1/audio/transcriptions"));
    store->Delete(other);
    fake.release("d");
    t.join();
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, "");
    EXPECT_TRUE(store->List().empty());
    EXPECT_FALSE(store->Busy());
}

TEST_F(MeetingStore, LoadingFinishesWhatTheLastRunLeft) {
    // The file is put in place before open(), because the store reads it when it is built. Meeting
    // "a" was cut off while recording, "b" while its minutes were being written.
    std::ofstream(env.file()) << R"([
 {"id": "a", "title": "Cut off", "named": true, "lang": "en", "started": "2026-03-05T09:30:00+07:00",
  "seconds": 95, "status": "recording", "segments": [{"at": 30, "text": "later"}, {"at": 10, "text": "first"}],
  "summary": ""},
 {"id": "b", "title": "Minutes", "started": "2026-03-05T10:00:00Z", "ended": "2026-03-05T10:05:00Z",
  "seconds": 300, "status": "summarising", "segments": [{"at": 0, "text": "hi"}], "summary": "old"},
 {"id": "c", "title": "Huge", "started": "2026-03-05T10:00:00Z", "seconds": 99999999999999999, "status": "done",
  "segments": []}
])";
    open();
    EXPECT_EQ(store->Recording(), "");
    EXPECT_FALSE(store->Busy());
    auto a = get("a");
    EXPECT_EQ(a.Status, "done");
    ASSERT_TRUE(a.Ended);
    // With no saved end, the end is the start plus the recorded length: 09:30:00 + 95 s =
    // 09:31:35, in the offset of the start. Meeting "b" has an end, which is kept.
    EXPECT_EQ(formatRFC3339(*a.Ended), "2026-03-05T09:31:35+07:00");
    // The file has the segment at 30 before the one at 10, so loading must sort them.
    EXPECT_EQ(a.transcript(false), "first\nlater");
    auto b = get("b");
    EXPECT_EQ(b.Status, "done");
    EXPECT_EQ(formatRFC3339(*b.Ended), "2026-03-05T10:05:00Z");
    EXPECT_EQ(store->Summarise("b"), "") << "minutes cut off by the last run can be written again";
    settle();
    EXPECT_EQ(get("b").Summary, "## Summary\nShip on Friday.");
    EXPECT_EQ(get("b").Title, "Budget review") << "an unnamed meeting takes the model's title";
}

TEST_F(MeetingStore, RestartMidMeeting) {
    std::string id = start("Mid");
    ASSERT_TRUE(piece(id, 0, constant(8000, 800)));
    clock.advance(20s);
    open();  // the program ended without a stop
    EXPECT_EQ(store->Recording(), "");
    auto m = get(id);
    EXPECT_EQ(m.Status, "done");
    ASSERT_EQ(m.Segments.size(), 1u);
    auto r = piece(id, 30, constant(8000, 800));
    EXPECT_FALSE(r) << "a meeting of an earlier run takes no more pieces";
    // The interrupted meeting was closed on loading, so it does not block a new recording.
    auto [next, problem] = store->Start(Context::background(), "Next", "en");
    EXPECT_EQ(problem, "");
}

TEST_F(MeetingStore, RenameListAndPreview) {
    std::string a = start("First");
    ASSERT_TRUE(piece(a, 0, constant(8000, 800)));
    store->Stop(a);
    settle();
    std::string b = start("");
    store->Rename(b, "   ");
    EXPECT_FALSE(get(b).Named) << "a blank title changes nothing";
    store->Rename(b, "  Board  ");
    EXPECT_EQ(get(b).Title, "Board");
    EXPECT_TRUE(get(b).Named);
    store->Rename("nobody", "x");

    auto rows = store->List();
    ASSERT_EQ(rows.size(), 2u);
    // The clock has not moved, so both meetings have the same start time, and the one started
    // later still comes first.
    EXPECT_EQ(rows[0].ID, b);
    EXPECT_EQ(rows[0].Status, "recording");
    EXPECT_EQ(rows[0].Preview, "");
    EXPECT_EQ(rows[1].ID, a);
    // The "##" is dropped and the line break becomes a blank. The blank that followed "##" stays,
    // hence the one in front.
    EXPECT_EQ(rows[1].Preview, " Summary Ship on Friday.");
    EXPECT_EQ(toJson(rows[1]).dump(),
              std::string("{\"id\":\"") + a + "\",\"title\":\"First\",\"started\":\"" + formatRFC3339(rows[1].Started) +
                  "\",\"seconds\":0,\"status\":\"done\",\"preview\":\" Summary Ship on Friday.\"}");
}

TEST_F(MeetingStore, SavedFileKeepsTheRecordShape) {
    std::string id = start("Shape");
    // Stopping with nothing heard fills in the end and the error note, so the record has "ended"
    // and "error" to be checked.
    store->Stop(id);
    Json j;
    ASSERT_TRUE(loadJSON(env.file(), j));
    ASSERT_TRUE(j.is_array());
    std::vector<std::string> keys;
    // Keys are read in file order, so the comparison also fixes the order in which fields are
    // written.
    for (auto& [k, v] : j[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "named", "lang", "started", "ended", "seconds", "status",
                                              "error", "segments", "summary", "model"}));
    EXPECT_TRUE(j[0]["segments"].is_array());
    EXPECT_EQ(readAll(env.file()).substr(0, 3), "[\n ");
}

}  // namespace
}  // namespace tess

namespace tess {
namespace {

TEST_F(MeetingStore, ReadersAnswerWhileASaveIsWritten) {
    std::string id = start("Held");
    // Held only after start() has returned, so the write that gets stuck is the piece's and not
    // that of the start.
    disk.hold();
    std::thread pieceTask([&] { EXPECT_TRUE(piece(id, 0, constant(16000, 0))); });  // quiet: stored, never sent
    ASSERT_TRUE(disk.waitHeld()) << "the piece's save never reached the disk";
    // On a thread of its own with a time limit, so a reader that waits for the disk is noticed as
    // a timeout.
    auto readers = std::async(std::launch::async, [&] {
        EXPECT_EQ(store->Recording(), id);
        EXPECT_EQ(store->List().size(), 1u);
        auto m = store->Get(id);
        EXPECT_TRUE(m && m->Seconds == 1) << "the change is seen before it is on disk";
        EXPECT_EQ(store->Search("", 5).size(), 1u);
        EXPECT_TRUE(store->Busy()) << "a save being written keeps the program open";
    });
    if (readers.wait_for(30s) != std::future_status::ready) {
        // Everything has to be let go and joined before FAIL returns, because destroying a
        // std::thread that is still joinable ends the whole program.
        disk.letGo();
        readers.wait();
        pieceTask.join();
        FAIL() << "the readers waited for the disk";
    }
    readers.get();

    // A change made meanwhile is written after the held save, never under it.
    std::thread renameTask([&] { EXPECT_TRUE(store->Rename(id, "Renamed while writing")); });
    // The rename must show in memory before the disk is let go, which proves it was made while the
    // older save was still held. The file must then end with the newer state.
    for (int i = 0; i < 3000 && get(id).Title != "Renamed while writing"; i++) std::this_thread::sleep_for(10ms);
    disk.letGo();
    pieceTask.join();
    renameTask.join();
    EXPECT_EQ(readAll(env.file()), wholeList());
    EXPECT_NE(readAll(env.file()).find("Renamed while writing"), std::string::npos);
}

TEST_F(MeetingStore, MinutesKeepTheProgramOpenUntilWritten) {
    std::string id = start("");
    ASSERT_TRUE(piece(id, 0, constant(8000, 800)));
    // Shut before Stop, so the minutes cannot finish until the test has set up the disk.
    link.engine_->hold();
    ASSERT_TRUE(store->Stop(id));
    ASSERT_TRUE(link.engine_->waitCalls(1));
    // Stop has returned and its own save is done, so the next write to be held is the one with the
    // minutes.
    disk.hold();
    link.engine_->open();
    ASSERT_TRUE(disk.waitHeld()) << "the minutes were never saved";
    // The result is in memory before it is on disk, so the status alone does not say that quitting
    // is possible; Busy has to cover the save as well.
    EXPECT_EQ(get(id).Status, "done");
    EXPECT_TRUE(store->Busy()) << "quitting now would lose the minutes";
    disk.letGo();
    settle();
    EXPECT_EQ(readAll(env.file()), wholeList());
    EXPECT_NE(readAll(env.file()).find("Ship on Friday."), std::string::npos);
}

// Each change writes only the meeting it changed, so the file is checked against the whole list
// written at once after every step, from a file with text the codec escapes.
TEST_F(MeetingStore, FileAfterEveryChangeIsTheWholeListWritten) {
    std::ofstream(env.file()) << R"([
 {"id": "a", "title": "<b>Budget</b> & more", "named": true, "lang": "th", "started": "2026-03-01T09:00:00+07:00",
  "ended": "2026-03-01T10:00:00+07:00", "seconds": 3600, "status": "done",
  "segments": [{"at": 0, "text": "สวัสดีครับ \"quoted\"\nnext line"}, {"at": 15, "text": "sep\u2028line\u2029para"}],
  "summary": "## Minutes\n* one", "model": "gemma4:e4b"},
 {"id": "b", "title": "No end", "started": "2026-03-02T09:00:00Z", "seconds": 30, "status": "recording",
  "error": "it failed", "segments": []},
 {"id": "c", "title": "Third", "started": "2026-03-03T09:00:00Z", "ended": "2026-03-03T09:10:00Z", "seconds": 600,
  "status": "done", "segments": [{"at": 5, "text": "said"}], "summary": ""}
])";
    open();
    std::string id;
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    // The steps build on each other and run in this order: the first sets id for the later ones,
    // and the deletes assume what was loaded above.
    const Step steps[] = {
        {"start", [&] { id = start("Live <one>"); }},
        {"heard pieces",
         [&] {
             // Twenty pieces, at 0 to 285, so the record grows over many saves in a row.
             for (int at = 0; at < 300; at += 15) ASSERT_TRUE(piece(id, at, constant(8000, 800)));
         }},
        {"a quiet piece", [&] { ASSERT_TRUE(piece(id, 400, constant(32000, 0))); }},
        {"a failed piece",
         [&] {
             fake.setScript(hearingScript({{"answers", Json::array({Json{{"status", 500}, {"body", "down"}}})}}));
             ASSERT_FALSE(piece(id, 420, constant(8000, 800)));
         }},
        {"rename an old one", [&] { ASSERT_TRUE(store->Rename("c", "Third & last")); }},
        {"delete the middle one", [&] { ASSERT_TRUE(store->Delete("b")); }},
        {"stop, minutes",
         [&] {
             ASSERT_TRUE(store->Stop(id));
             // The minutes are saved in the background, so the step has to wait or the file would
             // be compared too early.
             settle();
         }},
        {"minutes again for an old one",
         [&] {
             ASSERT_EQ(store->Summarise("a"), "");
             settle();
         }},
        {"delete the first", [&] { ASSERT_TRUE(store->Delete("a")); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(readAll(env.file()), wholeList());
    }
    // The file reads back as the same list.
    std::string written = readAll(env.file());
    // Loading must neither lose nor change anything, including the escaped characters.
    open();
    EXPECT_EQ(wholeList(), written);
    ASSERT_TRUE(store->Delete(id));
    ASSERT_TRUE(store->Delete("c"));
    // "a" and "b" went in the steps, so these two deletes empty the list, and an empty list is
    // still written as a valid array.
    EXPECT_EQ(readAll(env.file()), "[]");
}

TEST_F(MeetingStore, AFailedSaveIsToldAndTheNextChangeWritesIt) {
    std::string id = start("Disk");
    ASSERT_TRUE(piece(id, 0, constant(8000, 800)));
    const std::string before = readAll(env.file());
    disk.failing(true);
    auto renamed = store->Rename(id, "Not on disk");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, "disk full");
    // The error tells of the save only: the meeting is stopped all the same and its minutes are
    // made, as the summary below shows.
    auto stopped = store->Stop(id);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "disk full");
    settle();  // the minutes' own save fails in the background
    EXPECT_EQ(get(id).Summary, "## Summary\nShip on Friday.");
    EXPECT_EQ(readAll(env.file()), before);

    disk.failing(false);
    // The disk works again, but an unknown id changes nothing, so this call does not trigger a
    // write and the file stays as it was.
    ASSERT_TRUE(store->Rename("nobody", "x")) << "no change, nothing to tell";
    EXPECT_EQ(readAll(env.file()), before);
    // The save of this new meeting must also carry the changes to the older one, although Start
    // did not touch it.
    std::string next = start("Next");
    EXPECT_EQ(readAll(env.file()), wholeList()) << "the next change writes what the failed saves left out";
    EXPECT_NE(readAll(env.file()).find("Ship on Friday."), std::string::npos);
    EXPECT_NE(readAll(env.file()).find(next), std::string::npos);
}

}  // namespace
}  // namespace tess
