/*
 * Gives the program's file operations in Linux calls. open, close, read, write and pread hand back
 * the system call's own result and leave the cause in errno; the int calls after them return 0 or
 * the errno value itself. The path and descriptor queries end in fill, which turns the system's
 * record into an Info, and besideSelf builds on selfPath.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "os/fsys.h"

namespace tess::fsys {

// With neither kRead nor kWrite the file opens for reading; kWrite with kCreate gives O_WRONLY |
// O_CREAT. mode counts only when a file is created, and the umask still takes bits from it.
int open(const std::string& path, unsigned flags, unsigned mode) {
    int f = O_CLOEXEC;
    if ((flags & kRead) && (flags & kWrite))
        f |= O_RDWR;
    else if (flags & kWrite)
        f |= O_WRONLY;
    else
        f |= O_RDONLY;
    if (flags & kCreate) f |= O_CREAT;
    if (flags & kExclusive) f |= O_EXCL;
    if (flags & kTruncate) f |= O_TRUNC;
    if (flags & kAppend) f |= O_APPEND;
    if (flags & kNoFollow) f |= O_NOFOLLOW;
    if (flags & kNonBlock) f |= O_NONBLOCK;
    if (flags & kDirectory) f |= O_DIRECTORY;
    return ::open(path.c_str(), f, mode_t(mode));
}

int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
ssize_t pread(int fd, void* buf, size_t n, int64_t offset) { return ::pread(fd, buf, n, off_t(offset)); }

// Parts of 5, 0 and 7 bytes become two entries; if writev takes 8 bytes, the first is passed over,
// done is 3, and the second goes on at its byte 3 with 4 left. On an error some bytes may already
// be written, and the caller is not told how many.
int writeAll(int fd, std::span<const std::string_view> parts) {
    // In few calls: a system call costs much here, and a large file comes in hundreds of parts.
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (std::string_view b : parts)
        if (!b.empty()) iov.push_back({const_cast<char*>(b.data()), b.size()});
    for (size_t at = 0; at < iov.size();) {
        // The kernel refuses more than IOV_MAX entries in one call, so a longer list goes out in
        // batches.
        ssize_t n = ::writev(fd, iov.data() + at, int(std::min(iov.size() - at, size_t(IOV_MAX))));
        if (n < 0) {
            // Nothing was written when a signal cut in, so the same entries are offered again.
            if (errno == EINTR) continue;
            return errno;
        }
        // Past what was written; a part written in part goes on from where it stopped.
        size_t done = size_t(n);
        while (at < iov.size() && done >= iov[at].iov_len) done -= iov[at++].iov_len;
        if (done) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + done;
            iov[at].iov_len -= done;
        }
    }
    return 0;
}

int setBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    // The flags are read first so that the others, such as O_APPEND, stay as they were.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return errno;
    return 0;
}

int sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Makes a new or renamed entry in dir last through a crash, which syncing the file alone does not
// promise. Best effort: a failure is not reported.
void syncDir(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

int setMode(int fd, unsigned mode) { return ::fchmod(fd, mode_t(mode)) == 0 ? 0 : errno; }
int setPathMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode_t(mode)) == 0 ? 0 : errno; }
int makeDir(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), mode_t(mode)) == 0 ? 0 : errno; }
int removeDir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }
int remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
// A path that does not exist counts as removed and gives 0.
int removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // does not follow links inside
    return ec.value();
}

// The replacement is atomic: another process opening to finds the old file or the new one. Both
// names must be on one file system, otherwise EXDEV comes back.
int renameOver(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without
    // the call. Other errors, EEXIST for a taken name among them, are final.
    if (e != EINVAL && e != ENOSYS) return e;
    // A file system without the no-replace rename: a second name never replaces a file either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// from stays: afterwards both names lead to the same file. EEXIST when to is taken.
int linkNoReplace(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

void fill(const struct stat& st, Info& out) {
    if (S_ISREG(st.st_mode))
        out.kind = Info::Kind::File;
    else if (S_ISDIR(st.st_mode))
        out.kind = Info::Kind::Dir;
    else if (S_ISLNK(st.st_mode))
        out.kind = Info::Kind::Link;
    else
        out.kind = Info::Kind::Other;
    out.size = int64_t(st.st_size);
    out.mtime = int64_t(st.st_mtime);
    // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    out.mode = unsigned(st.st_mode & 07777);
    // The program never changes its user: asked once, not on every look at a file.
    static const uid_t me = ::geteuid();
    out.mine = st.st_uid == me;
}

}  // namespace

// Follows links, so the kind is that of the target and a dangling link gives ENOENT. out is
// untouched on failure.
int stat(const std::string& path, Info& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

// Looks at the link itself; this is how Kind::Link comes about.
int lstat(const std::string& path, Info& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int fstat(int fd, Info& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fill(st, out);
    return 0;
}

// Adds to names without clearing it, in whatever order the directory gives.
int listDir(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return 0;
}

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink puts no zero at the end, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace tess::fsys

// ---- for the subsystems ----

namespace tess::fsys {

int statNs(const std::string& path, bool follow, Info& out, int32_t& mtimeNs) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    fill(st, out);
    // The part below a second, 0 to 999999999, which fits in 32 bits; the whole seconds are in
    // out.mtime.
    mtimeNs = int32_t(st.st_mtim.tv_nsec);
    return 0;
}

// With the program at /opt/x/main, "helper" gives /opt/x/helper. When the own path is unknown the
// bare name comes back.
std::string besideSelf(std::string_view program) {
    std::string self = selfPath();
    if (self.empty()) return std::string(program);
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + std::string(program);
}

size_t lastSeparator(std::string_view path) { return path.rfind('/'); }

}  // namespace tess::fsys
