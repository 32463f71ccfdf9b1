// Drive over TLS against the fake Google of tests/fakes with a test CA: a redirect from 127.0.0.1 to
// localhost is followed over https, and the token never goes with it.
#include <gtest/gtest.h>

#include "fakes/fake_google_process.h"
#include "fakes/test_ca.h"
#include "files/fake_google.h"
#include "files/gdrive.h"
#include "shell/settings.h"
#include "shell/tempdir.h"

using namespace tess;

namespace {

struct DriveTLS : ::testing::Test {
    TempDir tmp;
    fakes::TestCA ca;
    std::unique_ptr<fakes::GoogleProcess> g;

    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", tmp.path.c_str(), 1);
        updateSettings([](Settings& s) { s.Lang = "en"; });
        ASSERT_TRUE(ca.make(tmp.path)) << "openssl could not make the test certificates";
        g = std::make_unique<fakes::GoogleProcess>(ca.cert, ca.key, ca.ca);
        ASSERT_GT(g->port, 0);
        ASSERT_TRUE(g->script({{"refresh_tokens", {"rt-0"}},
                               {"access_tokens", {"at-0"}},
                               {"files", Json::array({{{"id", "a1"}, {"name", "A.txt"}, {"content", "a"}}})}}));
        ASSERT_TRUE(saveSignedIn(tmp / "drive.dat", "rt-0", "at-0"));
    }
    void TearDown() override { resetSettingsForTest(); }

    std::unique_ptr<Drive> drive(const std::string& caFile) {
        Drive::Options o;
        o.file = tmp / "drive.dat";
        o.tempDir = tmp / "drive-tmp";
        o.endpoints = endpointsAt(g->origin());
        o.caFile = caFile;
        return std::make_unique<Drive>(std::move(o));
    }
    // The host each listing request was sent to, with whether it carried the token.
    std::vector<std::pair<std::string, bool>> listings() {
        std::vector<std::pair<std::string, bool>> out;
        for (auto& r : g->requests("/drive/v3/files")) {
            std::string host = r["headers"].value("host", "");
            out.emplace_back(host.substr(0, host.rfind(':')), r["headers"].contains("authorization"));
        }
        return out;
    }
};

TEST_F(DriveTLS, TheSystemStoreStaysTheDefault) {
    auto r = drive("")->List(Context::background(), "", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Cannot reach Google. Check the internet connection.");
    EXPECT_TRUE(g->requests("/drive/v3/files").empty());
}

TEST_F(DriveTLS, RedirectToAnotherHostIsFollowedWithoutTheToken) {
    auto d = drive(ca.ca);
    auto direct = d->List(Context::background(), "", 10);
    ASSERT_TRUE(direct) << direct.error().text;
    ASSERT_EQ(direct->size(), 1u);
    using Hops = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(listings(), (Hops{{"127.0.0.1", true}}));

    g->reset();
    ASSERT_TRUE(g->script({{"refresh_tokens", {"rt-0"}},
                           {"access_tokens", {"at-0"}},
                           {"redirect", {{"path_prefix", "/drive/v3/files"}, {"to", g->origin("localhost")}}}}));
    auto moved = d->List(Context::background(), "", 10);
    ASSERT_FALSE(moved);
    // localhost got no token, so it refused; the one retry after a fresh token went the same way.
    EXPECT_EQ(moved.error().text, "Google did not accept the sign-in. Connect Google Drive again.");
    EXPECT_EQ(listings(), (Hops{{"127.0.0.1", true}, {"localhost", false}, {"127.0.0.1", true}, {"localhost", false}}));
    EXPECT_EQ(g->state().value("refreshes", 0), 1);
}

}  // namespace
