// What the Drive connector's files share: its fault type, the file resource, the texts and the connector's state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "files/gdrive.h"
#include "shell/context.h"
#include "shell/http.h"
#include "shell/json.h"
#include "shell/oauth.h"
#include "shell/paths.h"

namespace tess::gdrive {

using Values = std::vector<std::pair<std::string, std::string>>;

const char* const kFolderType = "application/vnd.google-apps.folder";

// An error of a Drive call with what the callers inside the connector look at.
struct Fault {
    enum class Src { Other, Token, Api };
    Error err;
    Src src = Src::Other;
    int status = 0;
    std::string code = {};  // the token answer's "error", or the API's first reason
};
template <class T>
using DR = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string text);
std::unexpected<Fault> fault(Error e);

std::string notConnectedText();
std::string noTokenText();
std::string cancelledText();
std::string notSavedText();
std::string unreadableText();
std::string notAcceptedText();
std::string cannotReadText();
std::string downloadFailedText();
std::string tooLargeText();

// Transport failures towards Google as the user reads them.
Error netErr(const Ctx& ctx, const Error& e);
std::string tokenErrorText(int status, const std::string& code, const std::string& desc);
std::string strField(const Json& obj, std::string_view key);
// Google's error object to the user's sentence, in the order of the rules.
Fault faultOf(int status, std::string_view body);
// A 2xx answer decoded as JSON, else the fault or the unreadable text.
DR<Json> driveAnswer(const http::Response& r);
std::string pathEscape(std::string_view s);
Timestamp plusSeconds(Timestamp t, double secs);
bool idOK(std::string_view id);

// A file resource as Google writes it.
struct Item {
    std::string ID, Name, MimeType, Size, ModifiedTime, WebViewLink, Owner, ShortcutTarget;
    bool Starred = false;
};

Item itemOf(const Json& j);
int64_t sizeOf(const std::string& s);
DriveFile fileOf(const Item& it);

}  // namespace tess::gdrive

namespace tess {

struct Drive::Impl : std::enable_shared_from_this<Drive::Impl> {
    template <class T>
    using DR = gdrive::DR<T>;
    using Fault = gdrive::Fault;
    using Item = gdrive::Item;
    using Values = gdrive::Values;

    mutable std::mutex mu;  // every field below but tokens; taken after the keeper's flight lock, never before
    std::string file;
    StoreGuard guard;  // set by the load only
    DriveSaved s;
    std::string message;
    uint64_t gen = 0;
    CancelFn cancel;
    Clock now;
    Sleep sleep;
    DriveEndpoints ep;
    std::string tempDir;
    std::chrono::seconds signinLimit{180};
    std::unique_ptr<http::Client> client, plain;
    std::unique_ptr<oauth::Keeper> tokens;  // posts through client

    // ---- state ----

    // A failed write keeps the record in memory and says so until a later save goes through.
    void saveLocked();
    // The record written to file, unless the load kept the file as it was.
    Status writeLocked(const DriveSaved& record);
    void clearTokensLocked();
    void signOutLocked();

    // A task of its own that outlives nobody: it holds the connector until it ends. Callers may hold
    // mu, so without a thread for it the revoke is skipped rather than sent from here.
    void revokeLater(std::string token);
    void revoke(const Ctx& ctx, const std::string& token);

    // ---- tokens ----

    struct Token {
        std::string access, refresh, scope, err, desc;
        double expires = 0;
        double life() const { return expires > 0 ? expires : 3600; }
    };
    // A token endpoint's answer: the tokens on 200, else Google's refusal or no answer.
    static DR<Token> tokenAnswer(const Result<http::Response>& r);
    DR<Token> tokenRequest(const Ctx& ctx, Values form);

    // The usable stored token, "" when a refresh is needed, or not connected.
    DR<std::string> cachedLocked(const std::string& refused) const;
    DR<std::string> accessToken(const Ctx& ctx, const std::string& refused);

    // ---- API calls ----

    using Build = std::function<Result<http::Request>()>;

    // Sends with the bearer token; one retry with a fresh token after a 401.
    DR<http::Response> send(const Ctx& ctx, const http::Client& cl, const Build& build);
    DR<Json> getJSON(const Ctx& ctx, const std::string& path, Values values);
    DR<std::string> aboutEmail(const Ctx& ctx, const std::string& token);
    void loadEmail(const Ctx& ctx);
    DR<Item> meta(const Ctx& ctx, const std::string& id);
    DR<std::vector<DriveFile>> listFiles(const Ctx& ctx, Values values, int count);

    // ---- reading ----

    DR<std::string> download(const Ctx& ctx, const std::string& path, Values values, const std::string& ext);
    DR<ReadResult> readText(const Ctx& ctx, const std::string& rawID, int64_t limit);

    // ---- uploading ----

    DR<Item> uploadSimple(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON, const std::string& type);

    // The session address if it may be used, and whether the user's token may go with it.
    std::optional<std::pair<std::string, bool>> session(const std::string& addr) const;

    struct Part {
        int status = 0;
        int64_t next = 0;
        std::string body;
    };
    Result<Part> putPart(const Ctx& ctx, const std::string& url, const std::string& token, int fd, int64_t start,
                         int64_t end, int64_t size, const std::string& type);
    DR<Item> uploadResumable(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON,
                             const std::string& type);
    DR<DriveFile> upload(const Ctx& ctx, const std::string& path);

    // ---- sign-in ----

    struct Outcome {
        std::string message;
        bool store = false;
    };
    Outcome connectRun(const Ctx& ctx, const std::string& id, const std::string& secret, uint64_t noted,
                       const Opener& open);

    // A sign-in that has begun: the view says "connecting" from here on.
    struct Begun {
        Ctx ctx;
        CancelFn stop;
        uint64_t noted = 0;
        std::string id, secret;
    };
    // Takes the sign-in's place under the lock, or says why it cannot begin.
    std::variant<Begun, std::string> begin(const Ctx& parent, const Opener& open);
    std::string finish(const Begun& b, const Opener& open);
    std::string connect(const Ctx& parent, const Opener& open);
};

}  // namespace tess
