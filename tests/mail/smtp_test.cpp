// Sending: the SMTP dialogue against the real SMTP peer (aiosmtpd) on 587 with STARTTLS and on 465
// with TLS from the first byte, and against a scripted peer for what a real server will not do
// (no STARTTLS, no AUTH PLAIN, bytes after "go ahead", odd and over-long replies, silence).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "mail/compose.h"
#include "mail/smtp.h"
#include "mailtest.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/strutil.h"
#include "support/known_peers.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;
using mailtest::PeerConn;
using mailtest::ScriptPeer;
using ::testing::HasSubstr;
using ::testing::Not;

using mailtest::kThai;

// Sets no TLS option: in these tests the port alone decides, with 465 encrypted from the first
// byte and any other port expected to go through STARTTLS. User and password come from the shared
// constants, and TheDialogueAsSent spells out the same values by hand, so a change there must be
// repeated here.
MailAccount account(int port, std::string host = "127.0.0.1") {
    MailAccount a;
    a.ID = "acct-alice";
    a.Email = "alice@example.test";
    a.SMTPHost = std::move(host);
    a.SMTPPort = port;
    a.User = support::kAlice;
    a.Password = support::kAlicePass;
    return a;
}

// Folds both outcomes into one string, so a table row can hold the expected result as plain text.
// A send that should have failed then shows up as "<sent>" in the mismatch.
std::string sentence(const MailStatus& st) { return st ? "<sent>" : st.error().text; }

// A message with lines that need dot-stuffing.
std::string testMessage() {
    // The first body line is a lone dot, which would end the data early if it were sent as it is;
    // the next two check that one more dot is added whatever the line already starts with. The
    // fixed date keeps the composed bytes the same on each call, so a test can compare them with
    // what arrived.
    return mailCompose("alice@example.test", {{"Bob", "bob@example.test"}}, "Dots", ".\n..two\n.three\nend.",
                       *parseRFC3339("2026-12-07T14:29:05+07:00"));
}

// ---- the real SMTP peer --------------------------------------------------------------------------

class SmtpPeer : public mailtest::LangTest {
protected:
    // Each test calls this itself because the peer's options differ from test to test; extra is
    // handed to the peer as further options. The return type has to be void for ASSERT_EQ to
    // compile in a helper.
    void start(const std::vector<std::string>& extra = {}) {
        ASSERT_EQ(support::startSmtpPeer(smtp_, peers_, {}, extra), "");
        mailtest::trustCA(peers_ / "ca.pem");
    }
    // Reads one of the peer's logs, a JSON object per line: no suffix gives the messages taken,
    // ".auth" the sign-in attempts and ".quit" the sessions that ended with QUIT. Pieces that do
    // not parse, such as the empty one after the last line feed, are skipped, so the size of the
    // result counts events.
    std::vector<Json> records(const std::string& suffix = "") {
        std::vector<Json> out;
        for (auto& line : split(support::readText(peers_ / ("smtp-received.jsonl" + suffix)), "\n"))
            if (auto j = parseJSON(line)) out.push_back(*j);
        return out;
    }
    // Declared before the peer on purpose of lifetime: members are destroyed in reverse order, so
    // smtp_ goes first and the directory holding its logs and certificate goes after it.
    support::PeerDir peers_;
    support::Peer smtp_;
};

TEST_F(SmtpPeer, SendsOverStartTLSAndImplicitTLS) {
    start();
    std::string message = testMessage();
    // The same message goes out over both ports, so one set of checks fits both records below.
    for (int port : {587, 465}) {
        auto st = smtpSend(Context::background(), {"bob@example.test", "carol@example.test"}, message, account(port));
        ASSERT_TRUE(st) << port << ": " << st.error().text;
    }
    auto got = records();
    // Two sends to two recipients give two records, not four: both recipients travel in one
    // transaction, as rcpt_tos shows.
    ASSERT_EQ(got.size(), 2u);
    for (auto& r : got) {
        EXPECT_EQ(r.value("mail_from", ""), "alice@example.test");
        EXPECT_EQ(r.value("rcpt_tos", Json::array()), Json::array({"bob@example.test", "carol@example.test"}));
        EXPECT_TRUE(r.value("tls", false));
        EXPECT_TRUE(r.value("auth", false));
        EXPECT_EQ(r.value("peer_ehlo", ""), "localhost");
        // 8BITMIME is offered by this server, SMTPUTF8 is not.
        EXPECT_EQ(r.value("mail_options", Json::array()), Json::array({"BODY=8BITMIME"}));
        // The server's dot-unstuffing gives back the very bytes composed.
        EXPECT_EQ(base64Decode(r.value("data_b64", "")).value_or("?"), message);
    }
    // One QUIT for each send, so both sessions were closed in order after the message was
    // accepted.
    EXPECT_EQ(records(".quit").size(), 2u);
    auto auths = records(".auth");
    ASSERT_EQ(auths.size(), 2u);
    for (auto& a : auths) {
        EXPECT_EQ(a.value("mech", ""), "PLAIN");
        EXPECT_EQ(a.value("user", ""), "alice");
        EXPECT_TRUE(a.value("tls", false));  // the password only ever went over TLS
        EXPECT_TRUE(a.value("ok", false));
    }
}

// Addresses, subject and body are all plain ASCII here, and SMTPUTF8 is still requested: the
// server's offer decides, not the content of the message.
TEST_F(SmtpPeer, AsksForSMTPUTF8WhenOffered) {
    start({"--smtputf8"});
    ASSERT_TRUE(smtpSend(Context::background(), {"bob@example.test"}, testMessage(), account(587)));
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("mail_options", Json::array()), Json::array({"BODY=8BITMIME", "SMTPUTF8"}));
}

TEST_F(SmtpPeer, TheWholeSendFromRecipientTexts) {
    start();
    auto st = mailSendMessage(Context::background(), account(587),
                              {"Bob <bob@example.test>; carol@example.test", "BOB@example.test"}, "Hello " + kThai,
                              "Line one\n\n", *parseRFC3339("2026-12-07T14:29:05+07:00"));
    ASSERT_TRUE(st) << st.error().text;
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("rcpt_tos", Json::array()), Json::array({"bob@example.test", "carol@example.test"}));
    std::string data = base64Decode(got[0].value("data_b64", "")).value_or("");
    EXPECT_THAT(data, HasSubstr("From: alice@example.test\r\nTo: \"Bob\" <bob@example.test>, carol@example.test\r\n"));
    // The Thai part of the subject is not ASCII, so the header has to carry it as a base64 encoded
    // word.
    EXPECT_THAT(data, HasSubstr("Subject: =?UTF-8?B?"));
    // The time keeps the +07:00 offset it was given; it is not converted to UTC or to the zone of
    // the machine running the test.
    EXPECT_THAT(data, HasSubstr("Date: Mon, 07 Dec 2026 14:29:05 +0700\r\n"));
    // The body went in as "Line one" with two line feeds and must come out with a single CRLF. The
    // empty line in front of it is the one that closes the headers.
    EXPECT_TRUE(endsWith(data, "\r\n\r\nLine one\r\n")) << data;
}

// Each refusal still ends the session with QUIT (a server logs a client that just leaves as a lost
// connection).
TEST_F(SmtpPeer, RefusalsOfTheServer) {
    auto wrongPassword = account(587);
    wrongPassword.Password = "not-the-password";
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        MailAccount acct;
        std::string want;
        // How many sign-in attempts the peer must have logged. It is 0 where the send has to stop
        // before the password leaves, and 1 where the refusal comes at the sign-in or after it.
        size_t authTries;
    } cases[] = {
        {"no STARTTLS on 587",
         {"--no-starttls"},
         account(587),
         "The mail server does not offer an encrypted connection, so the password was not sent.",
         0},
        {"AUTH without PLAIN",
         {"--auth-mechs", "LOGIN"},
         account(587),
         "The mail server does not accept a sign-in with a password (AUTH PLAIN).",
         0},
        {"a refused recipient",
         {"--reject-rcpt", "carol@example.test"},
         account(465),
         "The mail server did not accept the recipient carol@example.test. (550 5.1.1 <carol@example.test>: Recipient "
         "address rejected: User unknown)",
         1},
        {"a recipient over quota",
         {"--full-rcpt", "carol@example.test"},
         account(587),
         "The mail server did not accept the recipient carol@example.test. (552 5.2.2 Mailbox full, over quota)",
         1},
        {"a wrong password",
         {},
         wrongPassword,
         "The mail server refused the sign-in. Check the email address and the password. (535 5.7.8 "
         "Authentication credentials invalid)",
         1},
    };
    for (auto& c : cases) {
        // Runs on the first pass too, before any start, so stop() has to return an empty text for
        // a peer that was never running. Each case needs a new process because its options are
        // given at the start.
        ASSERT_EQ(smtp_.stop(), "");
        std::filesystem::remove(peers_ / "smtp.log");  // its "ready" line must be the new one
        // The three record files are cleared so that the counts below belong to this case alone
        // and do not include earlier ones.
        std::filesystem::remove(peers_ / "smtp-received.jsonl");
        std::filesystem::remove(peers_ / "smtp-received.jsonl.auth");
        std::filesystem::remove(peers_ / "smtp-received.jsonl.quit");
        start(c.extra);
        // Bob is acceptable in each case and stands before Carol. When Carol is refused, the whole
        // send is given up instead of going to Bob alone, which is why no message may be recorded.
        auto st = mailSendMessage(Context::background(), c.acct, {"bob@example.test", "carol@example.test"}, "s", "b",
                                  Timestamp::now());
        EXPECT_EQ(sentence(st), c.want) << c.what;
        EXPECT_TRUE(records().empty()) << c.what;  // no recipient got anything
        EXPECT_EQ(records(".auth").size(), c.authTries) << c.what;
        EXPECT_EQ(records(".quit").size(), 1u) << c.what;
    }
}

TEST_F(SmtpPeer, AWrongPasswordIsRefusedWithTheServersWords) {
    start();
    auto acct = account(587);
    acct.Password = "not-the-password";
    EXPECT_EQ(
        sentence(mailSendMessage(Context::background(), acct, {"bob@example.test"}, "s", "b", Timestamp::now())),
        "The mail server refused the sign-in. Check the email address and the password. (535 5.7.8 Authentication "
        "credentials invalid)");
    // From here on the sentences are in Thai. Only the program's own words change; the server's
    // reply in parentheses is passed on as it came.
    thai();
    EXPECT_EQ(sentence(mailSendMessage(Context::background(), acct, {"bob@example.test"}, "s", "b", Timestamp::now())),
              "เซิร์ฟเวอร์อีเมลไม่ยอมให้เข้าสู่ระบบ กรุณาตรวจสอบอีเมลและรหัสผ่าน (535 5.7.8 Authentication credentials invalid)");
    EXPECT_TRUE(records().empty());
}

// Checked before any connection: nothing listens on the account's port.
TEST_F(SmtpPeer, NothingIsSentForABlankMessageOrBadRecipients) {
    // With no listener on this port, a case that got as far as the network would report a failed
    // connection instead of the sentence it expects, so each match also proves that the check came
    // first.
    auto acct = account(support::freePort());
    struct Case {
        std::vector<std::string> to;
        std::string subject, body, want;
    } cases[] = {
        {{"bob@example.test"}, " \t", "\n \n", "Write a subject or a message first."},
        {{" ; "}, "s", "b", "Add at least one recipient."},
        {{"bob@example.test", "no address"}, "s", "b", "This recipient address does not look right: no address"},
    };
    // Whitespace counts as blank in both subject and body, a text of separators alone yields no
    // recipient, and one bad address stops the send even when a good one stands beside it.
    for (auto& c : cases)
        EXPECT_EQ(sentence(mailSendMessage(Context::background(), acct, c.to, c.subject, c.body, Timestamp::now())),
                  c.want);
    // A blank subject with a body is sent (and here fails only at the connection).
    EXPECT_THAT(sentence(mailSendMessage(Context::background(), acct, {"bob@example.test"}, "", "b", Timestamp::now())),
                HasSubstr("Could not connect to the mail server 127.0.0.1:"));
}

// ---- the scripted peer ---------------------------------------------------------------------------

// The replies of a well-behaved server by command ("ehlo2" is EHLO after TLS, "end" the end of the
// data, "cancel" the "*" that abandons an AUTH); a test replaces some. "HOLD" never answers.
using Replies = std::map<std::string, std::string>;
// The two EHLO answers differ on purpose of the dialogue: the clear one lists STARTTLS and no
// AUTH, the encrypted one lists AUTH and no STARTTLS. A client that kept the first list after the
// handshake would find no way to sign in. The keys "greet" and "end" must stay, since the script
// looks them up without checking.
Replies goodServer() {
    return {
        {"greet", "220 mail.test ESMTP\r\n"},
        {"ehlo", "250-mail.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n"},
        {"helo", "250 mail.test\r\n"},
        {"starttls", "220 go ahead\r\n"},
        {"ehlo2", "250-mail.test\r\n250-AUTH LOGIN PLAIN\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n"},
        {"auth", "235 2.7.0 ok\r\n"},
        {"cancel", "501 5.7.0 cancelled\r\n"},
        {"mail", "250 ok\r\n"},
        {"rcpt", "250 ok\r\n"},
        {"data", "354 go on\r\n"},
        {"end", "250 queued\r\n"},
        {"quit", "221 bye\r\n"},
    };
}

// Plays a server that answers each command by its verb, until the client goes away.
ScriptPeer::Script serverScript(Replies replies, bool implicitTLS, std::string cert = "server") {
    // Captures by value, because the returned script runs after this function has returned and its
    // parameters are gone.
    return [replies, implicitTLS, cert](PeerConn& c) {
        // Sends the reply for one step and tells whether the dialogue goes on. False, after a
        // "HOLD" or a failed send, makes the script return. The step must be in the map, as at()
        // throws for an unknown key.
        auto answer = [&](const std::string& step) {
            const std::string& reply = replies.at(step);
            if (reply == "HOLD") {
                c.drain();
                return false;
            }
            return c.send(reply);
        };
        if (!answer("greet")) return;
        bool tls = implicitTLS;
        for (;;) {
            auto line = c.line();
            if (!line) return;
            // Takes the text up to the first space, so "MAIL FROM:<a@b>" gives "mail". A line
            // without a space, such as "QUIT", makes find() return npos and is taken whole.
            std::string verb = asciiLower(line->substr(0, line->find(' ')));
            // An EHLO is looked up as "ehlo2" as soon as the connection is encrypted, so on
            // implicit TLS the first EHLO already gets that answer and the "ehlo" entry is not
            // used.
            std::string step = verb == "ehlo" && tls ? "ehlo2" : verb == "*" ? "cancel" : verb;
            // Checked before answer(), whose at() would throw on a verb that has no entry.
            if (!replies.contains(step)) {
                c.send("500 5.5.1 unknown command\r\n");
                continue;
            }
            if (!answer(step)) return;
            // The text of the reply decides what happens next, not the command: a test that
            // replaces "220" with "454" keeps the connection in the clear, and one that replaces
            // "354" makes the next line count as a command again.
            const std::string& reply = replies.at(step);
            if (step == "starttls" && startsWith(reply, "220")) {
                // The handshake starts only after the 220 has gone out in the clear. It fails
                // when, for example, the client rejects the certificate, and then the script ends.
                if (!c.startTLS(cert)) return;
                tls = true;
            }
            if (step == "data" && startsWith(reply, "354")) {
                // Message lines are swallowed here so that they are not taken for commands. Only a
                // line that is exactly "." ends them; a body line "." arrives doubled as ".." and
                // does not match. The loop also ends when the client goes away.
                for (auto l = c.line(); l && *l != "."; l = c.line()) {}
                if (!answer("end")) return;
            }
        }
    };
}

class SmtpScript : public mailtest::LangTest {
protected:
    void SetUp() override {
        // The base class is set up first, then the test CA is trusted, so that the default
        // "server" certificate is accepted and a test has to ask for "wrong" to see a refusal.
        LangTest::SetUp();
        mailtest::trustTestCA();
    }
    // Sends through a scripted server; implicit TLS takes the real 465 of the sealed network.
    MailStatus run(Replies replies, std::vector<std::string> to = {"bob@example.test"}) {
        // Always plays the STARTTLS variant, and calls smtpSend with a finished message, so
        // neither the recipient texts nor the composing are involved. The caller gets the status
        // itself, not a sentence.
        ScriptPeer peer(serverScript(std::move(replies), false));
        auto st = smtpSend(Context::background(), to, testMessage(), account(peer.port()));
        // Waits for the script to finish before the transcript is read; read earlier, it could
        // lack the last commands, such as QUIT.
        peer.wait();
        transcript_ = peer.received();
        return st;
    }
    // The whole send with its sentence.
    std::string send(Replies replies, bool implicitTLS = false, const Ctx& ctx = Context::background(),
                     const std::string& cert = "server") {
        // Implicit TLS needs port 465 itself, because the client chooses that mode by the port.
        // Otherwise 0 lets the system pick a free port, which is read back below.
        ScriptPeer peer(serverScript(std::move(replies), implicitTLS, cert), implicitTLS ? 465 : 0, implicitTLS, cert);
        // Kept for the tests whose expected sentence names the port.
        port_ = peer.port();
        auto st = mailSendMessage(ctx, account(port_), {"bob@example.test"}, "s", "b", Timestamp::now());
        peer.wait();
        transcript_ = peer.received();
        return sentence(st);
    }
    std::string transcript_;
    int port_ = 0;
};

TEST_F(SmtpScript, TheDialogueAsSent) {
    auto st = run(goodServer(), {"bob@example.test", "carol@example.test"});
    ASSERT_TRUE(st) << st.error().text;
    // The length is given because the string contains NUL bytes; without it the text would end at
    // the first one and be empty. It counts 1 + 5 + 1 + 11 = 18: NUL, "alice", NUL, "s3cret-pass".
    std::string auth = base64Encode(std::string("\0alice\0s3cret-pass", 18));
    // EHLO appears twice because what was offered in the clear does not count after the handshake.
    // The credentials follow on the AUTH line itself, and the options after MAIL FROM are those
    // the second EHLO offered.
    std::string want = "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nAUTH PLAIN " + auth +
                       "\r\nMAIL FROM:<alice@example.test> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<bob@example.test>\r\n"
                       "RCPT TO:<carol@example.test>\r\nDATA\r\n";
    ASSERT_TRUE(startsWith(transcript_, want)) << transcript_;
    // Leading dots doubled, the data ended by a lone dot, then QUIT.
    EXPECT_THAT(transcript_, HasSubstr("\r\n\r\n..\r\n...two\r\n..three\r\nend.\r\n.\r\nQUIT\r\n"));
    EXPECT_TRUE(endsWith(transcript_, ".\r\nQUIT\r\n")) << transcript_;
}

TEST_F(SmtpScript, NoPasswordWithoutEncryptionOrPlain) {
    auto noTLS = goodServer();
    // AUTH PLAIN is offered, but without STARTTLS: the password has to stay back even though the
    // server would take it.
    noTLS["ehlo"] = "250-mail.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n";
    auto noPlain = goodServer();
    // "PLAINISH" is a capability of its own, not a mechanism of AUTH, so a mere search for "PLAIN"
    // in the reply would wrongly find one.
    noPlain["ehlo2"] = "250-mail.test\r\n250-AUTH LOGIN CRAM-MD5\r\n250 PLAINISH\r\n";
    auto plainLower = goodServer();
    plainLower["ehlo2"] = "250-mail.test\r\n250 auth login plain\r\n";
    auto heloOnly = goodServer();
    // After a refused EHLO the client falls back to HELO, whose reply lists no extensions. That
    // means no STARTTLS on an ordinary port, and on 465, where heloOnTLS is used, no AUTH.
    heloOnly["ehlo"] = "502 5.5.2 EHLO not here\r\n";
    heloOnly["ehlo2"] = "250 mail.test\r\n";
    auto heloOnTLS = goodServer();
    heloOnTLS["ehlo2"] = "502 5.5.2 EHLO not here\r\n";
    struct Case {
        const char* what;
        Replies replies;
        bool implicitTLS;
        std::string want;
        std::string sent;  // the commands the server saw
    } cases[] = {
        {"STARTTLS not listed", noTLS, false,
         "The mail server does not offer an encrypted connection, so the password was not sent.",
         "EHLO localhost\r\nQUIT\r\n"},
        {"AUTH lists only LOGIN and CRAM-MD5", noPlain, false,
         "The mail server does not accept a sign-in with a password (AUTH PLAIN).",
         "EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\nQUIT\r\n"},
        {"EHLO refused, HELO offers nothing", heloOnly, false,
         "The mail server does not offer an encrypted connection, so the password was not sent.",
         "EHLO localhost\r\nHELO localhost\r\nQUIT\r\n"},
        {"EHLO refused on 465: no AUTH", heloOnTLS, true,
         "The mail server does not accept a sign-in with a password (AUTH PLAIN).",
         "EHLO localhost\r\nHELO localhost\r\nQUIT\r\n"},
    };
    for (auto& c : cases) {
        // The transcript is compared whole, so an AUTH line anywhere would fail the case, and so
        // would a missing QUIT.
        EXPECT_EQ(send(c.replies, c.implicitTLS), c.want) << c.what;
        EXPECT_EQ(transcript_, c.sent) << c.what;
    }
    // Mechanism names in any letter case count.
    auto st = run(plainLower);
    EXPECT_TRUE(st) << st.error().text;
}

TEST_F(SmtpScript, BytesBeforeTheEncryptedConnectionAreRefused) {
    auto early = goodServer();
    // Two more lines follow the 220 in the same send, still unencrypted. If they stayed in the
    // reader's buffer, they would pass for the answer to the EHLO sent after the handshake, so the
    // client must give up instead.
    early["starttls"] = "220 go ahead\r\n250-mail.test\r\n250 AUTH PLAIN\r\n";
    std::string s = send(early);
    EXPECT_EQ(s,
              "Could not connect to the mail server 127.0.0.1:" + std::to_string(port_) +
                  ". Check the server name, the port and your internet connection. (smtp: unexpected data before the "
                  "encrypted connection)");
    // Nothing follows STARTTLS: no second EHLO, no AUTH and no QUIT either.
    EXPECT_EQ(transcript_, "EHLO localhost\r\nSTARTTLS\r\n");
}

TEST_F(SmtpScript, ACertificateForAnotherNameGetsNoPassword) {
    for (bool implicitTLS : {false, true}) {
        std::string got = send(goodServer(), implicitTLS, Context::background(), "wrong");
        EXPECT_THAT(got, HasSubstr("Could not connect to the mail server 127.0.0.1:" + std::to_string(port_) + "."));
        EXPECT_THAT(got, HasSubstr("(the certificate of 127.0.0.1 was not accepted: it is not signed by an authority "
                                   "this computer trusts)"));
        // On 465 the handshake comes before any command, so the server sees nothing at all; on the
        // other port it fails after STARTTLS. Either way no AUTH line is sent.
        EXPECT_EQ(transcript_, implicitTLS ? "" : "EHLO localhost\r\nSTARTTLS\r\n");
    }
}

TEST_F(SmtpScript, RepliesTheReaderRefuses) {
    std::string longLine = "220 " + std::string(3000, 'x') + "\r\n";
    std::string manyLines;
    // 200 continuation lines and a final one. Each is short, so it is the reply as a whole that is
    // refused, not one of its lines.
    for (int i = 0; i < 200; i++) manyLines += "250-line\r\n";
    manyLines += "250 end\r\n";
    // A refusal that was read whole still gets QUIT; after a reply the reader could not take, the
    // dialogue has no place for one.
    struct Case {
        const char* what;
        std::string step, reply, detail;
        bool quits;
    } cases[] = {
        {"a greeting refusal", "greet", "554 5.3.2 no service\r\n", "554 5.3.2 no service", true},
        {"a line over the limit", "greet", longLine, "smtp: reply line too long", false},
        {"too many lines", "ehlo", manyLines, "smtp: reply too long", false},
        {"not a reply", "greet", "hello there\r\n", "smtp: malformed reply: hello there", false},
        {"codes that change inside a reply", "ehlo", "250-mail.test\r\n251 STARTTLS\r\n",
         "smtp: reply codes differ within one reply: 251 STARTTLS", false},
        {"no separator after the code", "greet", "220mail.test\r\n", "smtp: malformed reply: 220mail.test", false},
        {"STARTTLS refused", "starttls", "454 4.7.0 TLS not available\r\n", "454 4.7.0 TLS not available", true},
    };
    for (auto& c : cases) {
        // Starts from the good server again each time, so only the one replaced reply can cause
        // the failure.
        auto r = goodServer();
        r[c.step] = c.reply;
        std::string got = send(r);
        EXPECT_EQ(got, "Could not connect to the mail server 127.0.0.1:" + std::to_string(port_) +
                           ". Check the server name, the port and your internet connection. (" + c.detail + ")")
            << c.what;
        // All these steps lie before the sign-in, so no credentials may have been sent, whatever
        // the reply was.
        EXPECT_THAT(transcript_, Not(HasSubstr("AUTH"))) << c.what;
        EXPECT_EQ(endsWith(transcript_, "QUIT\r\n"), c.quits) << c.what << ": " << transcript_;
    }
}

TEST_F(SmtpScript, RepliesTheReaderTakes) {
    auto r = goodServer();
    // The last line is a bare "220" with neither space nor text and still ends the reply, unlike
    // "220mail.test", which is refused as malformed.
    r["greet"] = "220-mail.test first line\r\n220-second\r\n220\r\n";
    r["ehlo2"] = "250-mail.test\n250-AUTH PLAIN\n250 8BITMIME\n";  // bare line feeds
    // 251 is not 250 but is still a success, so the recipient counts as accepted.
    r["rcpt"] = "251 2.1.5 will forward\r\n";
    r["quit"] = "HOLD";  // a server that never answers QUIT does not hold a sent message
    auto started = std::chrono::steady_clock::now();
    auto st = run(r);
    EXPECT_TRUE(st) << st.error().text;
    // run() returns only when the peer has finished, and the peer holds on at QUIT, so this time
    // includes the client's whole wait for an answer that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The encrypted EHLO reply above lists no SMTPUTF8, so the line has to end right after
    // BODY=8BITMIME.
    EXPECT_THAT(transcript_, HasSubstr("MAIL FROM:<alice@example.test> BODY=8BITMIME\r\n"));
}

TEST_F(SmtpScript, RefusalsAtEachStep) {
    std::string notAccepted = "The mail server did not accept the message.";
    std::string refused = "The mail server refused the sign-in. Check the email address and the password.";
    // The base64 form of the bare password, without the user name. A server may echo either form,
    // and both must be replaced by "***" before its words reach the user.
    std::string b64secret = base64Encode(support::kAlicePass);
    struct Case {
        const char* what;
        std::string step, reply, want;
    } cases[] = {
        {"sign-in refused", "auth", "535 5.7.8 bad credentials\r\n", refused + " (535 5.7.8 bad credentials)"},
        {"the password echoed, in clear and base64", "auth",
         "535-5.7.8 no " + std::string(support::kAlicePass) + "\r\n535 or " + b64secret + "\r\n",
         refused + " (535 5.7.8 no *** or ***)"},
        {"MAIL refused", "mail", "553 5.1.8 sender not allowed\r\n", notAccepted + " (553 5.1.8 sender not allowed)"},
        {"RCPT refused, over two lines", "rcpt", "550-5.1.1 no such user\r\n550 5.1.1 try again\r\n",
         "The mail server did not accept the recipient bob@example.test. (550 5.1.1 no such user 5.1.1 try again)"},
        {"DATA refused", "data", "554 5.5.1 no valid recipients\r\n", notAccepted + " (554 5.5.1 no valid recipients)"},
        {"the end of data refused", "end", "552 5.3.4 message too big\r\n",
         notAccepted + " (552 5.3.4 message too big)"},
    };
    // Replies of several lines are joined into one with the status code kept once: "550-5.1.1 no
    // such user" and "550 5.1.1 try again" become "550 5.1.1 no such user 5.1.1 try again". The
    // second 5.1.1 stays, as it is part of the text.
    for (auto& c : cases) {
        auto r = goodServer();
        r[c.step] = c.reply;
        EXPECT_EQ(send(r), c.want) << c.what;
        EXPECT_TRUE(endsWith(transcript_, "\r\nQUIT\r\n")) << c.what << ": " << transcript_;
    }
    thai();
    auto r = goodServer();
    r["rcpt"] = "550 5.1.1 unknown\r\n";
    EXPECT_EQ(send(r), "เซิร์ฟเวอร์อีเมลไม่รับผู้รับ bob@example.test (550 5.1.1 unknown)");
    // Takes a fresh set of replies, so that the refused recipient from the step before is not
    // carried over.
    r = goodServer();
    r["mail"] = "550 no\r\n";
    EXPECT_EQ(send(r), "เซิร์ฟเวอร์อีเมลไม่รับอีเมลฉบับนี้ (550 no)");
}

TEST_F(SmtpScript, AChallengeAfterThePasswordIsAbandoned) {
    auto r = goodServer();
    // 334 asks for a further response, though PLAIN has already sent everything it has.
    r["auth"] = "334 " + base64Encode("more please") + "\r\n";
    std::string s = send(r);
    EXPECT_EQ(s, "Could not connect to the mail server 127.0.0.1:" + std::to_string(port_) +
                     ". Check the server name, the port and your internet connection. (smtp: the server asked for more "
                     "than a password)");
    // The "*" has to come before QUIT: the server is still waiting for a response to its challenge
    // and would otherwise take QUIT for that response.
    EXPECT_TRUE(endsWith(transcript_, "\r\n*\r\nQUIT\r\n")) << transcript_;
    EXPECT_THAT(transcript_, Not(HasSubstr("MAIL FROM")));
}

// A server that goes silent is a time-out, never a refusal of the message.
TEST_F(SmtpScript, SilenceIsATimeOut) {
    // The steps run from the greeting to the answer after the data, so the silence also falls
    // where a refusal would have its own sentence about the recipient or the message.
    for (std::string step : {"greet", "mail", "rcpt", "end"}) {
        for (bool implicitTLS : {false, true}) {
            auto r = goodServer();
            r[step] = "HOLD";
            // A new context for each pass: the deadline starts when it is made, so a shared one
            // would already have expired by the second send.
            auto [ctx, cancel] = Context::withTimeout(Context::background(), 700ms);
            EXPECT_EQ(send(r, implicitTLS, ctx), "The mail server took too long to answer. Try again.")
                << step << (implicitTLS ? " on 465" : " on a STARTTLS port");
            cancel();
        }
    }
}

TEST_F(SmtpScript, ACancelledSendSaysSo) {
    auto r = goodServer();
    r["rcpt"] = "HOLD";
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // send() blocks this thread, so the cancel has to come from another one. The reply to RCPT is
    // held and the context has no deadline, which leaves the cancel after 300 ms to end the wait.
    std::thread later([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c();
    });
    EXPECT_EQ(send(r, true, ctx), "Cancelled.");
    // Joined before the end of the scope, because destroying a thread that is still joinable
    // terminates the program.
    later.join();
}

TEST(MailPlainAuth, OnlyOverTLSAndOnlyOnce) {
    mailPlainAuth a{"alice", "pw"};
    // The second field says whether the connection is encrypted. PLAIN is in the list, so the
    // missing encryption is the only ground for the refusal.
    auto clear = a.Start({"mail.test", false, {"PLAIN"}});
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().kind, MailError::Kind::NotEncrypted);
    auto tls = a.Start({"mail.test", true, {"PLAIN"}});
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->first, "PLAIN");
    // Nine bytes, NUL + "alice" + NUL + "pw"; the explicit length keeps the NUL bytes, as in
    // TheDialogueAsSent.
    EXPECT_EQ(tls->second, std::string("\0alice\0pw", 9));
    // False means that the server wants nothing more, so the sign-in simply ends. With true there
    // is no second answer to give, and the result is an error.
    EXPECT_TRUE(a.Next("", false));
    auto more = a.Next("challenge", true);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text, "smtp: the server asked for more than a password");
}

}  // namespace
