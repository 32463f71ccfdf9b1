/*
 * Opens folders, lists them and reads the facts of single entries through directory handles. A
 * caller opens a first folder by path, then reaches deeper ones by name relative to the open
 * parent, so a renamed parent does not lead the walk astray. Each opened folder must be closed
 * once, after the last call that uses it as a parent.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "os/walk.h"

namespace tess::walk {

// The folder's DIR stays open for the *at calls.
struct Folder {
    DIR* dir;
};

Folder* openFolder(const Folder* at, const std::string& name, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = ::openat(at ? ::dirfd(at->dir) : AT_FDCWD, name.c_str(), flags);
    if (fd < 0) return nullptr;
    // On success the stream owns fd, and closedir closes both; only on failure is fd still ours.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return nullptr;
    }
    return new Folder{d};
}

void closeFolder(Folder* f) {
    if (!f) return;
    ::closedir(f->dir);
    delete f;
}

// Reads the stream to its end without rewinding, so list a folder once per open.
std::vector<Entry> listFolder(Folder* f) {
    std::vector<Entry> out;
    while (auto* e = ::readdir(f->dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // Links become Other; some file systems give no type, hence Unknown.
        Kind k = e->d_type == DT_DIR       ? Kind::Dir
                 : e->d_type == DT_REG     ? Kind::File
                 : e->d_type == DT_UNKNOWN ? Kind::Unknown
                                           : Kind::Other;
        out.push_back({std::string(n), k});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

bool entryFacts(const Folder* at, const std::string& name, Facts& out) {
    struct stat st {};
    if (::fstatat(at ? ::dirfd(at->dir) : AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out.kind = S_ISDIR(st.st_mode) ? Kind::Dir : S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
    out.size = int64_t(st.st_size);
    using namespace std::chrono;
    auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    out.modified = system_clock::time_point(duration_cast<system_clock::duration>(since));
    out.dev = uint64_t(st.st_dev);
    out.ino = uint64_t(st.st_ino);
    return true;
}

}  // namespace tess::walk
