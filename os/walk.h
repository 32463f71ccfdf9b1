// The system calls of the file walk: a folder opened once and listed, its entries looked at without
// following links, and its handle given back early when the walk is deep.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tess::walk {

enum class Kind : unsigned char { Unknown, Dir, File, Other };  // Unknown: ask entryFacts

struct Entry {
    std::string name;
    Kind kind;
};

struct Facts {
    Kind kind = Kind::Other;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    uint64_t dev = 0, ino = 0;  // the file's identity, whatever name reached it
};

struct Folder;

// The folder name inside at (at null: name is a path). A final link is followed only when follow;
// null when it cannot be opened or is no folder.
Folder* openFolder(const Folder* at, const std::string& name, bool follow);
void closeFolder(Folder* f);
// The entries without "." and "..", sorted by name (bytes).
std::vector<Entry> listFolder(Folder* f);
// The entry name inside at (at null: name is a path), a link itself rather than its target.
bool entryFacts(const Folder* at, const std::string& name, Facts& out);

}  // namespace tess::walk
