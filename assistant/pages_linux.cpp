#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "assistant/pages.h"

namespace tess::pages {

namespace {

void* map(size_t len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

}  // namespace

void* mapBlock(size_t len, bool huge) {
    if (!huge) return map(len);
    // Over-map by one huge page and give back the ends, so the block starts on a 2 MiB boundary.
    char* raw = static_cast<char*>(map(len + kHuge));
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~uintptr_t(kHuge - 1));
    if (aligned > raw) ::munmap(raw, size_t(aligned - raw));
    if (size_t tail = size_t(raw + len + kHuge - (aligned + len))) ::munmap(aligned + len, tail);
    // Only advice: without it the block is read in small pages. The part after the last whole
    // huge page stays in small ones, so the block costs no more memory than its size.
    (void)::madvise(aligned, len & ~(kHuge - 1), MADV_HUGEPAGE);
    return aligned;
}

void unmapBlock(void* p, size_t len) { ::munmap(p, len); }

bool adviseHuge(void* p, size_t len, bool on) { return ::madvise(p, len, on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) == 0; }

}  // namespace tess::pages
