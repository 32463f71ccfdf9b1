#include "files/localfiles.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "files/filesread.h"
#include "files/walk.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/utf8.h"

namespace tess {

namespace {

constexpr int64_t maxCandidateSize = 4 << 20;
constexpr size_t textCut = 200000;
// Folders this deep below a root are listed and closed again, so a deep tree cannot use up the
// program's descriptors; below them names are reached by their full paths.
constexpr size_t openFramesMax = 48;

// Lower case with an ASCII fast path; the Unicode tables only for names that need them.
std::string lowerName(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return lowerSimple(s);
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// joinPath for the walk's hot loop: a name from a listing holds no separator.
std::string childPath(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || !isPathSep(out.back())) out += kPathSep;
    out.append(name);
    return out;
}

bool isFolder(const std::string& p) {
    fsys::Info st;
    return fsys::stat(p, st) == 0 && st.isDir();
}

// A folder from the XDG user-dirs file ("XDG_DOCUMENTS_DIR" ...), else the folder of that name
// in the home folder. A folder set to the home folder itself means the user turned it off.
std::string xdgFolder(const std::string& home, std::string_view key, std::string_view fallback) {
    std::string cfg = envVar("XDG_CONFIG_HOME");
    if (cfg.empty()) cfg = joinPath(home, ".config");
    if (auto text = readFile(joinPath(cfg, "user-dirs.dirs"), 64 << 10)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (!line.starts_with(key) || line.substr(key.size(), 2) != "=\"") continue;
            auto v = line.substr(key.size() + 2);
            std::string val;
            bool closed = false;
            for (size_t i = 0; i < v.size(); i++) {
                if (v[i] == '\\' && i + 1 < v.size()) {
                    val += v[++i];
                } else if (v[i] == '"') {
                    closed = true;
                    break;
                } else {
                    val += v[i];
                }
            }
            if (!closed) continue;
            if (val == "$HOME" || val == "$HOME/") return {};
            if (val.starts_with("$HOME/")) return joinPath(home, val.substr(6));
            if (val.starts_with("/")) return val;
        }
    }
    return joinPath(home, fallback);
}

bool cloudFolderName(const std::string& lower) {
    return lower.starts_with("onedrive") || lower == "google drive" || lower == "my drive" || lower == "dropbox" ||
           lower == "icloud drive" || lower == "iclouddrive";
}

struct Frame {
    walk::Folder* dir = nullptr;  // null for deep frames: their names are reached by full path
    std::string path;             // as the walk reached it
    std::string lower;            // the seen-set's form of path
    std::vector<walk::Entry> entries;
    size_t next = 0;
};

class Search {
public:
    Search(const Ctx& ctx, std::vector<std::string> words, const FindBudget& b) : words_(std::move(words)), budget_(b) {
        auto [c, cancel] = Context::withTimeout(ctx ? ctx : Context::background(), b.time);
        ctx_ = c;
        cancel_ = cancel;
        seen_.reserve(1 << 16);
    }
    ~Search() { cancel_(); }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    std::vector<FoundFile> run(const std::vector<std::string>& roots, size_t limit) {
        for (const auto& root : roots) {
            if (stopped_ || ctx_->done()) break;
            walk(root);
        }
        auto newest = [](const Cand& a, const Cand& b) { return a.modified > b.modified; };
        std::stable_sort(hits_.begin(), hits_.end(), newest);
        if (hits_.size() > limit) hits_.resize(limit);
        if (hits_.size() < limit) {
            statCandidates();
            std::stable_sort(candidates_.begin(), candidates_.end(), newest);
            size_t tried = 0;
            for (auto& c : candidates_) {
                if (tried >= budget_.textReads || hits_.size() >= limit || ctx_->done()) break;
                tried++;
                auto text = fileText(c.path, textCut, ctx_, &pdfs_);
                if (text && hasAllWords(lowerName(*text), words_)) hits_.push_back(std::move(c));
            }
        }
        std::vector<FoundFile> out;
        out.reserve(hits_.size());
        for (auto& c : hits_) out.push_back(found(std::move(c)));
        return out;
    }

private:
    // Counts one entry; true when the search must stop. The clock and the context are looked at
    // every 64 entries: the stat-free walk is cheap enough that reading them each time would show.
    bool count() {
        visited_++;
        if (visited_ > budget_.entries || ((visited_ & 63) == 0 && ctx_->done())) stopped_ = true;
        return stopped_;
    }

    const walk::Folder* at(const Frame& f) const { return f.dir; }
    std::string atName(const Frame& f, const std::string& name) const { return f.dir ? name : childPath(f.path, name); }

    void push(std::vector<Frame>& stack, walk::Folder* d, std::string path, std::string lower) {
        Frame f;
        f.dir = d;
        f.path = std::move(path);
        f.lower = std::move(lower);
        f.entries = walk::listFolder(d);
        if (stack.size() >= openFramesMax) {
            walk::closeFolder(d);
            f.dir = nullptr;
        }
        stack.push_back(std::move(f));
    }

    void walk(const std::string& root) {
        if (count()) return;  // the root is the walk's first entry
        // The root itself may be a link (the user's own choice of folder); nothing below it is followed.
        walk::Folder* d = walk::openFolder(nullptr, root, true);
        if (!d) return;
        std::vector<Frame> stack;
        std::string base = cleanPath(root);
        push(stack, d, base, lowerName(base));
        while (!stack.empty() && !stopped_) {
            Frame& f = stack.back();
            if (f.next >= f.entries.size()) {
                walk::closeFolder(f.dir);
                stack.pop_back();
                continue;
            }
            const walk::Entry& e = f.entries[f.next++];
            walk::Kind type = e.kind;
            walk::Facts st;
            bool haveStat = false;
            if (type == walk::Kind::Unknown) {
                if (!walk::entryFacts(at(f), atName(f, e.name), st)) continue;
                haveStat = true;
                // Anything but a folder or a regular file is passed over below.
                type = st.kind;
            }
            if (count()) break;
            if (type == walk::Kind::Dir) {
                std::string lower = lowerName(e.name);
                if (e.name.starts_with(".") || lower.ends_with(".app") || finderTables().skippedFolders.contains(lower))
                    continue;
                walk::Folder* child = walk::openFolder(at(f), atName(f, e.name), false);
                if (!child) continue;
                std::string path = childPath(f.path, e.name);
                std::string lpath = childPath(f.lower, lower);
                push(stack, child, std::move(path), std::move(lpath));  // f is not used after this
                continue;
            }
            // Links are not followed, and FIFOs, sockets and devices are never opened: only
            // regular files are found.
            if (type != walk::Kind::File) continue;
            file(f, e.name, haveStat ? &st : nullptr);
        }
        for (auto& f : stack) walk::closeFolder(f.dir);
    }

    void file(const Frame& f, const std::string& name, const walk::Facts* known) {
        if (name.starts_with(".") || name.starts_with("~$")) return;
        std::string lower = lowerName(name);
        if (lower == "desktop.ini" || lower == "thumbs.db") return;
        bool byName = hasAllWords(lower, words_);
        if (!byName) {
            auto dot = lower.rfind('.');
            if (dot == std::string::npos ||
                !finderTables().contentExtensions.contains(std::string_view(lower).substr(dot + 1)))
                return;
        }
        if (!byName) {
            // Most files are only candidates, and most searches end with enough name hits: their
            // details are looked up after the walk, and only when the content phase needs them.
            candidatePaths_.push_back(childPath(f.path, name));
            return;
        }
        walk::Facts st;
        if (known) {
            st = *known;
        } else if (!walk::entryFacts(at(f), atName(f, name), st)) {
            return;
        }
        remember(childPath(f.path, name), st, true);
    }

    // Keeps a regular file once (a file reached under two roots is reported once).
    void remember(std::string path, const walk::Facts& st, bool byName) {
        if (st.kind != walk::Kind::File) return;
        if (!byName && (st.size <= 0 || st.size > maxCandidateSize)) return;
        if (!seen_.insert({st.dev, st.ino}).second) return;
        Cand c{std::move(path), st.modified, st.size, byName};
        (byName ? hits_ : candidates_).push_back(std::move(c));
    }

    void statCandidates() {
        // The candidates come folder by folder, in the walk's order: each folder is opened once and
        // its names looked up in it, rather than every path resolved again from the root.
        candidates_.reserve(candidatePaths_.size());
        seen_.reserve(seen_.size() + candidatePaths_.size());
        walk::Folder* folder = nullptr;
        std::string folderPath;  // with its separator, so that "/" and "C:\" name the root
        size_t n = 0;
        for (auto& p : candidatePaths_) {
            if ((++n & 255) == 0 && ctx_->done()) break;
            size_t slash = fsys::lastSeparator(p);
            std::string_view dir = std::string_view(p).substr(0, slash + 1);
            if (dir != folderPath) {
                walk::closeFolder(folder);
                folderPath = dir;
                folder = walk::openFolder(nullptr, folderPath, true);
            }
            walk::Facts st;
            bool known = folder ? walk::entryFacts(folder, p.substr(slash + 1), st) : walk::entryFacts(nullptr, p, st);
            if (known) remember(std::move(p), st, false);
        }
        walk::closeFolder(folder);
        candidatePaths_.clear();
    }

    struct Cand {
        std::string path;
        std::chrono::system_clock::time_point modified;
        int64_t size;
        bool byName;
    };
    struct DevIno {
        uint64_t dev, ino;
        bool operator==(const DevIno&) const = default;
    };
    struct DevInoHash {
        size_t operator()(const DevIno& k) const {
            return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev);
        }
    };

    static FoundFile found(Cand c) {
        FoundFile ff;
        ff.Name = pathName(c.path);
        ff.Folder = shortFolder(pathFolder(c.path));
        ff.Path = std::move(c.path);
        ff.Modified = c.modified;
        ff.Size = c.size;
        ff.ByName = c.byName;
        return ff;
    }

    std::vector<std::string> words_;
    FindBudget budget_;
    Ctx ctx_;
    CancelFn cancel_;
    size_t visited_ = 0;
    bool stopped_ = false;
    std::unordered_set<DevIno, DevInoHash> seen_;
    std::vector<Cand> hits_, candidates_;
    std::vector<std::string> candidatePaths_;
    PdfBatch pdfs_;  // one helper reads every PDF of the content phase
};

bool trimmedRune(char32_t c) {
    switch (c) {
    case '"':
    case '\'':
    case U'\u201C':
    case U'\u201D':
    case '.':
    case ',':
    case ';':
    case ':':
    case '(':
    case ')':
    case '[':
    case ']': return true;
    default: return false;
    }
}

std::string_view trimPunct(std::string_view w) {
    while (!w.empty()) {
        size_t i = 0;
        if (!trimmedRune(decodeRune(w, i))) break;
        w.remove_prefix(i);
    }
    while (!w.empty()) {
        size_t j = w.size() - 1;
        while (j > 0 && (static_cast<unsigned char>(w[j]) & 0xC0) == 0x80 && w.size() - j < 4) j--;
        size_t k = j;
        char32_t c = decodeRune(w, k);
        if (k != w.size() || !trimmedRune(c)) break;
        w.remove_suffix(w.size() - j);
    }
    return w;
}

}  // namespace

const FinderTables& finderTables() {
    static const FinderTables* t = new FinderTables();  // never freed: shared for the program's whole life
    return *t;
}

std::vector<std::string> queryWords(std::string_view query) {
    static constexpr std::string_view prefixes[] = {"ช่วย", "ค้นหา", "หา", "ไฟล์", "เอกสาร"};
    static constexpr std::string_view fillers[] = {"a",  "the", "file", "find", "files", "หา",
                                                   "ใน", "ของ", "ที่",    "ไฟล์",  "ค้นหา",  "เครื่อง"};
    std::string q = lowerSimple(query);
    std::vector<std::string> out;
    std::string_view s = q;
    size_t i = 0;
    while (i < s.size()) {
        // Skip white space, then take the run up to the next.
        size_t start = i;
        size_t k = i;
        if (isSpaceRune(decodeRune(s, k))) {
            i = k;
            continue;
        }
        size_t end = start;
        while (end < s.size()) {
            size_t n = end;
            if (isSpaceRune(decodeRune(s, n))) break;
            end = n;
        }
        i = end;
        std::string_view w = trimPunct(s.substr(start, end - start));
        for (auto p : prefixes)
            if (w.starts_with(p)) w.remove_prefix(p.size());
        if (w.empty() || std::find(std::begin(fillers), std::end(fillers), w) != std::end(fillers)) continue;
        out.emplace_back(w);
    }
    return out;
}

bool hasAllWords(std::string_view text, const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (text.find(w) == std::string_view::npos) return false;
    return true;
}

std::string shortFolder(std::string_view path) {
    std::string home = homeDir();
    // Only at a folder boundary: with home /home/ann, /home/annie is not under it.
    if (home.empty() || !path.starts_with(home)) return std::string(path);
    if (path.size() > home.size() && !isPathSep(path[home.size()]) && !isPathSep(home.back())) return std::string(path);
    return "~" + std::string(path.substr(home.size()));
}

std::string userFolder(std::string_view name) {
    std::string home = homeDir();
    if (home.empty()) return "";
    std::vector<std::string> candidates;
    if (name == "Desktop")
        for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
            if (std::string root = envVar(v); !root.empty()) candidates.push_back(joinPath(root, "Desktop"));
    candidates.push_back(joinPath(home, name));
    for (auto& c : candidates)
        if (isFolder(c)) return c;
    return "";
}

std::vector<std::string> findRoots() {
    std::string home = homeDir();
    if (home.empty()) return {};
    std::vector<std::string> offered;
    offered.push_back(docsDir());
    offered.push_back(xdgFolder(home, "XDG_DESKTOP_DIR", "Desktop"));
    offered.push_back(xdgFolder(home, "XDG_DOCUMENTS_DIR", "Documents"));
    offered.push_back(xdgFolder(home, "XDG_DOWNLOAD_DIR", "Downloads"));
    for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) offered.push_back(envVar(v));
    if (walk::Folder* d = walk::openFolder(nullptr, home, true)) {
        std::vector<walk::Entry> names = walk::listFolder(d);
        walk::closeFolder(d);
        for (const auto& e : names)
            if (cloudFolderName(lowerName(e.name))) offered.push_back(joinPath(home, e.name));
    }
    offered.push_back(xdgFolder(home, "XDG_PICTURES_DIR", "Pictures"));
    offered.push_back(xdgFolder(home, "XDG_VIDEOS_DIR", "Videos"));
    offered.push_back(xdgFolder(home, "XDG_MUSIC_DIR", "Music"));

    std::vector<std::string> roots;
    std::unordered_set<std::string> keys;
    for (auto& p : offered) {
        if (p.empty() || !isFolder(p)) continue;
        if (!keys.insert(lowerName(cleanPath(p))).second) continue;
        roots.push_back(std::move(p));
    }
    return roots;
}

std::vector<FoundFile> findFilesIn(const Ctx& ctx, const std::vector<std::string>& roots, std::string_view query,
                                   int limit, const FindBudget& budget) {
    if (limit <= 0) return {};
    auto words = queryWords(query);
    if (words.empty() || roots.empty()) return {};
    Search s(ctx, std::move(words), budget);
    return s.run(roots, size_t(limit));
}

std::vector<FoundFile> findFiles(const Ctx& ctx, std::string_view query, int limit) {
    if (limit <= 0 || queryWords(query).empty()) return {};
    return findFilesIn(ctx, findRoots(), query, limit);
}

}  // namespace tess
