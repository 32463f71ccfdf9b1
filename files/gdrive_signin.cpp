// The Drive connector's sign-in and tokens: the stored state, the token keeper's use, the browser sign-in.
#include "files/gdrive_impl.h"

#include <thread>

#include "shell/codec.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/signin.h"
#include "shell/strutil.h"
#include "shell/tasks.h"
#include "shell/url.h"
#include "shell/utf8.h"

namespace tess {

using namespace std::chrono_literals;
using namespace gdrive;

namespace {

// The full Drive scope. connectRun asks for it and later looks for this exact string among the
// granted scopes, so the request and the check have to keep using the same constant.
const char* const kDriveScope = "https://www.googleapis.com/auth/drive";
const char* const kEmailScope = "https://www.googleapis.com/auth/userinfo.email";

// Escapes one character at a time in a single pass, so an ampersand that belongs to an entity just
// written is not escaped again: "a<b" becomes "a&lt;b". Both quote characters are covered too,
// which makes the result usable inside attribute values as well as in text.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        default: out += c;
        }
    }
    return out;
}

// Builds the page the browser shows after Google redirects back. The address of that page carries
// the code and the state, hence no-store and no-referrer. The content policy blocks everything but
// inline styles, which the body's style attribute needs; a script or an image added here would not
// load.
signin::Page drivePage(int status, const std::string& text) {
    signin::Page p;
    p.status = status;
    p.contentType = "text/html; charset=utf-8";
    p.headers = {{"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
    p.body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape("Tessarine AI") +
        "</title></head><body style=\"font:17px 'Segoe UI',system-ui,sans-serif;padding:64px;text-align:center\">" +
        htmlEscape(text) + "</body></html>";
    return p;
}

}  // namespace

// ---- state ----

Status Drive::Impl::writeLocked(const DriveSaved& record) {
    if (auto kept = guard.check(); !kept) return kept;
    return saveSecret(file, record);
}

// Expects mu to be held. A successful save clears the message only if it is the not-saved text, so
// another message, such as the refusal that accessToken sets just before saving, stays in the
// view. Callers that want a clean view clear the message before this call, not after it, or they
// would wipe the failure text.
void Drive::Impl::saveLocked() {
    if (!writeLocked(s))
        message = guard.failedText(notSavedText());
    else if (message == notSavedText())
        message.clear();
}

void Drive::Impl::clearTokensLocked() {
    s.Refresh.clear();
    s.Access.clear();
    s.Email.clear();
    s.Expiry = Timestamp{};
}

// Raising gen is what makes work in flight harmless: accessToken and connectRun noted the earlier
// value and drop their result when it differs. A running sign-in is told to stop, but cancel stays
// set until finish clears it, so begin refuses a new sign-in until the old one has unwound.
void Drive::Impl::signOutLocked() {
    clearTokensLocked();
    gen++;
    if (cancel) cancel();
}

void Drive::Impl::revokeLater(std::string token) {
    if (token.empty()) return;
    (void)Executor::shared().run(
        [self = shared_from_this(), token = std::move(token)] { self->revoke(Context::background(), token); });
}

void Drive::Impl::revoke(const Ctx& ctx, const std::string& token) { tokens->revoke(ctx, ep.revoke, {token}); }

// ---- tokens ----

DR<Drive::Impl::Token> Drive::Impl::tokenAnswer(const Result<http::Response>& r) {
    // No answer at all carries no token error code, so take in accessToken keeps the stored
    // sign-in when the network is down.
    if (!r) return fault(r.error());
    DriveTokenAnswer a = readTokenAnswer(r->body);
    Token t{a.access, a.refresh, a.scope, a.error, a.description, a.expiresIn};
    // Any status other than 200 counts as a refusal. The fault is marked Src::Token and carries
    // the answer's "error" value, the pair that accessToken compares with "invalid_grant".
    if (r->status == 200) return t;
    Fault f{Error::failed(tokenErrorText(r->status, t.err, t.desc)), Fault::Src::Token, r->status, t.err};
    return std::unexpected(std::move(f));
}

DR<Drive::Impl::Token> Drive::Impl::tokenRequest(const Ctx& ctx, Values form) {
    return tokenAnswer(tokens->exchange(ctx, ep.token, std::move(form)));
}

// Expects mu to be held. There are three results: a fault without a refresh token, the access
// token if it can be used, and an empty string when a refresh is due.
DR<std::string> Drive::Impl::cachedLocked(const std::string& refused) const {
    if (s.Refresh.empty()) return fault(notConnectedText());
    Timestamp n = now();
    // The token is given up 60 seconds early so that it does not run out on the way: one with a
    // life of 3600 seconds is handed out for 3540. A token equal to refused is skipped whatever
    // its expiry, which is how a caller that got a 401 forces a refresh.
    if (!s.Access.empty() && s.Access != refused && n < plusSeconds(s.Expiry, -60)) return s.Access;
    return std::string();
}

// Gives the keeper two callbacks. look answers from the stored state or describes the refresh
// request, and take turns the answer into new state. Each locks mu for itself, so the lock is not
// held while the request is on its way, and noted ties the two together.
DR<std::string> Drive::Impl::accessToken(const Ctx& ctx, const std::string& refused) {
    using R = DR<std::string>;
    uint64_t noted = 0;
    auto look = [&]() -> std::variant<R, oauth::Due> {
        std::lock_guard lk(mu);
        auto c = cachedLocked(refused);
        // A fault or a usable token ends the call here; an empty string falls through to the
        // refresh.
        if (!c || !c->empty()) return c;
        // Read under the same lock as the refresh token put into the form, so the number and the
        // token belong to the same sign-in.
        noted = gen;
        oauth::Due due{ep.token,
                       {{"client_id", s.ClientID}, {"refresh_token", s.Refresh}, {"grant_type", "refresh_token"}}};
        if (!s.ClientSecret.empty()) due.form.emplace_back("client_secret", s.ClientSecret);
        return due;
    };
    auto take = [&](Result<http::Response> answer) -> R {
        auto t = tokenAnswer(answer);
        std::lock_guard lk(mu);
        // Signed out or signed in again meanwhile: the answer belongs to tokens that are gone.
        if (gen != noted) {
            // After a newer sign-in its access token serves the caller just as well; after a
            // sign-out there is nothing to return.
            if (!s.Refresh.empty() && !s.Access.empty()) return s.Access;
            return fault(notConnectedText());
        }
        // Other failures, such as a timeout or a server error, leave the tokens in place so that a
        // later call can try again.
        if (!t) {
            // Google no longer knows the sign-in: forget it, and say so in the view.
            if (t.error().src == Fault::Src::Token && t.error().code == "invalid_grant") {
                clearTokensLocked();
                message = t.error().err.text;
                saveLocked();
            }
            return std::unexpected(t.error());
        }
        if (t->access.empty()) return fault(noTokenText());
        s.Access = t->access;
        s.Expiry = plusSeconds(now(), t->life());
        // A refresh answer often has no new refresh token. The stored one then stays valid and
        // must not be overwritten with an empty string, which would read as signed out.
        if (!t->refresh.empty()) s.Refresh = t->refresh;
        saveLocked();
        return s.Access;
    };
    return tokens->fresh<R>(ctx, look, take);
}

// ---- sign-in ----

Drive::Impl::Outcome Drive::Impl::connectRun(const Ctx& ctx, const std::string& id, const std::string& secret,
                                             uint64_t noted, const Opener& open) {
    // state ties the redirect to this run, and the PKCE pair ties the code to it: the challenge
    // goes into the browser's address, the verifier goes only into the token request.
    std::string state = randomToken(24);
    signin::Pkce pkce = signin::newPkce(48);
    std::string pageDone = L("Google sign-in is done. You can close this tab and return to Tessarine AI.",
                             "เข้าสู่ระบบ Google เรียบร้อย ปิดแท็บนี้แล้วกลับไปที่ Tessarine AI ได้เลย");
    std::string pageNot = L("Sign-in was not completed. Return to Tessarine AI and try again.",
                            "ยังเข้าสู่ระบบไม่สำเร็จ กลับไปที่ Tessarine AI แล้วลองใหม่");
    // Runs for each visit to the loopback port. Other requests, such as one for an icon, get a
    // 404, and a wrong state gets a 400. Neither sets handOver, so they are not passed on as the
    // result of the sign-in. A refusal from Google with the right state is handed over, since the
    // code below tells the user about it.
    auto listener = signin::Listener::open([state, pageDone, pageNot](const signin::Visit& v) {
        if (v.method != "GET" || v.path != "/" || (v.value("code").empty() && v.value("error").empty()))
            return drivePage(404, "");
        if (!signin::sameSecret(v.value("state"), state)) return drivePage(400, pageNot);
        auto p = drivePage(200, v.value("code").empty() ? pageNot : pageDone);
        p.handOver = true;
        return p;
    });
    if (!listener) return {L("Cannot open a local port for the sign-in.", "เปิดพอร์ตในเครื่องสำหรับการเข้าสู่ระบบไม่ได้"), true};
    // The port is known once the listener is open, so this comes after it. The same string goes
    // into the browser's address and the token request, because OAuth requires the two to match.
    std::string redirect = "http://127.0.0.1:" + std::to_string((*listener)->port());
    // Offline access together with the consent prompt makes Google issue a refresh token even to a
    // user who has agreed before. Without one the check further down ends the sign-in.
    std::string authURL = ep.auth + "?" +
                          formEncode({{"access_type", "offline"},
                                      {"client_id", id},
                                      {"code_challenge", pkce.challenge},
                                      {"code_challenge_method", "S256"},
                                      {"prompt", "consent"},
                                      {"redirect_uri", redirect},
                                      {"response_type", "code"},
                                      {"scope", std::string(kDriveScope) + " " + kEmailScope},
                                      {"state", state}});
    // The page opens beside the wait; without a thread for it, before the wait.
    if (!Executor::shared().run([open, authURL] { (void)open(authURL); })) (void)open(authURL);
    auto out = (*listener)->wait(ctx, signinLimit);
    // The loopback server ends with the run, whatever way it ends.
    struct Closer {
        signin::Listener& l;
        ~Closer() { l.close(); }
    } closer{**listener};
    if (out.end == signin::Listener::End::Cancelled) return {L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ"), false};
    if (out.end == signin::Listener::End::TimedOut)
        return {L("Timed out waiting for the sign-in in the browser.", "หมดเวลารอการเข้าสู่ระบบในเบราว์เซอร์"), true};
    std::string code = out.visit.value("code");
    if (code.empty()) {
        // The user pressing cancel on Google's page counts as a cancellation, so store is false
        // and the text is returned without staying in the view.
        if (out.visit.value("error") == "access_denied")
            return {L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ"), false};
        return {L("Google sign-in did not complete.", "เข้าสู่ระบบ Google ไม่สำเร็จ"), true};
    }
    Values form{{"code", code},
                {"client_id", id},
                {"redirect_uri", redirect},
                {"grant_type", "authorization_code"},
                {"code_verifier", pkce.verifier}};
    if (!secret.empty()) form.emplace_back("client_secret", secret);
    auto t = tokenRequest(ctx, std::move(form));
    if (!t) return {t.error().err.text, true};
    if (t->access.empty() || t->refresh.empty()) return {noTokenText(), true};
    // Google lets the user untick single permissions, so a token can arrive without Drive access.
    // The scopes come as one list separated by spaces and are compared whole. An answer without a
    // scope field is accepted, as OAuth allows leaving it out when everything asked for was
    // granted.
    if (!t->scope.empty()) {
        bool drive = false;
        for (const auto& sc : split(t->scope, " "))
            if (trimSpace(sc) == kDriveScope) drive = true;
        if (!drive) {
            revoke(ctx, t->refresh);
            return {L("Access to Google Drive was not allowed. Connect again and tick the Google Drive box on "
                      "Google's page.",
                      "ยังไม่ได้อนุญาตให้เข้าถึง Google Drive กรุณาเชื่อมต่อใหม่แล้วติ๊กช่อง Google Drive "
                      "ในหน้าของ Google"),
                    true};
        }
    }
    std::string email;
    // The address is a nicety: if it cannot be read the sign-in goes on with an empty email. The
    // exception is accessNotConfigured, where the Drive API is off for this client's project and
    // every Drive call would fail, so the new tokens are revoked and the reason is shown.
    if (auto e = aboutEmail(ctx, t->access)) {
        email = *e;
    } else if (e.error().src == Fault::Src::Api && e.error().code == "accessNotConfigured") {
        revoke(ctx, t->refresh);
        return {e.error().err.text, true};
    }
    std::lock_guard lk(mu);
    // Disconnect or SetClient ran while the browser or the token request was busy. Storing the
    // tokens now would undo that, so they are revoked instead.
    if (gen != noted) {
        revokeLater(t->refresh);
        return {L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ"), false};
    }
    // A refresh still in flight for the previous sign-in now finds a different gen and cannot
    // overwrite the tokens stored below.
    gen++;
    s.Refresh = t->refresh;
    s.Access = t->access;
    s.Expiry = plusSeconds(now(), t->life());
    s.Email = email;
    message.clear();
    saveLocked();
    return {"", false};
}

// A set cancel is the mark of a sign-in in progress. Checking and setting it under one lock lets
// just one run at a time. A caller that gets a Begun must pass it to finish, or the mark stays and
// later attempts are refused.
std::variant<Drive::Impl::Begun, std::string> Drive::Impl::begin(const Ctx& parent, const Opener& open) {
    std::lock_guard lk(mu);
    if (cancel)
        return L("Google sign-in is already open in the browser. Finish it there, or cancel and start again.",
                 "กำลังรอการเข้าสู่ระบบ Google ในเบราว์เซอร์อยู่ ทำต่อให้เสร็จ หรือยกเลิกแล้วเริ่มใหม่");
    if (!driveClientOK(s.ClientID) || !open)
        return L("Add a Google OAuth client ID first.", "ใส่ Google OAuth client ID ก่อน");
    Begun b;
    std::tie(b.ctx, b.stop) = Context::withCancel(parent);
    cancel = b.stop;
    message.clear();
    b.noted = gen;
    // The client is copied so that connectRun can work without the lock while SetClient changes
    // the stored one.
    b.id = s.ClientID;
    b.secret = s.ClientSecret;
    return b;
}

std::string Drive::Impl::finish(const Begun& b, const Opener& open) {
    Outcome o = connectRun(b.ctx, b.id, b.secret, b.noted, open);
    // Once the context is cancelled, whatever error came of it is reported as a cancellation. An
    // empty message means the tokens were already stored, and that success stands.
    if (!o.message.empty() && b.ctx->err() && b.ctx->err()->isCancelled()) {
        o.message = L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ");
        o.store = false;
    }
    // Comes after the check above, because stop cancels this same context and would make any
    // failure look like the user's doing.
    b.stop();
    std::lock_guard lk(mu);
    cancel = nullptr;
    // If the state moved on during the run, the text is still returned to the caller but does not
    // replace the newer view.
    if (o.store && gen == b.noted) message = o.message;
    return o.message;
}

std::string Drive::Impl::connect(const Ctx& parent, const Opener& open) {
    auto b = begin(parent, open);
    if (auto* refused = std::get_if<std::string>(&b)) return *refused;
    return finish(std::get<Begun>(b), open);
}

std::string Drive::SetClient(std::string id, std::string secret) {
    id = std::string(trimSpace(id));
    secret = std::string(trimSpace(secret));
    auto& im = *impl_;
    std::string noted;
    {
        std::lock_guard lk(im.mu);
        // Both fields empty skips the checks: that is how the stored client is removed.
        if (!id.empty() || !secret.empty()) {
            if (!driveClientOK(id))
                return L(
                    "That is not a Google OAuth client ID. It ends with \"" + std::string(driveClientSuffix) + "\".",
                    "นี่ไม่ใช่ Google OAuth client ID ซึ่งต้องลงท้ายด้วย \"" + std::string(driveClientSuffix) + "\"");
            if (secret.size() > 256 || secret.find_first_of(" \t\r\n") != std::string::npos)
                return L("That client secret does not look right. Copy it again from Google Cloud Console.",
                         "client secret ไม่ถูกต้อง กรุณาคัดลอกจาก Google Cloud Console อีกครั้ง");
        }
        // The same ID with an empty secret changes nothing and keeps the stored secret and the
        // sign-in. To drop just the secret, the client has to be removed first and the ID entered
        // again.
        if (id == im.s.ClientID && (secret == im.s.ClientSecret || (!id.empty() && secret.empty()))) return "";
        // The new client reaches the disk before memory changes: a failed save keeps the old one in
        // both places, so a restart never brings back something the user did not see.
        DriveSaved next;
        next.ClientID = id;
        next.ClientSecret = secret;
        if (!im.writeLocked(next)) return im.guard.failedText(notSavedText());
        // Copied before signOutLocked clears it; the revoke below needs it.
        noted = im.s.Refresh;
        im.signOutLocked();
        im.s = next;
        im.message.clear();
    }
    im.revokeLater(noted);
    return "";
}

void Drive::Disconnect(const Ctx& ctx) {
    auto& im = *impl_;
    std::string token;
    {
        std::lock_guard lk(im.mu);
        // The refresh token is preferred because revoking it ends the whole grant.
        token = !im.s.Refresh.empty() ? im.s.Refresh : im.s.Access;
        im.signOutLocked();
        im.message.clear();
        im.saveLocked();
    }
    // Sent after the lock is released, as it waits for the network. The local sign-out is already
    // done by then and does not depend on the outcome.
    if (!token.empty()) im.revoke(ctx, token);
}

std::string Drive::Connect(const Ctx& ctx, Opener open) { return impl_->connect(ctx, open); }

// Just signals. The thread running the sign-in notices, and finish clears cancel and settles the
// message.
void Drive::CancelConnect() {
    std::lock_guard lk(impl_->mu);
    if (impl_->cancel) impl_->cancel();
}

void Drive::ConnectInBackground(Opener open) {
    // Begun before the caller answers, so the window's next look at the view sees "connecting"; a
    // refusal leaves nothing behind. Without a thread of its own the sign-in runs on the caller's,
    // so it is never left half begun.
    auto b = impl_->begin(Context::background(), open);
    auto* begun = std::get_if<Impl::Begun>(&b);
    if (!begun) return;
    // The task holds a reference to the connector, so the state outlives the Drive object if that
    // goes away during the sign-in.
    auto signIn = [self = impl_, begun = std::move(*begun), open] { (void)self->finish(begun, open); };
    if (!Executor::shared().run(signIn)) signIn();
}

Result<std::string> Drive::accessToken(const Ctx& ctx, const std::string& refused) {
    auto r = impl_->accessToken(ctx, refused);
    if (!r) return std::unexpected(r.error().err);
    return *r;
}

}  // namespace tess
