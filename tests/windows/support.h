// Test helpers for the Windows layers: temporary folders, the argv-printing child, registry clean-up.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tess::wintest {

// The stand-in language switch (the settings store is not part of this build).
void setThai(bool on);

// A fresh folder under the user's temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Makes the folders of rel (backslash-separated) below this folder; gives the full path.
    std::string mkdirs(const std::string& rel) const;
    // Copies the argv-printing child to rel; gives the full path.
    std::string placeChild(const std::string& rel) const;

private:
    std::string path_;
};

// The folder of the running test program.
std::string programDir();
std::string childPath();

std::string readWhole(const std::string& path);
bool writeWhole(const std::string& path, const std::string& bytes);

// Waits until the child has written its argument log (it renames a finished file into place).
// Gives the arguments after the program name, or nothing when no log came within the bound.
std::vector<std::string> awaitArgs(const std::string& log);
// The program name the child saw (its first line).
std::string loggedProgram(const std::string& log);

// Sets or, for nullptr, removes a variable of this process's environment.
void setEnv(const char* name, const char* value);

// Links made for real, each false when this system made none. Debian's Wine 8 makes neither of the
// first two: FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED, and CreateSymbolicLinkW reports
// success and makes nothing.
bool makeJunction(const std::string& link, const std::string& folder);
bool makeSymlink(const std::string& link, const std::string& target, bool folder);
// Under Wine: a symbolic link made on the Unix side ("ln -s"), which Wine shows as a reparse point
// whose tag cannot be read (a link to a file it shows as the file). False elsewhere.
bool makeUnixLink(const std::string& link, const std::string& target);
// Removes a link made by makeUnixLink ("rm"), which Wine itself cannot remove.
void removeUnixLink(const std::string& link);

}  // namespace tess::wintest
