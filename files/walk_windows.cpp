/*
 * Does the tree walk's folder work with Win32 calls that each take a full path, so an open folder
 * is a path string on the heap and holds no system handle. openFolder checks the path and
 * allocates, listFolder and entryFacts build names below it, and closeFolder must free it once.
 * Listing and details both take their kind from kindOf.
 */
#include <algorithm>

#include "files/walk.h"
#include "shell/reparse.h"
#include "shell/win32.h"

namespace tess::walk {

// Windows reaches every name by its full path; the folder is listed when it is opened.
struct Folder {
    std::wstring path;
};

namespace {

// With a null folder the name is itself the full path. A separator is added only where one is
// lacking: "C:\" and "a" give "C:\a", "C:\docs" and "a" give "C:\docs\a".
std::wstring inside(const Folder* at, const std::string& name) {
    std::wstring w = widen(name);
    if (!at) return w;
    std::wstring p = at->path;
    if (!p.empty() && p.back() != L'\\' && p.back() != L'/') p += L'\\';
    return p + w;
}

// The file layer's rule (shell/reparse.h); a link is passed over like anything else that is neither a
// folder nor a file.
Kind kindOf(DWORD attrs, DWORD tag) {
    switch (fsys::kindOfAttributes(attrs, tag)) {
    case fsys::Info::Kind::Dir: return Kind::Dir;
    case fsys::Info::Kind::File: return Kind::File;
    default: return Kind::Other;
    }
}

bool isLink(const std::wstring& path, DWORD attrs) {
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    return fsys::kindOfAttributes(attrs, reparseTagOfPath(path)) == fsys::Info::Kind::Link;
}

}  // namespace

Folder* openFolder(const Folder* at, const std::string& name, bool follow) {
    std::wstring p = inside(at, name);
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    // Without follow, a folder that is a link is refused, which keeps a walk from looping or
    // leaving its root.
    if (!follow && isLink(p, attrs)) return nullptr;
    return new Folder{std::move(p)};
}

void closeFolder(Folder* f) { delete f; }

std::vector<Entry> listFolder(Folder* f) {
    std::vector<Entry> out;
    std::wstring pattern = inside(f, "*");
    WIN32_FIND_DATAW d;
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::wstring_view n = d.cFileName;
        if (n == L"." || n == L"..") continue;
        // The find data already carries the reparse tag for a reparse point, so no entry is opened
        // here and none comes back as Unknown.
        out.push_back({narrow(n), kindOf(d.dwFileAttributes, d.dwReserved0)});
    } while (::FindNextFileW(h, &d));
    ::FindClose(h);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// Backup semantics let CreateFileW open folders too, and the reparse flag makes the details those
// of a link itself, not of its target.
bool entryFacts(const Folder* at, const std::string& name, Facts& out) {
    std::wstring p = inside(at, name);
    // No access asked for: only the file's details, which works on files others hold open.
    HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    // The tag is read through the handle, so this must come before CloseHandle.
    DWORD tag = ok && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTag(h) : 0;
    ::CloseHandle(h);
    if (!ok) return false;
    out.kind = kindOf(info.dwFileAttributes, tag);
    out.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100 ns steps since 1601-01-01.
    int64_t ticks = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    using namespace std::chrono;
    // The subtraction moves the start from 1601 to 1970: 116444736010000000 ticks become 10000000,
    // one second after the epoch.
    auto since = duration<int64_t, std::ratio<1, 10000000>>(ticks - 116444736000000000LL);
    out.modified = system_clock::time_point(duration_cast<system_clock::duration>(since));
    out.dev = info.dwVolumeSerialNumber;
    // Volume serial and file index together identify a file, which lets the search report it once
    // when two roots reach it.
    out.ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace tess::walk
