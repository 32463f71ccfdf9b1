#include "files/gdrive.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "files/filesread.h"
#include "shell/buildinfo.h"
#include "shell/codec.h"
#include "shell/fsys.h"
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
using Values = std::vector<std::pair<std::string, std::string>>;

namespace {

const char* const kDriveScope = "https://www.googleapis.com/auth/drive";
const char* const kEmailScope = "https://www.googleapis.com/auth/userinfo.email";
const char* const kFolderType = "application/vnd.google-apps.folder";
const char* const kGooglePrefix = "application/vnd.google-apps.";
const char* const kListFields =
    "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))";
const char* const kMetaFields =
    "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName),shortcutDetails(targetId)";
const char* const kUploadFields = "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName)";

// An error of a Drive call with what the callers inside the connector look at.
struct Fault {
    enum class Src { Other, Token, Api };
    Error err;
    Src src = Src::Other;
    int status = 0;
    std::string code;  // the token answer's "error", or the API's first reason
};
template <class T>
using DR = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string text) { return std::unexpected(Fault{Error::failed(std::move(text))}); }
std::unexpected<Fault> fault(Error e) { return std::unexpected(Fault{std::move(e)}); }

std::string notConnectedText() { return L("Google Drive is not connected.", "ยังไม่ได้เชื่อมต่อ Google Drive"); }
std::string noTokenText() { return L("Google did not return a sign-in token.", "Google ไม่ได้ส่งโทเคนกลับมา"); }
std::string cancelledText() { return L("Cancelled.", "ยกเลิกแล้ว"); }
std::string notSavedText() {
    return L("The setting could not be saved on this computer.", "บันทึกการตั้งค่าลงเครื่องนี้ไม่ได้");
}
std::string unreadableText() {
    return L("Google Drive sent an answer that cannot be read.", "อ่านคำตอบจาก Google Drive ไม่ได้");
}
std::string notAcceptedText() { return L("Google did not accept the upload.", "Google ไม่รับการอัปโหลด"); }
std::string cannotReadText() {
    return L("This kind of file cannot be read as text.", "ไฟล์ชนิดนี้อ่านเป็นข้อความไม่ได้");
}
std::string downloadFailedText() {
    return L("The file could not be downloaded from Google Drive.", "ดาวน์โหลดไฟล์จาก Google Drive ไม่ได้");
}
std::string tooLargeText() {
    return L("This file is too large to read (over 25 MB).", "ไฟล์นี้ใหญ่เกินกว่าจะอ่านได้ (เกิน 25 MB)");
}

// Transport failures towards Google as the user reads them.
Error netErr(const Ctx& ctx, const Error& e) {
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
    std::string detail = !desc.empty() ? desc : !code.empty() ? code : "HTTP " + std::to_string(status);
    detail = cutRunes(detail, 300);
    return L("Google sign-in failed: " + detail, "เข้าสู่ระบบ Google ไม่สำเร็จ: " + detail);
}

std::string strField(const Json& obj, std::string_view key) {
    const Json* v = obj.is_object() ? jsonField(obj, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Google's error object to the user's sentence, in the order of the rules.
Fault faultOf(int status, std::string_view body) {
    std::string message, reason;
    if (auto j = parseJSON(body); j && j->is_object()) {
        if (const Json* e = jsonField(*j, "error"); e && e->is_object()) {
            message = strField(*e, "message");
            if (const Json* errs = jsonField(*e, "errors"); errs && errs->is_array() && !errs->empty())
                reason = strField((*errs)[0], "reason");
        }
    }
    message = cutRunes(trimSpace(message), 300);
    Fault f;
    f.src = Fault::Src::Api;
    f.status = status;
    f.code = reason;
    auto has = [&](std::string_view part) { return message.find(part) != std::string::npos; };
    std::string text;
    if (reason == "accessNotConfigured" || has("has not been used in project") || has("it is disabled")) {
        f.code = "accessNotConfigured";
        text = L("The Google Drive API is not turned on for your Google Cloud project. Turn it on in Google Cloud "
                 "Console (APIs & Services > Library > Google Drive API), wait a minute, then connect again.",
                 "โปรเจกต์ Google Cloud ของคุณยังไม่ได้เปิด Google Drive API กรุณาเปิดใน Google Cloud Console (APIs & "
                 "Services > Library > Google Drive API) รอสักครู่ แล้วเชื่อมต่อใหม่");
    } else if (status == 401) {
        text = L("Google did not accept the sign-in. Connect Google Drive again.",
                 "Google ไม่ยอมรับการเข้าสู่ระบบ กรุณาเชื่อมต่อ Google Drive ใหม่");
    } else if (reason == "insufficientPermissions" || has("insufficient authentication scopes")) {
        text = L("Access to Google Drive was not allowed at sign-in. Disconnect, then connect again and allow Google "
                 "Drive.",
                 "ตอนเข้าสู่ระบบยังไม่ได้อนุญาตให้เข้าถึง Google Drive กรุณายกเลิกการเชื่อมต่อ "
                 "แล้วเชื่อมต่อใหม่พร้อมอนุญาต Google Drive");
    } else if (status == 404) {
        text = L("That file or folder was not found in Google Drive.", "ไม่พบไฟล์หรือโฟลเดอร์นี้ใน Google Drive");
    } else if (reason == "storageQuotaExceeded") {
        text = L("Google Drive is full.", "พื้นที่ Google Drive เต็มแล้ว");
    } else if (reason == "exportSizeLimitExceeded") {
        text = L("This file is too large for Google to turn into text.",
                 "ไฟล์นี้ใหญ่เกินกว่าที่ Google จะแปลงเป็นข้อความได้");
    } else if (status == 429 || reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        text = L("Google Drive is busy. Wait a moment and try again.", "Google Drive กำลังยุ่ง รอสักครู่แล้วลองใหม่");
    } else if (status >= 500) {
        text = L("Google Drive is not answering right now. Try again in a moment.",
                 "Google Drive ไม่ตอบในขณะนี้ กรุณาลองใหม่อีกครั้ง");
    } else if (!message.empty()) {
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
    if (r.status < 200 || r.status > 299) return std::unexpected(faultOf(r.status, r.body));
    if (r.cut) return fault(unreadableText());
    auto j = parseJSON(r.body);
    if (!j) return fault(unreadableText());
    return *j;
}

std::string formEncode(Values v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, val] : v) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + "=" + queryEscape(val);
    }
    return out;
}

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

void setHeader(http::Headers& h, const std::string& name, const std::string& value) {
    std::erase_if(h, [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
    h.emplace_back(name, value);
}

Timestamp plusSeconds(Timestamp t, double secs) {
    double whole = std::floor(secs);
    int64_t add = static_cast<int64_t>(whole);
    int64_t ns = t.nsec + static_cast<int64_t>(std::llround((secs - whole) * 1e9));
    t.sec += add + ns / 1000000000;
    t.nsec = static_cast<int32_t>(ns % 1000000000);
    return t;
}

bool idOK(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    return std::all_of(id.begin(), id.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// A file resource as Google writes it.
struct Item {
    std::string ID, Name, MimeType, Size, ModifiedTime, WebViewLink, Owner, ShortcutTarget;
    bool Starred = false;
};

Item itemOf(const Json& j) {
    Item it;
    if (!j.is_object()) return it;
    it.ID = strField(j, "id");
    it.Name = strField(j, "name");
    it.MimeType = strField(j, "mimeType");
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
    if (const Json* sc = jsonField(j, "shortcutDetails"); sc && sc->is_object())
        it.ShortcutTarget = strField(*sc, "targetId");
    return it;
}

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
    if (auto t = parseRFC3339(it.ModifiedTime)) f.Modified = *t;
    f.Owner = it.Owner;
    if (startsWith(it.WebViewLink, "https://")) f.Link = it.WebViewLink;
    return f;
}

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

signin::Page drivePage(int status, const std::string& text) {
    signin::Page p;
    p.status = status;
    p.contentType = "text/html; charset=utf-8";
    p.headers = {{"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
    p.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape("Tessarine AI") +
             "</title></head><body style=\"font:17px 'Segoe UI',system-ui,sans-serif;padding:64px;text-align:center\">" +
             htmlEscape(text) + "</body></html>";
    return p;
}

// ---- media types ----

const std::map<std::string, std::string, std::less<>>& uploadTypes() {
    static const std::map<std::string, std::string, std::less<>> t = {
        {".pdf", "application/pdf"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".doc", "application/msword"},
        {".xls", "application/vnd.ms-excel"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".md", "text/markdown"},
        {".json", "application/json"},
        {".html", "text/html"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".zip", "application/zip"}};
    return t;
}

const std::map<std::string, std::string, std::less<>>& readTypes() {
    static const std::map<std::string, std::string, std::less<>> t = {
        {"application/pdf", "pdf"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"text/plain", "txt"},
        {"text/csv", "csv"},
        {"text/tab-separated-values", "tsv"},
        {"text/markdown", "md"},
        {"text/x-markdown", "md"},
        {"application/json", "json"},
        {"text/html", "html"},
        {"text/xml", "xml"},
        {"application/xml", "xml"}};
    return t;
}

// The system's table (Debian's media-types package): extension without the dot to type.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
    static const auto t = [] {
        std::map<std::string, std::string, std::less<>> m;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> words;
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
                size_t j = i;
                while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
                if (j > i) words.emplace_back(line.substr(i, j - i));
                i = j;
            }
            for (size_t k = 1; k < words.size(); k++) m.try_emplace(asciiLower(words[k]), words[0]);
        }
        return m;
    }();
    return t;
}

// The extension after the last "." that follows the last "/" or "\", lower case, dot included.
std::string extOf(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? "" : asciiLower(base.substr(dot));
}

// Content sniffing of the WHATWG rules for a resource without a type (no scriptable types).
std::string sniff(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("%PDF-")) return "application/pdf";
    if (starts("%!PS-Adobe-")) return "application/postscript";
    if (starts("\xFE\xFF") || starts("\xFF\xFE") || starts("\xEF\xBB\xBF")) return "text/plain";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("BM")) return "image/bmp";
    if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
        return "image/x-icon";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wave";
    if (b.size() >= 12 && starts("FORM") && b.substr(8, 4) == "AIFF") return "audio/aiff";
    if (starts("ID3")) return "audio/mpeg";
    if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
    if (starts("MThd\x00\x00\x00\x06")) return "audio/midi";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
    if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
    if (starts("\x1F\x8B\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts(std::string_view("Rar \x1A\x07\x00", 7))) return "application/x-rar-compressed";
    for (unsigned char c : b)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain";
}

}  // namespace

// ---- public helpers ----

Json toJson(const DriveView& v) {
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
    if (!f.Owner.empty()) j["owner"] = f.Owner;
    if (!f.Link.empty()) j["link"] = f.Link;
    j["starred"] = f.Starred;
    return j;
}

Json toJson(const DriveSaved& s) {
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
    auto t = parseRFC3339(expiry);
    s.Expiry = t ? *t : Timestamp{};
}

DriveEndpoints endpointsAt(const std::string& origin) {
    return {origin + "/o/oauth2/v2/auth", origin + "/token", origin + "/revoke", origin + "/drive/v3",
            origin + "/upload/drive/v3"};
}

DriveEndpoints googleEndpoints() {
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://oauth2.googleapis.com/revoke", "https://www.googleapis.com/drive/v3",
            "https://www.googleapis.com/upload/drive/v3"};
}

bool driveClientOK(std::string_view id) {
    if (id.size() < driveClientSuffix.size() + 1 || id.size() > 200) return false;
    if (!endsWith(id, driveClientSuffix)) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

std::string driveQuote(std::string_view s) { return replaceAll(replaceAll(s, "\\", "\\\\"), "'", "\\'"); }

std::string driveTextExt(std::string_view name, std::string_view mimeType) {
    std::string_view t = mimeType.substr(0, mimeType.find(';'));
    std::string type = asciiLower(trimASCII(t));
    std::string e;
    if (auto it = readTypes().find(type); it != readTypes().end()) e = it->second;
    if (e == "pdf" || e == "docx" || e == "xlsx") return e;
    std::string ext = extOf(name);
    if (!ext.empty() && readableExts().contains(std::string_view(ext).substr(1))) return ext.substr(1);
    if (e.empty() && startsWith(type, "text/")) return "txt";
    return e;
}

std::string driveContentType(std::string_view name, int fd) {
    std::string ext = extOf(name);
    if (auto it = uploadTypes().find(ext); it != uploadTypes().end()) return it->second;
    if (ext.size() > 1)
        if (auto it = systemTypes().find(std::string_view(ext).substr(1)); it != systemTypes().end() && !it->second.empty())
            return it->second;
    char buf[512];
    ssize_t n = fd >= 0 ? fsys::pread(fd, buf, sizeof buf, 0) : -1;
    return sniff(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

std::string driveURL(const std::string& base, const std::string& path, Values values) {
    Values all{{"supportsAllDrives", "true"}};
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
    if (!j || !j->is_object()) return t;
    t.access = strField(*j, "access_token");
    t.refresh = strField(*j, "refresh_token");
    t.scope = strField(*j, "scope");
    t.error = strField(*j, "error");
    t.description = strField(*j, "error_description");
    if (const Json* e = jsonField(*j, "expires_in"); e && e->is_number()) {
        double d = e->get<double>();
        if (std::isfinite(d) && d < 1e12) t.expiresIn = d;
    }
    return t;
}

DriveFile driveFileOf(const Json& resource) { return fileOf(itemOf(resource)); }

std::string driveErrorText(int status, std::string_view body) { return faultOf(status, body).err.text; }

// ---- the connector ----

struct Drive::Impl : std::enable_shared_from_this<Drive::Impl> {
    mutable std::mutex mu;  // every field below but refreshMu; taken after refreshMu, never before
    std::string file;
    DriveSaved s;
    std::string message;
    uint64_t gen = 0;
    CancelFn cancel;
    std::mutex refreshMu;
    Clock now;
    Sleep sleep;
    DriveEndpoints ep;
    std::string tempDir;
    std::chrono::seconds signinLimit{180};
    std::unique_ptr<http::Client> client, plain;

    // ---- state ----

    // A failed write keeps the record in memory and says so until a later save goes through.
    void saveLocked() {
        if (!saveSecret(file, s))
            message = notSavedText();
        else if (message == notSavedText())
            message.clear();
    }
    void clearTokensLocked() {
        s.Refresh.clear();
        s.Access.clear();
        s.Email.clear();
        s.Expiry = Timestamp{};
    }
    void signOutLocked() {
        clearTokensLocked();
        gen++;
        if (cancel) cancel();
    }

    // A task of its own that outlives nobody: it holds the connector until it ends. Callers may hold
    // mu, so without a thread for it the revoke is skipped rather than sent from here.
    void revokeLater(std::string token) {
        if (token.empty()) return;
        (void)Executor::shared().run(
            [self = shared_from_this(), token = std::move(token)] { self->revoke(Context::background(), token); });
    }

    void revoke(const Ctx& ctx, const std::string& token) {
        auto [c, done] = Context::withTimeout(ctx, 10s);
        http::Request rq;
        rq.method = "POST";
        rq.url = ep.revoke;
        rq.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        rq.body = formEncode({{"token", token}});
        rq.maxBody = 64 * 1024;
        (void)client->send(c, std::move(rq));
        done();
    }

    // ---- tokens ----

    struct Token {
        std::string access, refresh, scope, err, desc;
        double expires = 0;
        double life() const { return expires > 0 ? expires : 3600; }
    };

    DR<Token> tokenRequest(const Ctx& ctx, Values form) {
        auto [c, done] = Context::withTimeout(ctx, 30s);
        http::Request rq;
        rq.method = "POST";
        rq.url = ep.token;
        rq.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
        rq.body = formEncode(std::move(form));
        rq.maxBody = 1024 * 1024;
        auto r = client->send(c, std::move(rq));
        if (!r) {
            Error e = netErr(c, r.error());
            done();
            return fault(std::move(e));
        }
        done();
        DriveTokenAnswer a = readTokenAnswer(r->body);
        Token t{a.access, a.refresh, a.scope, a.error, a.description, a.expiresIn};
        if (r->status == 200) return t;
        Fault f{Error::failed(tokenErrorText(r->status, t.err, t.desc)), Fault::Src::Token, r->status, t.err};
        return std::unexpected(std::move(f));
    }

    // The usable stored token, "" when a refresh is needed, or not connected.
    DR<std::string> cachedLocked(const std::string& refused) const {
        if (s.Refresh.empty()) return fault(notConnectedText());
        Timestamp n = now();
        if (!s.Access.empty() && s.Access != refused && n < plusSeconds(s.Expiry, -60)) return s.Access;
        return std::string();
    }

    DR<std::string> accessToken(const Ctx& ctx, const std::string& refused) {
        {
            std::lock_guard lk(mu);
            auto c = cachedLocked(refused);
            if (!c || !c->empty()) return c;
        }
        std::lock_guard rk(refreshMu);  // lock order: refreshMu, then mu
        uint64_t noted;
        Values form;
        {
            std::lock_guard lk(mu);
            auto c = cachedLocked(refused);
            if (!c || !c->empty()) return c;
            noted = gen;
            form = {{"client_id", s.ClientID}, {"refresh_token", s.Refresh}, {"grant_type", "refresh_token"}};
            if (!s.ClientSecret.empty()) form.emplace_back("client_secret", s.ClientSecret);
        }
        auto t = tokenRequest(ctx, std::move(form));
        std::lock_guard lk(mu);
        if (gen != noted) {
            if (!s.Refresh.empty() && !s.Access.empty()) return s.Access;
            return fault(notConnectedText());
        }
        if (!t) {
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
        if (!t->refresh.empty()) s.Refresh = t->refresh;
        saveLocked();
        return s.Access;
    }

    // ---- API calls ----

    using Build = std::function<Result<http::Request>()>;

    // Sends with the bearer token; one retry with a fresh token after a 401.
    DR<http::Response> send(const Ctx& ctx, const http::Client& cl, const Build& build) {
        std::string refused;
        for (;;) {
            auto tok = accessToken(ctx, refused);
            if (!tok) return std::unexpected(tok.error());
            auto rq = build();
            if (!rq) return fault(rq.error());
            setHeader(rq->headers, "Authorization", "Bearer " + *tok);
            auto r = cl.send(ctx, std::move(*rq));
            if (!r) return fault(netErr(ctx, r.error()));
            if (r->status != 401 || !refused.empty()) return std::move(*r);
            refused = *tok;
        }
    }

    DR<Json> getJSON(const Ctx& ctx, const std::string& path, Values values) {
        auto [c, done] = Context::withTimeout(ctx, 60s);
        std::string url = driveURL(ep.api, path, std::move(values));
        auto r = send(c, *client, [&]() -> Result<http::Request> {
            http::Request rq;
            rq.url = url;
            rq.maxBody = 8 * 1024 * 1024;
            return rq;
        });
        done();
        if (!r) return std::unexpected(r.error());
        return driveAnswer(*r);
    }

    DR<std::string> aboutEmail(const Ctx& ctx, const std::string& token) {
        auto [c, done] = Context::withTimeout(ctx, 30s);
        http::Request rq;
        rq.url = driveURL(ep.api, "/about", {{"fields", "user(emailAddress)"}});
        rq.headers = {{"Authorization", "Bearer " + token}};
        rq.maxBody = 8 * 1024 * 1024;
        auto r = client->send(c, std::move(rq));
        if (!r) {
            Error e = netErr(c, r.error());
            done();
            return fault(std::move(e));
        }
        done();
        auto j = driveAnswer(*r);
        if (!j) return std::unexpected(j.error());
        const Json* u = jsonField(*j, "user");
        return u && u->is_object() ? strField(*u, "emailAddress") : std::string();
    }

    void loadEmail(const Ctx& ctx) {
        uint64_t noted;
        {
            std::lock_guard lk(mu);
            if (s.Refresh.empty() || !s.Email.empty()) return;
            noted = gen;
        }
        auto tok = accessToken(ctx, "");
        if (!tok) return;
        auto email = aboutEmail(ctx, *tok);
        if (!email || email->empty()) return;
        std::lock_guard lk(mu);
        if (gen != noted || s.Refresh.empty()) return;
        s.Email = *email;
        saveLocked();
    }

    DR<Item> meta(const Ctx& ctx, const std::string& id) {
        auto j = getJSON(ctx, "/files/" + pathEscape(id), {{"fields", kMetaFields}});
        if (!j) return std::unexpected(j.error());
        return itemOf(*j);
    }

    DR<std::vector<DriveFile>> listFiles(const Ctx& ctx, Values values, int count) {
        values.emplace_back("fields", kListFields);
        values.emplace_back("includeItemsFromAllDrives", "true");
        std::vector<DriveFile> out;
        std::string pageToken;
        for (int page = 0; static_cast<int>(out.size()) < count && page < 20; page++) {
            Values v = values;
            v.emplace_back("pageSize", std::to_string(std::min(count - static_cast<int>(out.size()), 100)));
            if (!pageToken.empty()) v.emplace_back("pageToken", pageToken);
            auto j = getJSON(ctx, "/files", std::move(v));
            if (!j) return std::unexpected(j.error());
            if (const Json* files = jsonField(*j, "files"); files && files->is_array()) {
                for (const auto& e : *files) {
                    Item it = itemOf(e);
                    if (it.ID.empty()) continue;
                    if (static_cast<int>(out.size()) >= count) break;
                    out.push_back(fileOf(it));
                }
            }
            pageToken = strField(*j, "nextPageToken");
            if (pageToken.empty()) break;
        }
        loadEmail(ctx);
        return out;
    }

    // ---- reading ----

    DR<std::string> download(const Ctx& ctx, const std::string& path, Values values, const std::string& ext) {
        auto [c, done] = Context::withTimeout(ctx, 300s);
        struct Copy {
            int status = 0;
            int fd = -1;
            std::string path;
            int64_t bytes = 0;
            bool tooLarge = false, makeFailed = false, writeFailed = false;
            std::string errBody;
            void drop() {
                if (fd >= 0) fsys::close(fd);
                fd = -1;
                if (!path.empty()) fsys::remove(path);
                path.clear();
            }
        };
        auto cp = std::make_shared<Copy>();
        std::string url = driveURL(ep.api, path, std::move(values));
        std::string dir = tempDir;
        auto r = send(c, *client, [&]() -> Result<http::Request> {
            cp->drop();
            *cp = Copy{};
            http::Request rq;
            rq.url = url;
            rq.check = [cp, dir, ext](const http::Response& head) -> std::string {
                cp->status = head.status;
                if (head.status < 200 || head.status > 299) return "";
                if (auto len = head.header("Content-Length")) {
                    if (sizeOf(std::string(trimASCII(*len))) > driveMaxRead) {
                        cp->tooLarge = true;
                        return "too large";
                    }
                }
                makeDirs(dir, 0700);
                for (int tries = 0; tries < 8 && cp->fd < 0; tries++) {
                    uint64_t n = 0;
                    randomBytes(&n, sizeof n);
                    std::string p = joinPath(dir, "read-" + std::to_string(n) + "." + ext);
                    int fd = fsys::open(p, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0600);
                    if (fd >= 0) {
                        cp->fd = fd;
                        cp->path = p;
                    } else if (errno != EEXIST) {
                        break;
                    }
                }
                if (cp->fd < 0) {
                    cp->makeFailed = true;
                    return "no temporary file";
                }
                return "";
            };
            rq.sink = [cp](std::string_view chunk) {
                if (cp->status < 200 || cp->status > 299) {
                    if (cp->errBody.size() < 64 * 1024) cp->errBody.append(chunk.substr(0, 64 * 1024));
                    return true;
                }
                int64_t room = driveMaxRead + 1 - cp->bytes;
                std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
                size_t off = 0;
                while (off < part.size()) {
                    ssize_t w = fsys::write(cp->fd, part.data() + off, part.size() - off);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        cp->writeFailed = true;
                        return false;
                    }
                    off += static_cast<size_t>(w);
                }
                cp->bytes += static_cast<int64_t>(part.size());
                return cp->bytes <= driveMaxRead;
            };
            return rq;
        });
        auto failWith = [&](Fault f) -> DR<std::string> {
            cp->drop();
            done();
            return std::unexpected(std::move(f));
        };
        if (cp->tooLarge) return failWith(Fault{Error::failed(tooLargeText())});
        if (cp->makeFailed) return failWith(Fault{Error::failed(downloadFailedText())});
        if (!r) {
            Fault f = r.error();
            // A body cut off by a failed write or the deadline: the error says which.
            if (cp->fd >= 0 && !c->done() && f.err.kind == Error::Kind::Failed) f = Fault{Error::failed(downloadFailedText())};
            return failWith(std::move(f));
        }
        if (r->status < 200 || r->status > 299) return failWith(faultOf(r->status, cp->errBody));
        if (cp->writeFailed) return failWith(Fault{Error::failed(downloadFailedText())});
        if (cp->bytes > driveMaxRead) return failWith(Fault{Error::failed(tooLargeText())});
        if (cp->fd >= 0 && fsys::close(cp->fd) != 0) {
            cp->fd = -1;
            return failWith(Fault{Error::failed(downloadFailedText())});
        }
        cp->fd = -1;
        done();
        if (cp->path.empty()) return fault(downloadFailedText());
        return cp->path;
    }

    DR<ReadResult> readText(const Ctx& ctx, const std::string& rawID, int64_t limit) {
        std::string id(trimSpace(rawID));
        if (!idOK(id)) return fault(L("That is not a Google Drive file.", "นี่ไม่ใช่ไฟล์ใน Google Drive"));
        auto it = meta(ctx, id);
        if (!it) return std::unexpected(it.error());
        if (it->MimeType == "application/vnd.google-apps.shortcut" && idOK(it->ShortcutTarget)) {
            id = it->ShortcutTarget;
            it = meta(ctx, id);
            if (!it) return std::unexpected(it.error());
        }
        if (limit < 1) limit = 60000;
        std::string path = "/files/" + pathEscape(id);
        Values values;
        std::string ext;
        const std::string& type = it->MimeType;
        if (type == kFolderType) return fault(L("This is a folder, not a file.", "นี่คือโฟลเดอร์ ไม่ใช่ไฟล์"));
        if (type == "application/vnd.google-apps.document" || type == "application/vnd.google-apps.presentation") {
            path += "/export";
            values = {{"mimeType", "text/plain"}};
            ext = "txt";
        } else if (type == "application/vnd.google-apps.spreadsheet") {
            path += "/export";
            values = {{"mimeType", "text/csv"}};
            ext = "csv";
        } else if (startsWith(type, kGooglePrefix)) {
            return fault(cannotReadText());
        } else {
            ext = driveTextExt(it->Name, type);
            if (ext.empty()) return fault(cannotReadText());
            if (sizeOf(it->Size) > driveMaxRead) return fault(tooLargeText());
            values = {{"alt", "media"}};
        }
        auto tmp = download(ctx, path, std::move(values), ext);
        if (!tmp) return std::unexpected(tmp.error());
        auto text = fileText(*tmp, static_cast<size_t>(limit), ctx);
        fsys::remove(*tmp);
        if (!text) return fault(text.error());
        std::string_view t = *text;
        if (startsWith(t, "\xEF\xBB\xBF")) t.remove_prefix(3);
        t = trimSpace(t);
        if (t.empty()) return fault(L("No readable text in this file.", "ไม่พบข้อความในไฟล์นี้"));
        return ReadResult{it->Name, std::string(t)};
    }

    // ---- uploading ----

    DR<Item> uploadSimple(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON, const std::string& type) {
        std::string data(static_cast<size_t>(size), '\0');
        int64_t got = 0;
        while (got < size) {
            ssize_t n = fsys::pread(fd, data.data() + got, static_cast<size_t>(size - got), got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fault(L("That file cannot be read.", "อ่านไฟล์นี้ไม่ได้"));
            got += n;
        }
        std::string raw(30, '\0');
        randomBytes(raw.data(), raw.size());
        std::string b = hexLower(raw);
        std::string body = "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metaJSON + "\r\n--" +
                           b + "\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
        auto [c, done] = Context::withTimeout(ctx, 600s);
        std::string url = driveURL(ep.upload, "/files", {{"fields", kUploadFields}, {"uploadType", "multipart"}});
        auto r = send(c, *plain, [&]() -> Result<http::Request> {
            http::Request rq;
            rq.method = "POST";
            rq.url = url;
            rq.headers = {{"Content-Type", "multipart/related; boundary=" + b}};
            rq.body = body;
            rq.maxBody = 8 * 1024 * 1024;
            return rq;
        });
        done();
        if (!r) return std::unexpected(r.error());
        auto j = driveAnswer(*r);
        if (!j) return std::unexpected(j.error());
        return itemOf(*j);
    }

    // The session address if it may be used, and whether the user's token may go with it.
    std::optional<std::pair<std::string, bool>> session(const std::string& addr) const {
        auto u = parseURL(addr);
        if (!u || u->host.empty() || !loopbackOrHTTPS(u->scheme, u->hostname())) return std::nullopt;
        auto up = parseURL(ep.upload);
        bool onHost = up && up->scheme == u->scheme && asciiLower(up->host) == asciiLower(u->host);
        return std::make_pair(addr, onHost);
    }

    struct Part {
        int status = 0;
        int64_t next = 0;
        std::string body;
    };

    Result<Part> putPart(const Ctx& ctx, const std::string& url, const std::string& token, int fd, int64_t start,
                         int64_t end, int64_t size, const std::string& type) {
        auto [c, done] = Context::withTimeout(ctx, 600s);
        http::Request rq;
        rq.method = "PUT";
        rq.url = url;
        if (start < end) {
            rq.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                                std::to_string(size)},
                          {"Content-Type", type}};
            auto pos = std::make_shared<int64_t>(start);
            rq.upload = [fd, pos, end](std::span<char> buf) -> Result<size_t> {
                size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - *pos));
                if (want == 0) return size_t{0};
                for (;;) {
                    ssize_t n = fsys::pread(fd, buf.data(), want, *pos);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return fail("the file could not be read");
                    *pos += n;
                    return static_cast<size_t>(n);
                }
            };
            rq.uploadSize = end - start;
        } else {
            rq.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        }
        if (!token.empty()) rq.headers.emplace_back("Authorization", "Bearer " + token);
        rq.maxBody = 1024 * 1024;
        auto r = plain->send(c, std::move(rq));
        done();
        if (!r) return std::unexpected(r.error());
        Part p;
        p.status = r->status;
        p.body = r->body;
        if (auto range = r->header("Range")) {
            size_t dash = range->rfind('-');
            std::string n(trimASCII(dash == std::string::npos ? std::string_view() : std::string_view(*range).substr(dash + 1)));
            if (!n.empty() && n.size() <= 18 && std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                p.next = sizeOf(n) + 1;
        }
        return p;
    }

    DR<Item> uploadResumable(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON, const std::string& type) {
        const std::string interrupted = L("The upload was interrupted. Try again.", "การอัปโหลดถูกขัดจังหวะ กรุณาลองใหม่");
        std::string url = driveURL(ep.upload, "/files", {{"fields", kUploadFields}, {"uploadType", "resumable"}});
        auto [c, done] = Context::withTimeout(ctx, 60s);
        auto r = send(c, *plain, [&]() -> Result<http::Request> {
            http::Request rq;
            rq.method = "POST";
            rq.url = url;
            rq.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                          {"X-Upload-Content-Type", type},
                          {"X-Upload-Content-Length", std::to_string(size)}};
            rq.body = metaJSON;
            rq.maxBody = 1024 * 1024;
            return rq;
        });
        done();
        if (!r) return std::unexpected(r.error());
        if (r->status < 200 || r->status > 299) return std::unexpected(faultOf(r->status, r->body));
        auto sess = session(r->header("Location").value_or(""));
        if (!sess) return fault(notAcceptedText());
        auto [addr, onHost] = *sess;

        int64_t off = 0;
        int attempts = 0;
        bool query = false;
        std::string refused;
        for (;;) {
            std::string token;
            if (onHost) {
                auto t = accessToken(ctx, refused);
                if (!t) return std::unexpected(t.error());
                token = *t;
            }
            int64_t end = query ? off : std::min(off + driveChunk, size);
            auto p = putPart(ctx, addr, token, fd, off, end, size, type);
            if (!p && ctx->done()) return fault(netErr(ctx, p.error()));
            int next = attempts + 1;
            int64_t to = off;
            if (!p || p->status >= 500 || p->status == 408 || p->status == 429) {
                query = true;
                to = off;
            } else if (p->status == 200 || p->status == 201) {
                auto j = parseJSON(p->body);
                Item it = j ? itemOf(*j) : Item{};
                if (!it.ID.empty()) return it;
                return fault(notAcceptedText());
            } else if (p->status == 308) {
                to = p->next;
                if (to > size) return fault(notAcceptedText());
                if (end != off)
                    next = to > off ? 0 : attempts + 1;
                else
                    next = to != size ? attempts : attempts + 1;
                query = false;
            } else if (p->status == 401 && !token.empty() && token != refused) {
                refused = token;
                to = off;
                query = false;
            } else if (p->status == 404 || p->status == 410) {
                return fault(interrupted);
            } else {
                return std::unexpected(faultOf(p->status, p->body));
            }
            if (next > 5) return fault(interrupted);
            if (query) {
                auto wait = std::chrono::milliseconds(1000LL << (next - 1));
                if (!sleep(ctx, wait)) return fault(netErr(ctx, ctx->err().value_or(Error::cancelled())));
            }
            off = to;
            attempts = next;
        }
    }

    DR<DriveFile> upload(const Ctx& ctx, const std::string& path) {
        {
            std::lock_guard lk(mu);
            if (s.Refresh.empty()) return fault(notConnectedText());
        }
        int err = 0;
        int fd = openRegularFile(path, err);
        if (fd < 0) {
            if (err == ELOOP || err == EISDIR || err == EINVAL)
                return fault(L("Only a file can be uploaded, not a folder.", "อัปโหลดได้เฉพาะไฟล์ ไม่ใช่โฟลเดอร์"));
            return fault(L("That file cannot be opened.", "เปิดไฟล์นี้ไม่ได้"));
        }
        struct Closer {
            int fd;
            ~Closer() { fsys::close(fd); }
        } closer{fd};
        fsys::Info st;
        if (fsys::fstat(fd, st) != 0 || !st.isFile())
            return fault(L("Only a file can be uploaded, not a folder.", "อัปโหลดได้เฉพาะไฟล์ ไม่ใช่โฟลเดอร์"));
        int64_t size = st.size;
        if (size > driveMaxUpload)
            return fault(L("This file is too large to upload (over 200 MB).",
                           "ไฟล์นี้ใหญ่เกินกว่าจะอัปโหลดได้ (เกิน 200 MB)"));
        size_t slash = fsys::lastSeparator(path);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string type = driveContentType(name, fd);
        Json m = Json::object();
        m["name"] = name;
        m["parents"] = Json::array({"root"});
        std::string metaJSON = encodeJSON(m);
        auto it = size > driveMaxSimple ? uploadResumable(ctx, fd, size, metaJSON, type)
                                        : uploadSimple(ctx, fd, size, metaJSON, type);
        if (!it) return std::unexpected(it.error());
        if (it->ID.empty()) return fault(notAcceptedText());
        if (it->Name.empty() || it->ModifiedTime.empty())
            if (auto full = meta(ctx, it->ID)) it = *full;
        return fileOf(*it);
    }

    // ---- sign-in ----

    struct Outcome {
        std::string message;
        bool store = false;
    };

    Outcome connectRun(const Ctx& ctx, const std::string& id, const std::string& secret, uint64_t noted,
                       const Opener& open) {
        std::string state = randomToken(24);
        signin::Pkce pkce = signin::newPkce(48);
        std::string pageDone = L("Google sign-in is done. You can close this tab and return to Tessarine AI.",
                                 "เข้าสู่ระบบ Google เรียบร้อย ปิดแท็บนี้แล้วกลับไปที่ Tessarine AI ได้เลย");
        std::string pageNot = L("Sign-in was not completed. Return to Tessarine AI and try again.",
                                "ยังเข้าสู่ระบบไม่สำเร็จ กลับไปที่ Tessarine AI แล้วลองใหม่");
        auto listener = signin::Listener::open([state, pageDone, pageNot](const signin::Visit& v) {
            if (v.method != "GET" || v.path != "/" || (v.value("code").empty() && v.value("error").empty()))
                return drivePage(404, "");
            if (!signin::sameSecret(v.value("state"), state)) return drivePage(400, pageNot);
            auto p = drivePage(200, v.value("code").empty() ? pageNot : pageDone);
            p.handOver = true;
            return p;
        });
        if (!listener)
            return {L("Cannot open a local port for the sign-in.", "เปิดพอร์ตในเครื่องสำหรับการเข้าสู่ระบบไม่ได้"), true};
        std::string redirect = "http://127.0.0.1:" + std::to_string((*listener)->port());
        std::string authURL =
            ep.auth + "?" +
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
        if (out.end == signin::Listener::End::Cancelled)
            return {L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ"), false};
        if (out.end == signin::Listener::End::TimedOut)
            return {L("Timed out waiting for the sign-in in the browser.", "หมดเวลารอการเข้าสู่ระบบในเบราว์เซอร์"), true};
        std::string code = out.visit.value("code");
        if (code.empty()) {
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
        if (auto e = aboutEmail(ctx, t->access)) {
            email = *e;
        } else if (e.error().src == Fault::Src::Api && e.error().code == "accessNotConfigured") {
            revoke(ctx, t->refresh);
            return {e.error().err.text, true};
        }
        std::lock_guard lk(mu);
        if (gen != noted) {
            revokeLater(t->refresh);
            return {L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ"), false};
        }
        gen++;
        s.Refresh = t->refresh;
        s.Access = t->access;
        s.Expiry = plusSeconds(now(), t->life());
        s.Email = email;
        message.clear();
        saveLocked();
        return {"", false};
    }

    // A sign-in that has begun: the view says "connecting" from here on.
    struct Begun {
        Ctx ctx;
        CancelFn stop;
        uint64_t noted = 0;
        std::string id, secret;
    };
    // Takes the sign-in's place under the lock, or says why it cannot begin.
    std::variant<Begun, std::string> begin(const Ctx& parent, const Opener& open) {
        std::lock_guard lk(mu);
        if (cancel)
            return L("Google sign-in is already open in the browser. Finish it there, or cancel and start again.",
                     "กำลังรอการเข้าสู่ระบบ Google ในเบราว์เซอร์อยู่ ทำต่อให้เสร็จ หรือยกเลิกแล้วเริ่มใหม่");
        if (!driveClientOK(s.ClientID) || !open) return L("Add a Google OAuth client ID first.", "ใส่ Google OAuth client ID ก่อน");
        Begun b;
        std::tie(b.ctx, b.stop) = Context::withCancel(parent);
        cancel = b.stop;
        message.clear();
        b.noted = gen;
        b.id = s.ClientID;
        b.secret = s.ClientSecret;
        return b;
    }

    std::string finish(const Begun& b, const Opener& open) {
        Outcome o = connectRun(b.ctx, b.id, b.secret, b.noted, open);
        if (!o.message.empty() && b.ctx->err() && b.ctx->err()->isCancelled()) {
            o.message = L("Sign-in was cancelled.", "ยกเลิกการเข้าสู่ระบบ");
            o.store = false;
        }
        b.stop();
        std::lock_guard lk(mu);
        cancel = nullptr;
        if (o.store && gen == b.noted) message = o.message;
        return o.message;
    }

    std::string connect(const Ctx& parent, const Opener& open) {
        auto b = begin(parent, open);
        if (auto* refused = std::get_if<std::string>(&b)) return *refused;
        return finish(std::get<Begun>(b), open);
    }
};

Drive::Drive(Options o) : impl_(std::make_shared<Impl>()) {
    auto& im = *impl_;
    im.file = std::move(o.file);
    im.tempDir = std::move(o.tempDir);
    im.ep = std::move(o.endpoints);
    im.now = o.now ? std::move(o.now) : Clock([] { return Timestamp::now(); });
    im.sleep = o.sleep ? std::move(o.sleep) : Sleep([](const Ctx& ctx, std::chrono::milliseconds d) {
        return !ctx->waitFor(d);
    });
    im.signinLimit = o.signinLimit;
    std::string ua = o.userAgent.empty() ? "TessarineAI-Windows/" + std::string(appVersion) : o.userAgent;
    http::ClientOptions co;
    co.userAgent = ua;
    co.caFile = o.caFile;
    // Redirects go on only to https; credentials never leave their own origin (the client's rule).
    co.httpsRedirectsOnly = true;
    im.client = std::make_unique<http::Client>(co);
    http::ClientOptions po;
    po.userAgent = ua;
    po.caFile = o.caFile;
    po.followRedirects = false;
    im.plain = std::make_unique<http::Client>(po);
    if (Json j; !im.file.empty() && loadStoreFile(im.file, j, StoreTop::Object, StoreFile::Protected)) {
        JsonReader r(j);
        readJson(r, im.s);
    }
    if (!im.tempDir.empty()) fsys::removeTree(im.tempDir);
}

Drive::~Drive() {
    std::lock_guard lk(impl_->mu);
    if (impl_->cancel) impl_->cancel();
}

DriveView Drive::View() const {
    std::lock_guard lk(impl_->mu);
    const auto& s = impl_->s;
    return {driveClientOK(s.ClientID), s.ClientID, !s.Refresh.empty(), bool(impl_->cancel), s.Email, impl_->message};
}

bool Drive::Connected() const {
    std::lock_guard lk(impl_->mu);
    return !impl_->s.Refresh.empty();
}

std::string Drive::SetClient(std::string id, std::string secret) {
    id = std::string(trimSpace(id));
    secret = std::string(trimSpace(secret));
    auto& im = *impl_;
    std::string noted;
    {
        std::lock_guard lk(im.mu);
        if (!id.empty() || !secret.empty()) {
            if (!driveClientOK(id))
                return L("That is not a Google OAuth client ID. It ends with \"" + std::string(driveClientSuffix) + "\".",
                         "นี่ไม่ใช่ Google OAuth client ID ซึ่งต้องลงท้ายด้วย \"" + std::string(driveClientSuffix) + "\"");
            if (secret.size() > 256 || secret.find_first_of(" \t\r\n") != std::string::npos)
                return L("That client secret does not look right. Copy it again from Google Cloud Console.",
                         "client secret ไม่ถูกต้อง กรุณาคัดลอกจาก Google Cloud Console อีกครั้ง");
        }
        if (id == im.s.ClientID && (secret == im.s.ClientSecret || (!id.empty() && secret.empty()))) return "";
        // The new client reaches the disk before memory changes: a failed save keeps the old one in
        // both places, so a restart never brings back something the user did not see.
        DriveSaved next;
        next.ClientID = id;
        next.ClientSecret = secret;
        if (!saveSecret(im.file, next)) return notSavedText();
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
        token = !im.s.Refresh.empty() ? im.s.Refresh : im.s.Access;
        im.signOutLocked();
        im.message.clear();
        im.saveLocked();
    }
    if (!token.empty()) im.revoke(ctx, token);
}

std::string Drive::Connect(const Ctx& ctx, Opener open) { return impl_->connect(ctx, open); }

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
    auto signIn = [self = impl_, begun = std::move(*begun), open] { (void)self->finish(begun, open); };
    if (!Executor::shared().run(signIn)) signIn();
}

Result<std::vector<DriveFile>> Drive::Search(const Ctx& ctx, const std::string& words, int limit) {
    std::string_view rest = words;
    std::string joined;
    {
        size_t i = 0;
        std::string cur;
        auto flush = [&] {
            if (!cur.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += cur;
                cur.clear();
            }
        };
        while (i < rest.size()) {
            size_t before = i;
            char32_t c = decodeRune(rest, i);
            if (isSpaceRune(c))
                flush();
            else
                cur.append(rest.substr(before, i - before));
        }
        flush();
    }
    joined = cutRunes(joined, 300);
    if (joined.empty()) return fail(L("Say what to look for in Google Drive.", "บอกคำที่ต้องการค้นหาใน Google Drive"));
    std::string w = driveQuote(joined);
    if (limit <= 0) limit = 30;
    limit = std::min(limit, 100);
    auto r = impl_->listFiles(ctx, {{"q", "(name contains '" + w + "' or fullText contains '" + w + "') and trashed = false"}},
                              limit);
    if (!r) return std::unexpected(r.error().err);
    std::stable_sort(r->begin(), r->end(), [](const DriveFile& a, const DriveFile& b) {
        if (a.Modified.isZero() != b.Modified.isZero()) return b.Modified.isZero();
        return a.Modified > b.Modified;
    });
    return std::move(*r);
}

Result<std::vector<DriveFile>> Drive::List(const Ctx& ctx, const std::string& folder, int limit) {
    std::string id(trimSpace(folder));
    if (id.empty()) id = "root";
    if (!idOK(id)) return fail(L("That is not a Google Drive folder.", "นี่ไม่ใช่โฟลเดอร์ใน Google Drive"));
    if (limit <= 0) limit = 100;
    limit = std::min(limit, 1000);
    auto r = impl_->listFiles(
        ctx, {{"q", "'" + driveQuote(id) + "' in parents and trashed = false"}, {"orderBy", "folder,name_natural"}},
        limit);
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

Result<Drive::ReadResult> Drive::ReadText(const Ctx& ctx, const std::string& id, int64_t limit) {
    auto r = impl_->readText(ctx, id, limit);
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

Result<DriveFile> Drive::Upload(const Ctx& ctx, const std::string& path) {
    auto r = impl_->upload(ctx, path);
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

Result<std::string> Drive::accessToken(const Ctx& ctx, const std::string& refused) {
    auto r = impl_->accessToken(ctx, refused);
    if (!r) return std::unexpected(r.error().err);
    return *r;
}

std::unique_ptr<Drive> newDrive() {
    Drive::Options o;
    o.file = joinPath(dataDir(), "drive.dat");
    o.tempDir = driveTempDir();
    if (devBuild()) {
        std::string server(trimSpace(envVar("TESSARINE_GOOGLE_SERVER")));
        while (endsWith(server, "/")) server.pop_back();
        auto u = parseURL(server);
        if (!server.empty() && u && !u->host.empty() && loopbackOrHTTPS(u->scheme, u->hostname()))
            o.endpoints = endpointsAt(u->scheme + "://" + u->host);
    }
    return std::make_unique<Drive>(std::move(o));
}

}  // namespace tess
