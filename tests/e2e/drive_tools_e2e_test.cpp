// The four Drive tools from outside: turns of one chat through the fake Ollama, the program signed in
// to the fake Google, the results the writer is given, and what reached Google.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/fake_google_process.h"
#include "instance.h"
#include "shell/paths.h"

namespace {

using tess::Json;
using namespace std::chrono_literals;

const std::string kClient = "77-tools.apps.googleusercontent.com";

// The model server: one planner answer per request text, the writer's prompts read back.
struct Model {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    Model() {
        std::ofstream(dir / "script.json") << "{}";
        port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir / "script.json"}, pid);
    }
    ~Model() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Each (request words, planner reply) pair answers the turn whose request holds the words.
    bool plan(const std::vector<std::pair<std::string, Json>>& turns) const {
        Json rules = Json::array();
        for (auto& [words, reply] : turns)
            rules.push_back({{"role", "planner"}, {"user_contains", "Request: " + words}, {"reply", tess::encodeJSON(reply)}});
        rules.push_back({{"role", "writer"}, {"reply", "Done."}});
        httplib::Client c("127.0.0.1", port);
        auto r = c.Post("/_fake/script", tess::encodeJSON(Json{{"rules", rules}}), "application/json");
        return r && r->status == 200;
    }
    // The results block of every writer request, in order.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/_fake/requests");
        if (!r) return out;
        for (auto& rec : tess::parseJSON(r->body).value_or(Json::array())) {
            if (!rec.is_object() || rec["role"] != "writer") continue;
            const Json& m = rec["body"]["messages"][1]["content"];
            std::string u = m.is_string() ? m.get<std::string>() : "";
            auto from = u.find("\nResults:\n"), to = u.find("\n\nRequest: ");
            out.push_back(from == std::string::npos || to == std::string::npos ? u : u.substr(from + 10, to - from - 10));
        }
        return out;
    }
};

Json calls(Json list) { return {{"calls", std::move(list)}, {"final", true}}; }

class DriveChat : public ::testing::Test {
protected:
    Instance app;
    Model model;
    fakes::GoogleProcess google;

    void SetUp() override {
        ASSERT_GT(model.port, 0);
        ASSERT_GT(google.port, 0);
        Json files = Json::array({
            {{"id", "fold1"}, {"name", "Work"}, {"mimeType", "application/vnd.google-apps.folder"}},
            {{"id", "doc1"}, {"name", "Notes.txt"}, {"mimeType", "text/plain"}, {"content", "The notes say hello."},
             {"webViewLink", "https://drive.google.com/file/d/doc1/view"}},
            {{"id", "gdoc"}, {"name", "Budget"}, {"mimeType", "application/vnd.google-apps.document"},
             {"export", "Budget 2027: 40,000 baht"}},
            {{"id", "cut1"}, {"name", "Budget link"}, {"mimeType", "application/vnd.google-apps.shortcut"},
             {"shortcut", "gdoc"}},
        });
        ASSERT_TRUE(google.script({{"client_id", kClient}, {"files", files}}));
        app.settings = tess::encodeJSON(Json{{"auto_update", false},
                                             {"lang", "en"},
                                             {"ai_learns", false},
                                             {"ollama_url", "http://127.0.0.1:" + std::to_string(model.port)}});
        app.extraEnv["TESSARINE_GOOGLE_SERVER"] = google.origin();
        app.extraEnv["TESSARINE_STAY"] = "1";
        app.extraEnv["PATH"] = std::string(TESS_FAKES_DIR "/browser:") + ::getenv("PATH");
        tess::makeDirs(app.tmp / "home/Documents", 0700);
        ASSERT_TRUE(app.start()) << "the program did not start";
        tess::makeDirs(app.tmp / "docs", 0755);
        auto r = app.post("/api/drive/client", tess::encodeJSON(Json{{"id", kClient}}));
        ASSERT_TRUE(r);
        r = app.post("/api/drive/client", tess::encodeJSON(Json{{"id", kClient}, {"secret", "s"}}));
        ASSERT_TRUE(r && app.json(r).value("ok", false)) << (r ? r->body : "");
        app.post("/api/drive/connect");
        for (int i = 0; i < 400 && !app.json(app.get("/api/drive"))["drive"].value("connected", false); i++)
            std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(app.json(app.get("/api/drive"))["drive"].value("connected", false));
    }

    // One turn in the chat (a new chat when chat is empty); gives the chat's id.
    std::string turn(const std::string& text, const std::string& chat = "") {
        Json body = {{"text", text}, {"chat", chat}, {"attachments", Json::array()}};
        Json j = app.json(app.post("/api/chat/send", tess::encodeJSON(body)));
        EXPECT_EQ(j.value("ok", false), true) << j.dump();
        std::string id = j.value("chat", "");
        auto until = std::chrono::steady_clock::now() + 60s;
        Json c;
        do {
            std::this_thread::sleep_for(100ms);
            c = app.json(app.get("/api/chat?id=" + id)).value("chat", Json::object());
        } while (c.value("running", true) && std::chrono::steady_clock::now() < until);
        EXPECT_FALSE(c.value("running", true));
        return id;
    }
};

TEST_F(DriveChat, HandlesLastAcrossTurnsOfAChat) {
    ASSERT_TRUE(model.plan({
        {"what is in my drive", calls({{{"tool", "drive_list"}}})},
        {"open the notes", calls({{{"tool", "drive_read"}, {"file", "D2"}}})},
        {"find the budget", calls({{{"tool", "drive_search"}, {"query", "budget"}}})},
        {"read the link", calls({{{"tool", "drive_read"}, {"file", "d4"}}, {{"tool", "drive_read"}, {"file", "D1"}}})},
    }));
    std::string chat = turn("what is in my drive");
    turn("open the notes", chat);
    turn("find the budget", chat);
    turn("read the link", chat);
    auto res = model.results();
    ASSERT_EQ(res.size(), 4u);
    EXPECT_NE(res[0].find("D1 | Work | folder"), std::string::npos) << res[0];
    EXPECT_NE(res[0].find("D2 | Notes.txt | file"), std::string::npos) << res[0];
    EXPECT_NE(res[1].find("Google Drive file “Notes.txt”:\nThe notes say hello."), std::string::npos) << res[1];
    // The search finds the two budget files again under the handles the listing gave them.
    EXPECT_NE(res[2].find("D3 | Budget | "), std::string::npos) << res[2];
    EXPECT_NE(res[2].find("D4 | Budget link | "), std::string::npos) << res[2];
    // The shortcut is read through its target, as an export; a folder is refused with the way on.
    EXPECT_NE(res[3].find("Google Drive file “Budget”:\nBudget 2027: 40,000 baht"), std::string::npos) << res[3];
    EXPECT_NE(res[3].find("FAILED: “Work” is a folder. See what is in it with drive_list {\"folder\": \"D1\"}."),
              std::string::npos)
        << res[3];
    EXPECT_EQ(google.requests("/drive/v3/files/gdoc/export").size(), 1u);
    EXPECT_EQ(google.problems(), std::vector<std::string>{});
    // A new chat starts without handles.
    ASSERT_TRUE(model.plan({{"open D2 again", calls({{{"tool", "drive_read"}, {"file", "D2"}}})}}));
    turn("open D2 again");
    res = model.results();
    ASSERT_EQ(res.size(), 5u);
    EXPECT_NE(res[4].find("FAILED: there is no Drive file with that handle."), std::string::npos) << res[4];
}

TEST_F(DriveChat, UploadTakesAFoundFileByItsExactHandle) {
    std::string content = "Quarterly report\n";
    std::ofstream(app.tmp / "home/Documents/report-q3.txt") << content;
    ASSERT_TRUE(model.plan({
        {"find my report", calls({{{"tool", "find_files"}, {"query", "report-q3"}}})},
        {"upload F 1", calls({{{"tool", "upload_to_drive"}, {"name", "F 1"}}})},
        {"upload f1", calls({{{"tool", "upload_to_drive"}, {"name", "f1"}}})},
    }));
    std::string chat = turn("find my report");
    turn("upload F 1", chat);
    turn("upload f1", chat);
    auto res = model.results();
    ASSERT_EQ(res.size(), 3u);
    EXPECT_NE(res[0].find("F1 | report-q3.txt"), std::string::npos) << res[0];
    EXPECT_NE(res[1].find("FAILED: there is no file with that name in the Tessarine AI folder"), std::string::npos)
        << res[1];
    EXPECT_NE(res[2].find("DONE: “report-q3.txt” is now in the user's Google Drive (My Drive). Link: https://"),
              std::string::npos)
        << res[2];
    auto uploads = google.state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].value("name", ""), "report-q3.txt");
    EXPECT_EQ(uploads[0].value("mimeType", ""), "text/plain");
    EXPECT_EQ(uploads[0].value("size", 0), static_cast<int>(content.size()));
    auto posts = google.requests("/upload/drive/v3/files");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(fakes::queryValue(posts[0], "uploadType"), "multipart");
    EXPECT_EQ(google.problems(), std::vector<std::string>{});
}

}  // namespace
