#include <windows.h>

#include <new>

#include "assistant/pages.h"

namespace tess::pages {

// Large pages need a privilege that ordinary users do not hold: blocks come in small pages.
void* mapBlock(size_t len, bool) {
    void* p = ::VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
}

void unmapBlock(void* p, size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }

bool adviseHuge(void*, size_t, bool) { return false; }

}  // namespace tess::pages
