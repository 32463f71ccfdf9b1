// The character properties: against the Unicode data files (Debian's unicode-data) over every code point,
// and the cases that searches, key matching and trimming lean on.
#include <gtest/gtest.h>

#include <random>
#include <utf8proc.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace {

const std::string kDataDir = "/usr/share/unicode/";

struct DataFile {
    std::string version;                          // from a "# Name-15.0.0.txt" first line, else ""
    std::vector<std::vector<std::string>> lines;  // the fields of each line, trimmed; comments dropped
};

DataFile readDataFile(const std::string& name) {
    DataFile f;
    std::ifstream in(kDataDir + name);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("# ", 0) == 0) {
            auto dash = line.rfind('-'), dot = line.rfind(".txt");
            if (dash != std::string::npos && dot != std::string::npos && dot > dash)
                f.version = line.substr(dash + 1, dot - dash - 1);
        }
        first = false;
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ';');) {
            auto b = x.find_first_not_of(' '), e = x.find_last_not_of(' ');
            fields.push_back(b == std::string::npos ? "" : x.substr(b, e - b + 1));
        }
        f.lines.push_back(std::move(fields));
    }
    return f;
}

char32_t hex(const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); }

// Counts the code points where got differs from want and names the first few.
struct Diffs {
    long n = 0;
    std::string first;
    void check(char32_t c, long got, long want) {
        if (got == want) return;
        if (n++ >= 5) return;
        char buf[64];
        std::snprintf(buf, sizeof buf, " U+%04X got %lX want %lX;", unsigned(c), got, want);
        first += buf;
    }
};

TEST(UnicodeProperties, EveryCodePointMatchesTheUnicodeData) {
    DataFile unicodeData = readDataFile("UnicodeData.txt");
    DataFile folding = readDataFile("CaseFolding.txt");
    DataFile propList = readDataFile("PropList.txt");
    ASSERT_GT(unicodeData.lines.size(), 30000u) << "needs Debian's unicode-data in " << kDataDir;
    // The fold and white-space tables in base/utf8.cpp are written for one Unicode version: a newer
    // utf8proc (or a data package of another version) means checking them again.
    ASSERT_EQ(folding.version, utf8proc_unicode_version());
    ASSERT_EQ(propList.version, utf8proc_unicode_version());

    // Indexed by code point; a code point absent from a file maps to itself, or is of category Cn.
    std::vector<char32_t> lower(0x110000), fold(0x110000);
    for (char32_t c = 0; c < 0x110000; c++) lower[c] = fold[c] = c;
    std::vector<std::string> category(0x110000, "Cn");
    std::vector<bool> space(0x110000);
    for (size_t i = 0; i < unicodeData.lines.size(); i++) {
        const auto& f = unicodeData.lines[i];
        char32_t c = hex(f[0]);
        if (!f[13].empty()) lower[c] = hex(f[13]);
        char32_t last = c;  // a range is a "<..., First>" line and a "<..., Last>" line
        if (f[1].ends_with(", First>") && i + 1 < unicodeData.lines.size()) last = hex(unicodeData.lines[++i][0]);
        for (char32_t x = c; x <= last; x++) category[x] = f[2];
    }
    for (const auto& f : folding.lines)
        if (f[1] == "C" || f[1] == "S") fold[hex(f[0])] = hex(f[2]);
    for (const auto& f : propList.lines) {
        if (f[1] != "White_Space") continue;
        auto dots = f[0].find("..");
        char32_t first = hex(f[0].substr(0, dots)),
                 last = dots == std::string::npos ? first : hex(f[0].substr(dots + 2));
        for (char32_t x = first; x <= last; x++) space[x] = true;
    }

    Diffs lowerD, foldD, spaceD, letterD, digitD, punctD;
    for (char32_t c = 0; c <= 0x10FFFF; c++) {
        const std::string& gc = category[c];
        lowerD.check(c, tess::lowerRune(c), lower[c]);
        foldD.check(c, tess::foldRune(c), fold[c]);
        spaceD.check(c, tess::isSpaceRune(c), space[c]);
        letterD.check(c, tess::isLetterRune(c), gc[0] == 'L');
        digitD.check(c, tess::isDigitRune(c), gc == "Nd");
        punctD.check(c, tess::isPunctRune(c), gc[0] == 'P');
    }
    EXPECT_EQ(lowerD.n, 0) << "lower case:" << lowerD.first;
    EXPECT_EQ(foldD.n, 0) << "case folding:" << foldD.first;
    EXPECT_EQ(spaceD.n, 0) << "white space:" << spaceD.first;
    EXPECT_EQ(letterD.n, 0) << "letters:" << letterD.first;
    EXPECT_EQ(digitD.n, 0) << "digits:" << digitD.first;
    EXPECT_EQ(punctD.n, 0) << "punctuation:" << punctD.first;
}

TEST(UnicodeProperties, LowerCaseIsOneCodePointForOne) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"İSTANBUL", "istanbul"},  // the dotted capital I loses its dot, gains no combining mark
        {"ΣΑΣ", "σασ"},            // no final-sigma rule
        {"ᏣᎳᎩ", "ꮳꮃꭹ"},      // Cherokee capitals to small letters
        {"ǅ ẞ \u212A", "ǆ ß k"},   // title case, capital sharp s, Kelvin sign
        {"ﬀ ʼn", "ﬀ ʼn"},          // no simple mapping: left as they are
        {"สวัสดี ๑๒", "สวัสดี ๑๒"},
    };
    for (const auto& c : cases) EXPECT_EQ(tess::lowerSimple(c.in), c.want) << c.in;
}

// lowerSimple copies runs and unchanged characters whole; one character at a time is its reference.
TEST(UnicodeProperties, LowerCaseAsOneCharacterAtATime) {
    auto reference = [](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size();) {
            size_t start = i;
            char32_t c = tess::decodeRune(s, i);
            if (c == 0xFFFD && i - start == 1)
                out += s[start];
            else
                tess::appendRune(out, tess::lowerRune(c));
        }
        return out;
    };
    // Capitals that shrink (\u0130), grow (\u023A) or stay (Thai), stray, cut and overlong bytes, U+FFFD.
    const char* pieces[] = {"A",
                            "z",
                            " ",
                            "\xc3\x80",
                            "\xc4\xb0",
                            "\xc8\xba",
                            "\xe0\xb8\x81",
                            "\xef\xbf\xbd",
                            "\xff",
                            "\xe0\xb8",
                            "\xe0\x9f\xbf",
                            "\xe0\xa0\x80",
                            "\xf0\x9f\x98\x80",
                            "\xe1\x8f\xa3"};
    // lowerSimple copies U+0800..U+0FFF without looking them up: none has a lower case of its own.
    for (char32_t c = 0x800; c <= 0xFFF; c++) ASSERT_EQ(tess::lowerRune(c), c) << std::hex << uint32_t(c);
    std::mt19937 rng(5);
    for (int k = 0; k < 3000; k++) {
        std::string s;
        for (size_t j = 0, n = rng() % 12; j < n; j++) s += pieces[rng() % std::size(pieces)];
        ASSERT_EQ(tess::lowerSimple(s), reference(s)) << ::testing::PrintToString(s);
    }
}

TEST(UnicodeProperties, KeysMatchUnderSimpleFolding) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"ΣΑΣ", "σας", true},                            // final sigma
        {"\u00B5", "\u039C", true},                      // micro sign and Greek capital mu
        {"ſ", "S", true},                                // long s
        {"\u1E9B", "\u1E60", true},                      // long s with dot above
        {"\u1FBE", "\u0399", true},                      // prosgegrammeni and iota
        {"\u1C80", "\u0412", true},                      // Cyrillic rounded ve
        {"Ꭰ", "ꭰ", true},                              // Cherokee: both to the capital
        {"\u13F8", "\u13F0", true}, {"İ", "i", false},   // the Turkish I's have no simple folding
        {"ı", "I", false},          {"ß", "ss", false},  // no full folding
        {"Ab", "aB", true},         {"ab", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tess::equalFoldKey(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(tess::equalFoldKey(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(UnicodeProperties, TrimsWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"\u3000x\u2028", "x"},
        {"\u1680\u0085x y\u205F\u202F", "x y"},
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // zero-width space and BOM are not white space
        {"\u180Ex", "\u180Ex"},              // nor is the Mongolian vowel separator any more
    };
    for (const auto& c : cases) EXPECT_EQ(tess::trimSpace(c.in), c.want) << c.in;
}

}  // namespace
