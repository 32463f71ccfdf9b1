/*
 * Locates an installed Chrome by gathering paths from the registry and then from standard install
 * folders, and returns the first that exists on disk, or "" when none does.
 */
#include "shell/device.h"
#include "shell/win32.h"
#include "web/browser.h"

namespace tess {

std::string browserLookup() {
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
    std::vector<std::string> candidates;
    // Candidates keep this order, so a machine-wide registration wins over the user's own.
    for (auto root : {RegRoot::LocalMachine, RegRoot::CurrentUser})
        if (auto p = regString(root, key, ""); !p.empty()) candidates.push_back(p);
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        if (auto base = winEnv(var); !base.empty())
            candidates.push_back(winJoin(base, "Google\\Chrome\\Application\\chrome.exe"));
    }
    for (auto& c : candidates)
        if (isExistingFile(c)) return c;
    return "";
}

std::vector<std::string> browserPlatformArgs() { return {}; }

}  // namespace tess
