// The browser sign-in with PKCE, its cancel, and forgetting the link with token revocation.
#include <atomic>
#include <thread>
#include <utility>

#include "clinic/clinic.h"
#include "clinic/clinic_json.h"
#include "shell/buildinfo.h"
#include "shell/paths.h"
#include "shell/signin.h"
#include "shell/settings.h"
#include "shell/url.h"

namespace tess {

namespace {

// Shown before the code has been exchanged, so it promises nothing about the outcome. Visits to
// the callback with a wrong state get the same page and learn nothing from it.
const char* const kPage =
    "<!doctype html><html lang=\"th\"><head><meta charset=\"utf-8\"><title>Tessarine AI</title></head>"
    "<body style=\"font-family:Tahoma,sans-serif;text-align:center;padding:60px;color:#0f172a\">"
    "<h2>Tessarine AI</h2><p>กลับไปที่โปรแกรมได้เลย หน้านี้ปิดได้<br>You can close this page and return to the app.</p>"
    "</body></html>";

std::string cancelled() { return L("Cancelled.", "ยกเลิกแล้ว"); }

}  // namespace

// Claims the one sign-in slot. Nothing returned means the slot is taken and the caller must go on
// to FinishConnect(), which frees it; a text means another sign-in is running. Test and claim
// share one lock, so two quick clicks cannot both win.
std::optional<std::string> ClinicLink::BeginConnect() {
    std::lock_guard lk(mu_);
    if (signIn_ != SignIn::None)
        return L("The sign-in page is already open in your browser.", "หน้าเข้าสู่ระบบเปิดอยู่ในเบราว์เซอร์แล้ว");
    signIn_ = SignIn::Waiting;
    return std::nullopt;
}

std::string ClinicLink::Connect(const Ctx& ctx) {
    if (auto busy = BeginConnect()) return *busy;
    return FinishConnect(ctx);
}

// Expects the slot to be claimed by BeginConnect(). The sign-in runs without mu_, because its
// steps lock it themselves and it can last as long as the user takes in the browser.
std::string ClinicLink::FinishConnect(const Ctx& ctx) {
    auto r = connect(ctx);
    std::lock_guard lk(mu_);
    signIn_ = SignIn::None;
    // Here the line comes from Verify(), possibly a refusal after a good sign-in. The verification
    // has kept the status itself, so nothing is overwritten.
    if (r) return *r;
    std::string text = r.error().text;
    // The token endpoint's refusal arrives as the platform's bare reason, so the sentence around
    // it is added here.
    if (r.error().signedOut) text = L("The clinic sign-in was not accepted: ", "เซิร์ฟเวอร์คลินิกไม่รับการเข้าสู่ระบบ: ") + text;
    // An earlier link stays in force when it is still saved.
    status_ = linkedLocked() ? "failed" : "refused";
    // Without a link, "refused" is the one status verifyHeld() leaves standing, so this message
    // outlives the next check.
    message_ = text;
    return text;
}

// Runs the whole sign-in: open a local listener, register the app with its address, send the
// browser to the platform, wait for the visit, trade the code for tokens, save them, revoke the
// earlier ones and verify. Nothing saved changes before the tokens arrive, so each earlier exit
// leaves an existing link untouched.
ClinicResult<std::string> ClinicLink::connect(const Ctx& ctx) {
    auto failure = [](std::string t) { return std::unexpected(ClinicError{false, std::move(t)}); };
    // The challenge travels through the browser and the verifier goes out later in the token post,
    // so a code picked up on the way is useless by itself.
    const auto pkce = signin::newPkce(32);
    const std::string state = randomToken(16);
    // Ends with the caller's context or with the user's cancel. Registration, waiting and the code
    // exchange run under it; revoking and verifying use the caller's own.
    auto [sctx, scancel] = Context::withCancel(ctx);
    // Only a visit that carries this sign-in's state counts, and only the first one: a stale tab or a
    // forged link is answered and ignored, and a cancel after the code came in changes nothing.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto listener = signin::Listener::open([state, taken, cancel = scancel](const signin::Visit& v) {
        signin::Page page;
        // Browsers also ask for things like /favicon.ico. Answering them here keeps them from
        // using up the one visit that counts.
        if (v.path != "/callback") {
            page.body = "404 page not found\n";
            return page;
        }
        page.status = 200;
        page.contentType = "text/html; charset=utf-8";
        page.body = kPage;
        // The order matters: a wrong state stops before the exchange and leaves the flag free for
        // the real visit. The exchange returns the former value, so of two matching visits at once
        // just one is handed over.
        if (signin::sameSecret(v.value("state"), state) && !taken->exchange(true)) {
            page.handOver = true;
            // Also stops a registration still on its way.
            if (v.value("error") == "cancelled") cancel();
        }
        return page;
    });
    if (!listener) return failure(L("Cannot wait for the browser on this computer.", "เปิดช่องรอเบราว์เซอร์บนเครื่องนี้ไม่ได้"));
    const int port = (*listener)->port();
    // The same string goes into the registration, the browser address and the token post; OAuth
    // servers compare them and refuse a difference.
    const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    std::chrono::milliseconds limit;
    {
        // A cancel from the window can reach the listener from here on, even during the registration.
        std::lock_guard lk(mu_);
        // A port other than 0 tells CancelConnect() that there is a listener to call.
        waitPort_ = port;
        waitState_ = state;
        limit = signInWait_;
    }
    // Takes the port and state back on every way out, early returns included. Its destructor locks
    // mu_, so no return in this function may happen while that lock is held. Declared after the
    // listener, it runs before the listener goes away.
    struct Unwait {
        ClinicLink* l;
        ~Unwait() {
            std::lock_guard lk(l->mu_);
            l->waitPort_ = 0;
            l->waitState_.clear();
        }
    } unwait{this};

    auto reg = post(sctx, "/oauth/register",
                    Json{{"client_name", "Tessarine AI (Windows)"},
                         {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                         {"redirect_uris", Json::array({callback})},
                         {"token_endpoint_auth_method", "none"}});
    // Asked before looking at the registration: a cancelled post comes back as "cannot reach the
    // server", which would be the wrong thing to tell the user.
    if (sctx->done()) return failure(cancelled());
    if (!reg) return std::unexpected(reg.error());
    const std::string client = textField(*reg, "client_id");
    if (client.empty())
        return failure(L("The clinic server did not accept the app.", "เซิร์ฟเวอร์คลินิกไม่รับการลงทะเบียนของแอป"));

    auto authorize = endpoint("/oauth/authorize");
    if (!authorize) return std::unexpected(authorize.error());
    // Each value is escaped on its own; the callback's colons and slashes would otherwise not
    // travel as part of one parameter.
    std::string address = *authorize + "?client_id=" + queryEscape(client) +
                          "&code_challenge=" + queryEscape(pkce.challenge) +
                          "&code_challenge_method=S256&redirect_uri=" + queryEscape(callback) +
                          "&response_type=code&scope=" + queryEscape("clinic:read") + "&state=" + queryEscape(state);
    std::string urlFile = devBuild() ? envVar("QUENBROOK_CLINIC_URL_FILE") : "";
    if (!urlFile.empty())
        (void)writeFileAtomic(urlFile, address, 0600);
    else if (open_)
        (void)open_(address);

    auto got = (*listener)->wait(sctx, limit);
    switch (got.end) {
    case signin::Listener::End::Cancelled: return failure(cancelled());
    case signin::Listener::End::TimedOut:
        return failure(L("The clinic sign-in was not finished in time. Try again.",
                         "ไม่ได้เข้าสู่ระบบคลินิกภายในเวลาที่กำหนด ลองใหม่อีกครั้ง"));
    case signin::Listener::End::Visit: break;
    }
    // The browser has come back: the listener is not needed any more.
    (*listener)->close();
    const signin::Visit& q = got.visit;
    // A cancel can surface as this visit instead of as a cancelled wait, because the handler both
    // hands the visit over and cancels the context. Both ways end in the same text.
    if (q.value("error") == "cancelled") return failure(cancelled());
    const std::string code = q.value("code");
    if (code.empty()) {
        if (auto why = q.value("error_description"); !why.empty()) return failure(why);
        return failure(
            L("The clinic sign-in did not complete. If the sign-in page said the clinic is suspended or "
              "expired, it cannot be connected.",
              "การเข้าสู่ระบบคลินิกไม่สำเร็จ หากหน้าเข้าสู่ระบบแจ้งว่าร้านถูกระงับหรือหมดอายุ จะเชื่อมต่อไม่ได้"));
    }
    {
        std::lock_guard lk(mu_);
        // From here CancelConnect() does nothing, since it acts on Waiting alone, while
        // BeginConnect() still refuses a second sign-in.
        signIn_ = SignIn::Finishing;
        status_ = "checking";
        message_.clear();
    }

    auto token = tokenPost(sctx, {{"client_id", client},
                                  {"code", code},
                                  {"code_verifier", pkce.verifier},
                                  {"grant_type", "authorization_code"},
                                  {"redirect_uri", callback}});
    if (!token) return std::unexpected(token.error());
    // Copied before absorbToken() overwrites it; afterwards the old tokens could no longer be
    // revoked.
    ClinicSaved before = Saved();
    // The earlier link stays whole until the platform has handed out new tokens.
    if (auto a = absorbToken(*token, client); !a) return std::unexpected(a.error());
    ClinicSaved after = Saved();
    // A token that is the same before and after is passed as "", so the one just saved is not
    // revoked. With R1 before and R2 after, R1 is sent; with R1 both times, it is not.
    revoke(ctx, before.ClientID, before.Refresh == after.Refresh ? "" : before.Refresh,
           before.Access == after.Access ? "" : before.Access);
    // The owner-or-manager rule is applied only now, so an account that signed in well can still
    // be disconnected here.
    return Verify(ctx, true);
}

// Cancels by visiting the app's own callback with the right state. The cancel thus competes with
// the browser for the one visit that counts, and whichever comes first decides.
void ClinicLink::CancelConnect() {
    int port;
    std::string state;
    {
        std::lock_guard lk(mu_);
        if (signIn_ != SignIn::Waiting || waitPort_ == 0) return;
        port = waitPort_;
        state = waitState_;
    }
    // This lock guards the thread object alone. The former thread must be joined first, because
    // assigning over a joinable std::thread ends the program.
    std::lock_guard one(cancelMu_);
    if (canceller_.joinable()) canceller_.join();
    // Port and state are captured by value, as the thread outlives this call. The request runs
    // apart so that the caller need not wait for it.
    canceller_ = std::thread([port, state] {
        http::ClientOptions o;
        // The address is this computer's own, and a proxy would look for it on itself.
        o.useProxy = false;
        http::Client plain(o);
        (void)plain.get(Context::background(), "http://127.0.0.1:" + std::to_string(port) +
                                                   "/callback?error=cancelled&state=" + queryEscape(state));
    });
}

// Reports nothing back: the link is already gone or replaced on this side, and a failed revocation
// does not bring it back.
void ClinicLink::revoke(const Ctx& ctx, const std::string& client, const std::string& refresh,
                        const std::string& access) {
    auto url = endpoint("/oauth/revoke");
    if (url) tokens_->revoke(ctx, *url, {refresh, access}, {{"client_id", client}});
}

// The asked flag marks the user's own sign-out, which must reach the disk or is undone. Without it
// the link is dropped from memory even when saving fails. An empty return means it is forgotten.
std::string ClinicLink::forget(const Ctx& ctx, const std::string& status, const std::string& message, bool asked) {
    std::string notSaved =
        guard_.failedText(L("The sign-out could not be saved on this computer, so the clinic stays connected.",
                            "บันทึกการออกจากระบบลงในเครื่องนี้ไม่ได้ จึงยังเชื่อมต่อคลินิกอยู่"));
    ClinicSaved was;
    {
        std::lock_guard lk(mu_);
        // Emptied first so that the save writes the state without tokens; the copy serves both the
        // undo and the revocation.
        was = std::exchange(saved_, ClinicSaved{});
        if (!saveLocked() && asked) {
            // The tokens stay while the file has them: a restart would bring the link back unseen.
            saved_ = std::move(was);
            return notSaved;
        }
        // A link the platform refused is of no use either way; the next change writes the file again.
        status_ = status;
        message_ = message;
    }
    // Sent after the lock is released, so a slow platform holds up no reader of the link's state.
    revoke(ctx, was.ClientID, was.Refresh, was.Access);
    return "";
}

void ClinicLink::Disconnect(const Ctx& ctx, const std::string& status, const std::string& message) {
    (void)forget(ctx, status, message, false);
}

std::string ClinicLink::SignOut(const Ctx& ctx) { return forget(ctx, "off", "", true); }

}  // namespace tess
