/*
 * Runs the Google Drive connector against a fake Google server inside the test process and checks
 * its answers, its saved state and the exact requests it sends. The usual path is to write a
 * secret file, build a Drive on it, install replies in the fake, call the connector, and then read
 * the fake's request log. The file has to be written before the Drive is built, because a new
 * connector takes its client and tokens from it. Time and waiting are injected, so expiry and
 * retry delays are tested without real pauses. Server threads and background sign-ins run beside
 * the test, hence the locks, atomics and polling.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/buildinfo.h"
#include "files/fake_google.h"
#include "files/gdrive.h"
#include "net/http.h"
#include "os/secure.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/eventually.h"
#include "support/full_disk.h"
#include <fcntl.h>

using namespace std::chrono_literals;
using namespace tess;

namespace {

// A non-empty prefix before the suffix is what makes this ID pass driveClientOK; the suffix alone
// is refused.
const std::string kClient = "123-abc" + std::string(driveClientSuffix);

// The injected clock and sleep capture this fixture, so a Drive must not outlive it. As the last
// member, d is also destroyed before the members its callbacks use.
struct DriveTest : ::testing::Test {
    FakeGoogle g;
    TempDir tmp;
    // Time stands still unless a test moves it, which makes expiry checks exact. It is atomic
    // because the connector may read the clock from several threads at once, as in the parallel
    // refresh test.
    std::atomic<int64_t> nowSec{1'800'000'000};
    std::mutex waitMu;
    std::vector<int64_t> waits;  // milliseconds asked of the injected sleep
    std::unique_ptr<Drive> d;

    // The data directory is pointed at the temporary folder before the settings are touched.
    // English is fixed because the tests compare whole sentences shown to the user.
    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", tmp.path.c_str(), 1);
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    // The connector goes first, so that none is alive while the settings are being reset.
    void TearDown() override {
        d.reset();
        resetSettingsForTest();
    }
    // Builds a fresh set of options on each call, all naming the same file and folder. Two
    // connectors built from it therefore share their saved state, which the sign-in test uses to
    // prove that the state was written.
    Drive::Options options() {
        Drive::Options o;
        o.file = tmp / "drive.dat";
        o.tempDir = tmp / "drive-tmp";
        o.endpoints = endpointsAt(g.origin());
        o.now = [this] {
            Timestamp t;
            t.sec = nowSec.load();
            return t;
        };
        // Records the requested wait and returns at once, so retry delays totalling 31 seconds
        // cost nothing. False means the context has ended, which tells the caller to stop instead
        // of trying again.
        o.sleep = [this](const Ctx& ctx, std::chrono::milliseconds ms) {
            std::lock_guard lk(waitMu);
            waits.push_back(ms.count());
            return !ctx->done();
        };
        o.signinLimit = 20s;
        return o;
    }
    // A connector already signed in, its access token good for `left` more seconds.
    void connected(int64_t left = 3600, std::string access = "at-0") {
        // The secret goes to disk first and the connector is then built from it. With left at 0
        // the token has already expired and the next use needs a refresh; with the default it
        // lasts an hour. A test may call this repeatedly to start again from a known state.
        DriveSaved s;
        s.ClientID = kClient;
        s.ClientSecret = "sec";
        s.Refresh = "rt-0";
        s.Access = std::move(access);
        s.Expiry.sec = nowSec + left;
        // A fatal assertion in a helper leaves only the helper, so on failure the test goes on
        // with whatever d held before.
        ASSERT_TRUE(saveSecret(tmp / "drive.dat", s));
        // The new connector is constructed before the assignment destroys the old one, so for a
        // moment two exist on the same file.
        d = std::make_unique<Drive>(options());
    }
    // Reads the file and not the connector's memory, so a test can tell what was really saved from
    // what View() reports. If loading fails, the test is marked failed and the struct is returned
    // as it stands.
    DriveSaved saved() {
        DriveSaved s;
        EXPECT_TRUE(loadSecret(tmp / "drive.dat", s));
        return s;
    }
    // Takes the fake's lock because its server threads may be looking up routes at the same time.
    // A second call for the same path replaces the first handler.
    void route(const std::string& path, std::function<FakeGoogle::Reply(const httplib::Request&)> fn) {
        std::lock_guard lk(g.mu);
        g.api[path] = std::move(fn);
    }
    // The same JSON is returned whatever the query says, so a download request on this path would
    // get metadata too. Tests that need a different body for the download install their own route.
    void file(const std::string& id, const std::string& json) {
        route("/drive/v3/files/" + id, [json](const httplib::Request&) { return FakeGoogle::Reply{200, json, {}}; });
    }
    // A missing folder sets ec and counts as zero, so the result is the same whether the connector
    // deleted its files or removed the whole folder.
    size_t tempFiles() {
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(tmp / "drive-tmp", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            n++;
        return n;
    }
};

// The browser's part: follows the sign-in address to the loopback page.
Drive::Opener browser(std::function<void(const std::string&)> also = {}) {
    // The request follows the fake's redirect to the loopback page, so the sign-in answer has been
    // delivered before the opener returns. The result is ignored: what matters is what the
    // connector makes of it. The callback is captured by value because the opener outlives this
    // function call.
    return [also](const std::string& url) -> Status {
        http::ClientOptions o;
        // Both the fake and the sign-in page are on this machine, where a configured proxy could
        // not be relied on to reach them.
        o.useProxy = false;
        http::Client c(o);
        (void)c.get(Context::background(), url);
        if (also) also(url);
        return {};
    };
}

// ---- client, state, file ----

TEST(DriveClientID, Rule) {
    // The length limit covers the whole ID, suffix included: filling up to 200 characters passes
    // and 201 fails. The other rows show that something must stand before the suffix, that nothing
    // may follow it, that inner spaces are refused, and that dots, hyphens and underscores are
    // allowed.
    std::string suffix(driveClientSuffix);
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {{suffix, false},
                 {"1" + suffix, true},
                 {std::string(200 - suffix.size(), 'a') + suffix, true},
                 {std::string(201 - suffix.size(), 'a') + suffix, false},
                 {"12 3" + suffix, false},
                 {"123.apps.googleUserContent.com", false},
                 {"a_b-c.d" + suffix, true},
                 {"123" + suffix + "x", false}};
    for (const auto& c : cases) EXPECT_EQ(driveClientOK(c.id), c.ok) << c.id;
}

// SetClient returns an empty string on success and a sentence for the user otherwise. The refusals
// come first, so the later checks also prove that a refused call left the connection alone.
TEST_F(DriveTest, SetClientChecksKeepsAndReplaces) {
    connected();
    // Searches for part of the message, so the rest of its wording is free to change.
    EXPECT_NE(d->SetClient("nope", "s").find("It ends with \"" + std::string(driveClientSuffix) + "\"."),
              std::string::npos);
    // One secret is too long at 257 characters and the next has a tab inside it. Spaces around a
    // secret are merely trimmed, as the later call shows by storing " s2 " as "s2".
    EXPECT_EQ(d->SetClient(kClient, std::string(257, 'x')),
              "That client secret does not look right. Copy it again from Google Cloud Console.");
    EXPECT_EQ(d->SetClient(kClient, "a\tb"),
              "That client secret does not look right. Copy it again from Google Cloud Console.");
    // The same client without a secret keeps the secret and the connection.
    EXPECT_EQ(d->SetClient("  " + kClient + " ", ""), "");
    // Spaces around the ID are trimmed before it is compared with the current one. Without that,
    // this call would count as a change of client and sign the user out.
    EXPECT_TRUE(d->Connected());
    EXPECT_EQ(saved().ClientSecret, "sec");
    // Another client signs out and revokes the old refresh token in the background.
    std::string other = "999" + std::string(driveClientSuffix);
    EXPECT_EQ(d->SetClient(other, " s2 "), "");
    auto v = d->View();
    EXPECT_FALSE(v.Connected);
    EXPECT_EQ(v.ClientID, other);
    EXPECT_EQ(saved().ClientSecret, "s2");
    // The revocation runs on another thread and may reach the fake after SetClient has returned,
    // so the test polls for it first. The size check that follows also guards the access to
    // revoked[0].
    support::eventually([&] { return !g.requests("/revoke").empty(); });
    ASSERT_EQ(g.requests("/revoke").size(), 1u);
    EXPECT_EQ(g.revoked[0], "rt-0");
}

TEST_F(DriveTest, FailedSaveIsReportedAndChangesNothing) {
    connected();
    std::filesystem::remove(tmp / "drive.dat");
    // A directory at the file's path blocks writing even when the tests run as root, which
    // permission bits would not.
    std::filesystem::create_directory(tmp / "drive.dat");  // every write of the file now fails
    std::string other = "999" + std::string(driveClientSuffix);
    EXPECT_EQ(d->SetClient(other, "s2"), "The setting could not be saved on this computer.");
    // The client, the connection and the refresh token at Google all have to survive. Had the
    // token been revoked before the save was known to work, the file's old state would be useless.
    EXPECT_EQ(d->View().ClientID, kClient);
    EXPECT_TRUE(d->Connected());
    EXPECT_TRUE(g.requests("/revoke").empty());
    // Other writers leave the sentence in the view.
    d->Disconnect(Context::background());
    EXPECT_EQ(d->View().Message, "The setting could not be saved on this computer.");
}

// Disconnect clears the tokens but keeps the client, so the user can sign in again without
// entering it. An expiry that is not set must serialize as year one and not as 1970, which would
// be a real moment in time.
TEST_F(DriveTest, ZeroExpiryIsWrittenAsYearOne) {
    connected();
    d->Disconnect(Context::background());
    auto s = saved();
    EXPECT_TRUE(s.Expiry.isZero());
    EXPECT_EQ(toJson(s)["expiry"], "0001-01-01T00:00:00Z");
    // No polling is needed here: unlike SetClient, Disconnect has finished revoking by the time it
    // returns.
    EXPECT_EQ(g.revoked, std::vector<std::string>{"rt-0"});
    EXPECT_EQ(d->View().ClientID, kClient);
}

// A read that was cut short can leave a document's text behind. The constructor removes the whole
// folder, not just its contents, before anything is read.
TEST_F(DriveTest, TempFolderIsClearedAtStart) {
    std::filesystem::create_directories(tmp / "drive-tmp");
    std::ofstream(tmp / "drive-tmp/read-1.txt") << "left over";
    d = std::make_unique<Drive>(options());
    EXPECT_FALSE(std::filesystem::exists(tmp / "drive-tmp"));
}

// ---- sign-in ----

TEST_F(DriveTest, SignInHappyPath) {
    // Connecting and then disconnecting leaves a saved client ID and secret with no tokens, which
    // is the state just before a first sign-in.
    connected();
    d->Disconnect(Context::background());
    std::string authURL;
    // Connect blocks until the sign-in has ended, so authURL has been filled in when the checks
    // below read it.
    EXPECT_EQ(d->Connect(Context::background(), browser([&](const std::string& u) { authURL = u; })), "");
    auto v = d->View();
    EXPECT_TRUE(v.Connected);
    EXPECT_FALSE(v.Connecting);
    EXPECT_EQ(v.Email, "user@example.com");
    EXPECT_EQ(v.Message, "");
    // The address: sorted keys, space as "+", a redirect without a path.
    auto auth = g.requests("/o/oauth2/v2/auth");
    ASSERT_EQ(auth.size(), 1u);
    // The loopback port differs from run to run, so it is taken from the redirect the fake
    // received. With no path after it, everything behind the last colon is the port.
    std::string port = g.redirect.substr(g.redirect.rfind(':') + 1);
    // The challenge and the state are random as well and are taken from what the fake saw. All the
    // rest is compared literally, so a parameter that is added, dropped or moved fails the test.
    EXPECT_EQ(authURL, g.origin() + "/o/oauth2/v2/auth?access_type=offline&client_id=" + kClient +
                           "&code_challenge=" + g.challenge +
                           "&code_challenge_method=S256&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                           "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive+https%3A%2F%2F"
                           "www.googleapis.com%2Fauth%2Fuserinfo.email&state=" +
                           auth[0].query["state"]);
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
    // needs 43 characters.
    EXPECT_EQ(g.challenge.size(), 43u);
    EXPECT_EQ(auth[0].query["state"].size(), 32u);
    // The token exchange proved the verifier (the fake refuses a wrong one) and sent the secret.
    auto tok = g.requests("/token");
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0].header("user-agent"), "TessarineAI-Windows/" + std::string(appVersion));
    EXPECT_NE(tok[0].body.find("client_secret=sec"), std::string::npos);
    EXPECT_EQ(tok[0].body.find("code_verifier=") != std::string::npos, true);
    auto s = saved();
    EXPECT_EQ(s.Refresh, "rt-signin");
    EXPECT_EQ(s.Access, "at-signin");
    // The expiry is counted from the injected clock, so the sum is exact and does not depend on
    // how long the test took.
    EXPECT_EQ(s.Expiry.sec, nowSec + 3600);
    // A new connector reads the same state back.
    Drive again(options());
    // View() on a second connector can only know the email from the file, which proves the sign-in
    // saved it along with the tokens.
    EXPECT_TRUE(again.View().Connected);
    EXPECT_EQ(again.View().Email, "user@example.com");
}

// The two kinds of failure differ in what must be cleaned up. A refusal or server error on
// Google's page comes before any token exists, so nothing is revoked. A missing Drive permission
// or a disabled API shows up only after the token exchange, and the grant just obtained has to be
// revoked.
TEST_F(DriveTest, SignInEndings) {
    struct Case {
        std::string mode, scope;
        int aboutStatus;
        std::string result, stored;
        bool revokes;
    } cases[] = {
        {"denied", "", 200, "Sign-in was cancelled.", "", false},
        {"server_error", "", 200, "Google sign-in did not complete.", "Google sign-in did not complete.", false},
        {"ok", "https://www.googleapis.com/auth/userinfo.email", 200,
         "Access to Google Drive was not allowed. Connect again and tick the Google Drive box on Google's page.",
         "Access to Google Drive was not allowed. Connect again and tick the Google Drive box on Google's page.", true},
        {"ok", "", 403, "The Google Drive API is not turned on", "The Google Drive API is not turned on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.scope);
        {
            std::lock_guard lk(g.mu);
            g.authMode = c.mode;
            // An empty scope in the table means leaving the fake's full grant in place.
            if (!c.scope.empty()) g.scope = c.scope;
            g.about = {c.aboutStatus,
                       c.aboutStatus == 200 ? R"({"user":{"emailAddress":"u@x"}})"
                                            : R"({"error":{"message":"Drive API has not been used in project 1"}})",
                       {}};
            g.revoked.clear();
        }
        // Each row starts from a file with only a client ID, so nothing from an earlier row can
        // make the connector look connected.
        DriveSaved s;
        s.ClientID = kClient;
        ASSERT_TRUE(saveSecret(tmp / "drive.dat", s));
        d = std::make_unique<Drive>(options());
        std::string msg = d->Connect(Context::background(), browser());
        // Finding the text at position 0 is a starts-with test. It lets the last row give just the
        // opening of a longer sentence.
        EXPECT_EQ(msg.rfind(c.result, 0), 0u) << msg;
        EXPECT_EQ(d->View().Message.rfind(c.stored, 0), 0u) << d->View().Message;
        EXPECT_FALSE(d->View().Connected);
        EXPECT_EQ(g.revoked.size(), c.revokes ? 1u : 0u);
        // Puts both permissions back for the next row. Otherwise the disabled-API row would
        // inherit the email-only grant and fail for the missing permission before its own case was
        // reached.
        g.scope = "https://www.googleapis.com/auth/drive https://www.googleapis.com/auth/userinfo.email";
    }
}

// A stray or forged request to the loopback page must neither complete the sign-in nor end it.
// Five wrong requests are sent first, and the right one must still succeed afterwards.
TEST_F(DriveTest, WrongStateKeepsWaitingAndOtherPathsGet404) {
    DriveSaved s;
    s.ClientID = kClient;
    ASSERT_TRUE(saveSecret(tmp / "drive.dat", s));
    d = std::make_unique<Drive>(options());
    g.authMode = "wrongstate";
    std::vector<int> statuses;
    // This opener acts as the browser step by step. Redirects are off so that it can read the
    // loopback address from the Location header and choose the requests itself.
    auto open = [&](const std::string& url) -> Status {
        http::ClientOptions o;
        o.useProxy = false;
        o.followRedirects = false;
        http::Client c(o);
        auto first = c.get(Context::background(), url);
        std::string loc = first ? first->header("Location").value_or("") : "";
        // Cutting at "/?" leaves scheme, host and port, to which the other paths are appended.
        std::string base = loc.substr(0, loc.find("/?"));
        // The expected answers in this order are 400 for the wrong state, 404 for each of the two
        // unknown paths, and 400 for a code with no state at all.
        for (std::string path : {loc, base + "/callback?code=C1", base + "/favicon.ico", base + "/?code=C1"}) {
            auto r = c.get(Context::background(), path);
            statuses.push_back(r ? r->status : -1);
        }
        // HEAD on the right path gets 404 as well, so a program that merely probes the address
        // cannot use up the sign-in.
        http::Request head;
        head.method = "HEAD";
        head.url = base + "/";
        auto h = c.send(Context::background(), head);
        statuses.push_back(h ? h->status : -1);
        // Now the real answer, with the state that was sent.
        std::string state = url.substr(url.find("state=") + 6);
        // The state is the last parameter of the sign-in address, so everything after the six
        // characters of "state=" is its value.
        auto ok = c.get(Context::background(), base + "/?code=C1&state=" + state);
        statuses.push_back(ok ? ok->status : -1);
        return {};
    };
    EXPECT_EQ(d->Connect(Context::background(), open), "");
    EXPECT_EQ(statuses, (std::vector<int>{400, 404, 404, 400, 404, 200}));
    EXPECT_TRUE(d->Connected());
}

// The opener returns without visiting any page, which leaves Connect waiting on its own thread
// until something ends it. Disconnect has to do that, and the waiting call must then return.
TEST_F(DriveTest, SignOutWhileWaitingCancelsAndRevokesLateTokens) {
    DriveSaved s;
    s.ClientID = kClient;
    ASSERT_TRUE(saveSecret(tmp / "drive.dat", s));
    d = std::make_unique<Drive>(options());
    std::atomic<bool> opened{false};
    std::string result;
    std::thread t([&] {
        result = d->Connect(Context::background(), [&](const std::string&) -> Status {
            opened = true;
            return {};
        });
    });
    while (!opened || !d->View().Connecting) std::this_thread::sleep_for(5ms);
    // A second sign-in is refused while one waits.
    EXPECT_EQ(d->Connect(Context::background(), browser()),
              "Google sign-in is already open in the browser. Finish it there, or cancel and start again.");
    // Signing out ends the waiting sign-in too. The caller of Connect is told it was cancelled,
    // while the view stays without a message because the user asked for it.
    d->Disconnect(Context::background());
    // result is a plain string written by the other thread; the join is what makes it valid to
    // read here.
    t.join();
    EXPECT_EQ(result, "Sign-in was cancelled.");
    EXPECT_FALSE(d->View().Connecting);
    EXPECT_EQ(d->View().Message, "");
}

// The route answers as soon as the sign-in is handed to its task; the window's next look at the
// view must already see it waiting, however late the task gets a thread.
TEST_F(DriveTest, ABackgroundSignInIsConnectingWhenTheCallReturns) {
    DriveSaved s;
    s.ClientID = kClient;
    ASSERT_TRUE(saveSecret(tmp / "drive.dat", s));
    d = std::make_unique<Drive>(options());
    std::atomic<int> opened{0};
    // Runs on the connector's background task, hence the atomic counter. It visits no page, so
    // each sign-in waits until it is cancelled.
    auto open = [&](const std::string&) -> Status {
        opened++;
        return {};
    };
    // Repeated because the order in which the threads run varies. A flag set only once the task
    // had started might still pass a single round by luck.
    for (int i = 0; i < 20; i++) {
        d->ConnectInBackground(open);
        EXPECT_TRUE(d->View().Connecting) << "round " << i;
        // A second one while the first waits is refused and opens nothing.
        d->ConnectInBackground(open);
        // The count must be exactly i + 1. If the refused second call had opened the browser too,
        // it would become i + 2.
        ASSERT_TRUE(support::eventually([&] { return opened == i + 1; })) << "round " << i;
        d->CancelConnect();
        // Cancelling only asks the task to stop. The next round has to wait until it has stopped,
        // or its first sign-in would be refused as a second one.
        ASSERT_TRUE(support::eventually([&] { return !d->View().Connecting; })) << "round " << i;
        EXPECT_EQ(d->View().Message, "");
    }
    // Forty calls were made, two in each round, and just the first of each pair may open the
    // browser.
    EXPECT_EQ(opened, 20);
}

// No secret file was written, so the connector starts without a client ID. Connect must refuse
// before it marks itself as connecting, or the view would show a sign-in that never ends.
TEST_F(DriveTest, SignInNeedsAClient) {
    d = std::make_unique<Drive>(options());
    EXPECT_EQ(d->Connect(Context::background(), browser()), "Add a Google OAuth client ID first.");
    EXPECT_FALSE(d->View().Connecting);
}

// ---- tokens ----

TEST_F(DriveTest, TokenMarginIsSixtySeconds) {
    // A token is used as it is only while more than 60 seconds remain. With 61 left the saved at-0
    // is returned and nothing is sent; with exactly 60 left it is renewed, so that it cannot run
    // out in the middle of a request.
    connected(61);
    // The second argument names a token Google has just refused. Empty means none was, so the
    // expiry alone decides.
    EXPECT_EQ(*d->accessToken(Context::background(), ""), "at-0");
    EXPECT_EQ(g.refreshes, 0);
    connected(60);
    EXPECT_EQ(*d->accessToken(Context::background(), ""), "at-1");
    EXPECT_EQ(g.refreshes, 1);
    // The renewed token is also written to disk, so a restart does not need another refresh.
    EXPECT_EQ(saved().Access, "at-1");
    EXPECT_EQ(saved().Refresh, "rt-0");  // not rotated
}

// All eight threads find the token expired. One of them has to renew it while the others wait and
// take its result; if each renewed for itself, the counter would show more than one refresh.
TEST_F(DriveTest, ParallelCallersShareOneRefresh) {
    connected(0);
    std::vector<std::thread> ts;
    // Each thread writes its own preallocated slot, so no lock is needed. A failure is stored as
    // "error" and shows up in the comparison.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&, i] { got[i] = d->accessToken(Context::background(), "").value_or("error"); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(g.refreshes, 1);
    for (const auto& s : got) EXPECT_EQ(s, "at-1");
}

// Of these answers, invalid_grant alone means the refresh token is dead, so it alone signs the
// user out. A wrong client, a server fault or an unreadable reply may pass or be corrected, and
// dropping the token then would force a needless sign-in.
TEST_F(DriveTest, RefusedRefreshes) {
    struct Case {
        int status;
        std::string body, text;
        bool forgets;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", "Google access has expired or was removed. Sign in again.", true},
        {401, R"({"error":"invalid_client"})",
         "Google does not accept this OAuth client ID or secret. Check both in Google Cloud Console.", false},
        {503, "", "Google sign-in failed: HTTP 503", false},
        {400, R"({"error":"x","error_description":"bad thing"})", "Google sign-in failed: bad thing", false},
        {200, "not json", "Google did not return a sign-in token.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        connected(0);
        // A queued reply takes the place of the fake's normal token answer, so each row meets its
        // own failure.
        g.tokenReplies.push_back({c.status, c.body, {}});
        auto r = d->accessToken(Context::background(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(d->Connected(), !c.forgets);
        // The view keeps the sentence only when the connection is lost. Other failures go to the
        // caller alone.
        EXPECT_EQ(d->View().Message, c.forgets ? c.text : "");
        if (c.forgets) {
            // Just the sign-in is forgotten. The client and its secret stay, so the user can
            // connect again without entering them.
            EXPECT_EQ(saved().Refresh, "");
            EXPECT_EQ(saved().ClientSecret, "sec");
            EXPECT_EQ(d->accessToken(Context::background(), "").error().text, "Google Drive is not connected.");
        }
    }
}

TEST_F(DriveTest, RefreshDetails) {
    connected(0);
    // The fake hands out a new refresh token with this renewal. It has to replace the old one on
    // disk, since the old one may no longer be accepted.
    g.rotate = "rt-new";
    g.expiresIn = 0;
    EXPECT_EQ(*d->accessToken(Context::background(), ""), "at-1");
    EXPECT_EQ(saved().Refresh, "rt-new");
    EXPECT_EQ(saved().Expiry.sec, nowSec + 3600);  // 0 means an hour
    // A refused token forces a refresh although it has not expired.
    EXPECT_EQ(*d->accessToken(Context::background(), "at-1"), "at-2");
    // Naming at-2 as refused rules out the cached token, so the call needs a refresh and has to
    // notice the cancelled context instead of returning what it holds.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_EQ(d->accessToken(ctx, "at-2").error().text, "Cancelled.");
}

// The token still has an hour to run, so only the 401 can cause the refresh. The connector renews
// once, repeats the request with at-1 and gives up on the second 401; without that limit a lasting
// refusal would loop forever.
TEST_F(DriveTest, TwoUnauthorizedAnswersMakeTwoRequestsAndOneRefresh) {
    connected();
    route("/drive/v3/files", [](const httplib::Request&) { return FakeGoogle::Reply{401, "", {}}; });
    auto r = d->List(Context::background(), "", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Google did not accept the sign-in. Connect Google Drive again.");
    auto reqs = g.requests("/drive/v3/files");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer at-0");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer at-1");
    EXPECT_EQ(g.refreshes, 1);
}

// ---- API errors and requests ----

TEST_F(DriveTest, FaultTable) {
    connected();
    std::string long500(500, 'm');
    // The rows fix which part of an answer decides. A reason in the body outranks the status, as
    // with insufficientPermissions on a 404, and the message about an unused API outranks the
    // reason "forbidden". Status 429 means busy whatever the reason. A 200 whose body cannot be
    // parsed is still an error.
    struct Case {
        int status;
        std::string body, text;
    } cases[] = {
        {403, R"({"error":{"message":"Drive API has not been used in project 12","errors":[{"reason":"forbidden"}]}})",
         "The Google Drive API is not turned on for your Google Cloud project."},
        {403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})",
         "Google Drive is busy. Wait a moment and try again."},
        {429, R"({"error":{"errors":[{"reason":"other"}]}})", "Google Drive is busy. Wait a moment and try again."},
        {404, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})",
         "Access to Google Drive was not allowed at sign-in."},
        {404, "", "That file or folder was not found in Google Drive."},
        {403, R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}]}})", "Google Drive is full."},
        {403, R"({"error":{"errors":[{"reason":"exportSizeLimitExceeded"}]}})",
         "This file is too large for Google to turn into text."},
        {502, "<html>", "Google Drive is not answering right now. Try again in a moment."},
        {400, R"({"error":{"message":"  Bad query  "}})", "Google Drive: Bad query"},
        {400, R"({"error":{"message":")" + long500 + R"("}})", "Google Drive: " + std::string(300, 'm')},
        {400, "", "Google Drive answered with an error (400)."},
        {200, "{not json", "Google Drive sent an answer that cannot be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The row is captured by value because the route stays installed after this turn of the
        // loop.
        route("/drive/v3/files", [c](const httplib::Request&) { return FakeGoogle::Reply{c.status, c.body, {}}; });
        auto r = d->List(Context::background(), "", 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
        // Where Google's own words are passed on, the whole text is compared. This proves the
        // trimming of outer spaces and the cut from 500 characters to 300, which a starts-with
        // test would miss.
        if (c.text.rfind("Google Drive: ", 0) == 0) {
            EXPECT_EQ(r.error().text, c.text);
        }
    }
}

TEST_F(DriveTest, SearchAndListRequests) {
    connected();
    route("/drive/v3/files", [](const httplib::Request&) { return FakeGoogle::Reply{200, R"({"files":[]})", {}}; });
    // Asking for 500 results is cut to 100, and 0 stands for 30 in a search and 100 in a listing.
    // A blank folder means root. In the search text, outer blanks go, inner runs become one space,
    // and quotes and backslashes get a backslash in front: a\'b is sent as a\\\'b. Unescaped, a
    // quote would end the string inside the query.
    struct Case {
        std::function<Result<std::vector<DriveFile>>()> call;
        std::map<std::string, std::string> query;
    } cases[] = {
        {[&] { return d->Search(Context::background(), "  it's  a\\'b \n", 500); },
         {{"fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))"},
          {"includeItemsFromAllDrives", "true"},
          {"pageSize", "100"},
          {"q", "(name contains 'it\\'s a\\\\\\'b' or fullText contains 'it\\'s a\\\\\\'b') and trashed = false"},
          {"supportsAllDrives", "true"}}},
        {[&] { return d->Search(Context::background(), "x", 0); },
         {{"fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))"},
          {"includeItemsFromAllDrives", "true"},
          {"pageSize", "30"},
          {"q", "(name contains 'x' or fullText contains 'x') and trashed = false"},
          {"supportsAllDrives", "true"}}},
        {[&] { return d->List(Context::background(), " ", 0); },
         {{"fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))"},
          {"includeItemsFromAllDrives", "true"},
          {"orderBy", "folder,name_natural"},
          {"pageSize", "100"},
          {"q", "'root' in parents and trashed = false"},
          {"supportsAllDrives", "true"}}},
    };
    for (auto& c : cases) {
        {
            // Emptying the log makes the count below belong to this call alone.
            std::lock_guard lk(g.mu);
            g.log.clear();
        }
        ASSERT_TRUE(c.call());
        auto reqs = g.requests("/drive/v3/files");
        ASSERT_EQ(reqs.size(), 1u);
        // The whole map is compared, so an unexpected extra parameter fails as well as a missing
        // one.
        EXPECT_EQ(reqs[0].query, c.query);
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer at-0");
    }
    // Refused before any request.
    {
        std::lock_guard lk(g.mu);
        g.log.clear();
    }
    EXPECT_EQ(d->Search(Context::background(), " \t ", 5).error().text, "Say what to look for in Google Drive.");
    // Folder IDs end up inside the query, so a slash, a space, a letter outside ASCII and a length
    // of 201 are refused before anything is sent.
    for (const std::string& bad : std::vector<std::string>{"a/b", "a b", "ก", std::string(201, 'a')})
        EXPECT_EQ(d->List(Context::background(), bad, 5).error().text, "That is not a Google Drive folder.") << bad;
    EXPECT_TRUE(g.requests("/drive/v3/files").empty());
}

TEST_F(DriveTest, PagingConversionAndOrder) {
    connected();
    std::atomic<int> pages{0};
    // One route serves both calls and tells them apart by the query: a search has "contains" in
    // it, a listing does not.
    route("/drive/v3/files", [&](const httplib::Request& r) {
        int n = ++pages;
        if (r.get_param_value("q").find("contains") != std::string::npos)
            return FakeGoogle::Reply{200,
                                     R"({"files":[{"id":"a","name":"A","modifiedTime":"2026-01-01T00:00:00Z"},
                    {"id":"b","name":"B"},
                    {"id":"c","name":"C","modifiedTime":"2026-03-01T00:00:00.5Z","size":"12",
                     "webViewLink":"https://x/c","owners":[{"displayName":"Ann"}],"starred":true},
                    {"id":"","name":"no id"},
                    {"id":"d","name":"D","mimeType":"application/vnd.google-apps.folder","size":7,
                     "webViewLink":"http://x/d","modifiedTime":"2026-02-01T00:00:00Z"}]})",
                                     {}};
        // Endless pages of ten.
        std::string files;
        // IDs are built from page and position, such as p1-0 and p20-9, so no two entries are
        // alike.
        for (int i = 0; i < 10; i++)
            files += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(n) + "-" + std::to_string(i) + R"("})";
        return FakeGoogle::Reply{
            200, R"({"nextPageToken":"t)" + std::to_string(n) + R"(","files":[)" + files + "]}", {}};
    });
    // The fake always offers another page, so the connector must stop by itself. It was asked for
    // 1000 and ends with 200 entries, after 20 pages of ten.
    auto list = d->List(Context::background(), "", 1000);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 200u);
    EXPECT_EQ(pages.load(), 20);
    auto reqs = g.requests("/drive/v3/files");
    // The second request has to carry the token from the first answer. The page size asked for
    // stays at 100 although the server sends only ten at a time.
    EXPECT_EQ(reqs[1].query["pageToken"], "t1");
    EXPECT_EQ(reqs[1].query["pageSize"], "100");

    auto found = d->Search(Context::background(), "x", 30);
    ASSERT_TRUE(found);
    std::vector<std::string> ids;
    for (auto& f : *found) ids.push_back(f.ID);
    // Newest first: March, February, January, and then the entry without a time. The fifth entry
    // is dropped because its ID is empty and nothing could be opened with it.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "a", "b"}));
    const DriveFile& c = (*found)[0];
    // The size arrives as a string here and as a plain number for the folder below; both have to
    // be accepted.
    EXPECT_EQ(c.Size, 12);
    EXPECT_EQ(c.Owner, "Ann");
    EXPECT_EQ(c.Link, "https://x/c");
    EXPECT_TRUE(c.Starred);
    const DriveFile& dd = (*found)[1];
    EXPECT_TRUE(dd.Folder);
    EXPECT_EQ(dd.Size, 7);
    Json j = toJson(dd);
    // The folder's link was plain http and has been discarded, while the https link above was
    // kept. Absent values are left out of the JSON instead of being written as empty strings.
    EXPECT_FALSE(j.contains("link"));
    EXPECT_FALSE(j.contains("owner"));
    EXPECT_EQ(toJson((*found)[3])["modified"], "0001-01-01T00:00:00Z");
}

// The saved state holds no email, so the first successful listing asks for it once and stores it
// for the view and for later starts.
TEST_F(DriveTest, EmailIsLearnedAtTheFirstListing) {
    connected();
    route("/drive/v3/files", [](const httplib::Request&) { return FakeGoogle::Reply{200, R"({"files":[]})", {}}; });
    EXPECT_EQ(d->View().Email, "");
    ASSERT_TRUE(d->List(Context::background(), "", 5));
    EXPECT_EQ(d->View().Email, "user@example.com");
    EXPECT_EQ(saved().Email, "user@example.com");
    auto about = g.requests("/drive/v3/about");
    ASSERT_EQ(about.size(), 1u);
    EXPECT_EQ(about[0].query["fields"], "user(emailAddress)");
    EXPECT_EQ(about[0].query["supportsAllDrives"], "true");
}

TEST_F(DriveTest, AnEmailTheDiskRefusesIsSaidAndWrittenWithTheNextSave) {
    connected();
    route("/drive/v3/files", [](const httplib::Request&) { return FakeGoogle::Reply{200, R"({"files":[]})", {}}; });
    {
        // Writes fail while this object lives. The access token is still good, so learning the
        // email is what needs a save here. The listing has to succeed all the same, because the
        // user's request did not depend on it.
        support::FullDisk full;
        ASSERT_TRUE(d->List(Context::background(), "", 5));
    }
    // Memory and disk now differ: the view knows the address and the file does not. The message
    // tells the user about it.
    EXPECT_EQ(d->View().Email, "user@example.com");
    EXPECT_EQ(saved().Email, "");
    EXPECT_EQ(d->View().Message, "The setting could not be saved on this computer.");
    // Moves the clock to the exact moment of expiry. The refresh that follows saves the whole
    // state, which brings the email to disk and clears the message.
    nowSec += 3600;  // the token runs out: its renewal is the next save
    ASSERT_TRUE(d->List(Context::background(), "", 5));
    EXPECT_EQ(g.refreshes, 1);
    EXPECT_EQ(saved().Email, "user@example.com");
    EXPECT_EQ(d->View().Message, "");
}

// ---- reading ----

TEST(DriveTextExt, Choice) {
    // A specific type beats the name, so a.txt sent as PDF is read as PDF. A generic type, missing
    // or octet-stream, leaves the choice to the extension, and so does text/plain for a.xlsx.
    // Unknown text types become txt, and an empty result means the file cannot be read as text.
    // Letter case and parameters after the semicolon do not count.
    struct Case {
        const char *name, *type, *ext;
    } cases[] = {{"a.txt", "application/pdf", "pdf"},         {"notes.md", "application/octet-stream", "md"},
                 {"README", "text/x-weird", "txt"},           {"p.png", "image/png", ""},
                 {"x", "Text/CSV; charset=utf-8", "csv"},     {"a.DOCX", "", "docx"},
                 {"dir.v2/file", "application/json", "json"}, {"a.xlsx", "text/plain", "xlsx"}};
    for (const auto& c : cases) EXPECT_EQ(driveTextExt(c.name, c.type), c.ext) << c.name << " " << c.type;
}

TEST_F(DriveTest, ReadingFiles) {
    connected();
    file("doc1", R"({"id":"doc1","name":"Plan","mimeType":"application/vnd.google-apps.document"})");
    // The body is empty unless plain text was asked for, so a wrong export format would end in a
    // refusal. The byte order mark and the outer blanks must be gone from the result.
    route("/drive/v3/files/doc1/export", [](const httplib::Request& r) {
        return FakeGoogle::Reply{
            200, r.get_param_value("mimeType") == "text/plain" ? "\xEF\xBB\xBF  Hello plan \n" : "", {}};
    });
    // A shortcut has no content of its own. The connector has to go on to targetId, and the result
    // carries the target's name, Budget, not the shortcut's.
    file("sc", R"({"id":"sc","name":"Link","mimeType":"application/vnd.google-apps.shortcut",
                  "shortcutDetails":{"targetId":"sheet1"}})");
    file("sheet1", R"({"id":"sheet1","name":"Budget","mimeType":"application/vnd.google-apps.spreadsheet"})");
    route("/drive/v3/files/sheet1/export", [](const httplib::Request& r) {
        return FakeGoogle::Reply{200, r.get_param_value("mimeType") == "text/csv" ? "a,b\n1,2\n" : "", {}};
    });
    // One byte over the limit: 25 * 1024 * 1024 is 26214400. With the size known from the
    // metadata, the file is refused without being downloaded.
    file("big", R"({"id":"big","name":"big.txt","mimeType":"text/plain","size":"26214401"})");
    file("chunked", R"({"id":"chunked","name":"c.txt","mimeType":"text/plain"})");
    file("blank", R"({"id":"blank","name":"b.txt","mimeType":"text/plain"})");
    file("fold", R"({"id":"fold","name":"F","mimeType":"application/vnd.google-apps.folder"})");
    file("form", R"({"id":"form","name":"Q","mimeType":"application/vnd.google-apps.form"})");
    file("img", R"({"id":"img","name":"p.png","mimeType":"image/png"})");
    // Media answers: the fake's route sees alt=media on the same path.
    auto media = [](std::string body) {
        return [body](const httplib::Request& r) {
            if (r.get_param_value("alt") != "media") return FakeGoogle::Reply{500, "", {}};
            return FakeGoogle::Reply{200, body, {}};
        };
    };
    // Replaces the metadata-only route set for this path above. The download returns only blanks,
    // which must count as no readable text and not as an empty success.
    route("/drive/v3/files/blank", [media](const httplib::Request& r) {
        if (r.get_param_value("alt") == "media") return media(" \n\t ")(r);
        return FakeGoogle::Reply{200, R"({"id":"blank","name":"b.txt","mimeType":"text/plain"})", {}};
    });

    auto doc = d->ReadText(Context::background(), " doc1 ", 0);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(doc->name, "Plan");
    EXPECT_EQ(doc->text, "Hello plan");
    auto sheet = d->ReadText(Context::background(), "sc", 0);
    ASSERT_TRUE(sheet) << sheet.error().text;
    EXPECT_EQ(sheet->name, "Budget");
    // Looks for a single cell and leaves the layout of the converted sheet open.
    EXPECT_NE(sheet->text.find("1"), std::string::npos);

    // Each kind of file fails for its own reason, and the user should be told which. "gone" has no
    // route, so it stands for an ID Drive does not know.
    struct Case {
        std::string id, text;
    } refusals[] = {
        {"a/b", "That is not a Google Drive file."},
        {"big", "This file is too large to read (over 25 MB)."},
        {"fold", "This is a folder, not a file."},
        {"form", "This kind of file cannot be read as text."},
        {"img", "This kind of file cannot be read as text."},
        {"blank", "No readable text in this file."},
        {"gone", "That file or folder was not found in Google Drive."},
    };
    for (const auto& c : refusals) {
        auto r = d->ReadText(Context::background(), c.id, 0);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().text, c.text) << c.id;
    }
    // Holds after successes and refusals alike: no path through ReadText may leave a document
    // behind on disk.
    EXPECT_EQ(tempFiles(), 0u);
    // No metadata request for the download of "big": its size refused it.
    for (auto& l : g.requests("/drive/v3/files/big")) EXPECT_EQ(l.query.count("alt"), 0u);
}

TEST_F(DriveTest, OversizedBodyWithoutLengthIsCutAndRemoved) {
    connected();
    std::atomic<bool> sawTemp{false};
    std::atomic<unsigned> mode{0};
    // Here the metadata gives no size and the chunked download announces no length, so the limit
    // can be enforced only by counting bytes as they arrive. Returning false hands a request back
    // to the fake's normal routes.
    g.raw = [&](const httplib::Request& r, httplib::Response& res) {
        if (r.path != "/drive/v3/files/chunky") return false;
        if (r.get_param_value("alt") != "media") {
            res.set_content(R"({"id":"chunky","name":"c.txt","mimeType":"text/plain"})", "application/json");
            return true;
        }
        // The provider is called again after this handler has returned, so the counter has to be
        // shared and not local.
        auto sent = std::make_shared<int64_t>(0);
        res.set_chunked_content_provider("text/plain", [&, sent](size_t, httplib::DataSink& sink) {
            if (*sent == 0) {
                // The temporary file exists by now: private, under a random name.
                std::this_thread::sleep_for(50ms);
                std::error_code ec;
                for (auto& e : std::filesystem::directory_iterator(tmp / "drive-tmp", ec)) {
                    struct stat st {};
                    // Keeps only the permission bits. The value checked later, 0600, means that
                    // other users of the computer cannot read the text while it is on disk.
                    if (::stat(e.path().c_str(), &st) == 0) mode = st.st_mode & 0777;
                    sawTemp = e.path().filename().string().rfind("read-", 0) == 0;
                }
            }
            std::string chunk(1 << 20, 'x');
            // Chunks are one mebibyte each. With a limit of 25 MiB, 25 chunks reach it exactly and
            // one more is sent, which takes the total past it; then the stream ends.
            if (*sent >= driveMaxRead + 1) {
                sink.done();
                return true;
            }
            *sent += static_cast<int64_t>(chunk.size());
            // A false result from the write means the connector has hung up, and it ends the
            // stream early.
            return sink.write(chunk.data(), chunk.size());
        });
        return true;
    };
    auto r = d->ReadText(Context::background(), "chunky", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "This file is too large to read (over 25 MB).");
    EXPECT_TRUE(sawTemp);
    EXPECT_EQ(mode.load(), 0600u);
    EXPECT_EQ(tempFiles(), 0u);
}

// ---- uploading ----

struct UploadTest : DriveTest {
    std::string make(const std::string& name, size_t size, char fill = 'u') {
        std::string p = tmp / name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is returned. An earlier file of the same name is overwritten.
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
        return p;
    }
    // Overrides the fake's own upload handling, which opens a session for the parts. Tests of
    // larger files leave this route out.
    void answerMultipart() {
        route("/upload/drive/v3/files", [](const httplib::Request&) {
            return FakeGoogle::Reply{200,
                                     R"({"id":"m1","name":"x.docx","modifiedTime":"2026-01-01T00:00:00Z",
                                          "webViewLink":"https://drive/m1"})",
                                     {}};
        });
    }
};

TEST_F(UploadTest, FiveMebibytesGoInOneMultipartRequest) {
    connected();
    answerMultipart();
    // Exactly the limit, so the comparison must be inclusive; one byte more starts a session, as
    // the next test shows. The capitals in the extension check that the type lookup ignores case.
    std::string p = make("Report.DOCX", driveMaxSimple, 'a');
    auto r = d->Upload(Context::background(), p);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->ID, "m1");
    EXPECT_EQ(r->Link, "https://drive/m1");
    auto reqs = g.requests("/upload/drive/v3/files");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.query.at("uploadType"), "multipart");
    EXPECT_EQ(q.query.at("fields"), "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName)");
    std::string ct = q.header("content-type");
    ASSERT_EQ(ct.rfind("multipart/related; boundary=", 0), 0u);
    std::string b = ct.substr(std::string("multipart/related; boundary=").size());
    EXPECT_EQ(b.size(), 60u);
    // Metadata comes first and file bytes second, with a closing boundary that ends in two
    // hyphens. The name is the file's last path component; the local folder is not sent.
    std::string want =
        "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
        R"({"name":"Report.DOCX","parents":["root"]})" + "\r\n--" + b +
        "\r\nContent-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document\r\n\r\n" +
        std::string(driveMaxSimple, 'a') + "\r\n--" + b + "--\r\n";
    // A plain truth check, so a mismatch does not print two bodies of five mebibytes.
    EXPECT_TRUE(q.body == want);
}

TEST_F(UploadTest, LargerFilesGoInPartsWithExactRanges) {
    // Parts are 8 MiB, or 8388608 bytes, and the end of a range is inclusive. A 20 MiB file gives
    // two full parts and a last one of 4194304 bytes. A file one byte over the simple limit still
    // fits into a single part.
    struct Case {
        int64_t size;
        std::vector<std::string> ranges;
    } cases[] = {
        {driveMaxSimple + 1, {"bytes 0-5242880/5242881"}},
        {20 * 1024 * 1024,
         {"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520", "bytes 16777216-20971519/20971520"}},
    };
    for (const auto& c : cases) {
        connected();
        {
            // The fake's log, received bytes and request counter are reset so that each size is
            // judged on its own.
            std::lock_guard lk(g.mu);
            g.log.clear();
            g.uploaded.clear();
            g.puts = 0;
        }
        std::string p = make("big.bin", static_cast<size_t>(c.size), 'b');
        auto r = d->Upload(Context::background(), p);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->ID, "up1");
        auto start = g.requests("/upload/drive/v3/files");
        ASSERT_EQ(start.size(), 1u);
        // Size and type are announced when the session is opened, before any part is sent.
        EXPECT_EQ(start[0].header("x-upload-content-length"), std::to_string(c.size));
        EXPECT_EQ(start[0].header("x-upload-content-type"), "application/octet-stream");
        std::vector<std::string> ranges;
        for (auto& l : g.requests("/session/1")) {
            ranges.push_back(l.header("content-range"));
            EXPECT_EQ(l.header("authorization"), "Bearer at-0");
        }
        EXPECT_EQ(ranges, c.ranges);
        // The range headers alone do not prove that the bytes came with them; the total received
        // does.
        EXPECT_EQ(static_cast<int64_t>(g.uploaded.size()), c.size);
    }
}

TEST_F(UploadTest, FailedPartIsFollowedByAStatusQueryAfterAWait) {
    connected();
    g.partFaults = {{2, 503}};
    std::string p = make("big.bin", 10 * 1024 * 1024);
    auto r = d->Upload(Context::background(), p);
    ASSERT_TRUE(r) << r.error().text;
    std::vector<std::string> ranges;
    for (auto& l : g.requests("/session/1")) ranges.push_back(l.header("content-range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-8388607/10485760", "bytes 8388608-10485759/10485760",
                                                "bytes */10485760", "bytes 8388608-10485759/10485760"}));
    EXPECT_EQ(waits, std::vector<int64_t>{1000});
}

TEST_F(UploadTest, SixFailuresInARowEndTheUpload) {
    connected();
    // The status queries between attempts go to the same session address and fail as well, which
    // makes six failures in a row out of six requests.
    for (int i = 1; i <= 6; i++) g.partFaults[i] = 503;
    auto r = d->Upload(Context::background(), make("big.bin", driveMaxSimple + 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The upload was interrupted. Try again.");
    // The wait doubles each time, from one second to sixteen. There are five waits for six
    // failures because the last one ends the upload at once.
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000}));
    EXPECT_EQ(g.requests("/session/1").size(), 6u);
}

TEST_F(UploadTest, SessionAddresses) {
    connected();
    // Another host (same server under another name): the parts carry no token.
    g.sessionLocation = "http://localhost:" + std::to_string(g.port) + "/session/1";
    ASSERT_TRUE(d->Upload(Context::background(), make("big.bin", driveMaxSimple + 1)));
    for (auto& l : g.requests("/session/1")) EXPECT_EQ(l.header("authorization"), "");
    // Plain http off the loopback is refused before any part.
    {
        std::lock_guard lk(g.mu);
        g.log.clear();
    }
    // Names ending in .invalid never resolve, so even a connector that tried this address would
    // not reach another machine.
    g.sessionLocation = "http://upload.invalid/session/1";
    auto r = d->Upload(Context::background(), make("big.bin", driveMaxSimple + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Google did not accept the upload.");
    EXPECT_TRUE(g.requests("/session/1").empty());
}

TEST_F(UploadTest, LocalFileRefusals) {
    connected();
    std::string fifo = tmp / "pipe.txt";
    // Opening a pipe for reading normally blocks until someone writes to it. It has to be refused
    // as not a regular file without hanging the upload.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string link = tmp / "link.txt";
    // The link points at an ordinary file that could be uploaded by itself, so the refusal is for
    // the link.
    std::filesystem::create_symlink(make("real.txt", 3), link);
    std::string big = tmp / "huge.bin";
    { std::ofstream f(big, std::ios::binary); }
    // Sets the length without writing data, which on common file systems takes almost no disk
    // space.
    std::filesystem::resize_file(big, driveMaxUpload + 1);
    struct Case {
        std::string path, text;
    } cases[] = {
        {fifo, "Only a file can be uploaded, not a folder."},     {link, "Only a file can be uploaded, not a folder."},
        {tmp.path, "Only a file can be uploaded, not a folder."}, {tmp / "missing.txt", "That file cannot be opened."},
        {big, "This file is too large to upload (over 200 MB)."},
    };
    for (const auto& c : cases) {
        auto r = d->Upload(Context::background(), c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text, c.text) << c.path;
    }
    // Every refusal above was decided on this computer, before Google was contacted about an
    // upload.
    EXPECT_TRUE(g.requests("/upload/drive/v3/files").empty());
    d->Disconnect(Context::background());
    EXPECT_EQ(d->Upload(Context::background(), make("a.txt", 1)).error().text, "Google Drive is not connected.");
}

TEST(DriveContentType, TableSystemAndSniff) {
    TempDir t;
    auto typeOf = [&](const std::string& name, const std::string& bytes) {
        std::string p = t / "f";
        // The file on disk is always called f, so an extension can come only from the name
        // argument and the content only from the descriptor.
        std::ofstream(p, std::ios::binary) << bytes;
        int fd = ::open(p.c_str(), O_RDONLY);
        std::string r = driveContentType(name, fd);
        ::close(fd);
        return r;
    };
    // Three sources are tried in turn: the connector's own table by extension, then the system's
    // table, then the first bytes. The empty file shows that a known extension needs no content.
    EXPECT_EQ(typeOf("A.DOCX", ""), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(typeOf("x.unknownext", "%PDF-1.7 ..."), "application/pdf");
    EXPECT_EQ(typeOf("noext", "plain words"), "text/plain");
    // The explicit length of 3 is needed because the first byte is zero and would otherwise end
    // the string at once. Such bytes mark the data as binary.
    EXPECT_EQ(typeOf("noext", std::string("\x00\x01\x02", 3)), "application/octet-stream");
    // The content is plain words, so image/gif can come only from the extension.
    EXPECT_EQ(typeOf("photo.gif", "whatever"), "image/gif");  // the system's table
}

// ---- the client's redirect rule ----

TEST_F(DriveTest, RedirectToPlainHttpIsNotFollowed) {
    connected();
    // The redirect leads to plain http, where the request's token would travel unencrypted. The
    // target has a valid reply ready, so following it would make the listing succeed and the test
    // fail.
    route("/drive/v3/files", [this](const httplib::Request&) {
        return FakeGoogle::Reply{302, "", {{"Location", g.origin() + "/drive/v3/other"}}};
    });
    route("/drive/v3/other", [](const httplib::Request&) { return FakeGoogle::Reply{200, R"({"files":[]})", {}}; });
    auto r = d->List(Context::background(), "", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Cannot reach Google. Check the internet connection.");
    // The log is the real proof: the error sentence alone would not show whether the second
    // address had been asked.
    EXPECT_TRUE(g.requests("/drive/v3/other").empty());
}

}  // namespace
