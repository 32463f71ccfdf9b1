#include <gtest/gtest.h>

#include <cstdio>

#include "shell/reparse.h"

namespace tess::fsys {
namespace {

using K = Info::Kind;

const char* name(K k) {
    switch (k) {
    case K::File: return "file";
    case K::Dir: return "folder";
    case K::Link: return "link";
    default: return "other";
    }
}

// Attributes as Windows gives them: archive 0x20, offline 0x1000, pinned 0x80000, unpinned 0x100000,
// recall on open 0x40000, recall on data access 0x400000.
constexpr uint32_t kFile = 0x20, kDir = kAttrDirectory, kRp = kAttrReparsePoint;
constexpr uint32_t kPlaceholder = kFile | kRp | 0x1000 | 0x100000 | 0x400000;

// Only symbolic links and junctions lead elsewhere; the placeholders of cloud folders and every other
// filter's reparse point are the file or folder they hold.
TEST(ReparseKinds, Table) {
    struct Case {
        const char* what;
        uint32_t attrs, tag;
        K want;
    };
    const Case cases[] = {
        {"plain file", kFile, 0, K::File},
        {"plain folder", kDir, 0, K::Dir},
        {"device", 0x40, 0, K::Other},
        {"symbolic link to a file", kFile | kRp, kTagSymlink, K::Link},
        {"symbolic link to a folder", kDir | kRp, kTagSymlink, K::Link},
        {"junction", kDir | kRp, kTagMountPoint, K::Link},
        {"reparse point whose tag was not read", kDir | kRp, 0, K::Link},
        {"OneDrive Documents folder", kDir | kRp | 0x80000, 0x9000701A, K::Dir},
        {"cloud folder not yet listed", kDir | kRp | 0x40000, 0x9000001A, K::Dir},
        {"cloud file online only", kPlaceholder, 0x9000001A, K::File},
        {"cloud file kept on the PC", kFile | kRp | 0x80000, 0x9000301A, K::File},
        {"OneDrive's own tag", kDir | kRp, 0x80000021, K::Dir},
        {"app execution alias", kFile | kRp, 0x8000001B, K::File},
        {"deduplicated file", kFile | kRp, 0x80000013, K::File},
        {"compressed system file", kFile | kRp, 0x80000017, K::File},
        {"container layer folder", kDir | kRp, 0x80000018, K::Dir},
        {"projected folder", kDir | kRp, 0x9000001C, K::Dir},
        // A listing's tag field means nothing without the attribute.
        {"stale tag on a plain folder", kDir, kTagSymlink, K::Dir},
        {"stale tag on a plain file", kFile, kTagMountPoint, K::File},
    };
    for (const auto& c : cases) EXPECT_STREQ(name(kindOfAttributes(c.attrs, c.tag)), name(c.want)) << c.what;
    // The cloud tag's sixteen forms (0x9000001A, 0x9000101A ... 0x9000F01A), on files and on folders.
    for (uint32_t n = 0; n < 16; ++n) {
        uint32_t tag = 0x9000001A | (n << 12);
        char what[16];
        std::snprintf(what, sizeof what, "%08X", unsigned(tag));
        EXPECT_STREQ(name(kindOfAttributes(kPlaceholder, tag)), "file") << what;
        EXPECT_STREQ(name(kindOfAttributes(kDir | kRp, tag)), "folder") << what;
    }
}

}  // namespace
}  // namespace tess::fsys
