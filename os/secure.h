// Protected files: "TSDP1" followed by a blob that only the same operating-system user can open.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tess {

inline constexpr std::string_view protectMagic = "TSDP1";
inline constexpr std::string_view protectError = "cannot protect data for this Windows user";

Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view file);

// Compact JSON, protected, written atomically with mode 0600.
[[nodiscard]] Status saveSecret(const std::string& path, const Json& v);
bool loadSecret(const std::string& path, Json& out);

template <class T>
[[nodiscard]] Status saveSecret(const std::string& path, const T& v) {
    return saveSecret(path, Json(toJson(v)));
}
template <class T>
bool loadSecret(const std::string& path, T& v) {
    Json j;
    if (!loadSecret(path, j)) return false;
    JsonReader r(j);
    readJson(r, v);
    return r.ok();
}

#ifndef _WIN32
// Where the per-user key of the Linux layer lives (outside the data folder).
std::string protectKeyPath();
#endif

}  // namespace tess
