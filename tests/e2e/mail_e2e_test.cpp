// The mail routes of the built program, tried as a new user would, against a real Dovecot on the
// real ports inside the test's own network namespace (the test CA trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "instance.h"
#include "os/process.h"
#include "support/eventually.h"
#include "support/known_peers.h"

namespace {

using namespace std::chrono_literals;

// Runs a Dovecot out of dir_, loads it with the mail fixtures, and starts the program against it
// with the test CA. The tests talk to the program through call(), which checks the reply before
// handing it over, and ask the server itself through flags(). A saved account syncs in the
// background, so a test polls the list before it relies on the messages.
class MailRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(support::saveMailFixtures(dir_), "");
        // Settings and environment have to be in place before start(), which writes settings.json
        // and builds the child's environment once.
        in.settings = R"({"auto_update": false, "lang": "en"})";
        in.extraEnv["SSL_CERT_FILE"] = dir_ / "ca.pem";
        ASSERT_TRUE(in.start());
    }
    tess::Json call(const char* method, const std::string& path, const std::string& body = "") {
        auto c = in.client();
        c.set_read_timeout(200);
        // A method other than POST or DELETE goes out as GET, and the body is sent with POST
        // alone.
        httplib::Result r = std::string(method) == "POST" ? c.Post(path.c_str(), in.window(), body, "application/json")
                            : std::string(method) == "DELETE" ? c.Delete(path.c_str(), in.window())
                                                              : c.Get(path.c_str(), in.window());
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return nullptr;
        // Refusals such as "bad request" also come with status 200 and are told apart by the JSON.
        // Routes expected to answer 405 therefore go through in.get() instead.
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        // Checking for the password here covers the replies of all requests made through call().
        EXPECT_EQ(r->body.find(support::kAlicePass), std::string::npos) << r->body;
        return tess::parseJSON(r->body).value_or(nullptr);
    }
    std::vector<uint32_t> uids(const tess::Json& reply) {
        std::vector<uint32_t> out;
        // A null reply or one without "messages" counts as an empty list, so a poll simply tries
        // again.
        if (reply.is_object() && reply.contains("messages"))
            for (const auto& m : reply["messages"]) out.push_back(m.value("uid", 0u));
        return out;
    }
    std::string flags(uint32_t uid) {
        // Asks Dovecot directly, so the checks on \Seen are about the server's state and not about
        // what the program has cached.
        tess::RunOptions opt;
        opt.timeout = 60s;
        auto r = tess::runCapture(tess::Context::background(),
                                  {TESS_DOVEADM, "-c", dir_ / "dovecot.conf", "fetch", "-u", support::kAlice, "flags",
                                   "mailbox", "INBOX", "uid", std::to_string(uid)},
                                  opt);
        return r ? r->out : "";
    }
    static std::string alice(const std::string& extra = "") {
        return R"({"email": "Alice <alice@example.test>", "imap_host": "127.0.0.1", "imap_port": 993,
                   "smtp_host": "127.0.0.1", "smtp_port": 465, "user": "alice", "password": ")" +
               support::kAlicePass + "\"" + extra + "}";
    }

    // Members are destroyed in reverse order: the program is ended first, then the Dovecot goes,
    // and the folder both depend on goes last.
    support::PeerDir dir_;
    support::Peer dovecot_;
    Instance in;
};

TEST_F(MailRoutes, AMailboxIsAddedSyncedSearchedReadAndMarked) {
    EXPECT_EQ(tess::encodeJSON(call("GET", "/api/mail")), R"({"accounts":[],"messages":[],"ok":true})");
    EXPECT_EQ(tess::encodeJSON(call("POST", "/api/mail/preset", R"({"email": " someone@gmail.com "})")),
              R"({"imap_host":"imap.gmail.com","imap_port":993,"note":"Gmail needs an “app password”, not your )"
              R"(normal password: turn on 2-Step Verification first, then create one at )"
              R"(https://myaccount.google.com/apppasswords.","ok":true,"smtp_host":"smtp.gmail.com","smtp_port":465})");
    // An unreadable body gets an empty preset with port 0 here, while the account route refuses
    // it.
    EXPECT_EQ(call("POST", "/api/mail/preset", "not json")["imap_port"], 0);
    // Broken JSON and a port given as a string get the same refusal. The single account counted
    // after the real save shows that neither attempt stored anything.
    EXPECT_EQ(call("POST", "/api/mail/account", "[1")["message"], "bad request");
    EXPECT_EQ(call("POST", "/api/mail/account", R"({"email": "x@y.test", "imap_port": "993"})")["message"],
              "bad request");

    auto saved = call("POST", "/api/mail/account", alice());
    ASSERT_EQ(saved["ok"], true) << saved;
    ASSERT_EQ(saved["accounts"].size(), 1u);
    const auto& view = saved["accounts"][0];
    EXPECT_EQ(view["email"], "alice@example.test");
    EXPECT_FALSE(view.contains("password"));
    std::string id = view["id"];

    // The sync after a save runs on its own; the list shows its window a moment later.
    tess::Json list;
    // The last reply stays in list, so after a time-out the checks below show what had arrived.
    support::eventually(
        [&] {
            list = call("GET", "/api/mail");
            return uids(list).size() == 9;
        },
        support::kPatience, 50ms);
    // UID 6 comes ahead of 9, so a list sorted by UID would fail here.
    EXPECT_EQ(uids(list), (std::vector<uint32_t>{6, 9, 8, 7, 5, 4, 3, 2, 1}));
    EXPECT_EQ(list["accounts"][0]["total"], 9);
    EXPECT_EQ(list["accounts"][0]["unread"], 9);

    struct Case {
        std::string query;
        std::vector<uint32_t> want;
    };
    // The third query decodes to " invoice " and still finds mail 8, so spaces around the words
    // are dropped. Both "1" and "true" switch the unread filter on.
    for (const auto& c : std::vector<Case>{{"?q=invoice", {8}},
                                           {"?q=zanzibar", {9}},
                                           {"?unread=1&q=%20invoice%20", {8}},
                                           {"?unread=true", {6, 9, 8, 7, 5, 4, 3, 2, 1}}})
        EXPECT_EQ(uids(call("GET", "/api/mail" + c.query)), c.want) << c.query;

    auto msg = call("GET", "/api/mail/message?account=" + id + "&uid=5");
    ASSERT_EQ(msg["ok"], true) << msg;
    EXPECT_EQ(msg["message"]["subject"], "Monthly report with attachments");
    EXPECT_EQ(msg["text"],
              "ดูไฟล์แนบครับ\n\nAttachments: รายงาน ประจำเดือน.pdf, setup.exe, แผนผัง.png, evil.pdf, notes.txt");
    // Opening the mail must leave it unread on the server; only the seen route below sets the
    // flag.
    EXPECT_EQ(flags(5).find("\\Seen"), std::string::npos);
    // With a single mailbox the account may be left out: the answer is about the missing UID 77,
    // not about a missing account.
    EXPECT_EQ(call("GET", "/api/mail/message?uid=77")["message"], "That message is no longer in the inbox.");
    EXPECT_EQ(call("GET", "/api/mail/message")["ok"], false);

    // The account is named by its address here, where the message request above used its id.
    EXPECT_EQ(call("POST", "/api/mail/seen", R"({"account": "alice@example.test", "uid": 5, "seen": true})")["ok"],
              true);
    EXPECT_NE(flags(5).find("\\Seen"), std::string::npos);
    EXPECT_EQ(uids(call("GET", "/api/mail?unread=1")), (std::vector<uint32_t>{6, 9, 8, 7, 4, 3, 2, 1}));

    // A change on the server: the sync route shows it.
    ASSERT_EQ(support::runHelper({TESS_DOVEADM, "-c", dir_ / "dovecot.conf", "expunge", "-u", "alice", "mailbox",
                                  "INBOX", "uid", "7"}),
              "");
    auto synced = call("POST", "/api/mail/sync");
    // A sync reply carries "message" when a mailbox failed, so its absence means that the sync
    // went through.
    EXPECT_FALSE(synced.contains("message")) << synced;
    EXPECT_EQ(uids(synced), (std::vector<uint32_t>{6, 9, 8, 5, 4, 3, 2, 1}));

    for (const char* path : {"/api/mail/sync", "/api/mail/seen", "/api/mail/preset"}) {
        auto r = in.get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405) << path;
        EXPECT_EQ(r->body, "method not allowed\n") << path;
    }

    // Saved again without a password: kept for the same servers, asked for again for another one.
    auto kept = call("POST", "/api/mail/account", R"({"email": "alice@example.test", "name": "Work", "password": ""})");
    ASSERT_EQ(kept["ok"], true) << kept;
    EXPECT_EQ(kept["accounts"][0]["name"], "Work");
    EXPECT_EQ(kept["accounts"][0]["imap_host"], "127.0.0.1");
    auto asked = call("POST", "/api/mail/account", R"({"email": "alice@example.test", "imap_host": "localhost"})");
    EXPECT_EQ(asked["message"], "Enter the password of this mailbox. Most providers need an “app password” here.");

    std::string dat = tess::readFile(in.data() + "/mail.dat").value_or("");
    // A missing file reads as "" and fails this check, so the password check below cannot pass
    // merely because nothing was written.
    EXPECT_EQ(dat.rfind("TSDP1", 0), 0u);
    EXPECT_EQ(dat.find(support::kAlicePass), std::string::npos);
    auto removed = call("DELETE", "/api/mail/account?id=" + id);
    EXPECT_EQ(tess::encodeJSON(removed), R"({"accounts":[],"ok":true})");
    // The cached messages have to go with the account, not just its entry.
    EXPECT_EQ(tess::encodeJSON(call("GET", "/api/mail")), R"({"accounts":[],"messages":[],"ok":true})");
}

TEST_F(MailRoutes, AFailingServerIsShownBesideTheCachedList) {
    ASSERT_EQ(call("POST", "/api/mail/account", alice())["ok"], true);
    tess::Json list;
    support::eventually(
        [&] {
            list = call("GET", "/api/mail");
            return uids(list).size() == 9;
        },
        support::kPatience, 50ms);
    ASSERT_EQ(uids(list).size(), 9u);
    // Stopped only once all nine mails are listed, so that there is a cache to fall back on.
    dovecot_.stop();
    auto synced = call("POST", "/api/mail/sync");
    EXPECT_EQ(synced["ok"], true);
    EXPECT_EQ(uids(synced).size(), 9u);
    std::string message = synced.value("message", "");
    // Only the start is compared; what follows the first sentence is left open.
    EXPECT_EQ(message.rfind("alice@example.test: Could not connect to the mail server 127.0.0.1:993.", 0), 0u)
        << message;
    // The account keeps the same text without the address in front, which the reply adds to say
    // which mailbox failed.
    EXPECT_EQ(synced["accounts"][0]["last_error"], message.substr(std::string("alice@example.test: ").size()));
    // The list survives without the server, but this mail was not opened while the server ran, and
    // its text cannot be had now.
    EXPECT_EQ(call("GET", "/api/mail/message?uid=5")["ok"], false);
}

}  // namespace
