// Where the program keeps its data and the user's documents, identifiers and tokens,
// whole-file JSON storage, and file names made safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/error.h"
#include "shell/json.h"

namespace tess {

// The value of an environment variable, "" when unset.
std::string envVar(const char* name);

// The data folder, made (0700) on every call. A development build honours TESSARINE_DATA_DIR.
std::string dataDir();
// The documents folder, made (0755) on every call. TESSARINE_DOCS_DIR replaces it in every build.
std::string docsDir();
// The same folder's name, without making it.
std::string docsDirName();
// "uploads" in the data folder, made (0700) on every call.
std::string uploadsDir();
// The user's home folder ($HOME, else the password database).
std::string homeDir();

// How the system spells a path: Windows takes "\" and "/" alike and writes "\"; elsewhere "/" alone
// separates. Every path the program builds is joined in its system's style; the style is a parameter
// so that both are tested on either system.
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif
inline constexpr char kPathSep = kPathStyle == PathStyle::Windows ? '\\' : '/';
constexpr bool isPathSep(char c, PathStyle style = kPathStyle) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}
// a and b joined by one separator, none doubled at the join; in the Windows style every "/" of the
// result is written "\".
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kPathStyle);
// The last element of a path, after its last separator; the whole path when it has none.
std::string pathName(std::string_view path, PathStyle style = kPathStyle);
// The folder that holds a path's last element: "." when the path has no separator, and a root ("/",
// "\", "C:\") kept whole.
std::string pathFolder(std::string_view path, PathStyle style = kPathStyle);
// The path with repeated separators and "." and ".." elements taken out by its letters alone, without
// a trailing separator; "." for the empty path. In the Windows style a drive ("C:") or the two
// separators of a network path stay at its start, and the separators are written "\".
std::string cleanPath(std::string_view path, PathStyle style = kPathStyle);
// Makes a folder and its parents with the given mode; failures are left to later writes.
void makeDirs(const std::string& path, unsigned mode);

// n random bytes in URL-safe base64 without padding. A failing random source ends the program.
std::string randomToken(size_t n);
// 16 random bytes as lower-case hex in 8-4-4-4-12 groups.
std::string newID();
void randomBytes(void* buf, size_t n);

// Writes a temporary file of a unique name beside path (made exclusively, mode set on the open file,
// flushed), renames it over path, flushes the folder. On any failure the temporary file is removed.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);
// The same for bytes given in parts, written one after another (a large file need not be joined first).
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, unsigned mode);
// The same rename over path, without waiting for the disk: for a file that only describes the running
// process (its port, its launch address), which readers must never see half written but which means
// nothing after a crash. Waiting for its two flushes held up the start.
[[nodiscard]] Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode);
// Opens a regular file for reading: a final link is not followed and a FIFO or device does not
// block the open; anything else is refused. -1 with err set on failure.
int openRegularFile(const std::string& path, int& err);
// The whole file, read without following a final link; at most maxBytes when given.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);
// "open x: no such file or directory": the file system's own error in the usual short form.
std::string fsError(std::string_view op, std::string_view path, int err);

// A JSON file read whole; false when it is missing, cannot be read or does not decode. A store's
// own file is read with loadStoreFile instead.
bool loadJSON(const std::string& path, Json& out);
[[nodiscard]] Status saveJSON(const std::string& path, const Json& v);

// Moves a store's file that is there but cannot be read whole out of the store's way, to
// "<path>.unreadable-<UTC time>" ("-2", "-3" ... added when that name is taken). It never replaces
// another file and the program never deletes it, so the store may start empty and its next save
// does not destroy what it could not read. Gives the new name.
Result<std::string> setAsideUnreadable(const std::string& path);

// A store's hold on its file: set by its load, asked by each of its saves. A file that is there but
// was not read, and is not set aside (the move failed: a name taken, a read-only folder, a file held
// by another program; or the read failed for a reason that says nothing about the file), is kept as
// it is: every save of the store fails with the user's sentence until a later start reads the file
// or moves it aside, so a store that started without it never replaces it.
class StoreGuard {
public:
    // ok, or the sentence in the user's language (picked with L) while the file is kept.
    [[nodiscard]] Status check() const;
    // The same in the language given ("en" or another), for a save made under the settings' own lock.
    [[nodiscard]] Status check(std::string_view lang) const;
    bool keeping() const { return !kept_.empty(); }
    // What a store tells the user of a save that failed: the kept file's sentence, else its own text.
    std::string failedText(std::string own) const;

    // For the loads: the file at path did not read for a reason of its own (damaged, cut short,
    // another user's): set aside, or kept when that fails.
    void setAside(const std::string& path);
    // The file at path could not be read for a passing reason: kept, never set aside.
    void keep(const std::string& path) { kept_ = path; }
    // Opening or reading the file at path failed with err: nothing when it is not there, kept for a
    // passing reason, set aside otherwise.
    void readFailed(const std::string& path, int err);

private:
    std::string kept_;
};

// Whether a failed open or read says nothing about the file: no descriptor or memory left, an
// interrupted call, the file held or locked by another program (EBUSY from the Windows layer).
bool passingError(int err);
// Runs attempt, which gives 0 or an error number, again after a short pause while it fails for a
// passing reason: five tries in about 0.4 s. Gives the last attempt's result.
int tryPassing(const std::function<int()>& attempt);
// openRegularFile for a store's load, tried so.
int openStoreFile(const std::string& path, int& err);
// Removes what a save of the file at path left behind when the program was killed: the temporary
// files writeFileAtomic makes beside it ("<name>.tmp-" and 8 characters of the token alphabet),
// regular files only. Every other file is left alone.
void removeLeftoverTemps(const std::string& path);

// What a store's file holds at its top level; null (what an emptied store may write) counts as none.
enum class StoreTop { Array, Object };
enum class StoreFile { Plain, Protected };

// Every store's load: the whole file, unprotected for a protected file, decoded as JSON with the
// given top level, after the file's leftover temporary files are removed. False when the file is
// missing, and when it is there but does not read so (cannot be opened or read, is cut short, is not
// JSON of that shape, or is another user's protected file, or memory ran out); guard then tells the
// store's saves whether they may replace it (see StoreGuard).
bool loadStoreFile(const std::string& path, Json& out, StoreTop top, StoreFile kind, StoreGuard& guard);

// Records: Json toJson(const T&) and void readJson(JsonReader&, T&) found by argument lookup.
template <class T>
bool loadJSON(const std::string& path, T& v) {
    Json j;
    if (!loadJSON(path, j)) return false;
    JsonReader r(j);
    readJson(r, v);
    return r.ok();
}
template <class T>
[[nodiscard]] Status saveJSON(const std::string& path, const T& v) {
    return saveJSON(path, Json(toJson(v)));
}

// Removes upload folders last changed more than 7 days ago.
void cleanUploads();
// A file name safe for Windows: last path element, reserved characters to "-", at most 120 characters.
std::string safeName(std::string_view name);

std::string instancePath();

}  // namespace tess
