// The four Drive tools against a fake Google: D handles kept across calls, the folder and file
// checks, and which local file an upload takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "files/fake_google.h"
#include "files/gdrive.h"
#include "files/localfiles.h"
#include "os/paths.h"
#include "shell/settings.h"
#include "shell/tempdir.h"

namespace tess {
namespace {

// Runs the Drive tools through perform() against canned HTTP replies from an in-process Google, so
// the tests compare the exact text a tool returns. SetUp writes a signed-in token file, builds a
// Drive on it that points at the fake's origin, and hands it to the agent through AppStores.
// Handles and sources collect on the agent between calls, so the order of calls within a test
// decides which D number an entry gets. Each test gets a new fixture, so numbering starts again at
// D1.
struct DriveTools : ::testing::Test {
    FakeGoogle g;
    TempDir tmp;
    AppStores stores;
    Agent a;
    Ctx ctx = Context::background();

    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", tmp.path.c_str(), 1);
        ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
        // The expectations compare whole English sentences, so the language is pinned before any
        // tool runs.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        // The sign-in must be on disk before the Drive below is built on the same path.
        ASSERT_TRUE(saveSignedIn(tmp / "drive.dat"));
        Drive::Options o;
        o.file = tmp / "drive.dat";
        o.tempDir = tmp / "drive-tmp";
        o.endpoints = endpointsAt(g.origin());
        stores.drive = std::make_unique<Drive>(o);
        a.app = &stores;
        // Held to the end of SetUp, because g.api is shared with the fake's request handling.
        std::lock_guard lk(g.mu);
        // One route answers folder listings, searches and the plain listing, told apart by the q
        // parameter. The folder test comes first, and a query matching neither gets the
        // three-entry listing.
        g.api["/drive/v3/files"] = [](const httplib::Request& r) {
            std::string q = r.get_param_value("q");
            if (q.find("'fold1' in parents") != std::string::npos)
                return FakeGoogle::Reply{
                    200, R"({"files":[{"id":"inner","name":"Inner.txt","mimeType":"text/plain"}]})", {}};
            if (q.find("contains") != std::string::npos)
                return FakeGoogle::Reply{
                    200,
                    R"({"files":[{"id":"doc2","name":"Plan v2","mimeType":"text/plain","modifiedTime":"2026-05-01T00:00:00Z"}]})",
                    {}};
            return FakeGoogle::Reply{200,
                                     R"({"files":[
                {"id":"fold1","name":"Work","mimeType":"application/vnd.google-apps.folder","modifiedTime":"2026-01-01T00:00:00Z"},
                {"id":"doc1","name":"Notes.txt","mimeType":"text/plain","webViewLink":"https://d/doc1"},
                {"id":"doc2","name":"Plan","mimeType":"text/plain"}]})",
                                     {}};
        };
        // The same path gives metadata or content; only alt=media returns the file's text.
        g.api["/drive/v3/files/doc1"] = [](const httplib::Request& r) {
            if (r.get_param_value("alt") == "media") return FakeGoogle::Reply{200, "The notes say hello.", {}};
            return FakeGoogle::Reply{200, R"({"id":"doc1","name":"Notes.txt","mimeType":"text/plain"})", {}};
        };
        // The reply names the file found in the request body, so a wrong upload comes back as
        // "other" and fails the DONE text.
        g.api["/upload/drive/v3/files"] = [](const httplib::Request& r) {
            std::string name = r.body.find("a-report.txt") != std::string::npos ? "a-report.txt"
                               : r.body.find("found.txt") != std::string::npos  ? "found.txt"
                                                                                : "other";
            return FakeGoogle::Reply{200,
                                     R"({"id":"new","name":")" + name +
                                         R"(","modifiedTime":"2026-01-01T00:00:00Z","webViewLink":"https://d/new"})",
                                     {}};
        };
    }
    // Settings outlive the fixture, so the language set in SetUp is undone here.
    void TearDown() override { resetSettingsForTest(); }
    std::string run(const std::string& tool, const Json& args) { return perform(a, ctx, tool, args); }
};

TEST_F(DriveTools, HandlesStayAcrossListingsAndChecksHold) {
    std::string list = run("drive_list", Json::object());
    // rfind from position 0 is a prefix check. It stops after the kind of D2, leaving the
    // remaining columns open.
    EXPECT_EQ(list.rfind("Google Drive (handle | name | kind | modified | size). Read a file with drive_read "
                         "{\"file\": \"D1\"}:\nD1 | Work | folder | 2026-01-01\nD2 | Notes.txt | file |",
                         0),
              0u)
        << list;
    // The search finds doc2 again: it keeps D3 and its stored copy is refreshed.
    std::string found = run("drive_search", Json{{"query", "plan"}});
    EXPECT_NE(found.find("\nD3 | Plan v2 | file | 2026-05-01"), std::string::npos) << found;
    // Still three entries after the search, so doc2 was not added twice. The assert also guards
    // the index below, where D3 is element 2.
    ASSERT_EQ(a.h->Drive.size(), 3u);
    EXPECT_EQ(a.h->Drive[2]->Name, "Plan v2");

    EXPECT_EQ(run("drive_list", Json{{"folder", "D2"}}),
              "FAILED: “D2” is not the handle of a Drive folder. Use a D handle of a folder from drive_search or "
              "drive_list.");
    // A lower-case handle works too. Inner.txt has an id not seen before, so it takes the next
    // number, D4.
    EXPECT_NE(run("drive_list", Json{{"folder", "d1"}}).find("D4 | Inner.txt"), std::string::npos);
    EXPECT_EQ(run("drive_read", Json{{"file", "D1"}}),
              "FAILED: “Work” is a folder. See what is in it with drive_list {\"folder\": \"D1\"}.");
    EXPECT_EQ(
        run("drive_read", Json{{"file", "D9"}}),
        "FAILED: there is no Drive file with that handle. Call drive_search first and use the D handle it gives.");
    EXPECT_EQ(run("drive_read", Json{{"file", "D2"}}), "Google Drive file “Notes.txt”:\nThe notes say hello.");
    ASSERT_FALSE(a.sources.empty());
    // The fake's metadata reply for doc1 has no link, so this URL can only come from the entry
    // kept from the first listing.
    EXPECT_EQ(a.sources.back().URL, "https://d/doc1");
    EXPECT_EQ(run("drive_search", Json::object()), "FAILED: give the words to look for in \"query\".");
}

TEST_F(DriveTools, UploadTakesExactFoundHandlesElseNames) {
    makeDirs(tmp / "docs", 0755);
    std::ofstream(tmp / "docs/a-report.txt") << "report";
    std::ofstream(tmp / "found.txt") << "found";
    // No tool has run yet, so the handle table is created by hand.
    a.h = std::make_shared<Handles>();
    // F1 points to a file that is never created, so picking the wrong entry could not upload
    // found.txt.
    a.h->Found.push_back(FoundFile{tmp / "none.txt", "none.txt", "", {}, 0, true});
    a.h->Found.push_back(FoundFile{tmp / "found.txt", "found.txt", "", {}, 5, true});
    // f2 resolves to the second entry, whatever the letter case.
    EXPECT_EQ(run("upload_to_drive", Json{{"name", "f2"}}),
              "DONE: “found.txt” is now in the user's Google Drive (My Drive). Link: https://d/new");
    // With a space inside, "F 2" is not read as a handle. It is looked up as a name and matches
    // nothing.
    EXPECT_EQ(run("upload_to_drive", Json{{"name", "F 2"}}),
              "FAILED: there is no file with that name in the Tessarine AI folder (see list_files), and it is not an F "
              "handle from find_files.");
    // Part of a name in another letter case is enough to find a-report.txt, and the argument may
    // be called "file" as well as "name".
    EXPECT_EQ(run("upload_to_drive", Json{{"file", "REPORT"}}),
              "DONE: “a-report.txt” is now in the user's Google Drive (My Drive). Link: https://d/new");
    // The uploaded files get no D handles.
    EXPECT_TRUE(a.h->Drive.empty());
}

TEST_F(DriveTools, SignedOutDriveSaysWhereToConnect) {
    stores.drive->Disconnect(ctx);
    // The query alone is not enough for drive_read or upload_to_drive, so getting this message
    // shows the connection is checked before the arguments.
    for (const char* tool : {"drive_search", "drive_list", "drive_read", "upload_to_drive"})
        EXPECT_EQ(run(tool, Json{{"query", "x"}}),
                  "Google Drive is not connected. The user can connect it in the Sources page.")
            << tool;
}

}  // namespace
}  // namespace tess
