// Reparse tags and the open that never follows a link, for the file layer, the walk and the PDF helper
// alike; it uses the system alone, so the helper links it without the rest of the program.
#include <cstdint>

#include "shell/reparse.h"
#include "shell/win32.h"

namespace tess {

static_assert(fsys::kAttrDirectory == FILE_ATTRIBUTE_DIRECTORY && fsys::kAttrDevice == FILE_ATTRIBUTE_DEVICE &&
              fsys::kAttrReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(fsys::kTagMountPoint == IO_REPARSE_TAG_MOUNT_POINT && fsys::kTagSymlink == IO_REPARSE_TAG_SYMLINK);

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Look {
    DWORD attrs = 0, tag = 0, volume = 0;
    uint64_t index = 0;
    bool isLink() const { return fsys::kindOfAttributes(attrs, tag) == fsys::Info::Kind::Link; }
    bool isReparse() const { return attrs & FILE_ATTRIBUTE_REPARSE_POINT; }
    bool sameFile(const Look& o) const { return volume == o.volume && index == o.index; }
};

bool look(HANDLE h, Look& out) {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!::GetFileInformationByHandle(h, &fi)) return false;
    out.attrs = fi.dwFileAttributes;
    out.tag = out.isReparse() ? reparseTag(h) : 0;
    out.volume = fi.dwVolumeSerialNumber;
    out.index = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    return true;
}

HANDLE refuseLink(HANDLE h) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

DWORD reparseTag(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t) ? t.ReparseTag : 0;
}

DWORD reparseTagOfPath(const std::wstring& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD tag = reparseTag(h);
    ::CloseHandle(h);
    return tag;
}

HANDLE openNoFollow(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags, SECURITY_ATTRIBUTES* sa) {
    // A name that must be new leads nowhere: a link there is a taken name.
    if (disposition == CREATE_NEW)
        return ::CreateFileW(path.c_str(), access, kShareAll, sa, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    for (int tries = 0; tries < 3; ++tries) {
        // The name itself first, without opening it for use. The look stays open until the file is
        // opened, so the file it saw keeps its identity meanwhile.
        HANDLE probe = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        Look before;
        bool seen = probe != INVALID_HANDLE_VALUE && look(probe, before);
        if (seen && before.isLink()) return refuseLink(probe);
        // A reparse point opened as itself gives the filter's own data (a placeholder, a stub of a
        // deduplicated file), not the file: opened through the filter, and checked to be the same file.
        bool through = seen && before.isReparse();
        HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, sa, disposition,
                                 flags | (through ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
        DWORD err = ::GetLastError();
        Look after;
        bool opened = h != INVALID_HANDLE_VALUE && look(h, after);
        if (opened) err = ERROR_SUCCESS;
        if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
        if (h == INVALID_HANDLE_VALUE) {
            ::SetLastError(err);
            return h;
        }
        if (!opened && !through) return h;  // nothing more to learn than a plain open would
        if (opened && (through ? after.sameFile(before) : !after.isReparse())) return h;
        // The name changed between the two looks: a link now is refused, anything else looked at again.
        if (opened && !through && after.isLink()) return refuseLink(h);
        ::CloseHandle(h);
    }
    return refuseLink(INVALID_HANDLE_VALUE);
}

}  // namespace tess
