// Saving the documents of matching mails, from outside: the built program in its own network with a
// real Dovecot, the fake Ollama calling "save_mail_attachments", and the files, steps and handles the
// turn leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat_model.h"
#include "instance.h"
#include "base/codec.h"
#include "os/paths.h"
#include "support/known_peers.h"

namespace {

using tess::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Attachment = std::pair<std::string, std::string>;  // file name, bytes

// A message to alice with a line of text and the attachments, base64 in lines of 76.
std::string mailWith(const std::string& from, const std::string& subject, const std::string& date,
                     const std::vector<Attachment>& files) {
    std::string m = "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nDate: " + date +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=part-b1\r\n\r\n"
                    "--part-b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease see the attached.\r\n";
    // The name goes between the quotes unescaped, so it must hold no quote or line break.
    for (const auto& [name, bytes] : files) {
        m += "--part-b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
             name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        std::string b64 = tess::base64Encode(bytes);
        // 30000 bytes become 40000 base64 characters: 526 full lines and a last one of 24.
        for (size_t i = 0; i < b64.size(); i += 76) m += b64.substr(i, 76) + "\r\n";
    }
    // The two dashes after the boundary close the multipart body; without them the message would
    // look cut short.
    return m + "--part-b1--\r\n";
}

std::string receiptName(int i) {
    char buf[32];
    // Three digits keep the names in number order when sorted as text: receipt-009 comes before
    // receipt-010.
    std::snprintf(buf, sizeof buf, "receipt-%03d.txt", i);
    return buf;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty set instead of an
    // exception, so a missing folder and an empty one look the same to the caller.
    for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// The fixtures' mails that hold "report" or "contract" (UIDs 7 and 5, newest first) give these.
const std::vector<std::string> kReportFiles = {"contract.docx", "รายงาน ประจำเดือน.pdf", "แผนผัง.png", "evil.pdf"};

// Fills alice's mailbox with the fixtures, three holiday mails and 260 receipts, then lets a test
// start programs on it. save() plans one tool call in the fake model, runs a chat turn and returns
// the tool's answer, while lastTurn() and stepTexts() read what the turn left in the chat.
class SaveAttachments : public ::testing::Test {
protected:
    void SetUp() override {
        // The model's address goes into the settings of the programs started later, so it needs
        // its port by now.
        ASSERT_GT(model.port, 0);
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(support::saveMailFixtures(dir_), "");
        std::vector<std::string> extra;
        // Holiday mails bring only a photo too small to be a scan and a logo: nothing worth keeping.
        for (int i = 1; i <= 3; i++)
            extra.push_back(mailWith("Friend <friend@example.test>", "Holiday photos " + std::to_string(i),
                                     "Wed, 02 Dec 2026 0" + std::to_string(i) + ":00:00 +0700",
                                     {{"beach.jpg", std::string(30000, 'j')}, {"logo.png", std::string(100000, 'p')}}));
        // 260 receipts, receipt-001 the newest, each with one small text file.
        for (int i = 1; i <= kReceipts; i++) {
            // One minute apart, counted back from the newest: receipt 1 gets 259 minutes and is
            // dated 14:19, receipt 260 gets 0 and is dated 10:00. The order decides which receipts
            // fall outside the limit of 250.
            int minutes = kReceipts - i;
            char date[64];
            std::snprintf(date, sizeof date, "Tue, 01 Dec 2026 %02d:%02d:00 +0700", 10 + minutes / 60, minutes % 60);
            extra.push_back(mailWith("Shop <shop@example.test>", "Receipt " + std::to_string(i), date,
                                     {{receiptName(i), "paid " + std::to_string(i) + "\n"}}));
        }
        ASSERT_EQ(support::deliverToMaildir(dir_, support::kAlice, extra), "");
    }

    // The program on this Dovecot and the fake model; prepare makes folders and sets variables first.
    std::unique_ptr<Instance> program(const std::function<void(Instance&)>& prepare = {}, bool withMail = true) {
        auto app = std::make_unique<Instance>();
        app->settings = tess::encodeJSON(
            Json{{"auto_update", false}, {"lang", "en"}, {"ai_learns", false}, {"ollama_url", model.url()}});
        app->extraEnv["SSL_CERT_FILE"] = dir_ / "ca.pem";
        app->extraEnv["TESSARINE_STAY"] = "1";
        // An empty value makes env() remove the variable, so a OneDrive set on the machine running
        // the tests cannot change where files go.
        for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) app->extraEnv[v] = "";
        // Runs after the defaults, so that it can replace them, and before start(), because the
        // child's environment is fixed when it is spawned.
        if (prepare) prepare(*app);
        // An ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded here and the test goes on.
        EXPECT_TRUE(app->start()) << "the program did not start";
        if (withMail) {
            auto saved = app->json(app->post("/api/mail/account", support::aliceAccountJson()));
            EXPECT_EQ(saved.value("ok", false), true) << saved;
        }
        return app;
    }

    // Plans one call of the tool for the request text.
    void planSave(const std::string& request, Json args) {
        // The tool's name travels inside the same object as its arguments. args is a copy, so the
        // caller's object can be used again for another turn.
        args["tool"] = "save_mail_attachments";
        ASSERT_TRUE(model.plan({{request, calls(Json::array({args}))}}));
    }

    // One turn that calls the tool with args; gives what the tool answered (as the writer was given it).
    std::string save(Instance& app, const Json& args, std::string& chat, std::chrono::seconds limit = 60s) {
        // The plan is looked up by the request text, so the counter gives each call a text of its
        // own and an earlier plan cannot answer a later turn.
        std::string request = "save turn " + std::to_string(++turns_);
        planSave(request, args);
        size_t before = model.results().size();
        // chat is passed in and written back: an empty one begins a new chat, and the id it then
        // holds lets the next call continue it.
        chat = chatTurn(app, request, chat, limit);
        auto res = model.results();
        // Exactly one new result must have reached the writer. Otherwise the text returned here
        // matches no expected answer, and the caller's comparison fails.
        if (res.size() != before + 1) return "(no writer request)";
        const std::string& block = res.back();
        // The first line is the heading with the tool's name; the answer proper starts after it.
        auto nl = block.find('\n');
        EXPECT_EQ(block.rfind("### save_mail_attachments ", 0), 0u) << block;
        return nl == std::string::npos ? block : block.substr(nl + 1);
    }

    static Json lastTurn(Instance& app, const std::string& chat) {
        Json c = chatState(app, chat);
        // Gives an empty object while the chat has no turns, so it can be polled from the moment a
        // request is sent.
        return c.contains("turns") && !c["turns"].empty() ? c["turns"].back() : Json::object();
    }

    static std::vector<std::string> stepTexts(const Json& turn) {
        std::vector<std::string> out;
        for (const auto& s : turn.value("steps", Json::array()))
            out.push_back(s.value("icon", "") + " " + s.value("text", ""));
        return out;
    }

    // Ten more than the 250 mails one call looks at, so the limit has something to cut off.
    static constexpr int kReceipts = 260;
    // Programs are locals of the test bodies, so they end before the model, the Dovecot and this
    // folder are taken down.
    support::PeerDir dir_;
    support::Peer dovecot_;
    ChatModel model;
    int turns_ = 0;
};

TEST_F(SaveAttachments, ThePlaceTheFolderAndItsName) {
    struct Case {
        std::string what;
        std::vector<std::string> make;                // folders below the program's temporary folder
        std::map<std::string, std::string> oneDrive;  // variable -> folder below it
        Json args;
        std::string target;  // below the temporary folder
        std::string place;
    };
    // In the second case od1 has no Desktop and is passed over, od2 wins over od3 by the order of
    // the variables, and the home folder's Desktop loses to both. Its " DeskTop " shows that case
    // and outer spaces do not matter. In the third, the leading "../../" is dropped and the colon
    // becomes a dash, giving "Invoices- 2026". The word order of the query is swapped there too,
    // with the same mails found.
    const std::vector<Case> cases = {
        {"the home folder's Desktop",
         {"home/Desktop"},
         {},
         {{"query", "report contract"}, {"to", "desktop"}},
         "home/Desktop/Documents from email",
         "Desktop"},
        {"the first OneDrive with a Desktop",
         {"home/Desktop", "od1", "od2/Desktop", "od3/Desktop"},
         {{"OneDrive", "od1"}, {"OneDriveConsumer", "od2"}, {"OneDriveCommercial", "od3"}},
         {{"query", "report contract"}, {"to", " DeskTop "}},
         "od2/Desktop/Documents from email",
         "Desktop"},
        // A folder given as a path stays one folder inside the place.
        {"Downloads, with a folder name made safe",
         {"home/Downloads", "home/Desktop"},
         {},
         {{"query", "contract report"}, {"to", "downloads"}, {"folder", " ../../Invoices: 2026 "}},
         "home/Downloads/Invoices- 2026",
         "Downloads"},
        {"no Desktop anywhere: the documents folder",
         {"od1"},
         {{"OneDrive", "od1"}},
         {{"query", "report contract"}, {"to", "desktop"}},
         "docs/Documents from email",
         "Tessarine AI"},
        {"no place asked for",
         {"home/Desktop", "home/Downloads"},
         {},
         {{"query", "report contract"}},
         "docs/Documents from email",
         "Tessarine AI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto app = program([&](Instance& in) {
            for (const auto& f : c.make) tess::makeDirs(in.tmp / f, 0755);
            // The variable gets an absolute path whether or not the folder holds a Desktop;
            // choosing among them is left to the program.
            for (const auto& [var, folder] : c.oneDrive) in.extraEnv[var] = in.tmp / folder;
        });
        std::string chat;
        std::string target = app->tmp / c.target;
        std::string folder = fs::path(target).filename().string();
        // Mail 7 gives contract.docx and mail 5 the other three. Mail 5 also carries setup.exe and
        // notes.txt, which are not among the saved files.
        EXPECT_EQ(
            save(*app, c.args, chat),
            "DONE: looked at 2 matching emails; 2 of them had documents. Saved 4 file(s) into the folder “" + folder +
                "” in " + c.place + " (" + target +
                "). 1 email(s) could not be read in full.\nSaved: contract.docx, รายงาน ประจำเดือน.pdf, แผนผัง.png, "
                "evil.pdf");
        // Comparing the whole folder also catches leftovers, such as a partly written file or one
        // the answer did not mention.
        EXPECT_EQ(namesIn(target), std::set<std::string>(kReportFiles.begin(), kReportFiles.end()));
    }
}

TEST_F(SaveAttachments, SavedFilesAreTheTurnsFilesWithFHandles) {
    auto app = program([](Instance& in) { tess::makeDirs(in.tmp / "home/Desktop", 0755); });
    std::string target = app->tmp / "home/Desktop/Documents from email";
    std::string chat;
    Json args = {{"query", "report contract"}, {"to", "desktop"}};
    ASSERT_EQ(save(*app, args, chat).rfind("DONE: looked at 2 matching emails;", 0), 0u);
    Json turn = lastTurn(*app, chat);
    Json want = Json::array();
    // The order counts: files are listed as they were saved, the newest mail's first.
    for (const auto& n : kReportFiles) want.push_back({{"path", target + "/" + n}, {"name", n}});
    EXPECT_EQ(turn["files"], want);
    // Two mails are too few for a progress step, which comes with each tenth mail.
    EXPECT_EQ(stepTexts(turn), (std::vector<std::string>{"mail Looking for emails with documents: report contract",
                                                         "check Saved 4 files"}));

    // The same mails again: nothing new is written, and the result says why.
    EXPECT_EQ(save(*app, args, chat),
              "DONE: looked at 2 matching emails; 2 of them had documents. Saved 0 file(s) into the folder “Documents "
              "from email” in Desktop (" +
                  target +
                  "). 4 file(s) were already in that folder and were not saved again. 1 email(s) could not be read in "
                  "full.");
    EXPECT_EQ(namesIn(target).size(), 4u);
    // Files that were already there belong to the turn that saved them, so this turn lists none.
    EXPECT_EQ(lastTurn(*app, chat)["files"], Json::array());

    // The second turn's planner knew the first turn's files by their handles.
    auto planned = model.userTexts("planner");
    ASSERT_FALSE(planned.empty());
    const std::string& second = planned.back();
    // Handles count from one in the order of the files: contract.docx is F1 and evil.pdf is F4.
    for (size_t i = 0; i < kReportFiles.size(); i++)
        EXPECT_NE(second.find("F" + std::to_string(i + 1) + " = file “" + kReportFiles[i] +
                              "” (~/Desktop/Documents from email)"),
                  std::string::npos)
            << second;
    // The numbering must end with the four saved files.
    EXPECT_EQ(second.find("F5 ="), std::string::npos) << second;
}

TEST_F(SaveAttachments, NothingToSaveLeavesNoNewFolder) {
    auto app = program([](Instance& in) {
        tess::makeDirs(in.tmp / "home/Desktop/Keep", 0755);
        std::ofstream(in.tmp / "home/Desktop/Keep/old.txt") << "mine";
    });
    std::string desktop = app->tmp / "home/Desktop";
    const std::string none =
        "3 emails matched “holiday”, but none of them has a document attached (PDF, Word, Excel, a scanned picture). "
        "Nothing was saved.";
    struct Case {
        Json args;
        std::string result;
        std::set<std::string> desktop;  // what the Desktop holds afterwards
    };
    // The first case would create "Documents from email", so finding only "Keep" shows that no
    // empty folder stays behind. "the files" finds nothing although the added mails say "Please
    // see the attached.", so a word like "the" must not pick a mail by itself. A blank query is
    // refused with a hint to the model instead of matching all mails.
    const std::vector<Case> cases = {
        {{{"query", "holiday"}, {"to", "desktop"}}, none, {"Keep"}},
        // A folder that already held the user's files stays as it was.
        {{{"query", "holiday"}, {"to", "desktop"}, {"folder", "Keep"}}, none, {"Keep"}},
        {{{"query", "zzqx"}, {"to", "desktop"}},
         "No email in the inbox has any of “zzqx” in its sender, subject or first lines.",
         {"Keep"}},
        {{{"query", "the files"}, {"to", "desktop"}},
         "No email in the inbox has any of “the files” in its sender, subject or first lines.",
         {"Keep"}},
        {{{"query", " "}, {"to", "desktop"}},
         "FAILED: give the words that pick the emails in \"query\", e.g. \"invoice receipt ใบแจ้งหนี้ ใบเสร็จ\".",
         {"Keep"}},
    };
    std::string chat;
    for (const auto& c : cases) {
        EXPECT_EQ(save(*app, c.args, chat), c.result) << c.args;
        EXPECT_EQ(namesIn(desktop), c.desktop) << c.args;
    }
    // The names on the Desktop alone would not show a change inside the user's own folder.
    EXPECT_EQ(namesIn(desktop + "/Keep"), std::set<std::string>{"old.txt"});

    // The server gone after the sync: the matching mails cannot be read, which is not "no document".
    ASSERT_EQ(dovecot_.stop(), "");
    EXPECT_EQ(save(*app, {{"query", "report contract"}, {"to", "desktop"}}, chat),
              "FAILED: 2 emails matched “report contract”, but 2 of them could not be read in full from the mail "
              "server, so nothing was saved. Try again later.");
    // A failed read must not leave the target folder behind either.
    EXPECT_EQ(namesIn(desktop), std::set<std::string>{"Keep"});

    auto off = program({}, false);
    // A chat id belongs to the program that made it, so the second program needs a fresh one.
    std::string other;
    EXPECT_EQ(save(*off, {{"query", "holiday"}}, other),
              "Mail is not connected. The user can add their mailbox in the Mail page.");
}

TEST_F(SaveAttachments, AtMost250MailsAndTheFirst40Names) {
    auto app = program([](Instance& in) { tess::makeDirs(in.tmp / "home/Desktop", 0755); });
    std::string target = app->tmp / "home/Desktop/Documents from email";
    std::string chat;
    // Reading 250 mails one after another gets four minutes instead of the usual one.
    std::string result = save(*app, {{"query", "receipt"}, {"to", "desktop"}}, chat, 240s);
    std::vector<std::string> first40;
    for (int i = 1; i <= 40; i++) first40.push_back(receiptName(i));
    std::string listed;
    for (const auto& n : first40) listed += (listed.empty() ? "" : ", ") + n;
    // The text given to the model names only the first 40 files, though the counts speak of all
    // 250; the turn's own list below is not shortened.
    EXPECT_EQ(result,
              "DONE: looked at 250 matching emails; 250 of them had documents. Saved 250 file(s) into the "
              "folder “Documents from email” in Desktop (" +
                  target + ").\nSaved: " + listed);
    // The newest 250 receipts.
    std::set<std::string> want;
    // Receipts 251 to 260 are the oldest, and they are the ones left out.
    for (int i = 1; i <= 250; i++) want.insert(receiptName(i));
    EXPECT_EQ(namesIn(target), want);
    Json turn = lastTurn(*app, chat);
    EXPECT_EQ(turn["files"].size(), 250u);
    std::vector<std::string> steps = {"mail Looking for emails with documents: receipt"};
    // Steps come at 10, 20 and so on up to 240. The 250th mail gets none, because the closing
    // "Saved 250 files" takes its place: 26 steps with the opening one.
    for (int i = 10; i < 250; i += 10) {
        std::string n = std::to_string(i);
        steps.push_back("mail Email " + n + " of 250 · " + n + " files saved");
    }
    steps.push_back("check Saved 250 files");
    EXPECT_EQ(stepTexts(turn), steps);
}

TEST_F(SaveAttachments, StopEndsTheCollectionAndKeepsWhatWasSaved) {
    auto app = program([](Instance& in) { tess::makeDirs(in.tmp / "home/Desktop", 0755); });
    std::string target = app->tmp / "home/Desktop/Documents from email";
    // save() would wait for the turn to end, so the plan and the sending are done separately here
    // to leave time for the stop.
    planSave("collect the receipts", {{"query", "receipt"}, {"to", "desktop"}});
    std::string chat = sendChat(*app, "collect the receipts");
    auto until = std::chrono::steady_clock::now() + 120s;
    bool tenth = false;
    // Waiting for the tenth mail makes sure that files have been saved, with up to 240 mails still
    // to go when the stop arrives.
    while (!tenth && std::chrono::steady_clock::now() < until) {
        for (const auto& s : stepTexts(lastTurn(*app, chat)))
            if (s.rfind("mail Email 10 of 250", 0) == 0) tenth = true;
        if (!tenth) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(tenth) << "the collection never reached its tenth mail";
    EXPECT_EQ(app->json(app->post("/api/chat/stop?id=" + chat)), (Json{{"ok", true}}));
    // The folder may still grow until the turn has ended, so it is read only after this wait.
    Json c = waitChat(*app, chat);
    Json turn = c["turns"].back();
    std::set<std::string> saved = namesIn(target);
    // Each receipt mail holds one file, so the step for mail 10 stands for ten saved files. Fewer
    // than 250 shows that the stop cut the work short.
    EXPECT_GE(saved.size(), 10u);
    EXPECT_LT(saved.size(), 250u);
    std::set<std::string> inTurn;
    for (const auto& f : turn["files"]) inTurn.insert(f.value("name", ""));
    // What lies in the folder and what the turn lists must agree, so no saved file is left that
    // the chat does not know of.
    EXPECT_EQ(inTurn, saved);
    // The tool still reports what it saved up to the stop; the writer is never asked.
    auto steps = stepTexts(turn);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "check Saved " + std::to_string(saved.size()) + " files");
    // A stop asked for by the user is not an error of the turn.
    EXPECT_FALSE(turn.contains("error")) << turn;
    // The model is new for each test, so an empty list means that no writer request was made at
    // all.
    EXPECT_TRUE(model.results().empty());
}

}  // namespace
