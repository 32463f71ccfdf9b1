/*
 * Builds and cleans paths in either system's style, finds and makes the program's folders, and
 * reads and writes whole files. Writes go through writeBeside, which fills a temporary file and
 * renames it over the target; reads open through openRegularFile, which lets only regular files
 * pass. loadStoreFile joins these for a store: it clears leftovers, reads with retries, decodes,
 * and records in a StoreGuard whether later saves may replace the file. The write functions never
 * look at the guard, so a store has to load first and ask its guard before each save.
 */
#include "shell/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "shell/buildinfo.h"
#include "shell/codec.h"
#include "shell/fsys.h"
#include "shell/platform.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/utf8.h"

namespace tess {

std::string envVar(const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes "" and
    // looks the same to callers as one set to nothing.
    return v ? std::string(v) : std::string();
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
    std::string out(a);
    // With an empty side there is no join and no separator. Otherwise "a/" and "/b" give "a/b":
    // the first keeps its separator and the second loses its leading ones.
    if (!out.empty() && !b.empty()) {
        if (!isPathSep(out.back(), style)) out += '/';
        while (!b.empty() && isPathSep(b.front(), style)) b.remove_prefix(1);
    }
    out.append(b);
    if (style == PathStyle::Windows) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

namespace {

size_t lastSep(std::string_view path, PathStyle style) {
    return path.find_last_of(style == PathStyle::Windows ? std::string_view("/\\") : std::string_view("/"));
}

}  // namespace

std::string pathName(std::string_view path, PathStyle style) {
    size_t sep = lastSep(path, style);
    // A path that ends in a separator gives "", since the substring then starts at the path's end.
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string pathFolder(std::string_view path, PathStyle style) {
    size_t sep = lastSep(path, style);
    if (sep == std::string_view::npos) return ".";
    // A root keeps its separator: "C:" alone would name the drive's current folder.
    bool drive = style == PathStyle::Windows && sep == 2 && path[1] == ':';
    // "/a" has its separator at 0 and gives "/"; "C:\a" has it at 2 after a colon and gives "C:\";
    // "/a/b" also has it at 2 but gives "/a".
    return std::string(path.substr(0, sep == 0 || drive ? sep + 1 : sep));
}

std::string cleanPath(std::string_view p, PathStyle style) {
    if (p.empty()) return ".";
    bool win = style == PathStyle::Windows;
    char sep = win ? '\\' : '/';
    // What the path starts from, kept as it is: a root, a drive's root, the two separators of a network
    // path (\\server\share) or of the long form (\\?\C:\). ".." never climbs above it.
    std::string lead;
    // Decides what a ".." with nothing left to remove does: under a root it is dropped, in a
    // relative path it stays. "C:" without a separator is relative to the drive's current folder,
    // so it does not count as rooted.
    bool rooted = false;
    if (win && p.size() >= 2 && isPathSep(p[0], style) && isPathSep(p[1], style)) {
        lead = "\\\\";
        rooted = true;
        // Just two separators are taken; further ones yield empty elements, which the loop below
        // drops.
        p.remove_prefix(2);
    } else if (win && p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        lead = p.substr(0, 2);
        p.remove_prefix(2);
    }
    if (lead != "\\\\" && !p.empty() && isPathSep(p.front(), style)) {
        lead += sep;
        rooted = true;
    }
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = i;
        while (j < p.size() && !isPathSep(p[j], style)) j++;
        auto seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // "a/../../b" pushes "a", pops it, keeps the second ".." and ends as "../b"; "/../b"
            // ends as "/b". A ".." already kept must not be popped by the next one, or "../.."
            // would shrink to the current folder.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = lead;
    for (size_t k = 0; k < parts.size(); k++) {
        // The lead brings its own separator where it has one, so none goes before the first
        // element; "C:a" thus stays relative to its drive.
        if (k) out += sep;
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

void makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    // The folders are asked for on every request (the state's documents folder): one look when the
    // folder is there, and the parents only when the folder itself cannot be made.
    fsys::Info st;
    if (fsys::stat(path, st) == 0 && st.isDir()) return;
    int e = fsys::makeDir(path, mode);
    // Only ENOENT points to a missing parent. Any other result, success included, ends the work
    // here.
    if (e != ENOENT) return;
    auto sep = fsys::lastSeparator(path);
    // Without a separator, or with just the root above, there is no parent to make; this also ends
    // the recursion.
    if (sep == std::string::npos || sep == 0) return;
    makeDirs(path.substr(0, sep), mode);
    fsys::makeDir(path, mode);
}

std::string homeDir() {
    auto h = envVar("HOME");
    if (!h.empty()) return h;
    if (auto h = platform::accountHome(); !h.empty()) return h;
    return "/";
}

std::string dataDir() {
    std::string dir;
    if (devBuild()) dir = envVar("TESSARINE_DATA_DIR");
    if (dir.empty()) {
        // The first variable that is not empty wins, with .config in the home folder last. The
        // development override above is taken as the whole folder, with no program name added.
        auto base = envVar("APPDATA");
        if (base.empty()) base = envVar("XDG_CONFIG_HOME");
        if (base.empty()) base = joinPath(homeDir(), ".config");
        dir = joinPath(base, "Tessarine AI");
    }
    makeDirs(dir, 0700);
    return dir;
}

std::string docsDirName() {
    auto dir = envVar("TESSARINE_DOCS_DIR");
    if (dir.empty()) dir = joinPath(joinPath(homeDir(), "Documents"), "Tessarine AI");
    return dir;
}

std::string docsDir() {
    auto dir = docsDirName();
    makeDirs(dir, 0755);
    return dir;
}

std::string uploadsDir() {
    auto dir = joinPath(dataDir(), "uploads");
    makeDirs(dir, 0700);
    return dir;
}

std::string instancePath() { return joinPath(dataDir(), "instance.json"); }

void randomBytes(void* buf, size_t n) {
    if (!platform::systemRandom(buf, n)) {
        std::fprintf(stderr, "Tessarine AI: the system's random source failed: %s\n", std::strerror(errno));
        // Going on would hand out identifiers and tokens made from a buffer that was not filled.
        std::abort();
    }
}

std::string randomToken(size_t n) {
    // n counts raw bytes, not characters: 6 bytes are 48 bits and encode to 8 characters, the
    // length removeLeftoverTemps expects.
    std::string raw(n, '\0');
    randomBytes(raw.data(), n);
    return base64Encode(raw, kBase64URLRaw);
}

std::string newID() {
    char b[16];
    randomBytes(b, sizeof b);
    std::string h = hexLower(std::string_view(b, sizeof b));
    // The 16 bytes give 32 hex digits, cut at 8, 12, 16 and 20.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string fsError(std::string_view op, std::string_view path, int err) {
    std::string msg = std::strerror(err);
    // "No such file" becomes "no such file", to follow the colon. A message that opens with two
    // capitals is taken for an abbreviation and left alone.
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
        msg[0] = char(msg[0] - 'A' + 'a');
    std::string out(op);
    out += ' ';
    out.append(path);
    out += ": ";
    out += msg;
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    return writeFileAtomic(path, std::span<const std::string_view>(&bytes, 1), mode);
}

namespace {

// The body shared by the saves. durable adds a flush of the file before the rename and of the
// folder after it; the order of the other steps is the same.
Status writeBeside(const std::string& path, std::span<const std::string_view> parts, unsigned mode, bool durable) {
    // A name of its own, made exclusively: two writers of one path never share a temporary file.
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0; tries++) {
        // The temporary file lies in the target's folder so that the rename stays within one file
        // system. removeLeftoverTemps matches this exact form of name, so the two must change
        // together.
        tmp = path + ".tmp-" + randomToken(6);
        fd = fsys::open(tmp, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, mode);
        // Only a taken name is worth another token, and the ninth attempt is the last; any other
        // error would come back the same.
        if (fd < 0 && (errno != EEXIST || tries >= 8)) return fail(fsError("open", tmp, errno));
    }
    // Whatever fails from here on, the temporary file goes with it.
    auto failed = [&](std::string_view op, int e, bool isOpen) -> Status {
        // After a close, even a failed one, the number may already belong to a file another thread
        // opened, so it must not be closed again.
        if (isOpen) fsys::close(fd);
        fsys::remove(tmp);
        return fail(fsError(op, tmp, e));
    };
    // The mode asked for, whatever the process's umask took from it.
    if (int e = fsys::setMode(fd, mode)) return failed("chmod", e, true);
    if (int e = fsys::writeAll(fd, parts)) return failed("write", e, true);
    // The content has to reach the disk before the rename does; the other way round, a crash could
    // leave the final name on a file with missing data.
    if (durable)
        if (int e = fsys::sync(fd)) return failed("sync", e, true);
    // Some file systems report a failed write only at close. Checked before the rename, such a
    // failure leaves the old file in place.
    if (fsys::close(fd) != 0) return failed("close", errno, false);
    if (int e = fsys::renameOver(tmp, path)) return failed("rename", e, false);
    // Past the rename the new content is in place, so nothing from here on turns the save into a
    // failure.
    if (!durable) return {};
    auto slash = path.rfind('/');
    fsys::syncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
    return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, unsigned mode) {
    return writeBeside(path, parts, mode, true);
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
    return writeBeside(path, std::span<const std::string_view>(&bytes, 1), mode, false);
}

int openRegularFile(const std::string& path, int& err) {
    int fd = fsys::open(path, fsys::kRead | fsys::kNoFollow | fsys::kNonBlock);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    fsys::Info st;
    // The open descriptor is examined, not the path, so the file checked is the file that will be
    // read even if the name changes meanwhile.
    if (int e = fsys::fstat(fd, st)) {
        err = e;
        fsys::close(fd);
        return -1;
    }
    if (!st.isFile()) {
        err = st.isDir() ? EISDIR : EINVAL;
        fsys::close(fd);
        return -1;
    }
    // Non-blocking mode was needed only to get past the open of a FIFO or device; the caller reads
    // a regular file in the ordinary way.
    fsys::setBlocking(fd);
    return fd;
}

namespace {

// The rest of the open file fd into out (fd closed here, also when memory runs out); at most
// maxBytes when given. 0, or the error number of the failed read.
int readRest(int fd, size_t maxBytes, std::string& out) {
    struct Closer {
        int fd;
        ~Closer() { fsys::close(fd); }
    } closer{fd};
    fsys::Info st;
    fsys::fstat(fd, st);
    out.clear();
    // The size is only a hint that saves regrowth. The loop reads to the real end, so a file that
    // grew or reports size 0 is still read right.
    if (st.size > 0) out.reserve(maxBytes && size_t(st.size) > maxBytes ? maxBytes : size_t(st.size));
    char buf[65536];
    for (;;) {
        size_t want = sizeof buf;
        if (maxBytes) {
            // Reaching the limit counts as success, so the caller is not told that the file was
            // longer. With a limit of 100000 the first read asks for 65536 bytes and, if it gets
            // them, the next for 34464.
            if (out.size() >= maxBytes) break;
            want = std::min(want, maxBytes - out.size());
        }
        ssize_t n = fsys::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The return value is taken before closer's destructor runs, so the close cannot
            // change the error number.
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Takes over fd: readRest closes it on success and on failure, so the caller must not.
Result<std::string> readOpen(int fd, const std::string& path, size_t maxBytes) {
    std::string out;
    if (int e = readRest(fd, maxBytes, out)) return fail(fsError("read", path, e));
    return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) return fail(fsError("open", path, err));
    return readOpen(fd, path, maxBytes);
}

bool loadJSON(const std::string& path, Json& out) {
    auto text = readFile(path);
    if (!text) return false;
    auto v = parseJSON(*text);
    if (!v) return false;
    // Assigned only after a full decode, so a failed load leaves the caller's value as it was.
    out = std::move(*v);
    return true;
}

Status saveJSON(const std::string& path, const Json& v) { return writeFileAtomic(path, encodeJSONIndent(v), 0600); }

Result<std::string> setAsideUnreadable(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    platform::utcTime(now, t);
    char stamp[32];
    // The stamp has no colons, which Windows does not allow in file names.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    std::string base = path + ".unreadable-" + stamp;
    for (int n = 1; n <= 100; n++) {
        std::string to = n == 1 ? base : base + "-" + std::to_string(n);
        // The rename itself has to refuse a taken name; looking first and renaming afterwards
        // would leave a gap in which another file could appear and be lost.
        int e = fsys::renameNoReplace(path, to);
        if (e == 0) return to;
        if (e != EEXIST) return fail(fsError("rename", path, e));
    }
    return fail(fsError("rename", path, EEXIST));
}

int tryPassing(const std::function<int()>& attempt) {
    for (int n = 1;; n++) {
        int e = attempt();
        // Success is 0, which is no passing error, so it returns at once, as does a lasting error.
        // The fifth failure returns without a further sleep.
        if (!passingError(e) || n >= 5) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(25 << (n - 1)));  // 25, 50, 100, 200 ms
    }
}

bool passingError(int err) {
    // An error listed here is retried by tryPassing and makes readFailed keep the file; one left
    // out, other than ENOENT, gets the file moved aside. Only errors that say nothing about the
    // file's content belong here.
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR || err == EAGAIN || err == EBUSY;
}

int openStoreFile(const std::string& path, int& err) {
    int fd = -1;
    err = tryPassing([&] {
        // Fresh for each attempt, because openRegularFile sets it only on failure: an error left
        // from an earlier try would make a later success look failed and lose its descriptor.
        int e = 0;
        fd = openRegularFile(path, e);
        return e;
    });
    return fd;
}

void removeLeftoverTemps(const std::string& path) {
    auto sep = fsys::lastSeparator(path);
    std::string dir = sep == std::string::npos ? "." : path.substr(0, sep == 0 ? 1 : sep);
    std::string prefix = (sep == std::string::npos ? path : path.substr(sep + 1)) + ".tmp-";
    std::vector<std::string> names;
    // A prefix of 5 characters is ".tmp-" alone: the path had no file name, and the search would
    // match files that belong to no store file.
    if (prefix.size() == 5 || fsys::listDir(dir, names) != 0) return;
    // The exact names writeBeside makes: the prefix and randomToken(6), 8 characters of its alphabet.
    auto tokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    for (const auto& name : names) {
        if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + long(prefix.size()), name.end(), tokenChar)) continue;
        std::string p = sep == std::string::npos ? name : path.substr(0, sep + 1) + name;
        fsys::Info st;
        // lstat looks at the name itself, so a link or folder with a matching name is not a
        // regular file and stays.
        if (fsys::lstat(p, st) == 0 && st.isFile()) fsys::remove(p);
    }
}

void StoreGuard::setAside(const std::string& path) {
    // After a successful move the path is free and the guard is left as it was, so the next save
    // may create a new file. A failed move records the path, and check then refuses.
    if (!setAsideUnreadable(path)) kept_ = path;
}

void StoreGuard::readFailed(const std::string& path, int err) {
    if (err == ENOENT) return;
    if (!passingError(err)) return setAside(path);
    // Out of descriptors the open cannot tell whether the file is there; a look needs none.
    fsys::Info st;
    // Any answer except "not there" keeps the file, a failure of the look itself included: in
    // doubt the store's saves are refused.
    if (fsys::lstat(path, st) != ENOENT) keep(path);
}

namespace {

std::string keptEnglish(const std::string& path) {
    return "This was not saved: " + path +
           " could not be read when Tessarine AI started, so it is kept as it is and nothing is written over it. "
           "Close any program that may be using that file and start Tessarine AI again.";
}

std::string keptThai(const std::string& path) {
    return "ยังไม่ได้บันทึก: ตอนเปิด Tessarine AI อ่านไฟล์ " + path +
           " ไม่ได้ จึงเก็บไฟล์ไว้ตามเดิมและไม่เขียนทับ ปิดโปรแกรมที่อาจใช้ไฟล์นี้อยู่ แล้วเปิด Tessarine AI ใหม่";
}

}  // namespace

Status StoreGuard::check() const {
    if (kept_.empty()) return {};
    return fail(L(keptEnglish(kept_), keptThai(kept_)));
}

Status StoreGuard::check(std::string_view lang) const {
    if (kept_.empty()) return {};
    return fail(lang == "en" ? keptEnglish(kept_) : keptThai(kept_));
}

std::string StoreGuard::failedText(std::string own) const {
    // While a file is kept, that is the reason the save was refused, so its sentence takes the
    // place of the store's own.
    if (auto k = check(); !k) return std::move(k.error().text);
    return own;
}

bool loadStoreFile(const std::string& path, Json& out, StoreTop top, StoreFile kind, StoreGuard& guard) {
    // Forgets the verdict of an earlier load, so a file that reads well this time can be saved
    // again.
    guard = StoreGuard();
    // Belongs before the store's saves begin: the temporary file of a save still running has the
    // same form of name and would be removed too.
    removeLeftoverTemps(path);
    std::string bytes;
    // Each attempt opens and reads anew. readRest empties bytes first, so a retry never adds to
    // what a broken read left.
    int err = tryPassing([&] {
        int e = 0;
        int fd = openRegularFile(path, e);
        if (fd < 0) return e;
        try {
            return readRest(fd, 0, bytes);
        } catch (const std::bad_alloc&) {
            // ENOMEM is a passing error: the read is tried again, and if memory stays short
            // readFailed keeps the file instead of moving it aside.
            return ENOMEM;
        }
    });
    // Anything but "not there" means a file the store would replace with its next save.
    if (err) {
        guard.readFailed(path, err);
        return false;
    }
    try {
        if (kind == StoreFile::Protected) {
            auto plain = unprotect(bytes);
            if (!plain) {
                guard.setAside(path);
                return false;
            }
            bytes = std::move(*plain);
        }
        auto v = parseJSON(bytes);
        // null passes for either top level. Valid JSON of the wrong shape is treated like damage
        // and set aside, so the store does not get a value it cannot use.
        bool shaped = v && (v->is_null() || (top == StoreTop::Array ? v->is_array() : v->is_object()));
        if (!shaped) {
            guard.setAside(path);
            return false;
        }
        out = std::move(*v);
        return true;
    } catch (const std::exception&) {
        // Out of memory: the file may be sound, and an empty store must still not replace it.
        guard.keep(path);
        return false;
    }
}

void cleanUploads() {
    auto dir = uploadsDir();
    std::vector<std::string> names, old;
    if (fsys::listDir(dir, names) != 0) return;
    time_t now = std::time(nullptr);
    for (auto& name : names) {
        fsys::Info st;
        auto p = joinPath(dir, name);
        if (fsys::lstat(p, st) != 0) continue;  // kept
        // 604800 seconds are 7 days; an entry exactly that old stays, and so does one dated in the
        // future, whose difference is negative.
        if (now - st.mtime > 604800) old.push_back(std::move(p));
    }
    for (auto& p : old) fsys::removeTree(p);
}

std::string safeName(std::string_view name) {
    std::string s(name);
    for (auto& c : s)
        if (c == '\\') c = '/';
    // The last path element, the way a Windows base name is taken.
    if (s.empty()) {
        // Leads to the fallback: "." is trimmed to nothing below and the result is "file".
        s = ".";
    } else {
        while (!s.empty() && s.back() == '/') s.pop_back();
        // "C:report.txt" holds no slash, so without this step the drive would stay in the name as
        // "C-report.txt".
        if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
            s.erase(0, 2);
        auto slash = s.rfind('/');
        if (slash != std::string::npos) s.erase(0, slash + 1);
        // Only separators or a drive were given, as in "///" or "C:". The backslash becomes "-"
        // below, which then turns into "file".
        if (s.empty()) s = "\\";
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        // decodeRune moves i past one character, so the bytes from start to i are copied unchanged
        // or replaced together by a single "-".
        char32_t c = decodeRune(s, i);
        if (c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
            c == '*')
            out += '-';
        else
            out.append(s, start, i - start);
    }
    auto trimDotsSpaces = [](std::string& t) {
        size_t a = 0, b = t.size();
        while (a < b && (t[a] == ' ' || t[a] == '.')) a++;
        while (b > a && (t[b - 1] == ' ' || t[b - 1] == '.')) b--;
        t = t.substr(a, b - a);
    };
    trimDotsSpaces(out);
    if (out.empty() || out == "-") return "file";
    // The first trim left a name that starts with neither a dot nor a blank, so the trim after the
    // cut cannot empty it.
    if (runeCount(out) > 120) {
        out = cutRunes(out, 120);
        // The cut can leave a trailing dot or blank, which Windows drops from a name.
        trimDotsSpaces(out);
    }
    return out;
}

}  // namespace tess
