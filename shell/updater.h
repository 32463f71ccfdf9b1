// The updater: a signed manifest on the maker's site, the installer downloaded and proved against it.
// Nothing is fetched past the manifest unless its Ed25519 signature verifies against the built-in key,
// and nothing is staged unless the installer's size and SHA-256 digest match the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace tess {

struct UpdateView {
    std::string State = "idle";
    std::string Version, Notes, Message, Checked;
    bool operator==(const UpdateView&) const = default;
};

inline Json toJson(const UpdateView& v) {
    Json j = Json::object();
    j["state"] = v.State;
    if (!v.Version.empty()) j["version"] = v.Version;
    if (!v.Notes.empty()) j["notes"] = v.Notes;
    if (!v.Message.empty()) j["message"] = v.Message;
    if (!v.Checked.empty()) j["checked"] = v.Checked;
    return j;
}

struct ManifestFile {
    std::string URL, SHA256;
    int64_t Size = 0;
};

struct Manifest {
    std::string Version;
    uint64_t Build = 0;
    std::string Notes;
    std::map<std::string, ManifestFile> Files;
};

// What the updater takes from the build and the environment; the defaults are this build's own.
// Tests hand in other values instead of rebuilding.
struct UpdaterSetup {
    std::string version, build, devFlag;
    std::string manifestURL, publicKey;  // built-in address and base64 key text
    std::function<std::string(const char*)> env;
    std::function<std::string()> dataDir;
    UpdaterSetup();
};

struct UpdateConfig {
    std::string manifestURL;
    std::vector<std::string> keys;  // raw 32-byte keys; empty makes every signature fail
    bool testMode = false;
};

// The program's own build number; 0 (a development build) for version "dev" or empty, or a build
// that is not a positive decimal number.
uint64_t ownBuildNumber(std::string_view version, std::string_view build);

Result<Manifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                const std::vector<std::string>& keys);
// The platform's entry when it offers an update, nothing when there is none.
Result<std::optional<ManifestFile>> pickUpdate(const Manifest& m, std::string_view platform, uint64_t ownBuild,
                                               bool testMode);
// Size and digest of the file in one streaming pass; the message to show on failure.
Status verifyDownload(const std::string& path, const ManifestFile& file);

class Updater {
public:
    explicit Updater(UpdaterSetup setup = {});

    UpdateView View() const;
    UpdateView Check(const Ctx& ctx);
    // "" when the installer is staged and verified, else the message to show.
    std::string Download(const Ctx& ctx);
    // The installer's path in state "ready", else "".
    std::string Staged() const;

    UpdateConfig updateConfig() const;
    Result<std::string> fetch(const Ctx& ctx, const std::string& address, size_t limit, bool testMode) const;

private:
    void set(UpdateView v);
    std::string download(const Ctx& ctx, const ManifestFile& file, const std::string& version, bool testMode);

    UpdaterSetup setup_;
    uint64_t build_ = 0;
    http::Client client_;

    mutable std::mutex mu_;  // view_, pending_, file_, staged_; never held across network or disk work
    UpdateView view_;
    std::optional<Manifest> pending_;
    std::optional<ManifestFile> file_;
    std::string staged_;
};

std::unique_ptr<Updater> newUpdater(UpdaterSetup setup = {});

}  // namespace tess
