// The mail store against a real Dovecot (TLS on 993, the binary's sealed network): saving with the
// test sign-in, sync of the fixtures, list, search, read, the seen flag (also where the server's rights
// keep no mark) and UIDVALIDITY changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "mail/imap.h"
#include "mail/mailbox.h"
#include "mailtest.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/secure.h"
#include "shell/settings.h"
#include "support/full_disk.h"
#include "support/known_peers.h"
#include "support/stalled_timer.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;

using mailtest::eventually;

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(support::saveMailFixtures(dir_), "");
        mailtest::trustCA(dir_ / "ca.pem");
        ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
        ::setenv("TESSARINE_DATA_DIR", data().c_str(), 1);
        makeDirs(data(), 0700);
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        store_ = std::make_unique<MailStore>(data());
    }
    void TearDown() override {
        store_.reset();
        resetSettingsForTest();
    }
    std::string data() const { return dir_ / "data"; }

    static MailAccount alice() {
        MailAccount a;
        a.Email = "Alice <alice@example.test>";
        a.IMAPHost = "127.0.0.1";
        a.IMAPPort = 993;
        a.SMTPHost = "127.0.0.1";
        a.SMTPPort = 465;
        a.User = support::kAlice;
        a.Password = support::kAlicePass;
        return a;
    }
    // A second mailbox on the same server; its user is taken from the address.
    static MailAccount bob() {
        MailAccount b;
        b.Email = "bob@example.test";
        b.IMAPHost = "127.0.0.1";
        b.SMTPHost = "127.0.0.1";
        b.Password = support::kBobPass;
        return b;
    }
    std::string saveAlice() {
        auto [view, problem] = store_->Save(Context::background(), alice());
        EXPECT_EQ(problem, "");
        return view.ID;
    }
    std::string doveadm(std::vector<std::string> args) {
        std::vector<std::string> argv = {TESS_DOVEADM, "-c", dir_ / "dovecot.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::runHelper(argv);
    }
    std::string flags(uint32_t uid) {
        RunOptions opt;
        opt.timeout = 60s;
        auto r = runCapture(Context::background(),
                            {TESS_DOVEADM, "-c", dir_ / "dovecot.conf", "fetch", "-u", support::kAlice, "flags",
                             "mailbox", "INBOX", "uid", std::to_string(uid)},
                            opt);
        EXPECT_TRUE(r && r->ok());
        return r ? r->out : "";
    }
    std::string rawlog() {
        std::string all;
        for (auto& e : std::filesystem::directory_iterator(dir_ / "rawlog/alice"))
            if (e.path().extension() == ".in") all += support::readText(e.path());
        return all;
    }
    static size_t count(const std::string& hay, const std::string& what) {
        size_t n = 0;
        for (size_t at = hay.find(what); at != std::string::npos; at = hay.find(what, at + 1)) n++;
        return n;
    }
    static std::vector<uint32_t> uids(const std::vector<MailMessage>& msgs) {
        std::vector<uint32_t> out;
        for (const auto& m : msgs) out.push_back(m.UID);
        return out;
    }

    support::PeerDir dir_;
    support::Peer dovecot_;
    std::unique_ptr<MailStore> store_;
};

TEST_F(Store, SaveSignsInStoresTheBareAddressAndKeepsThePassword) {
    auto [view, problem] = store_->Save(Context::background(), alice());
    ASSERT_EQ(problem, "");
    EXPECT_EQ(view.Email, "alice@example.test");
    EXPECT_EQ(view.Name, "alice@example.test");
    EXPECT_FALSE(view.LastSync);
    std::string raw = readFile(data() + "/mail.dat").value();
    EXPECT_EQ(raw.find(support::kAlicePass), std::string::npos);

    // Found again by its address; an empty password keeps the stored one (same servers), and a
    // posted id that no account has is not taken over.
    MailAccount again = alice();
    again.Password = "";
    again.Name = "Work";
    auto [v2, p2] = store_->Save(Context::background(), again);
    ASSERT_EQ(p2, "");
    EXPECT_EQ(v2.ID, view.ID);
    EXPECT_EQ(v2.Name, "Work");
    MailAccount other = alice();
    other.ID = "made-up";
    other.Email = "second@example.test";
    auto [v3, p3] = store_->Save(Context::background(), other);
    ASSERT_EQ(p3, "");
    EXPECT_NE(v3.ID, "made-up");
    ASSERT_EQ(store_->Accounts().size(), 2u);

    MailStore reread(data());
    auto acct = reread.account("work");
    ASSERT_TRUE(acct);
    EXPECT_EQ(acct->Password, support::kAlicePass);
    EXPECT_EQ(acct->ID, view.ID);
}

TEST_F(Store, AFailedWriteRollsBackAndAServerChangeDropsTheWindow) {
    std::string id = saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    ASSERT_EQ(store_->List(false, 0).size(), 9u);

    store_->writeAccounts = [](const std::string&, const Json&) -> Status { return fail("disk full"); };
    MailAccount renamed = alice();
    renamed.Name = "Renamed";
    auto [v, problem] = store_->Save(Context::background(), renamed);
    EXPECT_EQ(problem, "Could not save the mail account on this computer.");
    EXPECT_EQ(store_->Accounts()[0].Name, "alice@example.test");
    store_->writeAccounts = [](const std::string& p, const Json& j) { return saveSecret(p, j); };

    // A new name or SMTP server keeps the window; a new IMAP host drops it.
    renamed.SMTPPort = 587;
    ASSERT_EQ(store_->Save(Context::background(), renamed).second, "");
    EXPECT_EQ(store_->List(false, 0).size(), 9u);
    MailAccount moved = alice();
    moved.IMAPHost = "LocalHost";
    ASSERT_EQ(store_->Save(Context::background(), moved).second, "");
    EXPECT_EQ(store_->account("")->IMAPHost, "localhost");
    EXPECT_TRUE(store_->List(false, 0).empty());
    EXPECT_EQ(readFile(data() + "/mailcache.json").value().find("\"" + id + "\""), std::string::npos);
}

TEST_F(Store, ACacheTheDiskRefusesIsNotReadBackForAnotherServer) {
    saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    ASSERT_EQ(store_->List(false, 0).size(), 9u);

    // The disk refuses the cache that drops the old server's window but takes the account.
    std::optional<support::FullDisk> full;
    store_->writeAccounts = [&](const std::string& p, const Json& j) {
        full.reset();
        return saveSecret(p, j);
    };
    MailAccount moved = alice();
    moved.IMAPHost = "LocalHost";
    full.emplace();
    std::string problem = store_->Save(Context::background(), moved).second;
    full.reset();
    ASSERT_EQ(problem, "");
    EXPECT_TRUE(store_->List(false, 0).empty());
    MailStore reread(data());
    EXPECT_EQ(reread.account("")->IMAPHost, "localhost");
    EXPECT_TRUE(reread.List(false, 0).empty()) << "the old server's messages came back under the new one";
}

TEST_F(Store, SyncReadsTheWindowOnceAndThenOnlyFlags) {
    // No accounts: success, and the cache file is written.
    ASSERT_FALSE(store_->Sync(Context::background()));
    EXPECT_TRUE(std::filesystem::exists(data() + "/mailcache.json"));

    std::string id = saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    auto msgs = store_->List(false, 0);
    // Mail order; 6 has no Date, so its delivery (today) counts.
    EXPECT_EQ(uids(msgs), (std::vector<uint32_t>{6, 9, 8, 7, 5, 4, 3, 2, 1}));
    auto view = store_->Accounts()[0];
    EXPECT_EQ(view.Total, 9);
    EXPECT_EQ(view.Unread, 9);
    EXPECT_TRUE(view.LastSync);
    EXPECT_EQ(msgs[2].Subject, "นัดหมาย invoice 2026");
    EXPECT_EQ(msgs[2].Account, id);
    EXPECT_EQ(flags(1).find("\\Seen"), std::string::npos) << "a sync never marks anything seen";

    // Flags changed elsewhere and an expunge show at the next sync, without a new summary.
    ASSERT_EQ(doveadm({"flags", "add", "-u", "alice", "\\Seen \\Flagged", "mailbox", "INBOX", "uid", "2"}), "");
    ASSERT_EQ(doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid", "7"}), "");
    ASSERT_FALSE(store_->Sync(Context::background()));
    msgs = store_->List(false, 0);
    EXPECT_EQ(uids(msgs), (std::vector<uint32_t>{6, 9, 8, 5, 4, 3, 2, 1}));
    auto two = std::find_if(msgs.begin(), msgs.end(), [](const MailMessage& m) { return m.UID == 2; });
    EXPECT_TRUE(two->Seen && two->Flagged);
    EXPECT_EQ(uids(store_->List(true, 3)), (std::vector<uint32_t>{6, 9, 8}));
    EXPECT_EQ(store_->Accounts()[0].Total, 8);
    EXPECT_EQ(store_->Accounts()[0].Unread, 7);
    std::string raw = rawlog();
    EXPECT_EQ(count(raw, "BODY.PEEK[HEADER.FIELDS"), 1u) << raw;
    EXPECT_EQ(count(raw, "FETCH 1:9 (UID FLAGS)"), 1u) << raw;
    EXPECT_EQ(count(raw, "FETCH 1:8 (UID FLAGS)"), 1u) << raw;

    // The cache survives a restart.
    store_ = std::make_unique<MailStore>(data());
    EXPECT_EQ(store_->List(false, 0).size(), 8u);
}

TEST_F(Store, AnotherUidValidityRefusesOldUidsUntilTheNextSync) {
    saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    ASSERT_EQ(doveadm({"mailbox", "update", "-u", "alice", "--uid-validity", "12345", "INBOX"}), "");
    const std::string gone = "That message is no longer in the inbox.";
    auto r = store_->Read(Context::background(), "", 8, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, gone);
    auto seen = store_->SetSeen(Context::background(), "", {8}, true);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, gone);
    EXPECT_EQ(flags(8).find("\\Seen"), std::string::npos);
    // The server search takes no cached record under the old validity: it asks for the summary.
    auto found = store_->Search(Context::background(), "zanzibar", 0);
    ASSERT_EQ(uids(found), (std::vector<uint32_t>{9}));
    EXPECT_EQ(count(rawlog(), "UID FETCH 9 (UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS"), 1u);

    ASSERT_FALSE(store_->Sync(Context::background()));
    EXPECT_EQ(count(rawlog(), "BODY.PEEK[HEADER.FIELDS"), 3u) << "every summary again after the change";
    r = store_->Read(Context::background(), "", 8, 0);
    EXPECT_FALSE(r.error) << r.error->text;
}

TEST_F(Store, SearchLooksInTheCacheThenOnTheServer) {
    saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    struct Case {
        std::string query;
        std::vector<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"   ", {}},
        {"INVOICE", {8}},           // cache and server: listed once
        {"นัดหมาย quarterly", {8}},  // Thai and English words together
        {"zanzibar", {9}},          // only deep in the body: the server finds it
        {"monthly report", {5}},
        {"nothing-like-this", {}},
        // Nine words: the ninth is not used.
        {"report monthly report monthly report monthly report monthly nowhere", {5}},
    };
    for (const auto& c : cases) EXPECT_EQ(uids(store_->Search(Context::background(), c.query, 0)), c.want) << c.query;
    // A search never fails: an unreachable server leaves the cached matches.
    dovecot_.stop();
    EXPECT_EQ(uids(store_->Search(Context::background(), "invoice", 0)), (std::vector<uint32_t>{8}));
    EXPECT_TRUE(store_->Search(Context::background(), "zanzibar", 0).empty());
}

TEST_F(Store, ReadGivesTheTextAndAttachmentNamesWithoutMarkingSeen) {
    saveAlice();
    auto r = store_->Read(Context::background(), "", 5, 0);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.message.Subject, "Monthly report with attachments");
    EXPECT_EQ(r.message.Snippet, "ดูไฟล์แนบครับ");
    EXPECT_EQ(r.text, "ดูไฟล์แนบครับ\n\nAttachments: รายงาน ประจำเดือน.pdf, setup.exe, แผนผัง.png, evil.pdf, notes.txt");
    EXPECT_EQ(flags(5).find("\\Seen"), std::string::npos);

    auto cut = store_->Read(Context::background(), "", 8, 5);
    ASSERT_FALSE(cut.error);
    EXPECT_EQ(cut.text, "กรุณา\n… (the rest of the message was left out)");

    struct Case {
        std::string key;
        uint32_t uid;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{"", 999, "That message is no longer in the inbox."},
                                           {"nobody", 1, "That mail account was not found."}}) {
        auto bad = store_->Read(Context::background(), c.key, c.uid, 0);
        ASSERT_TRUE(bad.error) << c.uid;
        EXPECT_EQ(bad.error->text, c.error);
        EXPECT_TRUE(bad.text.empty());
    }
}

// The seen flag set and cleared on the server and in the cache, and refused where the server keeps
// no mark: a read-only INBOX (SELECT answers [READ-ONLY] and PERMANENTFLAGS ()) and one with every
// right but write-seen (read-write, PERMANENTFLAGS without \Seen). Dovecot answers OK to a STORE
// there and keeps nothing; the cache must already hold what the next sync will find.
TEST_F(Store, TheSeenFlagOnTheServerAndInTheCache) {
    saveAlice();
    ASSERT_FALSE(store_->Sync(Context::background()));
    const std::string refused = "The mail server does not allow marking mail as read or unread in this inbox.";
    const std::string readOnly = "INBOX user=alice lr\n", noWriteSeen = "INBOX user=alice lrwtipekxa\n";
    struct Case {
        const char* what;
        std::string rights;  // of the global ACL file; "" for all of them
        std::vector<uint32_t> uids;
        bool seen;
        std::string want;                    // the error, "" for success
        std::vector<uint32_t> seenOnServer;  // of the UIDs 3, 4 and 5
        int unread;
    } cases[] = {
        {"set", "", {3, 4}, true, "", {3, 4}, 7},
        {"cleared", "", {4}, false, "", {3}, 8},
        {"set in a read-only inbox", readOnly, {5}, true, refused, {3}, 8},
        {"cleared in a read-only inbox", readOnly, {3}, false, refused, {3}, 8},
        {"set without the right to write seen", noWriteSeen, {5}, true, refused, {3}, 8},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(support::setMailRights(dir_, c.rights), "");
        auto err = store_->SetSeen(Context::background(), "", c.uids, c.seen);
        EXPECT_EQ(err ? err->text : "", c.want) << c.what;
        std::vector<uint32_t> onServer;
        for (uint32_t u : {3u, 4u, 5u})
            if (flags(u).find("\\Seen") != std::string::npos) onServer.push_back(u);
        EXPECT_EQ(onServer, c.seenOnServer) << c.what;
        EXPECT_EQ(store_->Accounts()[0].Unread, c.unread) << c.what;
        ASSERT_FALSE(store_->Sync(Context::background())) << c.what;
        EXPECT_EQ(store_->Accounts()[0].Unread, c.unread) << c.what << ", after the next sync";
    }
    EXPECT_NE(readFile(data() + "/mailcache.json").value().find("\"seen\": true"), std::string::npos);
    // SELECT alone tells: no STORE goes where it would not be kept.
    std::string raw = rawlog();
    EXPECT_EQ(count(raw, "UID STORE 5 "), 0u) << raw;
    EXPECT_EQ(count(raw, "UID STORE 3 -FLAGS"), 0u) << raw;

    updateSettings([](Settings& s) { s.Lang = "th"; });
    ASSERT_EQ(support::setMailRights(dir_, readOnly), "");
    auto thai = store_->SetSeen(Context::background(), "", {5}, true);
    ASSERT_TRUE(thai);
    EXPECT_EQ(thai->text, "เซิร์ฟเวอร์อีเมลไม่อนุญาตให้ทำเครื่องหมายว่าอ่านแล้วหรือยังไม่อ่านในกล่องจดหมายนี้");

    // Nothing to mark: no connection at all.
    dovecot_.stop();
    EXPECT_FALSE(store_->SetSeen(Context::background(), "", {}, true));
}

TEST_F(Store, SetSeenSendsBatchesOf200) {
    saveAlice();
    std::vector<uint32_t> many;
    for (uint32_t u = 1; u <= 450; u++) many.push_back(u);
    ASSERT_FALSE(store_->SetSeen(Context::background(), "", many, true));
    std::string raw = rawlog();
    EXPECT_EQ(count(raw, "UID STORE 1:200 +FLAGS.SILENT (\\Seen)"), 1u) << raw;
    EXPECT_EQ(count(raw, "UID STORE 201:400 +FLAGS.SILENT (\\Seen)"), 1u) << raw;
    EXPECT_EQ(count(raw, "UID STORE 401:450 +FLAGS.SILENT (\\Seen)"), 1u) << raw;
}

// A sync held between accounts: a second caller shares its result, a caller whose context ends
// leaves alone (also when its deadline passed before the timer ended it), a server change meanwhile keeps the old
// server's messages out, and a save meanwhile gets a sync of its own afterwards.
TEST_F(Store, WhileASyncIsHeld) {
    std::string id = saveAlice();
    std::promise<void> entered, release;
    auto releaseF = release.get_future().share();
    std::atomic<int> calls{0};
    store_->beforeAccountSync = [&](const MailAccount&) {
        if (calls++ == 0) {
            entered.set_value();
            releaseF.wait();
        }
    };
    auto first = std::async(std::launch::async, [&] { return store_->Sync(Context::background()); });
    entered.get_future().wait();

    auto second = std::async(std::launch::async, [&] { return store_->Sync(Context::background()); });
    auto [shortCtx, cancel] = Context::withTimeout(Context::background(), 50ms);
    auto impatient = store_->Sync(shortCtx);
    ASSERT_TRUE(impatient);
    EXPECT_EQ(impatient->text, "The mail server took too long to answer. Try again.");
    {
        support::StalledTimer busy;
        auto [late, c] = Context::withTimeout(Context::background(), 0ms);
        auto waited = support::returnsWithin(60s, [&] { return store_->Sync(late); });
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->text, "The mail server took too long to answer. Try again.");
    }
    auto [gone, stop] = Context::withCancel(Context::background());
    std::thread([stop] {
        std::this_thread::sleep_for(20ms);
        stop();
    }).detach();
    auto cancelled = store_->Sync(gone);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->text, "Cancelled.");

    // The account moves to another name of the same server while its old copy is being synced.
    MailAccount moved = alice();
    moved.IMAPHost = "localhost";
    ASSERT_EQ(store_->Save(Context::background(), moved).second, "");
    ASSERT_EQ(store_->Save(Context::background(), bob()).second, "");
    store_->SyncSoon();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1) << "the sync after a save waits for the running one";

    release.set_value();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(eventually([&] { return calls.load() == 3; })) << calls.load();
    EXPECT_TRUE(eventually([&] {
        auto v = store_->Accounts();
        return v.size() == 2 && v[0].LastSync && v[1].LastSync;
    }));
    // The window is the one read from the changed account, in a later run; both logged in by then.
    EXPECT_EQ(store_->List(false, 0).size(), 9u);
    // Kept, the old server's window would have spared the later run its summaries.
    EXPECT_EQ(count(rawlog(), "BODY.PEEK[HEADER.FIELDS"), 2u) << "the first run's messages were not kept";
}

TEST_F(Store, TheContextOfTheRunEndsPartWay) {
    saveAlice();
    ASSERT_EQ(store_->Save(Context::background(), bob()).second, "");
    ASSERT_FALSE(store_->Sync(Context::background()));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    store_->beforeAccountSync = [&](const MailAccount& a) {
        if (a.Email == "bob@example.test") cancel();
    };
    auto err = store_->Sync(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "bob@example.test: Cancelled.");
    auto views = store_->Accounts();
    EXPECT_EQ(views[0].LastError, "");
    EXPECT_EQ(views[1].LastError, "Cancelled.");
    EXPECT_TRUE(views[1].LastSync) << "the old window stays";
    EXPECT_EQ(store_->List(false, 0).size(), 9u);
}

// Last in its own case: after a refused login Dovecot slows further logins down.
TEST_F(Store, AWrongPasswordLeavesTheStoreUntouched) {
    MailAccount a = alice();
    a.Password = "wrong";
    auto [v, problem] = store_->Save(Context::background(), a);
    EXPECT_EQ(problem,
              "The mail server refused the sign-in. Check the email address and the password. "
              "([AUTHENTICATIONFAILED] Authentication failed.)");
    EXPECT_FALSE(store_->Connected());
    EXPECT_FALSE(std::filesystem::exists(data() + "/mail.dat"));
}

}  // namespace
