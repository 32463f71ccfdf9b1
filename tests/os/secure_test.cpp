/*
 * Writes secrets through the protection layer and checks when they can be read back. saveSecret
 * turns a JSON record into protected bytes behind a short magic, loadSecret reverses that, and
 * protect and unprotect do the same for plain strings. All of them depend on a key file whose
 * place follows XDG_DATA_HOME, so the fixture points that variable into a temporary folder before
 * each test. One test goes further and runs this same program again under another account, where
 * only the probe test is selected.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "os/paths.h"
#include "os/secure.h"
#include "shell/tempdir.h"

namespace {

class SecureTest : public ::testing::Test {
protected:
    TempDir tmp;
    void SetUp() override { ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
};

}  // namespace

TEST_F(SecureTest, RoundTripAndFreshBlobs) {
    auto p = tmp / "mail.dat";
    tess::Json rec = {{"user", "me"}, {"password", "s3cret"}};
    ASSERT_TRUE(tess::saveSecret(p, rec));
    auto first = tess::readFile(p).value();
    EXPECT_EQ(first.substr(0, 5), "TSDP1");
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    // Saving the same record again must give different bytes, so two files do not reveal that
    // their contents are equal.
    ASSERT_TRUE(tess::saveSecret(p, rec));
    auto second = tess::readFile(p).value();
    EXPECT_NE(first, second);
    tess::Json back;
    ASSERT_TRUE(tess::loadSecret(p, back));
    EXPECT_EQ(back, rec);
    // The earlier bytes are put back and must still load: a later save does not make older files
    // unreadable.
    std::ofstream(p, std::ios::binary) << first;
    ASSERT_TRUE(tess::loadSecret(p, back));
    EXPECT_EQ(back, rec);

    struct stat st {};
    ASSERT_EQ(::stat(tess::protectKeyPath().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tess::protectKeyPath().find(tmp / "xdg"), 0u);
}

TEST_F(SecureTest, DamagedFilesReadAsNothing) {
    auto good = tess::protect(R"({"a":1})").value();
    std::string flipped = good;
    // Flipping a bit with XOR changes the byte whatever its value was, while assigning a fixed one
    // could leave it as it is.
    flipped[good.size() / 2] ^= 0x01;
    std::string flippedTag = good;
    flippedTag.back() ^= 0x80;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"only the magic", "TSDP1"},
        {"plain JSON", R"({"a":1})"},
        {"a changed byte", flipped},
        {"a changed tag", flippedTag},
        {"cut short", good.substr(0, good.size() - 1)},
        {"empty", ""},
    };
    for (auto& c : cases) {
        auto p = tmp / "x.dat";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        tess::Json v;
        EXPECT_FALSE(tess::loadSecret(p, v)) << c.name;
        EXPECT_FALSE(tess::unprotect(c.bytes)) << c.name;
    }
    // The refused key file in the next test gives this same text, so the message alone does not
    // tell damaged data from an unusable key.
    EXPECT_EQ(tess::unprotect("TSDP1").error().text, "cannot protect data for this Windows user");
}

TEST_F(SecureTest, KeyFileWithLooseModeIsRefused) {
    ASSERT_TRUE(tess::protect("x"));  // creates the key
    // A new key path (the cache is per path) whose file others can read.
    ::setenv("XDG_DATA_HOME", (tmp / "xdg2").c_str(), 1);
    auto key = tess::protectKeyPath();
    // The folder itself is closed to others, which leaves the mode of the key file as the only
    // reason to refuse.
    tess::makeDirs(key.substr(0, key.rfind('/')), 0700);
    std::ofstream(key, std::ios::binary) << std::string(32, 'k');
    ::chmod(key.c_str(), 0644);
    // A key that others can read has to make the call fail; it must be neither used nor quietly
    // replaced.
    auto r = tess::protect("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot protect data for this Windows user");
}

// Run by OtherUserCannotRead under another account: the file must not open.
TEST(SecureProbe, ReadAsOtherUser) {
    // In an ordinary run the variable is unset and the test skips itself, as it makes sense only
    // under the second account.
    const char* f = std::getenv("TESS_PROBE_FILE");
    if (!f) GTEST_SKIP() << "only run by OtherUserCannotRead";
    tess::Json v;
    EXPECT_FALSE(tess::loadSecret(f, v));
    // value() needs the read to succeed, so it is the protection that fails here and not the
    // access to the file.
    EXPECT_FALSE(tess::unprotect(tess::readFile(f).value()));
}

TEST_F(SecureTest, OtherUserCannotRead) {
    if (::geteuid() != 0 || ::system("command -v useradd >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, useradd and setpriv";
    // The process number keeps the names of parallel runs apart, and the remainder holds the name
    // to at most 9 + 5 = 14 characters.
    std::string user = "tessprobe" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(::system(("useradd -M -d /nonexistent " + user + " 2>/dev/null").c_str()), 0);
    auto dir = tmp / "shared";
    ::mkdir(dir.c_str(), 0755);
    ::chmod(tmp.path.c_str(), 0755);
    auto p = dir + "/secret.dat";
    ASSERT_TRUE(tess::saveSecret(p, tess::Json{{"k", "v"}}));
    ::chmod(p.c_str(), 0644);  // readable, so only the protection keeps it closed
    // The other account gets a home it can write to, and the command below drops XDG_DATA_HOME so
    // that it does not look in this test's key folder.
    auto home = tmp / "otherhome";
    ::mkdir(home.c_str(), 0777);
    ::chmod(home.c_str(), 0777);
    char self[4096];
    // readlink adds no closing NUL, so one byte of the buffer is held back for it.
    auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string cmd = "setpriv --reuid=" + user + " --regid=" + user +
                      " --init-groups env -u XDG_DATA_HOME HOME=" + home + " TESS_PROBE_FILE=" + p + " " + self +
                      " --gtest_filter=SecureProbe.ReadAsOtherUser >/dev/null 2>&1";
    // The status is only stored here and checked after the account is removed, so a failed check
    // does not leave the account behind.
    int rc = ::system(cmd.c_str());
    ::system(("userdel " + user + " 2>/dev/null").c_str());
    EXPECT_EQ(rc, 0) << cmd;
}
