/*
 * Runs the path helpers joinPath, pathName, pathFolder and cleanPath over tables of literal paths
 * and wanted results. Each row names its PathStyle, so the Windows rows run on Linux too and the
 * POSIX rows on Windows. The helpers get nothing but text here, and no test creates or needs a
 * file. Rows that look alike in both styles pin where the styles differ, above all in whether a
 * backslash separates names or belongs to one.
 */
#include <gtest/gtest.h>

#include "shell/paths.h"

namespace tess {
namespace {

constexpr auto P = PathStyle::Posix, W = PathStyle::Windows;

// Joined in the system's own spelling: on Windows a profile folder and the names below it never mix
// "\" and "/", whatever the parts came with.
TEST(PathNames, JoinPath) {
    struct Case {
        PathStyle style;
        const char *a, *b, *want;
    };
    // The seam gets exactly one separator: "/home/ann/" and "/Documents" lose one of their two,
    // while an empty part on either side adds none. "C:" with "x" becomes "C:\x", a path from the
    // drive's root.
    const Case cases[] = {
        {P, "/home/ann", "Documents", "/home/ann/Documents"},
        {P, "/home/ann/", "/Documents", "/home/ann/Documents"},
        {P, "/", "x", "/x"},
        {P, "", "x", "x"},
        {P, "/a", "", "/a"},
        {P, "a\\b", "c", "a\\b/c"},  // a backslash is a letter of a Linux name
        {W, "C:\\Users\\René Test", "Documents", "C:\\Users\\René Test\\Documents"},
        {W, "C:\\Users\\René Test\\", "\\Documents", "C:\\Users\\René Test\\Documents"},
        {W, "C:/Users/ann/", "Tessarine AI", "C:\\Users\\ann\\Tessarine AI"},
        {W, "C:\\data", "uploads/abc", "C:\\data\\uploads\\abc"},
        {W, "C:", "x", "C:\\x"},
        {W, "\\\\server\\share", "x", "\\\\server\\share\\x"},
        {W, "", "a/b", "a\\b"},
        {W, "Z:\\tmp\\data", "", "Z:\\tmp\\data"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.style), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(joinPath(joinPath("C:\\Users\\ann", "Documents", W), "Tessarine AI", W),
              "C:\\Users\\ann\\Documents\\Tessarine AI");
    // The one call without a style, so it checks the default against kPathSep.
    EXPECT_EQ(joinPath("/home/ann", "x"), std::string("/home/ann") + kPathSep + "x") << "the system's own style";
}

// The name and the folder of a path the program made, split where it was joined.
TEST(PathNames, NameAndFolder) {
    struct Case {
        PathStyle style;
        const char *path, *name, *folder;
    };
    // A file directly under a root keeps that root's separator in its folder ("C:\Plan.docx" gives
    // "C:\"), and a bare name has the folder ".". Unlike joinPath, pathFolder does not respell
    // what it returns: "C:/data/uploads/id" gives "C:/data/uploads".
    const Case cases[] = {
        {P, "/home/ann/Plan.docx", "Plan.docx", "/home/ann"},
        {P, "/Plan.docx", "Plan.docx", "/"},
        {P, "Plan.docx", "Plan.docx", "."},
        {P, "a\\Plan.docx", "a\\Plan.docx", "."},
        {W, "C:\\Users\\ann\\Documents\\Tessarine AI\\Plan.docx", "Plan.docx",
         "C:\\Users\\ann\\Documents\\Tessarine AI"},
        {W, "Z:\\data\\uploads\\k3Jd9sPq-2aXz0mN_1bC4w\\manual.pdf", "manual.pdf",
         "Z:\\data\\uploads\\k3Jd9sPq-2aXz0mN_1bC4w"},
        {W, "C:/data/uploads/id", "id", "C:/data/uploads"},
        {W, "C:\\Plan.docx", "Plan.docx", "C:\\"},
        {W, "\\Plan.docx", "Plan.docx", "\\"},
        {W, "\\\\server\\share\\Plan.docx", "Plan.docx", "\\\\server\\share"},
        {W, "Plan.docx", "Plan.docx", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathName(c.path, c.style), c.name) << c.path;
        EXPECT_EQ(pathFolder(c.path, c.style), c.folder) << c.path;
    }
}

TEST(PathNames, CleanPath) {
    struct Case {
        PathStyle style;
        const char *path, *want;
    };
    // A ".." removes the name before it, stops at a root and is kept where a relative path has no
    // name left: in "a/../.." the first cancels "a" and the second stays. The doubled separator
    // that opens a Windows share survives, while a POSIX "//home" shrinks to "/home".
    const Case cases[] = {
        {P, "", "."},
        {P, "/", "/"},
        {P, "//home//ann/./Documents/", "/home/ann/Documents"},
        {P, "/home/ann/../bob", "/home/bob"},
        {P, "/..", "/"},
        {P, "../a/./b/..", "../a"},
        {P, "a/../..", ".."},
        {W, "C:\\Users\\ann\\Documents\\", "C:\\Users\\ann\\Documents"},
        {W, "C:/Users//ann/./OneDrive", "C:\\Users\\ann\\OneDrive"},
        {W, "c:\\Users\\ann\\..\\..\\..", "c:\\"},
        {W, "C:\\", "C:\\"},
        {W, "C:", "C:"},
        {W, "\\\\server\\share\\docs\\", "\\\\server\\share\\docs"},
        {W, "//server/share", "\\\\server\\share"},
        {W, "\\Users\\..\\x", "\\x"},
        {W, "a\\..\\..\\b", "..\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path, c.style), c.want) << c.path;
}

}  // namespace
}  // namespace tess
