// The front end's files, embedded at build time and served by exact name.
#pragma once

#include <string_view>
#include <vector>

namespace tess::ui {

struct File {
    std::string_view name;
    std::string_view bytes;
};

const std::vector<File>& files();

}  // namespace tess::ui
