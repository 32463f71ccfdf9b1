// Verification and the owner-or-manager rule, the shop switch, and the tools the assistant sees.
#include <future>

#include "clinic_fixture.h"
#include "os/secure.h"

namespace {

using clinictest::ClinicTest;
using clinictest::FakeClinic;
using tess::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using clinictest::kOwnerLine;
const std::string kOwnerOnly = "Only the owner or a manager of the clinic can connect it.";

TEST_F(ClinicTest, OwnerIsReadyAtOnce) {
    ASSERT_EQ(signIn(), kOwnerLine);
    // The role is checked by whoami before the tool list is fetched, so an account that is turned
    // down costs no tools/list request.
    EXPECT_THAT(fake->order(),
                ElementsAre("POST /oauth/register", "GET /oauth/authorize", "POST /oauth/token authorization_code",
                            "POST /mcp whoami", "POST /mcp tools/list"));
    auto v = link->View();
    EXPECT_EQ(v.Status, "ready");
    EXPECT_EQ(v.Message, "");
    EXPECT_EQ(v.Email, "owner@clinic.test");
    // This has to stop the test on failure, because the next check reads through v.Shop.
    ASSERT_TRUE(v.Shop);
    EXPECT_EQ(v.Shop->Code, "BKK01");
    EXPECT_EQ(v.Tools, 3);
    EXPECT_EQ(link->ShopLabel(), std::make_pair(std::string("Siam Smile Clinic"), std::string("BKK01")));
    EXPECT_THAT(fake->problems(), IsEmpty());
}

// The account is staff where the platform currently serves it but manager of shop 12, so the link
// moves there by itself during the sign-in.
TEST_F(ClinicTest, StaffOfTheServedClinicIsSwitchedToTheManagedOne) {
    start(Json{{"preset", "staff_switch"}});
    EXPECT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · manager");
    // whoami runs a second time because the role is judged by what the platform reports after the
    // switch, not by the switch having been sent.
    EXPECT_THAT(fake->order(),
                ElementsAre("POST /oauth/register", "GET /oauth/authorize", "POST /oauth/token authorization_code",
                            "POST /mcp whoami", "POST /mcp switch_shop", "POST /mcp whoami", "POST /mcp tools/list"));
    // Index 0 is the first whoami, so index 1 is the switch. The shop id travels as the string
    // "12", not as a number.
    auto sw = fake->to("/mcp")[1]["body"]["params"];
    EXPECT_EQ(tess::encodeJSON(sw), "{\"arguments\":{\"shop\":\"12\"},\"name\":\"switch_shop\"}");
    EXPECT_EQ(link->View().Status, "ready");
    EXPECT_THAT(fake->problems(), IsEmpty());
}

// The switch leaves the served clinic as it was, so the second whoami still reports a staff role.
// The link gives up after that one try instead of switching again.
TEST_F(ClinicTest, ThePlatformKeepsServingAnUnsuitableClinic) {
    start(Json{{"preset", "staff_switch"}, {"switch_moves", false}});
    EXPECT_EQ(signIn(), kOwnerOnly);
    EXPECT_THAT(fake->order(),
                ElementsAre("POST /oauth/register", "GET /oauth/authorize", "POST /oauth/token authorization_code",
                            "POST /mcp whoami", "POST /mcp switch_shop", "POST /mcp whoami", "POST /oauth/revoke",
                            "POST /oauth/revoke"));
    EXPECT_EQ(link->View().Status, "refused");
}

TEST_F(ClinicTest, StaffOnlyIsRefusedAndBothTokensRevoked) {
    start(Json{{"preset", "staff_only"}});
    // A sign-in that first verifies fine, so the link has tokens to lose.
    EXPECT_EQ(signIn(), kOwnerOnly);
    auto v = link->View();
    EXPECT_EQ(v.Status, "refused");
    EXPECT_EQ(v.Message, kOwnerOnly);
    EXPECT_FALSE(v.Linked);
    // The file holds an empty record.
    tess::Json saved;
    // The file is overwritten rather than removed, so loading it must succeed. Reading it as plain
    // Json shows the stored values themselves.
    ASSERT_TRUE(tess::loadSecret(datFile(), saved));
    EXPECT_EQ(saved["refresh"], "");
    EXPECT_EQ(saved["access"], "");
    EXPECT_EQ(saved["client_id"], "");
    // Both tokens are revoked, each in a request of its own, and the order of the two is part of
    // the rule.
    auto revokes = fake->to("/oauth/revoke");
    ASSERT_EQ(revokes.size(), 2u);
    EXPECT_TRUE(FakeClinic::formValue(revokes[0], "token").starts_with("rt_")) << "the refresh token goes first";
    EXPECT_TRUE(FakeClinic::formValue(revokes[1], "token").starts_with("at_"));
    EXPECT_TRUE(FakeClinic::formValue(revokes[0], "client_id").starts_with("cl_"));
    // The platform's own state is asked for, since a revocation that was sent need not have
    // worked.
    Json state = fake->get("/_fake/state");
    EXPECT_THAT(state["refresh"], IsEmpty()) << "the platform still holds a live refresh token";
    // A verification without a link keeps the refusal on show.
    EXPECT_EQ(link->Verify(tess::Context::background(), true), "Not connected.");
    // Verify returns "Not connected." to its caller but leaves the status alone; turning it to
    // "off" would hide why the link was lost.
    EXPECT_EQ(link->View().Status, "refused");
}

// The platform's wording decides both the sentence shown and whether the link is dropped
// ("refused") or kept ("failed").
TEST_F(ClinicTest, PlatformReasonsBecomeSentences) {
    struct Case {
        const char* name;
        Json whoami;
        std::string line, status;
    };
    // Letter case does not matter, as "SHOP SUSPENDED by support" shows. "Clinic expired" by
    // itself is read as a sign-in that ran out, while the longer "Clinic Expired — renew the plan"
    // is read as the clinic's own expiry. An empty reason falls back to the suspended sentence.
    // Code -32601 is JSON-RPC's "method not found", so it says nothing about the user's rights and
    // must not drop the link.
    const Case cases[] = {
        {"suspended",
         {{"is_error", "Shop suspended"}},
         "The clinic is suspended or has expired, or your access to it was removed.",
         "refused"},
        {"suspended in capitals",
         {{"is_error", "SHOP SUSPENDED by support"}},
         "The clinic is suspended or has expired, or your access to it was removed.",
         "refused"},
        {"expired with a dash",
         {{"is_error", "Clinic Expired — renew the plan"}},
         "The clinic is suspended or has expired, or your access to it was removed.",
         "refused"},
        {"password",
         {{"is_error", "Your PASSWORD was changed"}},
         "The clinic password was changed. Connect again.",
         "refused"},
        {"expired alone",
         {{"is_error", "Clinic expired"}},
         "The clinic sign-in is no longer valid. Connect again.",
         "refused"},
        {"no text",
         {{"is_error", ""}},
         "The clinic is suspended or has expired, or your access to it was removed.",
         "refused"},
        {"no whoami tool",
         {{"rpc_error", {{"code", -32601}, {"message", "unknown tool: whoami"}}}},
         "The clinic server cannot confirm owner/manager rights yet (it needs the update that adds this check).",
         "failed"},
        {"no e-mail", {{"no_email", true}}, "Unexpected reply from the clinic server.", "failed"},
    };
    for (const auto& c : cases) {
        // A fresh start for each case keeps the revocations of one from being counted in the next.
        start(Json{{"whoami", c.whoami}});
        EXPECT_EQ(signIn(), c.line) << c.name;
        auto v = link->View();
        EXPECT_EQ(v.Status, c.status) << c.name;
        EXPECT_EQ(v.Message, c.line) << c.name;
        // Refusals forget the link; failures keep it for the next try.
        EXPECT_EQ(v.Linked, c.status == "failed") << c.name;
        EXPECT_EQ(fake->to("/oauth/revoke").size(), c.status == "refused" ? 2u : 0u) << c.name;
    }
}

TEST_F(ClinicTest, CatalogLinesLeaveOutHiddenTools) {
    ASSERT_EQ(signIn(), kOwnerLine);
    EXPECT_TRUE(link->HasTools());
    // Each line is the name with a clinic_ prefix, the arguments with the required ones marked,
    // and the description. A long description is cut to 150 characters and an ellipsis.
    EXPECT_EQ(link->Catalog(),
              "clinic_queue_today {\"shop\" (required)}   Patients waiting in today's queue.\n"
              "clinic_appointments {\"from\", \"shop\" (required), \"to\"}   Appointments between two dates. Dates are "
              "YYYY-MM-DD.\n"
              "clinic_sales_summary {}   " +
                  std::string(150, 'S') + "…");
    // The hidden tools get the same answer as "nope", which does not exist, so the reply does not
    // give away that they are there.
    for (const char* hidden : {"whoami", "list_tools", "switch_shop", "list_my_shops", "nope"}) {
        auto r = link->Call(tess::Context::background(), hidden, Json::object());
        ASSERT_FALSE(r) << hidden;
        // The names listed here lack the clinic_ prefix of the catalog, matching the form that
        // Call takes.
        EXPECT_EQ(r.error().text, std::string("there is no clinic tool named ") + hidden +
                                      ". Available: queue_today, appointments, sales_summary");
    }
    // The two requests are whoami and tools/list from the sign-in.
    EXPECT_EQ(fake->to("/mcp").size(), 2u) << "refused names reach nothing";
}

TEST_F(ClinicTest, RecentVerificationIsNotRepeatedUnlessForced) {
    ASSERT_EQ(signIn(), kOwnerLine);
    const size_t before = fake->requests().size();
    // 600 seconds is inside the 15-minute window of 900, so the plain check below answers from the
    // last result.
    advance(600);
    EXPECT_EQ(link->Verify(tess::Context::background(), false), kOwnerLine);
    EXPECT_EQ(fake->requests().size(), before);
    EXPECT_EQ(link->Verify(tess::Context::background(), true), kOwnerLine);
    auto order = fake->order();
    // The first entries belong to the sign-in, so the comparison starts at the count taken before.
    EXPECT_THAT(std::vector<std::string>(order.begin() + before, order.end()),
                ElementsAre("POST /mcp whoami", "POST /mcp tools/list"));
    // Past the window a plain verification asks again, without the tool list it already has.
    advance(901);
    // The forced check restarted the window, so its age is now 901 seconds. In total 1501 seconds
    // have passed since sign-in, less than the token's 3540, so no renewal mixes into the log.
    EXPECT_EQ(link->Verify(tess::Context::background(), false), kOwnerLine);
    order = fake->order();
    EXPECT_EQ(order.back(), "POST /mcp whoami");
    // A successful check moves the time forward, which opens the next window from now.
    EXPECT_EQ(link->Saved().VerifiedAt.sec, clock.sec);
}

// The role check has already passed when the tool list turns out malformed, so the verification
// still succeeds and the three saved tools stay in use.
TEST_F(ClinicTest, FailedToolListKeepsTheSavedOne) {
    ASSERT_EQ(signIn(), kOwnerLine);
    fake->write(Json{{"tools", "not a list"}});
    EXPECT_EQ(link->Verify(tess::Context::background(), true), kOwnerLine);
    EXPECT_EQ(link->View().Tools, 3);
}

TEST_F(ClinicTest, UnreachableLinkIsRetriedByEveryCall) {
    ASSERT_EQ(signIn(), kOwnerLine);
    fake->write(Json{{"mcp", {{"status", 500}}}});
    const std::string why = "The clinic server did not answer properly (HTTP 500).";
    EXPECT_EQ(link->Verify(tess::Context::background(), true), why);
    EXPECT_EQ(link->View().Status, "failed");
    // This counts every post to /mcp so far, the tools/list of the sign-in included, so the check
    // below compares the difference.
    const size_t whoamis = fake->to("/mcp").size();
    auto r = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, why);
    EXPECT_EQ(fake->to("/mcp").size(), whoamis + 1) << "the call verified again first, and sent no tool call";
    // Back up: the next call verifies and runs the tool.
    fake->write(Json::object());
    // No explicit Verify is needed after an outage: a call on a failed link verifies it first and
    // then goes on to the tool.
    r = link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(link->View().Status, "ready");
}

TEST_F(ClinicTest, ToolCallsDoNotWaitForARunningVerification) {
    ASSERT_EQ(signIn(), kOwnerLine);
    // Two files coordinate the test and the fake: the fake creates the name ending in ".waiting"
    // once whoami has arrived, and holds its answer until the gate file itself exists.
    const std::string gate = tmp / "whoami-go";
    fake->write(Json{{"whoami", {{"hold", gate}}}});
    auto verifying = std::async(std::launch::async, [&] { return link->Verify(tess::Context::background(), true); });
    bool held = false;
    // 6000 rounds of 10 milliseconds allow about a minute for whoami to arrive.
    for (int i = 0; i < 6000 && !(held = std::filesystem::exists(gate + ".waiting")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held) << "the verification never asked whoami";

    // While the platform holds the verification, a tool call goes on from the last good one.
    auto call = std::async(std::launch::async, [&] {
        return link->Call(tess::Context::background(), "queue_today", Json{{"shop", "12"}});
    });
    // The wait has a limit and does not fetch the result, so a call stuck behind the verification
    // is noticed instead of hanging the test.
    bool answered = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The gate must open before the next assertion can leave the test. Futures from std::async
    // block in their destructors until the work is done, so leaving earlier would wait on a whoami
    // that is still held.
    std::ofstream(gate).close();
    ASSERT_TRUE(answered) << "the tool call waited for the verification";
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->starts_with("queue_today answered")) << *r;
    EXPECT_EQ(verifying.get(), kOwnerLine);
    EXPECT_EQ(link->View().Status, "ready");
    EXPECT_THAT(fake->problems(), IsEmpty());
}

TEST_F(ClinicTest, SwitchingShops) {
    start(Json{{"preset", "two_shops"}});
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · manager");
    EXPECT_EQ(link->View().Shops.size(), 2u);
    EXPECT_EQ(link->SwitchShop(tess::Context::background(), 15), "Connected · Phuket Skin Care (HKT03) · owner");
    EXPECT_EQ(link->ShopLabel().second, "HKT03");
    const size_t before = fake->requests().size();
    // None of these ids is among the two shops on offer. They are turned down from the list the
    // link already has, which is why the request count stays the same.
    for (int64_t id : {0, 7, 16})
        EXPECT_EQ(link->SwitchShop(tess::Context::background(), id), "That shop cannot be used here.") << id;
    EXPECT_EQ(fake->requests().size(), before);
    EXPECT_THAT(fake->problems(), IsEmpty());
}

TEST_F(ClinicTest, ThaiTextsFollowTheLanguage) {
    // The language is set before the sign-in because the connected line is put into words when the
    // sign-in ends.
    tess::updateSettings([](tess::Settings& s) { s.Lang = "th"; });
    ASSERT_EQ(signIn(), "เชื่อมต่อแล้ว · Siam Smile Clinic (BKK01) · สิทธิ์เจ้าของ");
    EXPECT_EQ(tess::explainClinic("password"), "รหัสผ่านบัญชีคลินิกถูกเปลี่ยน กรุณาเชื่อมต่อใหม่");
    // The second and third arguments are the status and message to leave behind. The tool list
    // goes with the link, so the "Available" list below is empty.
    link->Disconnect(tess::Context::background(), "off", "");
    auto r = link->Call(tess::Context::background(), "queue_today", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "there is no clinic tool named queue_today. Available: ")
        << "English only, for the model";
    EXPECT_EQ(link->Verify(tess::Context::background(), true), "ยังไม่ได้เชื่อมต่อ");
}

}  // namespace
