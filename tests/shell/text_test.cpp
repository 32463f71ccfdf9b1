/*
 * Checks the text helpers against tables of input and expected output: HTML entity decoding,
 * reduction of HTML to plain text, decoding of Thai TIS-620 bytes and the UTF-8 utilities. The
 * functions are called directly and share no state. The last test has no table: it compares
 * validUTF8 with a slow check built on decodeRune over a large sweep of byte sequences, so the two
 * must be changed together.
 */
#include <gtest/gtest.h>

#include "shell/text.h"
#include "shell/utf8.h"

TEST(Text, HtmlDecode) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Whatever is not a complete, known reference must come out byte for byte as it went in.
    // Numbers that are no valid code point give U+FFFD: 0, surrogates such as 0xD800, and anything
    // past 0x10FFFF, including numbers too long for an integer. Leading zeros do not count, so
    // &#000000065; is 65, the letter A.
    const std::vector<Case> cases = {
        {"the seven old entities", "&amp; &quot;a&#x27;b&#39;c&quot; &lt;b&gt; x&nbsp;y", "& \"a'b'c\" <b> x y"},
        {"named, case-sensitive", "&rsquo;&mdash;&copy;&LT;&Aacute;&aacute;", "\u2019\u2014\u00A9<\u00C1\u00E1"},
        {"a name of two code points", "&nGt;|&fjlig;", "\u226B\u20D2|fj"},
        {"a name that sorts beside a longer one", "&sup;&sup1;&frac12;", "\u2283\u00B9\u00BD"},
        {"the longest name", "&CounterClockwiseContourIntegral;", "\u2233"},
        {"decimal", "&#60;&#3585;&#128512;&#000000065;", "<\u0E01\U0001F600A"},
        {"hex, either case of x and digits", "&#x3C;&#X3c;&#x0E01;&#x1f600;", "<<\u0E01\U0001F600"},
        {"code point 0", "a&#0;b&#x0;c", "a\uFFFDb\uFFFDc"},
        {"surrogates", "&#xD800;&#57343;&#xDBFF;", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "&#x110000;&#1114112;&#x10FFFF;", "\uFFFD\uFFFD\U0010FFFF"},
        {"a number far too long does not wrap", "&#99999999999999999999999999;&#x100000000000041;", "\uFFFD\uFFFD"},
        {"0x80-0x9F read as windows-1252", "&#128;&#x85;&#x91;&#146;&#x97;&#x9F;", "\u20AC\u2026\u2018\u2019\u2014\u0178"},
        {"C1 holes keep their code point", "&#x81;&#x8D;&#x8F;&#x90;&#x9D;", "\u0081\u008D\u008F\u0090\u009D"},
        {"next to C1", "&#x7F;&#xA0;", "\x7F\u00A0"},
        {"no semicolon", "?a=1&copy=2&lt 3&#60 &#x3C", "?a=1&copy=2&lt 3&#60 &#x3C"},
        {"unknown or empty names", "&bogus; &Copy; &; &#; &#x; &#xG1; &-x;", "&bogus; &Copy; &; &#; &#x; &#xG1; &-x;"},
        {"decoded text is not scanned again", "&amp;lt; &amp;#60; &amp;amp;", "&lt; &#60; &amp;"},
        {"adjacent references", "&lt;&gt;&#65;&#x42;&amp;&copy;", "<>AB&\u00A9"},
        {"a lone ampersand", "&", "&"},
        {"ampersands before a reference", "&&&lt;& &amp", "&&<& &amp"},
        {"a reference at the very end", "x&gt;", "x>"},
        {"nothing to decode", "plain text, ภาษาไทย", "plain text, ภาษาไทย"},
        {"invalid UTF-8 around a reference passes through", "\xFF&lt;\xC0", "\xFF<\xC0"},
    };
    for (const auto& c : cases) EXPECT_EQ(tess::htmlDecode(c.in), c.out) << c.name;
}

TEST(Text, HtmlPlain) {
    struct Case {
        std::string in, out;
    };
    // A run of blanks becomes one, no-break spaces included. Only the tags go, so the text inside
    // a script element stays, and a < that begins no tag is kept.
    std::vector<Case> cases = {
        {"<p>one</p>\n<p>two&nbsp;&nbsp;three</p>", "one two three"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},  // entities are decoded after tags are removed
        {"a < b", "a < b"},
        {"<script>x()</script>", "x()"},
        {"\xC2\xA0 text \xC2\xA0", "text"},  // Unicode trim at the ends
        {"<p>&emsp;It&rsquo;s&Tab;&NewLine;fine&emsp;</p>", "It\u2019s fine"},  // decoded blanks fold and trim
    };
    for (auto& c : cases) EXPECT_EQ(tess::htmlPlain(c.in), c.out) << c.in;
}

TEST(Text, DecodeText) {
    // A TIS-620 letter is U+0E00 plus the byte less 0xA0: 0xCA gives U+0E2A.
    EXPECT_EQ(tess::decodeText("\xCA\xC7\xD1\xCA\xB4\xD5"), "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35");
    EXPECT_EQ(tess::decodeText("สวัสดี\xEF\xBB\xBF"), "สวัสดี\xEF\xBB\xBF");  // valid UTF-8 unchanged
    // One stray byte makes the whole text TIS-620: one character per byte.
    std::string mixed = "\xE0\xB8\x81\xFF";
    // The first three bytes alone would be one Thai letter in UTF-8; with 0xFF behind them all
    // four bytes count singly.
    auto out = tess::decodeText(mixed);
    EXPECT_EQ(tess::runeCount(out), 4u);
    // Bytes that have no TIS-620 character become a blank.
    EXPECT_EQ(tess::decodeText("\x80"), " ");
    EXPECT_EQ(tess::decodeText("\xFF"), " ");
    EXPECT_EQ(tess::decodeText("\xDB\xFB"), "\u0E3B\u0E5B");
}

TEST(Utf8, Helpers) {
    // The count is in code points: two Thai letters are six bytes.
    EXPECT_EQ(tess::cutRunes("สวัสดี", 2), "สว");
    EXPECT_EQ(tess::runeCount("aสb"), 3u);
    // 0xE0 announces three bytes and only two are there, so both go. The four-byte lead 0xF0 with
    // three bytes, below, goes the same way.
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8"), "ab");
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8\x81"), "ab\xE0\xB8\x81");
    EXPECT_EQ(tess::dropIncompleteTail("a\xF0\x9F\x98"), "a");
    EXPECT_EQ(tess::lowerSimple("ÀBC Ω İ"), "àbc ω i");
    EXPECT_EQ(tess::trimSpace("\xC2\xA0 x y \t"), "x y");
    EXPECT_FALSE(tess::validUTF8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(tess::validUTF8("\xC0\xAF"));      // overlong
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(tess::toValidUTF8("a\xC0" "b"), "a\xEF\xBF\xBD" "b");
}

// validUTF8 takes a faster way than decodeRune to the same answer: every sequence of two and three
// bytes, and of four from each lead byte, alone and behind a run of ASCII.
TEST(Text, ValidUTF8AgreesWithDecodeRune) {
    auto byRunes = [](std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            size_t at = i;
            // decodeRune moves i forward. U+FFFD from a single byte marks an error, while a real
            // U+FFFD in the text takes three bytes and is valid.
            if (tess::decodeRune(s, i) == 0xFFFD && i - at == 1) return false;
        }
        return true;
    };
    auto check = [&](const std::string& seq) {
        // Puts the sequence at offsets 0, 8 and 7, the last with a byte after it, and then twice
        // in a row.
        for (const std::string& s : {seq, "abcdefgh" + seq, "abcdefg" + seq + "x", seq + seq})
            if (tess::validUTF8(s) != byRunes(s)) {
                // Stops at the first mismatch, since one fault could otherwise print thousands of
                // lines. PrintToString makes the raw bytes readable.
                ADD_FAILURE() << "disagree on " << ::testing::PrintToString(s);
                return false;
            }
        return true;
    };
    // Begins at 0x80 to include stray continuation bytes. The third bytes sit on both sides of the
    // continuation range 0x80 to 0xBF.
    for (int a = 0x80; a < 0x100; a++)
        for (int b = 0; b < 0x100; b++) {
            std::string two{char(a), char(b)};
            if (!check(two)) return;
            for (int c : {0x00, 0x7F, 0x80, 0xBF, 0xC0})
                if (!check(two + char(c))) return;
        }
    // The third byte runs from 0x70 to 0xCF, past both ends of the valid range; that makes 196608
    // sequences.
    for (int a = 0xE0; a < 0x100; a++)
        for (int b = 0x80; b < 0xC0; b++)
            for (int c = 0x70; c < 0xD0; c++)
                if (!check(std::string{char(a), char(b), char(c)})) return;
    // The second byte is swept in full because its limits depend on the lead: 0xF0 needs at least
    // 0x90, 0xF4 at most 0x8F. For the last two bytes the edges are enough.
    for (int a = 0xF0; a < 0x100; a++)
        for (int b = 0x70; b < 0xD0; b++)
            for (int c : {0x7F, 0x80, 0xBF, 0xC0})
                for (int d : {0x7F, 0x80, 0xBF, 0xC0})
                    if (!check(std::string{char(a), char(b), char(c), char(d)})) return;
}
