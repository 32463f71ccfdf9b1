// The DevTools message layer against a scripted WebSocket peer, and the "/json" requests against a
// loopback site.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "support/eventually.h"
#include "support/stalled_timer.h"
#include "web/cdp.h"
#include "webtest.h"
#include "wspeer.h"

using namespace tess;
using namespace std::chrono_literals;

namespace {

// A client connection and the scripted peer at its other end, with the events the client reported.
// Tests read what the client sent through command() and answer through peer.sendAll().
struct Dialled {
    wstest::Peer peer;
    cdpConnPtr conn;
    std::vector<std::pair<std::string, Json>> events;
    std::mutex mu;

    explicit Dialled(std::string after = "") {
        peer.serve(wstest::Peer::good, std::move(after));
        // Events are added under mu, and a test that reads the list takes the same lock.
        auto c = cdpDial(Context::background(), peer.url(), [this](const std::string& m, const Json& p) {
            std::lock_guard lk(mu);
            events.emplace_back(m, p);
        });
        // A failed dial leaves conn null for the test to check, since gtest's fatal assertions
        // cannot be used in a constructor.
        if (c) conn = *c;
        peer.ready();
    }
    // The next command the client sent, decoded.
    Json command() {
        auto f = peer.next();
        // No frame, or a payload that is not JSON, becomes a null value, which then fails the
        // caller's comparison.
        if (!f) return Json();
        return parseJSON(f->payload).value_or(Json());
    }
};

}  // namespace

TEST(CdpConn, MatchesRepliesToTheirCommandsByID) {
    Dialled d;
    ASSERT_TRUE(d.conn);
    auto a = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "A.one"); });
    // Reading the first command before the second is issued fixes the order on the wire, and with
    // it which call gets id 1 and which gets id 2.
    Json first = d.command();
    auto b = std::async(std::launch::async, [&] {
        return d.conn->call(Context::background(), "B.two", Json{{"x", 1}});
    });
    Json second = d.command();
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(first["method"], "A.one");
    // A command without parameters carries no params key; the keys are sorted.
    EXPECT_EQ(encodeJSON(first), R"({"id":1,"method":"A.one"})");
    EXPECT_EQ(encodeJSON(second), R"({"id":2,"method":"B.two","params":{"x":1}})");
    // Answered in the opposite order, with an event in between.
    d.peer.sendAll(wstest::text(R"({"id":2,"result":{"who":"two"}})") +
                   wstest::text(R"({"method":"Page.loadEventFired","params":{"t":1}})") +
                   wstest::text(R"({"id":1,"result":{"who":"one"}})"));
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ((*ra)["who"], "one");
    EXPECT_EQ((*rb)["who"], "two");
    std::lock_guard lk(d.mu);
    // The event has no id, so it goes to the callback and completes neither of the waiting calls.
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].first, "Page.loadEventFired");
}

TEST(CdpConn, AnErrorReplyIsItsMessage) {
    Dialled d;
    auto r = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "Nope.nothing"); });
    (void)d.command();
    d.peer.sendAll(wstest::text(R"({"id":1,"error":{"code":-32601,"message":"'Nope.nothing' wasn't found"}})"));
    auto got = r.get();
    ASSERT_FALSE(got);
    // Only the message becomes the error text; the numeric code is left out.
    EXPECT_EQ(got.error().text, "'Nope.nothing' wasn't found");
}

TEST(CdpConn, AnExpiredCommandDropsItsLateReplyAndTheConnectionGoesOn) {
    Dialled d;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
    // The command does go out before its 200 ms are over, and the peer reads it afterwards. Its id
    // stays used up: the next command gets 2, so the late answer to 1 cannot be taken for the
    // answer to 2.
    auto r = d.conn->call(ctx, "Slow.one");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimedOut());
    (void)d.command();
    auto next = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "Fast.two"); });
    Json cmd = d.command();
    EXPECT_EQ(cmd["id"], 2);
    // The late reply comes first on purpose. It finds no waiter and must be dropped without ending
    // the connection, or the reply behind it would be lost.
    d.peer.sendAll(wstest::text(R"({"id":1,"result":{"late":true}})") + wstest::text(R"({"id":2,"result":{"ok":1}})"));
    auto got = next.get();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["ok"], 1);
    EXPECT_TRUE(d.conn->alive());
}

TEST(CdpConn, ADeadlineThatPassedBeforeTheTimerCameEndsTheCommand) {
    Dialled d;
    ASSERT_TRUE(d.conn);
    support::StalledTimer busy;
    // A timeout of 0 ms is over before the call starts waiting, so the call has to notice that
    // while the timer is held up. The 60 s are only a bound for a call that would never wake.
    auto [late, cancel] = Context::withTimeout(Context::background(), 0ms);
    auto r = support::returnsWithin(60s, [&] { return d.conn->call(late, "Slow.one"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimedOut());
}

TEST(CdpConn, ALostConnectionWakesEveryWaiterAndRefusesLaterCommands) {
    Dialled d;
    auto a = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "A"); });
    auto b = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "B"); });
    (void)d.command();
    (void)d.command();
    // Both commands have been read from the wire by now, so both calls are under way when the
    // connection closes.
    d.conn->close();
    EXPECT_EQ(a.get().error().text, cdpClosedText);
    EXPECT_EQ(b.get().error().text, cdpClosedText);
    // The flag may change a little after close() returns, so it is polled.
    support::eventually([&] { return !d.conn->alive(); });
    EXPECT_FALSE(d.conn->alive());
    auto late = d.conn->call(Context::background(), "C");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, cdpClosedText);
    // Only the close frame went out after the two commands.
    auto f = d.peer.next(300ms);
    ASSERT_TRUE(f);
    // Opcode 8 is the WebSocket close frame. The silence after it shows that "C" was refused
    // without being sent.
    EXPECT_EQ(f->opcode, 8);
    EXPECT_FALSE(d.peer.next(200ms));
}

TEST(CdpConn, ALoneSurrogateInAReplyDoesNotLoseIt) {
    Dialled d;
    auto r = std::async(std::launch::async, [&] { return d.conn->call(Context::background(), "Runtime.evaluate"); });
    (void)d.command();
    d.peer.sendAll(wstest::text(R"({"id":1,"result":{"result":{"type":"string","value":"ab\ud83d"}}})"));
    auto got = r.wait_for(5s) == std::future_status::ready ? r.get() : Result<Json>(fail("no reply within 5 s"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ((*got)["result"]["value"], "ab\xEF\xBF\xBD");
}

TEST(CdpHTTP, SendsTheFixedHostAndReportsOtherStatuses) {
    webtest::Site site("127.0.0.1");
    ASSERT_TRUE(site.up());
    // The body is 304 characters, and the error keeps 200 times "e" with no blanks. So it is
    // trimmed before it is cut: cutting first would leave two blanks and only 198 letters.
    std::string longBody = "  " + std::string(300, 'e') + "  ";
    site.page("/json/list", longBody, "text/plain", 500);
    site.page("/json/version", R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})", "application/json");
    Json v;
    ASSERT_TRUE(cdpHTTP(Context::background(), site.port(), "GET", "/json/version", &v));
    EXPECT_EQ(v["webSocketDebuggerUrl"], "ws://127.0.0.1:1/devtools/browser/x");
    auto st = cdpHTTP(Context::background(), site.port(), "GET", "/json/list", &v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "browser: HTTP 500: " + std::string(200, 'e'));
    auto log = site.log();
    ASSERT_FALSE(log.empty());
    // The Host header carries the loopback address and the port, since Chrome's DevTools endpoint
    // is particular about the host it is addressed by.
    EXPECT_EQ(log[0].get_header_value("Host"), "127.0.0.1:" + std::to_string(site.port()));
}
