// The document maker with the model's kind, name and content: the first byte picks the kind (or
// takes the first line as a kind of its own), the next line is the name, the rest the content.
// Whatever the name, the file lands directly in the folder it was given.
#include <filesystem>

#include "files/filesmake.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;

int fuzzOne(const uint8_t* data, size_t size) {
    static const std::string_view kinds[] = {"docx", "xlsx", "csv", "txt", "md"};
    auto input = fuzzText(data, size);
    if (input.empty()) return 0;
    size_t pick = uint8_t(input[0]) % (std::size(kinds) + 1);
    input.remove_prefix(1);
    auto line = [&input] {
        size_t nl = input.find('\n');
        auto l = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        return l;
    };
    std::string_view kind = pick < std::size(kinds) ? kinds[pick] : line();
    std::string_view name = line();

    static const std::string folder = [] {
        std::string f = fuzzFolder() + "/docs";
        fs::create_directory(f);
        return f;
    }();
    auto made = tess::makeFile(kind, name, input, folder);
    if (made) {
        fs::path p(made->path);
        fuzzCheck(p.parent_path() == fs::path(folder), "the made file is outside its folder");
        fuzzCheck(p.filename() == made->name, "the name is not the last element of the path");
        fuzzCheck(fs::is_regular_file(fs::symlink_status(p)), "the made file is not a regular file");
    }
    // Start each input from an empty folder, so free names do not pile up.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
    return 0;
}
