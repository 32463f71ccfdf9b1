// Sending over the routes, as the window does: the built program in its own network namespace with the
// real Dovecot (for the account's test sign-in) and the SMTP peer on 587 and 465, the test CA trusted
// through SSL_CERT_FILE. The peer's record shows what arrived; each refusal switch of the peer gets its
// sentence and nothing is delivered; a draft of a chat is marked sent in "chats.json".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "instance.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/strutil.h"
#include "support/known_peers.h"

namespace {

using tess::Json;

// The chat and turn ids tie the stored draft to the send request: SetUp writes them into
// "chats.json", and the draft test sends the same two back to point at that draft.
const std::string kChat = "c0ffee00-0000-4000-8000-000000000001";
const std::string kTurn = "c0ffee00-0000-4000-8000-000000000002";

// GoogleTest builds a new fixture for each test, so each one has its own directory, peers, program
// and saved account. The account id is kept in account_ and used by both save and send.
class MailSend : public ::testing::Test {
protected:
    // The order matters. The peers run before the account is saved, because saving signs in for a
    // test, and the environment, the settings and the chats file are in place before the program
    // starts.
    void SetUp() override {
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(startSmtp({}), "");
        app_.extraEnv["SSL_CERT_FILE"] = dir_ / "ca.pem";
        app_.settings = R"({"auto_update": false, "lang": "en"})";
        // The directory has to exist first: an ofstream does not create missing directories and
        // would fail without a word.
        tess::makeDirs(app_.data(), 0700);
        // One chat whose answer holds a draft to Bob.
        Json turn = {{"id", kTurn},
                     {"question", "Write to Bob"},
                     {"answer", "A draft."},
                     {"steps", Json::array()},
                     {"sources", Json::array()},
                     {"files", Json::array()},
                     {"attached", Json::array()},
                     {"drafts", Json::array({{{"account", "alice@example.test"},
                                              {"to", "bob@example.test"},
                                              {"subject", "Draft"},
                                              {"body", "Drafted"},
                                              {"sent", false}}})},
                     {"done", true},
                     {"rating", 0},
                     {"date", "2026-12-07T09:00:00+07:00"}};
        Json chat = {{"id", kChat},
                     {"title", "Drafted"},
                     {"created_at", "2026-12-07T09:00:00+07:00"},
                     {"updated_at", "2026-12-07T09:00:00+07:00"},
                     {"turns", Json::array({turn})}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program starts.
        std::ofstream(app_.data() + "/chats.json") << tess::encodeJSON(Json::array({chat}));
        ASSERT_TRUE(app_.start());
        // account_ is still empty here, so this save sends an empty id and gets a new account.
        // Later saves send the id and change that account.
        account_ = save(587, "s3cret-pass");
        ASSERT_FALSE(account_.empty());
    }

    // Starts the peer with extra switches; "" means it runs. The caller stops an earlier peer
    // first.
    std::string startSmtp(const std::vector<std::string>& extra) {
        std::filesystem::remove(dir_ / "smtp.log");  // its "ready" line must be the new one
        // Both records go too, so that records() counts only what reached the new peer. A sign-in
        // left from an earlier case would spoil the count of zero tries.
        std::filesystem::remove(dir_ / "smtp-received.jsonl");
        std::filesystem::remove(dir_ / "smtp-received.jsonl.auth");
        return support::startSmtpPeer(smtp_, dir_, {}, extra);
    }
    // Saves alice with the SMTP port given (the id when she exists); her id, "" on a refusal.
    std::string save(int smtpPort, const std::string& password) {
        Json body = {{"id", account_},   {"email", "alice@example.test"}, {"imap_host", "127.0.0.1"},
                     {"imap_port", 993}, {"smtp_host", "127.0.0.1"},      {"smtp_port", smtpPort},
                     {"user", "alice"},  {"password", password}};
        Json r = app_.json(app_.post("/api/mail/account", tess::encodeJSON(body)));
        EXPECT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
        // An ASSERT cannot be used in a function that returns a value, so a bad reply is reported
        // above and then leaves here as "".
        if (!r.is_object() || !r.contains("accounts") || r["accounts"].empty()) return "";
        return r["accounts"][0].value("id", "");
    }
    // The body is taken by value so that the saved account can be filled in when the test names
    // none.
    Json send(Json body) {
        if (!body.contains("account")) body["account"] = account_;
        return app_.json(app_.post("/api/mail/send", tess::encodeJSON(body)));
    }
    // One JSON object per line, in the order of arrival. The suffix ".auth" reads the sign-in
    // tries instead of the messages; lines that do not parse are left out.
    std::vector<Json> records(const std::string& suffix = "") {
        std::vector<Json> out;
        for (auto& line : tess::split(support::readText(dir_ / ("smtp-received.jsonl" + suffix)), "\n"))
            if (auto j = tess::parseJSON(line)) out.push_back(*j);
        return out;
    }

    support::PeerDir dir_;
    support::Peer dovecot_, smtp_;
    Instance app_;
    std::string account_;
};

TEST_F(MailSend, OverStartTLSOn587AndImplicitTLSOn465) {
    // 587 comes first because SetUp saved the account with it; only 465 needs a new save.
    for (int port : {587, 465}) {
        if (port == 465) {
            ASSERT_EQ(save(465, ""), account_);  // the saved password is kept on the same host
        }
        // Three entries, two separators, a display name and a repeat in capitals must come out as
        // two bare addresses, bob and then carol. The spaces round the subject must go.
        Json r = send({{"to", "Bob <bob@example.test>, carol@example.test; BOB@example.test"},
                       {"subject", "  Port " + std::to_string(port) + "  "},
                       {"body", "Hello\n"}});
        ASSERT_TRUE(r.value("ok", false)) << port << ": " << r.dump();
    }
    auto got = records();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].value("mail_from", ""), "alice@example.test");
        EXPECT_EQ(got[i].value("rcpt_tos", Json::array()), Json::array({"bob@example.test", "carol@example.test"}));
        EXPECT_TRUE(got[i].value("tls", false));
        EXPECT_TRUE(got[i].value("auth", false));
        std::string data = tess::base64Decode(got[i].value("data_b64", "")).value_or("");
        // The match runs from the header name to the line end, so a space left on either side of
        // "Port 587" would fail it.
        EXPECT_NE(data.find(i == 0 ? "Subject: Port 587\r\n" : "Subject: Port 465\r\n"), std::string::npos) << data;
        EXPECT_NE(data.find("To: bob@example.test, carol@example.test\r\n"), std::string::npos) << data;
    }
    // The password went only over TLS, both times.
    auto auths = records(".auth");
    // Two saves and two sends give two sign-ins: saving an account does not sign in at the SMTP
    // server.
    ASSERT_EQ(auths.size(), 2u);
    for (auto& a : auths) {
        EXPECT_TRUE(a.value("tls", false));
        EXPECT_TRUE(a.value("ok", false));
    }
}

TEST_F(MailSend, EachRefusalOfThePeerHasItsSentence) {
    struct Case {
        std::vector<std::string> extra;
        std::string want;
        // Zero means that the refusal came before the password was offered. A recipient is refused
        // only after the sign-in, hence one try.
        size_t authTries;
    } cases[] = {
        {{"--no-starttls"}, "The mail server does not offer an encrypted connection, so the password was not sent.", 0},
        {{"--auth-mechs", "LOGIN"}, "The mail server does not accept a sign-in with a password (AUTH PLAIN).", 0},
        {{"--reject-rcpt", "carol@example.test"},
         "The mail server did not accept the recipient carol@example.test. (550 5.1.1 <carol@example.test>: Recipient "
         "address rejected: User unknown)",
         1},
    };
    for (auto& c : cases) {
        // The program and its account stay; only the peer is replaced, on the same ports with the
        // switches of this case.
        ASSERT_EQ(smtp_.stop(), "");
        ASSERT_EQ(startSmtp(c.extra), "");
        // Bob comes first and is not refused by any case, yet he gets nothing when Carol is
        // refused: the message goes to both or to nobody.
        Json r = send({{"to", "bob@example.test, carol@example.test"}, {"subject", "s"}, {"body", "b"}});
        // The default is true, so a reply without "ok" fails as well.
        EXPECT_FALSE(r.value("ok", true)) << c.want;
        EXPECT_EQ(r.value("message", ""), c.want);
        EXPECT_TRUE(records().empty()) << c.want;
        EXPECT_EQ(records(".auth").size(), c.authTries) << c.want;
    }
}

TEST_F(MailSend, ADraftIsMarkedSentInTheChatsFile) {
    // Subject, recipient form and body differ from the stored draft on purpose: the checks below
    // show that the draft takes over what was really sent, trimmed and with the bare address.
    Json r = send({{"to", "Bob <bob@example.test>"},
                   {"subject", " Checked "},
                   {"body", "Checked body"},
                   {"chat", kChat},
                   {"turn", kTurn},
                   {"draft", 0}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_EQ(records().size(), 1u);
    // A missing or broken file becomes a null value, which the next check reports before anything
    // is indexed.
    Json chats = tess::parseJSON(support::readText(app_.data() + "/chats.json")).value_or(Json());
    ASSERT_TRUE(chats.is_array() && chats.size() == 1) << chats.dump();
    const Json& d = chats[0]["turns"][0]["drafts"][0];
    EXPECT_TRUE(d.value("sent", false));
    EXPECT_EQ(d.value("to", ""), "bob@example.test");
    EXPECT_EQ(d.value("subject", ""), "Checked");
    EXPECT_EQ(d.value("body", ""), "Checked body");
    // The request carried account_, but the draft keeps the account text it was stored with.
    EXPECT_EQ(d.value("account", ""), "alice@example.test");
}

}  // namespace
