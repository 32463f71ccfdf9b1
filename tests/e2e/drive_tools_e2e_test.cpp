// The four Drive tools from outside: turns of one chat through the fake Ollama, the program signed in
// to the fake Google, the results the writer is given, and what reached Google.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/fake_google_process.h"
#include "instance.h"
#include "chat_model.h"
#include "os/paths.h"
#include "support/eventually.h"

namespace {

using tess::Json;
using namespace std::chrono_literals;

// Runs the program with a scripted chat model and a scripted Google, signs in during SetUp, and
// then plays chat turns in which the model asks for Drive tools. A plan pairs the user's text with
// the tool calls the model will make; the program carries them out and hands the results back to
// the model, where the tests read them. The handles in those results, such as D2 or F1, belong to
// a chat, so turns that build on each other must pass the same chat on. The fake Google's records
// then show which requests the tools led to.
const std::string kToolsClient = "77-tools.apps.googleusercontent.com";

class DriveChat : public ::testing::Test {
protected:
    Instance app;
    ChatModel model;
    fakes::GoogleProcess google;

    void SetUp() override {
        ASSERT_GT(model.port, 0);
        ASSERT_GT(google.port, 0);
        // No entry names a parent, so all four are in the top folder and get D1 to D4 in this
        // order. The shortcut cut1 points to gdoc, whose text is available as an export.
        Json files = Json::array({
            {{"id", "fold1"}, {"name", "Work"}, {"mimeType", "application/vnd.google-apps.folder"}},
            {{"id", "doc1"},
             {"name", "Notes.txt"},
             {"mimeType", "text/plain"},
             {"content", "The notes say hello."},
             {"webViewLink", "https://drive.google.com/file/d/doc1/view"}},
            {{"id", "gdoc"},
             {"name", "Budget"},
             {"mimeType", "application/vnd.google-apps.document"},
             {"export", "Budget 2027: 40,000 baht"}},
            {{"id", "cut1"},
             {"name", "Budget link"},
             {"mimeType", "application/vnd.google-apps.shortcut"},
             {"shortcut", "gdoc"}},
        });
        ASSERT_TRUE(google.script({{"client_id", kToolsClient}, {"files", files}}));
        // The model's port is known only once it runs, so the settings are put together here and
        // must be complete before the program starts.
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
        auto r = app.post("/api/drive/client", tess::encodeJSON(Json{{"id", kToolsClient}}));
        ASSERT_TRUE(r);
        r = app.post("/api/drive/client", tess::encodeJSON(Json{{"id", kToolsClient}, {"secret", "s"}}));
        // Now with a secret the client must be accepted; for the post before, without one, an
        // answer of any kind is enough.
        ASSERT_TRUE(r && app.json(r).value("ok", false)) << (r ? r->body : "");
        app.post("/api/drive/connect");
        support::eventually([&] { return app.json(app.get("/api/drive"))["drive"].value("connected", false); },
                            support::kPatience, 25ms);
        // The wait above does not report whether it succeeded, so the status is asked once more
        // and a failed sign-in stops the test here.
        ASSERT_TRUE(app.json(app.get("/api/drive"))["drive"].value("connected", false));
    }

    // Returns the chat that the turn ran in, to be passed to the next turn; an empty chat starts a
    // new one.
    std::string turn(const std::string& text, const std::string& chat = "") { return chatTurn(app, text, chat); }
};

// Handles given out by a listing in the first turn must still name the same files three turns
// later, also after a search has found some of them again.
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
    // One result text per turn: the last turn makes two tool calls, and both outcomes are looked
    // for in res[3]. The "d4" in that turn also shows that a handle works in lower case.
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
    // The path holds gdoc, the target's ID, so the export was asked of the document and not of the
    // shortcut.
    EXPECT_EQ(google.requests("/drive/v3/files/gdoc/export").size(), 1u);
    EXPECT_EQ(google.problems(), std::vector<std::string>{});
    // A new chat starts without handles.
    ASSERT_TRUE(model.plan({{"open D2 again", calls({{{"tool", "drive_read"}, {"file", "D2"}}})}}));
    turn("open D2 again");
    res = model.results();
    // Results pile up over all chats, so the new chat's answer is the fifth.
    ASSERT_EQ(res.size(), 5u);
    EXPECT_NE(res[4].find("FAILED: there is no Drive file with that handle."), std::string::npos) << res[4];
}

// The same file is asked for twice: "F 1" is taken as a file name and fails, while "f1" is taken
// as the handle F1 and is uploaded.
TEST_F(DriveChat, UploadTakesAFoundFileByItsExactHandle) {
    std::string content = "Quarterly report\n";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the first turn looks for it.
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
    // One upload after two attempts: the refused name sent nothing to Google.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].value("name", ""), "report-q3.txt");
    EXPECT_EQ(uploads[0].value("mimeType", ""), "text/plain");
    // The size is that of the file on disk, 17 bytes with the line break.
    EXPECT_EQ(uploads[0].value("size", 0), static_cast<int>(content.size()));
    auto posts = google.requests("/upload/drive/v3/files");
    ASSERT_EQ(posts.size(), 1u);
    // In a multipart upload the name and type travel in the same request as the content, which is
    // why a single post is expected.
    EXPECT_EQ(fakes::queryValue(posts[0], "uploadType"), "multipart");
    EXPECT_EQ(google.problems(), std::vector<std::string>{});
}

}  // namespace
