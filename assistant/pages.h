// Large blocks of fresh memory straight from the system, for the chat file's load: whole pages,
// zeroed, given back the moment they are freed, and 2 MiB pages where the system takes that advice.
#pragma once

#include <cstddef>

namespace tess::pages {

inline constexpr size_t kHuge = size_t(2) << 20;

// len bytes (a multiple of 4096). With huge, the block starts on a 2 MiB boundary and its whole
// 2 MiB pages are advised as such. Throws std::bad_alloc.
void* mapBlock(size_t len, bool huge);
void unmapBlock(void* p, size_t len);
// Advice for [p, p + len): 2 MiB pages (on) or small ones. False when it is not taken.
bool adviseHuge(void* p, size_t len, bool on);

}  // namespace tess::pages
