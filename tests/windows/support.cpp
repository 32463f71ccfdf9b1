#include "support.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/win32.h"

namespace fs = std::filesystem;

namespace tess {

namespace {
bool thai = false;
}

// Stand-ins for the two shell helpers whose real forms need the settings store and the POSIX paths code.
std::string L(std::string_view en, std::string_view th) { return std::string(thai ? th : en); }
std::string dataDir() { return winEnv("TESSARINE_DATA_DIR"); }

namespace wintest {

void setThai(bool on) { thai = on; }

TempDir::TempDir(const std::string& tag) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    std::string base = narrow(std::wstring_view(tmp, n));
    static int counter = 0;
    path_ =
        winJoin(base, "tess-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
    fs::create_directories(fs::path(widen(path_)));
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(fs::path(widen(path_)), ec);
}

std::string TempDir::mkdirs(const std::string& rel) const {
    auto full = winJoin(path_, rel);
    fs::create_directories(fs::path(widen(full)));
    return full;
}

std::string TempDir::placeChild(const std::string& rel) const {
    auto full = winJoin(path_, rel);
    fs::create_directories(fs::path(widen(full)).parent_path());
    ::CopyFileW(widen(childPath()).c_str(), widen(full).c_str(), FALSE);
    return full;
}

std::string programDir() {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    buf.resize(n);
    return narrow(buf.substr(0, buf.rfind(L'\\')));
}

std::string childPath() { return winJoin(programDir(), "argv_child.exe"); }

std::string readWhole(const std::string& path) {
    std::ifstream in(fs::path(widen(path)), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::path(widen(path)), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> awaitLines(const std::string& log) {
    // A bound on waiting for the child, not a timing check: a slow machine only waits longer.
    for (int i = 0; i < 600; ++i) {
        // A read that finds nothing (the file caught while Wine renames it in) is tried again.
        if (isExistingFile(log)) {
            auto got = lines(readWhole(log));
            if (!got.empty()) return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

std::vector<std::string> awaitArgs(const std::string& log) {
    auto all = awaitLines(log);
    if (all.empty()) return {};
    return {all.begin() + 1, all.end()};
}

std::string loggedProgram(const std::string& log) {
    auto all = awaitLines(log);
    return all.empty() ? "" : all.front();
}

void setEnv(const char* name, const char* value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr);
}

}  // namespace wintest
}  // namespace tess
