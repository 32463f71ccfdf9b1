/*
 * Gives the Windows tests their temporary folders, whole-file reads and writes, the log of a
 * started child, and real links to folders and files. Paths and text are held as narrow strings
 * and widened at the system calls. The log readers share one polling loop, which splits the file
 * at NULs. Links are made either through Windows calls or, under Wine, by running Unix programs
 * found through Wine's own exports; the makers check the outcome and give false when no link came
 * of it.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <winioctl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "os/paths.h"
#include "os/win32.h"
#include "shell/settings.h"

namespace fs = std::filesystem;

namespace tess {

namespace {
// One flag for the whole process: a test that turns it on must turn it off again, or later tests
// get the Thai texts.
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
    // The process ID keeps apart test programs running at once, and the counter keeps apart
    // folders of one run: the first "walk" folder of process 1234 is tess-walk-1234-1.
    path_ =
        winJoin(base, "tess-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
    fs::create_directories(fs::path(widen(path_)));
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, for example of a file still open; an
    // exception leaving a destructor would end the program.
    fs::remove_all(fs::path(widen(path_)), ec);
}

std::string TempDir::mkdirs(const std::string& rel) const {
    auto full = winJoin(path_, rel);
    fs::create_directories(fs::path(widen(full)));
    return full;
}

std::string TempDir::placeChild(const std::string& rel) const {
    auto full = winJoin(path_, rel);
    // CopyFileW makes no folders, so the parents must exist first.
    fs::create_directories(fs::path(widen(full)).parent_path());
    // A copy that did not happen would only show later, as a start that fails.
    if (!::CopyFileW(widen(childPath()).c_str(), widen(full).c_str(), FALSE))
        ADD_FAILURE() << "the child could not be copied to " << full << ": " << ::GetLastError();
    return full;
}

std::string programDir() {
    // Room for the longest path Windows allows; a MAX_PATH buffer would cut a deep build folder's
    // path short.
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    buf.resize(n);
    return narrow(buf.substr(0, buf.rfind(L'\\')));
}

std::string childPath() { return winJoin(programDir(), "argv_child.exe"); }

std::string readWhole(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as "", just like
    // an empty one.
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

// Splits at NUL, so an argument holding a line break stays whole. Empty arguments in between are
// kept, while the last NUL adds no extra entry: "p\0\0x\0" gives "p", "" and "x".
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
        // 600 rounds of 50 ms give the child at least 30 seconds before an empty result is
        // returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

std::vector<std::string> awaitArgs(const std::string& log) {
    auto all = awaitLines(log);
    // Without this check begin() + 1 would pass the end. A child started with no arguments also
    // gives an empty list, so loggedProgram is what tells it from a child that never wrote.
    if (all.empty()) return {};
    return {all.begin() + 1, all.end()};
}

std::string loggedProgram(const std::string& log) {
    auto all = awaitLines(log);
    return all.empty() ? "" : all.front();
}

// An empty value is not the same as nullptr: it passes an empty string, where nullptr removes the
// variable.
void setEnv(const char* name, const char* value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr);
}

// A junction is an empty folder that is then given a mount-point reparse record, so this fails at
// once when something already has the link's name.
bool makeJunction(const std::string& link, const std::string& folder) {
    auto wlink = widen(link);
    if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return false;
    // REPARSE_DATA_BUFFER's mount-point form: the NT name, then the name shown, each ending in NUL.
    std::wstring nt = L"\\??\\" + widen(folder), shown = widen(folder);
    std::vector<wchar_t> names;
    names.insert(names.end(), nt.begin(), nt.end());
    names.push_back(0);
    names.insert(names.end(), shown.begin(), shown.end());
    names.push_back(0);
    // Offsets and lengths are in bytes, and the lengths leave out the NULs. For the folder C:\t
    // the NT name has 8 characters and the shown one 4: substituteLength is 16, printOffset 18 and
    // printLength 8.
    struct Head {
        DWORD tag;
        WORD dataLength, reserved;
        WORD substituteOffset, substituteLength, printOffset, printLength;
    } head{IO_REPARSE_TAG_MOUNT_POINT, 0, 0, 0, WORD(nt.size() * 2), WORD((nt.size() + 1) * 2), WORD(shown.size() * 2)};
    // Counts what follows the reserved field: the four name fields (8 bytes) and both names with
    // their NULs. For C:\t that is 8 + 14 * 2 = 36.
    head.dataLength = WORD(8 + names.size() * 2);
    std::string buf(reinterpret_cast<const char*>(&head), sizeof head);
    buf.append(reinterpret_cast<const char*>(names.data()), names.size() * 2);
    // Backup semantics are needed to open a folder at all, and the reparse flag opens the folder
    // itself rather than where it leads.
    HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD got = 0;
    bool ok = h != INVALID_HANDLE_VALUE &&
              ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got, nullptr);
    // The handle shares nothing, so it must be closed before a failed link's folder can be
    // removed. Left behind, that folder would pass for a plain one.
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) ::RemoveDirectoryW(wlink.c_str());
    return ok;
}

bool makeSymlink(const std::string& link, const std::string& target, bool folder) {
    auto w = widen(link);
    DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // ...ALLOW_UNPRIVILEGED_CREATE
    if (!::CreateSymbolicLinkW(w.c_str(), widen(target).c_str(), flags)) return false;
    DWORD a = ::GetFileAttributesW(w.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing link would
    // seem to have the reparse flag.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// Wine's own exports: a path's Unix name, and a Unix program run to its end.
std::string unixName(const std::string& path) {
    using Name = char*(CDECL*)(const wchar_t*);
    auto name = reinterpret_cast<Name>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // Outside Wine the export does not exist; the empty name then makes makeUnixLink give false
    // and removeUnixLink do nothing.
    if (!name) return "";
    char* u = name(widen(path).c_str());
    if (!u) return "";
    // Copied before the buffer goes back to the process heap.
    std::string out = u;
    ::HeapFree(::GetProcessHeap(), 0, u);
    return out;
}

bool runUnix(std::vector<std::string> argv) {
    using Spawn = LONG(CDECL*)(char* const*, int);
    auto spawn = reinterpret_cast<Spawn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
    if (!spawn) return false;
    // The pointers lead into argv's own strings, which live until the call returns; the list must
    // end in a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    return spawn(args.data(), 1) == 0;
}

}  // namespace

bool makeUnixLink(const std::string& link, const std::string& target) {
    // The link's folder exists, the link itself not yet: its Unix name is its folder's and its own.
    auto sep = link.find_last_of("\\/");
    std::string folder = unixName(link.substr(0, sep)), to = unixName(target);
    if (folder.empty() || to.empty()) return false;
    // For a link C:\t\l this is the Unix name of C:\t followed by "/l".
    std::string from = folder + "/" + link.substr(sep + 1);
    // A zero result from ln is not enough: the link must also be visible through the Windows path.
    return runUnix({"/bin/ln", "-s", to, from}) && ::GetFileAttributesW(widen(link).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeUnixLink(const std::string& link) {
    // With -f a link that is already gone is no error, and rm takes away the link, not its target.
    if (auto u = unixName(link); !u.empty()) runUnix({"/bin/rm", "-f", u});
}

}  // namespace wintest
}  // namespace tess
