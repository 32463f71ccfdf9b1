// Every exchange with the platform: one HTTP request, the OAuth posts, token renewal and JSON-RPC.
#include <cmath>
#include <variant>

#include "clinic/clinic.h"
#include "clinic/clinic_json.h"
#include "shell/lines.h"
#include "shell/oauth.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/url.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

// Cap on one answer body, 8 MiB. send() puts it on each request it passes on, and tokenOptions()
// hands the same figure to the token and revoke posts.
constexpr size_t kMaxAnswer = 8 * 1024 * 1024;
// Time limit for registration, token and revoke posts. rpc() adds no limit of its own: a tool call
// runs as long as the caller's context lets it.
constexpr std::chrono::seconds kPostLimit{20};
// Longer than any real token lifetime; keeps a hostile expires_in away from the time arithmetic.
constexpr double kMaxLifetime = 10.0 * 365 * 24 * 3600;

// The flag in front is signedOut. False leaves the saved link alone; true makes verifyHeld() and
// Call() drop the tokens, so choosing between these two helpers decides whether the user must sign
// in again.
ClinicError failure(std::string text) { return {false, std::move(text)}; }
ClinicError signedOut(std::string reason) { return {true, std::move(reason)}; }

std::string httpCode(int status) { return "HTTP " + std::to_string(status); }

std::string unreachableText() { return L("Cannot reach the clinic server.", "ติดต่อเซิร์ฟเวอร์คลินิกไม่ได้"); }

// The one data event of an event stream, decoded; nothing when there are none or several.
std::optional<Json> singleEvent(std::string_view body) {
    // Several data lines of one event join with a newline: "data: {" then "data: }" and a blank
    // line give the single text "{\n}". Lines with other fields, such as "event:" or "id:", are
    // passed over.
    std::vector<std::string> events;
    std::string data;
    bool has = false;
    // The flag, not the text, says whether an event was begun, so a bare "data:" line still counts
    // as one while repeated blank lines add nothing.
    auto flush = [&] {
        if (has) events.push_back(data);
        data.clear();
        has = false;
    };
    // The body is whole and already bounded by the request's cap.
    for (size_t i = 0; i < body.size();) {
        auto next = nextLine(body, i, body.size(), true);
        std::string_view line = next.text;
        i = next.next;
        if (line.empty()) {
            flush();
        } else if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(" ")) line.remove_prefix(1);
            if (has) data += '\n';
            data += line;
            has = true;
        }
    }
    // The stream may stop without a closing blank line; without this call its last event would be
    // lost.
    flush();
    if (events.size() != 1) return std::nullopt;
    return parseJSON(events[0]);
}

// The answer body as one JSON object; anything else counts as an empty object.
Json answerObject(const http::Response& res) {
    std::optional<Json> j;
    // Compared as a lower-case prefix, so "Text/Event-Stream; charset=utf-8" matches too. A
    // missing header falls through to plain JSON.
    auto type = asciiLower(res.header("Content-Type").value_or(""));
    if (type.starts_with("text/event-stream"))
        j = singleEvent(res.text());
    else
        j = parseJSON(res.text());
    // Callers rely on getting an object: they look up members without checking the kind first, and
    // a broken body simply has none of them.
    if (j && j->is_object()) return std::move(*j);
    return Json::object();
}

// The answer object of a 2xx, else the refusal in the platform's words. The token endpoint refusing
// with 400 or 401 means the sign-in no longer holds.
ClinicResult<Json> answerOf(const std::string& path, const http::Response& res) {
    Json answer = answerObject(res);
    if (res.status >= 200 && res.status <= 299) return answer;
    // The most telling text wins: description, then error code, then the bare status. A 400 with
    // {"error":"invalid_grant"} gives "invalid_grant"; a 502 with an HTML body gives "HTTP 502".
    std::string text = textField(answer, "error_description");
    if (text.empty()) text = textField(answer, "error");
    if (text.empty()) text = httpCode(res.status);
    // A 500 from the token endpoint stays a plain failure, so an outage does not cost the user the
    // link. The reason goes out without a prefix because explainClinic() searches it for words.
    if (path == "/oauth/token" && (res.status == 400 || res.status == 401)) return std::unexpected(signedOut(text));
    return std::unexpected(failure(L("The clinic server refused: ", "เซิร์ฟเวอร์คลินิกปฏิเสธ: ") + text));
}

ClinicResult<Json> tokenAnswer(const Result<http::Response>& res) {
    if (!res) return std::unexpected(failure(res.error().text));
    return answerOf("/oauth/token", *res);
}

}  // namespace

oauth::Options ClinicLink::tokenOptions(const http::Client* client) {
    oauth::Options o;
    o.client = client;
    o.tokenLimit = o.revokeLimit = kPostLimit;
    o.tokenAnswerMax = o.revokeAnswerMax = kMaxAnswer;
    o.unreachable = [](const Ctx&, const Error&) { return Error::failed(unreachableText()); };
    return o;
}

// Every transport error becomes the same plain failure and never a signed-out one. The status is
// not judged here: a 401 or 500 comes back as a normal response for the caller to read.
ClinicResult<http::Response> ClinicLink::send(const Ctx& ctx, http::Request req) const {
    req.maxBody = kMaxAnswer;
    auto res = client_->send(ctx, std::move(req));
    if (!res) return std::unexpected(failure(unreachableText()));
    return std::move(*res);
}

ClinicResult<Json> ClinicLink::post(const Ctx& ctx, const std::string& path, const Json& body) const {
    auto url = endpoint(path);
    if (!url) return std::unexpected(url.error());
    http::Request req;
    req.method = "POST";
    req.url = *url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJSON(sortedKeys(body));
    // The limit hangs on the caller's context, so cancelling the sign-in also ends a registration
    // that is still under way.
    auto [c, cancel] = Context::withTimeout(ctx, kPostLimit);
    auto res = send(c, std::move(req));
    cancel();
    if (!res) return std::unexpected(res.error());
    return answerOf(path, *res);
}

// Exchanges the authorization code for connect(). Renewals take the other road, through fresh() in
// accessToken(), but both have their answer judged by tokenAnswer().
ClinicResult<Json> ClinicLink::tokenPost(const Ctx& ctx, oauth::Form form) const {
    auto url = endpoint("/oauth/token");
    if (!url) return std::unexpected(url.error());
    return tokenAnswer(tokens_->exchange(ctx, *url, std::move(form)));
}

// Stores the tokens of one answer. With newClient it is a new sign-in: the whole saved state,
// shops and tools included, starts empty. Without it, a renewal: everything but the tokens and
// their expiry stays. It takes mu_ itself, so callers come without it.
ClinicResult<void> ClinicLink::absorbToken(const Json& answer, const std::optional<std::string>& newClient) {
    std::string access = textField(answer, "access_token");
    // A 2xx answer without a token is a plain failure, so a renewal that ends here leaves the
    // saved link as it was.
    if (access.empty()) {
        std::string text = textField(answer, "error_description");
        if (text.empty()) text = L("The clinic sign-in was not accepted.", "เซิร์ฟเวอร์คลินิกไม่รับการเข้าสู่ระบบ");
        return std::unexpected(failure(std::move(text)));
    }
    // An hour when the platform gives no number. Traced through the steps below: 3600 becomes 3540
    // s ahead, 90 would leave 30 and is raised to 60, and a negative count also ends at 60.
    double lifetime = 3600;
    if (const Json* e = jsonField(answer, "expires_in"); e && e->is_number()) {
        lifetime = e->get<double>();
        // Written as a negated test so that NaN lands here as well; converting NaN to an integer
        // would be undefined.
        if (!(lifetime >= 0)) lifetime = 0;
        if (lifetime > kMaxLifetime) lifetime = kMaxLifetime;
    }
    // Whole seconds, 60 s short of the platform's count, but never less than 60 s.
    int64_t ahead = std::max<int64_t>(60, static_cast<int64_t>(std::floor(lifetime)) - 60);
    std::string refresh = textField(answer, "refresh_token");
    std::string notSaved = guard_.failedText(
        L("The clinic sign-in could not be saved on this computer.", "บันทึกการเข้าสู่ระบบคลินิกลงในเครื่องนี้ไม่ได้"));
    std::lock_guard lk(mu_);
    ClinicSaved before = saved_;
    if (newClient) {
        saved_ = ClinicSaved{};
        saved_.ClientID = *newClient;
    }
    saved_.Access = access;
    // A renewal may come without a new refresh token, and then the old one stays in use. After a
    // new sign-in the field was emptied above, so nothing of the earlier account slips in.
    if (!refresh.empty()) saved_.Refresh = refresh;
    Timestamp t = now();
    t.sec += ahead;
    saved_.AccessExpires = t;
    if (!saveLocked() && newClient) {
        // A sign-in that a restart would lose is no sign-in.
        saved_ = std::move(before);
        return std::unexpected(failure(std::move(notSaved)));
    }
    // A renewed token that the disk refused works from memory; the next change writes it again.
    return {};
}

// Gives a usable access token, renewing it when needed. The stale argument names a token the
// platform has just refused; "" means none was, and then expiry alone decides. With stale = A, a
// saved unexpired B is returned at once, while a saved A is renewed even if its time is not up.
ClinicResult<std::string> ClinicLink::accessToken(const Ctx& ctx, const std::string& stale) {
    using R = ClinicResult<std::string>;
    // Returns either the final result, a token or an error, or the renewal request to be sent. The
    // lock ends with this function, so mu_ is not held during the request.
    auto look = [&]() -> std::variant<R, oauth::Due> {
        std::lock_guard lk(mu_);
        // Still good, or another task renewed it while this one waited.
        if (!saved_.Access.empty() && saved_.Access != stale && now() < saved_.AccessExpires) return saved_.Access;
        // Without a refresh token nothing can be renewed, so this counts as signed out and not as
        // a passing failure.
        if (saved_.Refresh.empty()) return std::unexpected(signedOut("not signed in"));
        auto url = endpoint("/oauth/token");
        if (!url) return std::unexpected(url.error());
        return oauth::Due{
            *url, {{"grant_type", "refresh_token"}, {"refresh_token", saved_.Refresh}, {"client_id", saved_.ClientID}}};
    };
    auto take = [&](Result<http::Response> res) -> R {
        auto answer = tokenAnswer(res);
        if (!answer) return std::unexpected(answer.error());
        if (auto a = absorbToken(*answer, std::nullopt); !a) return std::unexpected(a.error());
        // Locked after absorbToken() has returned, since that takes mu_ as well.
        std::lock_guard lk(mu_);
        return saved_.Access;
    };
    return tokens_->fresh<R>(ctx, look, take);
}

// One JSON-RPC call, returning the "result" object. Callers pass retry as false; the call after a
// 401 passes true, which limits the repeat to one.
ClinicResult<Json> ClinicLink::rpc(const Ctx& ctx, const std::string& method, const Json& params, bool retry) {
    auto token = accessToken(ctx, "");
    if (!token) return std::unexpected(token.error());
    // Kept beside the header because a 401 has to name exactly the token that was refused.
    const std::string access = *token;
    auto url = endpoint("/mcp");
    if (!url) return std::unexpected(url.error());
    int64_t id;
    {
        // Calls may run side by side; counting under the lock gives each its own id, and a repeat
        // after a 401 draws a new one.
        std::lock_guard lk(mu_);
        id = ++rpcID_;
    }
    Json body = Json::object();
    body["id"] = id;
    body["jsonrpc"] = "2.0";
    body["method"] = method;
    body["params"] = sortedKeys(params.is_object() ? params : Json::object());
    http::Request req;
    req.method = "POST";
    req.url = *url;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"Authorization", "Bearer " + access}};
    req.body = encodeJSON(body);
    auto res = send(ctx, std::move(req));
    if (!res) return std::unexpected(res.error());
    Json answer = answerObject(*res);
    // Tested before the "error" member: a 401 that carries an error object must lead to a renewal,
    // not end as a plain failure.
    if (res->status == 401) {
        if (retry) {
            std::string why = textField(answer, "error_description");
            return std::unexpected(signedOut(why.empty() ? "invalid token" : why));
        }
        // Naming the refused token forces a renewal although its clock has not run out. The token
        // itself is dropped here, as the repeated call fetches it again.
        if (auto r = accessToken(ctx, access); !r) return std::unexpected(r.error());
        return rpc(ctx, method, params, true);
    }
    // An error object counts whatever the status is, since JSON-RPC errors often travel with a
    // 200. The message stays unprefixed because whoami() looks for "unknown tool" in it.
    if (const Json* err = jsonField(answer, "error"); err && err->is_object()) {
        std::string msg = textField(*err, "message");
        return std::unexpected(failure(msg.empty() ? "the clinic server reported an error" : msg));
    }
    if (res->status >= 200 && res->status <= 299) {
        // A 2xx whose result is missing or not an object, such as "result": "ok", falls through to
        // the text below with HTTP 200 in it.
        if (const Json* result = jsonField(answer, "result"); result && result->is_object()) return *result;
    }
    std::string code = std::to_string(res->status);
    return std::unexpected(failure(L("The clinic server did not answer properly (HTTP " + code + ").",
                                     "เซิร์ฟเวอร์คลินิกตอบกลับไม่ถูกต้อง (HTTP " + code + ")")));
}

ClinicResult<std::string> ClinicLink::rpcTool(const Ctx& ctx, const std::string& name, const Json& arguments) {
    Json params = Json::object();
    params["arguments"] = arguments.is_object() ? arguments : Json::object();
    params["name"] = name;
    auto result = rpc(ctx, "tools/call", params, false);
    if (!result) return std::unexpected(result.error());
    std::string text = contentText(*result);
    // A tool reports its own failure inside a successful call. Only the boolean true counts, and
    // the tool's text then becomes the error.
    if (const Json* e = jsonField(*result, "isError"); e && e->is_boolean() && e->get<bool>())
        return std::unexpected(failure(text.empty() ? "the clinic tool failed" : text));
    return text;
}

}  // namespace tess
