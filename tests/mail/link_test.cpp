// The mail link (dial, TLS with name checks, one session deadline, the cancel hook) and the six
// sentences that every mail failure becomes, with the password kept out of them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mail/maillink.h"
#include "mailtest.h"
#include "base/codec.h"
#include "shell/settings.h"
#include "support/sealed_env.h"
#include "support/sealed_net.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;
using mailtest::PeerConn;
using mailtest::ScriptPeer;

// Runs during static initialization because googletest must know an environment before the tests
// start. googletest owns and deletes the object, and the pointer itself is not read, hence
// maybe_unused.
[[maybe_unused]] ::testing::Environment* const sealed =
    ::testing::AddGlobalTestEnvironment(new support::SealedNetworkEnv("the mail tests"));

class MailSentences : public mailtest::LangTest {};

std::string sentence(const std::optional<MailError>& e, const std::string& host = "mail.example.test", int port = 993,
                     const std::string& secret = "") {
    auto f = mailFail(Context::background(), e, host, port, secret);
    return f ? f->text : "<none>";
}

// The server's own words follow the sentence in parentheses. When they are blank, the parentheses
// go too: "  " after BYE ends at "answered with an error."
TEST_F(MailSentences, EachKindOfFailure) {
    // No error gives no failure, even when a host, a port and a password are passed.
    EXPECT_FALSE(mailFail(Context::background(), std::nullopt, "h", 1, "pw"));
    struct Case {
        const char* what;
        MailError err;
        std::string host;
        int port;
        // The complete text, compared exactly, so a change of wording in mailFail has to be
        // repeated here.
        std::string want;
    } cases[] = {
        {"not encrypted", errMailNotEncrypted(), "h", 143,
         "The mail server does not offer an encrypted connection, so the password was not sent."},
        {"sign-in refused", MailError::imap("NO", "[AUTHENTICATIONFAILED] Authentication failed.", true), "h", 993,
         "The mail server refused the sign-in. Check the email address and the password. ([AUTHENTICATIONFAILED] "
         "Authentication failed.)"},
        {"other refusal", MailError::imap("BAD", "Error in IMAP command"), "h", 993,
         "The mail server answered with an error. (Error in IMAP command)"},
        {"refusal without text", MailError::imap("BYE", "  "), "h", 993, "The mail server answered with an error."},
        {"time-out", MailError::timedOut("the server did not answer in time"), "h", 993,
         "The mail server took too long to answer. Try again."},
        {"cancellation", MailError::fromContext(Error::cancelled()), "h", 993, "Cancelled."},
        {"anything else", MailError::failed("cannot connect to mail.example.test port 993: the connection was refused"),
         "mail.example.test", 993,
         "Could not connect to the mail server mail.example.test:993. Check the server name, the port and your "
         "internet connection. (cannot connect to mail.example.test port 993: the connection was refused)"},
        {"IPv6 literal", MailError::failed("x"), "::1", 993,
         "Could not connect to the mail server [::1]:993. Check the server name, the port and your internet "
         "connection. (x)"},
        {"white space only", MailError::failed(" \t\n "), "h", 1,
         "Could not connect to the mail server h:1. Check the server name, the port and your internet connection."},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.err, c.host, c.port), c.want) << c.what;

    // Switches the language for the rest of this test, so the English table has to be finished
    // before it.
    thai();
    EXPECT_EQ(sentence(MailError::failed("refused"), "h", 143),
              "เชื่อมต่อเซิร์ฟเวอร์อีเมล h:143 ไม่ได้ กรุณาตรวจสอบชื่อเซิร์ฟเวอร์ พอร์ต และการเชื่อมต่ออินเทอร์เน็ต (refused)");
    EXPECT_EQ(sentence(MailError::imap("NO", "bad", true)),
              "เซิร์ฟเวอร์อีเมลไม่ยอมให้เข้าสู่ระบบ กรุณาตรวจสอบอีเมลและรหัสผ่าน (bad)");
    EXPECT_EQ(sentence(errMailNotEncrypted()), "เซิร์ฟเวอร์อีเมลไม่รองรับการเชื่อมต่อแบบเข้ารหัส จึงไม่ได้ส่งรหัสผ่านออกไป");
}

// The state of the context outranks the error passed in: a connection reset after a cancel is a
// result of the cancel and would mislead the user as "Could not connect".
TEST_F(MailSentences, AnEndedContextIsClassifiedInstead) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto f = mailFail(ctx, MailError::failed("read: connection reset"), "h", 993, "");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, "Cancelled.");
    EXPECT_TRUE(f->error().isCancelled());
    ASSERT_TRUE(f->unwrap());
    // The cause is replaced as well as the sentence: the Failed error that went in is not what
    // unwrap gives back.
    EXPECT_EQ(f->unwrap()->kind, MailError::Kind::Cancelled);

    auto [late, stop] = Context::withTimeout(Context::background(), 1ms);
    // Waits until the deadline has really ended the context. Without this, mailFail could see a
    // live context and turn "eof" into the connection sentence.
    late->wait();
    EXPECT_EQ(mailFail(late, MailError::failed("eof"), "h", 993, "")->text,
              "The mail server took too long to answer. Try again.");
    stop();
}

TEST_F(MailSentences, ASentenceComesBackUnchanged) {
    auto once = mailFail(Context::background(), MailError::failed("boom"), "h", 993, "");
    ASSERT_TRUE(once);
    // A different host and port go in on purpose. If the sentence were built again, "other:1"
    // would show in it and the first sentence would land inside the parentheses of the second.
    auto twice = mailFail(Context::background(), *once, "other", 1, "");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->text, once->text);
    // The cause is still the first one, not the finished sentence wrapped as a new cause.
    EXPECT_EQ(twice->unwrap()->text, "boom");
    EXPECT_TRUE(twice->is(MailError::Kind::User));
    EXPECT_EQ(twice->error().text, once->text);
}

TEST_F(MailSentences, ThePasswordNeverShows) {
    const std::string pw = "s3cret-pass";
    // The length 7 counts NUL, the five letters of alice and NUL. Without it the string would stop
    // at the first NUL and be empty. The password then starts at byte 7, which is not a multiple
    // of 3, so its base64 letters here differ from those of the password encoded alone. A search
    // for that encoding would miss it, and the word has to be decoded to find it.
    std::string plain = base64Encode(std::string("\0alice\0", 7) + pw);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"twice in clear", "NO bad password s3cret-pass for s3cret-pass"},
        {"in base64", "NO cannot decode " + base64Encode(pw)},
        {"in base64 without fill", "NO got " + base64Encode(pw, kBase64StdRaw) + "."},
        {"inside the AUTH PLAIN response", "535 rejected " + plain},
    };
    for (const auto& c : cases) {
        auto f = mailFail(Context::background(), MailError::imap("NO", c.text, true), "h", 993, pw);
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(f->text.find(pw), std::string::npos) << c.what << ": " << f->text;
        // The mark proves that the password was replaced, and that the server's text was not
        // simply dropped.
        EXPECT_NE(f->text.find("***"), std::string::npos) << c.what << ": " << f->text;
        ASSERT_TRUE(f->unwrap()) << c.what;
        // The cause outlives the sentence and may be printed elsewhere, so it has to be free of
        // the password too.
        std::string kept = f->unwrap()->text;
        EXPECT_EQ(kept.find(pw), std::string::npos) << c.what << ": " << kept;
        // The form without fill is the start of the filled one: 11 bytes encode to 15 characters
        // plus one "=". This one search therefore covers both.
        EXPECT_EQ(kept.find(base64Encode(pw, kBase64StdRaw)), std::string::npos) << c.what;
        EXPECT_EQ(kept.find(plain), std::string::npos) << c.what;
    }
    // The result brings its own leading space and parentheses, so it can be appended straight to a
    // sentence.
    EXPECT_EQ(mailDetail("a s3cret-pass b s3cret-pass", pw), " (a *** b ***)");
    // Base64 words that do not hold it stay.
    EXPECT_EQ(mailDetail("token QUJDRA== ok", pw), " (token QUJDRA== ok)");
    // A cause without the password is kept as it is; with it, a plain copy without it.
    MailError e = MailError::timedOut("slow s3cret-pass");
    EXPECT_EQ(mailCause(e, pw).text, "slow ***");
    // Replacing the password costs the kind: the copy of a time-out is a plain Failed.
    EXPECT_EQ(mailCause(e, pw).kind, MailError::Kind::Failed);
    // With no password there is nothing to look for, so even this text passes through with its
    // kind.
    EXPECT_EQ(mailCause(e, "").kind, MailError::Kind::TimedOut);
    EXPECT_EQ(mailCause(MailError::timedOut("slow"), pw).kind, MailError::Kind::TimedOut);

    std::string longText(300, 'x');
    // The cut keeps 200 of the 300 characters, not counting the parentheses, and adds no sign that
    // something is left out.
    EXPECT_EQ(mailDetail(longText, ""), " (" + std::string(200, 'x') + ")");
    // Runs of white space, line breaks included, become one space and the ends are trimmed, so a
    // server's answer of several lines stays on one.
    EXPECT_EQ(mailDetail("  a \n\t b ", ""), " (a b)");
    EXPECT_EQ(mailDetail(" \n ", ""), "");
}

// ---- the link ----------------------------------------------------------------------------------------

class MailLinkTest : public MailSentences {
protected:
    // Trusting the test CA anew before each test also undoes the switch to another root that one
    // of the tests makes.
    void SetUp() override {
        MailSentences::SetUp();
        mailtest::trustTestCA();
    }
};

// Unlike sentence(), this takes the caller's context, so an ended one decides the text. The secret
// is empty because these tests send no password.
std::string failText(const Ctx& ctx, const MailError& e, const std::string& host, int port) {
    return mailFail(ctx, e, host, port, "")->text;
}

TEST_F(MailLinkTest, ImplicitTlsChecksTheNameAndTheRoots) {
    // An address and a name are matched against different entries of a certificate, so both kinds
    // of host are tried.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        ScriptPeer peer(
            [](PeerConn& c) {
                auto l = c.line();
                // If no line arrives, the peer still answers "echo ?", and the comparison below
                // fails with a readable text.
                c.send("echo " + l.value_or("?") + "\r\n");
            },
            0, true);
        auto link = mailConnect(Context::background(), host, peer.port(), 10s, true);
        ASSERT_TRUE(link) << host << ": " << link.error().text;
        EXPECT_TRUE((*link)->secure());
        ASSERT_TRUE((*link)->write("hello\r\n"));
        char buf[64];
        std::string got;
        // A read may bring only part of the line, so the pieces are gathered until the line break.
        while (got.find('\n') == std::string::npos) {
            auto n = (*link)->read(buf, sizeof buf);
            ASSERT_TRUE(n) << n.error().text;
            got.append(buf, *n);
        }
        EXPECT_EQ(got, "echo hello\r\n");
        (*link)->close();
        (*link)->close();  // twice is harmless
        EXPECT_FALSE((*link)->read(buf, sizeof buf));
    }

    // A name the certificate does not carry (the sealed hosts file points it at the loopback).
    {
        ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, true);
        // The peer shows the same certificate as in the loop above, so only the name can be the
        // reason for the refusal.
        auto link = mailConnect(Context::background(), support::kLoopName, peer.port(), 10s, true);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text,
                  "the certificate of intranet.example was not accepted: it was issued for another server name");
    }
    // A certificate from no trusted root.
    {
        ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, true, "wrong");
        // The host is one that passed above with the usual certificate, which leaves the missing
        // root as the reason.
        auto link = mailConnect(Context::background(), "127.0.0.1", peer.port(), 10s, true);
        ASSERT_FALSE(link);
        EXPECT_EQ(
            link.error().text,
            "the certificate of 127.0.0.1 was not accepted: it is not signed by an authority this computer trusts");
    }
    // The test CA is trusted only through SSL_CERT_FILE.
    {
        // Now the trusted root changes and the peer keeps its usual certificate. That certificate
        // was accepted earlier in this process, so the refusal also shows that a new link does not
        // reuse the roots of an earlier one.
        mailtest::trustCA(mailtest::certDir() + "/wrong.crt");
        ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, true);
        auto link = mailConnect(Context::background(), "127.0.0.1", peer.port(), 10s, true);
        ASSERT_FALSE(link);
        EXPECT_EQ(
            link.error().text,
            "the certificate of 127.0.0.1 was not accepted: it is not signed by an authority this computer trusts");
    }
}

TEST_F(MailLinkTest, PlainLinkThenStartTls) {
    ScriptPeer peer(
        [](PeerConn& c) {
            c.send("* OK plain\r\n");
            if (!c.startTLS()) return;
            c.send("* OK secret channel\r\n");
            c.drain();
        },
        0, false);
    auto link = mailConnect(Context::background(), "127.0.0.1", peer.port(), 10s, false);
    ASSERT_TRUE(link);
    EXPECT_FALSE((*link)->secure());
    char buf[64];
    auto n = (*link)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // The greeting must be read before the upgrade. Clear bytes left in the stream would be taken
    // for the start of the handshake.
    EXPECT_EQ(std::string(buf, *n), "* OK plain\r\n");
    // A link opened in clear has seen no certificate yet, so the host is passed here. The same
    // link object goes on, now encrypted.
    ASSERT_TRUE((*link)->startTLS(Context::background(), "127.0.0.1"));
    EXPECT_TRUE((*link)->secure());
    n = (*link)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "* OK secret channel\r\n");
}

// The cause after the sentence is said in plain words: the host and port, and what failed.
TEST_F(MailLinkTest, RefusedUnknownAndNotEncryptedInPlainWords) {
    int port = support::freePort();
    auto link = mailConnect(Context::background(), "127.0.0.1", port, 10s, true);
    ASSERT_FALSE(link);
    std::string p = std::to_string(port);
    EXPECT_EQ(failText(Context::background(), link.error(), "127.0.0.1", port),
              "Could not connect to the mail server 127.0.0.1:" + p +
                  ". Check the server name, the port and your internet "
                  "connection. (cannot connect to 127.0.0.1 port " +
                  p + ": the connection was refused)");

    // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
    // name lookup and not from a connection.
    auto unknown = mailConnect(Context::background(), "no-such-host.invalid", 993, 10s, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, MailError::Kind::Failed);
    // Only the start is compared, because the reason after it depends on the system's resolver.
    EXPECT_TRUE(unknown.error().text.starts_with("cannot find the server no-such-host.invalid: "))
        << unknown.error().text;

    // TLS from the first byte to a server that answers in clear (an IMAP port 143 given as 993).
    ScriptPeer plain(
        [](PeerConn& c) {
            c.send("* OK IMAP4rev1 ready, no encryption here\r\n");
            c.drain();
        },
        0, false);
    auto clear = mailConnect(Context::background(), "127.0.0.1", plain.port(), 10s, true);
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().text,
              "the encrypted connection failed during the handshake: the server does not speak TLS on this port");
}

TEST_F(MailLinkTest, TheEarlierDeadlineWinsAndEndsReads) {
    ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, false);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    auto link = mailConnect(ctx, "127.0.0.1", peer.port(), 60s, false);
    ASSERT_TRUE(link);
    // The context's 10 s come before the 60 s limit. Exact equality holds only if the link takes
    // over the context's time point instead of computing its own.
    EXPECT_EQ((*link)->deadline(), *ctx->deadline());
    (*link)->close();

    // A session limit that passes during a read: the read fails with a time-out, row 5.
    auto slow = mailConnect(Context::background(), "127.0.0.1", peer.port(), 200ms, false);
    ASSERT_TRUE(slow);
    char buf[16];
    auto r = (*slow)->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MailError::Kind::TimedOut);
    // The context passed is still live, so the sentence comes from the kind of the read error.
    EXPECT_EQ(failText(Context::background(), r.error(), "h", 1),
              "The mail server took too long to answer. Try again.");
    cancel();
}

TEST_F(MailLinkTest, CancelWakesABlockedHandshake) {
    // A server that takes the connection and never answers the TLS hello.
    ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, false);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&] {
        // Gives the dial time to get as far as the handshake. An earlier cancel would also end in
        // "Cancelled." but would not show that a blocked handshake wakes up.
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    // With a limit of 600 s, a cancel that failed to wake the handshake would show as a very long
    // wait.
    auto link = mailConnect(ctx, "127.0.0.1", peer.port(), 600s, true);
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(link);
    EXPECT_EQ(failText(ctx, link.error(), "127.0.0.1", peer.port()), "Cancelled.");
}

TEST_F(MailLinkTest, StopTellsWhetherTheHookRan) {
    ScriptPeer peer([](PeerConn& c) { c.drain(); }, 0, false);
    {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto link = mailConnect(ctx, "127.0.0.1", peer.port(), 10s, false);
        ASSERT_TRUE(link);
        // True means that the hook was taken off before it ran.
        EXPECT_TRUE((*link)->stop());
        cancel();  // the hook is gone: the link still works
        EXPECT_TRUE((*link)->write("x"));
    }
    {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        auto link = mailConnect(ctx, "127.0.0.1", peer.port(), 10s, false);
        if (!link) return;  // the peer serves one connection; the second may be refused
        cancel();
        // The cancel came first, so the hook can no longer be taken off. False tells the caller
        // that the link is already dead, as the failing read confirms.
        EXPECT_FALSE((*link)->stop());
        char buf[4];
        EXPECT_FALSE((*link)->read(buf, sizeof buf));
    }
}

TEST_F(MailLinkTest, ADialThatGetsNoAnswerTimesOut) {
    // A listener whose queue is full drops further connection attempts, so the dial waits.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind choose a free one. getsockname then writes it back into this
    // address, which the fillers use too.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here calls accept, so a connection that enters the queue stays there. With a backlog
    // of 0 Linux holds one, and four fillers are more than enough.
    ASSERT_EQ(::listen(l, 0), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, because connect would otherwise hang on the first filler that finds the
        // queue full.
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Lets the fillers reach the queue before the dial that is under test.
    std::this_thread::sleep_for(100ms);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 400ms);
    auto link = mailConnect(ctx, "127.0.0.1", port, 600s, true);
    ASSERT_FALSE(link);
    // Checks the link's own error. The sentence below would come out the same from the ended
    // context alone.
    EXPECT_EQ(link.error().kind, MailError::Kind::TimedOut) << link.error().text;
    EXPECT_EQ(failText(ctx, link.error(), "127.0.0.1", port), "The mail server took too long to answer. Try again.");
    cancel();
    // The fillers stay open until the dial has ended, so that they keep the queue full while it
    // waits.
    for (int f : fillers) ::close(f);
    ::close(l);
}

}  // namespace
