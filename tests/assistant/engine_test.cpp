// The Ollama engine, model choice and server status, against the fake Ollama over real loopback HTTP.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "assistant/link.h"
#include "assistant/ollama.h"
#include "shell/http.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "fakes/fake_process.h"

// Drives the assistant's Ollama engine against a scripted fake server and checks what goes over
// the wire and what the caller gets back. The suite starts one fake process and shares it; a test
// writes a JSON script that decides the fake's next answers, then calls the engine, model list or
// status, and looks at the result. Tests on requests also read the fake's log, which grows through
// the whole suite, so they find their own entries by the user text. Settings and the two time
// limits are process-wide, so the fixture puts them back before a test runs. Pure model-choice
// rules are tested without a server.
extern char** environ;

namespace tess {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What a chat says when the server has gone since the engine was made. makeEngine has different
// sentences for a missing server, with the install step in them; MakeEngineTellsWhatToInstall
// checks those.
const char* kNotRunningEn = "The local AI (Ollama) is not running. Open Settings › AI model.";
const char* kNotRunningTh = "AI ในเครื่อง (Ollama) ยังไม่ทำงาน ดูวิธีติดตั้งที่ ตั้งค่า › โมเดล AI";

// A pid of 0 means there is no child to stop, and a port of 0 means the fake did not come up.
// Tests check the port before they use it.
struct FakeProcess {
    pid_t pid = 0;
    int port = 0;
};

// Starts tests/fakes/fake_ollama.py with a script and a log file; the port is its first line.
FakeProcess startFake(const std::string& script, const std::string& log) {
    FakeProcess f;
    f.port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", script, "--log", log}, f.pid);
    // A failed start can leave a negative pid. Storing 0 instead keeps one single value for "no
    // process".
    if (f.pid < 0) f.pid = 0;
    return f;
}

// Ends the child and reaps it. Waiting matters beyond avoiding a zombie: once this returns the
// process is gone and its listening socket with it, which
// RefusedConnectionSaysTheServerIsNotRunning relies on.
void stopFake(FakeProcess& f) {
    // kill with pid 0 would signal the test's own process group, and with -1 nearly every process
    // of the user, so just a real pid gets through.
    if (f.pid > 0) {
        ::kill(f.pid, SIGTERM);
        ::waitpid(f.pid, nullptr, 0);
    }
    // Clears the pid as well, so stopping the same fake a second time does nothing and cannot hit
    // a reused pid.
    f = {};
}

// A loopback port with nothing listening on it.
int closedPort() {
    // The socket is bound but never put into listen, then closed. That is enough to learn a free
    // port number, and a connection to it is refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port. getsockname then reads
    // back which one it was, in network byte order, hence the ntohs at the end.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Fixture with one fake and one temporary directory for the whole suite, since starting a process
// per test would be slow. The log is not emptied between tests, so a test that counts requests
// needs a user text that no other test's text contains.
class OllamaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first because the data directory, the script and the log all live in
        // it. The variable is set before any test touches settings, which keeps the user's real
        // data out of the run.
        dir_ = new TempDir;
        ::setenv("TESSARINE_DATA_DIR", (*dir_ / "data").c_str(), 1);
        // The script has to exist before the fake is started with its path. An empty object leaves
        // the fake on its default answers.
        writeScript("{}");
        fake_ = startFake(*dir_ / "script.json", *dir_ / "log.jsonl");
    }

    static void TearDownTestSuite() {
        // The fake goes first, since it still has its log in the directory that is deleted below.
        stopFake(fake_);
        ::unsetenv("TESSARINE_DATA_DIR");
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so a fake that failed to start
        // gives one clear message per test instead of a row of connection errors.
        ASSERT_NE(fake_.port, 0) << "the fake did not start";
        writeScript("{}");
        // The reset has to come before setBase and setLang, or it would wipe the address of the
        // fake and the language again.
        resetSettingsForTest();
        setBase(base());
        setLang("en");
        // Both limits are globals that some tests lower to a few hundred milliseconds. They are
        // restored here and not at the end of those tests, so an assertion that leaves a test
        // early cannot pass a short limit on to the next one.
        ollamaAttemptLimit = std::chrono::minutes(30);
        ollamaTagsLimit = std::chrono::seconds(3);
    }

    void TearDown() override { resetSettingsForTest(); }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(fake_.port); }
    static void setBase(const std::string& url) {
        updateSettings([&](Settings& s) { s.OllamaURL = url; });
    }
    static void setLang(const std::string& lang) {
        updateSettings([&](Settings& s) { s.Lang = lang; });
    }

    // Replaced whole by a rename, so the fake never reads half a script.
    static void writeScript(const std::string& text) {
        // The temporary file sits in the same directory as the target, because a rename replaces a
        // file atomically only within one file system.
        std::string tmp = *dir_ / "script.json.tmp";
        // The stream is a temporary that dies at the end of this statement, so the text is flushed
        // and the file closed before the rename below.
        std::ofstream(tmp) << text;
        std::rename(tmp.c_str(), (*dir_ / "script.json").c_str());
    }

    // Makes an engine from the current settings and the fake's current model list. The model is
    // picked here and stays with the engine, so a script that changes the models must be written
    // before this call. On failure it records the error and returns null, which callers stop on
    // with ASSERT_TRUE.
    static EnginePtr engine() {
        auto e = makeEngine(Context::background());
        EXPECT_TRUE(e) << e.error().text;
        return e ? *e : nullptr;
    }

    // The fake's records of the chat requests whose user text contains userText; a record is written
    // when the fake has finished its request, which may be just after we have read the answer.
    static std::vector<json> chatRecords(const std::string& userText, size_t atLeast = 1) {
        std::vector<json> found;
        for (int i = 0; i < 100; i++) {
            // Each pass reads the log from its start, so matches of the pass before must go or
            // they would be counted twice.
            found.clear();
            std::ifstream in(*dir_ / "log.jsonl");
            for (std::string line; std::getline(in, line);) {
                json rec = json::parse(line);
                // The log also holds the model list and other requests, whose bodies need not be
                // objects. They are dropped before the body is indexed by key.
                if (rec["path"] != "/api/chat" || !rec["body"].is_object()) continue;
                // rec is not const, so a missing "messages" is added as null here and fails the
                // is_array test below instead of breaking the lookup.
                const json& msgs = rec["body"]["messages"];
                // The engine sends two messages, system then user, so index 1 is the user text
                // that tests use as their tag.
                if (msgs.is_array() && msgs.size() == 2 && msgs[1]["content"].is_string() &&
                    msgs[1]["content"].get<std::string>().find(userText) != std::string::npos)
                    found.push_back(rec);
            }
            if (found.size() >= atLeast) break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    static inline TempDir* dir_ = nullptr;
    static inline FakeProcess fake_;
};

// ---- streaming -------------------------------------------------------------------------------------

TEST_F(OllamaTest, StreamGivesGrowingPrefixesAndTheWholeReply) {
    // Garbage and empty lines between the pieces are skipped.
    writeScript(
        R"({"rules":[{"user_contains":"prefixes","reply":"Hello, world! ไทย","piece_chars":3,"garbage":true}]})");
    // The engine can be made after the script is written because this script says nothing about
    // models, so the fake's default list applies.
    auto e = engine();
    ASSERT_TRUE(e);
    std::vector<std::string> seen;
    Reply r = e->Stream(Context::background(), "sys", "prefixes", [&](const std::string& s) { seen.push_back(s); });
    ASSERT_TRUE(r.ok()) << r.err->text;
    EXPECT_EQ(r.text, "Hello, world! ไทย");
    // The reply has 17 characters, 14 before the Thai word and 3 in it, so pieces of 3 give 5 full
    // ones and a last one of 2, six in all. Cut by bytes it would be 23 bytes and eight pieces,
    // with Thai letters split.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "Hel");
    EXPECT_EQ(seen[1], "Hello,");
    // The callback gets the whole text so far and not just the new piece, so a user interface can
    // replace what it shows. The second call therefore brings "Hello," and not "lo,".
    for (size_t i = 1; i < seen.size(); i++) EXPECT_TRUE(seen[i].starts_with(seen[i - 1])) << i;
    EXPECT_EQ(seen.back(), r.text);

    // Complete reads the same stream without a callback and must arrive at the same text.
    Reply c = e->Complete(Context::background(), "sys", "prefixes");
    ASSERT_TRUE(c.ok()) << c.err->text;
    EXPECT_EQ(c.text, "Hello, world! ไทย");
}

// The body is compared as a whole object, so a field that is added, dropped or renamed fails the
// test as surely as a wrong value. The user text of the first case has quotes, angle brackets, an
// ampersand and Thai, which must survive JSON encoding and decoding unchanged.
TEST_F(OllamaTest, RequestBodyHasEveryFieldExactly) {
    auto e = engine();
    ASSERT_TRUE(e);
    struct Case {
        std::string system, user;
    } cases[] = {
        {"You answer briefly.", "body check: a<b & c>d ไทย \"q\""},
        {"", "body check: empty system"},  // the system message is sent all the same
    };
    for (auto& c : cases) {
        Reply r = e->Complete(Context::background(), c.system, c.user);
        ASSERT_TRUE(r.ok()) << r.err->text;
        auto recs = chatRecords(c.user);
        // Exactly one record also shows that a plain success is not sent twice.
        ASSERT_EQ(recs.size(), 1u) << c.user;
        const json& rec = recs[0];
        EXPECT_EQ(rec["method"], "POST");
        EXPECT_EQ(rec["headers"]["content-type"], "application/json");
        json want = {
            {"model", "gemma4:e4b"},
            {"stream", true},
            {"think", false},
            {"keep_alive", "30m"},
            {"options", {{"num_ctx", 32768}, {"temperature", 0.3}}},
            {"messages", {{{"role", "system"}, {"content", c.system}}, {{"role", "user"}, {"content", c.user}}}}};
        EXPECT_EQ(rec["body"], want) << rec["body"].dump();
        // nlohmann compares numbers by value, so 32768.0 would pass the equality above. This check
        // is what insists on an integer in the JSON.
        EXPECT_TRUE(rec["body"]["options"]["num_ctx"].is_number_integer());
    }
}

// Checks the line parser on odd but tolerated input. In the case with wrong types, "a" counts, the
// array, the string, the number as content and the string as message are skipped, "b" counts
// because "done":"yes" is not a true done, and the last line ends the answer: "ab".
TEST_F(OllamaTest, AnswerLines) {
    struct Case {
        const char* name;
        // A fragment without outer braces, since the loop below pastes it behind the user_contains
        // key of the rule.
        const char* rule;  // answer keys of a fake rule
        const char* want;
    } cases[] = {
        {"content on the done line counts", R"("pieces":["ab","cd"],"done_content":"!")", "abcd!"},
        {"nothing after the done line is read",
         R"("lines":[{"message":{"content":"a"},"done":false},{"message":{"content":"b"},"done":true},
                     {"message":{"content":"c"},"done":false}])",
         "ab"},
        {"a number beyond double range loses nothing else",
         R"("lines":["{\"message\":{\"content\":\"big\"},\"eval_count\":1e400,\"done\":false}",
                     "{\"message\":{\"content\":\"!\"},\"done\":true,\"total_duration\":-1e999}"])",
         "big!"},
        {"CR before LF, non-objects and wrongly typed members",
         R"("lines":["{\"message\":{\"content\":\"a\"}}\r","[1,2]","\"text\"","{\"message\":{\"content\":5}}",
                     "{\"message\":\"b\"}","{\"done\":\"yes\",\"message\":{\"content\":\"b\"}}","{\"done\":true}"])",
         "ab"},
        {"keys in other letter case",
         R"("lines":[{"Message":{"Content":"k"},"DONE":true},{"message":{"content":"z"}}])", "k"},
    };
    auto e = engine();
    ASSERT_TRUE(e);
    int n = 0;
    for (auto& c : cases) {
        // A tag per case makes the rule match this request alone, so an answer cannot come from a
        // rule meant for another case.
        std::string tag = "lines case " + std::to_string(n++);
        writeScript(std::string(R"({"rules":[{"user_contains":")") + tag + "\"," + c.rule + "}]}");
        std::string last;
        Reply r = e->Stream(Context::background(), "sys", tag, [&](const std::string& s) { last = s; });
        EXPECT_TRUE(r.ok()) << c.name << ": " << (r.err ? r.err->text : "");
        EXPECT_EQ(r.text, c.want) << c.name;
        // The last callback must already have the full text, so a caller that shows what it
        // streams needs no final correction, even when text comes on the done line.
        EXPECT_EQ(last, c.want) << c.name;
    }
}

// Pieces of 2 with the error after 2 of them give "ab" and "cd", then the error line; "ef" is not
// sent. The server's own words become the error text, and the kind is Failed and not Cut, since
// the server said what went wrong.
TEST_F(OllamaTest, ErrorLineAfterPiecesKeepsTheTextSoFar) {
    writeScript(R"({"rules":[{"reply":"abcdef","piece_chars":2,"error":"model runner crashed","error_after":2}]})");
    auto e = engine();
    ASSERT_TRUE(e);
    std::string last;
    Reply r = e->Stream(Context::background(), "sys", "error line", [&](const std::string& s) { last = s; });
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->kind, Error::Kind::Failed);
    EXPECT_EQ(r.err->text, "model runner crashed");
    EXPECT_EQ(r.text, "abcd");
    EXPECT_EQ(last, "abcd");
}

// An answer that ended leaves its connection to the next request, so a turn's planner, its writer and
// the next turn's model list go over one connection: after a whole answer, after lines past the done
// line and after an error line alike.
TEST_F(OllamaTest, AnswersLeaveTheirConnectionToTheNextRequest) {
    // The last rule has no user_contains and so takes what the first two leave over: the planner
    // and writer requests.
    writeScript(R"({"rules":[
        {"user_contains":"kept: error","error":"model runner crashed"},
        {"user_contains":"kept: lines","lines":[{"message":{"content":"a"},"done":true},
                                                {"message":{"content":"b"},"done":false}]},
        {"reply":"whole","piece_chars":2}]})");
    auto e = engine();
    ASSERT_TRUE(e);
    auto bg = Context::background();
    EXPECT_EQ(e->Complete(bg, "sys", "kept: plan").text, "whole");
    EXPECT_EQ(e->Stream(bg, "sys", "kept: write", [](const std::string&) {}).text, "whole");
    EXPECT_EQ(e->Complete(bg, "sys", "kept: lines").text, "a");
    // value_or gives an empty error when there is none, so a missing error fails the comparison
    // instead of reading an empty optional.
    EXPECT_EQ(e->Complete(bg, "sys", "kept: error").err.value_or(Error{}).text, "model runner crashed");
    // Ends up as the start time of the last chat in the list. Making the engine already asked for
    // the model list once, and this time separates that older request from the one made below.
    double lastChat = 0;
    std::vector<int> ports;
    for (const char* tag : {"kept: plan", "kept: write", "kept: lines", "kept: error"}) {
        auto recs = chatRecords(tag);
        ASSERT_EQ(recs.size(), 1u) << tag;
        // A connection keeps its client port for its whole life, so equal ports mean the same TCP
        // connection. A record without the port gives -1.
        ports.push_back(recs[0].value("client_port", -1));
        lastChat = recs[0].value("start", 0.0);
    }
    ASSERT_TRUE(ollamaModels(bg).second);
    int tagsPort = -1;
    // Polls as chatRecords does, because the record may be written shortly after the answer was
    // read. If none turns up, tagsPort stays -1 and the comparison at the end fails.
    for (int i = 0; i < 100 && tagsPort < 0; i++) {
        std::ifstream in(*dir_ / "log.jsonl");
        for (std::string line; std::getline(in, line);) {
            json rec = json::parse(line);
            if (rec["path"] == "/api/tags" && rec.value("start", 0.0) > lastChat)
                tagsPort = rec.value("client_port", -1);
        }
        if (tagsPort < 0) std::this_thread::sleep_for(20ms);
    }
    ports.push_back(tagsPort);
    // Without this check, five missing ports would all be -1 and count as equal.
    EXPECT_GT(ports[0], 0);
    for (size_t i = 1; i < ports.size(); i++) EXPECT_EQ(ports[i], ports[0]) << "request " << i;
}

// How a stream ends decides whether its text is a whole answer; a cut one keeps its text and says so.
TEST_F(OllamaTest, StreamEndings) {
    const std::string cut = "The answer was cut off: the AI model stopped before it finished. Try again.";
    const std::string tooLong = "The answer was cut off: it reached the length limit of the AI model.";
    // This sentence wins over the other two: when thinking came but no text, it is given whether
    // the stream was done, hit the limit or was dropped. Cut and tooLong apply when there is text,
    // and cut also when nothing came at all.
    const std::string onlyThought = "The AI model gave no answer, only its thinking. Try again.";
    struct Case {
        const char* name;
        // As in AnswerLines, a fragment that the loop below puts into a rule.
        const char* rule;  // answer keys of a fake rule
        const char* text;
        std::string error;  // "" for a whole answer
    } cases[] = {
        {"the done line ends a whole answer", R"("pieces":["a","b"])", "ab", ""},
        {"thinking is not part of the answer", R"("thinking":["Hm, ","fine."],"pieces":["Yes"])", "Yes", ""},
        {"a clean end without the done line", R"("pieces":["x","y"],"no_done":true)", "xy", cut},
        {"the connection dropped midway", R"("pieces":["par","tial"],"cut":true)", "partial", cut},
        {"nothing at all and no done line", R"("pieces":[],"no_done":true)", "", cut},
        {"the model hit its length limit", R"("pieces":["lo","ng"],"done_reason":"length")", "long", tooLong},
        {"a done line that only loaded the model", R"("pieces":[],"done_reason":"load")", "", cut},
        {"only thinking, then done", R"("thinking":["Let me think."],"pieces":[])", "", onlyThought},
        {"only thinking until the limit", R"("thinking":["Hm"],"pieces":[],"done_reason":"length")", "", onlyThought},
        {"only thinking, then dropped", R"("thinking":["Hm"],"pieces":[],"cut":true)", "", onlyThought},
    };
    auto e = engine();
    ASSERT_TRUE(e);
    int n = 0;
    for (auto& c : cases) {
        std::string tag = "ending case " + std::to_string(n++);
        writeScript(std::string(R"({"rules":[{"user_contains":")") + tag + "\"," + c.rule + "}]}");
        std::string last;
        Reply r = e->Stream(Context::background(), "sys", tag, [&](const std::string& s) { last = s; });
        EXPECT_EQ(r.text, c.text) << c.name;
        // last starts empty, so the cases without text pass whether or not the callback runs with
        // an empty string.
        EXPECT_EQ(last, c.text) << c.name;
        EXPECT_EQ(r.err ? r.err->text : "", c.error) << c.name;
        // Nobody ended the context here, so a dropped connection must not look like a cancel,
        // which callers tell apart through isCancelled.
        EXPECT_FALSE(r.err && r.err->isCancelled()) << c.name;
    }
    // The sentences in Thai.
    setLang("th");
    // The same engine, made under English, now answers in Thai: the language is looked up when the
    // error is worded and not when the engine is made.
    struct Thai {
        const char* rule;
        const char* want;
    } thai[] = {
        {R"("pieces":["x"],"no_done":true)", "คำตอบถูกตัดกลางคัน โมเดล AI หยุดไปก่อนตอบจบ กรุณาลองใหม่"},
        {R"("pieces":["x"],"done_reason":"length")", "คำตอบถูกตัดกลางคัน เพราะยาวถึงขีดจำกัดของโมเดล AI"},
        {R"("thinking":["x"],"pieces":[])", "โมเดล AI ไม่ได้ให้คำตอบ มีแต่ขั้นตอนการคิด กรุณาลองใหม่"},
    };
    for (auto& c : thai) {
        // The numbers run on past 9, so "ending case 1" is also part of "ending case 10". That
        // does not matter here: a script holds one rule at a time and these tags are not looked up
        // in the log.
        std::string tag = "ending case " + std::to_string(n++);
        writeScript(std::string(R"({"rules":[{"user_contains":")") + tag + "\"," + c.rule + "}]}");
        Reply r = e->Complete(Context::background(), "sys", tag);
        ASSERT_TRUE(r.err) << c.rule;
        EXPECT_EQ(r.err->text, c.want) << c.rule;
    }
}

TEST_F(OllamaTest, LongLines) {
    auto e = engine();
    ASSERT_TRUE(e);
    // Arrives in many chunks of the client, so the line is put together across them.
    writeScript(R"({"rules":[{"pieces":["a"],"big_line_bytes":300000}]})");
    Reply big = e->Complete(Context::background(), "sys", "long line");
    ASSERT_TRUE(big.ok()) << big.err->text;
    // A lower bound and not an exact size, as the test is about the text arriving nearly whole and
    // not about how the fake counts its bytes.
    EXPECT_GT(big.text.size(), 290000u);
    EXPECT_EQ(big.text.substr(0, 4), "axxx");
    // From index 1 on there is nothing but x, so no byte was lost, doubled or mixed with another
    // line where the chunks were joined.
    EXPECT_EQ(big.text.find_first_not_of('x', 1), std::string::npos);

    // Nine million bytes go past the longest line the engine accepts, while the 300000 above stay
    // within it. The engine gives up on the answer, keeps the text of earlier lines and reports it
    // as cut.
    writeScript(R"({"rules":[{"pieces":["before "],"big_line_bytes":9000000}]})");
    Reply over = e->Complete(Context::background(), "sys", "overlong line");
    ASSERT_TRUE(over.err);
    EXPECT_EQ(over.text, "before ");
    EXPECT_EQ(over.err->kind, Error::Kind::Cut);
}

// ---- statuses --------------------------------------------------------------------------------------

TEST_F(OllamaTest, ModelNotDownloadedInBothLanguages) {
    // The model has to be listed while the engine is made, or the engine would not choose it.
    // Taking it off the list afterwards makes the chat request itself fail.
    writeScript(R"({"models":["gemma4:e4b"]})");
    auto e = engine();
    ASSERT_TRUE(e);
    writeScript(R"({"models":["other:1b"]})");  // removed after the engine was made
    struct Case {
        const char* lang;
        const char* want;
    } cases[] = {
        {"en", "Model gemma4:e4b is not downloaded yet. See Settings › AI model."},
        {"th", "ยังไม่ได้ดาวน์โหลดโมเดล gemma4:e4b — ดูวิธีที่ ตั้งค่า › โมเดล AI"},
    };
    for (auto& c : cases) {
        setLang(c.lang);
        Reply r = e->Complete(Context::background(), "sys", "missing model");
        ASSERT_TRUE(r.err) << c.lang;
        EXPECT_EQ(r.err->text, c.want);
        EXPECT_EQ(r.text, "");
    }
}

// Some models refuse the think field altogether. The engine then sends the request once more
// without it, and the caller sees just the good answer.
TEST_F(OllamaTest, ThinkRefusalIsRetriedOnceWithoutThink) {
    writeScript(R"({"models":[{"name":"gemma4:e4b","refuses_think":true}],"rules":[{"reply":"fine"}]})");
    auto e = engine();
    ASSERT_TRUE(e);
    Reply r = e->Complete(Context::background(), "sys", "think refusal");
    ASSERT_TRUE(r.ok()) << r.err->text;
    EXPECT_EQ(r.text, "fine");
    // Asks for two records, since the first alone would satisfy the default and end the wait
    // before the retry is logged.
    auto recs = chatRecords("think refusal", 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["status"], 400);
    EXPECT_EQ(recs[0]["body"]["think"], false);
    EXPECT_EQ(recs[1]["status"], 200);
    EXPECT_FALSE(recs[1]["body"].contains("think"));
    // Taking think out of the first body must give the second one exactly, so the retry changes
    // nothing else.
    json first = recs[0]["body"];
    first.erase("think");
    EXPECT_EQ(recs[1]["body"], first);
}

TEST_F(OllamaTest, StatusErrors) {
    // Longer than both limits at work here: 2000 bytes are read of an error body and 400
    // characters are shown.
    std::string longAscii(3000, 'x');
    std::string thai;
    // 500 letters of 3 bytes are 1500 bytes, under the 2000 that are read, so just the
    // 400-character cut applies and leaves 1200 bytes. A cut at 400 bytes would end inside the
    // 134th letter.
    for (int i = 0; i < 500; i++) thai += "ก";
    // The word begins after 2101 other bytes, past what is read, so the engine cannot see it and
    // must not retry.
    std::string thinkLate = std::string(2100, 'y') + " think";
    struct Case {
        const char* name;
        json rule;
        // How many chat requests the case may cause: 2 when the 400 body speaks of thinking, in
        // whatever letter case, and 1 otherwise. There is no third try when the second is refused
        // too.
        size_t requests;
        std::string want;
    } cases[] = {
        {"400 not about think fails at once",
         {{"status", 400}, {"error", "bad request"}},
         1,
         R"(HTTP 400: {"error":"bad request"})"},
        {"400 about THINKING twice gives the second body",
         {{"status", 400}, {"error", "Model does not support THINKING"}},
         2,
         R"(HTTP 400: {"error":"Model does not support THINKING"})"},
        {"500 page cut to 400 characters",
         {{"status", 500}, {"body", longAscii}, {"content_type", "text/html"}},
         1,
         "HTTP 500: " + std::string(400, 'x')},
        {"cut by characters, not bytes", {{"status", 503}, {"body", thai}}, 1, "HTTP 503: " + thai.substr(0, 400 * 3)},
        {"think beyond the first 2000 bytes is not read",
         {{"status", 400}, {"body", thinkLate}},
         1,
         "HTTP 400: " + std::string(400, 'y')},
        {"body kept as it is", {{"status", 502}, {"body", "  bad gateway\n"}}, 1, "HTTP 502:   bad gateway\n"},
    };
    auto e = engine();
    ASSERT_TRUE(e);
    int n = 0;
    for (auto& c : cases) {
        std::string tag = "status case " + std::to_string(n++);
        json rule = c.rule;
        rule["user_contains"] = tag;
        // The inner braces around rule make a JSON array with one element, which is the shape the
        // rules key needs.
        writeScript(json{{"rules", {rule}}}.dump());
        Reply r = e->Complete(Context::background(), "sys", tag);
        ASSERT_TRUE(r.err) << c.name;
        EXPECT_EQ(r.err->text, c.want) << c.name;
        EXPECT_EQ(r.text, "") << c.name;
        // Passing the expected count as atLeast makes the lookup wait for a retry that is logged
        // late.
        EXPECT_EQ(chatRecords(tag, c.requests).size(), c.requests) << c.name;
    }
}

TEST_F(OllamaTest, RefusedConnectionSaysTheServerIsNotRunning) {
    // A fake of its own, stopped after the engine was made: nothing listens at the engine's address.
    FakeProcess gone = startFake(*dir_ / "script.json", *dir_ / "log2.jsonl");
    // The shared fake cannot be stopped for this, as the tests after it still need it. This one
    // also has its own log, so its requests stay out of the suite's.
    ASSERT_NE(gone.port, 0);
    setBase("http://127.0.0.1:" + std::to_string(gone.port));
    // The order counts: making the engine asks the server for its models, so the fake must still
    // be up here and can be stopped right after.
    auto e = engine();
    stopFake(gone);
    ASSERT_TRUE(e);
    struct Case {
        const char* lang;
        const char* want;
    } cases[] = {{"en", kNotRunningEn}, {"th", kNotRunningTh}};
    for (auto& c : cases) {
        setLang(c.lang);
        Reply r = e->Complete(Context::background(), "sys", "refused");
        ASSERT_TRUE(r.err) << c.lang;
        EXPECT_EQ(r.err->text, c.want);
        EXPECT_EQ(r.text, "");
    }
    // An ended context gives its own error, not the server's absence.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The context has ended before the request starts and the server is gone too, so both errors
    // are possible. The cancel has to win, or a user who pressed stop would be told to install
    // something.
    cancel();
    Reply r = e->Complete(ctx, "sys", "refused");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->isCancelled());
}

// ---- cancellation and limits -----------------------------------------------------------------------

TEST_F(OllamaTest, CancelReachesAHeldStreamAtOnce) {
    // The fake then stays silent for seconds, so only the cancel itself can end the wait.
    writeScript(R"({"rules":[{"pieces":["first"],"hold":true,"hold_ms":3000}]})");
    auto e = engine();
    ASSERT_TRUE(e);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Set by the callback on the test's thread and read by the stopper, so both this and the time
    // below are atomic.
    std::atomic<bool> started{false};
    std::atomic<int64_t> cancelledAt{0};
    // The init capture gives the thread its own copy of cancel; the other variables are shared by
    // reference and outlive the thread because it is joined below.
    std::thread stopper([&, cancel = cancel] {
        while (!started) std::this_thread::sleep_for(5ms);
        // Gives Stream time to go back to waiting for the next bytes, so the cancel meets a
        // blocked read and not the callback.
        std::this_thread::sleep_for(100ms);
        // Taken before the call to cancel, so the measured lag includes the time that cancel
        // itself needs.
        cancelledAt = SteadyClock::now().time_since_epoch().count();
        cancel();
    });
    Reply r = e->Stream(ctx, "sys", "held", [&](const std::string&) { started = true; });
    // Read before the join, so waiting for the other thread is not counted in the lag.
    auto returned = SteadyClock::now().time_since_epoch().count();
    stopper.join();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->isCancelled()) << r.err->text;
    EXPECT_EQ(r.text, "first");
    // The clock's raw ticks were kept as integers to fit the atomic; here they become a duration
    // again.
    auto lag =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration(returned - cancelledAt.load()));
    // Far below the 3000 ms hold, so a wait that ended because the fake moved on would fail.
    EXPECT_LT(lag, 500ms);
}

TEST_F(OllamaTest, CallerDeadlineAndAttemptLimit) {
    writeScript(R"({"rules":[{"pieces":["slow"],"hold":true,"hold_ms":100}]})");
    auto e = engine();
    ASSERT_TRUE(e);

    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    // The deadline covers the whole answer. The text that came before it is kept, and it is
    // compared by its beginning because more may have arrived by then.
    Reply byCaller = e->Complete(ctx, "sys", "deadline");
    cancel();
    ASSERT_TRUE(byCaller.err);
    EXPECT_TRUE(byCaller.err->isTimedOut());
    EXPECT_TRUE(byCaller.text.starts_with("slow"));

    // The engine's own limit on an attempt: the caller's context is still live.
    ollamaAttemptLimit = 300ms;
    // The engine existed before the limit was lowered, so the limit is read when an attempt
    // starts. Running into it looks the same to the caller as a deadline of its own: timed out,
    // with the text so far.
    Reply byLimit = e->Complete(Context::background(), "sys", "attempt limit");
    ASSERT_TRUE(byLimit.err);
    EXPECT_TRUE(byLimit.err->isTimedOut());
    EXPECT_TRUE(byLimit.text.starts_with("slow"));
}

TEST_F(OllamaTest, LabelAndBudget) {
    writeScript(R"({"models":["gemma4:e4b"]})");
    auto e = engine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->CharBudget(), 48000);
    EXPECT_EQ(e->Label(), "gemma4:e4b (on this PC)");
    // The label is built on each call, so an engine already made follows a change of language.
    setLang("th");
    EXPECT_EQ(e->Label(), "gemma4:e4b (ในเครื่อง)");
}

// ---- model choice and status -----------------------------------------------------------------------

TEST(ChooseModel, Rules) {
    using V = std::vector<std::string>;
    // The order of the rules, as the cases show: the configured name if it is installed in exactly
    // that spelling, then 27b, 26b, 12b and e4b of gemma4 wherever they stand in the list, then
    // the first name with gemma in it, then the first installed. With nothing installed the result
    // is empty, even when a model is configured.
    struct Case {
        const char* name;
        std::string configured;
        V installed;
        std::string want;
    } cases[] = {
        {"configured and installed wins", "llama3:8b", {"gemma4:27b", "llama3:8b"}, "llama3:8b"},
        {"configured in other case does not match", "Llama3:8B", {"llama3:8b", "gemma4:e4b"}, "gemma4:e4b"},
        {"configured but not installed is passed over", "mistral", {"gemma4:12b"}, "gemma4:12b"},
        {"auto takes the preference order", "auto", {"gemma4:e4b", "gemma4:12b"}, "gemma4:12b"},
        {"empty is auto", "", {"gemma4:12b", "gemma4:26b", "gemma4:27b"}, "gemma4:27b"},
        {"26b before 12b", "auto", {"gemma4:12b", "gemma4:26b"}, "gemma4:26b"},
        {"the fallback model", "auto", {"llama3:8b", "gemma4:e4b"}, "gemma4:e4b"},
        {"a gemma model after another", "auto", {"llama3:8b", "gemma2:2b", "gemma3:1b"}, "gemma2:2b"},
        {"Gemma in capitals is not gemma", "auto", {"Gemma2:2b", "qwen2:7b"}, "Gemma2:2b"},
        {"else the first installed", "auto", {"qwen2:7b", "llama3:8b"}, "qwen2:7b"},
        {"nothing installed", "gemma4:e4b", {}, ""},
    };
    for (auto& c : cases) EXPECT_EQ(chooseModel(c.configured, c.installed), c.want) << c.name;
}

// The list with where each model runs and what the server says it can do: what is chosen, and which
// models had to be asked.
TEST(ChooseModel, CloudModelsAndCapabilities) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string configured;
        std::vector<OllamaModel> installed;
        // Three answers are possible: true, false, or no entry for a server that does not say. No
        // entry lets the model through, so old servers keep working.
        std::map<std::string, bool> can;  // the server's word; a model missing here it does not say
        std::string want;
        // The expected calls in order. Cloud models appear here just when the setting names them,
        // since otherwise they are passed over without a question.
        V asked;
    } cases[] = {
        {"a cloud gemma is passed over for a local model",
         "auto",
         {{"gemma3:27b-cloud", "", true}, {"qwen3:4b", "", false}},
         {},
         "qwen3:4b",
         {"qwen3:4b"}},
        {"a cloud model under a preferred name",
         "auto",
         {{"gemma4:12b", "", true}, {"llama3:8b", "", false}},
         {},
         "llama3:8b",
         {"llama3:8b"}},
        {"only cloud models: none", "", {{"gemma3:27b-cloud", "", true}, {"gpt-oss:120b-cloud", "", true}}, {}, "", {}},
        {"a cloud model the setting names",
         "gemma3:27b-cloud",
         {{"gemma3:27b-cloud", "", true}, {"qwen3:4b", "", false}},
         {},
         "gemma3:27b-cloud",
         {"gemma3:27b-cloud"}},
        {"a named model that cannot chat, asked once",
         "paraphrase-multilingual",
         {{"paraphrase-multilingual", "", false}, {"qwen3:4b", "", false}},
         {{"paraphrase-multilingual", false}},
         "qwen3:4b",
         {"paraphrase-multilingual", "qwen3:4b"}},
        {"a preferred model that cannot chat",
         "auto",
         {{"gemma4:12b", "", false}, {"gemma4:e4b", "", false}},
         {{"gemma4:12b", false}, {"gemma4:e4b", true}},
         "gemma4:e4b",
         {"gemma4:12b", "gemma4:e4b"}},
        {"a server that does not say keeps the name rule",
         "auto",
         {{"paraphrase-multilingual", "", false}, {"qwen3:4b", "", false}},
         {},
         "paraphrase-multilingual",
         {"paraphrase-multilingual"}},
        {"only the models the rules reach are asked",
         "auto",
         {{"llama3:8b", "", false}, {"gemma2:2b", "", false}, {"qwen2:7b", "", false}},
         {},
         "gemma2:2b",
         {"gemma2:2b"}},
        {"nothing can chat",
         "auto",
         {{"a", "", false}, {"b", "", false}},
         {{"a", false}, {"b", false}},
         "",
         {"a", "b"}},
    };
    for (auto& c : cases) {
        V asked;
        // Stands in for the question to the server and notes each call. A second question about
        // the same model would show up as a repeated name: with paraphrase-multilingual
        // configured, the later search meets it again as the first installed, yet it may be asked
        // once.
        auto canChat = [&](const OllamaModel& m) -> std::optional<bool> {
            asked.push_back(m.Name);
            auto it = c.can.find(m.Name);
            if (it == c.can.end()) return std::nullopt;
            return it->second;
        };
        // Must run before the next check, because chooseModel fills asked through the callback.
        EXPECT_EQ(chooseModel(c.configured, c.installed, canChat), c.want) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// Blanks are trimmed first, then all trailing slashes, and only then is an empty result replaced
// by the default address. The setting " / " shows why: it becomes "/", then nothing, then the
// default.
TEST_F(OllamaTest, BaseAddressFromTheSetting) {
    struct Case {
        const char* setting;
        const char* want;
    } cases[] = {
        {"  http://10.0.0.5:11434///  ", "http://10.0.0.5:11434"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"   ", "http://127.0.0.1:11434"},
        {"", "http://127.0.0.1:11434"},
        {" / ", "http://127.0.0.1:11434"},
    };
    for (auto& c : cases) {
        setBase(c.setting);
        EXPECT_EQ(ollamaBase(), c.want) << '"' << c.setting << '"';
    }
}

TEST_F(OllamaTest, StatusListsModelsWithoutEmbeddingModels) {
    writeScript(R"({"models":["nomic-embed-text","bge-m3","all-MINILM-l6","llama3:8b"]})");
    // Three of the four models are dropped by their names alone, the one with MINILM in capitals
    // too, so the name rule ignores letter case.
    auto [names, running] = ollamaModels(Context::background());
    EXPECT_TRUE(running);
    EXPECT_EQ(names, std::vector<std::string>{"llama3:8b"});

    OllamaStatus s = ollamaStatus(Context::background());
    // Compared as text and not as parsed JSON, so the order of the keys is fixed as well.
    EXPECT_EQ(encodeJSON(toJson(s)),
              R"({"running":true,"models":["llama3:8b"],"chosen":"llama3:8b","base":")" + base() + "\"}");
    auto e = makeEngine(Context::background());
    ASSERT_TRUE(e) << e.error().text;
    // makeEngine returns the general engine type; the cast reaches the address and model of the
    // Ollama one. The engine must agree with the status on both.
    auto oe = std::dynamic_pointer_cast<const OllamaEngine>(*e);
    ASSERT_TRUE(oe);
    EXPECT_EQ(oe->Base, base());
    EXPECT_EQ(oe->Model, "llama3:8b");

    // The automatic choice would be gemma4:12b from the list below, so getting gemma4:e4b shows
    // that the setting was followed.
    updateSettings([](Settings& x) { x.AssistantModel = "gemma4:e4b"; });
    writeScript(R"({"models":["gemma4:12b","gemma4:e4b"]})");
    EXPECT_EQ(ollamaStatus(Context::background()).Chosen, "gemma4:e4b");
}

// Today's server lists models run in a cloud beside local ones, and models that cannot chat at all.
TEST_F(OllamaTest, CloudModelsAndModelsThatCannotChat) {
    // Its name has gemma in it, so the name rule would take it before qwen3:4b. Where the
    // automatic choice passes it over, the cloud mark is the reason.
    const char* cloud = R"({"name":"gemma3:27b-cloud","cloud":true})";
    const char* paraphrase = R"({"name":"paraphrase-multilingual","capabilities":["embedding"]})";
    struct Case {
        const char* name;
        // A whole JSON array as text, since entries may be plain names or objects with more
        // details.
        std::string models;  // the fake's model list
        std::string configured;
        const char* chosen;
    } cases[] = {
        {"a cloud model is never chosen by itself", std::string("[") + cloud + R"(,"qwen3:4b"])", "auto", "qwen3:4b"},
        {"not even when it is the only one", std::string("[") + cloud + "]", "auto", ""},
        {"a cloud model named in the setting is used", std::string("[") + cloud + R"(,"qwen3:4b"])", "gemma3:27b-cloud",
         "gemma3:27b-cloud"},
        {"a model that cannot chat is passed over", std::string("[") + paraphrase + R"(,"qwen3:4b"])", "auto",
         "qwen3:4b"},
        {"even when the setting names it", std::string("[") + paraphrase + R"(,"qwen3:4b"])", "paraphrase-multilingual",
         "qwen3:4b"},
        {"a gemma model that cannot chat", R"([{"name":"gemma-embedder","capabilities":["embedding"]},"llama3:8b"])",
         "auto", "llama3:8b"},
    };
    for (auto& c : cases) {
        writeScript(R"({"models":)" + c.models + "}");
        updateSettings([&](Settings& x) { x.AssistantModel = c.configured; });
        OllamaStatus s = ollamaStatus(Context::background());
        // A server with no usable model still counts as running; just the chosen name is empty.
        EXPECT_TRUE(s.Running) << c.name;
        EXPECT_EQ(s.Chosen, c.chosen) << c.name;
    }

    // Every model the server lists stays offered for the setting, the cloud one included.
    writeScript(std::string(R"({"models":[)") + cloud + R"(,"qwen3:4b"]})");
    updateSettings([](Settings& x) { x.AssistantModel = "auto"; });
    // The list and the choice differ on purpose: a user may pick the cloud model by hand, though
    // it is not chosen automatically.
    EXPECT_EQ(ollamaStatus(Context::background()).Models, (std::vector<std::string>{"gemma3:27b-cloud", "qwen3:4b"}));

    // The label under an answer says where the model runs.
    struct Label {
        const char* configured;
        const char* lang;
        const char* want;
    } labels[] = {
        {"gemma3:27b-cloud", "en", "gemma3:27b-cloud (in the cloud, not on this PC)"},
        {"gemma3:27b-cloud", "th", "gemma3:27b-cloud (บนคลาวด์ ไม่ได้อยู่ในเครื่อง)"},
        {"auto", "en", "qwen3:4b (on this PC)"},
        {"auto", "th", "qwen3:4b (ในเครื่อง)"},
    };
    for (auto& l : labels) {
        updateSettings([&](Settings& x) { x.AssistantModel = l.configured; });
        setLang(l.lang);
        // A new engine for each label, because the model and where it runs are settled when the
        // engine is made. Both settings are therefore changed before this call.
        auto made = makeEngine(Context::background());
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_EQ((*made)->Label(), l.want);
    }
}

// The meetings pick their model from what the assistant lists for them: a cloud model never hears a
// recording.
TEST_F(OllamaTest, MeetingsSeeOnlyLocalModels) {
    // Two ways to be remote: the first model is marked as cloud, the third has a remote_host.
    // Either one keeps a model from the meetings.
    writeScript(R"({"models":[{"name":"gemma3:27b-cloud","cloud":true},"gemma4:e4b",{"name":"x","remote_host":"h"}]})");
    // Declared before the link that is made from it, so it is destroyed after it.
    ChatStore chats(nullptr, *dir_ / "chats.json");
    auto link = newAssistantLink(chats);
    auto [names, running] = link->models(Context::background());
    EXPECT_TRUE(running);
    EXPECT_EQ(names, std::vector<std::string>{"gemma4:e4b"});
}

// What a model can do is asked only of the models the choice looks at, once per model and digest, and
// a server that does not say keeps the name rule.
TEST_F(OllamaTest, CapabilitiesAskedOncePerModelAndDigest) {
    // A client of the test's own for the fake's control paths, which the engine does not use.
    http::Client c;
    auto counts = [&] {
        auto r = c.get(Context::background(), base() + "/_fake/counts");
        // The false tells parse to return a discarded value instead of throwing. That, a failed
        // request and any other non-object become an empty object below, because value() throws on
        // anything else.
        auto j = r ? json::parse(r->body, nullptr, false) : json();
        return j.is_object() ? j : json::object();
    };
    // A path that was not asked yet has no count, which reads as 0.
    auto shows = [&] { return counts().value("/api/show", 0); };
    auto reset = [&] { (void)c.post(Context::background(), base() + "/_fake/reset", "application/json", "{}"); };

    // The fake has counted the requests of earlier tests as well. The digests in the scripts below
    // are used in this test alone, so answers remembered from other tests do not match them.
    reset();
    writeScript(
        R"({"models":[{"name":"gemma3:4b-cloud","cloud":true},{"name":"nomic-bert","capabilities":["embedding"],"digest":"d1"},
                      {"name":"qwen3:4b","digest":"d1"},{"name":"llama3:8b","digest":"d1"}]})");
    // The search skips the cloud model, asks nomic-bert and hears that it can only embed, then
    // asks qwen3:4b and takes it. That makes two questions.
    EXPECT_EQ(ollamaStatus(Context::background()).Chosen, "qwen3:4b");
    // The cloud model is passed over unasked, llama3 is never reached.
    EXPECT_EQ(shows(), 2);
    // The same list again, through the status and then through makeEngine, adds no question: both
    // use the same remembered answers.
    EXPECT_EQ(ollamaStatus(Context::background()).Chosen, "qwen3:4b");
    auto e = makeEngine(Context::background());
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(shows(), 2);

    // Pulled again: a new digest is asked again.
    writeScript(R"({"models":[{"name":"nomic-bert","capabilities":["embedding"],"digest":"d1"},
                              {"name":"qwen3:4b","digest":"d2","capabilities":["embedding"]},{"name":"llama3:8b","digest":"d1"}]})");
    // nomic-bert with d1 is still remembered. qwen3:4b has a new digest and is asked, now without
    // success, and llama3:8b is reached for the first time: two more questions, four in total.
    EXPECT_EQ(ollamaStatus(Context::background()).Chosen, "llama3:8b");
    EXPECT_EQ(shows(), 4);

    // A server without capabilities in its answer, or with no answer at all: the name rule decides.
    struct Case {
        const char* name;
        const char* show;
    } cases[] = {
        {"no capabilities", R"({"status":200,"body":{"license":""}})"},
        {"an older server", R"({"status":404,"body":"404 page not found"})"},
        {"no answer", R"({"drop":true})"},
    };
    int n = 0;
    for (auto& k : cases) {
        // A new digest per case, x0 to x2, so that what was learned in one case cannot answer for
        // the next.
        std::string d = "x" + std::to_string(n++);
        writeScript(R"({"show":)" + std::string(k.show) + R"(,"models":[{"name":"paraphrase-multilingual","digest":")" +
                    d + R"("},{"name":"qwen3:4b","digest":")" + d + R"("}]})");
        // The name does not look like an embedding model, so without word from the server it
        // passes and wins as the first installed. With capabilities it would be passed over, as
        // CloudModelsAndModelsThatCannotChat shows.
        EXPECT_EQ(ollamaStatus(Context::background()).Chosen, "paraphrase-multilingual") << k.name;
    }
}

// Running means that something answered, not that the answer was good, so even an error page gives
// true with an empty list. Within a list, bad entries are skipped one by one: of 7, a numeric
// name, "a:1" and an empty object, "a:1" remains.
TEST_F(OllamaTest, ModelListBodies) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        json tags;  // the fake's answer to /api/tags
        V want;
    } cases[] = {
        {"HTML error page",
         {{"status", 500}, {"body", "<html><body>Internal error</body></html>"}, {"content_type", "text/html"}},
         {}},
        {"not JSON with 200", {{"status", 200}, {"body", "Ollama is running"}}, {}},
        {"a number beyond double range elsewhere",
         {{"status", 200}, {"body", R"({"models":[{"name":"gemma4:e4b","size":1e400},{"name":"qwen2:7b"}]})"}},
         {"gemma4:e4b", "qwen2:7b"}},
        {"entries of the wrong kind are skipped",
         {{"status", 200}, {"body", R"({"models":[7,{"name":5},{"name":"a:1"},{}]})"}},
         {"a:1"}},
        {"models not a list", {{"status", 200}, {"body", R"({"models":{"name":"x"}})"}}, {}},
    };
    for (auto& c : cases) {
        // The braces build an object with the single key tags, whose value replaces the fake's
        // usual model list.
        writeScript(json{{"tags", c.tags}}.dump());
        auto [names, running] = ollamaModels(Context::background());
        EXPECT_TRUE(running) << c.name;
        EXPECT_EQ(names, c.want) << c.name;
    }
}

TEST_F(OllamaTest, MakeEngineTellsWhatToInstall) {
    struct Case {
        const char* lang;
        bool serverUp;
        const char* want;
    } cases[] = {
        {"en", true, "No AI model is downloaded yet. Run:  ollama pull gemma4:e4b"},
        {"th", true, "ยังไม่มีโมเดล AI ในเครื่อง รันคำสั่ง:  ollama pull gemma4:e4b"},
        {"en", false,
         "The local AI (Ollama) is not running on this PC. Install it from https://ollama.com, then run:  ollama pull "
         "gemma4:e4b"},
        {"th", false, "ยังไม่พบ AI ในเครื่อง (Ollama) ติดตั้งจาก https://ollama.com แล้วรันคำสั่ง:  ollama pull gemma4:e4b"},
    };
    // An error page for the model list stands for a server that is up but has no models, which is
    // what the first two cases need. The other two do not reach the fake.
    writeScript(R"({"tags":{"status":500,"body":"<html>oops</html>","content_type":"text/html"}})");
    for (auto& c : cases) {
        setLang(c.lang);
        // The address decides between the two kinds of advice: pull a model when the server
        // answers, install it first when the connection is refused.
        setBase(c.serverUp ? base() : "http://127.0.0.1:" + std::to_string(closedPort()));
        auto e = makeEngine(Context::background());
        ASSERT_FALSE(e) << c.lang;
        EXPECT_EQ(e.error().text, c.want);
        EXPECT_EQ(e.error().kind, Error::Kind::Failed);
    }
}

TEST_F(OllamaTest, NothingListeningIsNotRunning) {
    // The slash at the end is there for the last check, which wants it gone from the reported
    // base.
    setBase("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    OllamaStatus s = ollamaStatus(Context::background());
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Models.empty());
    EXPECT_EQ(s.Chosen, "");
    json j = json::parse(encodeJSON(toJson(s)));
    // An empty list is written as null and not as [], so readers of this JSON must accept null for
    // models.
    EXPECT_TRUE(j["models"].is_null());
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["base"], s.Base);
    EXPECT_FALSE(s.Base.ends_with("/"));
}

TEST_F(OllamaTest, SlowModelListReadsAsNotRunning) {
    writeScript(R"({"tags":{"wait_ms":1000,"status":200,"body":{"models":[{"name":"gemma4:e4b"}]}}})");
    // Shorter than the fake's wait of 1000 ms, so the engine's own limit ends the request. A
    // server too slow to list its models is treated like one that is not there.
    ollamaTagsLimit = 200ms;
    auto [names, running] = ollamaModels(Context::background());
    EXPECT_FALSE(running);
    EXPECT_TRUE(names.empty());

    // The caller's earlier deadline stays in force.
    ollamaTagsLimit = std::chrono::seconds(3);
    // The engine's limit of 3 seconds would leave room for the answer after 1 second, so here it
    // is the caller's 200 ms that must end the request.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(ollamaModels(ctx).second);
    // The bound lies under the fake's 1000 ms, so the call cannot have waited for the answer.
    EXPECT_LT(SteadyClock::now() - t0, 900ms);
    cancel();
}

// A list that was interrupted reads as not running, just like a missing server. makeEngine must
// look at the context too, or a stopped turn would end with advice to install the server.
TEST_F(OllamaTest, StoppedTurnWhileListingEndsWithTheContextsError) {
    writeScript(R"({"tags":{"wait_ms":2000,"status":200,"body":{"models":[{"name":"gemma4:e4b"}]}}})");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread stopper([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    auto t0 = SteadyClock::now();
    auto e = makeEngine(ctx);
    // Taken before the join, so it measures makeEngine alone. It has to be well under the fake's
    // 2000 ms.
    auto took = SteadyClock::now() - t0;
    stopper.join();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().isCancelled()) << e.error().text;
    EXPECT_LT(took, 1000ms);

    // The same with a deadline in place of a cancel. The two stay apart in the error: this one is
    // timed out, the one above cancelled.
    auto [dl, stop] = Context::withTimeout(Context::background(), 100ms);
    auto late = makeEngine(dl);
    stop();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().isTimedOut()) << late.error().text;
}

}  // namespace
}  // namespace tess
