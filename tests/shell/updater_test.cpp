// The updater against the fake update service on loopback: signed manifests, every check's outcome,
// the verified download and the guard against overlapping calls.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/codec.h"
#include "base/timestamp.h"
#include "fakes/fake_update.h"
#include "os/paths.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "shell/updater.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using namespace tess;

namespace {

// The English texts a user sees. The first is for answers that never arrived properly, the second
// for a signature or manifest that cannot be accepted, the third for a properly signed manifest
// whose Windows entry is unusable.
const char* kCouldNotCheck = "Could not check for updates. It will be tried again later.";
const char* kBadSignature = "The update information failed its signature check and was ignored.";
const char* kNotValid = "The update information is not valid and was ignored.";
const char* kNoUpdate = "There is no update to install.";
const char* kIntegrity = "The update failed its integrity check and was not installed.";
const char* kDownloadFailed = "The download failed. Try again.";
// The script is built from these bytes, and the staged file is compared with them.
const char* kInstaller = "MZ fake installer bytes";

Json goodManifest() { return fakes::updateScript("", "")["manifest"]; }

// Holds one fake service, two keys and one folder for a whole suite, since making keys and
// starting the fake is costly; script, env and the data folder are renewed for each test. The
// classes derived from it are suites of their own and run the suite setup again. A test changes
// script, calls writeScript, and then drives an Updater made from setup().
class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder comes first because the settings path, the keys and the fake's script and log
        // are all placed in it.
        dir_ = new TempDir;
        ::setenv("TESSARINE_DATA_DIR", (*dir_ / "settings").c_str(), 1);
        key_ = fakes::makeUpdateKey(*dir_ / "k.pem");
        otherKey_ = fakes::makeUpdateKey(*dir_ / "other.pem");
        fake_ = new fakes::UpdateFake(*dir_ / "script.json", *dir_ / "log.jsonl");
    }
    static void TearDownTestSuite() {
        // The fake goes before the folder that holds its script and log.
        delete fake_;
        ::unsetenv("TESSARINE_DATA_DIR");
        delete dir_;
    }

    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so a missing tool shows as one clear
        // message and not as many odd ones.
        ASSERT_FALSE(key_.empty()) << "openssl made no key";
        ASSERT_NE(fake_->port, 0) << "the fake did not start";
        resetSettingsForTest();
        // The expected texts are English, so the language must not depend on the machine.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        // The fake outlives the single test; without this, requests of earlier tests would be
        // counted.
        fake_->clearLog();
        // An installer staged by an earlier test must not be found by this one.
        std::filesystem::remove_all(*dir_ / "data");
        std::filesystem::create_directories(*dir_ / "data");
        script = fakes::updateScript(*dir_ / "k.pem", kInstaller);
        writeScript();
        // Test mode needs this variable as well as the devFlag set in setup(). The other two point
        // the updater at the fake and its key.
        env = {{"TESSARINE_TEST_UPDATE", "1"},
               {"TESSARINE_UPDATE_MANIFEST", manifestURL()},
               {"TESSARINE_UPDATE_PUBKEY", key_}};
    }
    void TearDown() override { resetSettingsForTest(); }

    static std::string manifestURL() { return fake_->manifestURL(); }
    // A change to script reaches the fake only through this call.
    void writeScript() { fake_->write(script); }

    // By default an older release than the 1.5.0 on offer, with own build 100: a manifest with
    // build 100 or less is no update.
    UpdaterSetup setup(std::string version = "1.4.0", std::string build = "100") {
        UpdaterSetup s;
        s.version = std::move(version);
        s.build = std::move(build);
        s.devFlag = "1";
        // The built-in address differs from the fake's, so a test passes only if the override from
        // env was used.
        s.manifestURL = "http://127.0.0.1:9/downloads/tessarine/latest.json";
        s.publicKey = "";
        // Looks in the fixture's map at the time of the call, so the test object must outlive the
        // Updater. A variable that is not set reads as empty.
        s.env = [this](const char* name) {
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        std::string data = *dir_ / "data";
        // The path is captured by value because data ends with this function.
        s.dataDir = [data] { return data; };
        return s;
    }

    static std::vector<Json> requests() { return fake_->requests(); }
    // A request for latest.json.sig does not count as one for latest.json, so that count is the
    // number of checks that went out.
    static int requestsTo(const std::string& suffix) { return fake_->requestsTo(suffix); }
    std::string staged() const { return *dir_ / "data/update/Tessarine-AI-Setup-1.5.0.exe"; }
    // With an error code, is_empty returns false for a folder that does not exist; true therefore
    // means that the folder is there and holds nothing.
    static bool updateFolderEmpty() {
        std::error_code ec;
        return std::filesystem::is_empty(*dir_ / "data/update", ec);
    }

    Json script;
    std::map<std::string, std::string> env;
    static inline TempDir* dir_ = nullptr;
    static inline std::string key_, otherKey_;
    static inline fakes::UpdateFake* fake_ = nullptr;
};

// ---- one check, each way it can end ------------------------------------------------------------------

struct CheckCase {
    const char* name;
    // Runs on the fresh script from SetUp, so cases do not build on each other.
    std::function<void(Json&)> change;  // applied to the script
    const char* state;
    const char* message;  // "" for none
};

// Lets GoogleTest name the case in its messages; without it the struct would be printed as raw
// bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckOutcome : public UpdaterTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOutcome, EndsInTheStateAndMessageOfItsCase) {
    // The change must be written out before the check, since the fake serves what was last
    // written.
    GetParam().change(script);
    writeScript();
    Updater u(setup());
    auto v = u.Check(Context::background());
    EXPECT_EQ(v.State, GetParam().state);
    EXPECT_EQ(v.Message, GetParam().message);
    // The time is set however the check ended, a failure included.
    EXPECT_FALSE(v.Checked.empty());
    if (v.State == std::string("available")) {
        EXPECT_EQ(v.Version, "1.5.0");
        EXPECT_EQ(v.Notes, "Faster search");
    } else {
        EXPECT_EQ(v.Version, "");
        // Only a check that offered an update leaves something to install.
        EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    }
    EXPECT_EQ(requestsTo("/files/setup.exe"), 0) << "a check never fetches the installer";
}

// Returns a reference into the script, so the cases below can edit the Windows entry in place.
auto& files(Json& s) { return s["manifest"]["files"]["windows"]; }

// The order of the checks decides the message. A manifest or signature that cannot be fetched
// gives "could not check"; a wrong signature, broken JSON or a bad version or build gives the
// signature message; only after that is the Windows entry judged. Its size may be 1 to 1073741824
// bytes, so 0 and 1073741825 fail, and its digest must be 64 hex digits in either case.
const CheckCase kCheckCases[] = {
    {"Good", [](Json&) {}, "available", ""},
    {"OtherKey",
     [](Json& s) { s["key"] = std::filesystem::path(s["key"].get<std::string>()).replace_filename("other.pem"); },
     "failed", kBadSignature},
    {"EqualBuild", [](Json& s) { s["manifest"]["build"] = 100; }, "uptodate", ""},
    {"OlderBuild", [](Json& s) { s["manifest"]["build"] = 99; }, "uptodate", ""},
    {"NoWindowsEntry",
     [](Json& s) {
         // The right side copies the Windows entry before the assignment replaces the object that
         // holds it. A manifest without an entry for Windows is no error, just no update.
         s["manifest"]["files"] = Json{{"linux", files(s)}};
     },
     "uptodate", ""},
    {"PublicHttpEntry", [](Json& s) { files(s)["url"] = "http://203.0.113.7/setup.exe"; }, "failed", kNotValid},
    {"EntryWithoutHost", [](Json& s) { files(s)["url"] = "https:///setup.exe"; }, "failed", kNotValid},
    {"UpperCaseDigest", [](Json& s) { files(s)["sha256"] = "$SHA256"; }, "available", ""},
    {"Digest63", [](Json& s) { files(s)["sha256"] = std::string(63, 'a'); }, "failed", kNotValid},
    {"DigestNotHex", [](Json& s) { files(s)["sha256"] = std::string(63, 'a') + "g"; }, "failed", kNotValid},
    {"Size0", [](Json& s) { files(s)["size"] = 0; }, "failed", kNotValid},
    {"SizeOneGiB", [](Json& s) { files(s)["size"] = 1073741824; }, "available", ""},
    {"SizeOneGiBPlus1", [](Json& s) { files(s)["size"] = 1073741825; }, "failed", kNotValid},
    {"Manifest404",
     [](Json& s) {
         s["faults"]["manifest"] = {{"status", 404}};
     },
     "failed", kCouldNotCheck},
    {"Manifest500",
     [](Json& s) {
         s["faults"]["manifest"] = {{"status", 500}};
     },
     "failed", kCouldNotCheck},
    {"Signature404",
     [](Json& s) {
         // A signature that is not served is a failed fetch, not a bad signature, so the user is
         // told to expect another try.
         s["faults"]["sig"] = {{"status", 404}};
     },
     "failed", kCouldNotCheck},
    {"Signature500",
     [](Json& s) {
         s["faults"]["sig"] = {{"status", 500}};
     },
     "failed", kCouldNotCheck},
    {"ManifestPast20s",
     [](Json& s) {
         // The fake answers after 25 s, and the check must have given up by then. This makes it
         // the slowest case.
         s["faults"]["manifest"] = {{"wait_ms", 25000}};
     },
     "failed", kCouldNotCheck},
    // Cut at 1 MiB, so the signature over the whole no longer fits what was read.
    {"ManifestOver1MiB", [](Json& s) { s["pad_notes"] = 1100000; }, "failed", kBadSignature},
    {"SignatureInWhiteSpace",
     [](Json& s) {
         // White space before and after the base64 text is ignored.
         s["sig_wrap"] = {" \n\t\r\n", "\n\n  \n"};
     },
     "available", ""},
    {"SignatureNotBase64", [](Json& s) { s["sig_raw"] = std::string(86, 'A') + "=!"; }, "failed", kBadSignature},
    {"Signature63Bytes", [](Json& s) { s["sig_raw"] = base64Encode(std::string(63, 'x')); }, "failed", kBadSignature},
    {"VersionWithNewline", [](Json& s) { s["manifest"]["version"] = "1.5.0\n"; }, "failed", kBadSignature},
    {"BuildZero", [](Json& s) { s["manifest"]["build"] = 0; }, "failed", kBadSignature},
    {"BuildNotANumber", [](Json& s) { s["manifest"]["build"] = "200"; }, "failed", kBadSignature},
    {"NotJSON", [](Json& s) { s["manifest_raw"] = "version 1.5.0"; }, "failed", kBadSignature},
};

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores, and no two may be alike.
INSTANTIATE_TEST_SUITE_P(Cases, CheckOutcome, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, RequestsCarryUserAgentAndNoCache) {
    Updater u(setup("1.4.0"));
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    auto reqs = requests();
    // One request for the manifest, then one for its signature, in this order.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].value("path", ""), "/downloads/tessarine/latest.json");
    EXPECT_EQ(reqs[1].value("path", ""), "/downloads/tessarine/latest.json.sig");
    for (auto& r : reqs) {
        // The version sent is that of the running program, not the one on offer.
        EXPECT_EQ(r.value("user_agent", ""), "TessarineAI-Windows/1.4.0");
        EXPECT_EQ(r.value("cache_control", ""), "no-cache");
    }
}

TEST_F(UpdaterTest, CheckedIsLocalTimeInWholeSeconds) {
    Updater u(setup());
    auto v = u.Check(Context::background());
    auto t = parseRFC3339(v.Checked);
    ASSERT_TRUE(t) << v.Checked;
    // A dot would mean fractions of a second.
    EXPECT_EQ(v.Checked.find('.'), std::string::npos);
    EXPECT_EQ(t->offset, Timestamp::now().offset);
    // A minute of slack allows for a slow machine; the point is that the time is now and not off
    // by the zone's offset.
    EXPECT_LE(std::abs(t->sec - Timestamp::now().sec), 60);
}

// ---- the key and the signature -----------------------------------------------------------------------

TEST_F(UpdaterTest, KeyOnlyFromTestModeAndOnlyWhen32Bytes) {
    // The key and address from the environment count only when devFlag and the test variable are
    // both exactly "1". Otherwise only the built-in values apply.
    struct Row {
        const char* name;
        std::string devFlag, testUpdate, builtInKey, envKey;
        bool testMode;
        size_t keys;
    };
    auto short31 = base64Encode(std::string(31, 'k'));
    // 32 bytes are 44 base64 characters with one = at the end; without it the text is refused
    // rather than repaired.
    auto unpadded = key_.substr(0, key_.size() - 1);
    const Row rows[] = {
        {"test mode", "1", "1", "", key_, true, 1},
        {"no test variable", "1", "", "", key_, false, 0},
        {"test variable not exactly 1", "1", "true", "", key_, false, 0},
        {"test variable with a blank", "1", "1 ", "", key_, false, 0},
        {"release build", "", "1", "", key_, false, 0},
        {"built-in key", "", "", key_, "", false, 1},
        {"test mode keeps the built-in key without the variable", "1", "1", key_, "", true, 1},
        {"31 bytes", "1", "1", "", short31, true, 0},
        {"fill missing", "1", "1", "", unpadded, true, 0},
        {"not base64", "1", "1", "", "not a key", true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigned as a whole, which also drops the test variable that SetUp put in; it comes back
        // below only for rows that set it.
        env = {{"TESSARINE_UPDATE_MANIFEST", "http://127.0.0.1:1/elsewhere.json"},
               {"TESSARINE_UPDATE_PUBKEY", row.envKey}};
        if (!row.testUpdate.empty()) env["TESSARINE_TEST_UPDATE"] = row.testUpdate;
        auto s = setup();
        s.devFlag = row.devFlag;
        s.publicKey = row.builtInKey;
        auto cfg = Updater(s).updateConfig();
        EXPECT_EQ(cfg.testMode, row.testMode);
        // A key that does not decode to 32 bytes is left out of the list; it does not end test
        // mode.
        EXPECT_EQ(cfg.keys.size(), row.keys);
        EXPECT_EQ(cfg.manifestURL, row.testMode ? "http://127.0.0.1:1/elsewhere.json" : s.manifestURL);
    }
}

TEST_F(UpdaterTest, EmptyBuiltInKeyFailsEveryCheck) {
    // The built-in key is empty in setup(), so no key is left at all. That must fail the check,
    // never let a manifest through unverified.
    env.erase("TESSARINE_UPDATE_PUBKEY");
    Updater u(setup());
    auto v = u.Check(Context::background());
    EXPECT_EQ(v.State, "failed");
    EXPECT_EQ(v.Message, kBadSignature);
}

TEST_F(UpdaterTest, AnyListedKeyMayVerify) {
    auto m = encodeJSON(Json{{"version", "1.5.0"}, {"build", 200}});
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl reads it. It must hold exactly the bytes of m.
    std::ofstream(*dir_ / "m.json") << m;
    auto sig = base64Encode(
        fakes::opensslOut({"pkeyutl", "-sign", "-inkey", *dir_ / "k.pem", "-rawin", "-in", *dir_ / "m.json"}));
    auto good = *base64Decode(key_);
    auto other = *base64Decode(otherKey_);
    // A key of the wrong length and a key that does not match stand before the right one; neither
    // may end the search.
    auto ok = verifyManifest(m, sig, {std::string(31, 'x'), other, good});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->Build, 200u);
    EXPECT_FALSE(verifyManifest(m, sig, {other}));
    EXPECT_FALSE(verifyManifest(m, sig, {}));
    EXPECT_FALSE(verifyManifest(m + " ", sig, {good})) << "the bytes exactly as served";
    // The signature is 64 bytes, 88 base64 characters. The first 84 hold 63 bytes, and a last
    // group of nothing but = is not valid base64.
    auto bad = verifyManifest(m, sig.substr(0, 84) + "====", {good});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "the update manifest's signature is not valid");
}

// ---- fetch -------------------------------------------------------------------------------------------

TEST_F(UpdaterTest, FetchRefusesWhatTheModeDoesNotAllow) {
    std::ofstream(*dir_ / "local.json") << "local bytes";
    Updater u(setup());
    auto ctx = Context::background();
    // The folder's path begins with a slash, so the address has three in a row and an empty host.
    std::string fileURL = "file://" + (*dir_ / "local.json");
    struct Row {
        std::string address;
        bool testMode;
        std::string want;  // the body, or "!" + the error
    };
    // Outside test mode even the loopback fake is refused for lacking https. Test mode adds file
    // addresses and plain http, the latter for loopback only. The control character makes an
    // address that cannot be parsed, which has its own error.
    const Row rows[] = {
        {manifestURL(), false, "!the update address is not https"},
        {fileURL, false, "!the update address is not https"},
        {"http://203.0.113.7/latest.json", true, "!the update address is not https"},
        {"ftp://127.0.0.1/latest.json", true, "!the update address is not https"},
        {"http://127.0.0.1/\x01", true, "!the update manifest is not valid"},
        {fileURL, true, "local bytes"},
        {"http://127.0.0.1:" + std::to_string(fake_->port) + "/nothing", true, "!HTTP 404"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        // The limit of 100 bytes is well above the 11 of the local file, so nothing is cut here.
        auto r = u.fetch(ctx, row.address, 100, row.testMode);
        EXPECT_EQ(r ? *r : "!" + r.error().text, row.want);
    }
    EXPECT_EQ(requestsTo("latest.json"), 0) << "a refused address is never dialled";
}

TEST_F(UpdaterTest, FetchCutsALongerBody) {
    Updater u(setup());
    auto r = u.fetch(Context::background(), manifestURL(), 10, true);
    ASSERT_TRUE(r) << r.error().text;
    // A longer body is cut and still counts as success. The first 10 bytes are {"version" with its
    // quotes, which relies on version being the first key served.
    EXPECT_EQ(*r, encodeJSON(Json{{"version", "1.5.0"}}).substr(0, 10));
}

TEST_F(UpdaterTest, FileManifestInTestMode) {
    script["manifest"] = goodManifest();
    writeScript();
    // The fake's exact bytes and signature, saved as files.
    Updater probe(setup());
    // Fetched as raw text because the signature covers the exact bytes; encoding the manifest anew
    // could change them.
    auto m = probe.fetch(Context::background(), manifestURL(), 1 << 20, true);
    auto sig = probe.fetch(Context::background(), manifestURL() + ".sig", 4096, true);
    ASSERT_TRUE(m && sig);
    std::ofstream(*dir_ / "file.json") << *m;
    std::ofstream(*dir_ / "file.json.sig") << *sig;
    // The signature's address is the manifest's with .sig added, for files as for http, so both
    // files lie side by side.
    env["TESSARINE_UPDATE_MANIFEST"] = "file://" + (*dir_ / "file.json");
    Updater u(setup());
    EXPECT_EQ(u.Check(Context::background()).State, "available");
}

// ---- builds that never check --------------------------------------------------------------------------

TEST_F(UpdaterTest, DevelopmentBuildNeverChecks) {
    // A version of "dev" or none, or a build that is not a plain positive number, marks a
    // development build. Signs, blanks and letters are not skipped, and a number too large for an
    // integer counts as none.
    const std::pair<const char*, const char*> rows[] = {
        {"dev", "100"},  {"", "100"},      {"1.4.0", "0"},
        {"1.4.0", ""},   {"1.4.0", "abc"}, {"1.4.0", "-5"},
        {"1.4.0", "+5"}, {"1.4.0", "5 "},  {"1.4.0", "99999999999999999999999"},
    };
    for (auto [version, build] : rows) {
        SCOPED_TRACE(std::string(version) + "/" + build);
        Updater u(setup(version, build));
        EXPECT_EQ(u.View().State, "dev");
        auto v = u.Check(Context::background());
        EXPECT_EQ(v.State, "dev");
        EXPECT_EQ(v.Checked, "");
        EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    }
    // None of the rows above may have caused a request, not even one whose answer was dropped.
    EXPECT_TRUE(requests().empty());
    // Leading zeros are allowed and read as decimal.
    EXPECT_EQ(ownBuildNumber("1.4.0", "0012"), 12u);
    EXPECT_EQ(Updater(setup()).View().State, "idle");
}

// ---- download ----------------------------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadStagesTheVerifiedInstaller) {
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    // An offer alone stages nothing.
    EXPECT_EQ(u.Staged(), "");
    // Download returns an empty string on success and otherwise the message for the user.
    ASSERT_EQ(u.Download(Context::background()), "");
    auto v = u.View();
    EXPECT_EQ(v.State, "ready");
    EXPECT_EQ(v.Version, "1.5.0");
    EXPECT_EQ(v.Notes, "Faster search");
    EXPECT_EQ(v.Checked, "") << "ready carries no check time";
    EXPECT_EQ(u.Staged(), staged());
    EXPECT_EQ(readFile(staged()).value_or(""), kInstaller);
    struct stat st {};
    ASSERT_EQ(::stat(staged().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "made executable only when it is started";
    ASSERT_EQ(::stat((*dir_ / "data/update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Staged: a second install goes ahead at once, and checks are refused.
    EXPECT_EQ(u.Download(Context::background()), "");
    EXPECT_EQ(u.Check(Context::background()).State, "ready");
    EXPECT_EQ(requestsTo("/files/setup.exe"), 1);
    EXPECT_EQ(requestsTo("latest.json"), 1);
    for (auto& r : requests()) EXPECT_EQ(r.value("user_agent", ""), "TessarineAI-Windows/1.4.0");
}

struct DownloadCase {
    const char* name;
    // Changes what is served after the check, unlike the change of a CheckCase.
    std::function<void(Json&)> change;
    const char* message;
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailure : public UpdaterTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadFailure, LeavesNoFileAndKeepsTheVersion) {
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    // The updater already holds the size and digest from the signed manifest. Changing the script
    // only now makes the served bytes differ from what was promised.
    GetParam().change(script);
    writeScript();
    EXPECT_EQ(u.Download(Context::background()), GetParam().message);
    auto v = u.View();
    EXPECT_EQ(v.State, "failed");
    // Still named, so the user can see which version failed.
    EXPECT_EQ(v.Version, "1.5.0");
    EXPECT_EQ(v.Message, GetParam().message);
    EXPECT_FALSE(v.Checked.empty()) << "a failed download settles the time";
    EXPECT_EQ(u.Staged(), "");
    // The folder itself remains, but no partial file may stay in it, as it could be taken for a
    // verified installer.
    EXPECT_TRUE(updateFolderEmpty());
}

// Wrong content and a failed transfer have different messages. Extra or missing bytes change the
// size; OtherBytes swaps the first two letters, so the size fits and the digest alone gives it
// away.
const DownloadCase kDownloadCases[] = {
    {"OneByteTooMany", [](Json& s) { s["installer"]["extra"] = 1; }, kIntegrity},
    {"ManyBytesTooMany", [](Json& s) { s["installer"]["extra"] = 100000; }, kIntegrity},
    {"OtherBytes", [](Json& s) { s["installer"]["text"] = std::string(kInstaller).replace(0, 2, "ZM"); }, kIntegrity},
    {"OneByteShort", [](Json& s) { s["installer"]["text"] = std::string(kInstaller).substr(1); }, kIntegrity},
    {"Installer404",
     [](Json& s) {
         s["faults"]["installer"] = {{"status", 404}};
     },
     kDownloadFailed},
    {"Installer500",
     [](Json& s) {
         s["faults"]["installer"] = {{"status", 500}};
     },
     kDownloadFailed},
};

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailure, ::testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, FileEntryInTestMode) {
    // The same bytes the script was built from, so size and digest in the manifest fit the local
    // file.
    std::ofstream(*dir_ / "local.exe") << kInstaller;
    files(script)["url"] = "file://" + (*dir_ / "local.exe");
    writeScript();
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    ASSERT_EQ(u.Download(Context::background()), "");
    EXPECT_EQ(readFile(staged()).value_or(""), kInstaller);
}

TEST_F(UpdaterTest, NothingToInstallBeforeAnOffer) {
    Updater u(setup());
    EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    script["manifest"]["build"] = 100;
    writeScript();
    ASSERT_EQ(u.Check(Context::background()).State, "uptodate");
    EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    // The refused download must not turn the view into a failure.
    EXPECT_EQ(u.View().State, "uptodate");
    // The refusal is worded at the moment of the call, so it follows the new language at once.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(u.Download(Context::background()), "ไม่มีรุ่นใหม่ให้ติดตั้ง");
}

TEST_F(UpdaterTest, CheckedIsEmptyWhileDownloading) {
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    // Set after the check, so only the installer is delayed; 1.5 s leaves time to look at the
    // state in between.
    script["faults"]["installer"] = {{"wait_ms", 1500}};
    writeScript();
    std::thread t([&] { EXPECT_EQ(u.Download(Context::background()), ""); });
    UpdateView seen;
    // Keeps the view that matched, so all the fields below come from one moment and not from
    // separate calls.
    support::eventually([&] { return (seen = u.View()).State == "downloading"; }, support::kPatience, 2ms);
    EXPECT_EQ(seen.State, "downloading");
    EXPECT_EQ(seen.Version, "1.5.0");
    EXPECT_EQ(seen.Checked, "");
    // A check and a second download are refused while it runs.
    EXPECT_EQ(u.Check(Context::background()).State, "downloading");
    // The offer is taken while its download runs, so a second call finds nothing to install.
    EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    // The result is looked at only after the thread has ended; the thread also uses u by
    // reference.
    t.join();
    EXPECT_EQ(u.View().State, "ready");
    EXPECT_EQ(requestsTo("/files/setup.exe"), 1);
}

// ---- the pending update across later checks ----------------------------------------------------------

TEST_F(UpdaterTest, FailedCheckKeepsThePendingUpdate) {
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    script["faults"]["manifest"] = {{"status", 500}};
    writeScript();
    auto v = u.Check(Context::background());
    EXPECT_EQ(v.State, "failed");
    // The view hides the version, but the offer behind it is kept, as the download below shows.
    EXPECT_EQ(v.Version, "");
    // Without the faults entry the fake answers normally again. No new check is made, so the
    // download must rest on the first one.
    script.erase("faults");
    writeScript();
    EXPECT_EQ(u.Download(Context::background()), "");
    EXPECT_EQ(u.View().State, "ready");
    EXPECT_EQ(u.View().Version, "1.5.0");
}

TEST_F(UpdaterTest, SignedAnswerWithoutUpdateWithdrawsTheOffer) {
    Updater u(setup());
    ASSERT_EQ(u.Check(Context::background()).State, "available");
    // The build now equals the updater's own. This answer is signed, so unlike a failed check it
    // may take the offer back.
    script["manifest"]["build"] = 100;
    writeScript();
    ASSERT_EQ(u.Check(Context::background()).State, "uptodate");
    // A later failure must not bring the withdrawn offer back to life.
    script["faults"]["manifest"] = {{"status", 500}};
    writeScript();
    ASSERT_EQ(u.Check(Context::background()).State, "failed");
    EXPECT_EQ(u.Download(Context::background()), kNoUpdate);
    EXPECT_EQ(requestsTo("/files/setup.exe"), 0);
}

// ---- calls at once, language -------------------------------------------------------------------------

TEST_F(UpdaterTest, OverlappingCallsMakeOneCheck) {
    // Holds the first check open for a second, long enough for the other two calls to run into it.
    script["faults"]["manifest"] = {{"wait_ms", 1000}};
    writeScript();
    Updater u(setup());
    // Each thread writes its own element, and they are read only after both joins, so no lock is
    // needed.
    std::vector<std::string> states(2);
    std::string download;
    std::thread a([&] { states[0] = u.Check(Context::background()).State; });
    std::thread b([&] { states[1] = u.Check(Context::background()).State; });
    support::eventually([&] { return u.View().State == "checking"; }, support::kPatience, 1ms);
    // Called while a check runs, when there is no offer to act on yet.
    download = u.Download(Context::background());
    a.join();
    b.join();
    // Either thread may win. The winner makes the check and gets "available"; the other returns at
    // once with "checking".
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"available", "checking"}));
    EXPECT_EQ(download, kNoUpdate);
    EXPECT_EQ(requestsTo("latest.json"), 1);
    EXPECT_EQ(u.View().State, "available");
}

TEST_F(UpdaterTest, MessageKeepsItsLanguage) {
    script["faults"]["sig"] = {{"status", 404}};
    writeScript();
    Updater u(setup());
    EXPECT_EQ(u.Check(Context::background()).Message, kCouldNotCheck);
    updateSettings([](Settings& s) { s.Lang = "th"; });
    // The text was fixed when the check ended; only the next check uses the new language.
    EXPECT_EQ(u.View().Message, kCouldNotCheck);
    EXPECT_EQ(u.Check(Context::background()).Message, "ตรวจหารุ่นใหม่ไม่ได้ จะลองใหม่ภายหลัง");
}

}  // namespace
