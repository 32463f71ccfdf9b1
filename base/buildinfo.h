// Build constants, fixed when the program is built (one generated source holds them).
#pragma once

#include <string_view>

namespace tess {

extern const std::string_view appVersion;
extern const std::string_view appBuild;
extern const std::string_view devFlag;
// The built-in update manifest address (a loopback placeholder in test builds).
extern const std::string_view updateManifestURL;
// The built-in update key: base64 of a 32-byte Ed25519 public key; empty fails every signature check.
extern const std::string_view updatePublicKey;
// The clinic platform's API server: an https origin without a path.
extern const std::string_view clinicServerURL;

// Version "dev" or empty, or the development flag exactly "1".
inline bool devBuild() { return appVersion.empty() || appVersion == "dev" || devFlag == "1"; }

}  // namespace tess
