#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "files/docx.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzOne(data, size); }

void fuzzCheck(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

const std::string& fuzzFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tess-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return tmpl;
    }();
    return folder;
}

std::string fuzzFile(std::string_view name, std::string_view bytes) {
    std::string path = fuzzFolder() + "/" + std::string(name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    fuzzCheck(bool(f), "writing the input file");
    return path;
}

std::string fuzzPackage(std::string_view input, const std::vector<std::string>& partNames) {
    if (input.empty() || !(input[0] & 1)) return std::string(input.substr(input.empty() ? 0 : 1));
    std::vector<std::pair<std::string, std::string>> entries;
    std::string_view rest = input.substr(1);
    for (const auto& name : partNames) {
        size_t nul = rest.find('\0');
        entries.emplace_back(name, std::string(rest.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        rest = rest.substr(nul + 1);
    }
    auto zip = tess::zipBytes(entries);
    fuzzCheck(zip.has_value(), "packing the parts");
    return std::move(*zip);
}
