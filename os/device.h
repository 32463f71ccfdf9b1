// Registry string values. Linux has no registry: every read there is "".
#pragma once

#include <string>

namespace tess {

enum class RegRoot { LocalMachine, CurrentUser };

// The string value (REG_SZ or REG_EXPAND_SZ, references left unexpanded) in the 64-bit view of the
// registry; "" on any failure or for a value of another type. The empty name reads the key's default.
std::string regString(RegRoot root, const std::string& key, const std::string& value);

}  // namespace tess
