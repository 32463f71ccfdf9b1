#include <gtest/gtest.h>

#include "os/walk.h"
#include "os/win32.h"
#include "support.h"

namespace tess {
namespace {

using wintest::TempDir;

TEST(WineWalk, ListsSortedWithKindsAndFacts) {
    TempDir dir{"walk"};
    dir.mkdirs("sub");
    ASSERT_TRUE(wintest::writeWhole(winJoin(dir.path(), "b.txt"), "12345"));
    ASSERT_TRUE(wintest::writeWhole(winJoin(dir.path(), "ไทย.txt"), "x"));
    ASSERT_TRUE(wintest::writeWhole(winJoin(dir.path(), "A.txt"), ""));
    walk::Folder* f = walk::openFolder(nullptr, dir.path(), true);
    ASSERT_NE(f, nullptr);
    auto entries = walk::listFolder(f);
    std::vector<std::pair<std::string, walk::Kind>> got;
    for (auto& e : entries) got.emplace_back(e.name, e.kind);
    using K = walk::Kind;
    EXPECT_EQ(got, (std::vector<std::pair<std::string, K>>{
                       {"A.txt", K::File}, {"b.txt", K::File}, {"sub", K::Dir}, {"ไทย.txt", K::File}}));
    // By name inside the open folder, and by full path.
    walk::Facts byName, byPath;
    ASSERT_TRUE(walk::entryFacts(f, "b.txt", byName));
    ASSERT_TRUE(walk::entryFacts(nullptr, winJoin(dir.path(), "b.txt"), byPath));
    EXPECT_EQ(byName.kind, K::File);
    EXPECT_EQ(byName.size, 5);
    EXPECT_EQ(byName.ino, byPath.ino);
    auto age = std::chrono::system_clock::now() - byName.modified;
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
    walk::Facts missing;
    EXPECT_FALSE(walk::entryFacts(f, "none.txt", missing));
    walk::Folder* sub = walk::openFolder(f, "sub", false);
    EXPECT_NE(sub, nullptr);
    walk::closeFolder(sub);
    EXPECT_EQ(walk::openFolder(f, "b.txt", false), nullptr);  // a file is no folder
    walk::closeFolder(f);
}

// A file reached by two names is one file: the walk reports it once.
TEST(WineWalk, TwoNamesOfOneFileShareTheirIdentity) {
    TempDir dir{"walk-link"};
    auto a = winJoin(dir.path(), "a.txt"), b = winJoin(dir.path(), "b.txt"), c = winJoin(dir.path(), "c.txt");
    ASSERT_TRUE(wintest::writeWhole(a, "same"));
    ASSERT_TRUE(wintest::writeWhole(c, "same"));
    ASSERT_TRUE(::CreateHardLinkW(widen(b).c_str(), widen(a).c_str(), nullptr));
    walk::Facts fa, fb, fc;
    ASSERT_TRUE(walk::entryFacts(nullptr, a, fa));
    ASSERT_TRUE(walk::entryFacts(nullptr, b, fb));
    ASSERT_TRUE(walk::entryFacts(nullptr, c, fc));
    EXPECT_EQ(std::pair(fa.dev, fa.ino), std::pair(fb.dev, fb.ino));
    EXPECT_NE(fa.ino, fc.ino);
}

// Nothing below a root is followed: a link to a folder is neither listed as one nor opened.
TEST(WineWalkLinks, LinkedFolderIsNotFollowed) {
    TempDir dir{"walk-sym"};
    auto target = dir.mkdirs("target");
    auto link = winJoin(dir.path(), "link");
    ASSERT_TRUE(::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        << ::GetLastError();
    // Wine 8 reports success and makes no link: then there is nothing to look at.
    if (::GetFileAttributesW(widen(link).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system made no symbolic link";
    walk::Folder* f = walk::openFolder(nullptr, dir.path(), true);
    ASSERT_NE(f, nullptr);
    std::vector<std::pair<std::string, walk::Kind>> got;
    for (auto& e : walk::listFolder(f)) got.emplace_back(e.name, e.kind);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, walk::Kind>>{{"link", walk::Kind::Other},
                                                                    {"target", walk::Kind::Dir}}));
    EXPECT_EQ(walk::openFolder(f, "link", false), nullptr);
    walk::Facts facts;
    ASSERT_TRUE(walk::entryFacts(f, "link", facts));
    EXPECT_EQ(facts.kind, walk::Kind::Other);
    walk::closeFolder(f);
    // The user's own choice of root may be a link.
    walk::Folder* root = walk::openFolder(nullptr, link, true);
    EXPECT_NE(root, nullptr);
    walk::closeFolder(root);
}

}  // namespace
}  // namespace tess
