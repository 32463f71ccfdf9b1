#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "files/walk.h"
#include "shell/fsys.h"
#include "shell/win32.h"
#include "support.h"

namespace tess {
namespace {

using wintest::TempDir;

// A store's save renames over a file that a reader may hold open at that moment: the save waits for
// the reader (Windows 10 replaces it at once on NTFS; Wine has no such rename) and never fails for it.
TEST(WineFiles, RenameOverReplacesAFileThatIsOpen) {
    TempDir dir{"over"};
    auto target = winJoin(dir.path(), "store.json");
    auto tmp = winJoin(dir.path(), "store.json.tmp");
    ASSERT_TRUE(wintest::writeWhole(target, "old"));
    ASSERT_TRUE(wintest::writeWhole(tmp, "new"));
    int fd = fsys::open(target, fsys::kRead);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(fsys::read(fd, buf, sizeof buf), 3);
        fsys::close(fd);
    });
    EXPECT_EQ(fsys::renameOver(tmp, target), 0);
    reader.join();
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(wintest::readWhole(target), "new");
    EXPECT_FALSE(isExistingFile(tmp));
}

// Each call that must never replace a file, against a taken name and a free one.
TEST(WineFiles, NoReplaceCallsLeaveATakenNameAlone) {
    TempDir dir{"noreplace"};
    struct Case {
        const char* name;
        int (*call)(const std::string& from, const std::string& to);
    };
    const Case cases[] = {
        {"renameNoReplace", fsys::renameNoReplace},
        {"linkNoReplace", fsys::linkNoReplace},
        {"open exclusive",
         [](const std::string&, const std::string& to) {
             int fd = fsys::open(to, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow);
             if (fd < 0) return errno;
             fsys::close(fd);
             return 0;
         }},
    };
    for (const auto& c : cases) {
        auto from = winJoin(dir.path(), std::string(c.name) + ".from");
        auto taken = winJoin(dir.path(), std::string(c.name) + ".taken");
        auto free = winJoin(dir.path(), std::string(c.name) + ".free");
        ASSERT_TRUE(wintest::writeWhole(from, "from"));
        ASSERT_TRUE(wintest::writeWhole(taken, "taken"));
        EXPECT_EQ(c.call(from, taken), EEXIST) << c.name;
        EXPECT_EQ(wintest::readWhole(taken), "taken") << c.name;
        EXPECT_EQ(c.call(from, free), 0) << c.name;
        EXPECT_TRUE(isExistingFile(free)) << c.name;
    }
}

// The errors come in errno's terms, so fsError() and the callers' checks read the same as on Linux.
TEST(WineFiles, ErrorsAreErrnoNumbers) {
    TempDir dir{"errors"};
    auto missing = winJoin(dir.path(), "missing");
    auto full = dir.mkdirs("full");
    ASSERT_TRUE(wintest::writeWhole(winJoin(full, "x"), "x"));
    fsys::Info info;
    errno = 0;
    EXPECT_EQ(fsys::open(missing, fsys::kRead), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fsys::open(winJoin(missing, "below"), fsys::kWrite | fsys::kCreate), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fsys::stat(missing, info), ENOENT);
    EXPECT_EQ(fsys::remove(missing), ENOENT);
    EXPECT_EQ(fsys::makeDir(full, 0700), EEXIST);
    EXPECT_EQ(fsys::removeDir(full), ENOTEMPTY);
    EXPECT_EQ(fsys::open(full, fsys::kWrite), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(fsys::open(winJoin(full, "x"), fsys::kRead | fsys::kDirectory), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

// A file another program holds for a moment (an antivirus, a backup) is EBUSY, not a refusal that
// lasts (EACCES): the stores' loads try it again and never set it aside. Held without leave to move
// it, it cannot be set aside either, and stays where it is.
TEST(WineFiles, AFileAnotherProgramHoldsIsBusy) {
    TempDir dir{"busy"};
    auto path = winJoin(dir.path(), "store.json");
    ASSERT_TRUE(wintest::writeWhole(path, "0123456789"));
    auto holdWith = [&](DWORD share) {
        return ::CreateFileW(widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    };

    HANDLE h = holdWith(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(fsys::open(path, fsys::kRead), -1);
    EXPECT_EQ(errno, EBUSY);
    ::CloseHandle(h);

    h = holdWith(FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fsys::renameNoReplace(path, path + ".aside"), EBUSY);
    EXPECT_EQ(wintest::readWhole(path), "0123456789");
    ::CloseHandle(h);
    EXPECT_EQ(fsys::renameNoReplace(path, path + ".aside"), 0) << "let go, it moves";
}

// Binary bytes go through unchanged (no line-end or end-of-file translation), reads by offset see
// the file, and names outside ASCII survive the trip through the system as UTF-8.
TEST(WineFiles, BytesOffsetsAndNames) {
    TempDir dir{"bytes"};
    auto sub = winJoin(dir.path(), "เอกสาร");
    ASSERT_EQ(fsys::makeDir(sub, 0700), 0);
    auto path = winJoin(sub, "ไฟล์ 1.bin");
    int fd = fsys::open(path, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow);
    ASSERT_GE(fd, 0);
    const std::string_view parts[] = {"a\nb", "", "\r\n\x1a", std::string_view("z\0y", 3)};
    EXPECT_EQ(fsys::writeAll(fd, parts), 0);
    EXPECT_EQ(fsys::sync(fd), 0);
    EXPECT_EQ(fsys::close(fd), 0);
    const std::string want("a\nb\r\n\x1az\0y", 9);
    EXPECT_EQ(wintest::readWhole(path), want);

    fd = fsys::open(path, fsys::kRead | fsys::kNoFollow | fsys::kNonBlock);
    ASSERT_GE(fd, 0);
    fsys::Info info;
    ASSERT_EQ(fsys::fstat(fd, info), 0);
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(info.size, 9);
    char buf[16] = {};
    EXPECT_EQ(fsys::pread(fd, buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), want.substr(3, 4));
    EXPECT_EQ(fsys::pread(fd, buf, sizeof buf, 9), 0);
    fsys::close(fd);

    std::vector<std::string> names;
    ASSERT_EQ(fsys::listDir(sub, names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"ไฟล์ 1.bin"});
    ASSERT_EQ(fsys::stat(sub, info), 0);
    EXPECT_TRUE(info.isDir());
    ASSERT_EQ(fsys::lstat(path, info), 0);
    EXPECT_TRUE(info.isFile());
    EXPECT_GT(info.mtime, 1700000000);

    EXPECT_EQ(fsys::removeTree(sub), 0);
    EXPECT_EQ(fsys::stat(sub, info), ENOENT);
}

struct FolderLinkMaker {
    const char* name;
    bool (*make)(const std::string& link, const std::string& folder);
    bool seenOpen;  // an open handle shows it as a reparse point (Wine's handles do not show a Unix link)
};
const FolderLinkMaker kFolderLinks[] = {
    {"junction", wintest::makeJunction, true},
    {"symbolic link", [](const std::string& l, const std::string& f) { return wintest::makeSymlink(l, f, true); },
     true},
    {"Unix link", wintest::makeUnixLink, false},
};

bool present(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A link to a folder, of each kind this system makes, is a link wherever the program looks: lstat
// describes it, a no-follow open and the walk do not go through it, and removeTree removes it as
// itself while what it leads to stays whole.
TEST(WineLinks, FolderLinksAreNeverEntered) {
    int made = 0;
    for (const auto& m : kFolderLinks) {
        TempDir dir{"links"};
        auto target = dir.mkdirs("target");
        ASSERT_TRUE(wintest::writeWhole(winJoin(target, "keep.txt"), "keep"));
        auto tree = winJoin(dir.path(), "tree");
        auto sub = dir.mkdirs("tree\\sub");
        ASSERT_TRUE(wintest::writeWhole(winJoin(tree, "old.txt"), "old"));
        ASSERT_TRUE(wintest::writeWhole(winJoin(sub, "older.txt"), "older"));
        auto link = winJoin(sub, "link");
        if (!m.make(link, target)) {
            std::printf("[          ] no %s made on this system\n", m.name);
            continue;
        }
        ++made;
        SCOPED_TRACE(m.name);
        fsys::Info info;
        ASSERT_EQ(fsys::lstat(link, info), 0);
        EXPECT_EQ(info.kind, fsys::Info::Kind::Link);
        ASSERT_EQ(fsys::stat(link, info), 0);
        EXPECT_TRUE(info.isDir()) << "stat follows it";
        if (m.seenOpen) {
            errno = 0;
            EXPECT_EQ(fsys::open(link, fsys::kRead | fsys::kNoFollow), -1);
            EXPECT_EQ(errno, ELOOP);
        }

        walk::Folder* f = walk::openFolder(nullptr, sub, true);
        ASSERT_NE(f, nullptr);
        auto entries = walk::listFolder(f);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "link");
        EXPECT_EQ(entries[0].kind, walk::Kind::Other);
        EXPECT_EQ(walk::openFolder(f, "link", false), nullptr);
        walk::closeFolder(f);

        int rc = fsys::removeTree(tree);
        EXPECT_EQ(wintest::readWhole(winJoin(target, "keep.txt")), "keep") << "what the link leads to stays";
        EXPECT_FALSE(present(winJoin(tree, "old.txt")));
        EXPECT_FALSE(present(winJoin(sub, "older.txt")));
        // Wine cannot remove a link made on the Unix side: then the tree is left and the failure told.
        if (present(link)) {
            EXPECT_NE(rc, 0) << "a link left behind is reported";
            wintest::removeUnixLink(link);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(present(tree));
        }
    }
    if (!made) GTEST_SKIP() << "this system made no link to a folder";
}

// A symbolic link to a file (which Wine 8 cannot make) is not opened by a no-follow open, and removeTree
// removes the link, not the file.
TEST(WineFileLinks, NoFollowOpenAndRemoveTreeLeaveTheFile) {
    TempDir dir{"filelink"};
    auto file = winJoin(dir.path(), "keep.txt");
    ASSERT_TRUE(wintest::writeWhole(file, "keep"));
    auto tree = dir.mkdirs("tree");
    auto link = winJoin(tree, "link.txt");
    if (!wintest::makeSymlink(link, file, false)) GTEST_SKIP() << "this system made no symbolic link";
    fsys::Info info;
    ASSERT_EQ(fsys::lstat(link, info), 0);
    EXPECT_EQ(info.kind, fsys::Info::Kind::Link);
    ASSERT_EQ(fsys::stat(link, info), 0);
    EXPECT_TRUE(info.isFile());
    errno = 0;
    EXPECT_EQ(fsys::open(link, fsys::kRead | fsys::kNoFollow), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fsys::removeTree(tree), 0);
    EXPECT_FALSE(present(tree));
    EXPECT_EQ(wintest::readWhole(file), "keep");
}

TEST(WineFiles, SelfPathIsTheRunningProgram) {
    auto self = fsys::selfPath();
    EXPECT_TRUE(self.ends_with("\\test_windows.exe")) << self;
    EXPECT_TRUE(isExistingFile(self));
}

}  // namespace
}  // namespace tess
