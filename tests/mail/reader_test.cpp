// The IMAP reader: response lines, value trees, literals and its limits, fed by a peer on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap.h"
#include "mailtest.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;
using mailtest::PeerConn;
using mailtest::ScriptPeer;

// Every response in bytes, up to the first error (the end of input included).
struct Read {
    std::vector<ImapResp> resps;
    MailError err;
};

Read readAll(const std::string& bytes, int64_t maxLiteral = 0, bool hold = false) {
    ScriptPeer peer(
        [&](PeerConn& c) {
            c.send(bytes);
            if (hold) c.drain();
        },
        0, false);
    Read out;
    auto link = mailConnect(Context::background(), "127.0.0.1", peer.port(), 20s, false);
    if (!link) {
        out.err = link.error();
        return out;
    }
    MailReader r(**link);
    for (;;) {
        auto resp = imapReadResp(r, maxLiteral);
        if (!resp) {
            out.err = resp.error();
            break;
        }
        out.resps.push_back(std::move(*resp));
    }
    (*link)->close();
    return out;
}

ImapResp one(const std::string& line) {
    auto r = readAll(line + "\r\n");
    EXPECT_EQ(r.resps.size(), 1u) << line << ": " << r.err.text;
    return r.resps.empty() ? ImapResp{} : r.resps[0];
}

// A compact picture of a value tree: atoms bare, strings quoted, NIL as NIL, lists in parentheses.
std::string show(const std::vector<ImapVal>& vals) {
    std::string out;
    for (const auto& v : vals) {
        if (!out.empty()) out += ' ';
        if (v.kind == 'a') out += v.s;
        if (v.kind == 's') out += '"' + v.s + '"';
        if (v.kind == 'n') out += "NIL";
        if (v.kind == 'l') out += "(" + show(v.list) + ")";
    }
    return out;
}

TEST(ImapReader, StatusContinuationAndData) {
    struct Case {
        std::string line, tag, status, text, vals;
    } cases[] = {
        {"* 3 EXISTS", "*", "", "", "3 EXISTS"},
        {"* OK [UIDVALIDITY 42] UIDs valid", "*", "OK", "[UIDVALIDITY 42] UIDs valid", ""},
        {"A7 ok done here", "A7", "OK", "done here", ""},
        {"A8 No", "A8", "NO", "", ""},
        {"* PREAUTH ready", "*", "PREAUTH", "ready", ""},
        {"+ go ahead", "+", "", "go ahead", ""},
        {"+", "+", "", "", ""},
        {"* 1 FETCH (UID 5 FLAGS (\\Seen \\Flagged", "*", "", "", "1 FETCH (UID 5 FLAGS (\\Seen \\Flagged))"},
        {"* SEARCH 1 2) 3", "*", "", "", "SEARCH 1 2 3"},
        {"* X nil NiL \"NIL\"", "*", "", "", "X NIL NIL \"NIL\""},
        {"* X \"a\\\"b\\\\c\" \"open", "*", "", "", "X \"a\"b\\c\" \"open\""},
        {"* X \"end\\", "*", "", "", "X \"end\\\""},
        {"* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] x BODY[TEXT]<0> y)", "*", "", "",
         "1 FETCH (BODY[HEADER.FIELDS (FROM TO)] x BODY[TEXT]<0> y)"},
        {"* X {abc}", "*", "", "", "X {abc}"},
        {"* X {5} tail", "*", "", "", "X {5} tail"},
        {"* X a[b c", "*", "", "", "X a[b c"},
    };
    for (const auto& c : cases) {
        ImapResp r = one(c.line);
        EXPECT_EQ(r.tag, c.tag) << c.line;
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
        EXPECT_EQ(show(r.vals), c.vals) << c.line;
    }
}

TEST(ImapReader, Literals) {
    auto r = readAll("* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\n* 2 FETCH (X {0+}\r\n Y)\r\n");
    ASSERT_EQ(r.resps.size(), 2u) << r.err.text;
    EXPECT_EQ(show(r.resps[0].vals), "1 FETCH (BODY[] \"ab\r\nc\")");
    EXPECT_EQ(show(r.resps[1].vals), "2 FETCH (X \"\" Y)");
    EXPECT_EQ(r.err.kind, MailError::Kind::EndOfInput);

    // Bigger than the reader's buffer and than the reserve: read straight into the string.
    std::string big(3 * 1048576 + 17, 'q');
    big[12345] = '\n';
    auto b = readAll("* 1 FETCH (BODY[] {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\n");
    ASSERT_EQ(b.resps.size(), 1u) << b.err.text;
    ASSERT_EQ(b.resps[0].vals.size(), 3u);
    EXPECT_EQ(b.resps[0].vals[2].list[1].s, big);

    // A raised limit takes more than the default.
    std::string five(5 * 1048576, 'z');
    auto raised = readAll("* 1 FETCH (BODY[] {" + std::to_string(five.size()) + "}\r\n" + five + ")\r\n", 8 * 1048576);
    ASSERT_EQ(raised.resps.size(), 1u) << raised.err.text;
    EXPECT_EQ(raised.resps[0].vals[2].list[1].s.size(), five.size());
}

TEST(ImapReader, Limits) {
    // 4 MiB + 1 is refused before any of its bytes: the peer sends none and waits.
    auto big = readAll("* 1 FETCH (BODY[] {4194305}\r\n", 0, true);
    EXPECT_TRUE(big.resps.empty());
    EXPECT_EQ(big.err.kind, MailError::Kind::LiteralTooLarge);
    EXPECT_EQ(big.err.text, "imap: literal too large");
    // A size past 64 bits is too large, not a wrapped small number.
    auto huge = readAll("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", 0, true);
    EXPECT_EQ(huge.err.kind, MailError::Kind::LiteralTooLarge);
    // Exactly 4 MiB is fine.
    std::string four(4194304, 'f');
    auto edge = readAll("* 1 FETCH (BODY[] {4194304}\r\n" + four + ")\r\n");
    ASSERT_EQ(edge.resps.size(), 1u) << edge.err.text;

    std::string deep32 = "* X " + std::string(32, '(') + "a" + std::string(32, ')');
    EXPECT_EQ(readAll(deep32 + "\r\n").resps.size(), 1u);
    auto deep33 = readAll("* X " + std::string(33, '(') + "a\r\n");
    EXPECT_TRUE(deep33.resps.empty());
    EXPECT_EQ(deep33.err.text, "imap: lists nested too deep");

    // A hostile server: 2 MiB without a line feed.
    auto longLine = readAll("* X " + std::string(2 * 1048576, 'a'), 0, true);
    EXPECT_EQ(longLine.err.text, "imap: line too long");
    // Just under the limit with its line feed is one line.
    auto fits = readAll("* X " + std::string(1048000, 'a') + "\r\n");
    EXPECT_EQ(fits.resps.size(), 1u) << fits.err.text;

    // A literal the connection cuts short.
    auto cut = readAll("* 1 FETCH (BODY[] {100}\r\nonly a few");
    EXPECT_TRUE(cut.resps.empty());
    EXPECT_EQ(cut.err.kind, MailError::Kind::EndOfInput);
    EXPECT_EQ(cut.err.text, "the server closed the connection");
    // A line cut before its line feed.
    EXPECT_EQ(readAll("* 1 EXI").err.text, "the server closed the connection");
}

}  // namespace
