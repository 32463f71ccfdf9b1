// Checks of the fake Ollama itself, so that engine tests can trust what it sends and records.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/tempdir.h"
#include "fakes/fake_process.h"

// One child process serves the whole suite, and its script and log files live in a shared
// temporary directory. Each test puts its own rules in the script with writeScript, sends requests
// over loopback HTTP, and checks the status and the JSON that comes back. What the fake recorded
// is read from the log by logWhere. The process, port and log outlast a single test, so a test
// must write its script before its first request and look up only request texts that no other test
// sends.
extern char** environ;

namespace {

using nlohmann::json;

// Both prompts open with the same words up to "assistant" and differ only after that. chatBody
// sends no other mark of the role, so the "writer" and "planner" that the tests expect hang on the
// later words.
const char* kWriterSystem =
    "You are Tessarine AI, the user's personal assistant. Write the reply to the user's Request from the Results.";
const char* kPlannerSystem =
    "You are Tessarine AI, the user's personal assistant inside a Windows app. You can use the app's tools.";

class FakeOllama : public ::testing::Test {
protected:
    // The directory and a first script come before the start, because the fake gets their paths on
    // its command line. startFake returns the port and puts the process id in pid_; the checks
    // take 0 in either as a failed start.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        writeScript("{}");
        std::string script = *dir_ / "script.json";
        std::string log = *dir_ / "log.jsonl";
        port_ = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", script, "--log", log}, pid_);
        ASSERT_GT(pid_, 0) << "cannot start the fake";
        ASSERT_NE(port_, 0) << "the fake gave no port";
    }

    // An ASSERT returns only from the function that holds it, so the port is checked again here,
    // before a test could build a client on port 0.
    void SetUp() override { ASSERT_NE(port_, 0) << "the fake did not start"; }

    static void TearDownTestSuite() {
        // kill with 0 or a negative id would signal whole process groups, so nothing is sent
        // without a real id. The wait reaps the child and makes sure it has ended before the
        // directory object goes.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        delete dir_;
        dir_ = nullptr;
    }

    // Replaced whole by a rename, as a test that rewrites the script while the fake runs should.
    static void writeScript(const std::string& text) {
        // The temporary file sits beside the script because rename works only within one file
        // system, where it replaces the old file in one step.
        std::string tmp = *dir_ / "script.json.tmp";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A named one would still be open, perhaps with unwritten text, at the rename.
        std::ofstream(tmp) << text;
        std::rename(tmp.c_str(), (*dir_ / "script.json").c_str());
    }

    // httplib leaves keep-alive off by default, so each request of this client opens its own
    // connection; the port checks in LogsRequestWithRoleAndRule rely on that. The ten-second limit
    // turns a silent fake into a failed request.
    static httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }

    static json chatBody(const std::string& system, const std::string& user) {
        // nlohmann::json makes an object of a braced list whose elements are all pairs starting
        // with a string, and an array of other lists. So "options" is an object, while "messages"
        // is an array of two objects, system first.
        return {{"model", "gemma4:e4b"},
                {"stream", true},
                {"think", false},
                {"keep_alive", "30m"},
                {"options", {{"num_ctx", 32768}, {"temperature", 0.3}}},
                {"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}}}};
    }

    // getline gives no empty entry after the last newline, so the size of the result is the number
    // of lines sent. A line that is not JSON makes parse throw, which fails the test.
    static std::vector<json> lines(const std::string& body) {
        std::vector<json> out;
        std::istringstream in(body);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // The log line is written when the fake has finished the request, which may be just after the
    // client has read the answer.
    static std::vector<json> logWhere(const std::string& userText) {
        // 100 rounds with a sleep of 20 ms each give the fake about two seconds; after that the
        // caller gets an empty list and has to check the size.
        for (int i = 0; i < 100; i++) {
            std::vector<json> found;
            std::ifstream in(*dir_ / "log.jsonl");
            for (std::string line; std::getline(in, line);) {
                json rec = json::parse(line);
                // The search runs on the raw line, so userText must look the same when escaped as
                // JSON, without quotes or line breaks. That is why "Now: x\nRequest: log me" is
                // looked up by its second line alone.
                if (line.find(userText) != std::string::npos) found.push_back(rec);
            }
            if (!found.empty()) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    // Static, because gtest makes a new fixture object for each test while the process and its
    // files stay.
    static inline TempDir* dir_ = nullptr;
    static inline pid_t pid_ = 0;
    static inline int port_ = 0;
};

TEST_F(FakeOllama, StreamsPiecesThenTheDoneLine) {
    writeScript(R"({"rules":[{"role":"writer","reply":"Hello world","piece_chars":4}]})");
    auto c = client();
    auto r = c.Post("/api/chat", chatBody(kWriterSystem, "Request: hi").dump(), "application/json");
    // A Result is false when no HTTP answer came, and then there is no response to read through r.
    // An error status still counts as true, so the status needs its own check.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    auto got = lines(r->body);
    // piece_chars 4 cuts the 11 characters of "Hello world" into 4, 4 and 3; the done line is the
    // fourth.
    ASSERT_EQ(got.size(), 4u) << r->body;
    const char* pieces[] = {"Hell", "o wo", "rld"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i]["message"]["content"], pieces[i]);
        EXPECT_EQ(got[i]["message"]["role"], "assistant");
        EXPECT_EQ(got[i]["done"], false);
        EXPECT_EQ(got[i]["model"], "gemma4:e4b");
    }
    EXPECT_EQ(got[3]["done"], true);
    EXPECT_EQ(got[3]["done_reason"], "stop");
    EXPECT_EQ(got[3]["message"]["content"], "");
    EXPECT_TRUE(got[3].contains("eval_count"));
}

TEST_F(FakeOllama, ErrorLineEndsTheStreamWithStatus200) {
    writeScript(R"({"rules":[{"reply":"abcdef","piece_chars":3,"error":"model crashed","error_after":1}]})");
    auto c = client();
    auto r = c.Post("/api/chat", chatBody(kWriterSystem, "Request: err").dump(), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    auto got = lines(r->body);
    // The reply would split into "abc" and "def", but error_after 1 puts the error after the first
    // piece. Neither "def" nor a done line follows, so a reader must also end on an error line.
    ASSERT_EQ(got.size(), 2u) << r->body;
    EXPECT_EQ(got[0]["message"]["content"], "abc");
    EXPECT_EQ(got[1], json({{"error", "model crashed"}}));
}

TEST_F(FakeOllama, LogsRequestWithRoleAndRule) {
    writeScript(R"({"rules":[{"role":"writer","reply":"no"},
                             {"role":"planner","user_contains":"Request: log me","reply":"{\"done\": true}"}]})");
    auto c = client();
    auto r = c.Post("/api/chat", chatBody(kPlannerSystem, "Now: x\nRequest: log me").dump(), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    auto got = lines(r->body);
    ASSERT_FALSE(got.empty());
    // The reply is JSON text, yet it travels as a plain string. With no piece_chars given, its 14
    // characters arrive in one piece.
    EXPECT_EQ(got[0]["message"]["content"], "{\"done\": true}");

    auto recs = logWhere("Request: log me");
    ASSERT_EQ(recs.size(), 1u);
    const json& rec = recs[0];
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["path"], "/api/chat");
    EXPECT_EQ(rec["headers"]["content-type"], "application/json");
    EXPECT_EQ(rec["body"], chatBody(kPlannerSystem, "Now: x\nRequest: log me"));
    EXPECT_EQ(rec["role"], "planner");
    // Rules are counted from 0. Rule 0 comes first in the script but is passed over, as it is for
    // the writer.
    EXPECT_EQ(rec["rule"], 1);
    EXPECT_EQ(rec["status"], 200);
    EXPECT_EQ(rec["disconnected"], false);

    // The client's end of the connection: one for the requests over one kept-alive connection.
    httplib::Client kept("127.0.0.1", port_);
    kept.set_keep_alive(true);
    kept.set_read_timeout(10, 0);
    // Neither rule fits these texts: one wants the writer, the other "Request: log me".
    // ASSERT_TRUE asks only that an answer came, whatever its status.
    for (const char* user : {"Request: port one", "Request: port two"})
        ASSERT_TRUE(kept.Post("/api/chat", chatBody(kPlannerSystem, user).dump(), "application/json"));
    // This goes out on a new connection while kept still exists with its own, so the two cannot
    // share a local port.
    ASSERT_TRUE(c.Post("/api/chat", chatBody(kPlannerSystem, "Request: port three").dump(), "application/json"));
    std::vector<int> ports;
    for (const char* user : {"port one", "port two", "port three"}) {
        auto found = logWhere(user);
        ASSERT_EQ(found.size(), 1u) << user;
        // A record without the field yields -1, which fails the check for a positive port instead
        // of throwing.
        ports.push_back(found[0].value("client_port", -1));
    }
    EXPECT_GT(ports[0], 0);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_NE(ports[2], ports[0]);
}

TEST_F(FakeOllama, ReadsTheScriptAgainAndRefusesUnlistedModels) {
    auto names = [](const httplib::Result& r) {
        std::vector<std::string> out;
        // tags has a name because the loop below only refers to its "models"; looping over a part
        // of a temporary would leave a dangling reference.
        json tags = json::parse(r->body);
        for (const auto& m : tags["models"]) out.push_back(m["name"]);
        return out;
    };
    auto c = client();
    writeScript(R"({"models":["gemma4:12b","nomic-embed-text"]})");
    auto r = c.Get("/api/tags");
    ASSERT_TRUE(r);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(names(r), (std::vector<std::string>{"gemma4:12b", "nomic-embed-text"}));

    writeScript(R"({"models":[{"name":"other:1b","family":"llama","context_length":8192}]})");
    r = c.Get("/api/tags");
    ASSERT_TRUE(r);
    EXPECT_EQ(names(r), (std::vector<std::string>{"other:1b"}));
    r = c.Post("/api/show", R"({"model":"other:1b"})", "application/json");
    ASSERT_TRUE(r);
    // The key is built from the scripted family, "llama", and not from the model's name.
    EXPECT_EQ(json::parse(r->body)["model_info"]["llama.context_length"], 8192);

    // chatBody asks for gemma4:e4b, which this list lacks. The earlier tests script no "models" at
    // all, and there the same name is served.
    r = c.Post("/api/chat", chatBody(kWriterSystem, "Request: x").dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(json::parse(r->body), json({{"error", "model \"gemma4:e4b\" not found, try pulling it first"}}));
}

TEST_F(FakeOllama, SpeaksTodaysShapes) {
    writeScript(R"({"models":["qwen3:4b",{"name":"gemma3:27b-cloud","cloud":true},
                               {"name":"deepseek-r1:8b","capabilities":["completion","thinking"]},
                               {"name":"old:1b","refuses_think":true}],
                    "rules":[{"user_contains":"shapes","thinking":["Hm, ","ok."],"pieces":["Hi"],"done_reason":"length"}]})");
    auto c = client();
    auto r = c.Get("/api/tags");
    ASSERT_TRUE(r);
    json tags = json::parse(r->body)["models"];
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_FALSE(tags[0].contains("remote_host"));
    // The remote name is the listed one without its "-cloud" ending.
    EXPECT_EQ(tags[1]["remote_model"], "gemma3:27b");
    EXPECT_EQ(tags[1]["remote_host"], "https://ollama.com:443");
    r = c.Post("/api/show", R"({"model":"gemma3:27b-cloud"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["remote_model"], "gemma3:27b");
    EXPECT_EQ(json::parse(r->body)["capabilities"], json({"completion"}));

    // Thinking pieces come first, each with empty content, and the done line tells why it stopped.
    json body = chatBody(kWriterSystem, "Request: shapes");
    // The model chatBody names is not in this script and would get a 404, so one with the thinking
    // capability takes its place.
    body["model"] = "deepseek-r1:8b";
    body["think"] = true;
    r = c.Post("/api/chat", body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto got = lines(r->body);
    // Two thinking pieces, one content piece and the done line.
    ASSERT_EQ(got.size(), 4u) << r->body;
    EXPECT_EQ(got[0]["message"], json({{"role", "assistant"}, {"content", ""}, {"thinking", "Hm, "}}));
    EXPECT_EQ(got[1]["message"]["thinking"], "ok.");
    EXPECT_EQ(got[2]["message"], json({{"role", "assistant"}, {"content", "Hi"}}));
    EXPECT_EQ(got[3]["done_reason"], "length");

    // A true "think" is refused by a model without thinking; false is not, except by an older server.
    struct Case {
        const char* model;
        // Null stands for a request without the field, not for a null that is sent.
        json think;
        int status;
    } cases[] = {
        {"qwen3:4b", true, 400},       {"qwen3:4b", "high", 400}, {"qwen3:4b", false, 200}, {"qwen3:4b", nullptr, 200},
        {"deepseek-r1:8b", true, 200}, {"old:1b", false, 400},    {"old:1b", nullptr, 200},
    };
    for (auto& k : cases) {
        // This text lacks "shapes", so the scripted rule does not apply; the cases check only the
        // status and the refusal's text.
        json b = chatBody(kWriterSystem, "Request: think");
        b["model"] = k.model;
        // chatBody puts in a false "think", so leaving it out takes an erase. old:1b shows the
        // difference: 400 with false, 200 without the field.
        if (k.think.is_null())
            b.erase("think");
        else
            b["think"] = k.think;
        r = c.Post("/api/chat", b.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.model << " " << k.think;
        if (k.status == 400) {
            EXPECT_EQ(json::parse(r->body)["error"], std::string("\"") + k.model + "\" does not support thinking");
        }
    }
}

}  // namespace
