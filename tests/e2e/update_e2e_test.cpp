// The update routes of the built program in test mode against the fake update service, which runs in
// this test's own network namespace: check, install, the installer started detached, and the
// start-up check of the background timer.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "fakes/fake_update.h"
#include "instance.h"
#include "base/strutil.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using tess::Json;

namespace {

// A stand-in installer: records its arguments, its pid and its session, then waits until the program
// that started it is gone (reaped) and the test lets it go (MARKER.release) before it writes "done",
// so the test can look at the program's end while the installer still runs. Bounded, and it gives
// up once the test's folder is gone, so a failed test leaves nothing running.
std::string installerScript(const std::string& marker) {
    return "#!/bin/sh\n"
           "m='" +
           marker +
           "'\n"
           "d=$(dirname \"$m\")\n"
           "echo \"$@\" > \"$m.tmp\"\n"
           "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ')\" >> \"$m.tmp\"\n"
           "p=$PPID i=0\n"
           "while [ $i -lt 2400 ] && { kill -0 \"$p\" 2>/dev/null || { [ ! -e \"$m.release\" ] && [ -d \"$d\" ]; }; }; "
           "do\n"
           "  sleep 0.05; i=$((i + 1))\n"
           "done\n"
           "echo done >> \"$m.tmp\"\n"
           "mv \"$m.tmp\" \"$m\"\n";
}

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        key = fakes::makeUpdateKey(dir / "k.pem");
        ASSERT_FALSE(key.empty());
        fake = std::make_unique<fakes::UpdateFake>(dir / "script.json", dir / "log.jsonl");
        ASSERT_NE(fake->port, 0);
        script = fakes::updateScript(dir / "k.pem", installerScript(dir / "marker"));
        fake->write(script);
        inst.extraEnv = {{"TESSARINE_TEST_UPDATE", "1"},
                         {"TESSARINE_UPDATE_MANIFEST", fake->manifestURL()},
                         {"TESSARINE_UPDATE_PUBKEY", key}};
        inst.settings = R"({"auto_update": false, "lang": "en"})";
    }

    Json post(const std::string& path) { return inst.json(inst.post(path)); }
    std::string updateState() { return inst.json(inst.get("/api/state"))["update"].value("state", ""); }
    std::string staged() const { return inst.data() + "/update/Tessarine-AI-Setup-1.5.0.exe"; }

    TempDir dir;
    std::string key;
    std::unique_ptr<fakes::UpdateFake> fake;
    Json script;
    Instance inst;
};

TEST_F(UpdateE2E, FindsInstallsAndHandsOverToTheInstaller) {
    ASSERT_TRUE(inst.start());
    auto check = post("/api/update/check");
    EXPECT_EQ(check.value("ok", false), true);
    EXPECT_EQ(check["update"].value("state", ""), "available");
    EXPECT_EQ(check["update"].value("version", ""), "1.5.0");
    EXPECT_EQ(check["update"].value("notes", ""), "Faster search");
    EXPECT_EQ(updateState(), "available");
    auto reqs = fake->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (auto& r : reqs) {
        EXPECT_EQ(r.value("user_agent", ""), "TessarineAI-Windows/1.4.0");
        EXPECT_EQ(r.value("cache_control", ""), "no-cache");
    }

    auto install = post("/api/update/install");
    EXPECT_EQ(install, Json({{"ok", true}}));
    // The installer runs until it is let go below: the program must be gone before that, instance
    // file and all, or an installer could not replace its files.
    std::string started;
    support::eventually([&] {
        started = tess::readFile(dir / "marker.tmp").value_or("");
        return std::count(started.begin(), started.end(), '\n') >= 2;
    });
    EXPECT_EQ(Instance::waitExit(inst.pid, 20s), 0) << "the program quits after starting the installer";
    inst.pid = -1;
    EXPECT_FALSE(inst.exists(inst.data() + "/instance.json"));
    ASSERT_GE(std::count(started.begin(), started.end(), '\n'), 2) << "the installer did not start";
    auto startedIds = tess::split(tess::split(started, "\n")[1], " ");
    EXPECT_EQ(::kill(std::stoi(startedIds[0]), 0), 0) << "the installer still runs";
    EXPECT_FALSE(inst.exists(dir / "marker")) << "the installer has not finished";
    std::ofstream(dir / "marker.release").put('\n');

    std::string marker;
    support::eventually([&] { return !(marker = tess::readFile(dir / "marker").value_or("")).empty(); },
                        support::kPatience, 50ms);
    ASSERT_FALSE(marker.empty()) << "the installer did not finish";
    auto lines = tess::split(marker, "\n");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "/S /RELAUNCH=1");
    auto ids = tess::split(lines[1], " ");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]) << "the installer leads a session of its own";
    EXPECT_EQ(lines[2], "done");
    struct stat st {};
    ASSERT_EQ(::stat(staged().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fake->requestsTo("/files/setup.exe"), 1);
}

struct InstallCase {
    const char* name;
    std::function<void(Json&)> before;  // the script for the check
    std::function<void(Json&)> after;   // the script for the install
    const char* checkState;
    const char* message;
    bool leavesFile;
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallRefused : public UpdateE2E, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallRefused, AnswersTheMessageAndKeepsRunning) {
    ASSERT_TRUE(inst.start());
    GetParam().before(script);
    fake->write(script);
    EXPECT_EQ(post("/api/update/check")["update"].value("state", ""), GetParam().checkState);
    GetParam().after(script);
    fake->write(script);
    EXPECT_EQ(post("/api/update/install"), Json({{"ok", false}, {"message", GetParam().message}}));
    EXPECT_EQ(inst.exists(staged()), GetParam().leavesFile);
    EXPECT_TRUE(inst.get("/api/state")) << "the program keeps running";
    EXPECT_FALSE(inst.exists(dir / "marker"));
}

const InstallCase kInstallCases[] = {
    {"UpToDate", [](Json& s) { s["manifest"]["build"] = 202612071429; }, [](Json&) {}, "uptodate",
     "There is no update to install.", false},
    {"OneByteTooMany", [](Json&) {}, [](Json& s) { s["installer"]["extra"] = 1; }, "available",
     "The update failed its integrity check and was not installed.", false},
    {"Installer404", [](Json&) {},
     [](Json& s) {
         s["faults"]["installer"] = {{"status", 404}};
     },
     "available", "The download failed. Try again.", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallRefused, ::testing::ValuesIn(kInstallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateE2E, TestVariablesNeedTestMode) {
    inst.extraEnv["TESSARINE_TEST_UPDATE"] = "";  // unset
    ASSERT_TRUE(inst.start());
    auto v = post("/api/update/check")["update"];
    EXPECT_EQ(v.value("state", ""), "failed");
    EXPECT_EQ(v.value("message", ""), "Could not check for updates. It will be tried again later.");
    EXPECT_TRUE(fake->requests().empty()) << "the manifest variable was honoured outside test mode";
}

TEST_F(UpdateE2E, AutoUpdateDecidesTheStartCheck) {
    // Off: nothing goes out, at start or later on its own.
    ASSERT_TRUE(inst.start());
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(updateState(), "idle");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(fake->requests().empty());

    // On: the background timer checks at start without being asked.
    Instance on;
    on.extraEnv = inst.extraEnv;
    on.settings = R"({"auto_update": true, "lang": "en"})";
    ASSERT_TRUE(on.start());
    std::string state;
    support::eventually(
        [&] { return (state = on.json(on.get("/api/state"))["update"].value("state", "")) == "available"; },
        support::kPatience, 50ms);
    EXPECT_EQ(state, "available");
    EXPECT_EQ(fake->requestsTo("latest.json"), 1);
}

TEST_F(UpdateE2E, TimerCheckRouteAndInstallAtOnce) {
    script["faults"]["manifest"] = {{"wait_ms", 1500}};
    fake->write(script);
    inst.settings = R"({"auto_update": true, "lang": "en"})";
    ASSERT_TRUE(inst.start());
    Json check, install;
    std::thread a([&] { check = post("/api/update/check"); });
    std::thread b([&] { install = post("/api/update/install"); });
    a.join();
    b.join();
    auto checkState = check["update"].value("state", "");
    EXPECT_TRUE(checkState == "checking" || checkState == "available") << checkState;
    EXPECT_EQ(install, Json({{"ok", false}, {"message", "There is no update to install."}}));
    std::string state;
    support::eventually([&] { return (state = updateState()) == "available"; }, support::kPatience, 50ms);
    EXPECT_EQ(state, "available");
    EXPECT_EQ(fake->requestsTo("latest.json"), 1) << "one check at a time";
    EXPECT_EQ(fake->requestsTo("latest.json.sig"), 1);
    EXPECT_EQ(fake->requestsTo("/files/setup.exe"), 0);
}

}  // namespace
