// The IANA time-zone database carried inside the program: every zone and link that zic writes from the
// tzdata source the build was given, as TZif bytes looked up by exact name. Generated at build time
// (cmake/tzdata.cmake), so a calendar reads the same on every computer, whatever the system's copy says.
#pragma once

#include <span>
#include <string_view>

namespace tess::tzdata {

struct File {
    std::string_view name;
    std::string_view bytes;
};

// Sorted by name.
std::span<const File> files();
// The data's release, as its source's version file gives it ("2026b").
std::string_view version();

}  // namespace tess::tzdata
