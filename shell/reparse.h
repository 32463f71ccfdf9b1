// Which Windows reparse points are links. A symbolic link or a junction leads to another place; every
// other reparse point (the placeholders of OneDrive and other cloud folders, deduplicated files, app
// execution aliases, container layers) belongs to a filter that serves the file or folder itself, so
// it is what it holds. The one decision for opening, looking at, walking and removing names; kept free
// of the system's headers so that its table is tested on every system.
#pragma once

#include <cstdint>

#include "shell/fsys.h"

namespace tess::fsys {

// The Windows headers' values (FILE_ATTRIBUTE_*, IO_REPARSE_TAG_*).
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrDevice = 0x40;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kTagMountPoint = 0xA0000003;  // a junction, or a volume mounted on a folder
inline constexpr uint32_t kTagSymlink = 0xA000000C;

// What a name with these attributes and this reparse tag is. A reparse point whose tag could not be
// learned (0, which no reparse point carries) counts as a link: the reading that never follows it.
constexpr Info::Kind kindOfAttributes(uint32_t attrs, uint32_t tag) {
    if ((attrs & kAttrReparsePoint) && (tag == 0 || tag == kTagSymlink || tag == kTagMountPoint))
        return Info::Kind::Link;
    if (attrs & kAttrDirectory) return Info::Kind::Dir;
    if (attrs & kAttrDevice) return Info::Kind::Other;
    return Info::Kind::File;
}

}  // namespace tess::fsys
