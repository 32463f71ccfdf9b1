/*
 * Starts a small recording child in place of the browser, the default opener and the installer,
 * then compares what it logged with what was asked for. A test lays out a temporary folder tree,
 * places the child under the file name the launcher looks for, makes the call and reads the log
 * back through awaitArgs. The child learns its log paths from environment variables, so these must
 * be set before the start. The first suite checks quoting through startAndRelease directly; the
 * WineOpeners tests go through the launch functions and share a fixture that redirects the system
 * folders.
 */
#include <gtest/gtest.h>

#include <functional>

#include "os/win32.h"
#include "shell/window.h"
#include "support.h"

namespace tess {
namespace {

using wintest::TempDir;

// Each case starts the argv-printing child through the quoting and compares what it received.
TEST(WineCommandLine, ArgumentsArriveUnchanged) {
    TempDir dir{"argv"};
    const std::vector<std::string> cases = {
        "plain",
        "",
        "two words",
        "tab\there",
        "say \"hi\"",
        "\"",
        "C:\\dir with space\\",
        "C:\\no\\space\\",
        "a\\\\b",
        "a\\\"b",
        "ends\\\\\"",
        "\\\\server\\share\\x y",
        "ภาษาไทย และ English",
        "line\nbreak",
        "--app=http://127.0.0.1:47816/launch?k=a&b=\"c d\"",
    };
    // The program's own path has spaces and Thai letters too, so each case also tests the quoting
    // and widening of the first word.
    auto program = dir.placeChild("dir with space\\โปรแกรม\\child.exe");
    int n = 0;
    for (auto& arg : cases) {
        // A new log per case (log1, log2 and so on) keeps awaitArgs from reading an earlier case's
        // arguments.
        auto log = winJoin(dir.path(), "log" + std::to_string(++n));
        wintest::setEnv("TESS_ARGV_LOG", log.c_str());
        ASSERT_TRUE(startAndRelease({program, arg, "after"})) << arg;
        EXPECT_EQ(wintest::awaitArgs(log), (std::vector<std::string>{arg, "after"}))
            << "[" << arg << "] as " << commandLine({program, arg});
        EXPECT_EQ(wintest::loggedProgram(log), program);
    }
}

TEST(WineCommandLine, StartsOnlyTheExactProgram) {
    TempDir dir{"exact"};
    // A program named like the first word of the path must never be the one started.
    dir.placeChild("My.exe");
    // Given this path unquoted, CreateProcess would try the part before the space, which is the
    // My.exe placed above, and the start would succeed.
    auto r = startAndRelease({winJoin(dir.path(), "My Tools\\missing.exe"), "x"});
    EXPECT_FALSE(r);
}

class WineOpeners : public testing::Test {
protected:
    void SetUp() override {
        // Clearing these hides a browser installed on the machine; a test that wants one sets
        // ProgramFiles to its own folder.
        for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) wintest::setEnv(v, nullptr);
        // The folder starts out empty, so the default opener has a rundll32.exe to start only if
        // the test places one.
        wintest::setEnv("SystemRoot", dir.mkdirs("Windows").c_str());
        wintest::setEnv("TESSARINE_DATA_DIR", dir.mkdirs("Roaming\\Tessarine AI").c_str());
        wintest::setEnv("TESS_ARGV_LOG", log.c_str());
        wintest::setThai(false);
    }
    void TearDown() override {
        wintest::setThai(false);
        // SetUp does not touch USERPROFILE or TESS_CWD_LOG, so a test's changes to them would
        // reach the next test if they were not undone here.
        wintest::setEnv("USERPROFILE", profile.empty() ? nullptr : profile.c_str());
        wintest::setEnv("TESS_CWD_LOG", nullptr);
    }
    // Must stay the first member: log is built from its path, and members are initialised in order
    // of declaration.
    TempDir dir{"open"};
    std::string log = winJoin(dir.path(), "argv.log");
    // Read while the fixture is constructed, before a test body can change the variable.
    std::string profile = winEnv("USERPROFILE");
};

TEST_F(WineOpeners, AppWindowStartsTheBrowserWithItsProfile) {
    wintest::setEnv("ProgramFiles", dir.mkdirs("Program Files").c_str());
    auto chrome = dir.placeChild("Program Files\\Google\\Chrome\\Application\\chrome.exe");
    const std::string url = "http://127.0.0.1:47816/launch?k=abc";
    auto opened = windowOpener(url);
    ASSERT_TRUE(opened) << opened.error().text;
    auto profile = winJoin(dir.path(), "Roaming\\Tessarine AI\\window");
    // The whole list is compared, so an extra, missing or reordered switch fails as well.
    EXPECT_EQ(wintest::awaitArgs(log),
              (std::vector<std::string>{"--app=" + url, "--user-data-dir=" + profile, "--no-first-run",
                                        "--no-default-browser-check", "--disable-features=Translate",
                                        "--window-size=1280,860"}));
    EXPECT_EQ(wintest::loggedProgram(log), chrome);
    // SetUp makes only Roaming\Tessarine AI; the last folder, window, has to come from the launch.
    DWORD a = ::GetFileAttributesW(widen(profile).c_str());
    EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) << "the profile folder is made";
}

TEST_F(WineOpeners, AppWindowFallsBackToTheDefaultOpener) {
    auto rundll = dir.placeChild("Windows\\System32\\rundll32.exe");
    // No browser is placed and the program folders are unset, which leaves only the rundll32.exe
    // above.
    auto opened = openAppWindow("http://127.0.0.1:47816/launch?k=abc");
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(wintest::awaitArgs(log),
              (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://127.0.0.1:47816/launch?k=abc"}));
    EXPECT_EQ(wintest::loggedProgram(log), rundll);
}

TEST_F(WineOpeners, ExternalOpenerPassesAFilePathWhole) {
    dir.placeChild("Windows\\System32\\rundll32.exe");
    // The file need not exist, since the child only records its argument. Windows allows no quotes
    // in a file name; they are here to strain the quoting.
    const std::string file = "C:\\Users\\me\\Documents\\Tessarine AI\\รายงาน \"ฉบับ\" 1.docx";
    auto opened = externalOpener(file);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(wintest::awaitArgs(log), (std::vector<std::string>{"url.dll,FileProtocolHandler", file}));
}

TEST_F(WineOpeners, ExternalOpenerReportsAFailedStart) {
    // No rundll32.exe was placed under the test's SystemRoot, so there is nothing to start.
    auto r = openExternal("https://example.invalid/");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
}

TEST_F(WineOpeners, InstallerStartsDetachedWithItsArguments) {
    auto setup = dir.placeChild("Roaming\\Tessarine AI\\update\\Tessarine AI Setup 1.5.0.exe");
    // An empty string means the installer was started; otherwise the result is the message for the
    // user.
    EXPECT_EQ(runInstaller(setup), "");
    EXPECT_EQ(wintest::awaitArgs(log), (std::vector<std::string>{"/S", "/RELAUNCH=1"}));
    EXPECT_EQ(wintest::loggedProgram(log), setup);
}

// What the program starts itself runs in the user's profile folder, never in the install folder
// (which a browser left open would keep busy, and an uninstall then leave behind).
TEST_F(WineOpeners, StartedProgramsRunInTheProfileFolder) {
    auto home = dir.mkdirs("Users\\me");
    wintest::setEnv("USERPROFILE", home.c_str());
    auto cwdLog = winJoin(dir.path(), "cwd.log");
    wintest::setEnv("TESS_CWD_LOG", cwdLog.c_str());
    wintest::setEnv("ProgramFiles", dir.mkdirs("Program Files").c_str());
    dir.placeChild("Program Files\\Google\\Chrome\\Application\\chrome.exe");
    dir.placeChild("Windows\\System32\\rundll32.exe");
    auto setup = dir.placeChild("Roaming\\Tessarine AI\\update\\Tessarine-AI-Setup-1.5.0.exe");
    struct Case {
        const char* name;
        // Gives true when the start succeeded; the installer's case turns its empty message into
        // true.
        std::function<bool()> start;
    } cases[] = {
        {"app window", [] { return bool(windowOpener("http://127.0.0.1:47816/launch?k=abc")); }},
        {"default opener", [] { return bool(externalOpener("C:\\Users\\me\\report.docx")); }},
        {"installer", [&] { return runInstaller(setup).empty(); }},
    };
    // The cases share both logs, so these are deleted before each start; a leftover would pass for
    // the new child's output.
    for (auto& c : cases) {
        ::DeleteFileW(widen(log).c_str());
        ::DeleteFileW(widen(cwdLog).c_str());
        ASSERT_TRUE(c.start()) << c.name;
        // This wait has to come before the folder log is read, as the child runs on its own after
        // the start.
        EXPECT_FALSE(wintest::awaitArgs(log).empty()) << c.name;
        EXPECT_EQ(wintest::readWhole(cwdLog), home) << c.name;
    }
}

TEST_F(WineOpeners, InstallerMessagesInBothLanguages) {
    struct Case {
        bool thai;
        std::string path, wantPrefix;
        // False where the message ends in the system's own reason, whose wording varies: only the
        // start is compared, and the text must be longer than it.
        bool exact;
    } cases[] = {
        {false, "", "There is no update to install.", true},
        {true, "", "ไม่มีรุ่นใหม่ให้ติดตั้ง", true},
        {false, winJoin(dir.path(), "missing.exe"), "The update could not be started: ", false},
        {true, winJoin(dir.path(), "missing.exe"), "เริ่มการอัปเดตไม่ได้: ", false},
    };
    for (auto& c : cases) {
        wintest::setThai(c.thai);
        auto msg = runInstaller(c.path);
        if (c.exact) {
            EXPECT_EQ(msg, c.wantPrefix);
        } else {
            EXPECT_TRUE(msg.starts_with(c.wantPrefix)) << msg;
            EXPECT_GT(msg.size(), c.wantPrefix.size()) << "the system's reason follows";
        }
    }
}

}  // namespace
}  // namespace tess
