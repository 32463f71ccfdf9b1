/*
 * Keeps the user's webhooks in one JSON file and sends them as HTTP requests. A webhook comes in
 * through the constructor's load or Upsert; Tick picks the due ones and hands each to a task that
 * calls Run, and the window calls Run directly. Run works on a copy, builds the request, sends it
 * under a guard that judges the addresses dialled, and finish stores the result. The list and the
 * running counts share mu_, which is released while a request is on its way. A change the user
 * makes is undone in memory when the file cannot be written.
 */
#include "calendar/webhooks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "shell/net.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/text.h"
#include "shell/url.h"
#include "shell/utf8.h"

namespace tess {

namespace {

// kMaxAnswer bounds the body read from the network; kKeptAnswer bounds the part stored in the
// record and so in the file.
constexpr size_t kMaxAnswer = 200'000;
constexpr size_t kKeptAnswer = 6000;
// Given to the client as its refusal text and compared in Run to recognise a refusal, so both must
// use this one constant.
const std::string kGuardRefusal = "webhook address refused";

std::string addressProblem() {
    return L("The address must start with https:// or http://", "ที่อยู่ต้องขึ้นต้นด้วย https:// หรือ http://");
}

std::string hookNotSavedText() {
    return L("The webhook could not be saved on this computer.", "บันทึก Webhook ลงในเครื่องนี้ไม่ได้");
}

std::string guardProblem() {
    return L(
        "The webhook was not sent: its address (or a redirect) leads to this computer, the local network or a "
        "link-local address, which this webhook may not reach.",
        "ไม่ได้ส่ง Webhook: ที่อยู่ (หรือการเปลี่ยนเส้นทาง) พาไปยังเครื่องนี้ เครือข่ายภายใน หรือที่อยู่ link-local "
        "ซึ่ง Webhook นี้เข้าถึงไม่ได้");
}

// Exactly five characters, digits around a colon. Upsert puts "09:00" in place of anything else,
// so "9:5" sent by the window becomes "09:00".
bool twoDigitClock(std::string_view s) {
    auto d = [](char c) { return c >= '0' && c <= '9'; };
    return s.size() == 5 && d(s[0]) && d(s[1]) && s[2] == ':' && d(s[3]) && d(s[4]);
}

// "H:M" in decimal digits (the file may hold a hand-written "9:5").
std::optional<std::pair<int, int>> readClock(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view p) -> std::optional<int> {
        // At most four digits, so v stays at or below 9999 and cannot overflow.
        if (p.empty() || p.size() > 4) return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto h = num(s.substr(0, colon)), m = num(s.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    return std::pair{*h, *m};
}

// The first letter and each letter after "-" in capitals, the others in lower case.
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// The 16 address bytes (IPv4 mapped) of a dialled or resolved address.
std::optional<std::array<uint8_t, 16>> addressBytes(const sockaddr* a) {
    std::array<uint8_t, 16> b{};
    if (a->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, a, sizeof in);
        b[10] = b[11] = 0xFF;
        std::memcpy(b.data() + 12, &in.sin_addr, 4);
        return b;
    }
    if (a->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, a, sizeof in6);
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        return b;
    }
    return std::nullopt;
}

// The port in host byte order, or -1 for another family, which cannot equal a real port.
int addressPort(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, a, sizeof in);
        return ntohs(in.sin_port);
    }
    if (a->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, a, sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return -1;
}

// A failed lookup gives an empty list, which webhookGuard reads as a host that may lead to public
// addresses only. No service is asked for, so the entries carry no port to compare.
std::vector<sockaddr_storage> systemResolve(const std::string& host) {
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the system may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (net::lookup(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (auto* p = res; p; p = p->ai_next) {
        // The length is checked first because the copy below goes into a fixed-size
        // sockaddr_storage.
        if (!p->ai_addr || p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage s{};
        std::memcpy(&s, p->ai_addr, p->ai_addrlen);
        out.push_back(s);
    }
    net::freeLookup(res);
    return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Json toJson(const Webhook& w) {
    Json j = Json::object();
    j["id"] = w.ID;
    j["name"] = w.Name;
    j["method"] = w.Method;
    j["url"] = w.URL;
    j["headers"] = w.Headers;
    j["body"] = w.Body;
    j["trigger"] = w.Trigger;
    j["every_minutes"] = w.EveryMinutes;
    j["daily_at"] = w.DailyAt;
    j["enabled"] = w.Enabled;
    // Both keys stay out until a run has ended, so a reader can tell "not run yet" from "failed".
    if (w.LastRun) {
        j["last_run"] = formatRFC3339(*w.LastRun);
        j["last_ok"] = w.LastOK;
    }
    if (!w.LastStatus.empty()) j["last_status"] = w.LastStatus;
    if (!w.LastResponse.empty()) j["last_response"] = w.LastResponse;
    return j;
}

Webhook webhookFromJson(const Json& j, bool* typesOk) {
    Webhook w;
    // A field the window or the file leaves out reads as empty (0 for the minutes), not as a new webhook's
    // default: the defaults are for a webhook being created, never for one read back.
    w.Method.clear();
    w.Trigger.clear();
    w.EveryMinutes = 0;
    w.DailyAt.clear();
    std::string lastRun;
    JsonReader r(j);
    r.str("id", w.ID)
        .str("name", w.Name)
        .str("method", w.Method)
        .str("url", w.URL)
        .str("headers", w.Headers)
        .str("body", w.Body)
        .str("trigger", w.Trigger)
        .integer("every_minutes", w.EveryMinutes)
        .str("daily_at", w.DailyAt)
        .boolean("enabled", w.Enabled)
        .str("last_run", lastRun)
        .boolean("last_ok", w.LastOK)
        .str("last_status", w.LastStatus)
        .str("last_response", w.LastResponse);
    // The load passes no typesOk and keeps such a record; the window's route passes one and
    // refuses the body.
    if (typesOk) *typesOk = r.ok();
    // With no last_run the field stays empty, which Tick takes as having not run, so an enabled
    // webhook can be due at once.
    if (!lastRun.empty()) w.LastRun = parseRFC3339(lastRun);
    return w;
}

// Needs a web scheme and a host: "https:example" has no authority and fails. Run asks again
// because a record loaded from the file has not passed through Upsert.
bool validHookURL(std::string_view url) {
    auto u = parseURL(trimSpace(url));
    return u && (u->scheme == "http" || u->scheme == "https") && u->hasAuthority && !u->hostname().empty();
}

// Works in two passes: the known names are replaced one after another in the order of values, then
// a scan drops the placeholders that are left.
std::string fillTemplate(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values,
                         bool json) {
    std::string out(tmpl);
    for (const auto& [name, value] : values) {
        std::string v = value;
        if (json) {
            // The codec's string form: quotes, backslashes, controls, <, > and & escaped; outer quotes dropped.
            std::string enc = encodeJSON(Json(value));
            // The value a"b is encoded as "a\"b" and goes in as a\"b, since the template brings
            // its own quotes.
            v = enc.size() >= 2 ? enc.substr(1, enc.size() - 2) : "";
        }
        out = replaceAll(out, "{{" + name + "}}", v);
    }
    // Any other placeholder of lower-case letters and "_" goes; one with other characters stays.
    std::string res;
    res.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
        // In "a{{foo}}b" the match starts at 1, j stops at 6 on the closing braces, and i moves on
        // to 8, leaving "ab". "{{}}" holds no letter and stays, as does "{{Foo}}". j may reach the
        // end of the text, where compare finds an empty piece and no match.
        if (out.compare(i, 2, "{{") == 0) {
            size_t j = i + 2;
            while (j < out.size() && ((out[j] >= 'a' && out[j] <= 'z') || out[j] == '_')) j++;
            if (j > i + 2 && out.compare(j, 2, "}}") == 0) {
                i = j + 2;
                continue;
            }
        }
        res += out[i++];
    }
    return res;
}

// ---- the guard -----------------------------------------------------------------------------------

Reach addressReach(const sockaddr* addr) {
    auto b = addr ? addressBytes(addr) : std::nullopt;
    if (!b) return Reach::LinkLocal;  // nothing we can judge is dialled
    const auto& x = *b;
    bool zero80 = std::all_of(x.begin(), x.begin() + 10, [](uint8_t v) { return v == 0; });
    if (zero80 && ((x[10] == 0xFF && x[11] == 0xFF) || (x[10] == 0 && x[11] == 0))) {
        // IPv4, mapped or compatible (:: and ::1 read as 0.0.0.0 and 0.0.0.1).
        const uint8_t* v4 = x.data() + 12;
        if (v4[0] == 169 && v4[1] == 254) return Reach::LinkLocal;
        // The IPv6 loopback ::1 also ends here, because its last four bytes read as 0.0.0.1.
        if (v4[0] == 127 || v4[0] == 0) return Reach::Loopback;
    } else if (x[0] == 0xFE && (x[1] & 0xC0) == 0x80) {
        return Reach::LinkLocal;
    }
    return http::isPublicAddress(addr) ? Reach::Public : Reach::Private;
}

// The ceiling is the least private rank among the typed addresses. A host that resolves to a
// private address may redirect to another private or a public one, but not to loopback. With one
// public and one private address the ceiling is Public, and the private one still passes by exact
// match.
http::AddressGuard webhookGuard(const std::vector<sockaddr_storage>& typed, int ownPort) {
    std::vector<std::array<uint8_t, 16>> exact;
    Reach ceiling = Reach::Loopback;
    bool any = false;
    for (const auto& s : typed) {
        auto* a = reinterpret_cast<const sockaddr*>(&s);
        auto b = addressBytes(a);
        Reach r = addressReach(a);
        // Link-local addresses are left out of the list, so they neither pass by exact match nor
        // count towards the ceiling.
        if (!b || r == Reach::LinkLocal) continue;
        exact.push_back(*b);
        if (!any || r < ceiling) ceiling = r;
        any = true;
    }
    if (!any) ceiling = Reach::Public;
    // The lambda owns its copy of the list, so it can outlive typed.
    return [exact = std::move(exact), ceiling, ownPort](const sockaddr* a) {
        if (!a) return false;
        Reach r = addressReach(a);
        if (r == Reach::LinkLocal) return false;
        // This comes before the exact match, so an address the user typed is refused too when it
        // is dialled on the program's own port.
        if (ownPort > 0 && addressPort(a) == ownPort) return false;
        auto b = addressBytes(a);
        if (b && std::find(exact.begin(), exact.end(), *b) != exact.end()) return true;
        return r <= ceiling;
    };
}

// ---- the store -----------------------------------------------------------------------------------

Automations::Automations(AutomationsOptions options) : opts_(std::move(options)) {
    if (opts_.dataDir.empty()) opts_.dataDir = dataDir();
    if (!opts_.resolve) opts_.resolve = systemResolve;
    http::ClientOptions co;
    co.timeout = opts_.timeout;
    co.env = opts_.env;
    co.userAgent = "TessarineAI";
    co.maxRedirects = 10;
    co.tooManyRedirectsText = "stopped after 10 redirects";
    co.guardText = kGuardRefusal;
    client_ = std::make_unique<http::Client>(co);

    Json rows;
    if (!loadStoreFile(path(), rows, StoreTop::Array, StoreFile::Protected, guard_)) return;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        // Records are taken as they are, without Upsert's corrections. That is why Run checks the
        // address again and Tick copes with odd times, intervals and triggers.
        Webhook w = webhookFromJson(row);
        // A hand-written record without a name is shown by its host, as Upsert would name it.
        if (trimSpace(w.Name).empty()) w.Name = urlHostname(trimSpace(w.URL));
        hooks_.push_back(std::move(w));
    }
}

Automations::~Automations() = default;

std::unique_ptr<Automations> newAutomations(AutomationsOptions options) {
    return std::make_unique<Automations>(std::move(options));
}

std::string Automations::path() const { return joinPath(opts_.dataDir, "webhooks.json"); }

Timestamp Automations::nowTime() const { return opts_.now ? opts_.now() : Timestamp::now(); }

// The caller holds mu_. The whole list is written each time, and guard_ is asked first so that a
// refusal leaves the file as it was.
Status Automations::saveLocked() const {
    if (auto kept = guard_.check(); !kept) return kept;
    Json rows = Json::array();
    for (const auto& w : hooks_) rows.push_back(toJson(w));
    return saveSecret(path(), rows);
}

// A copy, so the caller can walk it without the lock while runs go on changing the records.
std::vector<Webhook> Automations::List() const {
    std::lock_guard lk(mu_);
    return hooks_;
}

std::vector<std::string> Automations::Running() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, n] : running_) ids.push_back(id);  // a map walks in byte order
    return ids;
}

// Corrects the fields first, then adds or replaces the record and saves under one lock. Anything
// but the exact text "GET" becomes POST, and an unknown trigger becomes manual, so it does not
// start by itself.
std::pair<Webhook, std::string> Automations::Upsert(Webhook w) {
    w.Name = std::string(trimSpace(w.Name));
    w.URL = std::string(trimSpace(w.URL));
    if (w.Method != "GET") w.Method = "POST";
    if (w.Trigger != "interval" && w.Trigger != "daily") w.Trigger = "manual";
    // The minutes read as 0 when the window leaves them out, so this also supplies the default.
    if (w.EveryMinutes <= 0) w.EveryMinutes = 60;
    if (!twoDigitClock(w.DailyAt)) w.DailyAt = "09:00";
    if (!validHookURL(w.URL)) return {std::move(w), addressProblem()};
    // The host only: the full address may carry a secret, and the name goes to the model.
    if (w.Name.empty()) w.Name = urlHostname(trimSpace(w.URL));
    std::string notSaved = guard_.failedText(hookNotSavedText());

    std::lock_guard lk(mu_);
    // The copy put back when the save fails. The lock is held throughout, so no other thread sees
    // the unsaved list.
    auto before = hooks_;
    auto it = w.ID.empty() ? hooks_.end()
                           : std::find_if(hooks_.begin(), hooks_.end(), [&](const Webhook& h) { return h.ID == w.ID; });
    if (it != hooks_.end()) {
        // The results belong to the stored record: what the caller sent is dropped, so an edit in
        // the window cannot overwrite a newer run's result.
        w.LastRun = it->LastRun;
        w.LastOK = it->LastOK;
        w.LastStatus = it->LastStatus;
        w.LastResponse = it->LastResponse;
        *it = w;
    } else {
        // An id that matches no record is kept, and the webhook is added under it.
        if (w.ID.empty()) w.ID = newID();
        hooks_.push_back(w);
    }
    if (!saveLocked()) {
        hooks_ = std::move(before);
        return {std::move(w), notSaved};
    }
    return {std::move(w), ""};
}

// An unknown id removes nothing, yet the list is still saved and "" returned. A run under way goes
// on; its finish then finds no record to update.
std::string Automations::Delete(const std::string& id) {
    std::string notSaved = guard_.failedText(hookNotSavedText());
    std::lock_guard lk(mu_);
    auto before = hooks_;
    std::erase_if(hooks_, [&](const Webhook& h) { return h.ID == id; });
    if (!saveLocked()) {
        hooks_ = std::move(before);
        return notSaved;
    }
    return "";
}

void Automations::unmark(const std::string& id) {
    std::lock_guard lk(mu_);
    // The entry goes at zero because Tick and Running look only at whether the id is present. With
    // two runs of one webhook, the first to end leaves a count of 1.
    if (auto it = running_.find(id); it != running_.end() && --it->second <= 0) running_.erase(it);
}

// Looks the record up again by id, since the user may have edited or deleted it during the run,
// and writes only the four result fields. The caller gets the answer in full even when no record
// is left.
std::pair<bool, std::string> Automations::finish(const std::string& id, bool ok, const std::string& status,
                                                 const std::string& answer) {
    {
        std::lock_guard lk(mu_);
        for (auto& w : hooks_) {
            if (w.ID != id) continue;
            // The time the run ended, failures included. A failed daily run is therefore not
            // repeated the same day, and an interval counts from here.
            w.LastRun = nowTime();
            w.LastOK = ok;
            w.LastStatus = status;
            w.LastResponse = cutRunes(answer, kKeptAnswer);
            // A run is no change the user made: a failed write keeps the record in memory, and the
            // next change writes the whole list again.
            (void)saveLocked();
            break;
        }
    }
    return {ok, answer.empty() ? status : status + "\n" + answer};
}

std::pair<bool, std::string> Automations::Run(const Ctx& ctx, const std::string& id) {
    Webhook w;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Webhook& h) { return h.ID == id; });
        if (it == hooks_.end()) return {false, "not found"};
        // From here on the run uses this copy, so a later edit affects the next run only and no
        // lock is held while waiting for the network.
        w = *it;
    }
    if (!validHookURL(w.URL)) return finish(id, false, addressProblem(), "");

    {
        std::lock_guard lk(mu_);
        // A run started by Tick is already counted once, so the count goes 1, 2, back to 1 when
        // Run returns, and 0 after the task's own unmark.
        running_[id]++;
    }
    // Unmarks on each way out below. A returned finish is evaluated before the destructor runs, so
    // the result is stored before the id stops counting as running; the other way round, Tick
    // could find the webhook idle with its old LastRun and start it again.
    struct Leave {
        Automations* self;
        const std::string& id;
        ~Leave() { self->unmark(id); }
    } leave{this, id};

    Zone zone = opts_.zone ? *opts_.zone : localZone();
    Timestamp now = nowTime();
    CivilTime c = civilIn(zone, now.sec);
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", c.hour % 100, c.minute % 100);
    // Filled in this order, so a name that holds "{{date}}" stays as typed.
    std::vector<std::pair<std::string, std::string>> values = {
        {"date", formatRFC3339(zone.show(now.sec), false)}, {"time", hhmm}, {"webhook", w.Name}};

    http::Request req;
    // Tested again because a record from the file may hold another word, which is sent as GET. A
    // GET carries neither body nor content type.
    req.method = w.Method == "POST" ? "POST" : "GET";
    req.url = std::string(trimSpace(w.URL));
    std::string contentType;
    if (w.Method == "POST") {
        std::string body(trimSpace(w.Body));
        // The first character decides: a body such as "Run at {{time}}" goes out as plain text
        // with the values unescaped, while one that opens with a brace or bracket gets them
        // escaped for JSON.
        bool json = body.empty() || body[0] == '{' || body[0] == '[';
        if (body.empty()) {
            Json obj = Json::object();  // keys in byte order
            obj["date"] = values[0].second;
            obj["time"] = values[1].second;
            obj["webhook"] = values[2].second;
            req.body = encodeJSON(obj);
        } else {
            req.body = fillTemplate(body, values, json);
        }
        contentType = json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
    }

    http::Headers hs, user;
    hs.emplace_back("User-Agent", "TessarineAI");
    if (!contentType.empty()) hs.emplace_back("Content-Type", contentType);
    int lineNo = 0;
    for (const auto& line : split(w.Headers, "\n")) {
        // Skipped lines count too, so the number in the message matches the line the user sees.
        lineNo++;
        auto colon = line.find(':');
        // Only the first colon divides, so "X-Key: a:b" gives the value "a:b". A line without a
        // name is passed over.
        if (colon == std::string::npos || colon == 0) continue;
        std::string name(trimSpace(std::string_view(line).substr(0, colon)));
        std::string value(trimSpace(std::string_view(line).substr(colon + 1)));
        if (name.empty()) continue;
        // A line break left inside would split the request: such a request cannot be built.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return finish(id, false,
                          L("Header line " + std::to_string(lineNo) + " holds a line break inside; nothing was sent.",
                            "Header บรรทัดที่ " + std::to_string(lineNo) + " มีการขึ้นบรรทัดใหม่อยู่ข้างใน ไม่ได้ส่งคำขอ"),
                          "");
        http::setHeader(user, canonicalHeader(name), value);
    }
    // The user's lines (a key, a token) go only to the webhook's own site, never on to a redirect's.
    req.headers = std::move(hs);
    req.userHeaders = std::move(user);
    req.maxBody = kMaxAnswer;

    // Every address dialled, redirects included, is judged against the host as it resolves now.
    std::vector<sockaddr_storage> typed = opts_.resolve(urlHostname(trimSpace(req.url)));
    // Behind a proxy the address dialled is the proxy's, so its addresses join the list; otherwise
    // a proxy on this computer would be refused for a public webhook.
    if (std::string proxy = http::proxyFor(req.url, opts_.env ? opts_.env : http::EnvLookup(http::processEnv));
        !proxy.empty()) {
        // Proxy variables are often written as "host:8080"; with a scheme in front, the host can
        // be parsed out.
        auto p = parseURL(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
        if (p && !p->hostname().empty())
            for (const auto& s : opts_.resolve(p->hostname())) typed.push_back(s);
    }
    req.guard = webhookGuard(typed, ownPort_.load());

    auto res = client_->send(ctx, std::move(req));
    if (!res) {
        const std::string& why = res.error().text;
        return finish(id, false, why == kGuardRefusal ? guardProblem() : why, "");
    }
    // A body cut at the cap loses a trailing half character before it is read as text.
    std::string answer = decodeText(res->text());
    // Any other status counts as failed, but its body is still kept and shown.
    bool ok = res->status >= 200 && res->status <= 299;
    return finish(id, ok, "HTTP " + std::to_string(res->status), answer);
}

// Collects and marks the due ids under the lock, then starts them after releasing it, since Run
// and unmark take mu_ themselves.
void Automations::Tick(const Ctx& ctx) {
    Timestamp now = nowTime();
    Zone zone = opts_.zone ? *opts_.zone : localZone();
    std::vector<std::string> due;
    {
        std::lock_guard lk(mu_);
        CivilTime today = civilIn(zone, now.sec);
        for (const auto& w : hooks_) {
            if (!w.Enabled || running_.count(w.ID)) continue;
            if (w.Trigger == "daily") {
                auto hm = readClock(w.DailyAt);
                if (!hm) continue;
                // With "09:00", a tick at 09:20 and a last run yesterday, the webhook is due; once
                // run, its LastRun lies past the mark until tomorrow. A run by hand at 08:00 does
                // not replace the one at 09:00. A time skipped by a clock change is read with the
                // offset before the gap, so 02:30 falls at 03:30.
                int64_t mark = zone.instant(localSeconds(today.year, today.month, today.day, hm->first, hm->second));
                if (now.sec >= mark && (!w.LastRun || w.LastRun->sec < mark)) due.push_back(w.ID);
            } else if (w.Trigger == "interval") {
                // A record from the file may hold 0 or less, which would be due on every tick. The
                // 64-bit type keeps the product with 60 from overflowing.
                int64_t every = std::max(w.EveryMinutes, 1);
                if (!w.LastRun || *w.LastRun <= Timestamp{now.sec - every * 60, now.nsec, 0}) due.push_back(w.ID);
            }
        }
        // Marked at once, so the next tick does not start a run whose task has not begun yet.
        for (const auto& id : due) running_[id]++;
    }
    for (const auto& id : due) {
        // The task takes its own copies of ctx and id because due is gone once Tick returns.
        bool started = tasks_.start([this, ctx, id] {
            Run(ctx, id);
            unmark(id);
        });
        // Without this the mark would stay and later ticks would pass the webhook over as running.
        if (!started) unmark(id);
    }
}

}  // namespace tess
