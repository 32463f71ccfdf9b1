/*
 * Starts other programs on behalf of the front end: a browser in app mode, the desktop's default
 * opener, an error dialog and an installer. openAppWindow takes the browser that findBrowser picks
 * and hands the address to openExternal when none is found or the start fails. windowOpener and
 * externalOpener begin as these two functions and can be swapped later. Failures come back as a
 * Status or as a message to show, except in fatalBox, which returns nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/strutil.h"
#include "os/device.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace tess {

// Both are built during static initialisation, so a static initialiser in another source file must
// not call them: the order between files is not fixed.
OpenerVar windowOpener{openAppWindow};
OpenerVar externalOpener{openExternal};

namespace {

// stat follows symbolic links, so a link to a program counts as the program. An empty path gives
// false, which lets findBrowser list lookups that found nothing.
bool isFile(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string onPath(const std::string& name) {
    for (auto& dir : split(envVar("PATH"), ":")) {
        // A shell reads an empty PATH entry as the current folder; here it is skipped, so a
        // program that happens to lie there is not picked.
        if (dir.empty()) continue;
        auto p = joinPath(dir, name);
        if (isFile(p)) return p;
    }
    return "";
}

}  // namespace

std::string findBrowser() {
    std::vector<std::string> candidates;
    const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
    candidates.push_back(regString(RegRoot::LocalMachine, appPaths + "msedge.exe", ""));
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
        if (auto base = envVar(var); !base.empty())
            candidates.push_back(base + "/Microsoft/Edge/Application/msedge.exe");
    candidates.push_back(regString(RegRoot::LocalMachine, appPaths + "chrome.exe", ""));
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"})
        if (auto base = envVar(var); !base.empty())
            candidates.push_back(base + "/Google/Chrome/Application/chrome.exe");
    // The same preference among the browsers a Linux desktop has: Edge, Chrome, then Chromium.
    for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                             "chromium", "chromium-browser"})
        candidates.push_back(onPath(name));
    for (const char* p : {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome", "/usr/bin/chromium",
                          "/usr/bin/chromium-browser", "/snap/bin/chromium"})
        candidates.push_back(p);
    // The order of the list is the preference, so a new candidate belongs at its rank, not simply
    // at the end.
    for (auto& c : candidates)
        if (isFile(c)) return c;
    return "";
}

Status openAppWindow(const std::string& url) {
    auto browser = findBrowser();
    if (!browser.empty()) {
        // With a profile folder of its own Chromium opens a separate instance instead of passing
        // the address to a browser the user already runs.
        auto profile = joinPath(dataDir(), "window");
        makeDirs(profile, 0700);
        std::vector<std::string> argv = {browser,
                                         "--app=" + url,
                                         "--user-data-dir=" + profile,
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-features=Translate",
                                         "--window-size=1280,860"};
        // Chromium refuses to run as root without this.
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        if (spawnDetached(argv)) return {};
    }
    return openExternal(url);
}

Status openExternal(const std::string& target) {
    auto r = spawnDetached({"xdg-open", target});
    if (!r) return fail(r.error());
    return {};
}

void fatalBox(const std::string& text) {
    // The text goes to standard error and is flushed before the display is looked at, so it is out
    // even when no dialog can follow.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (envVar("DISPLAY").empty()) return;
    runCapture(Context::background(), {"xmessage", "-center", "-title", "Tessarine AI", "-buttons", "OK:0", text});
}

std::string runInstaller(const std::string& path) {
    // Updater::Staged gives "" unless an installer is ready, so an empty path is the ordinary case
    // of nothing to install.
    if (path.empty()) return L("There is no update to install.", "ไม่มีรุ่นใหม่ให้ติดตั้ง");
    ::chmod(path.c_str(), 0700);  // staged 0600; it has passed its digest check by now
    SpawnOptions o;
    o.newSession = true;
    auto r = spawnDetached({path, "/S", "/RELAUNCH=1"}, o);
    if (!r) return L("The update could not be started: ", "เริ่มการอัปเดตไม่ได้: ") + r.error().text;
    return "";
}

}  // namespace tess
