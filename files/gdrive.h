// The Google Drive connector: the user's own OAuth client, the signed-in account's tokens, the
// browser sign-in, and the Drive calls (listing, search, reading, uploading).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "net/http.h"

namespace tess {

struct DriveView {
    bool HasClient = false;
    std::string ClientID;
    bool Connected = false, Connecting = false;
    std::string Email, Message;
    bool operator==(const DriveView&) const = default;
};
Json toJson(const DriveView& v);

// One Drive file or folder.
struct DriveFile {
    std::string ID, Name, MimeType;
    bool Folder = false;
    int64_t Size = 0;
    Timestamp Modified;  // zero when unknown
    std::string Owner, Link;
    bool Starred = false;
};
Json toJson(const DriveFile& f);

// What "drive.dat" holds.
struct DriveSaved {
    std::string ClientID, ClientSecret, Refresh, Access;
    Timestamp Expiry;  // zero when there is no token
    std::string Email;
};
Json toJson(const DriveSaved& s);
void readJson(JsonReader& r, DriveSaved& s);

// Google's five addresses. A development build may move all of them to one test server.
struct DriveEndpoints {
    std::string auth;    // authorization page
    std::string token;   // token exchange and refresh
    std::string revoke;  // token revocation
    std::string api;     // Drive API base
    std::string upload;  // Drive upload base
};
DriveEndpoints googleEndpoints();
// The five addresses on another origin ("http://127.0.0.1:8080"), paths kept.
DriveEndpoints endpointsAt(const std::string& origin);

inline constexpr std::string_view driveClientSuffix = ".apps.googleusercontent.com";
bool driveClientOK(std::string_view id);
// Backslashes doubled, then quotes escaped: safe inside a single-quoted Drive query literal.
std::string driveQuote(std::string_view s);
// The extension under which a downloaded file is read, "" when it cannot be read as text.
std::string driveTextExt(std::string_view name, std::string_view mimeType);
// The media type sent for an upload: the fixed table, the system's table, then the content.
std::string driveContentType(std::string_view name, int fd);
// The query with supportsAllDrives, form-encoded with sorted keys.
std::string driveURL(const std::string& base, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> values);

// Google's answers as the connector reads them: any bytes in, bounded values out.
struct DriveTokenAnswer {
    std::string access, refresh, scope, error, description;
    double expiresIn = 0;  // 0 when missing, not a number or out of range
};
DriveTokenAnswer readTokenAnswer(std::string_view body);
// One file resource of a Drive answer; a field of the wrong type is left empty.
DriveFile driveFileOf(const Json& resource);
// The user's sentence for an error answer of the Drive API.
std::string driveErrorText(int status, std::string_view body);

inline constexpr int64_t driveMaxRead = 25 * 1024 * 1024;
inline constexpr int64_t driveMaxUpload = 200 * 1024 * 1024;
inline constexpr int64_t driveMaxSimple = 5 * 1024 * 1024;
inline constexpr int64_t driveChunk = 8 * 1024 * 1024;

class Drive {
public:
    using Clock = std::function<Timestamp()>;
    // Waits d or until ctx ends; false when ctx ended first.
    using Sleep = std::function<bool(const Ctx& ctx, std::chrono::milliseconds d)>;
    // Opens an address in the user's browser.
    using Opener = std::function<Status(const std::string& url)>;

    struct Options {
        std::string file;     // "drive.dat"
        std::string tempDir;  // "drive-tmp"
        DriveEndpoints endpoints = googleEndpoints();
        Clock now;    // empty: the system clock
        Sleep sleep;  // empty: a real wait
        std::chrono::seconds signinLimit{180};
        std::string userAgent;  // empty: "TessarineAI-Windows/" + version
        std::string caFile;     // a test server's own CA; empty: the system's trust store
    };
    explicit Drive(Options o);
    ~Drive();
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    DriveView View() const;
    // A refresh token is stored.
    bool Connected() const;
    // "" on success, else the message for the user.
    std::string SetClient(std::string id, std::string secret);
    void Disconnect(const Ctx& ctx);

    // The whole browser sign-in; "" on success, else its message.
    std::string Connect(const Ctx& ctx, Opener open);
    void CancelConnect();
    // Connect on a task of its own, not tied to any request; its message is dropped.
    void ConnectInBackground(Opener open);

    Result<std::vector<DriveFile>> Search(const Ctx& ctx, const std::string& words, int limit);
    Result<std::vector<DriveFile>> List(const Ctx& ctx, const std::string& folder, int limit);
    struct ReadResult {
        std::string name, text;
    };
    Result<ReadResult> ReadText(const Ctx& ctx, const std::string& id, int64_t limit);
    Result<DriveFile> Upload(const Ctx& ctx, const std::string& path);

    // A valid access token: the cached one, or a fresh one when it is missing, expires within 60 s
    // or equals refused.
    Result<std::string> accessToken(const Ctx& ctx, const std::string& refused);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The connector of the data folder; a development build honours TESSARINE_GOOGLE_SERVER.
std::unique_ptr<Drive> newDrive();
// "drive-tmp" in the data folder.
std::string driveTempDir();

}  // namespace tess
