// Finding files on this PC by name and, when those are too few, by content, within fixed budgets
// of time, visited entries and content reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tess {

// One file found on this PC; kept only in memory (results and F handles).
struct FoundFile {
    std::string Path;    // as reached by the walk: the root joined with the path below it
    std::string Name;    // as stored on disk
    std::string Folder;  // shortFolder of the parent folder, for display
    std::chrono::system_clock::time_point Modified;
    int64_t Size = 0;
    bool ByName = false;  // false: found by its text
};

// Tables of the finder, built once on first use and shared read-only; main touches them at start-up.
struct FinderTables {
    // Folder names (lower case) the walk never enters.
    std::set<std::string, std::less<>> skippedFolders{"appdata",
                                                      "application data",
                                                      "local settings",
                                                      "node_modules",
                                                      "library",
                                                      "$recycle.bin",
                                                      "system volume information",
                                                      "windows",
                                                      "program files",
                                                      "program files (x86)",
                                                      "programdata",
                                                      "__pycache__",
                                                      "vendor",
                                                      "target",
                                                      "build",
                                                      "dist",
                                                      "venv",
                                                      "site-packages",
                                                      "cache",
                                                      "caches"};
    // Extensions (lower case, no dot) whose text may be searched.
    std::set<std::string, std::less<>> contentExtensions{"txt", "md",   "csv",  "docx", "xlsx",
                                                         "pdf", "json", "html", "htm"};
};
const FinderTables& finderTables();

// The budgets of one search.
struct FindBudget {
    std::chrono::milliseconds time{8000};  // both phases together
    size_t entries = 250000;               // visited entries
    size_t textReads = 300;                // candidates whose text is read
};

// findFilesIn over findRoots().
std::vector<FoundFile> findFiles(const Ctx& ctx, std::string_view query, int limit);
// The folders to search, in order: the documents folder, Desktop, Documents, Downloads, the OneDrive
// folders named by the environment, cloud-sync folders in the home folder, Pictures, Videos, Music.
std::vector<std::string> findRoots();
// Name hits first, then text hits, each newest first; at most limit files.
std::vector<FoundFile> findFilesIn(const Ctx& ctx, const std::vector<std::string>& roots, std::string_view query,
                                   int limit, const FindBudget& budget = {});

// The search words of a request: lower case, punctuation trimmed, Thai request prefixes and
// filler words dropped.
std::vector<std::string> queryWords(std::string_view query);
// Every word occurs in text (byte-exact); true for no words.
bool hasAllWords(std::string_view text, const std::vector<std::string>& words);
// The path with the home folder shown as "~", else unchanged.
std::string shortFolder(std::string_view path);
// "Desktop" or "Downloads" of this user: the first existing folder of the OneDrive Desktops named by
// the environment (Desktop only) and the home folder's own; "" when there is none.
std::string userFolder(std::string_view name);

}  // namespace tess
