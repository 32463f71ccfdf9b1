// Token lifetimes and renewal, and the JSON-RPC answers the link has to read.
#include <cmath>

#include "clinic_fixture.h"

namespace {

using clinictest::ClinicTest;
using tess::Json;
using ::testing::ElementsAre;

using clinictest::kOwnerLine;
// 315,360,000 seconds, counted in 365-day years. The LL suffix makes the whole product 64-bit.
constexpr int64_t kTenYears = 10LL * 365 * 24 * 3600;

// The stored expiry is the lifetime less 60 seconds, and it lies at least 60 seconds and at most
// ten years less 60 seconds ahead.
TEST_F(ClinicTest, TokenLifetimeBecomesAnExpiry) {
    struct Case {
        const char* name;
        Json expiresIn;  // null: the answer has no expires_in
        // Seconds from the moment of sign-in to the stored expiry.
        int64_t ahead;
    };
    // 121 gives 121 - 60 = 61, while 120, 30, 0 and -5 all end at the floor of 60. A missing or
    // non-numeric value counts as an hour, hence 3540. Two to the 63rd is one more than int64_t
    // can hold, so it must be capped before any conversion to a signed number.
    const Case cases[] = {
        {"an hour", 3600, 3540},
        {"fraction dropped", 3600.9, 3540},
        {"just over two minutes", 121, 61},
        {"two minutes", 120, 60},
        {"half a minute", 30, 60},
        {"zero", 0, 60},
        {"negative", -5, 60},
        {"missing", nullptr, 3540},
        {"text", "abc", 3540},
        {"huge", 1e30, kTenYears - 60},
        {"two to the 63rd", Json(uint64_t(1) << 63), kTenYears - 60},
    };
    for (const auto& c : cases) {
        // A null case asks the fake to leave the field out, which is not the same as sending a
        // null.
        Json token = c.expiresIn.is_null() ? Json{{"omit_expires", true}} : Json{{"expires_in", c.expiresIn}};
        start(Json{{"token", token}});
        ASSERT_EQ(signIn(), kOwnerLine) << c.name;
        auto saved = link->Saved();
        // The exact comparison works because the test holds the clock still during the sign-in.
        EXPECT_EQ(saved.AccessExpires.sec - clock.sec, c.ahead) << c.name;
        EXPECT_THAT(fake->problems(), ::testing::IsEmpty()) << c.name;
    }
}

// The first round's renewal answer brings no refresh token, so the old one must survive; the
// second round's brings a new one, which must take its place.
TEST_F(ClinicTest, RenewalKeepsOrReplacesTheRefreshToken) {
    for (bool rotate : {false, true}) {
        start(Json::object());
        ASSERT_EQ(signIn(), kOwnerLine);
        const auto before = link->Saved();
        // Written after the sign-in, so that it shapes the renewal answer and leaves the first
        // token exchange as it was.
        fake->write(Json{{"token", rotate ? Json{{"rotate", true}} : Json{{"no_refresh", true}}}});
        // The token expires 3540 seconds after sign-in, so 3541 is one second too late.
        advance(3541);  // past the access token and the 15-minute window
        auto r = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
        ASSERT_TRUE(r) << r.error().text;
        const auto after = link->Saved();
        EXPECT_NE(after.Access, before.Access);
        if (rotate)
            EXPECT_NE(after.Refresh, before.Refresh);
        else
            EXPECT_EQ(after.Refresh, before.Refresh);
        auto refreshes = fake->to("/oauth/token");
        // One request is the code exchange of the sign-in and the other is the renewal, so index 1
        // below is the renewal.
        ASSERT_EQ(refreshes.size(), 2u);
        // Even when the token is replaced, the renewal has to be asked for with the old one.
        EXPECT_EQ(clinictest::FakeClinic::formValue(refreshes[1], "refresh_token"), before.Refresh);
        EXPECT_EQ(clinictest::FakeClinic::formValue(refreshes[1], "client_id"), before.ClientID);
        EXPECT_THAT(fake->problems(), ::testing::IsEmpty());
    }
}

// Whoever comes second must find the token the first caller fetched. A second renewal would show
// up in the count at the end.
TEST_F(ClinicTest, TwoCallersMeetingOneExpiredTokenRenewOnce) {
    start(Json{{"token", {{"expires_in", 30}}}});
    ASSERT_EQ(signIn(), kOwnerLine);
    // The renewal is slow, so both calls are sure to meet the same stale token.
    fake->write(Json{{"token", {{"expires_in", 30}, {"wait_ms", 300}}}});
    // A lifetime of 30 is stored as 60 seconds ahead, so 61 is just past it. The renewed token
    // again gets 60 seconds, so it is still good when the second caller looks.
    advance(61);
    tess::Result<std::string> a, b;
    // The threads write to separate results, and these are read after both joins, so no lock is
    // needed.
    std::thread t1([&] { a = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}}); });
    std::thread t2([&] { b = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b) << (a ? "" : a.error().text) << " / " << (b ? "" : b.error().text);
    int renewals = 0;
    // The sign-in used this address too, with another grant type, so the requests are filtered
    // before counting.
    for (auto& r : fake->to("/oauth/token"))
        if (clinictest::FakeClinic::formValue(r, "grant_type") == "refresh_token") renewals++;
    EXPECT_EQ(renewals, 1);
    EXPECT_THAT(fake->problems(), ::testing::IsEmpty());
}

TEST_F(ClinicTest, RefusedTokenIsRenewedOnceThenTheLinkIsForgotten) {
    ASSERT_EQ(signIn(), kOwnerLine);
    // One 401: renewed and answered.
    fake->reset();
    // The log was cleared after the sign-in, so the order below holds just what this one call
    // sent.
    fake->write(Json{{"mcp", {{"unauthorized_once", true}}}});
    auto ok = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_THAT(fake->order(),
                ElementsAre("POST /mcp queue_today", "POST /oauth/token refresh_token", "POST /mcp queue_today"));

    // Always 401: renewed once, refused again, then forgotten with both tokens revoked.
    fake->reset();
    fake->write(Json{{"mcp", {{"unauthorized_always", true}}}});
    auto r = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The clinic sign-in is no longer valid. Connect again.");
    // The second 401 ends the attempt: there is no further renewal, and the two revocations follow
    // at once.
    EXPECT_THAT(fake->order(), ElementsAre("POST /mcp queue_today", "POST /oauth/token refresh_token",
                                           "POST /mcp queue_today", "POST /oauth/revoke", "POST /oauth/revoke"));
    auto mcp = fake->to("/mcp");
    ASSERT_EQ(mcp.size(), 2u);
    // The repeated tool call is a new JSON-RPC request with a higher id, not the first one sent
    // again.
    EXPECT_LT(mcp[0]["body"]["id"].get<int>(), mcp[1]["body"]["id"].get<int>());
    EXPECT_EQ(link->View().Status, "refused");
    EXPECT_FALSE(link->View().Linked);
    EXPECT_THAT(fake->problems(), ::testing::IsEmpty());
}

TEST_F(ClinicTest, AnswersOfTheToolServer) {
    ASSERT_EQ(signIn(), kOwnerLine);
    struct Case {
        const char* name;
        Json mcp;
        bool ok;
        std::string text;
    };
    // The event stream must give the same text as the plain answer. When an answer carries both an
    // error and a result, the error wins.
    const Case cases[] = {
        {"plain", Json::object(), true, "queue_today answered\narguments {\"shop\": \"12\"}"},
        {"event stream", {{"event_stream", true}}, true, "queue_today answered\narguments {\"shop\": \"12\"}"},
        {"error beside result", {{"both", true}}, false, "both members present"},
        {"server error page", {{"status", 500}}, false, "The clinic server did not answer properly (HTTP 500)."},
    };
    for (const auto& c : cases) {
        fake->write(Json{{"mcp", c.mcp}});
        auto r = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
        EXPECT_EQ(bool(r), c.ok) << c.name;
        // One comparison serves both outcomes: the answer on success, the error text on failure.
        EXPECT_EQ(r ? *r : r.error().text, c.text) << c.name;
    }
    // A tool that reports failure, and a result with nothing to read.
    fake->write(Json{{"call", {{"is_error", "Stock is not set up"}}}});
    auto r = link->Call(tess::Context::background(), "sales_summary", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Stock is not set up");
    // A failure without any content still needs words for the caller, so a fixed sentence stands
    // in.
    fake->write(Json{{"results", {{"sales_summary", {{"content", Json::array()}, {"isError", true}}}}}});
    r = link->Call(tess::Context::background(), "sales_summary", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the clinic tool failed");
    // An image item has no text to pass on. The call still succeeds, with an empty string.
    fake->write(Json{{"results", {{"sales_summary", {{"content", Json::array({{{"type", "image"}}})}}}}}});
    r = link->Call(tess::Context::background(), "sales_summary", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_THAT(fake->problems(), ::testing::IsEmpty());
}

TEST_F(ClinicTest, TokenEndpointFailuresAtSignIn) {
    struct Case {
        const char* name;
        Json token;
        std::string line;
    };
    // The line uses the best detail at hand: the bare status for the 302, which is not followed,
    // the error code for the 429, and the description for invalid_grant. A reply without an access
    // token is a failure as well.
    const Case cases[] = {
        {"redirect", {{"status", 302}}, "The clinic server refused: HTTP 302"},
        {"rate limit", {{"status", 429}, {"body", {{"error", "slow_down"}}}}, "The clinic server refused: slow_down"},
        {"refused code",
         {{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "Code expired"}}}},
         "The clinic sign-in was not accepted: Code expired"},
        {"no access token", {{"no_access", true}}, "no token for you"},
    };
    for (const auto& c : cases) {
        start(Json{{"token", c.token}});
        EXPECT_EQ(signIn(), c.line) << c.name;
        auto v = link->View();
        EXPECT_EQ(v.Status, "refused") << c.name;
        EXPECT_EQ(v.Message, c.line) << c.name;
        EXPECT_FALSE(v.Linked) << c.name;
        // Without a token the sign-in stops before whoami, so the tool server sees no request.
        EXPECT_TRUE(fake->to("/mcp").empty()) << c.name;
    }
}

}  // namespace
