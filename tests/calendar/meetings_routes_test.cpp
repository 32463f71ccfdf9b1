// The meeting routes over real loopback HTTP, in front of a store whose model server is the fake.
#include "calendar/meetings_routes.h"
#include "meetings_support.h"
#include "shell/server.h"
#include "support/eventually.h"
#include "support/kept_files.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;

// Requests travel over HTTP to the server, through the meeting routes into the store, and from
// there to the fake model server. The routes refer to the store, so the server must stop first:
// TearDown shuts it down while the store is alive, and the server is also declared after it.
class MeetingRoutes : public ::testing::Test {
protected:
    DataEnv env;
    FakeOllama fake{
        Json{{"models", Json::array({Json{{"name", "gemma4:e4b"}, {"capabilities", Json::array({"audio"})}}})}}};
    TestLink link;
    TestClock clock;
    // Atomic because the test flips it while saves may run on other threads.
    std::atomic<bool> refuse{false};  // the disk refuses every write
    std::unique_ptr<Meetings> store;
    Server server;
    int port = 0;

    void SetUp() override {
        link.base = fake.base();
        // The store gets its own write function, so a test can make every save fail without
        // touching the real disk. Otherwise the file is written as usual, readable by its owner
        // only.
        store = std::make_unique<Meetings>(&link, env.file(), clock.clocks(),
                                           [this](const std::string& path, std::span<const std::string_view> parts) {
                                               if (refuse) return Status(fail("no space left on device"));
                                               return writeFileAtomic(path, parts, 0600);
                                           });
        auto routes = std::make_shared<Routes>();
        meetingRoutes(*store, *routes);
        // Port 0 lets the system pick a free one, and bind returns the port that call() then uses.
        auto p = server.bind(0, true);
        ASSERT_TRUE(p);
        port = *p;
        // Routes are set before the start, so the first request already finds them.
        server.setRoutes(routes);
        server.start();
    }
    void TearDown() override { server.shutdown(2s); }

    struct Answer {
        int status = 0;
        std::string body;
        // Null when the body is not JSON, as with the plain text of a 405.
        Json json;
    };
    // Sends one request with a client of its own, so no connection is shared between calls. The
    // content type is sent only with a body. If no answer arrives, the check fails and the result
    // has status 0.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& type = "application/json") {
        http::Client c;
        http::Request r;
        r.method = method;
        r.url = "http://127.0.0.1:" + std::to_string(port) + path;
        r.body = body;
        if (!body.empty()) r.headers = {{"Content-Type", type}};
        auto res = c.send(Context::background(), r);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        if (!res) return {};
        return {res->status, res->body, parseJSON(res->body).value_or(nullptr)};
    }
    // Starts a meeting and returns its id, or an empty string when the reply has none. An empty
    // body is allowed and leaves title and language to the server's defaults.
    std::string startOne(const std::string& body = "{\"title\":\"T\",\"lang\":\"en\"}") {
        auto a = call("POST", "/api/meetings/start", body);
        EXPECT_EQ(a.json["ok"], true) << a.body;
        return a.json.value("id", "");
    }
    // The sound goes as raw bytes, not JSON. The query must bring its own question mark.
    Answer audio(const std::string& query, const std::string& samples) {
        return call("POST", "/api/meetings/audio" + query, samples, "application/octet-stream");
    }
};

TEST_F(MeetingRoutes, ListStartStopAndGet) {
    updateSettings([](Settings& s) { s.Lang = "th"; });
    auto empty = call("GET", "/api/meetings");
    // Compared as text, so the order of the keys and the newline at the end are checked as well.
    EXPECT_EQ(empty.body, "{\"ok\":true,\"meetings\":[],\"audio_model\":\"gemma4:e4b\",\"recording\":\"\"}\n");

    // With no body, the language comes from the settings and the title is made up by the server,
    // which "named": false records.
    std::string id = startOne("");
    auto m = call("GET", "/api/meeting?id=" + id);
    EXPECT_EQ(m.json["meeting"]["lang"], "th");
    EXPECT_EQ(m.json["meeting"]["named"], false);
    EXPECT_TRUE(m.json["meeting"]["title"].get<std::string>().starts_with("ประชุม "));
    EXPECT_EQ(call("GET", "/api/meetings").json["recording"], id);

    // Only one meeting can be recorded at a time. The refusal comes in the user's language, with
    // "ok" false in the JSON.
    auto again = call("POST", "/api/meetings/start", "{\"title\":\"x\"}");
    EXPECT_EQ(again.json["ok"], false);
    EXPECT_EQ(again.json["message"], "กำลังอัดการประชุมอยู่แล้ว");

    auto sum = call("POST", "/api/meeting/summarise?id=" + id, "{}");
    EXPECT_EQ(sum.json["message"], "หยุดอัดก่อน");

    auto getStop = call("GET", "/api/meetings/stop?id=" + id);
    EXPECT_EQ(getStop.status, 405);
    EXPECT_EQ(getStop.body, "method not allowed\n");
    // The refused GET must have had no effect: the meeting is still being recorded.
    EXPECT_EQ(store->Recording(), id);

    EXPECT_EQ(call("POST", "/api/meetings/stop?id=" + id, "{}").json, (Json{{"ok", true}}));
    // Stopping or deleting an unknown meeting counts as done, so a repeated request does no harm.
    // Reading one answers "not found".
    EXPECT_EQ(call("POST", "/api/meetings/stop?id=nobody").json, (Json{{"ok", true}}));
    auto rows = call("GET", "/api/meetings").json["meetings"];
    ASSERT_EQ(rows.size(), 1u);
    // No sound was added, so there are no minutes to wait for and the status is "done" at once.
    EXPECT_EQ(rows[0]["status"], "done");

    auto missing = call("GET", "/api/meeting?id=nobody");
    EXPECT_EQ(missing.json, (Json{{"ok", false}, {"message", "not found"}}));
    EXPECT_EQ(call("DELETE", "/api/meeting?id=nobody").json, (Json{{"ok", true}}));
    EXPECT_EQ(call("DELETE", "/api/meeting?id=" + id).json, (Json{{"ok", true}}));
    EXPECT_EQ(call("GET", "/api/meeting?id=" + id).json["message"], "not found");
}

TEST_F(MeetingRoutes, StartRefusedWithoutAHearingModel) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    // The model is listed by name alone, with no audio capability, so no model can be chosen for
    // the sound.
    fake.setScript(Json{{"models", Json::array({"gemma4:e4b"})}});
    auto a = call("POST", "/api/meetings/start", "{}");
    EXPECT_EQ(a.json["ok"], false);
    EXPECT_TRUE(a.json["message"].get<std::string>().starts_with("The AI on this PC cannot hear yet."));
    EXPECT_EQ(call("GET", "/api/meetings").json["audio_model"], "");
}

TEST_F(MeetingRoutes, AudioBodiesAndOffsets) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    std::string id = startOne();
    // Gives the recording a length of 2000 seconds, so that the offset 1500 is plausible and the
    // upper limit can be seen.
    clock.advance(2000s);
    std::string loud = constant(8000, 900);
    struct Row {
        std::string query;
        int64_t at;
    };
    // The offset must be a whole number from end to end: "abc", "12x" and a number too large for
    // 64 bits all become 0, as does a negative one. "%2B7" decodes to "+7", which is accepted. The
    // largest 64-bit value does parse, but is limited to the elapsed time plus a minute: 2000 + 60
    // = 2060.
    const Row rows[] = {{"", 0},
                        {"&at=-30", 0},
                        {"&at=abc", 0},
                        {"&at=12x", 0},
                        {"&at=99999999999999999999", 0},
                        {"&at=%2B7", 7},
                        {"&at=1500", 1500},
                        {"&at=9223372036854775807", 2060}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto a = audio("?id=" + id + row.query, loud);
        ASSERT_EQ(a.json["ok"], true) << a.body;
        // 8000 samples are 16000 bytes of body, so the count in the answer shows that the whole
        // body reached the model server.
        EXPECT_EQ(a.json["text"], "heard 8000 samples lang en");
        auto segs = store->Get(id)->Segments;
        bool found = false;
        // Segments pile up from row to row, so the whole list is searched and not just its end.
        for (auto& s : segs) found = found || s.At == row.at;
        EXPECT_TRUE(found) << "no segment at " << row.at;
    }

    // 1,024,000 bytes is the largest body accepted. Silence is no error and gives an empty text.
    std::string max = constant(512000, 0);  // 1,024,000 bytes of silence
    auto ok = audio("?id=" + id + "&at=0", max);
    EXPECT_EQ(ok.json, (Json{{"ok", true}, {"text", ""}}));
    // One byte over the limit is refused in full; nothing is cut to fit.
    auto tooLong = audio("?id=" + id + "&at=0", max + "x");
    EXPECT_EQ(tooLong.json, (Json{{"ok", false}, {"message", "the piece of audio is too long"}}));

    // An empty piece is accepted as one in which nothing was heard.
    EXPECT_EQ(audio("?id=" + id, "").json, (Json{{"ok", true}, {"text", ""}}));

    call("POST", "/api/meetings/stop?id=" + id);
    auto stopped = audio("?id=" + id, loud);
    EXPECT_EQ(stopped.json, (Json{{"ok", false}, {"message", "This meeting is not being recorded."}}));
}

TEST_F(MeetingRoutes, TranscriptionFailureReachesTheWindow) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    // Listing the audio capability lets the meeting start, and only the transcription then answers
    // with HTTP 500.
    fake.setScript(
        Json{{"models", Json::array({Json{{"name", "gemma4:e4b"}, {"capabilities", Json::array({"audio"})}}})},
             {"transcribe", {{"answers", Json::array({Json{{"status", 500}, {"body", "out of memory"}}})}}}});
    std::string id = startOne();
    auto a = audio("?id=" + id + "&at=3", constant(8000, 900));
    EXPECT_EQ(a.json["message"], "The AI model could not turn the sound into text (HTTP 500: out of memory)");
    // The failure is also kept on the meeting, so it can still be seen after the reply to the
    // audio request is gone.
    EXPECT_EQ(call("GET", "/api/meeting?id=" + id).json["meeting"]["error"],
              "The AI model could not turn the sound into text (HTTP 500: out of memory)");
}

TEST_F(MeetingRoutes, RenameAndSummarise) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    std::string id = startOne("{\"TITLE\":\"Old\",\"Lang\":\"en\"}");
    EXPECT_EQ(store->Get(id)->Title, "Old") << "keys are matched without regard to case";
    ASSERT_EQ(audio("?id=" + id, constant(8000, 900)).json["ok"], true);
    // A blank title and a body that is not JSON are both answered with ok but change nothing, so a
    // meeting never loses its name this way.
    EXPECT_EQ(call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"  \"}").json, (Json{{"ok", true}}));
    EXPECT_EQ(store->Get(id)->Title, "Old");
    EXPECT_EQ(call("POST", "/api/meeting/rename?id=" + id, "not json").json, (Json{{"ok", true}}));
    call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"<b>New</b>\"}");
    EXPECT_EQ(store->Get(id)->Title, "<b>New</b>");
    auto got = call("GET", "/api/meeting?id=" + id);
    // The raw body is checked, because parsing the JSON would turn the escapes back into angle
    // brackets. The store itself keeps the title exactly as typed.
    EXPECT_NE(got.body.find("\\u003cb\\u003eNew"), std::string::npos) << "markup leaves the server escaped";

    // Keeps the minutes begun by the stop open, so the summarise request arrives while they are
    // being written. That is answered with ok, not as an error.
    link.engine_->hold();
    call("POST", "/api/meetings/stop?id=" + id);
    ASSERT_TRUE(link.engine_->waitCalls(1));
    EXPECT_EQ(call("POST", "/api/meeting/summarise?id=" + id, "{}").json, (Json{{"ok", true}}));
    link.engine_->open();
    support::eventually([&] { return !store->Busy(); });
    EXPECT_EQ(call("POST", "/api/meeting/summarise?id=nobody").json, (Json{{"ok", false}, {"message", "not found"}}));
    EXPECT_EQ(call("GET", "/api/meeting/summarise?id=" + id).status, 405);
}

TEST_F(MeetingRoutes, ARefusedSaveIsToldAndTheNextSaveWritesTheChange) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    std::string id = startOne();
    ASSERT_EQ(audio("?id=" + id, constant(8000, 900)).json["ok"], true);
    // The file is compared byte for byte below, so no background task may still be about to save.
    support::eventually([&] { return !store->Busy(); });
    std::string before = readFile(env.file()).value_or("");
    ASSERT_FALSE(before.empty());

    refuse = true;
    const Json notSaved = {{"ok", false}, {"message", "The meeting could not be saved on this computer."}};
    // The rename is refused only on disk: the change stays in memory, and a later save will
    // include it.
    EXPECT_EQ(call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"Renamed\"}").json, notSaved);
    EXPECT_EQ(call("POST", "/api/meetings/stop?id=" + id, "{}").json, notSaved);
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(call("DELETE", "/api/meeting?id=nobody").json, (Json{{"ok", true}})) << "nothing to save";
    // The language is read when the reply is made, so the same failure is now told in Thai.
    EXPECT_EQ(call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"Again\"}").json,
              (Json{{"ok", false}, {"message", "บันทึกการประชุมลงในเครื่องนี้ไม่ได้"}}));
    // Not one refused save may have touched the file.
    EXPECT_EQ(readFile(env.file()).value_or(""), before);

    // With room again, the next change writes what the refused ones changed too.
    refuse = false;
    EXPECT_EQ(call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"Final\"}").json, (Json{{"ok", true}}));
    // The earlier stop set off the writing of the minutes, so wait for that before reading the
    // file.
    support::eventually([&] { return !store->Busy(); });
    // A second store on the same file sees only what was saved, not what the first one holds in
    // memory.
    Meetings reread(&link, env.file(), clock.clocks());
    auto m = reread.Get(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Title, "Final");
    EXPECT_TRUE(m->Ended) << "the refused stop is on the computer now";
}

// A file the start could neither read nor set aside (the system refuses the name it would take): the
// routes that save say so in the user's language, and the file stays as it was.
TEST_F(MeetingRoutes, AFileTheStartKeptIsToldAndNeverReplaced) {
    std::string dir = support::deepFolder(env.tmp / "deep");
    std::string file = dir + "/meetings.json";
    // JSON that breaks off in the middle, so it cannot be read as a list of meetings.
    ASSERT_TRUE(writeFileAtomic(file, "[{\"id\":\"m1\",", 0600));
    // Built after the file is written, since the store reads it at the start. It saves with the
    // usual writer, not the fixture's, so the refuse flag plays no part.
    Meetings kept(&link, file, clock.clocks());
    auto routes = std::make_shared<Routes>();
    meetingRoutes(kept, *routes);
    // Replaces the routes of the running server, so call() and startOne() now reach this store
    // instead of the fixture's.
    server.setRoutes(routes);

    updateSettings([](Settings& s) { s.Lang = "en"; });
    // Starting still works with the file kept back: the meeting lives in memory, and the rename
    // and stop below report the problem.
    std::string id = startOne();
    auto renamed = call("POST", "/api/meeting/rename?id=" + id, "{\"title\":\"Renamed\"}").json;
    EXPECT_EQ(renamed.value("ok", true), false);
    EXPECT_TRUE(renamed.value("message", "") == support::keptSentence(file, "en"));
    updateSettings([](Settings& s) { s.Lang = "th"; });
    auto stopped = call("POST", "/api/meetings/stop?id=" + id, "{}").json;
    EXPECT_EQ(stopped.value("ok", true), false);
    EXPECT_TRUE(stopped.value("message", "") == support::keptSentence(file, "th"));
    support::eventually([&] { return !kept.Busy(); });
    // The broken text must survive unchanged, since it may be all that is left of the user's
    // meetings.
    EXPECT_EQ(readFile(file).value_or(""), "[{\"id\":\"m1\",");
    // This store is local and is gone before TearDown stops the server. Without the empty routes,
    // the server would still hold handlers that refer to it.
    server.setRoutes(std::make_shared<Routes>());  // before the store goes
}

}  // namespace
}  // namespace tess
