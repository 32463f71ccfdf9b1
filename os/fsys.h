// The file-system calls that differ between Linux and Windows, on C runtime descriptors (int) and
// UTF-8 paths. Failures give -1 or an error number in errno's terms (ENOENT, EEXIST, EACCES ...), so
// fsError() words them alike on both systems. On Windows every descriptor is binary and never
// inherited, and a file is opened with every sharing mode, so it can be renamed over or removed while
// another part of the program reads it (as on Linux).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::fsys {

// open() flags.
enum : unsigned {
    kRead = 1u << 0,
    kWrite = 1u << 1,
    kCreate = 1u << 2,
    kExclusive = 1u << 3,  // with kCreate: fails with EEXIST when the name is taken
    kTruncate = 1u << 4,
    kAppend = 1u << 5,
    kNoFollow = 1u << 6,   // a final link is not followed: ELOOP
    kNonBlock = 1u << 7,   // a FIFO or device does not block the open (Linux; nothing to do on Windows)
    kDirectory = 1u << 8,  // the path must be a folder (opened for syncing or as a base)
};

// The descriptor, close-on-exec; -1 with errno set. mode counts only when the file is made (and the
// umask applies, as with open(2)); Windows has no mode bits.
int open(const std::string& path, unsigned flags, unsigned mode = 0600);
int close(int fd);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
// Reads at offset without using or (on Linux) moving the descriptor's position.
ssize_t pread(int fd, void* buf, size_t n, int64_t offset);
// Writes the parts one after another, whole, in few calls. 0, or the error number.
int writeAll(int fd, std::span<const std::string_view> parts);
// Clears a non-blocking flag set by kNonBlock. 0, or the error number.
int setBlocking(int fd);
// The file's bytes on the disk. 0, or the error number.
int sync(int fd);
// The folder's entries on the disk (Linux; on Windows a rename made with renameOver is already).
void syncDir(const std::string& dir);
// The mode bits of an open file or a path, whatever the umask took (nothing on Windows). 0 or errno.
int setMode(int fd, unsigned mode);
int setPathMode(const std::string& path, unsigned mode);

// 0, or the error number (EEXIST when it is there).
int makeDir(const std::string& path, unsigned mode);
int removeDir(const std::string& path);  // an empty folder only
int remove(const std::string& path);     // a file (a link itself, not its target)
// A file or a folder with everything in it, links inside removed, never followed. 0, or the error number.
int removeTree(const std::string& path);
// from takes the name to, replacing a file there; on Windows with the move written through.
int renameOver(const std::string& from, const std::string& to);
// from takes the name to only when to is free: EEXIST otherwise, never a replaced file.
int renameNoReplace(const std::string& from, const std::string& to);
// A second name for a file, never replacing one: EEXIST when to is taken.
int linkNoReplace(const std::string& from, const std::string& to);

struct Info {
    enum class Kind { File, Dir, Link, Other } kind = Kind::Other;
    int64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970
    unsigned mode = 0;  // permission bits (0 on Windows)
    bool mine = true;   // the file's owner is this process's user (always true on Windows)
    bool isFile() const { return kind == Kind::File; }
    bool isDir() const { return kind == Kind::Dir; }
};
// 0, or the error number. stat follows a final link, lstat describes the link itself.
int stat(const std::string& path, Info& out);
int lstat(const std::string& path, Info& out);
int fstat(int fd, Info& out);

// The names in a folder, without "." and "..", in the order the system gives. 0, or the error number.
int listDir(const std::string& dir, std::vector<std::string>& names);

// The running program's own file, "" when it cannot be learned.
std::string selfPath();

// ---- for the subsystems (files, web, mail, calendar, assistant) ----

// stat (follow) or lstat, with the nanoseconds within the second of the last change. 0 or errno.
int statNs(const std::string& path, bool follow, Info& out, int32_t& mtimeNs);
// A program installed beside this one ("tessarine-pdftext"), with the system's program suffix;
// the bare name when the program's own folder cannot be learned.
std::string besideSelf(std::string_view program);
// The place of the last separator in a path ("/", and "\\" on Windows), npos when there is none.
size_t lastSeparator(std::string_view path);

}  // namespace tess::fsys
