// The Drive connector's shared helpers (faults, file resources), its public helpers and its construction.
#include "files/gdrive_impl.h"

#include <algorithm>
#include <cmath>

#include "shell/buildinfo.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/url.h"
#include "shell/utf8.h"

namespace tess {

using namespace std::chrono_literals;

namespace gdrive {

// Only a text is wrapped here, so src, status and code keep their defaults. A fault built from an
// error answer of the Drive API goes through faultOf instead, which sets all three.
std::unexpected<Fault> fault(std::string text) { return std::unexpected(Fault{Error::failed(std::move(text))}); }
std::unexpected<Fault> fault(Error e) { return std::unexpected(Fault{std::move(e)}); }

std::string notConnectedText() { return L("Google Drive is not connected.", "ยังไม่ได้เชื่อมต่อ Google Drive"); }
std::string noTokenText() { return L("Google did not return a sign-in token.", "Google ไม่ได้ส่งโทเคนกลับมา"); }
std::string cancelledText() { return L("Cancelled.", "ยกเลิกแล้ว"); }
std::string notSavedText() { return L("The setting could not be saved on this computer.", "บันทึกการตั้งค่าลงเครื่องนี้ไม่ได้"); }
std::string unreadableText() {
    return L("Google Drive sent an answer that cannot be read.", "อ่านคำตอบจาก Google Drive ไม่ได้");
}
std::string notAcceptedText() { return L("Google did not accept the upload.", "Google ไม่รับการอัปโหลด"); }
std::string cannotReadText() { return L("This kind of file cannot be read as text.", "ไฟล์ชนิดนี้อ่านเป็นข้อความไม่ได้"); }
std::string downloadFailedText() {
    return L("The file could not be downloaded from Google Drive.", "ดาวน์โหลดไฟล์จาก Google Drive ไม่ได้");
}
std::string tooLargeText() {
    return L("This file is too large to read (over 25 MB).", "ไฟล์นี้ใหญ่เกินกว่าจะอ่านได้ (เกิน 25 MB)");
}

// Transport failures towards Google as the user reads them.
Error netErr(const Ctx& ctx, const Error& e) {
    // Cancellation is tested before the deadline because a cancelled context also counts as done
    // and would otherwise be reported as a slow answer. The context is asked as well as the error:
    // a plain transport failure after the context ended is reported by why it ended. A null ctx
    // leaves only the error's own kind to go by.
    auto ce = ctx ? ctx->err() : std::nullopt;
    if (e.isCancelled() || (ce && ce->isCancelled())) return Error{Error::Kind::Cancelled, cancelledText()};
    if (e.isTimedOut() || (ctx && ctx->done()))
        return Error{Error::Kind::TimedOut,
                     L("Google took too long to answer. Try again.", "Google ตอบช้าเกินไป กรุณาลองใหม่")};
    return Error::failed(
        L("Cannot reach Google. Check the internet connection.", "ติดต่อ Google ไม่ได้ กรุณาตรวจสอบอินเทอร์เน็ต"));
}

std::string tokenErrorText(int status, const std::string& code, const std::string& desc) {
    if (code == "invalid_grant")
        return L("Google access has expired or was removed. Sign in again.",
                 "สิทธิ์เข้าถึง Google หมดอายุหรือถูกยกเลิก กรุณาเข้าสู่ระบบใหม่");
    if (code == "invalid_client" || code == "unauthorized_client")
        return L("Google does not accept this OAuth client ID or secret. Check both in Google Cloud Console.",
                 "Google ไม่ยอมรับ OAuth client ID หรือ secret นี้ กรุณาตรวจสอบใน Google Cloud Console");
    // The most telling detail wins: the description, then the code, then the bare status. With
    // both strings empty and status 503 the user sees "HTTP 503".
    std::string detail = !desc.empty() ? desc : !code.empty() ? code : "HTTP " + std::to_string(status);
    detail = cutRunes(detail, 300);
    return L("Google sign-in failed: " + detail, "เข้าสู่ระบบ Google ไม่สำเร็จ: " + detail);
}

// Missing key, wrong type and non-object all give "", so a caller cannot tell an absent field from
// an empty one.
std::string strField(const Json& obj, std::string_view key) {
    const Json* v = obj.is_object() ? jsonField(obj, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Google's error object to the user's sentence, in the order of the rules.
Fault faultOf(int status, std::string_view body) {
    // Both stay empty when the body is not JSON or has no error object, for example an HTML page
    // from a proxy. The choice below then rests on the status alone.
    std::string message, reason;
    if (auto j = parseJSON(body); j && j->is_object()) {
        if (const Json* e = jsonField(*j, "error"); e && e->is_object()) {
            message = strField(*e, "message");
            // The first entry alone supplies the reason; later entries are ignored.
            if (const Json* errs = jsonField(*e, "errors"); errs && errs->is_array() && !errs->empty())
                reason = strField((*errs)[0], "reason");
        }
    }
    // The message can end up in front of the user as it is, hence the trim and the limit of 300
    // characters.
    message = cutRunes(trimSpace(message), 300);
    Fault f;
    f.src = Fault::Src::Api;
    f.status = status;
    f.code = reason;
    auto has = [&](std::string_view part) { return message.find(part) != std::string::npos; };
    std::string text;
    if (reason == "accessNotConfigured" || has("has not been used in project") || has("it is disabled")) {
        // The two phrases above lead to the same case even when the reason is absent or different.
        // Setting the code here lets callers test one value instead of repeating the text
        // matching.
        f.code = "accessNotConfigured";
        text =
            L("The Google Drive API is not turned on for your Google Cloud project. Turn it on in Google Cloud "
              "Console (APIs & Services > Library > Google Drive API), wait a minute, then connect again.",
              "โปรเจกต์ Google Cloud ของคุณยังไม่ได้เปิด Google Drive API กรุณาเปิดใน Google Cloud Console (APIs & "
              "Services > Library > Google Drive API) รอสักครู่ แล้วเชื่อมต่อใหม่");
    } else if (status == 401) {
        text = L("Google did not accept the sign-in. Connect Google Drive again.",
                 "Google ไม่ยอมรับการเข้าสู่ระบบ กรุณาเชื่อมต่อ Google Drive ใหม่");
    } else if (reason == "insufficientPermissions" || has("insufficient authentication scopes")) {
        text =
            L("Access to Google Drive was not allowed at sign-in. Disconnect, then connect again and allow Google "
              "Drive.",
              "ตอนเข้าสู่ระบบยังไม่ได้อนุญาตให้เข้าถึง Google Drive กรุณายกเลิกการเชื่อมต่อ "
              "แล้วเชื่อมต่อใหม่พร้อมอนุญาต Google Drive");
    } else if (status == 404) {
        text = L("That file or folder was not found in Google Drive.", "ไม่พบไฟล์หรือโฟลเดอร์นี้ใน Google Drive");
    } else if (reason == "storageQuotaExceeded") {
        text = L("Google Drive is full.", "พื้นที่ Google Drive เต็มแล้ว");
    } else if (reason == "exportSizeLimitExceeded") {
        text = L("This file is too large for Google to turn into text.", "ไฟล์นี้ใหญ่เกินกว่าที่ Google จะแปลงเป็นข้อความได้");
    } else if (status == 429 || reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        // Rate limits can come with a status other than 429, so the reason counts too: status 403
        // with userRateLimitExceeded ends here and not in the branch that shows the raw message.
        text = L("Google Drive is busy. Wait a moment and try again.", "Google Drive กำลังยุ่ง รอสักครู่แล้วลองใหม่");
    } else if (status >= 500) {
        text = L("Google Drive is not answering right now. Try again in a moment.",
                 "Google Drive ไม่ตอบในขณะนี้ กรุณาลองใหม่อีกครั้ง");
    } else if (!message.empty()) {
        // Google's own words are passed on untranslated when no rule above matched.
        text = "Google Drive: " + message;
    } else {
        text = L("Google Drive answered with an error (" + std::to_string(status) + ").",
                 "Google Drive แจ้งข้อผิดพลาด (" + std::to_string(status) + ")");
    }
    f.err = Error::failed(std::move(text));
    return f;
}

// A 2xx answer decoded as JSON, else the fault or the unreadable text.
DR<Json> driveAnswer(const http::Response& r) {
    // The status is tested first, so an error answer still gets its own sentence even if its body
    // was cut. A cut body of a good answer is refused without trying to parse the part that
    // arrived.
    if (r.status < 200 || r.status > 299) return std::unexpected(faultOf(r.status, r.body));
    if (r.cut) return fault(unreadableText());
    auto j = parseJSON(r.body);
    if (!j) return fault(unreadableText());
    return *j;
}

// Escapes byte by byte for use as one path segment: "a/b" becomes "a%2Fb", so a slash cannot start
// a new segment. The bytes are taken as unsigned because a negative value would be invalid for
// isalnum and would give a wrong index into hex.
std::string pathEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Timestamp plusSeconds(Timestamp t, double secs) {
    double whole = std::floor(secs);
    int64_t add = static_cast<int64_t>(whole);
    int64_t ns = t.nsec + static_cast<int64_t>(std::llround((secs - whole) * 1e9));
    t.sec += add + ns / 1000000000;
    t.nsec = static_cast<int32_t>(ns % 1000000000);
    return t;
}

// Accepts 1 to 200 letters, digits, hyphens and underscores. The alias "root" passes, while
// quotes, slashes and spaces do not, so an accepted id cannot change the shape of a path or query.
bool idOK(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Decoding does not fail: a wrong or missing field stays empty. Callers that need a real file must
// check ID, as listFiles does.
Item itemOf(const Json& j) {
    Item it;
    if (!j.is_object()) return it;
    it.ID = strField(j, "id");
    it.Name = strField(j, "name");
    it.MimeType = strField(j, "mimeType");
    // The size is accepted as text or as an integer and kept as text, which sizeOf turns into a
    // number later. An entry without a size keeps "".
    if (const Json* s = jsonField(j, "size")) {
        if (s->is_string())
            it.Size = s->get<std::string>();
        else if (auto n = jsonInteger<int64_t>(*s))
            it.Size = std::to_string(*n);
    }
    it.ModifiedTime = strField(j, "modifiedTime");
    it.WebViewLink = strField(j, "webViewLink");
    if (const Json* b = jsonField(j, "starred"); b && b->is_boolean()) it.Starred = b->get<bool>();
    if (const Json* o = jsonField(j, "owners"); o && o->is_array() && !o->empty())
        it.Owner = strField((*o)[0], "displayName");
    // Filled only when the request asked for this field, which meta does and listFiles does not.
    if (const Json* sc = jsonField(j, "shortcutDetails"); sc && sc->is_object())
        it.ShortcutTarget = strField(*sc, "targetId");
    return it;
}

// At most 18 digits are accepted, so the largest value, 999999999999999999, fits an int64_t and
// the loop needs no overflow test. Empty, signed, longer or non-digit input gives 0, so 0 can mean
// "unknown" as well as "empty".
int64_t sizeOf(const std::string& s) {
    if (s.empty() || s.size() > 18) return 0;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

DriveFile fileOf(const Item& it) {
    DriveFile f;
    f.ID = it.ID;
    f.Name = it.Name;
    f.MimeType = it.MimeType;
    f.Starred = it.Starred;
    f.Folder = it.MimeType == kFolderType;
    f.Size = sizeOf(it.Size);
    // A time that does not parse leaves Modified at zero, which the sort in Search puts last.
    if (auto t = parseRFC3339(it.ModifiedTime)) f.Modified = *t;
    f.Owner = it.Owner;
    // A link with another scheme is dropped, and toJson then leaves the key out.
    if (startsWith(it.WebViewLink, "https://")) f.Link = it.WebViewLink;
    return f;
}

}  // namespace gdrive

using namespace gdrive;

// ---- public helpers ----

Json toJson(const DriveView& v) {
    // The view carries the client ID but neither the secret nor the tokens; those appear only in
    // the JSON of DriveSaved.
    Json j = Json::object();
    j["has_client"] = v.HasClient;
    j["client_id"] = v.ClientID;
    j["connected"] = v.Connected;
    j["connecting"] = v.Connecting;
    j["email"] = v.Email;
    j["message"] = v.Message;
    return j;
}

Json toJson(const DriveFile& f) {
    Json j = Json::object();
    j["id"] = f.ID;
    j["name"] = f.Name;
    j["mime_type"] = f.MimeType;
    j["folder"] = f.Folder;
    j["size"] = f.Size;
    j["modified"] = formatRFC3339(f.Modified);
    // Owner and link are left out when empty, while the other keys are present in each object.
    // Readers must expect these two to be missing.
    if (!f.Owner.empty()) j["owner"] = f.Owner;
    if (!f.Link.empty()) j["link"] = f.Link;
    j["starred"] = f.Starred;
    return j;
}

Json toJson(const DriveSaved& s) {
    // These six keys must match the ones readJson looks up; a key renamed on one side would lose
    // its value at the next load.
    Json j = Json::object();
    j["client_id"] = s.ClientID;
    j["client_secret"] = s.ClientSecret;
    j["refresh_token"] = s.Refresh;
    j["access_token"] = s.Access;
    j["expiry"] = formatRFC3339(s.Expiry);
    j["email"] = s.Email;
    return j;
}

void readJson(JsonReader& r, DriveSaved& s) {
    std::string expiry;
    r.str("client_id", s.ClientID)
        .str("client_secret", s.ClientSecret)
        .str("refresh_token", s.Refresh)
        .str("access_token", s.Access)
        .str("expiry", expiry)
        .str("email", s.Email);
    // A missing or unreadable expiry becomes the zero time, which stands for having no token.
    auto t = parseRFC3339(expiry);
    s.Expiry = t ? *t : Timestamp{};
}

DriveEndpoints endpointsAt(const std::string& origin) {
    // The origin must come without a trailing slash, since each path here starts with one.
    return {origin + "/o/oauth2/v2/auth", origin + "/token", origin + "/revoke", origin + "/drive/v3",
            origin + "/upload/drive/v3"};
}

DriveEndpoints googleEndpoints() {
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://oauth2.googleapis.com/revoke", "https://www.googleapis.com/drive/v3",
            "https://www.googleapis.com/upload/drive/v3"};
}

bool driveClientOK(std::string_view id) {
    // At least one character must stand before the suffix. The suffix has 27 characters, so an
    // accepted ID has 28 to 200.
    if (id.size() < driveClientSuffix.size() + 1 || id.size() > 200) return false;
    if (!endsWith(id, driveClientSuffix)) return false;
    return std::all_of(id.begin(), id.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// The order matters: it's must become it\'s. Escaping the quote first would let the second pass
// double the new backslash, and the quote would then end the literal.
std::string driveQuote(std::string_view s) { return replaceAll(replaceAll(s, "\\", "\\\\"), "'", "\\'"); }

std::string driveURL(const std::string& base, const std::string& path, Values values) {
    Values all{{"supportsAllDrives", "true"}};
    // A later value replaces an earlier one with the same key, the default included. A caller can
    // thus override supportsAllDrives, and no key is sent twice.
    for (auto& [k, v] : values) {
        std::erase_if(all, [&](const auto& kv) { return kv.first == k; });
        all.emplace_back(std::move(k), std::move(v));
    }
    return base + path + "?" + formEncode(std::move(all));
}

std::string driveTempDir() { return joinPath(dataDir(), "drive-tmp"); }

DriveTokenAnswer readTokenAnswer(std::string_view body) {
    DriveTokenAnswer t;
    auto j = parseJSON(body);
    // Anything but a JSON object gives an answer with all fields empty, so callers have to check
    // access rather than wait for an error.
    if (!j || !j->is_object()) return t;
    t.access = strField(*j, "access_token");
    t.refresh = strField(*j, "refresh_token");
    t.scope = strField(*j, "scope");
    t.error = strField(*j, "error");
    t.description = strField(*j, "error_description");
    // A lifetime sent as a string, or one of 1e12 seconds and more, leaves expiresIn at 0. The
    // upper bound keeps the later cast in plusSeconds within int64_t.
    if (const Json* e = jsonField(*j, "expires_in"); e && e->is_number()) {
        double d = e->get<double>();
        if (std::isfinite(d) && d < 1e12) t.expiresIn = d;
    }
    return t;
}

DriveFile driveFileOf(const Json& resource) { return fileOf(itemOf(resource)); }

std::string driveErrorText(int status, std::string_view body) { return faultOf(status, body).err.text; }

Drive::Drive(Options o) : impl_(std::make_shared<Impl>()) {
    auto& im = *impl_;
    im.file = std::move(o.file);
    im.tempDir = std::move(o.tempDir);
    im.ep = std::move(o.endpoints);
    im.now = o.now ? std::move(o.now) : Clock([] { return Timestamp::now(); });
    // waitFor tells whether the context ended, while Sleep promises true for a full wait, hence
    // the negation.
    im.sleep = o.sleep ? std::move(o.sleep)
                       : Sleep([](const Ctx& ctx, std::chrono::milliseconds d) { return !ctx->waitFor(d); });
    im.signinLimit = o.signinLimit;
    std::string ua = o.userAgent.empty() ? "TessarineAI-Windows/" + std::string(appVersion) : o.userAgent;
    http::ClientOptions co;
    co.userAgent = ua;
    co.caFile = o.caFile;
    // Redirects go on only to https; credentials never leave their own origin (the client's rule).
    co.httpsRedirectsOnly = true;
    im.client = std::make_unique<http::Client>(co);
    // The second client follows no redirects, so a 3xx answer comes back to the code that sent the
    // request.
    http::ClientOptions po;
    po.userAgent = ua;
    po.caFile = o.caFile;
    po.followRedirects = false;
    im.plain = std::make_unique<http::Client>(po);
    oauth::Options to;
    // The keeper gets a plain pointer, so the client has to exist before this point and must not
    // be replaced while tokens is in use.
    to.client = im.client.get();
    to.tokenLimit = 30s;
    to.revokeLimit = 10s;
    to.tokenAnswerMax = 1024 * 1024;
    to.revokeAnswerMax = 64 * 1024;
    to.tokenHeaders = {{"Accept", "application/json"}};
    // Transport failures during token calls get the same sentences as those of the Drive calls.
    to.unreachable = netErr;
    im.tokens = std::make_unique<oauth::Keeper>(std::move(to));
    // An empty file name skips loading, and a failed load leaves the saved state blank, so the
    // connector starts as not connected. No lock is needed yet, because nobody else can reach the
    // object during construction.
    if (Json j; !im.file.empty() && loadStoreFile(im.file, j, StoreTop::Object, StoreFile::Protected, im.guard)) {
        JsonReader r(j);
        readJson(r, im.s);
    }
    // Downloads left behind by a run that ended early are removed. The whole folder goes, so
    // tempDir must hold nothing else; download creates it again when needed.
    if (!im.tempDir.empty()) fsys::removeTree(im.tempDir);
}

Drive::~Drive() {
    std::lock_guard lk(impl_->mu);
    // A set cancel function marks a sign-in in progress. Testing and calling it under one lock
    // keeps it from being cleared in between.
    if (impl_->cancel) impl_->cancel();
}

DriveView Drive::View() const {
    std::lock_guard lk(impl_->mu);
    const auto& s = impl_->s;
    // All fields are copied under one lock, so they describe the same moment. Connected means that
    // a refresh token is stored, not that Google still accepts it.
    return {driveClientOK(s.ClientID), s.ClientID, !s.Refresh.empty(), bool(impl_->cancel), s.Email, impl_->message};
}

bool Drive::Connected() const {
    std::lock_guard lk(impl_->mu);
    return !impl_->s.Refresh.empty();
}

std::unique_ptr<Drive> newDrive() {
    Drive::Options o;
    o.file = joinPath(dataDir(), "drive.dat");
    o.tempDir = driveTempDir();
    // The environment variable is read in development builds only.
    if (devBuild()) {
        std::string server(trimSpace(envVar("TESSARINE_GOOGLE_SERVER")));
        while (endsWith(server, "/")) server.pop_back();
        // Only the scheme and the host with its port are used, so a path in the variable is
        // dropped. The address must be https or loopback; if it fails a test, Google's own
        // endpoints stay in place without a message.
        auto u = parseURL(server);
        if (!server.empty() && u && !u->host.empty() && loopbackOrHTTPS(u->scheme, u->hostname()))
            o.endpoints = endpointsAt(u->scheme + "://" + u->host);
    }
    return std::make_unique<Drive>(std::move(o));
}

}  // namespace tess
