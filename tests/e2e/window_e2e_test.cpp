/*
 * Starts the program and has a browser follow its launch address, first with a shell script
 * standing in for Chrome and then with real headless Chromium. The script leaves its results as
 * files in the test's folder, and the test polls for those and checks the arguments, the cookie
 * and the responses. Chromium instead prints the page it ended up with, which is read once the
 * process has exited.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "instance.h"
#include "base/strutil.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// Polls every 50 ms until the file has content. A missing file and an empty one count the same,
// and running out of time returns an empty string, so the caller's own expectation reports the
// failure.
std::string waitForFile(const std::string& p, std::chrono::seconds limit = support::kPatience) {
    std::string s;
    support::eventually([&] { return !(s = tess::readFile(p).value_or("")).empty(); }, limit, 50ms);
    return s;
}

// The path needs a slash, since all before the last one is created as folders. The stream is a
// temporary that closes at the end of its statement, so the script is complete and no longer open
// for writing when it is run.
void writeScript(const std::string& path, const std::string& body) {
    tess::makeDirs(path.substr(0, path.rfind('/')), 0755);
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

// A fake browser where the lookup finds it: it records its arguments, follows the --app address with a
// cookie jar as a window would, and tries the same address a second time.
TEST(Window, OpensTheAppWindowWithAOneTimeCode) {
    Instance in;
    // A folder with mode 0755 passes a bare existence or execute-permission check, so only a
    // lookup that asks for a regular file moves on to Chrome.
    auto pf86 = in.tmp / "pf86", pf = in.tmp / "pf";
    // Edge's candidate is a folder: skipped. Chrome under ProgramFiles is taken.
    tess::makeDirs(pf86 + "/Microsoft/Edge/Application/msedge.exe", 0755);
    auto out = in.tmp / "out";
    tess::makeDirs(out, 0755);
    writeScript(pf + "/Google/Chrome/Application/chrome.exe",
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                    out +
                    "/argv; done\n"
                    "url=$(printf '%s\\n' \"$@\" | sed -n 's/^--app=//p')\n"
                    "base=${url%%/launch*}\n"
                    "curl -s -c " +
                    out + "/jar -b " + out + "/jar -L \"$url\" -o " + out +
                    "/page\n"
                    "curl -s -b " +
                    out + "/jar \"$base/api/state\" -o " + out + "/state.tmp && mv " + out + "/state.tmp " + out +
                    "/state\n"
                    "curl -s -o /dev/null -w '%{http_code}' \"$url\" > " +
                    out + "/second.tmp && mv " + out + "/second.tmp " + out + "/second\n");
    in.extraEnv["TESSARINE_URL_FILE"] = "";
    in.extraEnv["ProgramFiles(x86)"] = pf86;
    in.extraEnv["ProgramFiles"] = pf;
    in.extraEnv["LOCALAPPDATA"] = "";
    ASSERT_TRUE(in.start());

    // The script writes this file last, so once it appears the argument list, jar and page are
    // finished too.
    auto second = waitForFile(out + "/second");
    EXPECT_EQ(second, "403") << "a launch code works once";
    auto argv = tess::split(waitForFile(out + "/argv"), "\n");
    ASSERT_GE(argv.size(), 6u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the code after k= differs per run.
    EXPECT_EQ(argv[0].rfind("--app=http://127.0.0.1:" + std::to_string(in.port) + "/launch?k=", 0), 0u) << argv[0];
    EXPECT_EQ(argv[1], "--user-data-dir=" + in.data() + "/window");
    EXPECT_EQ(argv[2], "--no-first-run");
    EXPECT_EQ(argv[3], "--no-default-browser-check");
    EXPECT_EQ(argv[4], "--disable-features=Translate");
    EXPECT_EQ(argv[5], "--window-size=1280,860");
    struct stat st {};
    ASSERT_EQ(::stat((in.data() + "/window").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The command line never carries the secret; the cookie the window got does.
    auto jar = tess::readFile(out + "/jar").value_or("");
    // The jar separates name and value by a tab. The name's 9 characters plus that tab make 10, so
    // the value starts at offset 10.
    auto at = jar.find("tessarine\t");
    ASSERT_NE(at, std::string::npos) << jar;
    auto secret = jar.substr(at + 10, 43);
    EXPECT_EQ(argv[0].find(secret), std::string::npos);
    EXPECT_NE(tess::readFile(out + "/page").value_or("").find("<title>Tessarine AI</title>"), std::string::npos);
    auto state = tess::parseJSON(waitForFile(out + "/state"));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["brand"], "Tessarine AI");
}

// The real thing: headless Chromium opens the launch address, gets the cookie and the page's script
// reaches the API.
TEST(Window, ChromiumLoadsThePageThroughTheLaunchAddress) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    Instance in;
    ASSERT_TRUE(in.start());
    auto dom = in.tmp / "dom.html";
    pid_t p = -1;
    // The DOM is dumped after scripts have run, with up to 5000 ms of virtual time for the page's
    // requests and timers.
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + in.tmp / "chromium",
                                     "--virtual-time-budget=5000",
                                     "--dump-dom",
                                     in.launch};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn;
    // the null entry ends the list.
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output becomes the dump file, while error output is dropped so browser messages
    // don't mix with the page.
    posix_spawn_file_actions_addopen(&fa, 1, dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&p, args[0].c_str(), &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(Instance::waitExit(p, 60s), 0);
    auto html = tess::readFile(dom).value_or("");
    EXPECT_NE(html.find("<title>Tessarine AI</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("Tessarine AI 1.4.0"), std::string::npos) << "the script's state request answered: " << html;
}
