#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "shell/fsys.h"
#include "shell/reparse.h"
#include "shell/win32.h"

namespace tess::fsys {

namespace {

// The system's error in errno's terms, so callers and fsError() need not know which system failed.
int toErrno(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE: return EACCES;
    // Another program holds the file (an antivirus or backup program, for a moment): nothing wrong
    // with the file itself, and the loads of the stores try again rather than set it aside.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    default: return EINVAL;
    }
}

int lastErrno() { return toErrno(::GetLastError()); }

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int64_t unixSeconds(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100 ns steps since 1601-01-01.
    return int64_t(u.QuadPart / 10000000ULL) - 11644473600LL;
}

// What a name with these attributes is, the name itself looked at (a final link is not followed).
Info::Kind kindOfName(const std::wstring& path, DWORD attrs) {
    return kindOfAttributes(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOfPath(path) : 0);
}

void fill(Info& out, Info::Kind kind, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
    out.kind = kind;
    out.size = int64_t((uint64_t(sizeHigh) << 32) | sizeLow);
    out.mtime = unixSeconds(written);
    out.mode = 0;
    out.mine = true;
}

}  // namespace

int open(const std::string& path, unsigned flags, unsigned) {
    DWORD access = 0;
    if (flags & kRead || !(flags & kWrite)) access |= GENERIC_READ;
    if (flags & kWrite) access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & kCreate) && (flags & kExclusive))
        disposition = CREATE_NEW;
    else if ((flags & kCreate) && (flags & kTruncate))
        disposition = CREATE_ALWAYS;
    else if (flags & kCreate)
        disposition = OPEN_ALWAYS;
    else if (flags & kTruncate)
        disposition = TRUNCATE_EXISTING;
    // A folder opens only with backup semantics; asked for, so fstat can tell a folder from a file.
    DWORD attrs = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    auto w = widen(path);
    HANDLE h = (flags & kNoFollow)
                   ? openNoFollow(w, access, disposition, attrs, &sa)
                   : ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                   disposition, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = lastErrno();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!::GetFileInformationByHandle(h, &fi)) fi.dwFileAttributes = 0;
    auto refuse = [&](int e) {
        ::CloseHandle(h);
        errno = e;
        return -1;
    };
    bool dir = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if ((flags & kDirectory) && !dir) return refuse(ENOTDIR);
    if ((flags & kWrite) && dir) return refuse(EISDIR);
    int crt = _O_BINARY | _O_NOINHERIT;
    if (!(flags & kWrite)) crt |= _O_RDONLY;
    if (flags & kAppend) crt |= _O_APPEND;
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

int close(int fd) { return ::_close(fd); }

ssize_t read(int fd, void* buf, size_t n) {
    int got = ::_read(fd, buf, unsigned(std::min<size_t>(n, INT_MAX)));
    // The C runtime words a range that another program has locked as "permission denied".
    if (got < 0 && (_doserrno == ERROR_LOCK_VIOLATION || _doserrno == ERROR_SHARING_VIOLATION)) errno = EBUSY;
    return got;
}

ssize_t write(int fd, const void* buf, size_t n) { return ::_write(fd, buf, unsigned(std::min<size_t>(n, INT_MAX))); }

ssize_t pread(int fd, void* buf, size_t n, int64_t offset) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // On a handle opened for synchronous use the read starts at the offset given here; the handle's
    // own position moves, which no caller relies on (they read by offset only).
    OVERLAPPED ov{};
    ov.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
    ov.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, buf, DWORD(std::min<size_t>(n, 1u << 30)), &got, &ov)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        errno = lastErrno();
        return -1;
    }
    return ssize_t(got);
}

int writeAll(int fd, std::span<const std::string_view> parts) {
    for (std::string_view b : parts) {
        while (!b.empty()) {
            ssize_t n = write(fd, b.data(), b.size());
            if (n < 0) return errno ? errno : EIO;
            b.remove_prefix(size_t(n));
        }
    }
    return 0;
}

int setBlocking(int) { return 0; }

int sync(int fd) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return ::FlushFileBuffers(h) ? 0 : lastErrno();
}

void syncDir(const std::string&) {}

// The data folder under APPDATA is the user's own through its inherited access list; Windows has no
// mode bits to set.
int setMode(int, unsigned) { return 0; }
int setPathMode(const std::string&, unsigned) { return 0; }

int makeDir(const std::string& path, unsigned) {
    return ::CreateDirectoryW(widen(path).c_str(), nullptr) ? 0 : lastErrno();
}

int removeDir(const std::string& path) { return ::RemoveDirectoryW(widen(path).c_str()) ? 0 : lastErrno(); }

namespace {

// A name that is not entered: a file, or a link itself (one to a folder is removed as a folder).
int removeName(const std::wstring& path, DWORD attrs) {
    bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    return ok ? 0 : lastErrno();
}

}  // namespace

int remove(const std::string& path) {
    auto w = widen(path);
    if (::DeleteFileW(w.c_str())) return 0;
    int e = lastErrno();
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && kindOfName(w, a) == Info::Kind::Link &&
        ::RemoveDirectoryW(w.c_str()))
        return 0;
    return e;
}

// Walked here rather than by the C++ library, whose remove_all goes through a junction and empties
// what it leads to.
int removeTree(const std::string& path) {
    auto root = widen(path);
    DWORD a = ::GetFileAttributesW(root.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        int e = lastErrno();
        return e == ENOENT ? 0 : e;
    }
    if (kindOfName(root, a) != Info::Kind::Dir) return removeName(root, a);
    // Depth first without recursion, however deep the tree: a folder's entries go, then the folder.
    struct Folder {
        std::wstring path;
        bool listed = false;
    };
    std::vector<Folder> stack{{root}};
    int first = 0;  // the first failure; the rest is still removed, and a name gone meanwhile is none
    auto note = [&](int e) {
        if (e && e != ENOENT && !first) first = e;
    };
    while (!stack.empty()) {
        if (stack.back().listed) {
            note(::RemoveDirectoryW(stack.back().path.c_str()) ? 0 : lastErrno());
            stack.pop_back();
            continue;
        }
        stack.back().listed = true;
        std::wstring dir = stack.back().path;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        WIN32_FIND_DATAW d{};
        HANDLE h = ::FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) {
            if (DWORD e = ::GetLastError(); e != ERROR_FILE_NOT_FOUND) note(toErrno(e));
            continue;
        }
        do {
            std::wstring_view n = d.cFileName;
            if (n == L"." || n == L"..") continue;
            std::wstring child = dir + std::wstring(n);
            // The listing carries each entry's reparse tag: a link is removed as itself, never entered.
            if (kindOfAttributes(d.dwFileAttributes, d.dwReserved0) == Info::Kind::Dir)
                stack.push_back({std::move(child)});
            else
                note(removeName(child, d.dwFileAttributes));
        } while (::FindNextFileW(h, &d));
        ::FindClose(h);
    }
    return first;
}

namespace {

// The rename of POSIX (Windows 10 1809 and later, NTFS): a target that a reader holds open is replaced
// at once, and the reader goes on with the old file, as on Linux.
bool renamePosix(const std::wstring& from, const std::wstring& to) {
    HANDLE h =
        ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
    // FileRenameInfoEx, which these headers name only for later targets.
    constexpr auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    bool ok = ::SetFileInformationByHandle(h, renameInfoEx, info, DWORD(buf.size()));
    ::CloseHandle(h);
    return ok;
}

}  // namespace

int renameOver(const std::string& from, const std::string& to) {
    auto wfrom = widen(from), wto = widen(to);
    if (renamePosix(wfrom, wto)) return 0;
    // Elsewhere a target held open cannot be replaced until its reader lets go, which a read of a
    // whole file does within moments: tried again for about two seconds.
    for (int tries = 0;; ++tries) {
        if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || tries >= 100) return toErrno(e);
        ::Sleep(20);
    }
}

int renameNoReplace(const std::string& from, const std::string& to) {
    return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : lastErrno();
}

int linkNoReplace(const std::string& from, const std::string& to) {
    return ::CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr) ? 0 : lastErrno();
}

namespace {

int statPath(const std::string& path, Info& out, bool follow) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    auto w = widen(path);
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return lastErrno();
    Info::Kind kind = kindOfName(w, d.dwFileAttributes);
    if (follow && kind == Info::Kind::Link) {
        // What the link leads to: opened through it.
        int fd = open(path, kRead);
        if (fd < 0) return errno;
        int e = fstat(fd, out);
        close(fd);
        return e;
    }
    fill(out, kind, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime);
    return 0;
}

}  // namespace

int stat(const std::string& path, Info& out) { return statPath(path, out, true); }
int lstat(const std::string& path, Info& out) { return statPath(path, out, false); }

int fstat(int fd, Info& out) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        out = Info{};
        out.kind = Info::Kind::Other;
        return 0;
    }
    if (!::GetFileInformationByHandle(h, &fi)) return lastErrno();
    DWORD attrs = fi.dwFileAttributes;
    fill(out, kindOfAttributes(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTag(h) : 0), fi.nFileSizeHigh,
         fi.nFileSizeLow, fi.ftLastWriteTime);
    return 0;
}

int listDir(const std::string& dir, std::vector<std::string>& names) {
    WIN32_FIND_DATAW fd{};
    HANDLE h =
        ::FindFirstFileExW(widen(winJoin(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        // An empty folder has no entry at all on some file systems.
        return e == ERROR_FILE_NOT_FOUND ? 0 : toErrno(e);
    }
    do {
        std::wstring_view n = fd.cFileName;
        if (n != L"." && n != L"..") names.push_back(narrow(n));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return 0;
}

std::string selfPath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int tries = 0; tries < 6; ++tries) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return "";
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.assign(buf.size() * 2, L'\0');
    }
    return "";
}

}  // namespace tess::fsys

// ---- for the subsystems ----

namespace tess::fsys {

int statNs(const std::string& path, bool follow, Info& out, int32_t& mtimeNs) {
    if (int err = follow ? stat(path, out) : lstat(path, out)) return err;
    // The time's fraction, in the file system's 100 ns steps.
    WIN32_FILE_ATTRIBUTE_DATA d;
    mtimeNs = 0;
    if (::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d)) {
        uint64_t t = (uint64_t(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
        mtimeNs = int32_t(t % 10000000ULL) * 100;
    }
    return 0;
}

std::string besideSelf(std::string_view program) {
    std::string name = std::string(program) + ".exe";
    std::string self = selfPath();
    if (self.empty()) return name;
    auto sep = self.find_last_of("/\\");
    return (sep == std::string::npos ? std::string() : self.substr(0, sep + 1)) + name;
}

size_t lastSeparator(std::string_view path) { return path.find_last_of("/\\"); }

}  // namespace tess::fsys
