// The browser sign-in with PKCE, its cancel, and forgetting the link with token revocation.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "clinic/clinic.h"
#include "clinic/clinic_json.h"
#include "shell/buildinfo.h"
#include "shell/codec.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/url.h"

namespace tess {

namespace {

const char* const kPage =
    "<!doctype html><html lang=\"th\"><head><meta charset=\"utf-8\"><title>Tessarine AI</title></head>"
    "<body style=\"font-family:Tahoma,sans-serif;text-align:center;padding:60px;color:#0f172a\">"
    "<h2>Tessarine AI</h2><p>กลับไปที่โปรแกรมได้เลย หน้านี้ปิดได้<br>You can close this page and return to the app.</p>"
    "</body></html>";

std::string cancelled() { return L("Cancelled.", "ยกเลิกแล้ว"); }

// Form decoding of a query: "+" is a blank, a bad escape stays as written.
std::string formUnescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// The short-lived loopback server the browser comes back to. It hands over the query of the first
// /callback request that carries this sign-in's state; every other request is answered and ignored.
class ClinicCallback {
public:
    using Values = std::map<std::string, std::string>;
    enum class End { Values, Cancelled, TimedOut };

    ClinicCallback(std::string state, CancelFn onCancel) : state_(std::move(state)), onCancel_(std::move(onCancel)) {}
    ~ClinicCallback() {
        if (thread_.joinable()) {
            srv_.stop();
            thread_.join();
        }
    }

    // The port on 127.0.0.1, or 0 when nothing could listen.
    int listen() {
        srv_.set_socket_options([](socket_t s) {
            int yes = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // One request per connection, so stopping never waits for an idle browser connection.
        srv_.set_keep_alive_max_count(1);
        srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/callback") {
                res.status = 404;
                res.set_content("404 page not found\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.status = 200;
            res.set_content(kPage, "text/html; charset=utf-8");
            offer(req);
            return httplib::Server::HandlerResponse::Handled;
        });
        int port = srv_.bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
        thread_ = std::thread([this] {
            srv_.listen_after_bind();
            ended_ = true;
        });
        // stop() before the loop runs would be lost and the join would never end.
        while (!srv_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ended_ ? 0 : port;
    }

    // Whichever comes first: the hand-over, the end of ctx, or the time limit.
    End wait(const Ctx& ctx, std::chrono::milliseconds limit, Values& out) {
        auto hook = ctx->onDone([this] {
            std::lock_guard lk(mu_);
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        bool got = cv_.wait_for(lk, limit, [&] { return got_.has_value() || ctx->done(); });
        lk.unlock();
        ctx->removeOnDone(hook);
        lk.lock();
        if (got_) {
            out = *got_;
            return End::Values;
        }
        return got ? End::Cancelled : End::TimedOut;
    }

    bool cancelledEarly() {
        std::lock_guard lk(mu_);
        return got_ && got_->count("error") && got_->at("error") == "cancelled";
    }

private:
    void offer(const httplib::Request& req) {
        Values v;
        auto q = req.target.find('?');
        // Of a key given several times the first value counts.
        if (q != std::string::npos)
            for (const auto& part : split(std::string_view(req.target).substr(q + 1), "&")) {
                auto eq = part.find('=');
                v.emplace(formUnescape(std::string_view(part).substr(0, eq)),
                          eq == std::string::npos ? "" : formUnescape(std::string_view(part).substr(eq + 1)));
            }
        auto st = v.find("state");
        if (st == v.end() || !constantTimeEqual(st->second, state_)) return;
        bool cancel = false;
        {
            std::lock_guard lk(mu_);
            if (got_) return;
            got_ = v;
            cancel = v.count("error") && v.at("error") == "cancelled";
            cv_.notify_all();
        }
        // Also stops a registration still on its way.
        if (cancel) onCancel_();
    }

    std::string state_;
    CancelFn onCancel_;
    httplib::Server srv_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Values> got_;
};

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

std::string ClinicLink::FinishConnect(const Ctx& ctx) {
    auto r = connect(ctx);
    std::lock_guard lk(mu_);
    signIn_ = SignIn::None;
    if (r) return *r;
    std::string text = r.error().text;
    if (r.error().signedOut)
        text = L("The clinic sign-in was not accepted: ", "เซิร์ฟเวอร์คลินิกไม่รับการเข้าสู่ระบบ: ") + text;
    // An earlier link stays in force when it is still saved.
    status_ = linkedLocked() ? "failed" : "refused";
    message_ = text;
    return text;
}

ClinicResult<std::string> ClinicLink::connect(const Ctx& ctx) {
    auto failure = [](std::string t) { return std::unexpected(ClinicError{false, std::move(t)}); };
    const std::string verifier = randomToken(32);
    const std::string state = randomToken(16);
    const std::string challenge = base64Encode(sha256(verifier), kBase64URLRaw);
    auto [sctx, scancel] = Context::withCancel(ctx);
    ClinicCallback cb(state, scancel);
    int port = cb.listen();
    if (port == 0) return failure(L("Cannot wait for the browser on this computer.", "เปิดช่องรอเบราว์เซอร์บนเครื่องนี้ไม่ได้"));
    const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    std::chrono::milliseconds limit;
    {
        // A cancel from the window can reach the listener from here on, even during the registration.
        std::lock_guard lk(mu_);
        waitPort_ = port;
        waitState_ = state;
        limit = signInWait_;
    }
    struct Unwait {
        ClinicLink* l;
        ~Unwait() {
            std::lock_guard lk(l->mu_);
            l->waitPort_ = 0;
            l->waitState_.clear();
        }
    } unwait{this};

    auto reg = post(sctx,
                    "/oauth/register",
                    Json{{"client_name", "Tessarine AI (Windows)"},
                         {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                         {"redirect_uris", Json::array({callback})},
                         {"token_endpoint_auth_method", "none"}},
                    false);
    if (sctx->done() || cb.cancelledEarly()) return failure(cancelled());
    if (!reg) return std::unexpected(reg.error());
    const std::string client = textField(*reg, "client_id");
    if (client.empty())
        return failure(L("The clinic server did not accept the app.", "เซิร์ฟเวอร์คลินิกไม่รับการลงทะเบียนของแอป"));

    auto authorize = endpoint("/oauth/authorize");
    if (!authorize) return std::unexpected(authorize.error());
    std::string address = *authorize + "?client_id=" + queryEscape(client) + "&code_challenge=" + queryEscape(challenge) +
                          "&code_challenge_method=S256&redirect_uri=" + queryEscape(callback) +
                          "&response_type=code&scope=" + queryEscape("clinic:read") + "&state=" + queryEscape(state);
    std::string urlFile = devBuild() ? envVar("QUENBROOK_CLINIC_URL_FILE") : "";
    if (!urlFile.empty())
        (void)writeFileAtomic(urlFile, address, 0600);
    else if (open_)
        (void)open_(address);

    ClinicCallback::Values q;
    switch (cb.wait(sctx, limit, q)) {
        case ClinicCallback::End::Cancelled:
            return failure(cancelled());
        case ClinicCallback::End::TimedOut:
            return failure(L("The clinic sign-in was not finished in time. Try again.",
                             "ไม่ได้เข้าสู่ระบบคลินิกภายในเวลาที่กำหนด ลองใหม่อีกครั้ง"));
        case ClinicCallback::End::Values:
            break;
    }
    if (q["error"] == "cancelled") return failure(cancelled());
    const std::string code = q["code"];
    if (code.empty()) {
        if (!q["error_description"].empty()) return failure(q["error_description"]);
        return failure(L("The clinic sign-in did not complete. If the sign-in page said the clinic is suspended or "
                         "expired, it cannot be connected.",
                         "การเข้าสู่ระบบคลินิกไม่สำเร็จ หากหน้าเข้าสู่ระบบแจ้งว่าร้านถูกระงับหรือหมดอายุ จะเชื่อมต่อไม่ได้"));
    }
    {
        std::lock_guard lk(mu_);
        signIn_ = SignIn::Finishing;
        status_ = "checking";
        message_.clear();
    }

    auto token = post(sctx,
                      "/oauth/token",
                      Json{{"client_id", client},
                           {"code", code},
                           {"code_verifier", verifier},
                           {"grant_type", "authorization_code"},
                           {"redirect_uri", callback}},
                      true);
    if (!token) return std::unexpected(token.error());
    ClinicSaved before = Saved();
    // The earlier link stays whole until the platform has handed out new tokens.
    if (auto a = absorbToken(*token, client); !a) return std::unexpected(a.error());
    ClinicSaved after = Saved();
    revoke(ctx, before.ClientID, before.Refresh == after.Refresh ? "" : before.Refresh,
           before.Access == after.Access ? "" : before.Access);
    return Verify(ctx, true);
}

void ClinicLink::CancelConnect() {
    int port;
    std::string state;
    {
        std::lock_guard lk(mu_);
        if (signIn_ != SignIn::Waiting || waitPort_ == 0) return;
        port = waitPort_;
        state = waitState_;
    }
    std::lock_guard one(cancelMu_);
    if (canceller_.joinable()) canceller_.join();
    canceller_ = std::thread([port, state] {
        http::ClientOptions o;
        o.useProxy = false;
        http::Client plain(o);
        (void)plain.get(Context::background(), "http://127.0.0.1:" + std::to_string(port) +
                                                   "/callback?error=cancelled&state=" + queryEscape(state));
    });
}

void ClinicLink::revoke(const Ctx& ctx, const std::string& client, const std::string& refresh,
                        const std::string& access) {
    for (const auto* token : {&refresh, &access}) {
        if (token->empty()) continue;
        (void)post(ctx, "/oauth/revoke", Json{{"client_id", client}, {"token", *token}}, true);
    }
}

void ClinicLink::Disconnect(const Ctx& ctx, const std::string& status, const std::string& message) {
    std::string client, refresh, access;
    {
        std::lock_guard lk(mu_);
        client = saved_.ClientID;
        refresh = saved_.Refresh;
        access = saved_.Access;
        saved_ = ClinicSaved{};
        saveLocked();
        status_ = status;
        message_ = message;
    }
    revoke(ctx, client, refresh, access);
}

}  // namespace tess
