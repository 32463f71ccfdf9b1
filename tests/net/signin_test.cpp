/*
 * Exercises the sign-in helpers from the outside: the PKCE pair and the secret comparison as plain
 * calls, the listener as a real HTTP server on 127.0.0.1. A request goes out through the HTTP
 * client, the listener passes it to a judge callback, and the page that comes back sets both the
 * reply and whether the visit is kept. wait() then reports that visit, or that the time limit, a
 * context or cancel() ended it first. The fixture opens a new listener for each test, so a visit
 * kept in one cannot reach another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/codec.h"
#include "net/http.h"
#include "net/signin.h"
#include "support/stalled_timer.h"

using namespace std::chrono_literals;
using tess::Context;
namespace http = tess::http;
namespace signin = tess::signin;

namespace {

http::ClientOptions loopbackOptions() {
    http::ClientOptions o;
    o.timeout = 10s;
    o.useProxy = false;
    return o;
}

TEST(Pkce, ChallengeIsUnpaddedUrlBase64OfTheSha256) {
    // Worked out apart: printf %s VERIFIER | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d =
    EXPECT_EQ(signin::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r0wW1gFWFOEjXk"),
              "RCtbqyFn6Dv6GL6UC4xrWL6mHZBJowIOtGzu8O97GYg");
    // The argument counts random bytes, not characters. 48 bytes make 48 / 3 * 4 = 64 characters;
    // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. A SHA-256 digest
    // is 32 bytes too, so the challenge has 43 characters whatever the verifier's length.
    auto p = signin::newPkce(48);
    EXPECT_EQ(p.verifier.size(), 64u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.challenge, signin::pkceChallenge(p.verifier));
    EXPECT_NE(p.verifier, signin::newPkce(48).verifier);
    EXPECT_EQ(signin::newPkce(32).verifier.size(), 43u);
}

// A text that is only the start of the other must differ in either order, so the comparison cannot
// stop at the end of the shorter one. Two empty texts count as the same.
TEST(SameSecret, ComparesWholeTexts) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {{"abc", "abc", true}, {"", "", true},   {"abc", "abd", false},
                 {"abc", "ab", false}, {"", "a", false}, {"ab", "abc", false}};
    for (const auto& c : cases) EXPECT_EQ(signin::sameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A judge in the manner of a redirect page: GET "/" with a code hands over, everything else is 404.
signin::Page judge(const signin::Visit& v) {
    // The untouched Page is the refusal: requests that return it here are answered with 404 and
    // not kept.
    signin::Page p;
    if (v.method != "GET" || v.path != "/" || v.value("code").empty()) return p;
    p.status = 200;
    p.contentType = "text/html; charset=utf-8";
    p.body = "done " + v.value("code");
    p.headers = {{"Cache-Control", "no-store"}};
    p.handOver = true;
    return p;
}

struct ListenerTest : ::testing::Test {
    void SetUp() override {
        // No port is asked for; the listener reports the one it got, and base is built from that.
        auto l = signin::Listener::open(judge);
        ASSERT_TRUE(l) << l.error().text;
        listener = std::move(*l);
        base = "http://127.0.0.1:" + std::to_string(listener->port());
    }
    http::Response send(const std::string& method, const std::string& target) {
        http::Request rq;
        rq.method = method;
        rq.url = base + target;
        auto r = client.send(Context::background(), rq);
        // A transport error is recorded here and an empty Response returned, so the caller's own
        // checks fail instead of dereferencing a missing result. ASSERT_TRUE cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : http::Response{};
    }
    http::Client client{loopbackOptions()};
    std::unique_ptr<signin::Listener> listener;
    std::string base;
};

TEST_F(ListenerTest, AnswersEveryRequestThroughTheJudge) {
    // Each row breaks at least one of the judge's three conditions: the GET method, the path "/"
    // and a code that is not empty.
    struct Case {
        const char *method, *target;
        int status;
    } cases[] = {{"GET", "/favicon.ico", 404},     {"HEAD", "/?code=x", 404}, {"POST", "/?code=x", 404},
                 {"GET", "/callback?code=x", 404}, {"GET", "/?state=s", 404}, {"DELETE", "/", 404}};
    for (const auto& c : cases) {
        auto r = send(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    }
    // None of them was handed over.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_EQ(listener->wait(ctx, 10s).end, signin::Listener::End::Cancelled);
}

TEST_F(ListenerTest, KeepsTheFirstHandedOverVisitWithDecodedQuery) {
    // %2F becomes a slash and both + and %20 become spaces, so the code arrives as "4/0A b" and
    // the scope as "a b".
    auto r = send("GET", "/?code=4%2F0A+b&state=s1&state=s2&scope=a%20b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done 4/0A b");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    // A second visit gets its page but is dropped.
    EXPECT_EQ(send("GET", "/?code=second").body, "done second");

    // Both visits came before this call, so the listener has to hold the first one until somebody
    // waits.
    auto out = listener->wait(Context::background(), 10s);
    ASSERT_EQ(out.end, signin::Listener::End::Visit);
    EXPECT_EQ(out.visit.value("code"), "4/0A b");
    EXPECT_EQ(out.visit.value("state"), "s1");  // the first of several values
    EXPECT_EQ(out.visit.value("scope"), "a b");
    EXPECT_TRUE(out.visit.has("state"));
    EXPECT_FALSE(out.visit.has("error"));
    // An absent name reads as empty text here, without an error; has() is the call that asks
    // whether it was there.
    EXPECT_EQ(out.visit.value("missing"), "");
}

TEST_F(ListenerTest, WaitEndsOnVisitWhileWaiting) {
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        send("GET", "/?code=late");
    });
    auto out = listener->wait(Context::background(), 30s);
    // Joined before the ASSERT below, since leaving the test with a joinable thread would
    // terminate the program.
    t.join();
    ASSERT_EQ(out.end, signin::Listener::End::Visit);
    EXPECT_EQ(out.visit.value("code"), "late");
}

TEST_F(ListenerTest, WaitEndsOnContextCancelAndTimeLimit) {
    // The wait's own limit reports TimedOut, while a context that ends reports Cancelled, even
    // when it was the context's deadline that passed.
    EXPECT_EQ(listener->wait(Context::background(), 30ms).end, signin::Listener::End::TimedOut);

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread t([&, c = cancel] {
        std::this_thread::sleep_for(50ms);
        c();
    });
    EXPECT_EQ(listener->wait(ctx, 60s).end, signin::Listener::End::Cancelled);
    t.join();

    // A context that ran out of time ends the wait as well.
    auto [short_ctx, c2] = Context::withTimeout(Context::background(), 30ms);
    EXPECT_EQ(listener->wait(short_ctx, 60s).end, signin::Listener::End::Cancelled);
    c2();
}

TEST_F(ListenerTest, ADeadlineThatPassedBeforeTheTimerCameEndsTheWait) {
    support::StalledTimer busy;
    // With 0ms the deadline has passed by the time wait() looks at the context, so the wait has to
    // end on that alone and not run its own 60s.
    auto [late, c] = Context::withTimeout(Context::background(), 0ms);
    auto out = support::returnsWithin(60s, [&] { return listener->wait(late, 60s); });
    EXPECT_EQ(out.end, signin::Listener::End::Cancelled);
}

TEST_F(ListenerTest, CancelEndsAWaitFromAnotherThread) {
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        listener->cancel();
    });
    EXPECT_EQ(listener->wait(Context::background(), 60s).end, signin::Listener::End::Cancelled);
    t.join();
}

TEST_F(ListenerTest, ClosedServerNoLongerAnswers) {
    listener->close();
    listener->close();  // twice is harmless
    http::Request rq;
    rq.url = base + "/?code=x";
    // A closed listener gives a transport error, not a 404 page, and the wait below ends as
    // cancelled instead of using up its 10s.
    EXPECT_FALSE(client.send(Context::background(), rq));
    EXPECT_EQ(listener->wait(Context::background(), 10s).end, signin::Listener::End::Cancelled);
}

TEST(Listener, JudgeThatThrowsGivesA500AndTheServerGoesOn) {
    std::atomic<int> calls{0};
    auto l = signin::Listener::open([&](const signin::Visit& v) -> signin::Page {
        // The first call sees 0 and throws, later calls see 1 or more and judge normally. The
        // count is atomic because the judge answers while the test's thread is blocked in the
        // client.
        if (calls++ == 0) throw std::runtime_error("boom");
        return judge(v);
    });
    ASSERT_TRUE(l);
    http::Client c{loopbackOptions()};
    std::string base = "http://127.0.0.1:" + std::to_string((*l)->port());
    auto r1 = c.get(Context::background(), base + "/?code=a");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 500);
    auto r2 = c.get(Context::background(), base + "/?code=b");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 200);
    // The visit with code "a" ended in the exception and was not kept, so "b" is the first one
    // handed over.
    EXPECT_EQ((*l)->wait(Context::background(), 10s).visit.value("code"), "b");
}

}  // namespace
