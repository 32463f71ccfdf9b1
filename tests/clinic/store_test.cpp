// The link's saved file, its view and the platform address.
#include "clinic_fixture.h"
#include "os/secure.h"
#include "support/sealed_env.h"

namespace {

// The namespace-scope initializer registers the environment before RUN_ALL_TESTS runs, which is
// when GoogleTest needs to know of it. GoogleTest takes ownership and deletes the object, so it
// must not be freed here. Nothing reads the variable; it exists so that the call runs.
[[maybe_unused]] ::testing::Environment* const sealed =
    ::testing::AddGlobalTestEnvironment(new support::SealedNetworkEnv("the clinic tests"));

using clinictest::ClinicTest;
using tess::Json;

TEST_F(ClinicTest, FirstStartShowsNoLink) {
    Json v = tess::toJson(link->View());
    // The whole text is compared, so this also pins the key order and the absence of a "shop" key
    // while no shop is current.
    EXPECT_EQ(tess::encodeJSON(v),
              "{\"status\":\"off\",\"message\":\"\",\"linked\":false,\"ready\":false,\"email\":\"\","
              "\"shops\":[],\"tools\":0,\"server\":\"" +
                  fake->base() + "\"}");
    EXPECT_FALSE(link->Ready());
    EXPECT_EQ(link->Verify(tess::Context::background(), false), "Not connected.");
    link->Start(tess::Context::background());
    EXPECT_EQ(link->View().Status, "off");
    // With no saved link, both Verify and Start return before they contact the platform.
    EXPECT_TRUE(fake->requests().empty());
}

// A refresh token alone counts as linked. The record holds no access token, so the status stays at
// "checking" until Start has asked the platform.
TEST_F(ClinicTest, SavedRefreshTokenChecksUntilStarted) {
    tess::ClinicSaved s;
    s.Refresh = "rt_unknown";
    ASSERT_TRUE(tess::saveSecret(datFile(), s));
    reopen();
    auto v = link->View();
    EXPECT_EQ(v.Status, "checking");
    EXPECT_TRUE(v.Linked);
    EXPECT_FALSE(v.Ready);
    EXPECT_TRUE(fake->requests().empty()) << "nothing is sent before Start";
    // The platform does not know the token: the link is forgotten, and the status says so.
    link->Start(tess::Context::background());
    // v is a copy taken before Start, so it must be fetched again to show the outcome.
    v = link->View();
    EXPECT_EQ(v.Status, "refused");
    EXPECT_EQ(v.Message, "The clinic sign-in is no longer valid. Connect again.");
    EXPECT_FALSE(v.Linked);
    EXPECT_TRUE(link->Saved().Refresh.empty());
}

TEST_F(ClinicTest, UnreadableFileGivesAnEmptyLink) {
    // The text has the same TSDP1 prefix as a real file, so a look at the prefix alone would
    // accept it. The temporary stream closes at the end of the statement, which writes the bytes
    // out before the link is reopened.
    std::ofstream(datFile()) << "TSDP1 not a protected blob";
    reopen();
    EXPECT_EQ(link->View().Status, "off");
    EXPECT_FALSE(link->View().Linked);
}

TEST_F(ClinicTest, FileIsProtectedAndKeepsItsKeyOrder) {
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · owner");
    std::ifstream in(datFile(), std::ios::binary);
    // The empty braces become the end-of-stream iterator, so the whole file is read, and binary
    // mode keeps its bytes unchanged.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(bytes.starts_with("TSDP1"));
    EXPECT_EQ(bytes.find("rt_"), std::string::npos) << "a token is readable in the file";
    auto plain = tess::unprotect(bytes);
    ASSERT_TRUE(plain);
    auto j = tess::parseJSON(*plain);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    // "client_id" before "access" is not alphabetical, so a map that sorts its keys would fail
    // here.
    EXPECT_THAT(keys, ::testing::ElementsAre("client_id", "access", "refresh", "access_expires", "email", "shops",
                                             "tools", "verified_at"));
    EXPECT_EQ((*j)["verified_at"], "2027-01-15T08:00:00Z");
    // An hour's token is stored with 60 seconds taken off: 08:00:00 plus 3540 seconds is 08:59:00.
    EXPECT_EQ((*j)["access_expires"], "2027-01-15T08:59:00Z");
    // The next start reads it back whole.
    reopen();
    // A link read from the file is not ready at once, even though it was verified before it was
    // saved.
    EXPECT_EQ(link->View().Status, "checking");
    EXPECT_EQ(link->Saved().Email, "owner@clinic.test");
    EXPECT_EQ(link->Saved().Tools.size(), 3u);
}

TEST_F(ClinicTest, ViewListsAllowedShopsAndTheCurrentWhateverItsRole) {
    tess::ClinicSaved s;
    s.Refresh = "r";
    s.Email = "a@b.c";
    // The values run id, code, name, role name, owner, manager, current. Shop 7 is current but
    // held as staff; 12 and 15 are managed or owned but not current.
    s.Shops = {{7, "CNX02", "North Dental", "Staff", false, false, true},
               {12, "BKK01", "Siam Smile", "Manager", false, true, false},
               {15, "HKT03", "Phuket", "Owner", true, false, false}};
    ASSERT_TRUE(tess::saveSecret(datFile(), s));
    reopen();
    Json v = tess::toJson(link->View());
    ASSERT_TRUE(v.contains("shop"));
    EXPECT_EQ(v["shop"]["id"], 7);
    std::vector<std::string> keys;
    for (auto it = v["shop"].begin(); it != v["shop"].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "code", "name", "role_name", "is_owner", "is_manager", "current"));
    // Shop 7 drops out of the list because it is neither owned nor managed, yet it still fills
    // "shop" above.
    ASSERT_EQ(v["shops"].size(), 2u);
    EXPECT_EQ(v["shops"][0]["id"], 12);
    EXPECT_EQ(v["shops"][1]["id"], 15);
    // "ready" needs the status too: this link has not been verified.
    EXPECT_FALSE(v["ready"].get<bool>());
}

TEST_F(ClinicTest, ServerAddressIsTrimmedAndChecked) {
    struct Case {
        std::string base;
        bool ok;
    };
    const Case cases[] = {
        {fake->base(), true},
        {fake->base() + "/", true},
        {"  " + fake->base() + "// ", true},
        {"http://localhost:" + std::to_string(fake->port), true},
        {"http://10.0.0.5:" + std::to_string(fake->port), false},
        {"ftp://127.0.0.1:" + std::to_string(fake->port), false},
        {"http://", false},
    };
    for (const auto& c : cases) {
        ::setenv("QUENBROOK_CLINIC_SERVER", c.base.c_str(), 1);
        auto run = connectAsync();
        if (c.ok) {
            // The registration reached the platform; the sign-in then waits for the browser.
            EXPECT_FALSE(signInAddress().empty()) << c.base;
            // Nobody completes this sign-in, so it has to be cancelled before the wait below can
            // return promptly.
            link->CancelConnect();
            EXPECT_EQ(run->wait(), "Cancelled.") << c.base;
        } else {
            EXPECT_EQ(run->wait(), "The clinic server address is not valid.") << c.base;
            EXPECT_EQ(link->View().Status, "refused") << c.base;
        }
    }
}

TEST_F(ClinicTest, ReadyOnlyWhenReadyAndLinked) {
    EXPECT_FALSE(link->Ready());
    ASSERT_EQ(signIn(), "Connected · Siam Smile Clinic (BKK01) · owner");
    EXPECT_TRUE(link->Ready());
    EXPECT_TRUE(link->View().Ready);
    fake->write(Json{{"mcp", {{"status", 500}}}});
    // The sign-in has just verified the link, so without the forced check the recent result would
    // be reused and the 500 would not be met.
    link->Verify(tess::Context::background(), true);
    EXPECT_EQ(link->View().Status, "failed");
    EXPECT_FALSE(link->Ready());
    // A server error costs the link its readiness but not its tokens.
    EXPECT_TRUE(link->View().Linked);
}

}  // namespace
