// The Drive routes seen from outside: the built program against the fake Google of tests/fakes, with
// a stand-in xdg-open first on PATH that follows the sign-in address as the user's browser would.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fakes/fake_google_process.h"
#include "instance.h"
#include "base/strutil.h"
#include "net/url.h"
#include "support/eventually.h"

namespace {

using tess::Json;
using namespace std::chrono_literals;

const std::string kClient = "123-abc.apps.googleusercontent.com";

// A query value as the window writes it (encodeURIComponent: a space is %20).
std::string uriComponent(std::string_view s) { return tess::replaceAll(tess::queryEscape(s), "+", "%20"); }

// Expected values in the tests are tied to these entries: the 20 bytes of Notes.txt, the one file
// inside fold1, the two names that contain "plan", and the http link that must not come through.
Json driveFiles() {
    return Json::array({
        {{"id", "fold1"},
         {"name", "Work"},
         {"mimeType", "application/vnd.google-apps.folder"},
         {"modifiedTime", "2026-03-01T10:00:00.000Z"}},
        {{"id", "doc1"},
         {"name", "Notes.txt"},
         {"mimeType", "text/plain"},
         {"content", "The notes say hello."},
         {"modifiedTime", "2026-02-01T09:30:00.000Z"},
         {"webViewLink", "https://drive.google.com/file/d/doc1/view"},
         {"owner", "Ann"}},
        {{"id", "plan1"},
         {"name", "Plan 2027"},
         {"mimeType", "application/vnd.google-apps.document"},
         {"export", "Plan text"},
         {"modifiedTime", "2026-04-01T00:00:00Z"},
         {"webViewLink", "http://insecure/x"}},
        {{"id", "inner1"},
         {"name", "Inner plan.csv"},
         {"parent", "fold1"},
         {"mimeType", "text/csv"},
         {"content", "a,b\n1,2\n"}},
    });
}

// Every test gets a program and a fake of its own, so the stored client, the tokens and the log of
// opened addresses start empty each time.
class DriveRoutes : public ::testing::Test {
protected:
    Instance app;
    std::unique_ptr<fakes::GoogleProcess> google;

    void SetUp() override {
        google = std::make_unique<fakes::GoogleProcess>();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-started pair.
        ASSERT_GT(google->port, 0) << "the fake Google did not start";
        ASSERT_TRUE(google->script(baseScript()));
        app.settings = R"({"auto_update": false, "lang": "en"})";
        // The program is a separate process and receives its environment at launch, so these
        // entries have to be in place before start().
        app.extraEnv["TESSARINE_GOOGLE_SERVER"] = google->origin();
        app.extraEnv["TESSARINE_STAY"] = "1";
        app.extraEnv["PATH"] = std::string(TESS_FAKES_DIR "/browser:") + ::getenv("PATH");
        app.extraEnv["FAKE_OPEN_LOG"] = openLog();
        ASSERT_TRUE(app.start()) << "the program did not start";
    }

    std::string openLog() const { return app.tmp / "opened.txt"; }

    // Keys in extra replace whole top-level entries and are not merged into them:
    // {"client_secret": "other"} replaces "sec-1" while client_id and files stay as they were.
    Json baseScript(Json extra = Json::object()) const {
        Json s = {{"client_id", kClient}, {"client_secret", "sec-1"}, {"files", driveFiles()}};
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    // Takes the status out of its "drive" wrapper; an answer without one becomes an empty object,
    // so the callers' defaults decide what a missing field means.
    Json drive() { return app.json(app.get("/api/drive")).value("drive", Json::object()); }
    Json post(const std::string& path, const Json& body = Json::object()) {
        return app.json(app.post(path, tess::encodeJSON(body)));
    }
    // The query is appended as it stands, so it must bring its own "?" and be escaped already.
    Json files(const std::string& query = "") { return app.json(app.get("/api/drive/files" + query)); }

    // Polls /api/drive as the window does until the sign-in has ended.
    Json waitSignIn(std::chrono::seconds limit = support::kPatience) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait. After the limit the last status is returned as it is, and the caller's own checks
        // then fail.
        auto until = std::chrono::steady_clock::now() + limit;
        Json d;
        do {
            std::this_thread::sleep_for(50ms);
            // The status is read at least once, after the first 50 ms. A status without
            // "connecting" counts as still connecting, so an incomplete answer does not end the
            // wait early.
            d = drive();
        } while (d.value("connecting", true) && std::chrono::steady_clock::now() < until);
        return d;
    }
    // Waits until the stand-in browser has written its line for the n-th opened address.
    std::vector<std::string> opened(size_t n = 1) {
        std::vector<std::string> lines;
        // The outcome of the wait is not passed on: after the patience runs out the list may hold
        // fewer than n lines, which is why callers check its size before they index it.
        support::eventually(
            [&] {
                // The whole log is read again on each try, so lines from the try before must go or
                // they would be counted twice.
                lines.clear();
                std::ifstream in(openLog());
                for (std::string l; std::getline(in, l);) lines.push_back(l);
                return lines.size() >= n;
            },
            support::kPatience, 25ms);
        return lines;
    }

    // The ASSERT leaves this helper only; the calling test carries on and fails at its own checks.
    void saveClient() {
        Json r = post("/api/drive/client", {{"id", kClient}, {"secret", "sec-1"}});
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    // The whole sign-in through the routes; gives the status afterwards.
    Json signIn() {
        // The client has to be stored first, because connect without one opens no page.
        saveClient();
        EXPECT_EQ(post("/api/drive/connect").value("ok", false), true);
        return waitSignIn();
    }
    // Gives an empty list when the fake's state is not an object or lacks the key, so the callers
    // can compare sizes without a check of their own.
    std::vector<std::string> stateList(const std::string& key) const {
        Json st = google->state();
        std::vector<std::string> out;
        if (st.is_object() && st.contains(key))
            for (auto& t : st[key]) out.push_back(t);
        return out;
    }
    // These are the tokens still live at the fake: a revoked one leaves this list and appears in
    // revoked().
    std::vector<std::string> refreshTokens() const { return stateList("refresh"); }
    std::vector<std::string> revoked() const { return stateList("revoked"); }
};

TEST_F(DriveRoutes, ClientRouteChecksWhatThePageSends) {
    // The cases cover an ID that is missing or only blanks, a missing secret, an ID with the wrong
    // ending and a secret with a space inside. An ID without a secret is refused here because none
    // is stored yet; further down the same body is accepted.
    struct Case {
        Json body;
        std::string message;
    } cases[] = {
        {Json::object(), "Paste the client ID from Google Cloud Console."},
        {{{"id", "   "}, {"secret", "s"}}, "Paste the client ID from Google Cloud Console."},
        {{{"id", kClient}}, "Paste the client secret too."},
        {{{"id", "123-abc.example.com"}, {"secret", "s"}},
         "That is not a Google OAuth client ID. It ends with \".apps.googleusercontent.com\"."},
        {{{"id", kClient}, {"secret", "two words"}},
         "That client secret does not look right. Copy it again from Google Cloud Console."},
    };
    for (const auto& c : cases) {
        Json r = post("/api/drive/client", c.body);
        // The default is the opposite of the expected value, so an answer without "ok" fails the
        // check instead of passing by accident. Many checks below choose their defaults the same
        // way.
        EXPECT_EQ(r.value("ok", true), false) << c.body.dump();
        EXPECT_EQ(r.value("message", ""), c.message) << c.body.dump();
    }
    // None of the refused bodies may have stored anything.
    Json d = drive();
    EXPECT_EQ(d.value("has_client", true), false);

    // Blanks around both values are cut off: "  " + kClient + " " comes back below as kClient
    // exactly.
    Json r = post("/api/drive/client", {{"id", "  " + kClient + " "}, {"secret", " sec-1 "}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r["drive"].value("client_id", ""), kClient);
    EXPECT_EQ(r["drive"].value("has_client", false), true);
    EXPECT_EQ(r["drive"].value("connected", true), false);
    // The same ID again without a secret keeps the stored secret.
    EXPECT_EQ(post("/api/drive/client", {{"id", kClient}}).value("ok", false), true);
    // Neither the secret nor anything else is readable in the data folder.
    std::string dat = tess::readFile(app.data() + "/drive.dat").value_or("");
    // Without this check a missing file would read as "" and both searches below would pass
    // without proving anything.
    EXPECT_FALSE(dat.empty());
    EXPECT_EQ(dat.find("sec-1"), std::string::npos);
    EXPECT_EQ(dat.find(kClient), std::string::npos);
}

// One long run, in an order that matters: refused while not connected, signed in, listed,
// searched, disconnected, and refused again.
TEST_F(DriveRoutes, SignInListSearchAndDisconnect) {
    Json before = files();
    EXPECT_EQ(before.value("ok", true), false);
    EXPECT_EQ(before.value("message", ""), "Google Drive is not connected.");
    // Connect answers ok even though no client is stored; how the attempt ended is learned from
    // the status.
    EXPECT_EQ(post("/api/drive/connect").value("ok", false), true);
    EXPECT_EQ(waitSignIn().value("message", ""), "");  // no client yet: nothing opened, nothing kept

    Json d = signIn();
    EXPECT_EQ(d.value("connected", false), true) << d.dump();
    EXPECT_EQ(d.value("email", ""), "user@example.com");
    EXPECT_EQ(d.value("message", "x"), "");

    // What the browser was given and where it ended: the loopback page with the code.
    auto lines = opened();
    // Connect has been posted twice by now, yet there is one line, since the attempt without a
    // client opened no page.
    ASSERT_EQ(lines.size(), 1u);
    std::string authPrefix =
        google->origin() + "/o/oauth2/v2/auth?access_type=offline&client_id=" + kClient + "&code_challenge=";
    // rfind with position 0 tests for a prefix. The prefix stops at the code challenge, whose
    // value is not known to the test; for the same reason the later fragments stop before the port
    // and before the state.
    EXPECT_EQ(lines[0].rfind(authPrefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("&code_challenge_method=S256&prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
              std::string::npos)
        << lines[0];
    // The two scopes are joined by an escaped space, written "+": Drive itself and the e-mail
    // address shown in the status.
    EXPECT_NE(lines[0].find("&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive+https%3A%2F%2F"
                            "www.googleapis.com%2Fauth%2Fuserinfo.email&state="),
              std::string::npos)
        << lines[0];
    // A log line holds the opened address, " -> ", the loopback address it led to, and the HTTP
    // status of that last visit.
    EXPECT_NE(lines[0].find(" -> http://127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" 200")) << lines[0];
    // The fake checked the verifier against the challenge, the client and its secret.
    EXPECT_EQ(google->problems(), std::vector<std::string>{});
    auto tokens = google->requests("/token");
    // The one request to the token endpoint is the exchange of the code; a fresh sign-in needs no
    // refresh.
    ASSERT_EQ(tokens.size(), 1u);
    auto rt = refreshTokens();
    ASSERT_EQ(rt.size(), 1u);
    std::string dat = tess::readFile(app.data() + "/drive.dat").value_or("");
    EXPECT_EQ(dat.find(rt[0]), std::string::npos);

    // The top folder: folders first as Google orders them, the fields the page shows.
    Json top = files();
    ASSERT_EQ(top.value("ok", false), true) << top.dump();
    // Three of the four scripted files: inner1 has fold1 as its parent and must not show up at the
    // top.
    ASSERT_EQ(top["files"].size(), 3u);
    EXPECT_EQ(top["files"][0].value("id", ""), "fold1");
    EXPECT_EQ(top["files"][0].value("folder", false), true);
    const Json& notes = top["files"][1];
    EXPECT_EQ(notes.value("name", ""), "Notes.txt");
    EXPECT_EQ(notes.value("size", 0), 20);
    // The milliseconds are dropped: "09:30:00.000Z" in the script becomes "09:30:00Z".
    EXPECT_EQ(notes.value("modified", ""), "2026-02-01T09:30:00Z");
    EXPECT_EQ(notes.value("owner", ""), "Ann");
    EXPECT_EQ(notes.value("link", ""), "https://drive.google.com/file/d/doc1/view");
    EXPECT_FALSE(top["files"][2].contains("link"));  // an http link is not passed on

    Json inner = files("?folder=fold1");
    ASSERT_EQ(inner.value("ok", false), true) << inner.dump();
    ASSERT_EQ(inner["files"].size(), 1u);
    EXPECT_EQ(inner["files"][0].value("name", ""), "Inner plan.csv");
    Json missing = files("?folder=nosuch");
    EXPECT_EQ(missing.value("ok", true), true);  // Google answers an empty list for an unknown parent
    EXPECT_EQ(missing["files"].size(), 0u);
    // An ID with quotes and spaces gets an error message, unlike the well-formed but unknown ID
    // above, which gives an empty list.
    Json bad = files("?folder=" + uriComponent("x' or 'a"));
    EXPECT_EQ(bad.value("message", ""), "That is not a Google Drive folder.");

    // A search: newest first, whatever the folder; the words reach Google quoted.
    google->reset();
    Json found = files("?q=" + uriComponent("  plan  "));
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    // "Inner plan.csv" is found although it lies inside fold1, and Notes.txt is left out because
    // neither its name nor its text contains the word.
    ASSERT_EQ(found["files"].size(), 2u) << found.dump();
    EXPECT_EQ(found["files"][0].value("name", ""), "Plan 2027");
    EXPECT_EQ(found["files"][1].value("name", ""), "Inner plan.csv");
    auto lists = google->requests("/drive/v3/files");
    // The record was reset just before the search, so this counts the search alone and the
    // listings above do not get in the way.
    ASSERT_EQ(lists.size(), 1u);
    // The two blanks on each side of the typed word are gone before it is put between quotes.
    EXPECT_EQ(fakes::queryValue(lists[0], "q"),
              "(name contains 'plan' or fullText contains 'plan') and trashed = false");
    EXPECT_EQ(fakes::queryValue(lists[0], "pageSize"), "40");
    Json quoted = files("?q=" + uriComponent("it's a\\b"));
    EXPECT_EQ(quoted.value("ok", false), true);
    lists = google->requests("/drive/v3/files");
    ASSERT_EQ(lists.size(), 2u);
    // A quote and a backslash each get a backslash in front inside Google's quoted string: it's
    // a\b is sent as it\'s a\\b. This is the second request since the reset, hence index 1.
    EXPECT_EQ(fakes::queryValue(lists[1], "q"),
              "(name contains 'it\\'s a\\\\b' or fullText contains 'it\\'s a\\\\b') and trashed = false");
    EXPECT_EQ(google->problems(), std::vector<std::string>{});

    // Disconnect revokes the refresh token at Google and forgets everything but the client.
    Json off = post("/api/drive/disconnect");
    EXPECT_EQ(off.value("ok", false), true);
    EXPECT_EQ(off["drive"].value("connected", true), false);
    EXPECT_EQ(off["drive"].value("email", "x"), "");
    EXPECT_EQ(off["drive"].value("has_client", false), true);
    // Comparing whole lists proves both that the token issued at sign-in was revoked and that
    // nothing else was.
    EXPECT_EQ(revoked(), rt);
    EXPECT_EQ(files().value("message", ""), "Google Drive is not connected.");
}

// Runs six failing sign-ins one after another in the same program, so each also shows that the
// failure before it does not block a new attempt.
TEST_F(DriveRoutes, SignInEndingsAsTheUserSeesThem) {
    const std::string notAllowed =
        "Access to Google Drive was not allowed. Connect again and tick the Google Drive box on Google's page.";
    const std::string apiOff =
        "The Google Drive API is not turned on for your Google Cloud project. Turn it on in Google Cloud Console "
        "(APIs & Services > Library > Google Drive API), wait a minute, then connect again.";
    // An empty message means the user said no on Google's page and needs no telling.
    // revokesNewToken marks the endings where Google did issue a refresh token but the sign-in
    // cannot be used, so the token must not stay live.
    struct Case {
        const char* name;
        Json extra;
        std::string message;
        bool revokesNewToken;
    } cases[] = {
        {"denied", {{"authorize", {{"error", "access_denied"}}}}, "", false},
        {"server error", {{"authorize", {{"error", "server_error"}}}}, "Google sign-in did not complete.", false},
        {"e-mail scope only",
         {{"token", {{"scope", "https://www.googleapis.com/auth/userinfo.email"}}}},
         notAllowed,
         true},
        {"no refresh token", {{"token", {{"no_refresh", true}}}}, "Google did not return a sign-in token.", false},
        {"API not enabled",
         {{"about",
           {{"status", 403},
            {"reason", "accessNotConfigured"},
            {"message", "Google Drive API has not been used in project 123 before or it is disabled."}}}},
         apiOff,
         true},
        {"wrong secret",
         {{"client_secret", "other"}},
         "Google does not accept this OAuth client ID or secret. Check both in Google Cloud Console.",
         false},
    };
    // The client is saved once with "sec-1". The wrong-secret case changes what the fake expects,
    // not what the program sends.
    saveClient();
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(google->script(baseScript(c.extra)));
        // The token lists grow across the cases, so each case is measured against the counts taken
        // just before it.
        size_t issued = refreshTokens().size(), wasRevoked = revoked().size();
        EXPECT_EQ(post("/api/drive/connect").value("ok", false), true);
        Json d = waitSignIn();
        // The log is never emptied, so the n-th case must bring it to exactly n lines. Even the
        // wrong secret gets as far as the page, because it is refused later, at the token
        // exchange.
        EXPECT_EQ(opened(++n).size(), n) << c.name;
        EXPECT_EQ(d.value("connected", true), false) << c.name;
        EXPECT_EQ(d.value("message", "?"), c.message) << c.name;
        auto rt = refreshTokens();
        auto rv = revoked();
        if (c.revokesNewToken) {
            // The new token was added and then removed by the revocation, so the count of live
            // ones is back where it was, while the revoked list has one more.
            ASSERT_EQ(rt.size(), issued) << c.name << ": the new token is still live";
            ASSERT_EQ(rv.size(), wasRevoked + 1) << c.name;
        } else {
            EXPECT_EQ(rv.size(), wasRevoked) << c.name;
        }
    }
}

// The visit with a foreign state must neither finish nor end the sign-in; it stays open until the
// cancel, which also has to close the loopback listener.
TEST_F(DriveRoutes, AWrongStateKeepsWaitingUntilCancelled) {
    saveClient();
    ASSERT_TRUE(google->script(baseScript({{"authorize", {{"wrong_state", true}}}})));
    EXPECT_EQ(post("/api/drive/connect").value("ok", false), true);
    auto lines = opened();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" 400")) << lines[0];  // the loopback page refused the visit
    // Leaves time for a wrong reaction to show: a sign-in that ended on the bad visit would no
    // longer be connecting.
    std::this_thread::sleep_for(200ms);
    Json d = drive();
    EXPECT_EQ(d.value("connecting", false), true);
    // A second connect while one waits opens no second page.
    EXPECT_EQ(post("/api/drive/connect").value("ok", false), true);
    // opened() returns as soon as one line exists, so this pause is what gives a second page the
    // chance to appear in the log.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(opened().size(), 1u);
    EXPECT_EQ(drive().value("message", "?"), "");
    // The code that came with the wrong state was never exchanged.
    EXPECT_EQ(google->requests("/token").size(), 0u);

    EXPECT_EQ(post("/api/drive/cancel").value("ok", false), true);
    d = waitSignIn();
    EXPECT_EQ(d.value("connecting", true), false);
    EXPECT_EQ(d.value("connected", true), false);
    EXPECT_EQ(d.value("message", "?"), "");  // a cancel leaves no message behind
    // The loopback page is gone with the sign-in.
    std::string line = lines[0];
    auto at = line.find(" -> http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 21 characters long, so at + 21 is the first digit of the port; atoi
    // stops at the first character that is not a digit.
    int port = std::atoi(line.c_str() + at + 21);
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    // The result is false when no HTTP response arrived at all. An error page would still count as
    // a response, so this shows that nothing answers on the port.
    EXPECT_FALSE(c.Get("/"));
}

TEST_F(DriveRoutes, ListingErrorsAsTheUserSeesThem) {
    ASSERT_EQ(signIn().value("connected", false), true);
    // Known reasons get a text of their own, another refusal passes on Google's message after
    // "Google Drive: ", and a 200 with a body that is not JSON is reported as unreadable.
    struct Case {
        Json extra;
        std::string message;
    } cases[] = {
        {{{"list", {{"status", 403}, {"reason", "insufficientPermissions"}, {"message", "Insufficient Permission"}}}},
         "Access to Google Drive was not allowed at sign-in. Disconnect, then connect again and allow Google Drive."},
        {{{"list", {{"status", 429}, {"reason", "rateLimitExceeded"}}}},
         "Google Drive is busy. Wait a moment and try again."},
        {{{"list", {{"status", 500}}}}, "Google Drive is not answering right now. Try again in a moment."},
        {{{"list", {{"status", 400}, {"reason", "invalid"}, {"message", "Invalid Value"}}}},
         "Google Drive: Invalid Value"},
        {{{"list", {{"status", 200}, {"body", "<html>"}}}}, "Google Drive sent an answer that cannot be read."},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(google->script(baseScript(c.extra)));
        Json r = files();
        EXPECT_EQ(r.value("ok", true), false) << c.extra.dump();
        EXPECT_EQ(r.value("message", ""), c.message) << c.extra.dump();
    }
    // Still connected after all of them.
    EXPECT_EQ(drive().value("connected", false), true);
}

TEST_F(DriveRoutes, ExpiredAccessIsRefreshedOnceAndARevokedOneSignsOut) {
    // Asks the fake for its count at each call, so the checks compare numbers from before and
    // after a single listing.
    auto refreshes = [&] { return google->state().value("refreshes", 0); };
    // A token that lives 30 s is inside the 60 s margin: the next call refreshes first.
    ASSERT_TRUE(google->script(baseScript({{"token", {{"expires_in", 30}}}})));
    ASSERT_EQ(signIn().value("connected", false), true);
    // Taken after the sign-in, so the steps below count from here whatever the sign-in itself
    // needed.
    int n = refreshes();
    EXPECT_EQ(files().value("ok", false), true);
    EXPECT_EQ(refreshes(), n + 1);
    ASSERT_TRUE(google->script(baseScript()));
    EXPECT_EQ(files().value("ok", false), true);
    // The token from the refresh before also lived 30 s, so this call had to refresh once more;
    // the plain script then gives it one that lasts.
    EXPECT_EQ(refreshes(), n + 2);
    EXPECT_EQ(files().value("ok", false), true);  // an hour left: no refresh
    EXPECT_EQ(refreshes(), n + 2);

    // The first call with the token is refused: one refresh, then the call again.
    ASSERT_TRUE(google->script(baseScript({{"unauthorized_once", true}})));
    EXPECT_EQ(files().value("ok", false), true);
    EXPECT_EQ(refreshes(), n + 3);

    // invalid_client is the client's fault: the sign-in is kept.
    ASSERT_TRUE(google->script(
        baseScript({{"unauthorized_once", true}, {"refresh", {{"status", 401}, {"error", "invalid_client"}}}})));
    // The access token still has time left, so unauthorized_once is needed to force the refresh,
    // which then fails.
    EXPECT_EQ(files().value("message", ""),
              "Google does not accept this OAuth client ID or secret. Check both in Google Cloud Console.");
    EXPECT_EQ(drive().value("connected", false), true);

    // invalid_grant: the refresh token is dead, so it is forgotten and the page says why.
    ASSERT_TRUE(google->script(
        baseScript({{"unauthorized_once", true}, {"refresh", {{"status", 400}, {"error", "invalid_grant"}}}})));
    const std::string expired = "Google access has expired or was removed. Sign in again.";
    EXPECT_EQ(files().value("message", ""), expired);
    Json d = drive();
    EXPECT_EQ(d.value("connected", true), false);
    // The reason stays in the status after the sign-in is dropped, so a page that polls later can
    // still show it.
    EXPECT_EQ(d.value("message", ""), expired);
    EXPECT_EQ(d.value("has_client", false), true);
    // The expiry text is given to the call that ran into it; the next listing finds no sign-in and
    // says so.
    EXPECT_EQ(files().value("message", ""), "Google Drive is not connected.");
}

}  // namespace
