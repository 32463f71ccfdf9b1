#include <gtest/gtest.h>

#include "shell/text.h"
#include "shell/utf8.h"

TEST(Text, HtmlDecode) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"&amp;lt;", "&lt;"},  // replaced text is not scanned again
        {"&quot;a&#x27;b&#39;c&quot;", "\"a'b'c\""},
        {"x&nbsp;y", "x y"},
        {"&LT; &copy; &amp", "&LT; &copy; &amp"},
        {"&lt;b&gt;", "<b>"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::htmlDecode(c.in), c.out) << c.in;
}

TEST(Text, HtmlPlain) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"<p>one</p>\n<p>two&nbsp;&nbsp;three</p>", "one two three"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},  // entities are decoded after tags are removed
        {"a < b", "a < b"},
        {"<script>x()</script>", "x()"},
        {"\xC2\xA0 text \xC2\xA0", "text"},  // Unicode trim at the ends
    };
    for (auto& c : cases) EXPECT_EQ(tess::htmlPlain(c.in), c.out) << c.in;
}

TEST(Text, DecodeText) {
    EXPECT_EQ(tess::decodeText("\xCA\xC7\xD1\xCA\xB4\xD5"), "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35");
    EXPECT_EQ(tess::decodeText("สวัสดี\xEF\xBB\xBF"), "สวัสดี\xEF\xBB\xBF");  // valid UTF-8 unchanged
    // One stray byte makes the whole text TIS-620: one character per byte.
    std::string mixed = "\xE0\xB8\x81\xFF";
    auto out = tess::decodeText(mixed);
    EXPECT_EQ(tess::runeCount(out), 4u);
    EXPECT_EQ(tess::decodeText("\x80"), " ");
    EXPECT_EQ(tess::decodeText("\xFF"), " ");
    EXPECT_EQ(tess::decodeText("\xDB\xFB"), "\u0E3B\u0E5B");
}

TEST(Utf8, Helpers) {
    EXPECT_EQ(tess::cutRunes("สวัสดี", 2), "สว");
    EXPECT_EQ(tess::runeCount("aสb"), 3u);
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8"), "ab");
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8\x81"), "ab\xE0\xB8\x81");
    EXPECT_EQ(tess::dropIncompleteTail("a\xF0\x9F\x98"), "a");
    EXPECT_EQ(tess::lowerSimple("ÀBC Ω İ"), "àbc ω i");
    EXPECT_EQ(tess::trimSpace("\xC2\xA0 x y \t"), "x y");
    EXPECT_FALSE(tess::validUTF8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(tess::validUTF8("\xC0\xAF"));      // overlong
    EXPECT_EQ(tess::toValidUTF8("a\xC0" "b"), "a\xEF\xBF\xBD" "b");
}
