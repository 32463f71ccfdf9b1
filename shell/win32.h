// Helpers that only the Windows layers use: text is UTF-8 everywhere in the program and UTF-16 only
// at the system's API, and processes are started from an argument vector quoted the way Windows
// programs split their command line.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/error.h"

namespace tess {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The variable from the process's UTF-16 environment, "" when unset.
std::string winEnv(const char* name);

// base and rest joined with one backslash.
std::string winJoin(std::string base, std::string_view rest);

// True when the path names something that exists and is not a folder.
bool isExistingFile(const std::string& path);

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
std::string quoteArg(std::string_view arg);
// The command line of a program and its arguments: the program path in quotes when it needs them
// (its own parsing knows no backslash escapes), then each argument quoted as above.
std::string commandLine(const std::vector<std::string>& argv);

// The reparse tag of an open handle, 0 when it is none or cannot be read (shell/reparse_windows.cpp;
// shell/reparse.h decides what a tag makes of a name).
DWORD reparseTag(HANDLE h);
// The same of a name itself: a final link is looked at, not followed.
DWORD reparseTagOfPath(const std::wstring& path);
// CreateFileW with every sharing mode, never through a final symbolic link or junction: a link there
// fails with ERROR_CANT_RESOLVE_FILENAME. Any other reparse point is opened through its filter, so a
// cloud file's placeholder reads as the file. flags are CreateFileW's flags and attributes.
HANDLE openNoFollow(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags,
                    SECURITY_ATTRIBUTES* sa = nullptr);

// The system's text for an error code, without the trailing line break.
std::string systemErrorText(DWORD code);

// The folder every started program runs in: the user's profile folder (USERPROFILE, else the
// account's), never the program's own, which a browser left open would keep busy and an uninstall
// could not remove. "" when neither names a folder: the child then gets ours.
std::wstring startFolder();

struct StartOptions {
    DWORD creationFlags = 0;
    bool hideWindow = false;
};

// Starts argv[0] (an exact path, never searched for) with the quoted command line in startFolder()
// and releases the process and thread handles at once; the program is never waited for.
Status startAndRelease(const std::vector<std::string>& argv, const StartOptions& o = {});

}  // namespace tess
