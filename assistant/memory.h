// The assistant's remembered facts. Until the assistant core is built it remembers nothing.
#pragma once

#include <memory>

namespace tess {

class Memory {};

inline std::unique_ptr<Memory> newMemory() { return std::make_unique<Memory>(); }

}  // namespace tess
