/*
 * Checks which browser executable two lookups choose when several candidates compete. Each case
 * builds a folder tree in a temporary directory, points the program folder variables into it, adds
 * App Paths registry entries where needed, and compares the path returned with the one expected.
 * findBrowser is expected to prefer Edge and fall back to Chrome, while browserLookup is expected
 * to answer with Chrome or with nothing. The registry outlives a test, so the fixture clears the
 * entries before and after each one, and the table test clears them again for every row.
 */
#include <gtest/gtest.h>

#include "os/device.h"
#include "os/win32.h"
#include "shell/window.h"
#include "support.h"
#include "web/browser.h"

namespace tess {
namespace {

using wintest::TempDir;

const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
const char* const folderVars[] = {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"};

// Deletes the entries of both browsers in both hives, whoever wrote them. The results are ignored
// because a key that does not exist is the usual case. The 64-bit view must match the one
// setAppPath writes to, or entries would survive.
void clearAppPaths() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        for (const char* exe : {"msedge.exe", "chrome.exe"})
            ::RegDeleteKeyExW(root, widen(appPaths + exe).c_str(), KEY_WOW64_64KEY, 0);
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
// without the entry.
void setAppPath(HKEY root, const std::string& exe, const std::string& target) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, widen(appPaths + exe).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The path goes into the key's unnamed default value. The size is in bytes and includes the
    // ending NUL: a path of 20 characters is stored as (20 + 1) * 2 = 42 bytes.
    auto w = widen(target);
    ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * 2));
    ::RegCloseKey(k);
}

// Program folders under a temporary folder, named by the environment as Windows names them.
class WineBrowser : public testing::Test {
protected:
    void SetUp() override {
        clearAppPaths();
        for (auto* v : folderVars) wintest::setEnv(v, nullptr);
    }
    void TearDown() override { clearAppPaths(); }
    // Any name other than the two ProgramFiles ones gets the LOCALAPPDATA path, even an empty one,
    // so callers must handle "" themselves.
    std::string folder(const char* var) const {
        return std::string(var) == "ProgramFiles"        ? "Program Files"
               : std::string(var) == "ProgramFiles(x86)" ? "Program Files (x86)"
                                                         : "Users\\me\\AppData\\Local";
    }
    // All three folders are created even when a case leaves some empty, so every variable points
    // inside the temporary directory.
    void nameFolders(const TempDir& dir) const {
        for (auto* v : folderVars) wintest::setEnv(v, dir.mkdirs(folder(v)).c_str());
    }
};

const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";

struct Layout {
    const char* what;
    std::vector<std::pair<const char*, std::string>> files;     // folder variable, path below it
    std::vector<std::pair<const char*, std::string>> folders;   // a folder with a candidate's name
    std::vector<std::pair<std::string, std::string>> registry;  // App Paths entry of HKLM, path below the temp folder
    // An empty wantVar with a non-empty want means a path directly below the temporary folder, as
    // for a browser found through the registry.
    std::string wantVar, want;                                  // "" for no browser
};

// A row with two candidates shows which comes first. For instance, Edge in LOCALAPPDATA beats
// Chrome's registry entry, so an Edge folder is tried before Chrome's entry.
TEST_F(WineBrowser, FindBrowserTakesTheFirstCandidateInTheWindowOrder) {
    const Layout layouts[] = {
        {"only Chrome in ProgramFiles", {{"ProgramFiles", chrome}}, {}, {}, "ProgramFiles", chrome},
        {"Edge in x86 beats Chrome",
         {{"ProgramFiles(x86)", edge}, {"ProgramFiles", chrome}},
         {},
         {},
         "ProgramFiles(x86)",
         edge},
        {"Edge: x86, then ProgramFiles, then LOCALAPPDATA",
         {{"ProgramFiles", edge}, {"LOCALAPPDATA", edge}},
         {},
         {},
         "ProgramFiles",
         edge},
        {"Chrome: ProgramFiles before x86",
         {{"ProgramFiles(x86)", chrome}, {"ProgramFiles", chrome}},
         {},
         {},
         "ProgramFiles",
         chrome},
        {"Chrome in LOCALAPPDATA", {{"LOCALAPPDATA", chrome}}, {}, {}, "LOCALAPPDATA", chrome},
        {"a folder named like Edge is skipped",
         {{"ProgramFiles", chrome}},
         {{"ProgramFiles(x86)", edge}},
         {},
         "ProgramFiles",
         chrome},
        {"Edge's registry entry first",
         {{"ProgramFiles(x86)", edge}, {"", "Custom Edge\\msedge.exe"}},
         {},
         {{"msedge.exe", "Custom Edge\\msedge.exe"}},
         "",
         "Custom Edge\\msedge.exe"},
        {"an entry to a missing file is skipped",
         {{"ProgramFiles", edge}},
         {},
         {{"msedge.exe", "Gone\\msedge.exe"}},
         "ProgramFiles",
         edge},
        {"Chrome's registry entry after Edge's folders",
         {{"LOCALAPPDATA", edge}, {"", "Chromey\\chrome.exe"}},
         {},
         {{"chrome.exe", "Chromey\\chrome.exe"}},
         "LOCALAPPDATA",
         edge},
        {"Chrome's registry entry before Chrome's folders",
         {{"ProgramFiles", chrome}, {"", "Chromey\\chrome.exe"}},
         {},
         {{"chrome.exe", "Chromey\\chrome.exe"}},
         "",
         "Chromey\\chrome.exe"},
        {"nothing installed", {}, {{"ProgramFiles", chrome}}, {}, "", ""},
    };
    for (auto& l : layouts) {
        // SetUp runs once for the whole table, so without this an entry from one row would still
        // be there in the next.
        clearAppPaths();
        TempDir dir{"layout"};
        nameFolders(dir);
        auto place = [&](const char* var, const std::string& rel) {
            return std::string(var).empty() ? rel : winJoin(folder(var), rel);
        };
        for (auto& [var, rel] : l.files) dir.placeChild(place(var, rel));
        // Makes a directory whose own name is msedge.exe or chrome.exe, which a check for mere
        // existence would accept as a browser.
        for (auto& [var, rel] : l.folders) dir.mkdirs(place(var, rel));
        for (auto& [exe, rel] : l.registry) setAppPath(HKEY_LOCAL_MACHINE, exe, winJoin(dir.path(), rel));
        // An empty want must stay empty; joined to the temporary folder it would no longer mean
        // that no browser is expected.
        std::string want = l.want.empty() ? "" : winJoin(dir.path(), place(l.wantVar.c_str(), l.want));
        EXPECT_EQ(findBrowser(), want) << l.what;
    }
}

TEST_F(WineBrowser, DrivenBrowserLookupPrefersChrome) {
    TempDir dir{"lookup"};
    nameFolders(dir);
    // Edge alone: the lookup leaves the choice to findBrowser.
    dir.placeChild(winJoin(folder("ProgramFiles(x86)"), edge));
    EXPECT_EQ(browserLookup(), "");
    // Finding Edge here shows that the empty answer above is a choice and not a mistake in the
    // setup.
    EXPECT_EQ(findBrowser(), winJoin(dir.path(), winJoin(folder("ProgramFiles(x86)"), edge)));

    // From here candidates are added and none removed, weakest first, so each new valid one has to
    // win over all those already in place.
    auto local = dir.placeChild(winJoin(folder("LOCALAPPDATA"), chrome));
    EXPECT_EQ(browserLookup(), local);
    auto pf = dir.placeChild(winJoin(folder("ProgramFiles"), chrome));
    EXPECT_EQ(browserLookup(), pf) << "ProgramFiles before LOCALAPPDATA";
    EXPECT_NE(findBrowser(), pf) << "the window still prefers Edge";

    auto user = dir.placeChild("User Chrome\\chrome.exe");
    setAppPath(HKEY_CURRENT_USER, "chrome.exe", user);
    EXPECT_EQ(browserLookup(), user) << "the registry before the folders";
    // The user's entry must still win here, so a dead machine entry may not end the registry
    // search.
    setAppPath(HKEY_LOCAL_MACHINE, "chrome.exe", winJoin(dir.path(), "Missing\\chrome.exe"));
    EXPECT_EQ(browserLookup(), user) << "a machine entry to a missing file is skipped";
    auto machine = dir.placeChild("Machine Chrome\\chrome.exe");
    // Replaces the dead path in the same key, so only the existence of the target differs from the
    // step before.
    setAppPath(HKEY_LOCAL_MACHINE, "chrome.exe", machine);
    EXPECT_EQ(browserLookup(), machine) << "the machine's entry before the user's";
}

}  // namespace
}  // namespace tess
