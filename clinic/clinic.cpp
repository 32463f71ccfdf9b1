// The link's records, its saved file, its status and the view the window polls.
#include "clinic/clinic.h"

#include "shell/buildinfo.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/url.h"

namespace tess {

// Turns the clinic link's records into JSON and back, loads and saves them, and builds the view of
// the link. The constructor fills saved_ from the file, and Start then either verifies that link
// or settles on "off". Status, message and the saved record are shared under mu_; functions whose
// names end in Locked expect the caller to hold it. The view only goes out as JSON, so it has no
// reader.
Json toJson(const ClinicShop& s) {
    Json j = Json::object();
    j["id"] = s.ID;
    j["code"] = s.Code;
    j["name"] = s.Name;
    j["role_name"] = s.RoleName;
    j["is_owner"] = s.IsOwner;
    j["is_manager"] = s.IsManager;
    j["current"] = s.Current;
    return j;
}

void readJson(JsonReader& r, ClinicShop& s) {
    r.integer("id", s.ID)
        .str("code", s.Code)
        .str("name", s.Name)
        .str("role_name", s.RoleName)
        .boolean("is_owner", s.IsOwner)
        .boolean("is_manager", s.IsManager)
        .boolean("current", s.Current);
}

Json toJson(const ClinicTool& t) {
    Json j = Json::object();
    j["name"] = t.Name;
    j["summary"] = t.Summary;
    j["arguments"] = Json::array();
    for (const auto& a : t.Arguments) j["arguments"].push_back(a);
    return j;
}

void readJson(JsonReader& r, ClinicTool& t) {
    r.str("name", t.Name).str("summary", t.Summary).strings("arguments", t.Arguments);
}

Json toJson(const ClinicSaved& s) {
    Json j = Json::object();
    j["client_id"] = s.ClientID;
    j["access"] = s.Access;
    j["refresh"] = s.Refresh;
    j["access_expires"] = formatRFC3339(s.AccessExpires);
    j["email"] = s.Email;
    j["shops"] = Json::array();
    for (const auto& x : s.Shops) j["shops"].push_back(toJson(x));
    j["tools"] = Json::array();
    for (const auto& x : s.Tools) j["tools"].push_back(toJson(x));
    if (!s.VerifiedAt.isZero()) j["verified_at"] = formatRFC3339(s.VerifiedAt);
    return j;
}

void readJson(JsonReader& r, ClinicSaved& s) {
    r.str("client_id", s.ClientID).str("access", s.Access).str("refresh", s.Refresh).str("email", s.Email);
    r.time("access_expires", s.AccessExpires, JsonReader::BadTime::Skip);
    r.time("verified_at", s.VerifiedAt, JsonReader::BadTime::Skip);
    r.list("shops", s.Shops, [](JsonReader& sub, ClinicShop& x) { readJson(sub, x); });
    r.list("tools", s.Tools, [](JsonReader& sub, ClinicTool& x) { readJson(sub, x); });
}

// "shop" is left out when no clinic is current, while "shops" is present even when empty. "tools"
// is a count here, unlike the list under the same key in the saved record.
Json toJson(const ClinicView& v) {
    Json j = Json::object();
    j["status"] = v.Status;
    j["message"] = v.Message;
    j["linked"] = v.Linked;
    j["ready"] = v.Ready;
    j["email"] = v.Email;
    if (v.Shop) j["shop"] = toJson(*v.Shop);
    j["shops"] = Json::array();
    for (const auto& s : v.Shops) j["shops"].push_back(toJson(s));
    j["tools"] = v.Tools;
    j["server"] = v.Server;
    return j;
}

std::string clinicServer() {
    if (devBuild()) {
        if (auto v = envVar("QUENBROOK_CLINIC_SERVER"); !v.empty()) return v;
    }
    return std::string(clinicServerURL);
}

ClinicLink::ClinicLink(Opener open, std::string file) : file_(std::move(file)), open_(std::move(open)) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.followRedirects = false;
    o.userAgent = "TessarineAI-Windows/" + std::string(appVersion);
    client_ = std::make_unique<http::Client>(std::move(o));
    // The keeper is given a raw pointer to the client, so client_ must exist first and outlive it.
    // Members are destroyed in reverse order of declaration, so tokens_ has to stay declared after
    // client_.
    tokens_ = std::make_unique<oauth::Keeper>(tokenOptions(client_.get()));
    // A field of the wrong kind is skipped; the rest of the record still counts.
    if (Json j; loadStoreFile(file_, j, StoreTop::Object, StoreFile::Protected, guard_)) {
        JsonReader r(j);
        readJson(r, saved_);
    }
    // A stored refresh token alone doesn't make the link ready: it stays at "checking" until a
    // verification settles it. Without one the status keeps its default, "off".
    if (!saved_.Refresh.empty()) status_ = "checking";
}

ClinicLink::~ClinicLink() {
    std::lock_guard one(cancelMu_);
    // Destroying a std::thread that is still joinable ends the program, so this waits for a
    // running cancel request to finish.
    if (canceller_.joinable()) canceller_.join();
}

std::unique_ptr<ClinicLink> newClinicLink(ClinicLink::Opener open) {
    return std::make_unique<ClinicLink>(std::move(open), joinPath(dataDir(), "clinic.dat"));
}

void ClinicLink::setClock(Clock now) {
    std::lock_guard lk(mu_);
    now_ = std::move(now);
}

void ClinicLink::setSignInWait(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    signInWait_ = d;
}

// Called with mu_ held.
Timestamp ClinicLink::now() const { return now_ ? now_() : Timestamp::now(); }

void ClinicLink::set(const std::string& status, const std::string& message) {
    std::lock_guard lk(mu_);
    status_ = status;
    message_ = message;
}

// Called with mu_ held. When the guard refuses, its status is returned and the file is not
// written.
Status ClinicLink::saveLocked() {
    if (auto kept = guard_.check(); !kept) return kept;
    return saveSecret(file_, saved_);
}

bool ClinicLink::Ready() const {
    std::lock_guard lk(mu_);
    return readyLocked();
}

ClinicSaved ClinicLink::Saved() const {
    std::lock_guard lk(mu_);
    return saved_;
}

ClinicView ClinicLink::View() const {
    // Ready takes mu_ itself and std::mutex is not recursive, so it must be called before the lock
    // below.
    bool ready = Ready();
    auto server = clinicServer();
    std::lock_guard lk(mu_);
    ClinicView v;
    // A sign-in waiting for the browser shows as such whatever the link's own status meanwhile.
    if (signIn_ == SignIn::Waiting) {
        v.Status = "connecting";
    } else {
        v.Status = status_;
        v.Message = message_;
    }
    v.Linked = linkedLocked();
    v.Ready = ready;
    v.Email = saved_.Email;
    for (const auto& s : saved_.Shops) {
        // The current clinic is shown even when the user may not link it, but the list holds only
        // allowed ones. With A current as plain staff and B owned, Shop is A and Shops is just B.
        if (s.Current && !v.Shop) v.Shop = s;
        if (s.Allowed()) v.Shops.push_back(s);
    }
    v.Tools = static_cast<int>(saved_.Tools.size());
    v.Server = server;
    return v;
}

void ClinicLink::Start(const Ctx& ctx) {
    // Read under the lock but used after it is released, because set locks mu_ again.
    bool linked;
    {
        std::lock_guard lk(mu_);
        linked = linkedLocked();
    }
    if (linked)
        Verify(ctx, true);
    else
        set("off", "");
}

ClinicResult<std::string> ClinicLink::endpoint(const std::string& path) const {
    auto invalid = [] {
        return std::unexpected(
            ClinicError{false, L("The clinic server address is not valid.", "ที่อยู่เซิร์ฟเวอร์คลินิกไม่ถูกต้อง")});
    };
    std::string base = clinicServer();
    size_t b = base.find_first_not_of("/ ");
    if (b == std::string::npos) return invalid();
    size_t e = base.find_last_not_of("/ ");
    // Slashes and spaces are cut from both ends of the base, so path must bring its own leading
    // "/". The address is checked after joining, so the whole of it is parsed.
    auto u = parseURL(base.substr(b, e - b + 1) + path);
    if (!u || u->hostname().empty() || !loopbackOrHTTPS(u->scheme, u->host)) return invalid();
    return u->str();
}

}  // namespace tess
