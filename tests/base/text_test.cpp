/*
 * Pins the exact results of the text helpers: HTML decoding, charset fallback, white-space
 * folding, UTF-8 checks, integer parsing, host extraction and line splitting. Table tests feed
 * rows of input to a helper and use non-fatal checks, so one bad row does not hide the rows after
 * it. Two tests hold no expected values of their own and compare a helper with an independent
 * reference over generated byte sequences. No state is shared between the tests, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include <re2/re2.h>

#include "base/lines.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/url.h"

// A reference is decoded only when it has its closing semicolon and either a known name or at
// least one digit; otherwise its bytes are copied as they stood. A well-formed number that is no
// valid code point turns into U+FFFD instead of staying as text.
TEST(Text, HtmlDecode) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Two rows guard the number arithmetic: &#x100000000000041; kept in 32 bits would shrink to
    // 0x41 and come out as "A", while &#000000065; must still give "A", since leading zeros do not
    // make a number too large.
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
        {"0x80-0x9F read as windows-1252", "&#128;&#x85;&#x91;&#146;&#x97;&#x9F;",
         "\u20AC\u2026\u2018\u2019\u2014\u0178"},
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

// The steps run in a fixed order: tags go first, then references are decoded, then blanks fold to
// one space and the ends are trimmed. Only tags are removed, so the text between script tags
// stays, and a "<" followed by a space is no tag.
TEST(Text, HtmlPlain) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"<p>one</p>\n<p>two&nbsp;&nbsp;three</p>", "one two three"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},  // entities are decoded after tags are removed
        {"a < b", "a < b"},
        {"<script>x()</script>", "x()"},
        {"\xC2\xA0 text \xC2\xA0", "text"},                                     // Unicode trim at the ends
        {"<p>&emsp;It&rsquo;s&Tab;&NewLine;fine&emsp;</p>", "It\u2019s fine"},  // decoded blanks fold and trim
    };
    for (auto& c : cases) EXPECT_EQ(tess::htmlPlain(c.in), c.out) << c.in;
}

// Text that is not valid UTF-8 is read byte by byte at a fixed distance: 0xCA + 0xD60 = U+0E2A.
// The same sum holds for 0xDB, giving U+0E3B, although no character is assigned there.
TEST(Text, DecodeText) {
    EXPECT_EQ(tess::decodeText("\xCA\xC7\xD1\xCA\xB4\xD5"), "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35");
    EXPECT_EQ(tess::decodeText("สวัสดี\xEF\xBB\xBF"), "สวัสดี\xEF\xBB\xBF");  // valid UTF-8 unchanged
    // One stray byte makes the whole text TIS-620: one character per byte.
    std::string mixed = "\xE0\xB8\x81\xFF";
    auto out = tess::decodeText(mixed);
    // The first three bytes alone are one valid Thai letter, so keeping them and replacing only
    // the stray byte would give 2 characters; 4 shows that they are reread singly too.
    EXPECT_EQ(tess::runeCount(out), 4u);
    // Bytes outside the Thai range still yield one character each, here a blank, so the count of
    // characters keeps matching the count of bytes.
    EXPECT_EQ(tess::decodeText("\x80"), " ");
    EXPECT_EQ(tess::decodeText("\xFF"), " ");
    EXPECT_EQ(tess::decodeText("\xDB\xFB"), "\u0E3B\u0E5B");
}

// foldSpace folds exactly what the pattern \s+ folds, for every byte and for runs of them.
TEST(Text, FoldSpaceAsTheRegularExpression) {
    // In RE2, \s covers only space, tab, line feed, form feed and carriage return. A vertical tab
    // or a no-break space must therefore come through foldSpace unchanged.
    const RE2 space(R"(\s+)");
    auto reference = [&](std::string t) {
        RE2::GlobalReplace(&t, space, " ");
        return t;
    };
    for (int b = 0; b < 256; b++) {
        // The byte stands once between letters and three times at the end: for a tab, "a\tb\t\t\t"
        // becomes "a b ". Building by count also keeps byte 0, which would end a C string.
        std::string t = "a" + std::string(1, char(b)) + "b" + std::string(3, char(b));
        EXPECT_EQ(tess::foldSpace(t), reference(t)) << "byte " << b;
    }
    // The empty piece yields shorter combinations, and the cut sequence "\xe2\x80" checks that
    // broken UTF-8 next to blanks is left alone.
    const char* pieces[] = {" ", "\t\n", "\r\n", "\f", "\v", "x", "\xc2\xa0", "\xe0\xb8\x81", "\xe2\x80", ""};
    for (size_t i = 0; i < std::size(pieces); i++)
        for (size_t j = 0; j < std::size(pieces); j++)
            for (size_t k = 0; k < std::size(pieces); k++) {
                // Blanks from neighbouring pieces form one run across the joint, so " " followed
                // by "\t\n" must give a single space.
                std::string t = std::string(pieces[i]) + pieces[j] + pieces[k] + pieces[j];
                EXPECT_EQ(tess::foldSpace(t), reference(t)) << ::testing::PrintToString(t);
            }
}

TEST(Utf8, Helpers) {
    EXPECT_EQ(tess::cutRunes("สวัสดี", 2), "สว");
    EXPECT_EQ(tess::runeCount("aสb"), 3u);
    // Only a sequence that has begun and lacks bytes is cut: E0 announces three bytes and two are
    // there. The next line has all three and stays whole.
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8"), "ab");
    EXPECT_EQ(tess::dropIncompleteTail("ab\xE0\xB8\x81"), "ab\xE0\xB8\x81");
    EXPECT_EQ(tess::dropIncompleteTail("a\xF0\x9F\x98"), "a");
    EXPECT_EQ(tess::lowerSimple("ÀBC Ω İ"), "àbc ω i");
    EXPECT_EQ(tess::trimSpace("\xC2\xA0 x y \t"), "x y");
    EXPECT_FALSE(tess::validUTF8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(tess::validUTF8("\xC0\xAF"));      // overlong
    // The literal is split because a hex escape takes every hex digit after it: "\xC0b" would be
    // read as one escape, not as a byte and a letter.
    EXPECT_EQ(tess::toValidUTF8("a\xC0"
                                "b"),
              "a\xEF\xBF\xBD"
              "b");
}

// validUTF8 takes a faster way than decodeRune to the same answer: every sequence of two and three
// bytes, and of four from each lead byte, alone and behind a run of ASCII.
TEST(Text, ValidUTF8AgreesWithDecodeRune) {
    auto byRunes = [](std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            size_t at = i;
            // decodeRune moves i past what it read. U+FFFD after one byte means a bad byte, but a
            // U+FFFD properly encoded in the text takes three bytes and is valid, so the width has
            // to be tested too.
            if (tess::decodeRune(s, i) == 0xFFFD && i - at == 1) return false;
        }
        return true;
    };
    auto check = [&](const std::string& seq) {
        // The sequence is tried at offset 0, at 8 and at 7, that is just after and across an
        // eight-byte block of ASCII, and also directly behind itself.
        for (const std::string& s : {seq, "abcdefgh" + seq, "abcdefg" + seq + "x", seq + seq})
            if (tess::validUTF8(s) != byRunes(s)) {
                ADD_FAILURE() << "disagree on " << ::testing::PrintToString(s);
                // The first disagreement ends the whole test through the callers' return;
                // otherwise one mistake could print thousands of failures.
                return false;
            }
        return true;
    };
    for (int a = 0x80; a < 0x100; a++)
        for (int b = 0; b < 0x100; b++) {
            std::string two{char(a), char(b)};
            if (!check(two)) return;
            // These third bytes are the edges of the continuation range 0x80 to 0xBF and their
            // neighbours, plus zero.
            for (int c : {0x00, 0x7F, 0x80, 0xBF, 0xC0})
                if (!check(two + char(c))) return;
        }
    // With every continuation byte in second place, this reaches the special limits: E0 needs at
    // least A0 (else overlong), and ED at most 9F (else a surrogate).
    for (int a = 0xE0; a < 0x100; a++)
        for (int b = 0x80; b < 0xC0; b++)
            for (int c = 0x70; c < 0xD0; c++)
                if (!check(std::string{char(a), char(b), char(c)})) return;
    // The second byte runs past both ends of its range because the limits depend on the lead: F0
    // needs at least 90, F4 at most 8F, and from F5 on nothing is valid.
    for (int a = 0xF0; a < 0x100; a++)
        for (int b = 0x70; b < 0xD0; b++)
            for (int c : {0x7F, 0x80, 0xBF, 0xC0})
                for (int d : {0x7F, 0x80, 0xBF, 0xC0})
                    if (!check(std::string{char(a), char(b), char(c), char(d)})) return;
}

// One integer parser for the whole program: the whole text or nothing, never a throw or a wrap.
TEST(TextHelpers, ParseIntTakesTheWholeTextOrNothing) {
    struct Case {
        const char* in;
        std::optional<long long> asInt64;
        std::optional<unsigned> asUnsigned;
    };
    // The target type sets the limit: 4294967295 is the largest 32-bit unsigned value, so one more
    // fails there while it still fits the 64-bit column.
    const Case cases[] = {
        {"0", 0, 0u},
        {"42", 42, 42u},
        {"007", 7, 7u},
        {"-5", -5, std::nullopt},  // no sign for unsigned types
        {"4294967295", 4294967295LL, 4294967295u},
        {"4294967296", 4294967296LL, std::nullopt},  // too large for 32 bits
        {"9223372036854775807", INT64_MAX, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},  // past int64: no throw, no wrap
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"\xD9\xA5", std::nullopt, std::nullopt},  // a digit of another script
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tess::parseInt<long long>(c.in), c.asInt64) << c.in;
        EXPECT_EQ(tess::parseInt<unsigned>(c.in), c.asUnsigned) << c.in;
    }
    // A view into a longer text reads only its own bytes.
    std::string_view part = std::string_view("123456").substr(0, 3);
    // No terminator follows the view's three bytes; a parser that read on to the end of the
    // literal would return 123456.
    EXPECT_EQ(tess::parseInt<int>(part), 123);
    EXPECT_TRUE(tess::isDigit('0') && tess::isDigit('9'));
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, and 0xB2 is a negative value
    // where char is signed.
    EXPECT_FALSE(tess::isDigit('/') || tess::isDigit(':') || tess::isDigit('\xB2'));
}

// The host of an address, as the calendar links, the webhooks and the browser show it: each caller
// decides what an address without a host shows (the webhooks trim first, the browser shows the address).
TEST(TextHelpers, HostOfAnAddress) {
    struct Case {
        const char* in;
        // An empty host stands both for an address without one and for an address that does not
        // parse; the result does not tell them apart.
        const char* host;
    };
    const Case cases[] = {
        {"https://user@Cal.Example.com:8443/x", "Cal.Example.com"},  // case kept, no user or port
        {"http://[::1]:8080/hook", "::1"},
        {"https://example.org", "example.org"},
        {"about:blank", ""},
        {"mailto:a@b.c", ""},
        {"/relative/path", ""},
        {"", ""},
        {"http://a%zz.com/", ""},  // does not parse
        {"http://a\x01b/", ""},
        {" https://example.org/ ", ""},  // not trimmed here
    };
    for (const auto& c : cases) EXPECT_EQ(tess::urlHostname(c.in), c.host) << c.in;
    EXPECT_EQ(tess::urlHostname(tess::trimSpace(" https://example.org/ ")), "example.org");
}

// The shared line splitter: where a line ends, what is dropped, and when the bound speaks.
TEST(Lines, NextLineTable) {
    using K = tess::NextLine::Kind;
    // The inputs are the buffer, the start offset, the largest line length and whether more bytes
    // can still come; next is the offset from which to go on.
    struct Case {
        const char* name;
        std::string buf;
        size_t from, max;
        bool atEnd;
        K kind;
        std::string text;
        size_t next;
    };
    const size_t any = std::string::npos;
    // The bound counts the bytes before the line feed, including a CR: "abcd\r\n" holds 5 against
    // a bound of 4, so it is too long and next is 6, behind the line feed. A partial line keeps
    // its CR, because the line feed may still arrive. A start past the end is brought back to the
    // buffer's size, as 9 becomes 2.
    const Case cases[] = {
        {"line feed", "ab\ncd", 0, any, false, K::Line, "ab", 3},
        {"one CR dropped", "ab\r\ncd", 0, any, false, K::Line, "ab", 4},
        {"only one CR", "ab\r\r\n", 0, any, false, K::Line, "ab\r", 5},
        {"a lone CR is no end", "a\rb\n", 0, any, false, K::Line, "a\rb", 4},
        {"empty line", "\nx", 0, any, false, K::Line, "", 1},
        {"from the middle", "ab\ncd\n", 3, any, false, K::Line, "cd", 6},
        {"no end yet", "ab\ncd\r", 3, any, false, K::Partial, "cd\r", 6},
        {"no end, last line", "ab\ncd\r", 3, any, true, K::Line, "cd", 6},
        {"nothing left", "ab\n", 3, any, true, K::Partial, "", 3},
        {"past the end", "ab", 9, any, false, K::Partial, "", 2},
        {"exactly the bound", "abcd\n", 0, 4, false, K::Line, "abcd", 5},
        {"the CR counts", "abcd\r\n", 0, 4, false, K::TooLong, "", 6},
        {"over the bound", "abcde\n", 0, 4, false, K::TooLong, "", 6},
        {"over before its end came", "abcde", 0, 4, false, K::TooLong, "", 5},
        {"partial within the bound", "abcd", 0, 4, false, K::Partial, "abcd", 4},
        {"bound zero, empty line", "\n", 0, 0, false, K::Line, "", 1},
        {"bound zero, a byte", "a\n", 0, 0, false, K::TooLong, "", 2},
    };
    for (const auto& c : cases) {
        auto r = tess::nextLine(c.buf, c.from, c.max, c.atEnd);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.next, c.next) << c.name;
    }
}
