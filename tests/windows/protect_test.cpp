/*
 * Checks that protect and unprotect give back the same bytes, and that damaged or foreign content
 * is refused with one fixed error text. A protected file is the five bytes TSDP1 followed by the
 * system's encrypted blob, so offset 5 is where the blob begins. Wine is laxer than Windows about
 * some changes and about who may open a blob, so two tests ask underWine before they call an
 * accepted file a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "os/secure.h"
#include "os/win32.h"
#include "support.h"

namespace tess {
namespace {

// Wine's ntdll exports wine_get_version and Windows' own does not. The library is loaded in every
// process, so its handle is looked up without loading or freeing anything.
bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST(WineProtect, RoundTripsAndKeepsTheLayout) {
    const std::string big(1 << 20, 'x');
    for (std::string plain : {std::string(R"({"password":"s3cret"})"), std::string(R"({"name":"คลินิก"})"), big}) {
        auto file = protect(plain);
        ASSERT_TRUE(file) << file.error().text;
        EXPECT_EQ(file->substr(0, 5), "TSDP1");
        // Twelve bytes are enough to spot plain text: {"password": in the first case, and in the
        // Thai one the nine bytes of {"name":" plus one whole three-byte letter.
        EXPECT_EQ(file->find(plain.substr(0, 12)), std::string::npos) << "the bytes are not in the clear";
        auto back = unprotect(*file);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, plain);
    }
}

TEST(WineProtect, SameDataTwiceGivesTwoFilesThatBothOpen) {
    auto a = protect(R"({"k":1})"), b = protect(R"({"k":1})");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // value_or turns a refusal into an empty string, which fails the comparison instead of reading
    // a missing value.
    EXPECT_EQ(unprotect(*a).value_or(""), R"({"k":1})");
    EXPECT_EQ(unprotect(*b).value_or(""), R"({"k":1})");
}

TEST(WineProtect, RefusesDamagedAndForeignContent) {
    auto good = protect(R"({"token":"abc"})");
    ASSERT_TRUE(good);
    // Works on a copy, and XOR with 1 changes the byte whatever its value: T (0x54) becomes U
    // (0x55).
    auto flip = [&](size_t at) {
        std::string s = *good;
        s[at] = char(s[at] ^ 0x01);
        return s;
    };
    const size_t n = good->size();
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"empty file", ""},
        {"short of the magic", "TSDP"},
        {"magic alone (an empty blob)", "TSDP1"},
        {"plain JSON", R"({"token":"abc"})"},
        {"another magic", "XSDP1" + good->substr(5)},
        {"first blob byte changed", flip(5)},
        {"last byte changed", flip(n - 1)},
        {"cut by one byte", good->substr(0, n - 1)},
    };
    // These must be refused under Wine as well, so there is no exception for it here.
    for (auto& c : cases) {
        auto r = unprotect(c.file);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text, "cannot protect data for this Windows user") << c.what;
    }
}

// Wine checks the signed data of a blob but skips some header fields and ignores bytes after the
// blob, so there a few such changes still give the original back; no change may give other bytes.
TEST(WineProtect, NoChangeGivesOtherContent) {
    const std::string plain = R"({"token":"abc"})";
    auto good = protect(plain);
    ASSERT_TRUE(good);
    std::vector<std::pair<std::string, std::string>> changed = {{"one byte added", *good + "x"}};
    // Starts after the magic. A file of 200 bytes would give 195 changed copies, plus the one with
    // a byte added.
    for (size_t at = 5; at < good->size(); ++at) {
        std::string s = *good;
        s[at] = char(s[at] ^ 0x01);
        changed.emplace_back("byte " + std::to_string(at) + " changed", s);
    }
    for (auto& [what, file] : changed) {
        auto r = unprotect(file);
        // A refusal is the good outcome; only accepted files go on to the checks below.
        if (!r) continue;
        EXPECT_EQ(*r, plain) << what;
        if (!underWine()) ADD_FAILURE() << what << " was accepted";
    }
}

// The set-up made this file in another Wine prefix, that is as another user.
TEST(WineProtectOtherUser, BlobOfAnotherUserDoesNotOpen) {
    auto path = winEnv("TESS_FOREIGN_BLOB");
    ASSERT_FALSE(path.empty()) << "the set-up names the other prefix's file";
    auto file = wintest::readWhole(path);
    ASSERT_EQ(file.substr(0, 5), "TSDP1") << "the other prefix wrote a protected file";
    auto r = unprotect(file);
    // Has to stand before the assertion, which would otherwise fail under Wine. If Wine does
    // refuse the blob, the checks below still run.
    if (r && underWine())
        GTEST_SKIP() << "Wine's CryptProtectData binds a blob to no user: a blob made in another prefix opens in "
                        "this one, so refusing another user's data can only be shown on Windows itself";
    ASSERT_FALSE(r) << "another user's blob opened";
    EXPECT_EQ(r.error().text, "cannot protect data for this Windows user");
}

}  // namespace
}  // namespace tess
