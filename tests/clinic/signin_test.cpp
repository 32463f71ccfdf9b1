// The browser sign-in: the addresses, the loopback callback, cancelling, a second sign-in, forgetting.
#include "clinic_fixture.h"
#include "base/strutil.h"

namespace {

using clinictest::Browser;
using clinictest::ClinicTest;
using clinictest::FakeClinic;
using tess::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using clinictest::kOwnerLine;

// The callback address the sign-in address names.
std::string callbackOf(const std::string& address) {
    auto u = tess::parseURL(address);
    if (!u) return "";
    for (const auto& part : tess::split(u->rawQuery, "&"))
        if (part.starts_with("redirect_uri=")) {
            // 13 is the length of "redirect_uri=".
            std::string v = part.substr(13);
            // A loopback callback address has no other escaped characters than the colon and the
            // slash, so these two replacements decode it.
            return tess::replaceAll(tess::replaceAll(v, "%3A", ":"), "%2F", "/");
        }
    return "";
}

// Waits until the link shows this status.
bool waitStatus(tess::ClinicLink& link, const std::string& status) {
    // Up to 1000 looks, 5 ms apart, so it gives up after roughly five seconds instead of hanging
    // the test.
    for (int i = 0; i < 1000; i++) {
        if (link.View().Status == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(ClinicTest, SignInAddressAndCallbackPage) {
    // Connect blocks until the browser returns, so it runs on its own thread while the test plays
    // the user.
    auto run = connectAsync();
    std::string address = signInAddress();
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(opened.empty()) << "the address file stands in for the browser";
    EXPECT_TRUE(address.starts_with(fake->base() + "/oauth/authorize?client_id=cl_")) << address;
    const std::string cb = callbackOf(address);
    EXPECT_TRUE(cb.starts_with("http://127.0.0.1:") && cb.ends_with("/callback")) << cb;
    EXPECT_THAT(address, HasSubstr("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_THAT(address, HasSubstr("%2Fcallback&response_type=code&scope=clinic%3Aread&state="));
    EXPECT_EQ(link->View().Status, "connecting");

    // The page icon and other paths of the loopback server are not the callback.
    std::string body;
    // Cutting 9 characters removes "/callback" and leaves the server's root address.
    EXPECT_EQ(Browser::visit(cb.substr(0, cb.size() - 9) + "/favicon.ico", &body), 404);
    EXPECT_EQ(body, "404 page not found\n");
    // The path must match in full: "/callbackx" is not the callback.
    EXPECT_EQ(Browser::visit(cb + "x"), 404);

    std::string back = Browser::authorize(address);
    // The browser client does not follow redirects, so the address with the code can be checked
    // before it is visited.
    ASSERT_TRUE(back.starts_with(cb + "?code=")) << back;
    ASSERT_EQ(Browser::visit(back, &body), 200);
    EXPECT_THAT(body, HasSubstr("<title>Tessarine AI</title>"));
    EXPECT_THAT(body, HasSubstr("กลับไปที่โปรแกรมได้เลย หน้านี้ปิดได้<br>You can close this page and return to the app."));
    EXPECT_EQ(run->wait(), kOwnerLine);
    // The listener is gone with the sign-in.
    EXPECT_EQ(Browser::visit(back), 0);
    EXPECT_THAT(fake->problems(), IsEmpty());
    auto tok = fake->to("/oauth/token");
    ASSERT_EQ(tok.size(), 1u);
    // OAuth wants the token request to repeat the redirect address of the authorization request
    // exactly.
    EXPECT_EQ(FakeClinic::formValue(tok[0], "redirect_uri"), cb);
}

TEST_F(ClinicTest, WithoutTheAddressFileTheBrowserIsOpened) {
    ::unsetenv("QUENBROOK_CLINIC_URL_FILE");
    // The opener runs on Connect's thread while the test reads seen on its own, so the mutex
    // guards the string.
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    link = std::make_unique<tess::ClinicLink>(
        [&](const std::string& a) {
            std::lock_guard lk(mu);
            seen = a;
            cv.notify_all();
            return tess::Status{};
        },
        datFile());
    auto run = connectAsync();
    // lk is declared after run, so if the next check returns early the mutex is released before
    // run joins its thread. The other way round, an opener waiting for the mutex would block the
    // join for good.
    std::unique_lock lk(mu);
    // The predicate also covers an opener that ran before this wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    std::string address = seen;
    lk.unlock();
    EXPECT_TRUE(address.starts_with(fake->base() + "/oauth/authorize?"));
    EXPECT_EQ(Browser::visit(Browser::authorize(address)), 200);
    EXPECT_EQ(run->wait(), kOwnerLine);
}

TEST_F(ClinicTest, VisitsWithAnotherStateAreIgnored) {
    // Makes the fake send the browser back with a state that is not the one in the sign-in
    // address.
    fake->write(Json{{"authorize", {{"wrong_state", true}}}});
    auto run = connectAsync();
    std::string address = signInAddress();
    // A stale tab, a forged link: answered, but the sign-in waits on.
    std::string forged = Browser::authorize(address);
    ASSERT_FALSE(forged.empty());
    EXPECT_EQ(Browser::visit(forged), 200);
    // These two visits carry no state at all. An error without the right state must not end the
    // sign-in any more than a forged code does.
    EXPECT_EQ(Browser::visit(callbackOf(address) + "?error=access_denied&error_description=forged"), 200);
    EXPECT_EQ(Browser::visit(callbackOf(address) + "?error=cancelled"), 200);
    // Gives a wrongly accepted visit time to show up as a changed status or a token request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(link->View().Status, "connecting");
    EXPECT_TRUE(fake->to("/oauth/token").empty());
    fake->write(Json::object());
    // The same sign-in address still works after the ignored visits, because the listener and its
    // state were kept.
    EXPECT_EQ(Browser::visit(Browser::authorize(address)), 200);
    EXPECT_EQ(run->wait(), kOwnerLine);
    EXPECT_EQ(fake->to("/oauth/token").size(), 1u);
}

// The platform's own description is shown as it came, a bare error gives the general text, and
// "cancelled" gives its fixed line even when a description is present. In none of these is a code
// exchanged.
TEST_F(ClinicTest, PlatformErrorsOnTheWayBack) {
    struct Case {
        const char* name;
        Json authorize;
        std::string line;
    };
    const std::string generic =
        "The clinic sign-in did not complete. If the sign-in page said the clinic is suspended or expired, it cannot "
        "be connected.";
    const Case cases[] = {
        {"denied with a reason",
         {{"error", "access_denied"}, {"error_description", "Shop suspended <b>now</b>"}},
         "Shop suspended <b>now</b>"},
        {"denied", {{"error", "access_denied"}}, generic},
        {"cancelled on the page", {{"error", "cancelled"}, {"error_description", "ignored"}}, "Cancelled."},
    };
    for (const auto& c : cases) {
        // A new fake for each case starts with an empty request log, so the token check below sees
        // this case alone.
        start(Json{{"authorize", c.authorize}});
        EXPECT_EQ(signIn(), c.line) << c.name;
        EXPECT_EQ(link->View().Status, "refused") << c.name;
        EXPECT_EQ(link->View().Message, c.line) << c.name;
        EXPECT_TRUE(fake->to("/oauth/token").empty()) << c.name;
    }
}

TEST_F(ClinicTest, CancelWhileWaitingForTheBrowser) {
    // An early cancel must not be remembered either, or the Connect below would end at once.
    link->CancelConnect();  // nothing waits: nothing happens
    EXPECT_EQ(link->View().Status, "off");
    auto run = connectAsync();
    std::string address = signInAddress();
    ASSERT_FALSE(address.empty());
    link->CancelConnect();
    EXPECT_EQ(run->wait(), "Cancelled.");
    auto v = link->View();
    EXPECT_EQ(v.Status, "refused");
    EXPECT_EQ(v.Message, "Cancelled.");
    // The browser comes back too late: nobody listens any more.
    EXPECT_EQ(Browser::visit(Browser::authorize(address)), 0);
    EXPECT_TRUE(fake->to("/oauth/token").empty());
}

TEST_F(ClinicTest, CancelDuringASlowRegistration) {
    // Holds the registration answer back for three seconds, so the cancel arrives before there is
    // a sign-in address.
    fake->write(Json{{"register", {{"wait_ms", 3000}}}});
    auto run = connectAsync();
    ASSERT_TRUE(waitStatus(*link, "connecting"));
    // The status may show "connecting" before the request is sent; the pause lets Connect get into
    // the slow call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link->CancelConnect();
    EXPECT_EQ(run->wait(), "Cancelled.");
    // A zero limit looks for the file without waiting for it to appear.
    EXPECT_TRUE(signInAddress(std::chrono::seconds(0)).empty()) << "the browser was sent to the sign-in page";
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(link->View().Status, "refused");
}

TEST_F(ClinicTest, SignInGivesUpAfterItsWait) {
    // Shortens the wait for the browser; nobody visits the address, so Connect has to end by
    // itself.
    link->setSignInWait(std::chrono::milliseconds(300));
    auto run = connectAsync();
    ASSERT_FALSE(signInAddress().empty());
    EXPECT_EQ(run->wait(), "The clinic sign-in was not finished in time. Try again.");
    EXPECT_EQ(link->View().Status, "refused");
}

TEST_F(ClinicTest, ContextEndCancelsTheSignIn) {
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::string line;
    // The thread holds its own copy of the context, and cancel() on the test's thread still
    // reaches it because copies share their state.
    std::thread th([&, c = ctx] { line = link->Connect(c); });
    ASSERT_FALSE(signInAddress().empty());
    cancel();
    // The join comes before line is read, since the other thread writes it.
    th.join();
    EXPECT_EQ(line, "Cancelled.");
}

TEST_F(ClinicTest, RegistrationFailures) {
    struct Case {
        const char* name;
        Json reg;
        std::string line;
    };
    const Case cases[] = {
        {"no client id", {{"no_client_id", true}}, "The clinic server did not accept the app."},
        {"server error", {{"status", 500}}, "The clinic server refused: server_error"},
    };
    for (const auto& c : cases) {
        start(Json{{"register", c.reg}});
        // Connect can run on the test's own thread here: registration fails before there is a
        // browser to wait for.
        EXPECT_EQ(link->Connect(tess::Context::background()), c.line) << c.name;
        EXPECT_EQ(link->View().Status, "refused") << c.name;
        EXPECT_TRUE(signInAddress(std::chrono::seconds(0)).empty()) << c.name;
    }
    // Nothing listens at the platform's address.
    fake.reset();
    // fake.reset() ended the server process, unlike fake->reset(), which clears its request log.
    // The link still has the old address, where connections are now refused.
    EXPECT_EQ(link->Connect(tess::Context::background()), "Cannot reach the clinic server.");
}

TEST_F(ClinicTest, SecondSignInIsRefusedWhileOneRuns) {
    ASSERT_EQ(signIn(), kOwnerLine);
    auto run = connectAsync();
    std::string address = signInAddress();
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(link->Connect(tess::Context::background()), "The sign-in page is already open in your browser.");
    // A value here is a refusal: BeginConnect finds the running sign-in just as Connect does.
    EXPECT_TRUE(link->BeginConnect().has_value());
    // A verification meanwhile (the 15-minute timer, the window) leaves the sign-in waiting.
    EXPECT_EQ(link->Verify(tess::Context::background(), true), kOwnerLine);
    EXPECT_EQ(link->View().Status, "connecting");
    EXPECT_EQ(link->Connect(tess::Context::background()), "The sign-in page is already open in your browser.");
    // One registration belongs to the finished sign-in and one to the waiting one; the refused
    // attempts sent none.
    EXPECT_EQ(fake->to("/oauth/register").size(), 2u);
    EXPECT_EQ(Browser::visit(Browser::authorize(address)), 200);
    EXPECT_EQ(run->wait(), kOwnerLine);
    EXPECT_EQ(link->View().Status, "ready");
}

TEST_F(ClinicTest, NewSignInOverAWorkingLink) {
    ASSERT_EQ(signIn(), kOwnerLine);
    // A copy taken now, to compare with what is saved after the failed and the successful attempt.
    const auto first = link->Saved();

    // The platform refuses the new code: the earlier link stays saved.
    fake->write(Json{{"token", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}});
    // The browser part succeeds and the code exchange fails, so this ends as "failed" rather than
    // "refused": a saved link remains to fall back on.
    EXPECT_EQ(signIn(), "The clinic sign-in was not accepted: invalid_grant");
    EXPECT_EQ(link->View().Status, "failed");
    EXPECT_EQ(link->Saved().Refresh, first.Refresh);
    EXPECT_EQ(link->Saved().ClientID, first.ClientID);
    // Nothing may be revoked until a new link has taken over, or the user would be left with
    // neither.
    EXPECT_TRUE(fake->to("/oauth/revoke").empty());
    fake->write(Json::object());
    EXPECT_EQ(link->Verify(tess::Context::background(), true), kOwnerLine) << "the earlier tokens still work";

    // Accepted: the new link replaces the old one, whose tokens are revoked.
    fake->reset();
    // The log was just cleared, so the requests counted below come from this sign-in.
    EXPECT_EQ(signIn(), kOwnerLine);
    const auto second = link->Saved();
    EXPECT_NE(second.ClientID, first.ClientID);
    EXPECT_NE(second.Refresh, first.Refresh);
    auto revokes = fake->to("/oauth/revoke");
    ASSERT_EQ(revokes.size(), 2u);
    // The refresh token goes first, then the access token, both under the client id they were
    // issued to and not the new one.
    EXPECT_EQ(FakeClinic::formValue(revokes[0], "token"), first.Refresh);
    EXPECT_EQ(FakeClinic::formValue(revokes[1], "token"), first.Access);
    EXPECT_EQ(FakeClinic::formValue(revokes[0], "client_id"), first.ClientID);
    // The old tokens are revoked after the new code has been exchanged, and before the first calls
    // made with the new link.
    EXPECT_THAT(fake->order(),
                ElementsAre("POST /oauth/register", "GET /oauth/authorize", "POST /oauth/token authorization_code",
                            "POST /oauth/revoke", "POST /oauth/revoke", "POST /mcp whoami", "POST /mcp tools/list"));
    EXPECT_THAT(fake->problems(), IsEmpty());
}

TEST_F(ClinicTest, ASignInTheDiskRefusesIsNoSignIn) {
    // A directory at the file's path makes saving fail while the platform accepts the sign-in, so
    // the failure comes at the last step.
    std::filesystem::create_directory(datFile());  // every write of the file now fails
    EXPECT_EQ(signIn(), "The clinic sign-in could not be saved on this computer.");
    auto v = link->View();
    EXPECT_EQ(v.Status, "refused");
    EXPECT_FALSE(v.Linked);
    // The tokens must not stay in memory either: the link would work until the program closes and
    // then be gone.
    EXPECT_TRUE(link->Saved().Refresh.empty()) << "a restart would have lost the link";
}

TEST_F(ClinicTest, DisconnectForgetsAndRevokes) {
    // Without a link: saved empty, nothing sent, the given status.
    link->Disconnect(tess::Context::background(), "off", "");
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(link->View().Status, "off");

    ASSERT_EQ(signIn(), kOwnerLine);
    // Copied before Disconnect, which clears the saved tokens that the revocations are compared
    // with.
    const auto saved = link->Saved();
    fake->reset();
    link->Disconnect(tess::Context::background(), "off", "");
    auto revokes = fake->to("/oauth/revoke");
    ASSERT_EQ(revokes.size(), 2u);
    EXPECT_EQ(FakeClinic::formValue(revokes[0], "token"), saved.Refresh);
    EXPECT_EQ(FakeClinic::formValue(revokes[1], "token"), saved.Access);
    auto v = link->View();
    EXPECT_EQ(v.Status, "off");
    EXPECT_FALSE(v.Linked);
    EXPECT_FALSE(v.Shop);
    EXPECT_EQ(v.Tools, 0);
    // A new link reads the data file again, so this checks what is on disk and not just the state
    // in memory.
    reopen();
    EXPECT_EQ(link->View().Status, "off") << "the forgotten link stays forgotten";
    EXPECT_THAT(fake->problems(), IsEmpty());
}

}  // namespace
