// The IMAP client against a real Dovecot with TLS on 993 and STARTTLS on 143 (the binary's sealed
// network gives each case the real ports), the test CA trusted only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "mail/imap.h"
#include "mail/mime.h"
#include "mailtest.h"
#include "base/timestamp.h"
#include "shell/settings.h"
#include "support/known_peers.h"
#include "support/sealed_net.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;

using mailtest::eventually;

// Every test gets its own server process, directory and mail, so a case may change mailboxes or
// settings without touching the next. The tests run against the real clock of another process, so
// whatever is read from its log has to be polled for.
class Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        // The helpers return an error text, and an empty string means success. A fatal failure
        // here makes gtest skip the test body, so no case runs against a server that did not
        // start.
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(support::saveMailFixtures(dir_), "");
        mailtest::trustCA(dir_ / "ca.pem");
        ::setenv("TESSARINE_DATA_DIR", (dir_ / "data").c_str(), 1);
        resetSettingsForTest();
        // The language is pinned to English because several cases compare whole user-facing
        // sentences from mailFail.
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    // gtest calls this even after a fatal failure in SetUp, so settings do not leak into the next
    // case.
    void TearDown() override { resetSettingsForTest(); }

    static MailAccount alice(int port = 993, std::string host = "127.0.0.1") {
        MailAccount a;
        a.ID = "acct-alice";
        a.IMAPHost = std::move(host);
        a.IMAPPort = port;
        a.User = support::kAlice;
        a.Password = support::kAlicePass;
        return a;
    }
    // A fatal assertion cannot be used in a function that returns a value. A failure is therefore
    // recorded here and nullptr returned, and the caller must assert on the pointer before using
    // it.
    std::unique_ptr<ImapConn> open(const MailAccount& a) {
        auto c = imapOpen(Context::background(), 60s, a);
        // The message asks for error() only when there is no value, since the stream expression is
        // built from the same result.
        EXPECT_TRUE(c) << (c ? "" : c.error().text);
        return c ? std::move(*c) : nullptr;
    }
    // Lines of Dovecot's log about alice's logins.
    std::vector<std::string> logins(const std::string& user = support::kAlice) {
        // One entry is returned per login, cut from the match to the end of its line. On a last
        // line without a newline, find gives npos and substr clips the huge length to the end of
        // the log.
        std::vector<std::string> out;
        std::string log = dovecot_.log();
        for (size_t at = log.find("Login: user=<" + user + ">"); at != std::string::npos;
             at = log.find("Login: user=<" + user + ">", at + 1))
            out.push_back(log.substr(at, log.find('\n', at) - at));
        return out;
    }
    std::string rawlog(const std::string& user = support::kAlice) {
        std::string all;
        // Only the .in files are read, which hold what the client sent. Directory order is
        // unspecified, so callers may count commands in the joined text but not rely on the order
        // of sessions.
        for (auto& e : std::filesystem::directory_iterator(dir_ / ("rawlog/" + user)))
            if (e.path().extension() == ".in") all += support::readText(e.path());
        return all;
    }
    // The -c option points at this case's own configuration, so the command acts on this server
    // and not on an installed one. Callers compare the result with an empty string for success.
    std::string doveadm(std::vector<std::string> args) {
        std::vector<std::string> argv = {TESS_DOVEADM, "-c", dir_ / "dovecot.conf"};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::runHelper(argv);
    }

    // Members are destroyed in reverse order, so the directory outlives the server that works in
    // it.
    support::PeerDir dir_;
    support::Peer dovecot_;
};

TEST_F(Dovecot, SignsInOverTlsAndStartTlsAndLogsOut) {
    // The four pairs cover direct TLS and STARTTLS, IPv4 and IPv6, and a host given by name. All
    // of them reach the same server, so the log must later show exactly four logins.
    for (auto [port, host] : {std::pair{993, "127.0.0.1"}, std::pair{143, "127.0.0.1"}, std::pair{993, "::1"},
                              std::pair{143, "localhost"}}) {
        auto conn = open(alice(port, host));
        ASSERT_TRUE(conn) << host << ":" << port;
        // On port 143 this shows that the link was upgraded before open returned.
        EXPECT_TRUE(conn->link().secure());
        auto box = conn->inbox(true);
        ASSERT_TRUE(box) << box.error().text;
        EXPECT_EQ(box->exists, 9u);
        EXPECT_NE(box->uidValidity, 0u);
        conn->close();
    }
    // The server writes its log in its own time, so the count is polled instead of read once.
    EXPECT_TRUE(eventually([&] { return logins().size() == 4; })) << dovecot_.log();
    for (const auto& l : logins()) EXPECT_NE(l.find(", TLS"), std::string::npos) << l;
    // Each close must end in a proper logout, not just a dropped socket. This equality has to be
    // checked before Bob signs in, as his session adds a fifth "Logged out" line.
    EXPECT_TRUE(eventually([&] {
        std::string log = dovecot_.log();
        size_t n = 0;
        for (size_t at = log.find("Logged out"); at != std::string::npos; at = log.find("Logged out", at + 1)) n++;
        return n == 4;
    })) << dovecot_.log();

    // Bob's name and password travel as literals.
    MailAccount bob = alice();
    bob.User = support::kBob;
    bob.Password = support::kBobPass;
    auto b = open(bob);
    ASSERT_TRUE(b);
    b->close();
    // The count is by user name, so Alice's four logins do not disturb it.
    EXPECT_TRUE(eventually([&] { return logins(support::kBob).size() == 1; })) << dovecot_.log();
}

TEST_F(Dovecot, UntrustedRootsAndWrongNamesNeverSignIn) {
    // This replaces the authority trusted in SetUp, so the server's certificate no longer leads to
    // a trusted root.
    mailtest::trustCA(dir_ / "wrong.crt");
    auto untrusted = imapOpen(Context::background(), 60s, alice());
    ASSERT_FALSE(untrusted);
    std::string s = mailFail(Context::background(), untrusted.error(), "127.0.0.1", 993, support::kAlicePass)->text;
    EXPECT_EQ(s,
              "Could not connect to the mail server 127.0.0.1:993. Check the server name, the port and your "
              "internet connection. (the certificate of 127.0.0.1 was not accepted: it is not signed by an authority "
              "this computer trusts)");

    // The right authority is trusted again, which leaves the host name as the only reason for a
    // refusal below.
    mailtest::trustCA(dir_ / "ca.pem");
    // The sealed hosts file points this name at the loopback; the certificate does not carry it.
    for (int port : {993, 143}) {
        auto wrong = imapOpen(Context::background(), 60s, alice(port, support::kLoopName));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().text, std::string("the certificate of ") + support::kLoopName +
                                          " was not accepted: it was issued for another server name");
    }
    // A login that must not happen cannot be polled for, so the log gets a fixed moment to show
    // one.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(logins().empty()) << dovecot_.log();
}

// The expected decoding of one message. The attachment names are in the order in which the walk
// meets the parts.
struct Expect {
    uint32_t uid;
    std::string subject, from, fromName, text;
    std::vector<std::string> attachments;
};

// The list is built on the first call and lives to the end of the program, so the reference stays
// valid. Entry i describes UID i + 1, which the tests rely on when they index it.
const std::vector<Expect>& fixtures() {
    static const std::vector<Expect> e = {
        {1, "สวัสดีครับ ประชุมพรุ่งนี้", "somchai@example.test", "สมชาย", "สวัสดีครับ ประชุมพรุ่งนี้", {}},
        {2, "“สวัสดีครับ ประชุมพรุ่งนี้”", "sales@example.test", "Sales Dept", "“สวัสดีครับ ประชุมพรุ่งนี้”", {}},
        {3, "ใบแจ้งหนี้ เดือนธันวาคม", "noreply@shop.example.test", "บริษัท ทดสอบ", "ยอดชำระ 1,250 บาท\nขอบคุณครับ", {}},
        {4,
         "HTML only newsletter",
         "news@example.test",
         "",
         "First paragraph & more\nSecondline été\nitem one\nitem two",
         {}},
        {5,
         "Monthly report with attachments",
         "boss@example.test",
         "Boss",
         "ดูไฟล์แนบครับ",
         {"รายงาน ประจำเดือน.pdf", "setup.exe", "แผนผัง.png", "evil.pdf", "notes.txt"}},
        {6, "caf\u0e49 latin", "legacy@example.test", "", "café au lait", {}},
        {7, "Fwd: contract", "fwd@example.test", "", "see forwarded\n\ninner text", {"contract.docx"}},
        {8, "นัดหมาย invoice 2026", "nok@example.test", "Khun Nok", "กรุณายืนยันนัดหมายภายในวันศุกร์ quarterly", {}},
        {9, "Long archive note", "archive@example.test", "", "", {}},
    };
    return e;
}

TEST_F(Dovecot, TheFixturesDecodeExactly) {
    auto conn = open(alice());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->inbox(true));
    // BODY.PEEK[] fetches the whole message without setting \Seen. The first argument asks for UID
    // FETCH, so "1:9" names UIDs and not sequence numbers.
    auto msgs = conn->fetch(true, "1:9", "(UID INTERNALDATE BODY.PEEK[])");
    ASSERT_TRUE(msgs) << msgs.error().text;
    ASSERT_EQ(msgs->size(), 9u);
    for (size_t i = 0; i < 9; i++) {
        const Expect& want = fixtures()[i];
        const ImapMsg& m = (*msgs)[i];
        // The comparison is fatal because one shifted message would make every later field check
        // meaningless.
        ASSERT_EQ(m.uid, want.uid);
        auto split = mailSplit(m.full);
        MailMessage env = mailEnvelope("acct", m.uid, split.header, m.internal);
        EXPECT_EQ(env.Subject, want.subject) << m.uid;
        EXPECT_EQ(env.From, want.from) << m.uid;
        EXPECT_EQ(env.FromName, want.fromName) << m.uid;
        EXPECT_FALSE(env.Date.isZero()) << m.uid;
        MailParts parts;
        mailWalk(split.header, split.body, 0, parts);
        // The long message is checked by its first line only, so its text in the fixture list is
        // left empty. rfind with position 0 tests for a prefix without searching further.
        if (m.uid == 9)
            EXPECT_EQ(parts.text().rfind("filler text line for padding\n", 0), 0u);
        else
            EXPECT_EQ(parts.text(), want.text) << m.uid;
        EXPECT_EQ(parts.names, want.attachments) << m.uid;
    }
    // The sender's offset is kept; a message without Date takes INTERNALDATE.
    EXPECT_EQ(formatRFC3339(mailEnvelope("a", 1, mailSplit((*msgs)[0].full).header, "").Date),
              "2026-12-07T09:00:00+07:00");
    // The sixth message takes its date from the server's INTERNALDATE, while the call above passes
    // an empty one and so relies on the Date header alone.
    EXPECT_EQ(mailEnvelope("a", 6, mailSplit((*msgs)[5].full).header, (*msgs)[5].internal).Date,
              *imapDate((*msgs)[5].internal));

    // The attachment bytes are the ones sent: the Thai-named PDF decodes to a PDF.
    MailParts five;
    auto s5 = mailSplit((*msgs)[4].full);
    mailWalk(s5.header, s5.body, 0, five);
    // The size is asserted first because the lines below index parts 0 and 4.
    ASSERT_EQ(five.parts.size(), 5u);
    EXPECT_EQ(mailDecodeBody(five.parts[0].data, five.parts[0].encoding).rfind("%PDF-1.4", 0), 0u);
    EXPECT_EQ(five.parts[4].encoding, "x-uuencode");
    conn->close();
}

TEST_F(Dovecot, SummariesSearchAndUidValidity) {
    // 54 messages more, so that summaries take two batches.
    for (int i = 0; i < 6; i++) ASSERT_EQ(support::saveMailFixtures(dir_), "");
    auto conn = open(alice());
    ASSERT_TRUE(conn);
    auto box = conn->inbox(true);
    ASSERT_TRUE(box);
    // The nine messages from SetUp and six more rounds of nine make 63.
    ASSERT_EQ(box->exists, 63u);
    uint32_t firstValidity = box->uidValidity;

    std::vector<uint32_t> uids;
    // UIDs are listed from 63 down to 1. The loop ends when u reaches 0, so the unsigned counter
    // does not wrap.
    for (uint32_t u = 63; u >= 1; u--) uids.push_back(u);
    auto s = conn->summaries("acct-alice", uids);
    EXPECT_FALSE(s.error);
    ASSERT_EQ(s.messages.size(), 63u);
    for (const auto& want : fixtures()) {
        // These nine UIDs fall in the second batch, so the checks also prove that its answers were
        // merged. A missing UID makes at() throw.
        const MailMessage& m = s.messages.at(want.uid);
        EXPECT_EQ(m.Subject, want.subject) << want.uid;
        EXPECT_EQ(m.From, want.from) << want.uid;
        EXPECT_FALSE(m.Seen) << want.uid;  // summaries never mark anything seen
    }
    EXPECT_EQ(s.messages.at(8).Snippet, "กรุณายืนยันนัดหมายภายในวันศุกร์ quarterly");
    EXPECT_EQ(s.messages.at(9).Snippet.size(), 300u);
    // A snippet is one line: the line breaks of the decoded text have become single spaces.
    EXPECT_EQ(s.messages.at(4).Snippet, "First paragraph & more Secondline été item one item two");
    // UID 62 is 6 × 9 + 8, the eighth fixture of the seventh round.
    EXPECT_EQ(s.messages.at(62).Subject, fixtures()[7].subject);

    auto thai = conn->search({"นัดหมาย"});
    ASSERT_TRUE(thai) << thai.error().text;
    EXPECT_EQ(thai->front(), 8u);
    // Each of the seven rounds holds one matching message, and the lowest UID comes first.
    EXPECT_EQ(thai->size(), 7u);
    auto two = conn->search({"zanzibar", "archive"});
    ASSERT_TRUE(two) << two.error().text;
    EXPECT_EQ(two->front(), 9u);
    auto none = conn->search({"nothing-like-this"});
    ASSERT_TRUE(none);
    // A search without matches succeeds with an empty list and is not an error.
    EXPECT_TRUE(none->empty());
    conn->close();

    // The log is taken before the second session, which sends its own EXAMINE and would raise the
    // count below to two.
    std::string raw = rawlog();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = raw.find(what); at != std::string::npos; at = raw.find(what, at + 1)) n++;
        return n;
    };
    // The first fifty of the descending UIDs run from 63 to 14, and the remaining thirteen from 13
    // to 1. Each range must go out exactly once.
    EXPECT_EQ(count("UID FETCH 14:63 (UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS"), 1u) << raw;
    EXPECT_EQ(count("UID FETCH 1:13 (UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS"), 1u) << raw;
    EXPECT_EQ(count("EXAMINE INBOX"), 1u);

    // A new UIDVALIDITY is seen on the next session.
    ASSERT_EQ(doveadm({"mailbox", "update", "-u", support::kAlice, "--uid-validity", "12345", "INBOX"}), "");
    auto again = open(alice());
    ASSERT_TRUE(again);
    auto box2 = again->inbox(true);
    ASSERT_TRUE(box2);
    EXPECT_EQ(box2->uidValidity, 12345u);
    EXPECT_NE(firstValidity, 12345u);

    // Marking seen needs SELECT; the flag comes back in the next summary.
    ASSERT_TRUE(again->inbox(false));
    // The .SILENT form asks the server not to send the new flags back, so the next summary is what
    // proves the change.
    auto stored = again->run({std::string("UID STORE 3 +FLAGS.SILENT (\\Seen)")});
    ASSERT_TRUE(stored) << stored.error().text;
    auto after = again->summaries("acct-alice", {3});
    ASSERT_EQ(after.messages.size(), 1u);
    EXPECT_TRUE(after.messages.at(3).Seen);
    again->close();
}

// Last in its own case: after a refused login Dovecot slows further logins down.
TEST_F(Dovecot, AWrongPasswordIsTheSignInSentence) {
    MailAccount a = alice();
    a.Password = "not-the-password";
    auto conn = imapOpen(Context::background(), 60s, a);
    ASSERT_FALSE(conn);
    // The login flag tells a refused sign-in from other server errors, and the sentence below
    // depends on that difference.
    EXPECT_TRUE(conn.error().login);
    auto f = mailFail(Context::background(), conn.error(), "127.0.0.1", 993, a.Password);
    EXPECT_EQ(f->text,
              "The mail server refused the sign-in. Check the email address and the password. "
              "([AUTHENTICATIONFAILED] Authentication failed.)");
}

}  // namespace
