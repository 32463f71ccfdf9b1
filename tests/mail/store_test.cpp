// The mail store without a real server: presets, lookup, the checks of a save that come before any
// connection, the two files, removal, the attachment filter, the route helpers, and a sync against
// a scripted server whose numbers do not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mail/mailbox.h"
#include "mail/mailroutes.h"
#include "mailtest.h"
#include "os/paths.h"
#include "os/secure.h"
#include "shell/settings.h"
#include "support/peer.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;

// Fixture for the store tests that touch files. GoogleTest builds a new object for each test, so
// dir_ is a new directory per test and no mail.dat or cache carries over. SetUp() points the data
// directory variables into it and fixes the language, and seed() then writes the files a MailStore
// is built over.
class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against
        // a directory that could not be made.
        ASSERT_EQ(dir_.error(), "");
        ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
        ::setenv("TESSARINE_DATA_DIR", (dir_ / "data").c_str(), 1);
        // seed() and some tests write straight into data(), so the directory has to exist before
        // them.
        makeDirs(data(), 0700);
        resetSettingsForTest();
        // The tests compare error texts word for word in English, so the language must not come
        // from the machine or from an earlier test.
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    void TearDown() override { resetSettingsForTest(); }
    std::string data() const { return dir_ / "data"; }

    // Writes mail.dat and mailcache.json as a previous run would have left them.
    void seed(const std::vector<MailAccount>& accts, const Json& cache) {
        // The accounts go through saveSecret() and the cache through plain saveJSON(), the forms
        // the store expects to find. An ASSERT that fails here returns from seed() alone; the
        // calling test is marked as failed but goes on.
        Json list = Json::array();
        for (const auto& a : accts) list.push_back(toJson(a));
        ASSERT_TRUE(saveSecret(data() + "/mail.dat", list));
        ASSERT_TRUE(saveJSON(data() + "/mailcache.json", cache));
    }
    // Builds a complete account from an id and an address. The password is derived from the id,
    // "id2" giving "pw-id2", so a test can tell whose credentials came back. Without a name the
    // address stands in for it. The ports keep whatever MailAccount starts with.
    static MailAccount acct(std::string id, std::string email, std::string name = "") {
        MailAccount a;
        a.ID = std::move(id);
        a.Email = email;
        a.Name = name.empty() ? email : name;
        a.IMAPHost = "imap.example.test";
        a.SMTPHost = "smtp.example.test";
        a.User = email;
        // Reads a.ID and not id, which was moved from above.
        a.Password = "pw-" + a.ID;
        return a;
    }
    // Builds the cached box of one account as JSON from pairs of UID and seen flag. No unread
    // count is set here, so the Unread the tests read back has to come from the seen flags.
    static Json box(uint32_t validity, std::vector<std::pair<uint32_t, bool>> msgs) {
        MailBox b;
        b.UIDValidity = validity;
        b.Total = int64_t(msgs.size());
        for (auto [uid, seen] : msgs) {
            MailMessage m;
            m.UID = uid;
            m.Seen = seen;
            m.Subject = "subject " + std::to_string(uid);
            // uid % 9 + 1 keeps the day a single digit from 1 to 9, so the string parses and the
            // dereference holds: UID 1 gives 2026-12-02, UID 8 gives 2026-12-09 and UID 9 gives
            // 2026-12-01.
            m.Date = *parseRFC3339("2026-12-0" + std::to_string(uid % 9 + 1) + "T09:00:00+07:00");
            b.Messages.push_back(m);
        }
        return toJson(b);
    }

    support::PeerDir dir_;
};

// Needs no files and so does without the fixture, which means it has to set and reset the language
// itself. An address at a known provider gives that provider's servers and note, other domains
// give guessed names, and text that is no full address gives empty hosts and port 0.
TEST(MailPresets, ProvidersAndGuesses) {
    resetSettingsForTest();
    updateSettings([](Settings& s) { s.Lang = "en"; });
    struct Case {
        std::string email, imap;
        int imapPort;
        std::string smtp;
        int smtpPort;
        std::string noteStart;
    };
    // Letter case and a trailing blank do not matter, and country forms such as yahoo.co.th find
    // their brand. A guess puts "imap." and "smtp." before the domain in lower case, with ports
    // 993 and 465.
    const std::vector<Case> cases = {
        {"someone@gmail.com", "imap.gmail.com", 993, "smtp.gmail.com", 465, "Gmail needs"},
        {"a@GoogleMail.com ", "imap.gmail.com", 993, "smtp.gmail.com", 465, "Gmail needs"},
        {"a@me.com", "imap.mail.me.com", 993, "smtp.mail.me.com", 587, "iCloud Mail"},
        {"a@yahoo.co.th", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, "Yahoo Mail"},
        {"a@ymail.com", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, "Yahoo Mail"},
        {"a@hotmail.co.uk", "outlook.office365.com", 993, "smtp-mail.outlook.com", 587, "Microsoft (Outlook"},
        {"a@msn.com", "outlook.office365.com", 993, "smtp-mail.outlook.com", 587, "Microsoft (Outlook"},
        // Only the first label names a brand: this is somebody else's domain.
        {"a@mail.gmail.com.example", "imap.mail.gmail.com.example", 993, "smtp.mail.gmail.com.example", 465,
         "These server names are a guess"},
        {"x@Example.TEST", "imap.example.test", 993, "smtp.example.test", 465, "These server names are a guess"},
        {"no-at-sign", "", 0, "", 0, ""},
        {"@example.test", "", 0, "", 0, ""},
        {"someone@", "", 0, "", 0, ""},
        {"someone@  ", "", 0, "", 0, ""},
    };
    for (const auto& c : cases) {
        MailPreset p = mailPreset(c.email);
        EXPECT_EQ(p.IMAPHost, c.imap) << c.email;
        EXPECT_EQ(p.IMAPPort, c.imapPort) << c.email;
        EXPECT_EQ(p.SMTPHost, c.smtp) << c.email;
        EXPECT_EQ(p.SMTPPort, c.smtpPort) << c.email;
        // rfind() from position 0 can match at the very start or nowhere, so this is a "starts
        // with" test.
        EXPECT_EQ(p.Note.rfind(c.noteStart, 0), 0u) << c.email << ": " << p.Note;
        // An empty prefix matches every note, so the rows that expect no note need this exact
        // comparison.
        if (c.noteStart.empty()) {
            EXPECT_EQ(p.Note, "");
        }
    }
    // The note follows the language set at the time of the call, not the one in force when the
    // test began.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(mailPreset("a@gmail.com").Note.rfind("Gmail ต้องใช้", 0), 0u);
    resetSettingsForTest();
}

// A key is trimmed and may be an id, an address or a name. Addresses and names match without
// regard to case. An empty or blank key means the first account, and with no accounts it is an
// error with a text of its own.
TEST_F(StoreFiles, LookupByIdAddressOrNameAndTheEmptyKey) {
    MailStore none(data());
    EXPECT_FALSE(none.Connected());
    auto e = none.account("");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "No mail account is connected yet.");

    seed({acct("id1", "first@example.test", "Work"), acct("id2", "second@example.test", "Home")}, Json::object());
    MailStore s(data());
    EXPECT_TRUE(s.Connected());
    struct Case {
        std::string key, id;
    };
    for (const auto& c : std::vector<Case>{{"", "id1"},
                                           {"  ", "id1"},
                                           {"id2", "id2"},
                                           {" SECOND@example.TEST ", "id2"},
                                           {"home", "id2"},
                                           {"work", "id1"}}) {
        auto a = s.account(c.key);
        ASSERT_TRUE(a) << c.key;
        EXPECT_EQ(a->ID, c.id) << c.key;
    }
    // Ids match exactly, never without regard to case.
    auto miss = s.account("ID2");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().text, "That mail account was not found.");
}

// Posts accounts that must be refused, compares the exact problem text, and then checks that the
// stored account was not touched.
TEST_F(StoreFiles, ProblemsFoundBeforeAnyConnection) {
    seed({acct("id1", "first@example.test")}, Json::object());
    MailStore s(data());
    struct Case {
        std::string what;
        MailAccount posted;
        std::string problem;
    };
    // Starts from one complete posted account and lets a row change it, so the row shows just what
    // is wrong. The parameter is auto because each lambda has its own type.
    auto with = [](auto change) {
        MailAccount a;
        a.Email = "new@example.test";
        a.Password = "pw";
        a.IMAPHost = "imap.example.test";
        a.SMTPHost = "smtp.example.test";
        a.IMAPPort = a.SMTPPort = 0;
        change(a);
        return a;
    };
    const std::string badAddress = "That email address does not look right.";
    const std::string badServer = "The mail server name or port is not valid.";
    const std::string password = "Enter the password of this mailbox. Most providers need an “app password” here.";
    // A password of nothing but white space counts as missing. The size rows sit just past a
    // limit: 253 characters is the longest DNS name and 65535 the highest TCP port.
    const std::vector<Case> cases = {
        {"no address", with([](MailAccount& a) { a.Email = ""; }), badAddress},
        {"two addresses", with([](MailAccount& a) { a.Email = "a@x.test, b@x.test"; }), badAddress},
        {"no domain", with([](MailAccount& a) { a.Email = "a@"; }), badAddress},
        {"a new account without password", with([](MailAccount& a) { a.Password = " \t\r\n"; }), password},
        // The stored password belongs to the stored servers.
        {"a changed IMAP host without password", with([](MailAccount& a) {
             // Names the stored account by id and address but points it at another host. Filling
             // in "pw-id1" here would send the stored password to a server it was not entered for.
             a.ID = "id1";
             a.Email = "first@example.test";
             a.IMAPHost = "imap.elsewhere.test";
             a.Password = "";
         }),
         password},
        {"a changed SMTP host without password", with([](MailAccount& a) {
             // Has no id, just the stored address in other letter case, and a different SMTP host.
             a.Email = "First@Example.test";
             a.SMTPHost = "smtp.elsewhere.test";
             a.Password = "";
         }),
         password},
        {"a space in the host", with([](MailAccount& a) { a.IMAPHost = "imap example.test"; }), badServer},
        {"an underscore", with([](MailAccount& a) { a.SMTPHost = "smtp_x.example.test"; }), badServer},
        {"a slash", with([](MailAccount& a) { a.IMAPHost = "imap.example.test/x"; }), badServer},
        {"a Thai letter", with([](MailAccount& a) { a.IMAPHost = "เมล.example.test"; }), badServer},
        {"254 characters", with([](MailAccount& a) { a.IMAPHost = std::string(254, 'a'); }), badServer},
        {"a negative port", with([](MailAccount& a) { a.IMAPPort = -1; }), badServer},
        {"port 65536", with([](MailAccount& a) { a.SMTPPort = 65536; }), badServer},
    };
    for (const auto& c : cases) {
        auto [view, problem] = s.Save(Context::background(), c.posted);
        EXPECT_EQ(problem, c.problem) << c.what;
    }
    // A refused save must leave no trace: one account as before, still with its seeded password.
    ASSERT_EQ(s.Accounts().size(), 1u);
    EXPECT_EQ(s.account("")->Password, "pw-id1");
}

TEST_F(StoreFiles, TheAccountsFileIsProtectedAndBoxesOfGoneAccountsVanish) {
    Json cache = Json::object();
    // "gone" has no entry in mail.dat, so its box belongs to no account.
    cache["gone"] = box(7, {{1, false}});
    cache["id1"] = box(7, {{1, false}, {2, true}, {3, false}});
    // A null box reads as an account that has not been synced, hence the empty LastSync below.
    cache["id2"] = nullptr;
    seed({acct("id1", "first@example.test"), acct("id2", "second@example.test")}, cache);
    std::string raw = readFile(data() + "/mail.dat").value();
    EXPECT_EQ(raw.rfind("TSDP1", 0), 0u);
    // The rest of the file must not show the password or the address as plain text.
    EXPECT_EQ(raw.find("pw-id1"), std::string::npos);
    EXPECT_EQ(raw.find("first@example.test"), std::string::npos);

    MailStore s(data());
    auto views = s.Accounts();
    ASSERT_EQ(views.size(), 2u);
    // UIDs 1 and 3 are unseen, which makes 2 unread out of 3.
    EXPECT_EQ(views[0].Unread, 2);
    EXPECT_EQ(views[0].Total, 3);
    EXPECT_FALSE(views[1].LastSync);
    // The first argument keeps unseen messages alone, the second is the highest number returned,
    // and 0 sets no limit.
    EXPECT_EQ(s.List(false, 0).size(), 3u);
    EXPECT_EQ(s.List(true, 0).size(), 2u);
    EXPECT_EQ(s.List(false, 2).size(), 2u);
    // Nothing is written at start: the file still has the stale box.
    EXPECT_NE(readFile(data() + "/mailcache.json").value().find("\"gone\""), std::string::npos);

    // Remove() returns an empty string on success. Its write also drops the stale "gone" box,
    // which start-up had left in the file.
    EXPECT_EQ(s.Remove("id1"), "");
    EXPECT_EQ(s.Accounts().size(), 1u);
    EXPECT_TRUE(s.List(false, 0).empty());
    std::string written = readFile(data() + "/mailcache.json").value();
    EXPECT_EQ(written.find("\"gone\""), std::string::npos);
    EXPECT_EQ(written.find("\"id1\""), std::string::npos);
    // A second store over the same directory shows what reached the disk, not what the first one
    // holds in memory.
    MailStore again(data());
    ASSERT_EQ(again.Accounts().size(), 1u);
    EXPECT_EQ(again.Accounts()[0].ID, "id2");
    EXPECT_EQ(again.account("")->Password, "pw-id2");

    // An unknown id changes nothing but still writes both files.
    std::filesystem::remove(data() + "/mailcache.json");
    // The cache file was deleted just before, so finding it again proves that this call wrote it.
    EXPECT_EQ(again.Remove("nobody"), "");
    EXPECT_TRUE(std::filesystem::exists(data() + "/mailcache.json"));
    EXPECT_EQ(again.Accounts().size(), 1u);
}

TEST_F(StoreFiles, ADamagedOrForeignAccountsFileGivesNoAccounts) {
    // The right tag with an unreadable rest, plain JSON without the tag, and an empty file. The
    // cache is broken as well, and building the store must still succeed.
    for (std::string bytes : {std::string("TSDP1garbage"), std::string("[{\"id\":\"x\"}]"), std::string()}) {
        ASSERT_TRUE(writeFileAtomic(data() + "/mail.dat", bytes, 0600));
        ASSERT_TRUE(writeFileAtomic(data() + "/mailcache.json", "{not json", 0600));
        MailStore s(data());
        EXPECT_FALSE(s.Connected()) << bytes;
        EXPECT_TRUE(s.List(false, 0).empty());
    }
}

// A reply the client cannot read is a failed sync: the window, its total and the cache stay as
// they were (read as 0, the count would have emptied both).
TEST_F(StoreFiles, ASyncThatCannotReadTheServerKeepsWhatIsStored) {
    // Port 993 is IMAP over TLS, so the test authority has to be trusted before the first Sync().
    mailtest::trustTestCA();
    MailAccount a = acct("id1", "first@example.test");
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = 993;
    Json cache = Json::object();
    // The validity 7 is the one the script announces, so a changed UIDVALIDITY cannot be what
    // touches the window.
    cache["id1"] = box(7, {{1, false}, {2, true}, {3, false}});
    seed({a}, cache);
    struct Case {
        // examine is sent ahead of the tagged answer to the command after login, fetch ahead of
        // the answer to the next one, and want is the part of the error text that names the
        // number. Each row has one bad number: negative, or past the 32-bit limit of 4294967295.
        std::string examine, fetch, want;
    } cases[] = {
        {"* 99999999999 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n", "", "EXISTS count"},
        {"* -5 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n", "", "EXISTS count"},
        {"* 3 EXISTS\r\n* OK [UIDVALIDITY -5] ok\r\n", "", "UIDVALIDITY"},
        {"* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n", "* 1 FETCH (UID 99999999999 FLAGS ())\r\n", "UID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.examine + c.fetch);
        // The failed sync writes its error into this file, so the contents are kept and put back
        // at the end, and each row starts from the same cache.
        std::string before = readFile(data() + "/mailcache.json").value();
        mailtest::ScriptPeer peer(
            [&](mailtest::PeerConn& pc) {
                pc.send("* OK ready\r\n");
                pc.send(pc.command() + " OK logged in\r\n");
                // command() is evaluated before send() runs, so the untagged lines go out once the
                // client's command has arrived, not ahead of it.
                pc.send(c.examine + pc.command() + " OK [READ-ONLY] done\r\n");
                // The window's flags, and an empty answer to anything after them.
                std::string reply = c.fetch;
                for (std::string tag = pc.command(); !tag.empty(); tag = pc.command()) {
                    pc.send(reply + tag + " OK\r\n");
                    // The bad FETCH line is sent once; later commands get a bare OK.
                    reply.clear();
                }
            },
            993, true);
        MailStore s(data());
        auto err = s.Sync(Context::background());
        // Sync() returns an error when it fails, so true means failure here, the reverse of the
        // result of account().
        ASSERT_TRUE(err);
        EXPECT_NE(err->text.find("imap: unreadable " + c.want), std::string::npos) << err->text;
        EXPECT_EQ(s.List(false, 0).size(), 3u);
        ASSERT_EQ(s.Accounts().size(), 1u);
        EXPECT_EQ(s.Accounts()[0].Total, 3);
        EXPECT_NE(s.Accounts()[0].LastError, "");
        MailStore again(data());
        EXPECT_EQ(again.List(false, 0).size(), 3u);
        EXPECT_EQ(again.Accounts()[0].Total, 3);
        // Only the error was added to the cached box.
        std::string after = readFile(data() + "/mailcache.json").value();
        EXPECT_NE(after.find("\"subject 3\""), std::string::npos) << after;
        ASSERT_TRUE(writeFileAtomic(data() + "/mailcache.json", before, 0600));
    }
}

TEST(MailStoreParts, TheKeepFilter) {
    struct Case {
        std::string name;
        int64_t size;
        bool keep;
    };
    // Documents are kept at any size, even 0. Pictures need at least 40960 bytes and a name that
    // does not look like mail decoration, such as IMAGE001, a logo or a signature. Other types are
    // dropped however large. The last extension decides, and "pdf" without a dot has none.
    const std::vector<Case> cases = {
        {"Report.PDF", 10, true},
        {"sheet.xlsm", 0, true},
        {"a.b.docx", 1, true},
        {"archive.zip", 5, true},
        {"photo.jpg", 40960, true},
        {"photo.jpg", 40959, false},
        {"IMAGE001.png", 100000, false},
        {"Logo-big.webp", 100000, false},
        {"my signature.heic", 100000, false},
        {"scan.TIFF", 50000, true},
        {"movie.mp4", 100000, false},
        {"noext", 100000, false},
        {"setup.exe", 100, false},
        {"pdf", 100, false},
    };
    for (const auto& c : cases) EXPECT_EQ(attachmentWorthKeeping(c.name, c.size), c.keep) << c.name << " " << c.size;
}

TEST(MailStoreParts, AddressesInAText) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"Somchai", {}},
        {"Somchai <somchai@example.test>", {"somchai@example.test"}},
        {"a@x.test; B@x.test,b@X.TEST\tc@y.test\nd@z.test", {"a@x.test", "B@x.test", "c@y.test", "d@z.test"}},
        {"\"Name\" <n@x.test>", {"n@x.test"}},
        {"@x.test a@ a@nodot (a@x.test) [b@x.test] c\\d@x.test", {}},
        {"a@b@c.test", {"a@b@c.test"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mailAddresses(c.text), c.want) << c.text;
}

TEST(MailStoreParts, QueryNumbers) {
    struct Case {
        std::string query;
        uint32_t want;
    };
    // What is not a plain number reads as 0, a number too large for 32 bits becomes 4294967295
    // instead of wrapping round to a small UID, and the first of repeated parameters counts.
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"uid=", 0},
                                           {"uid=12", 12},
                                           {"uid=-3", 0},
                                           {"uid=1x", 0},
                                           {"uid=4294967295", 4294967295u},
                                           {"uid=4294967296", 4294967295u},
                                           {"uid=99999999999999999999999", 4294967295u},
                                           {"uid=7&uid=8", 7}}) {
        httplib::Request raw;
        // Fills the parameters with httplib's own query parser, so no server has to run.
        httplib::detail::parse_query_text(c.query, raw.params);
        Req req(raw, nullptr, Context::background());
        EXPECT_EQ(queryUint(req, "uid"), c.want) << c.query;
    }
}

}  // namespace
