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

}  // namespace tess::wintest
