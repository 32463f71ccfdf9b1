// The IMAP commands against a scripted peer, for what a real server will not do: refusals,
// farewells, odd greetings, data around the encryption switch, cancels in the middle.
#include <malloc.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mail/imap.h"
#include "mailtest.h"
#include "shell/settings.h"

#if defined(TESSARINE_SANITIZE)
// The sanitizer's count of live heap bytes (its header is not installed with g++ 12).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace tess;
using namespace std::chrono_literals;
using mailtest::PeerConn;
using mailtest::ScriptPeer;

// The bytes the program holds on its heap now. Under the sanitizer the resident size says little
// (its quarantine keeps up to 256 MB of freed memory), so its own count of live bytes is used there.
size_t heapInUse() {
#if defined(TESSARINE_SANITIZE)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The arena total leaves out blocks that malloc maps directly, and large strings often land
    // there, so both figures are added.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The defaults contain only characters that fit a quoted string, so LOGIN goes out on one line. A
// test that wants literals passes its own values.
MailAccount account(int port, std::string user = "alice", std::string password = "s3cret-pass") {
    MailAccount a;
    a.IMAPHost = "127.0.0.1";
    a.IMAPPort = port;
    a.User = std::move(user);
    a.Password = std::move(password);
    return a;
}

// Answers LOGIN, then runs more (which gets the connection after the sign-in).
ScriptPeer::Script signedIn(std::function<void(PeerConn&)> more = {}) {
    // The callback is copied into the script because the script outlives this call. Whatever the
    // callback itself captures by reference must still live until the peer has finished.
    return [more](PeerConn& c) {
        c.send("* OK ready\r\n");
        // command() yields the tag of the line it read, and the answer must carry the same tag for
        // the client to match it.
        std::string tag = c.command();
        c.send(tag + " OK logged in\r\n");
        if (more) more(c);
        // Reading on to the end lets the peer record what the client sends last, such as its
        // LOGOUT.
        c.drain();
    };
}

class ImapCommands : public ::testing::Test {
protected:
    void SetUp() override {
        mailtest::trustTestCA();
        ::setenv("TESSARINE_DATA_DIR", (std::filesystem::temp_directory_path() / "mailtest-imap").c_str(), 1);
        resetSettingsForTest();
        // English is fixed because some cases compare the finished sentences of mailFail.
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    void TearDown() override { resetSettingsForTest(); }

    // The whole result is returned, not just a connection, because many cases here expect opening
    // to fail and inspect the error.
    static MailResult<std::unique_ptr<ImapConn>> open(const MailAccount& a) {
        return imapOpen(Context::background(), 30s, a);
    }
};

TEST_F(ImapCommands, SignInSendsLiteralsOnlyAfterTheGoAhead) {
    // A quote, a backslash and a byte outside ASCII are what make the client choose literals over
    // quoted strings.
    std::string user = "bo\"b", pass = "p\\w\xc3\xa9";
    bool waited = false;
    ScriptPeer peer(
        [&](PeerConn& c) {
            c.send("* OK ready\r\n");
            c.line();
            // Nothing may follow the literal marker before our "+".
            pollfd p{c.fd(), POLLIN, 0};
            // Both checks are needed: pending() covers bytes the peer has already read in, and
            // poll covers bytes still in the socket. A client that sent the name too early would
            // show up in one of them within 150 ms.
            waited = c.pending() == 0 && ::poll(&p, 1, 150) == 0;
            c.send("+ go\r\n");
            c.bytes(user.size());
            c.line();  // " {n}" of the password
            c.send("+ go\r\n");
            c.bytes(pass.size());
            c.line();
            // The tag is written out because this script reads with line() and bytes(), not with
            // command(). LOGIN is the client's first command and so carries A1.
            c.send("A1 OK welcome\r\n");
            c.drain();
        },
        993, true);
    auto conn = open(account(993, user, pass));
    ASSERT_TRUE(conn) << conn.error().text;
    (*conn)->close();
    // The peer runs beside the test, so its flag and its record are read only after it has
    // finished.
    peer.wait();
    EXPECT_TRUE(waited);
    // Literal lengths count bytes, not characters: the name has 4, and the password has 5 because
    // its last letter takes two bytes in UTF-8.
    EXPECT_EQ(peer.received(), "A1 LOGIN {4}\r\nbo\"b {5}\r\np\\w\xc3\xa9\r\nA2 LOGOUT\r\n");
}

TEST_F(ImapCommands, EmptyPasswordIsAnEmptyQuotedString) {
    ScriptPeer peer(signedIn(), 993, true);
    auto conn = open(account(993, "alice", ""));
    ASSERT_TRUE(conn) << conn.error().text;
    (*conn)->close();
    peer.wait();
    // An empty value still has to be present as an argument, since LOGIN takes exactly two.
    EXPECT_EQ(peer.received(), "A1 LOGIN \"alice\" \"\"\r\nA2 LOGOUT\r\n");
}

TEST_F(ImapCommands, GreetingsAndRefusals) {
    {
        // The goodbye comes in place of a greeting, so opening has to fail before a sign-in is
        // tried.
        ScriptPeer peer([](PeerConn& c) { c.send("* BYE too busy\r\n"); }, 993, true);
        auto conn = open(account(993));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, MailError::Kind::Imap);
        EXPECT_EQ(conn.error().status, "BYE");
        EXPECT_EQ(conn.error().text, "imap: BYE too busy");
        // The user's sentence keeps the server's own words but drops the protocol prefix that the
        // raw error text carries.
        EXPECT_EQ(mailFail(Context::background(), conn.error(), "127.0.0.1", 993, "")->text,
                  "The mail server answered with an error. (too busy)");
    }
    {
        ScriptPeer peer(
            [](PeerConn& c) {
                c.send("* PREAUTH welcome\r\n");
                c.drain();
            },
            993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn) << conn.error().text;
        (*conn)->close();
        peer.wait();
        // The greeting says the session is already authenticated. LOGOUT having the tag A1 shows
        // that no command went out before it.
        EXPECT_EQ(peer.received(), "A1 LOGOUT\r\n");  // no LOGIN
    }
    {
        // A refusal that echoes the password.
        ScriptPeer peer(
            [](PeerConn& c) {
                c.send("* OK ready\r\n");
                std::string line;
                std::string tag = c.command(&line);
                // The text after the last space of the LOGIN line is the password with its quotes,
                // so this reply sends it straight back to the client.
                c.send(tag + " NO [AUTHENTICATIONFAILED] wrong: " + line.substr(line.rfind(' ') + 1) + "\r\n");
            },
            993, true);
        auto conn = open(account(993));
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().login);
        auto f = mailFail(Context::background(), conn.error(), "127.0.0.1", 993, "s3cret-pass");
        // Only the password itself is replaced, which is why the quotes stay around the stars.
        EXPECT_EQ(f->text,
                  "The mail server refused the sign-in. Check the email address and the password. "
                  "([AUTHENTICATIONFAILED] wrong: \"***\")");
        // The wrapped error has to be masked as well, because it can be printed separately from
        // the sentence.
        EXPECT_EQ(f->unwrap()->text.find("s3cret-pass"), std::string::npos);
    }
    {
        // A farewell, then the connection closes: the BYE is the error, not the end of input.
        ScriptPeer peer(signedIn([](PeerConn& c) {
                            // The command is read first so that the goodbye arrives while the
                            // client is waiting for an answer, not between two commands.
                            c.command();
                            c.send("* BYE shutting down\r\n");
                            ::shutdown(c.fd(), SHUT_RDWR);
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn);
        auto r = (*conn)->inbox(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "imap: BYE shutting down");
    }
    {
        ScriptPeer peer(signedIn([](PeerConn& c) {
                            c.command();
                            // A "+" asks for more data, but EXAMINE announced no literal. The
                            // client must fail here, as the peer sends no tagged answer that would
                            // end the wait.
                            c.send("+ more?\r\n");
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn);
        auto r = (*conn)->inbox(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "imap: the server asked for more than was sent");
    }
}

TEST_F(ImapCommands, StartTlsOn143) {
    {
        // Refused: nothing secret is sent.
        ScriptPeer peer(
            [](PeerConn& c) {
                c.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
                std::string tag = c.command();
                c.send(tag + " NO not today\r\n");
                c.drain();
            },
            143, false);
        auto conn = open(account(143));
        ASSERT_FALSE(conn);
        // The refusal has its own kind, so it can be told apart from an ordinary error reply of
        // the server.
        EXPECT_EQ(conn.error().kind, MailError::Kind::NotEncrypted);
        peer.wait();
        // The complete record is compared: after the refusal neither LOGIN nor anything else may
        // follow in the clear.
        EXPECT_EQ(peer.received(), "A1 STARTTLS\r\n");
    }
    {
        // Bytes right after the go-ahead are not trusted across the switch.
        ScriptPeer peer(
            [](PeerConn& c) {
                c.send("* OK ready\r\n");
                std::string tag = c.command();
                // Both lines go out in one send so that the extra one is likely to be in the
                // client's buffer before the handshake starts. Kept there, it would later pass for
                // data from the encrypted link.
                c.send(tag + " OK begin\r\n* 1 EXISTS\r\n");
                c.drain();
            },
            143, false);
        auto conn = open(account(143));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text, "imap: unexpected data before the encrypted connection");
        peer.wait();
        EXPECT_EQ(peer.received().find("LOGIN"), std::string::npos);
    }
    {
        ScriptPeer peer(
            [](PeerConn& c) {
                c.send("* OK ready\r\n");
                std::string tag = c.command();
                c.send(tag + " OK begin TLS\r\n");
                // Without a completed handshake there is nothing to answer, so the script ends and
                // the open below fails.
                if (!c.startTLS()) return;
                std::string line;
                tag = c.command(&line);
                // The peer says OK only to a LOGIN with the expected quoted name and password. A
                // successful open therefore proves that they arrived after the switch to TLS.
                c.send(tag +
                       (line.find("LOGIN \"alice\" \"s3cret-pass\"") != std::string::npos ? " OK in\r\n" : " NO\r\n"));
                c.drain();
            },
            143, false);
        auto conn = open(account(143));
        ASSERT_TRUE(conn) << conn.error().text;
        EXPECT_TRUE((*conn)->link().secure());
        EXPECT_EQ((*conn)->n, 2);
    }
}

TEST_F(ImapCommands, InboxFetchAndSearch) {
    // The peer fills this list while the test runs. It is read only after peer.wait().
    std::vector<std::string> commands;
    ScriptPeer peer(
        signedIn([&](PeerConn& c) {
            std::string line;
            std::string tag = c.command(&line);
            commands.push_back(line);
            // The mailbox data comes in untagged lines before the tagged answer, and the RECENT
            // line between them has to be passed over.
            c.send("* 12 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 777] UIDs valid\r\n" + tag +
                   " OK [READ-ONLY] done\r\n");
            tag = c.command(&line);
            commands.push_back(line);
            // This answer leaves UIDVALIDITY out on purpose. The field must then read 0 and not
            // keep 777 from the mailbox opened before.
            c.send("* 3 EXISTS\r\n" + tag + " OK no validity\r\n");
            // A FETCH split over two lines for one UID, an unsolicited EXISTS between,
            // a response without a UID (dropped) and a second UID.
            tag = c.command(&line);
            commands.push_back(line);
            // The literal {4} covers exactly "body", and parsing has to go on with INTERNALDATE
            // after it in the same response. The last response gives a NIL part, a header literal
            // of nine bytes and a nested list.
            c.send(
                "* 1 FETCH (UID 5 FLAGS (\\Seen) RFC822.SIZE 99)\r\n* 13 EXISTS\r\n"
                "* 1 FETCH (UID 5 BODY[TEXT]<0> {4}\r\nbody INTERNALDATE \"7-Dec-2026 09:00:00 +0700\")\r\n"
                "* 2 FETCH (FLAGS ())\r\n"
                "* 3 FETCH (UID 9 BODY[2] NIL BODY[HEADER] {9}\r\nSubject:x BODYSTRUCTURE (\"text\" \"plain\"))\r\n" +
                tag + " OK\r\n");
            // A Thai search is refused: no second try.
            tag = c.command(&line);
            commands.push_back(line);
            c.send("+ go\r\n");
            // The search word is two Thai characters of three bytes each, hence the {6} in the
            // recorded command.
            c.bytes(6);
            c.line();
            // A word outside ASCII cannot be sent without naming its charset, so repeating the
            // search would be pointless and the refusal is final.
            c.send(tag + " NO [BADCHARSET (US-ASCII)] refused\r\n");
            // An English search is refused, then repeated without the charset.
            tag = c.command(&line);
            commands.push_back(line);
            c.send(tag + " NO [BADCHARSET] refused\r\n");
            tag = c.command(&line);
            commands.push_back(line);
            // The reply mixes good numbers with a 0 and a word. Both are dropped, while the order
            // and the repeated 4 are kept, which gives 4, 2, 4.
            c.send("* SEARCH 4 0 x 2 4\r\n" + tag + " OK\r\n");
        }),
        993, true);
    auto conn = open(account(993));
    ASSERT_TRUE(conn) << conn.error().text;
    auto box = (*conn)->inbox(true);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->exists, 12u);
    EXPECT_EQ(box->uidValidity, 777u);
    auto sel = (*conn)->inbox(false);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->exists, 3u);
    EXPECT_EQ(sel->uidValidity, 0u);

    auto msgs = (*conn)->fetch(true, "1:9", "(UID FLAGS)");
    ASSERT_TRUE(msgs) << msgs.error().text;
    // The two responses for UID 5 are joined into one message and the one without a UID is gone,
    // so four FETCH lines leave two messages.
    ASSERT_EQ(msgs->size(), 2u);
    EXPECT_EQ((*msgs)[0].uid, 5u);
    EXPECT_EQ((*msgs)[0].flags, (std::vector<std::string>{"\\Seen"}));
    EXPECT_EQ((*msgs)[0].size, 99);
    EXPECT_EQ((*msgs)[0].text, "body");
    EXPECT_EQ((*msgs)[0].internal, "7-Dec-2026 09:00:00 +0700");
    EXPECT_EQ((*msgs)[1].uid, 9u);
    // NIL means the server has no such part, which must not be taken for a part that arrived
    // empty.
    EXPECT_FALSE((*msgs)[1].gotPart);
    EXPECT_EQ((*msgs)[1].header, "Subject:x");
    EXPECT_TRUE((*msgs)[1].gotShape);

    auto thai = (*conn)->search({"\xe0\xb8\x99\xe0\xb8\xb1"});
    ASSERT_FALSE(thai);
    EXPECT_EQ(thai.error().status, "NO");
    auto english = (*conn)->search({"invoice"});
    ASSERT_TRUE(english) << english.error().text;
    EXPECT_EQ(*english, (std::vector<uint32_t>{4, 2, 4}));
    (*conn)->close();
    peer.wait();
    // Six commands are the full count. A second attempt at the Thai search would make it seven and
    // shift the tags below.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0], "A2 EXAMINE INBOX");
    EXPECT_EQ(commands[1], "A3 SELECT INBOX");
    EXPECT_EQ(commands[2], "A4 UID FETCH 1:9 (UID FLAGS)");
    EXPECT_EQ(commands[3], "A5 UID SEARCH CHARSET UTF-8 TEXT {6}");
    EXPECT_EQ(commands[4], "A6 UID SEARCH CHARSET UTF-8 TEXT \"invoice\"");
    // The repeat drops only the charset. It is a new command and so takes the next tag.
    EXPECT_EQ(commands[5], "A7 UID SEARCH TEXT \"invoice\"");
}

// Whether a \Seen stored in the selected INBOX stays, from the SELECT answer alone: a server may answer
// OK to a STORE that it does not keep.
TEST_F(ImapCommands, WhatTheSelectionSaysOfTheSeenFlag) {
    // The flag is kept when the mailbox is not read-only and PERMANENTFLAGS either lists \Seen, in
    // upper or lower case, or was not sent at all. The read-only answer wins even over a list that
    // names \Seen.
    struct Case {
        std::string untagged, tagged;  // before the tagged OK, and its text
        bool keepsSeen;
    } cases[] = {
        {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.",
         "[READ-WRITE] Select completed.", true},
        {"* FLAGS (\\Seen)", "[READ-WRITE] done", true},  // no PERMANENTFLAGS: every flag is kept
        {"* OK [permanentflags (\\answered \\seen)] ok", "done", true},
        {"* OK [PERMANENTFLAGS ()] Read-only mailbox.", "[READ-ONLY] Select completed.", false},
        {"* OK [PERMANENTFLAGS (\\Seen \\*)] ok", "[READ-ONLY] done", false},
        // \* allows new keywords only.
        {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Draft \\*)] Flags permitted.", "[READ-WRITE] done", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.untagged + " / " + c.tagged);
        ScriptPeer peer(signedIn([&](PeerConn& pc) {
                            std::string tag = pc.command();
                            // The untagged line comes first because the client must remember it
                            // until the tagged text says whether the mailbox is read-only.
                            pc.send("* 4 EXISTS\r\n" + c.untagged + "\r\n" + tag + " OK " + c.tagged + "\r\n");
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn) << conn.error().text;
        // The argument false sends SELECT. EXAMINE opens a mailbox read-only by definition and
        // would leave nothing to tell apart.
        auto box = (*conn)->inbox(false);
        ASSERT_TRUE(box) << box.error().text;
        EXPECT_EQ(box->exists, 4u);
        EXPECT_EQ(box->keepsSeen, c.keepsSeen);
    }
}

// A number the client cannot read fails its command: read as 0 it would empty the kept mail list or
// name other messages. The last rows are sound replies at the edges.
TEST_F(ImapCommands, NumbersThatDoNotReadFailTheCommand) {
    // The rows go just past each limit: 4294967296 is one more than 32 bits hold, a sign or
    // trailing letter is refused even where a lenient parser would accept it, and 0 is refused as
    // a UID and as a UIDVALIDITY but allowed as a count.
    struct Case {
        bool inbox;         // EXAMINE, else a UID FETCH
        std::string reply;  // the untagged lines before the tagged OK
        std::string want;   // the error, or "" for a sound reply
    } cases[] = {
        {true, "* 99999999999 EXISTS", "imap: unreadable EXISTS count \"99999999999\""},
        {true, "* -5 EXISTS", "imap: unreadable EXISTS count \"-5\""},
        {true, "* 4294967296 EXISTS", "imap: unreadable EXISTS count \"4294967296\""},
        {true, "* +5 EXISTS", "imap: unreadable EXISTS count \"+5\""},
        {true, "* \"5\" EXISTS", "imap: unreadable EXISTS count \"5\""},
        {true, "* 5 EXISTS\r\n* OK [UIDVALIDITY 99999999999] UIDs valid",
         "imap: unreadable UIDVALIDITY \"[UIDVALIDITY 99999999999] UIDs valid\""},
        {true, "* OK [UIDVALIDITY -5] UIDs valid", "imap: unreadable UIDVALIDITY \"[UIDVALIDITY -5] UIDs valid\""},
        {true, "* OK [UIDVALIDITY 0]", "imap: unreadable UIDVALIDITY \"[UIDVALIDITY 0]\""},
        {true, "* OK [uidvalidity]", "imap: unreadable UIDVALIDITY \"[uidvalidity]\""},
        {false, "* 1 FETCH (UID 99999999999 FLAGS ())", "imap: unreadable UID \"99999999999\""},
        {false, "* 1 FETCH (UID -5 FLAGS ())", "imap: unreadable UID \"-5\""},
        {false, "* 1 FETCH (UID 0 FLAGS ())", "imap: unreadable UID \"0\""},
        {false, "* 1 FETCH (UID 5 FLAGS ())\r\n* 2 FETCH (UID 6x FLAGS ())", "imap: unreadable UID \"6x\""},
        {false, "* 1 FETCH (UID 5 RFC822.SIZE -5)", "imap: unreadable RFC822.SIZE \"-5\""},
        {false, "* 1 FETCH (UID 5 RFC822.SIZE 99999999999999999999)",
         "imap: unreadable RFC822.SIZE \"99999999999999999999\""},
        {false, "* 1 FETCH (RFC822.SIZE NIL UID 5)", "imap: unreadable RFC822.SIZE \"\""},
        {true, "* 0 EXISTS\r\n* OK [UIDVALIDITY 4294967295] UIDs valid", ""},
        {false, "* 1 FETCH (UID 4294967295 RFC822.SIZE 0)\r\n* 2 FETCH (FLAGS ())", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptPeer peer(signedIn([&](PeerConn& pc) {
                            std::string tag = pc.command();
                            // The tagged answer is OK in each row, so a failure can only come from
                            // the number and not from the server's verdict.
                            pc.send(c.reply + "\r\n" + tag + " OK done\r\n");
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn) << conn.error().text;
        // A sound reply gives its values; any other fails with the number it could not read.
        auto check = [&](const auto& r, const auto& sound) {
            if (!c.want.empty()) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text, c.want);
                return;
            }
            ASSERT_TRUE(r) << r.error().text;
            sound(*r);
        };
        if (c.inbox) {
            check((*conn)->inbox(true), [](const ImapConn::Inbox& box) {
                // A count of 0 is a sound answer for an empty mailbox, and 4294967295 is the
                // largest value that still fits.
                EXPECT_EQ(box.exists, 0u);
                EXPECT_EQ(box.uidValidity, 4294967295u);
            });
        } else {
            check((*conn)->fetch(true, "5", "(UID FLAGS RFC822.SIZE)"), [](const std::vector<ImapMsg>& msgs) {
                // The second response of that row has no UID. It is dropped without failing the
                // command, so one message remains.
                ASSERT_EQ(msgs.size(), 1u);
                EXPECT_EQ(msgs[0].uid, 4294967295u);
            });
        }
    }
}

// A server that floods one command with 160 MB (or 130,000 replies) before its tagged answer: the
// command fails once its replies pass the bound, and what the client holds meanwhile stays near the
// bound. Unbounded, each flood was kept whole until the tagged answer.
TEST_F(ImapCommands, AFloodedCommandFailsPastItsBound) {
    // The string is 2 to the power of 20 bytes long and must match the {1048576} announced in the
    // pieces, or the client would read the following bytes as the wrong thing.
    const std::string mib(1 << 20, 'x');
    const std::string line(1000000, 'y');  // under the line limit
    std::string oks;
    // One piece holds a thousand tiny replies, and 130 pieces make the 130,000. This row tests the
    // cost of many small objects, since the bytes on the wire come to less than a megabyte.
    for (int i = 0; i < 1000; i++) oks += "* OK\r\n";
    struct Case {
        const char* what;
        bool fetch;  // a UID FETCH, else a NOOP
        // Pieces are built one at a time while sending, so the flood itself does not sit in memory
        // and spoil the measurement.
        std::function<std::string(size_t i)> piece;
        size_t pieces;
        std::string end;  // before the tagged answer
    } cases[] = {
        {"FETCH replies of a megabyte literal each", true,
         [&](size_t i) {
             // Counting starts at 1 because a UID of 0 would fail the command for another reason.
             std::string n = std::to_string(i + 1);
             return "* " + n + " FETCH (UID " + n + " BODY[] {1048576}\r\n" + mib + ")\r\n";
         },
         160, ""},
        {"status lines of a megabyte each", false, [&](size_t) { return "* OK " + line + "\r\n"; }, 160, ""},
        {"one FETCH reply that literals keep going", true,
         [&](size_t i) { return std::string(i == 0 ? "* 1 FETCH (UID 1" : "") + " X {1048576}\r\n" + mib; }, 160,
         ")\r\n"},
        {"130,000 small replies", false, [&](size_t) { return oks; }, 130, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The peer raises the peak while the test thread is inside the command, hence the atomic.
        std::atomic<size_t> peak{0};
        ScriptPeer peer(signedIn([&](PeerConn& pc) {
                            std::string tag = pc.command();
                            for (size_t i = 0; i < c.pieces; i++) {
                                // Once the client has given up and closed, sending fails and the
                                // script stops in place of producing the rest.
                                if (!pc.send(c.piece(i))) return;
                                // What the client holds of the flood so far, less what is in flight.
                                size_t now = heapInUse();
                                // This stores the larger of the two values. When the exchange
                                // fails, p is loaded with the current peak, so the loop ends as
                                // soon as the peak is no longer below now.
                                for (size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
                            }
                            pc.send(c.end + tag + " OK done\r\n");
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn) << conn.error().text;
        // The base is taken after the sign-in, so the connection, the TLS state and the strings
        // prepared above do not count as growth.
        const size_t before = heapInUse();
        // The two commands give different result types, so the error is copied out to one place
        // for the checks below.
        std::optional<MailError> err;
        if (c.fetch) {
            auto r = (*conn)->fetch(true, "1:*", "(UID BODY.PEEK[])");
            if (!r) err = r.error();
        } else {
            auto r = (*conn)->run({std::string("NOOP")});
            if (!r) err = r.error();
        }
        // The connection is dropped before waiting. A client that has stopped reading leaves the
        // peer blocked in send, and waiting first could then hang.
        conn->reset();
        peer.wait();
        ASSERT_TRUE(err) << "the whole flood was taken";
        EXPECT_EQ(err->text, "imap: the server sent more than one command may hold");
        // The values are unsigned, so the difference is taken only when the peak is above the
        // base.
        size_t grew = peak.load() > before ? peak.load() - before : 0;
        // The peer lives in the same process, so its current piece of about a megabyte is counted
        // too. The limit leaves room for that, yet lies far below the 160 MB that an unbounded
        // client would hold.
        EXPECT_LT(grew, size_t(96) << 20) << "the client grew by " << (grew >> 20) << " MiB";
    }
}

TEST_F(ImapCommands, SummariesInBatchesOfFifty) {
    std::vector<std::string> fetches;
    ScriptPeer peer(
        signedIn([&](PeerConn& c) {
            // One round for each batch that 120 UIDs need: 50, 50 and 20.
            for (int i = 0; i < 3; i++) {
                std::string line;
                std::string tag = c.command(&line);
                fetches.push_back(line);
                std::string hdr = "From: A <a@x.test>\r\nSubject: s" + std::to_string(i) + "\r\n\r\n";
                // The flags are written in mixed case because their names are compared without
                // regard to it. The literal length comes from the header text, which ends in its
                // blank line.
                c.send("* 1 FETCH (UID " + std::to_string(i * 50 + 1) + " FLAGS (\\Seen \\FLAGGED) " +
                       "BODY[HEADER.FIELDS (FROM TO SUBJECT DATE CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] {" +
                       std::to_string(hdr.size()) + "}\r\n" + hdr + " BODY[TEXT]<0> \"hello   there\")\r\n" + tag +
                       " OK\r\n");
            }
        }),
        993, true);
    auto conn = open(account(993));
    ASSERT_TRUE(conn);
    std::vector<uint32_t> uids;
    // The newest messages are asked for first, so a list that breaks off early still has the
    // recent mail.
    for (uint32_t u = 120; u >= 1; u--) uids.push_back(u);
    auto s = (*conn)->summaries("acct-1", uids);
    EXPECT_FALSE(s.error);
    ASSERT_EQ(fetches.size(), 3u);
    // The first fifty of the descending UIDs are 120 to 71. The set is written in ascending order
    // even though the input was not.
    EXPECT_EQ(fetches[0], "A2 UID FETCH 71:120 " + std::string(kIMAPSummaryItems));
    EXPECT_EQ(fetches[1], "A3 UID FETCH 21:70 " + std::string(kIMAPSummaryItems));
    EXPECT_EQ(fetches[2], "A4 UID FETCH 1:20 " + std::string(kIMAPSummaryItems));
    ASSERT_EQ(s.messages.size(), 3u);
    // The peer answered with UIDs 1, 51 and 101, so UID 51 comes from its second round, the one
    // with subject s1.
    const MailMessage& m = s.messages.at(51);
    EXPECT_EQ(m.Account, "acct-1");
    EXPECT_EQ(m.From, "a@x.test");
    EXPECT_EQ(m.FromName, "A");
    EXPECT_EQ(m.Subject, "s1");
    EXPECT_TRUE(m.Seen);
    EXPECT_TRUE(m.Flagged);
    // The run of three spaces in the body has become one.
    EXPECT_EQ(m.Snippet, "hello there");
    (*conn)->close();
}

// The batches are asked for before the first is answered. A batch the server fails ends the work with
// the batches answered before it; the answers already on their way after it are not taken.
TEST_F(ImapCommands, SummaryBatchesGoOutTogether) {
    struct Case {
        const char* what;
        std::string failure;  // the second batch's end after its first message; "" answers it OK
        std::string wantError;
    } cases[] = {
        {"every batch answered", "", ""},
        {"a refusal in the middle", "NO [SERVERBUG] cannot read the message",
         "imap: NO [SERVERBUG] cannot read the message"},
        {"a protocol error in the middle", "BAD internal error", "imap: BAD internal error"},
        {"a goodbye in the middle", "BYE shutting down", "imap: BYE shutting down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The number of commands the peer had received before it answered any, which is 3 only
        // when the client does not wait between batches.
        std::atomic<size_t> ahead{0};
        ScriptPeer peer(signedIn([&](PeerConn& pc) {
                            // A client that waits for each answer sends nothing more: give up after a while.
                            timeval wait{2, 0};
                            ::setsockopt(pc.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                            std::vector<std::string> tags;
                            while (tags.size() < 3) {
                                std::string tag = pc.command();
                                // No tag means that the receive timeout ran out. The loop then
                                // stops, so a client that waits for answers fails the count below
                                // and does not hang the test.
                                if (tag.empty()) break;
                                tags.push_back(tag);
                            }
                            ahead = tags.size();
                            auto message = [](uint32_t uid) {
                                std::string hdr = "Subject: s" + std::to_string(uid) + "\r\n\r\n";
                                return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                                       " FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(hdr.size()) +
                                       "}\r\n" + hdr + " BODY[TEXT]<0> \"text " + std::to_string(uid) + "\")\r\n";
                            };
                            for (size_t b = 0; b < 3; b++) {
                                // For such a waiting client the missing command is read now, after
                                // its previous batch was answered, so the remaining checks can
                                // still run.
                                if (b >= tags.size()) tags.push_back(pc.command());
                                std::string reply = message(uint32_t(b * 50 + 1)) + message(uint32_t(b * 50 + 2));
                                if (b == 1 && !c.failure.empty()) {
                                    // The failing batch first delivers one good message. It must
                                    // not be kept, because a batch counts only once its tagged OK
                                    // has come.
                                    reply = message(51);
                                    // A goodbye is an untagged line that concerns the whole
                                    // connection, while NO and BAD carry the tag of the batch they
                                    // refuse.
                                    reply += c.failure.rfind("BYE", 0) == 0 ? "* " + c.failure + "\r\n"
                                                                            : tags[b] + " " + c.failure + "\r\n";
                                    pc.send(reply);
                                    if (c.failure.rfind("BYE", 0) == 0) {
                                        ::shutdown(pc.fd(), SHUT_RDWR);  // and the connection closes
                                        return;
                                    }
                                    // After a refusal the third batch is still answered in full.
                                    // That puts replies on the wire behind the failure, which the
                                    // client must leave out of its result.
                                    continue;
                                }
                                pc.send(reply + tags[b] + " OK done\r\n");
                            }
                        }),
                        993, true);
        auto conn = open(account(993));
        ASSERT_TRUE(conn);
        std::vector<uint32_t> uids;
        for (uint32_t u = 1; u <= 150; u++) uids.push_back(u);
        auto s = (*conn)->summaries("acct-1", uids);
        // Closing the client's side first lets the drain at the end of the script finish, so the
        // wait returns.
        conn->reset();
        peer.wait();
        EXPECT_EQ(ahead.load(), 3u) << "batches sent before the first answer";
        std::vector<uint32_t> got;
        for (const auto& [uid, m] : s.messages) {
            got.push_back(uid);
            EXPECT_EQ(m.Subject, "s" + std::to_string(uid));
            EXPECT_EQ(m.Snippet, "text " + std::to_string(uid));
        }
        if (c.wantError.empty()) {
            EXPECT_FALSE(s.error);
            // Two messages came for each batch, at the first and second UID of every fifty.
            EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 51, 52, 101, 102}));
        } else {
            ASSERT_TRUE(s.error);
            EXPECT_EQ(s.error->text, c.wantError);
            // UID 51 did arrive, and so may 101 and 102, but none of them may appear beside an
            // error.
            EXPECT_EQ(got, (std::vector<uint32_t>{1, 2})) << "only the batch answered before the failure";
        }
    }
}

TEST_F(ImapCommands, ASilentGreetingEndsWithTheContext) {
    // The peer takes the connection and reads, but sends no greeting.
    ScriptPeer peer([](PeerConn& c) { c.drain(); }, 993, true);
    // The context ends after 300 ms, long before the 60 s passed to imapOpen, so it is the context
    // that must break the wait.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    auto conn = imapOpen(ctx, 60s, account(993));
    ASSERT_FALSE(conn);
    // mailFail is given the same context, so it can name the timeout as the cause in place of the
    // broken read that followed from it.
    EXPECT_EQ(mailFail(ctx, conn.error(), "127.0.0.1", 993, "")->text,
              "The mail server took too long to answer. Try again.");
    cancel();
}

TEST_F(ImapCommands, CancelInTheMiddleOfALiteral) {
    ScriptPeer peer(signedIn([](PeerConn& c) {
                        c.command();
                        // A million bytes are announced and a thousand sent, so the client is left
                        // waiting inside the literal for the other 999,000.
                        c.send("* 1 FETCH (UID 1 BODY[] {1000000}\r\n" + std::string(1000, 'x'));
                    }),
                    993, true);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // fetch takes no context of its own. The one given here has to stay in force for later
    // commands on the connection.
    auto conn = imapOpen(ctx, 60s, account(993));
    ASSERT_TRUE(conn);
    // The fetch blocks this thread, so the cancel has to come from another one. The pause gives
    // the client time to get into the literal.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    auto r = (*conn)->fetch(true, "1", "(BODY.PEEK[])");
    // The join comes before the assertions: a fatal one returns at once, and destroying a thread
    // that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(r);
    // A cancel by the user must read as such and not as a server that was slow or could not be
    // reached.
    EXPECT_EQ(mailFail(ctx, r.error(), "127.0.0.1", 993, "")->text, "Cancelled.");
}

TEST(ImapHelpers, SetsAndCodes) {
    // A set is sorted, freed of duplicates and joined into ranges: 7,3,4,5,5,9 becomes 3,4,5,7,9
    // and then 3:5,7,9. The last row ends at the largest UID, where adding one to look for a
    // neighbour would wrap to 0.
    struct SetCase {
        std::vector<uint32_t> uids;
        std::string want;
    } sets[] = {
        {{7, 3, 4, 5, 5, 9}, "3:5,7,9"},
        {{42}, "42"},
        {{42, 42}, "42"},
        {{1, 2, 4}, "1:2,4"},
        {{}, ""},
        {{4294967295u, 4294967294u}, "4294967294:4294967295"},
    };
    for (const auto& c : sets) EXPECT_EQ(imapSet(c.uids), c.want);

    // The code must stand in square brackets, but letter case, extra spaces and a missing closing
    // bracket are tolerated. It may also follow another bracketed code. A value past 32 bits
    // counts as unreadable and is not cut down.
    struct CodeCase {
        std::string text;
        uint32_t v;
        bool ok;
    } codes[] = {
        {"[UIDVALIDITY 42] ok", 42, true},
        {"[uidvalidity  7 ]", 7, true},
        {"[UIDVALIDITY 42", 42, true},
        {"[UIDVALIDITY x]", 0, false},
        {"UIDVALIDITY 42", 0, false},
        {"[UIDVALIDITY 4294967296]", 0, false},
        {"[UIDNEXT 5] [UIDVALIDITY 9]", 9, true},
    };
    for (const auto& c : codes) {
        auto [v, ok] = imapCode(c.text, "UIDVALIDITY");
        // The flag is what tells a failure from a value, and the number is 0 whenever nothing
        // could be read.
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(v, c.v) << c.text;
    }
}

}  // namespace
