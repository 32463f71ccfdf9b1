// The WebSocket client against a raw-socket server that plays each rule and each violation.
#include <gtest/gtest.h>

#include <thread>

#include "support/peer.h"
#include "web/websocket.h"
#include "wspeer.h"

using namespace tess;
using namespace std::chrono_literals;

namespace {

Ctx bg() { return Context::background(); }

// Two status bytes and a reason: the payload of a close frame.
std::string closePayload(unsigned status, const std::string& reason = "") {
    // The status goes first with its high byte: 1000 is 0x03E8 and gives the bytes 03 E8. The
    // reason follows without a length or a terminator.
    return std::string{char(status >> 8), char(status & 0xFF)} + reason;
}

}  // namespace

// A fixed pair from the standard. The handshake answers built in the dial tests call wsAcceptKey
// themselves, so a mistake in it would appear on both sides there and go unnoticed; this test
// would catch it.
TEST(WsAcceptKey, MatchesTheRfcExample) {
    EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The addresses differ from the allowed form in one respect each: a host name, TLS, no port,
// another scheme, IPv6 loopback, and another address of the loopback block.
TEST(WsDial, RefusesAnythingButLoopbackWsWithAPort) {
    wstest::Peer peer;  // listening, but never accepting: a refused address must not dial at all
    // Where an address has a port it is that of a live listener, so the expected text can't be a
    // connection failure in disguise.
    std::string p = std::to_string(peer.port());
    for (const std::string& addr : std::vector<std::string>{"ws://localhost:" + p + "/", "wss://127.0.0.1:" + p + "/",
                                                            "ws://127.0.0.1/", "http://127.0.0.1:" + p + "/",
                                                            "ws://[::1]:" + p + "/", "ws://127.0.0.2:" + p + "/"}) {
        auto c = wsDial(bg(), addr);
        ASSERT_FALSE(c) << addr;
        EXPECT_EQ(c.error().text, "websocket: only ws://127.0.0.1:<port> is allowed") << addr;
    }
}

TEST(WsDial, SendsTheHandshakeRequestInOrderWithoutOrigin) {
    wstest::Peer peer;
    peer.serve();
    auto c = wsDial(bg(), peer.url("/devtools/browser/abc?x=1"));
    // The text after << is evaluated just when the assertion fails, so error() isn't called on a
    // successful result. The other tests rely on this too.
    ASSERT_TRUE(c) << c.error().text;
    peer.ready();
    auto lines = split(peer.request(), "\r\n");
    // Guards the indexing below: a shorter request ends the test here.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "GET /devtools/browser/abc?x=1 HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(lines[2], "Upgrade: websocket");
    EXPECT_EQ(lines[3], "Connection: Upgrade");
    EXPECT_TRUE(startsWith(lines[4], "Sec-WebSocket-Key: "));
    // The header name with its colon and space takes 19 characters. The key is 16 bytes, which
    // base64 turns into 24.
    EXPECT_EQ(lines[4].size(), 19u + 24u);
    EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
    EXPECT_EQ(peer.request().find("Origin"), std::string::npos);
}

// Each answer is built from the key the client sent, so a row can be right in everything but the
// point it tests.
TEST(WsDial, JudgesTheHandshakeAnswer) {
    struct Case {
        const char* name;
        // Receives the client's key and returns the raw answer, with the blank line that ends it.
        std::function<std::string(const std::string&)> answer;
        std::string error;  // "" = success
    };
    // The correct accept line for a key. The rows that fail for another reason carry it too, so
    // the error can't come from the accept check.
    const auto accept = [](const std::string& k) { return "Sec-WebSocket-Accept: " + wsAcceptKey(k) + "\r\n"; };
    std::vector<Case> cases = {
        {"status 200", [&](auto& k) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + accept(k) + "\r\n"; },
         "websocket: the server answered 200"},
        {"no upgrade header",
         [&](auto& k) { return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n" + accept(k) + "\r\n"; },
         "websocket: the server did not switch protocols"},
        {"connection without upgrade",
         [&](auto& k) {
             return "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept(k) + "\r\n";
         },
         "websocket: the server did not switch protocols"},
        {"wrong accept",
         [](auto&) {
             // The status and the two upgrade headers are right here, which leaves the accept
             // value as the one thing to refuse.
             return std::string(
                 "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
         },
         "websocket: wrong Sec-WebSocket-Accept"},
        // Chromium's own wording, and a token list with Upgrade second.
        {"chromium style",
         [&](auto& k) {
             // Checks two freedoms of the headers: "WebSocket" has to match without regard to
             // case, and "Upgrade" has to be found inside the list "keep-alive, Upgrade".
             return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
                    "Upgrade\r\n" +
                    accept(k) + "\r\n";
         },
         ""},
    };
    for (const auto& c : cases) {
        // A new peer for each row, so a refused handshake leaves nothing behind for the next one.
        wstest::Peer peer;
        peer.serve(c.answer);
        auto conn = wsDial(bg(), peer.url());
        peer.ready();
        if (c.error.empty()) {
            EXPECT_TRUE(conn) << c.name << ": " << conn.error().text;
        } else {
            ASSERT_FALSE(conn) << c.name;
            EXPECT_EQ(conn.error().text, c.error) << c.name;
        }
    }
}

// The message has no "websocket:" prefix: a failure to connect keeps the wording of the network
// layer, and the handshake errors add their own.
TEST(WsDial, ARefusedPortIsTheNetworkError) {
    int port = support::freePort();
    auto c = wsDial(bg(), "ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text,
              "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": the connection was refused");
}

TEST(WsDial, ASilentServerEndsAtTheContextDeadline) {
    wstest::Peer peer;
    peer.serve([](auto&) { return std::string(); });  // accepts and never answers
    // The connection itself succeeds, so the 300 ms run out while the client waits for the answer:
    // the deadline has to cover the handshake as well as the connecting.
    auto [ctx, cancel] = Context::withTimeout(bg(), 300ms);
    auto c = wsDial(ctx, peer.url());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().isTimedOut()) << c.error().text;
    peer.hangUp();
}

// A server may send frames right behind its handshake answer, and one read can bring both. What
// follows the blank line must be kept for ReadMessage, or the first message would be lost.
TEST(WsRead, KeepsFrameBytesThatCameWithTheHandshake) {
    wstest::Peer peer;
    // The first byte of a frame holds the FIN bit 0x80 and the opcode: 0x82 is a complete binary
    // message. text() makes the frame with opcode 1.
    peer.serve(wstest::Peer::good, wstest::text("first") + wstest::frame(0x82, "bin"));
    auto c = wsDial(bg(), peer.url());
    ASSERT_TRUE(c) << c.error().text;
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->opcode, 1);
    EXPECT_EQ(m->data, "first");
    m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->opcode, 2);
    EXPECT_EQ(m->data, "bin");
}

// Each violation fails the read and the connection: one close frame with the status that names it,
// and nothing after it when the owner closes (no normal 1000 on top).
TEST(WsRead, RefusesEachProtocolViolationAndClosesWithItsStatus) {
    // One byte more than the 125 that a control frame may carry.
    std::string big(126, 'p');
    struct Case {
        const char* name;
        // What the peer sends after the handshake. In the first byte 0x80 is FIN, 0x70 the
        // reserved bits and 0x0F the opcode, so 0xC1 is a text frame with a reserved bit and 0x09
        // a ping without FIN. Rows with raw frames state their length because a zero byte would
        // end the literal. The oversized row declares 0x04000001 bytes, one more than 64 MiB, and
        // sends none of them: the header alone must be refused.
        std::string bytes;
        std::string error;
        // 1002 stands for a protocol error, 1007 for text that is not UTF-8 and 1009 for a message
        // that is too big.
        int status;  // of the client's close frame; 0: the peer is gone, nothing is sent
    } cases[] = {
        {"masked server frame",
         std::string("\x81\x83\x01\x02\x03\x04"
                     "abc",
                     9),
         "websocket: a server frame was masked", 1002},
        {"reserved bit", wstest::frame(0xC1, "x"), "websocket: reserved bits set", 1002},
        {"ping of 126 bytes", wstest::frame(0x89, big), "websocket: bad control frame", 1002},
        {"ping without FIN", wstest::frame(0x09, "x"), "websocket: bad control frame", 1002},
        {"opcode 3", wstest::frame(0x83, "x"), "websocket: unknown opcode 0x3", 1002},
        {"opcode 11", wstest::frame(0x8B, "x"), "websocket: unknown opcode 0xb", 1002},
        {"continuation first", wstest::frame(0x80, "x"), "websocket: a continuation without a beginning", 1002},
        {"new message inside a fragmented one", wstest::text("a", false) + wstest::text("b"),
         "websocket: a new message began inside a fragmented one", 1002},
        {"declared length over 64 MiB", std::string("\x82\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 10),
         "websocket: message too large", 1009},
        {"text with a surrogate", wstest::text("ok \xed\xa0\x80"), "websocket: invalid UTF-8 in a text message", 1007},
        {"text with an overlong slash", wstest::text("\xc0\xaf"), "websocket: invalid UTF-8 in a text message", 1007},
        {"fragmented text cut inside a character", wstest::text("caf", false) + wstest::frame(0x80, "\xc3"),
         "websocket: invalid UTF-8 in a text message", 1007},
        {"close of one byte", wstest::frame(0x88, "\x03"), "websocket: bad close frame", 1002},
        {"close with 1005", wstest::frame(0x88, closePayload(1005)), "websocket: bad close frame", 1002},
        {"close with 999", wstest::frame(0x88, closePayload(999)), "websocket: bad close frame", 1002},
        {"close with 2999", wstest::frame(0x88, closePayload(2999)), "websocket: bad close frame", 1002},
        {"close with 5000", wstest::frame(0x88, closePayload(5000)), "websocket: bad close frame", 1002},
        {"close reason not UTF-8", wstest::frame(0x88, closePayload(1000, "bye \xff")), "websocket: bad close frame",
         1002},
        {"cut frame",
         std::string("\x81\x05"
                     "ab",
                     4),
         "the server closed the connection", 0},
    };
    for (const auto& c : cases) {
        wstest::Peer peer;
        peer.serve(wstest::Peer::good, c.bytes);
        auto conn = wsDial(bg(), peer.url());
        ASSERT_TRUE(conn) << c.name << ": " << conn.error().text;
        peer.ready();
        // The cut frame declares five bytes and brings two. The hang-up turns the wait for the
        // rest into the end of the stream; without it the read would go on waiting.
        if (c.status == 0) peer.hangUp();
        auto m = (*conn)->ReadMessage();
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error().text, c.error) << c.name;
        if (c.status == 0) continue;
        // Close reports success although the read has already failed the connection, so an owner
        // can call it in either state.
        EXPECT_TRUE((*conn)->Close()) << c.name;
        auto f = peer.next();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->opcode, 8) << c.name;
        // The comparison is exact, so it also shows that the close frame carries the two status
        // bytes and no reason text.
        EXPECT_EQ(f->payload, closePayload(unsigned(c.status))) << c.name;
        // Close shut the socket, so the peer sees the end at once: no second close frame came.
        EXPECT_FALSE(peer.next()) << c.name << ": something followed the close frame";
    }
}

// "é" is the two bytes C3 A9, and neither half is valid UTF-8 alone. A check made on single frames
// would refuse this message, so the text has to be joined first. The binary message after it must
// pass without that check.
TEST(WsRead, TextSplitAcrossFragmentsIsCheckedWhole) {
    wstest::Peer peer;
    // "é" split between two frames, and a binary message that is no UTF-8 at all.
    peer.serve(wstest::Peer::good,
               wstest::text("caf\xc3", false) + wstest::frame(0x80, "\xa9") + wstest::frame(0x82, "\xff\xfe"));
    auto c = wsDial(bg(), peer.url());
    ASSERT_TRUE(c);
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->data, "caf\xc3\xa9");
    m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->data, "\xff\xfe");
}

// A control frame may stand between the fragments of a message. The ping must be answered without
// disturbing the half-built text, and the unasked pong (0x8A) must be dropped. 0x00 continues the
// message and 0x80 continues and ends it, so "hel", "lo " and "world" join.
TEST(WsRead, AnswersAPingBetweenFragmentsAndJoinsTheMessage) {
    wstest::Peer peer;
    peer.serve(wstest::Peer::good, wstest::text("hel", false) + wstest::frame(0x89, "abc") +
                                       wstest::frame(0x8A, "ignored") + wstest::frame(0x00, "lo ") +
                                       wstest::frame(0x80, "world"));
    auto c = wsDial(bg(), peer.url());
    ASSERT_TRUE(c);
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text;
    // The opcode is that of the first fragment; the continuation frames carry 0.
    EXPECT_EQ(m->opcode, 1);
    EXPECT_EQ(m->data, "hello world");
    peer.ready();
    auto pong = peer.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    // The pong repeats the payload of the ping, which is how a sender matches the two.
    EXPECT_EQ(pong->payload, "abc");
}

// The answer to a close frame repeats its status and leaves out the reason, so "going away" does
// not come back. A close without a status is answered with an empty one. 4999 is the last status
// accepted; 5000 is among the violations above.
TEST(WsRead, EchoesOnlyTheStatusOfAValidCloseFrame) {
    struct Case {
        const char* name;
        std::string payload, echo;
    } cases[] = {
        {"going away with a reason", closePayload(1001, "going away"), closePayload(1001)},
        {"an application's status", closePayload(4999, "done"), closePayload(4999)},
        {"no status at all", "", ""},
    };
    for (const auto& c : cases) {
        wstest::Peer peer;
        peer.serve(wstest::Peer::good, wstest::frame(0x88, c.payload));
        auto conn = wsDial(bg(), peer.url());
        ASSERT_TRUE(conn);
        auto m = (*conn)->ReadMessage();
        ASSERT_FALSE(m) << c.name;
        // A proper close also ends the read with an error; its text is what sets it apart from a
        // violation.
        EXPECT_EQ(m.error().text, "websocket: closed") << c.name;
        // The echo already was this side's close frame, so Close must not send another; the last
        // check of the loop looks for one.
        EXPECT_TRUE((*conn)->Close());
        peer.ready();
        auto echo = peer.next();
        ASSERT_TRUE(echo) << c.name;
        EXPECT_EQ(echo->opcode, 8) << c.name;
        EXPECT_EQ(echo->payload, c.echo) << c.name;
        EXPECT_FALSE(peer.next()) << c.name << ": a second close frame followed the echo";
    }
}

TEST(WsRead, SixtyFourMiBIsTheLimitOfAFrameAndOfAMessage) {
    // 64 * 1024 * 1024. The three blocks test a frame of exactly this size, one of a byte more,
    // and a message that passes it in pieces.
    const size_t limit = 67108864;
    {
        wstest::Peer peer;
        peer.serve(wstest::Peer::good, wstest::frame(0x82, std::string(limit, 'x')));
        auto c = wsDial(bg(), peer.url());
        ASSERT_TRUE(c);
        auto m = (*c)->ReadMessage();
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->data.size(), limit);
    }
    {
        wstest::Peer peer;
        peer.serve(wstest::Peer::good, wstest::frame(0x82, std::string(limit + 1, 'x')));
        auto c = wsDial(bg(), peer.url());
        ASSERT_TRUE(c);
        auto m = (*c)->ReadMessage();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text, "websocket: message too large");
        peer.hangUp();
    }
    {
        wstest::Peer peer;
        // Two fragments of 32 MiB reach the limit exactly and the single "z" goes over it. No
        // frame is too large by itself, so the client has to add up the message as it grows.
        peer.serve(wstest::Peer::good, wstest::frame(0x02, std::string(limit / 2, 'x')) +
                                           wstest::frame(0x00, std::string(limit / 2, 'y')) + wstest::frame(0x80, "z"));
        auto c = wsDial(bg(), peer.url());
        ASSERT_TRUE(c);
        auto m = (*c)->ReadMessage();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text, "websocket: message too large");
        peer.hangUp();
    }
}

// A length up to 125 stands in the length field itself. 126 there announces a 16-bit length and
// 127 a 64-bit one. The sizes lie on both sides of each change: 125 and 126, then 65535 and 65536.
TEST(WsWrite, ChoosesTheLengthFormAndAlwaysMasks) {
    struct Case {
        size_t size;
        int form;
    } cases[] = {{0, 0}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
    // One connection serves the five sizes, so a wrong length in one frame would also spoil the
    // frames after it.
    wstest::Peer peer;
    peer.serve();
    auto c = wsDial(bg(), peer.url());
    ASSERT_TRUE(c);
    peer.ready();
    for (const auto& k : cases) {
        std::string payload(k.size, 'a');
        // The letters run through the alphabet so that a shifted or swapped byte shows. A payload
        // of one repeated letter would hide a mask applied at the wrong offset.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
        ASSERT_TRUE((*c)->writeFrame(1, payload));
        auto f = peer.next();
        ASSERT_TRUE(f) << k.size;
        EXPECT_TRUE(f->fin) << k.size;
        // A client must mask its frames, the empty one included. The payload compared below is the
        // unmasked one.
        EXPECT_TRUE(f->masked) << k.size;
        EXPECT_EQ(f->opcode, 1);
        EXPECT_EQ(f->lenForm, k.form) << k.size;
        EXPECT_EQ(f->payload, payload) << k.size;
    }
}

// Close is called from this thread while another sits in ReadMessage, and that read has to return.
TEST(WsClose, SendsOneNormalCloseAndEndsAPendingRead) {
    wstest::Peer peer;
    peer.serve();
    auto c = wsDial(bg(), peer.url());
    ASSERT_TRUE(c);
    peer.ready();
    // Empty until the reader has stored something, so a read that did not finish differs from one
    // that returned an error.
    std::optional<Result<wsMessage>> got;
    std::thread reader([&] { got = (*c)->ReadMessage(); });
    // Gives the reader time to block in ReadMessage before the close comes.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE((*c)->Close());
    // The join comes before got is read, so the two threads need no lock for it. A read that Close
    // failed to end would hang here.
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    auto f = peer.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    // Status 1000, the normal close, as its two bytes 03 E8.
    EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
    // A second Close succeeds and does nothing; the next check looks for a frame it might have
    // sent.
    EXPECT_TRUE((*c)->Close());
    EXPECT_FALSE(peer.next(200ms)) << "a second close sent something";
}

// The server here is a separate Python process, so the framing is checked against code other than
// the project's own peer.
TEST(WsPeer, TalksToAWellBehavedServer) {
    support::PeerDir dir;
    support::Peer py;
    // start() reports a failure as text, so the empty string means that the server is running.
    ASSERT_EQ(py.start(dir, "ws_echo", {TESS_PYTHON3, std::string(TESS_FAKES_DIR) + "/ws_echo.py"},
                       support::Ready::logPort()),
              "");
    auto c = wsDial(bg(), "ws://127.0.0.1:" + std::to_string(py.port()) + "/");
    ASSERT_TRUE(c) << c.error().text;
    // 5 bytes fit the short length form; 70000 bytes and 3 MiB need the 64-bit one.
    for (size_t size : {size_t(5), size_t(70000), size_t(3) << 20}) {
        std::string msg(size, 'q');
        // One different letter at the front shows a message that came back shifted; equal letters
        // alone would show no more than the size.
        msg[0] = 'a';
        ASSERT_TRUE((*c)->writeFrame(1, msg));
        auto m = (*c)->ReadMessage();
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->data, msg);
    }
    // The server answers this message with a close instead of an echo, so the next read ends with
    // the text of a proper close.
    ASSERT_TRUE((*c)->writeFrame(1, "bye"));
    auto m = (*c)->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, "websocket: closed");
    EXPECT_TRUE((*c)->Close());
}
