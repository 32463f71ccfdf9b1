// The link to the user's clinic on the Quorva platform: OAuth sign-in in the browser, tokens in a
// protected file, the platform's read-only tools over JSON-RPC, and the owner-or-manager rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"
#include "shell/http.h"
#include "shell/json.h"
#include "shell/oauth.h"
#include "shell/paths.h"
#include "shell/timestamp.h"

namespace tess {

// One clinic of the signed-in account, with the platform's own keys.
struct ClinicShop {
    int64_t ID = 0;
    std::string Code, Name, RoleName;
    bool IsOwner = false, IsManager = false, Current = false;

    // Only clinics the user owns or manages may be linked.
    bool Allowed() const { return IsOwner || IsManager; }
    bool operator==(const ClinicShop&) const = default;
};
Json toJson(const ClinicShop& s);
void readJson(JsonReader& r, ClinicShop& s);

// A platform tool the assistant may call. An argument name ending in "*" is required.
struct ClinicTool {
    std::string Name, Summary;
    std::vector<std::string> Arguments;
};
Json toJson(const ClinicTool& t);
void readJson(JsonReader& r, ClinicTool& t);

// The content of "clinic.dat".
struct ClinicSaved {
    std::string ClientID, Access, Refresh;
    Timestamp AccessExpires;
    std::string Email;
    std::vector<ClinicShop> Shops;
    std::vector<ClinicTool> Tools;
    Timestamp VerifiedAt;  // zero: never verified (the key is left out)
};
Json toJson(const ClinicSaved& s);
void readJson(JsonReader& r, ClinicSaved& s);

// The link as the state object shows it.
struct ClinicView {
    std::string Status = "off";
    std::string Message;
    bool Linked = false, Ready = false;
    std::string Email;
    std::optional<ClinicShop> Shop;
    std::vector<ClinicShop> Shops;
    int Tools = 0;
    std::string Server;
    bool operator==(const ClinicView&) const = default;
};
Json toJson(const ClinicView& v);

// A failure inside the link: a sentence (or the platform's words), or the platform no longer
// accepting this sign-in, whose reason explainClinic turns into a sentence.
struct ClinicError {
    bool signedOut = false;
    std::string text;
};
template <class T>
using ClinicResult = std::expected<T, ClinicError>;

// The platform base address: QUENBROOK_CLINIC_SERVER in a development build, else the built-in one.
std::string clinicServer();
// The three sentences for a refused sign-in, chosen by the platform's reason.
std::string explainClinic(const std::string& reason);

class ClinicLink {
public:
    using Opener = std::function<Status(const std::string& address)>;
    using Clock = std::function<Timestamp()>;

    // Loads file ("clinic.dat"); sends nothing.
    ClinicLink(Opener open, std::string file);
    ~ClinicLink();
    ClinicLink(const ClinicLink&) = delete;
    ClinicLink& operator=(const ClinicLink&) = delete;

    // Tests drive time: token expiry and the 15-minute window read this clock.
    void setClock(Clock now);
    // How long a sign-in waits for the browser (300 s).
    void setSignInWait(std::chrono::milliseconds d);

    // Once after start-up: verifies a saved link (forced), else settles on "off".
    void Start(const Ctx& ctx);
    // Checks the link with the platform and gives the line for the user. Unless forced, a link verified
    // as ready within the last 15 minutes is not asked again.
    std::string Verify(const Ctx& ctx, bool forced);
    bool Ready() const;
    bool HasTools() const;
    std::string Catalog() const;
    // Name and code of the current clinic; two empty texts without one.
    std::pair<std::string, std::string> ShopLabel() const;
    // One platform tool (name without "clinic_"), for the assistant.
    Result<std::string> Call(const Ctx& ctx, const std::string& name, const Json& arguments);
    ClinicView View() const;

    // A whole sign-in: BeginConnect then FinishConnect.
    std::string Connect(const Ctx& ctx);
    // Marks a sign-in as running; gives the refusal line when one already runs (nothing changes then).
    std::optional<std::string> BeginConnect();
    // The rest of a sign-in that BeginConnect marked; gives the line for the user.
    std::string FinishConnect(const Ctx& ctx);
    // Ends a sign-in that waits for the browser; returns at once.
    void CancelConnect();
    // Forgets the link, saves, sets status and message, then revokes both tokens (refresh first). For a
    // link the platform refused: a failed write still forgets it in memory.
    void Disconnect(const Ctx& ctx, const std::string& status, const std::string& message);
    // The user's sign-out: Disconnect with status "off", or, when the file cannot be written, the
    // problem text and nothing changed or revoked.
    [[nodiscard]] std::string SignOut(const Ctx& ctx);
    // Asks the platform to serve another of the user's clinics, then verifies.
    std::string SwitchShop(const Ctx& ctx, int64_t id);

    // The saved record, for tests.
    ClinicSaved Saved() const;

private:
    enum class SignIn { None, Waiting, Finishing };
    struct Shops {
        std::string email;
        std::vector<ClinicShop> shops;
    };
    struct Decision {
        bool acceptable = false;
        std::optional<int64_t> switchTo;
        std::string refusal;
    };

    void set(const std::string& status, const std::string& message);
    bool linkedLocked() const { return !saved_.Refresh.empty(); }
    bool readyLocked() const { return status_ == "ready" && linkedLocked(); }
    [[nodiscard]] Status saveLocked();
    Timestamp now() const;
    std::string forget(const Ctx& ctx, const std::string& status, const std::string& message, bool asked);

    // Platform requests.
    static oauth::Options tokenOptions(const http::Client* client);
    ClinicResult<std::string> endpoint(const std::string& path) const;
    ClinicResult<http::Response> send(const Ctx& ctx, http::Request req) const;
    // A JSON body, its keys in byte order.
    ClinicResult<Json> post(const Ctx& ctx, const std::string& path, const Json& body) const;
    // The code exchange's or the refresh's form to the token endpoint; a refusal means signed out.
    ClinicResult<Json> tokenPost(const Ctx& ctx, oauth::Form form) const;
    // Takes over a token answer; with newClient the saved record is replaced whole, but only when the
    // answer carries an access token.
    ClinicResult<void> absorbToken(const Json& answer, const std::optional<std::string>& newClient);
    // The saved access token while it lasts and differs from stale, else a renewed one. A refused
    // renewal leaves the saved tokens alone: the callers sign the link out.
    ClinicResult<std::string> accessToken(const Ctx& ctx, const std::string& stale);
    ClinicResult<Json> rpc(const Ctx& ctx, const std::string& method, const Json& params, bool retry);
    ClinicResult<std::string> rpcTool(const Ctx& ctx, const std::string& name, const Json& arguments);

    // Sign-in.
    ClinicResult<std::string> connect(const Ctx& ctx);
    void revoke(const Ctx& ctx, const std::string& client, const std::string& refresh, const std::string& access);

    // Verification.
    std::string verifyHeld(const Ctx& ctx, bool forced);  // with verifyMu_ held
    ClinicResult<Shops> whoami(const Ctx& ctx);
    ClinicResult<std::vector<ClinicTool>> listTools(const Ctx& ctx);
    std::string readyLine() const;

public:
    static Decision decideClinic(const std::vector<ClinicShop>& shops);

private:
    mutable std::mutex mu_;
    std::string status_ = "off";
    std::string message_;
    ClinicSaved saved_;
    std::string file_;
    StoreGuard guard_;  // set by the load only
    int64_t rpcID_ = 0;
    int waitPort_ = 0;
    std::string waitState_;
    SignIn signIn_ = SignIn::None;
    Opener open_;
    std::unique_ptr<http::Client> client_;
    std::mutex verifyMu_;
    // The link was ready when the running verification began ("checking" now).
    bool checkedReady_ = false;
    std::unique_ptr<oauth::Keeper> tokens_;  // posts through client_
    // The cancel request of CancelConnect travels on this thread.
    std::mutex cancelMu_;
    std::thread canceller_;
    Clock now_;
    std::chrono::milliseconds signInWait_{std::chrono::seconds(300)};
};

std::unique_ptr<ClinicLink> newClinicLink(ClinicLink::Opener open);

}  // namespace tess
