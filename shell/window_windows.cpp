// The window, the default opener, the error box and the installer start on Windows: Edge or Chrome in
// app mode, rundll32's URL handler, MessageBoxW and a detached installer process.
#include "os/device.h"
#include "os/paths.h"
#include "os/win32.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace tess {

OpenerVar windowOpener{openAppWindow};
OpenerVar externalOpener{openExternal};

std::string findBrowser() {
    const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
    std::vector<std::string> candidates;
    candidates.push_back(regString(RegRoot::LocalMachine, appPaths + "msedge.exe", ""));
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
        if (auto base = winEnv(var); !base.empty())
            candidates.push_back(winJoin(base, "Microsoft\\Edge\\Application\\msedge.exe"));
    candidates.push_back(regString(RegRoot::LocalMachine, appPaths + "chrome.exe", ""));
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"})
        if (auto base = winEnv(var); !base.empty())
            candidates.push_back(winJoin(base, "Google\\Chrome\\Application\\chrome.exe"));
    for (auto& c : candidates)
        if (isExistingFile(c)) return c;
    return "";
}

Status openAppWindow(const std::string& url) {
    auto browser = findBrowser();
    if (!browser.empty()) {
        auto profile = winJoin(dataDir(), "window");
        // The data folder is the user's own; a folder that is already there is kept with its cookies.
        ::CreateDirectoryW(widen(profile).c_str(), nullptr);
        if (startAndRelease({browser, "--app=" + url, "--user-data-dir=" + profile, "--no-first-run",
                             "--no-default-browser-check", "--disable-features=Translate", "--window-size=1280,860"}))
            return {};
    }
    return openExternal(url);
}

Status openExternal(const std::string& target) {
    auto rundll = winJoin(winJoin(winEnv("SystemRoot"), "System32"), "rundll32.exe");
    StartOptions o;
    o.creationFlags = CREATE_NO_WINDOW;
    o.hideWindow = true;
    return startAndRelease({rundll, "url.dll,FileProtocolHandler", target}, o);
}

void fatalBox(const std::string& text) {
    ::MessageBoxW(nullptr, widen(text).c_str(), L"Tessarine AI", MB_ICONERROR | MB_OK);
}

std::string runInstaller(const std::string& path) {
    if (path.empty()) return L("There is no update to install.", "ไม่มีรุ่นใหม่ให้ติดตั้ง");
    StartOptions o;
    o.creationFlags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    auto r = startAndRelease({path, "/S", "/RELAUNCH=1"}, o);
    if (!r) return L("The update could not be started: ", "เริ่มการอัปเดตไม่ได้: ") + r.error().text;
    return "";
}

}  // namespace tess
