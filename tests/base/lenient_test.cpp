// Lenient JSON objects from model replies.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/lenient.h"

namespace tess {
namespace {

TEST(ParseObject, Decodes) {
    // Numbers go through double: 18446744073709551615 is 2^64 - 1 and rounds to 2^64. The largest
    // double is near 1.8e308, so 1e400 has no finite value and becomes null, while 1e-400 is below
    // the smallest and becomes 0.0.
    struct Case {
        const char* name;
        std::string text;
        // Comparing text shows whether a number is held as the integer 3 or the double 3.0.
        std::string want;  // the object, compact
    } cases[] = {
        {"plain", R"({"done": true})", R"({"done":true})"},
        {"prose, a fence, prose",
         "Sure! Here it is:\n```json\n{\"tool\": \"calculate\", \"expression\": \"2+2\"}\n```\nDone.",
         R"({"tool":"calculate","expression":"2+2"})"},
        {"raw line breaks and tabs in values", "{\"answer\": \"line one\nline two\r\n\tend\"}",
         R"({"answer":"line one\nline two\r\n\tend"})"},
        {"line breaks between members stay as they are", "{\n\t\"a\": \"x\ny\",\n\t\"b\": 1\n}",
         R"({"a":"x\ny","b":1.0})"},
        {"an escaped quote does not end the string", "{\"a\": \"say \\\"hi\\\"\nnow\"}", R"({"a":"say \"hi\"\nnow"})"},
        {"an escaped backslash does not hide the closing quote", "{\"a\": \"c:\\\\\", \"b\": \"x\ny\"}",
         R"({"a":"c:\\","b":"x\ny"})"},
        {"braces inside strings", R"(x {"a": "}", "b": "{"} y)", R"({"a":"}","b":"{"})"},
        {"numbers are doubles", R"({"n": 3, "l": [1, {"m": -2}], "u": 18446744073709551615})",
         R"({"n":3.0,"l":[1.0,{"m":-2.0}],"u":1.8446744073709552e+19})"},
        {"a number beyond double range is null", R"({"a": 1e400, "b": -1E+999, "c": "kept"})",
         R"({"a":null,"b":null,"c":"kept"})"},
        {"a tiny number is zero", R"({"a": 1e-400})", R"({"a":0.0})"},
        {"an integer of 400 digits is null", "{\"a\": 1" + std::string(400, '0') + "}", R"({"a":null})"},
        {"number text inside strings is untouched", R"({"a": "1e400"})", R"({"a":"1e400"})"},
        {"invalid UTF-8 becomes U+FFFD", "{\"a\": \"\xff\nb\"}", "{\"a\":\"\xEF\xBF\xBD\\nb\"}"},
    };
    for (auto& c : cases) {
        auto r = parseObject(c.text);
        // The streamed r.error() is evaluated only if the assertion fails, so it is not read from
        // a successful result.
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(encodeJSON(*r), c.want) << c.name;
    }
}

TEST(ParseObject, Fails) {
    // "}{" has both braces but no object between them, and a missing closing brace gives the same
    // answer. A form feed is not among the three controls that get escaped, so the decoder still
    // meets it raw.
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // "" = the decoder's own error
    } cases[] = {
        {"no brace", "I could not find anything.", "no JSON object"},
        {"closing before opening", "}{", "no JSON object"},
        {"no closing brace", R"({"a": 1)", "no JSON object"},
        {"empty", "", "no JSON object"},
        {"two objects", R"({"a": 1} and also {"b": 2})", ""},
        {"a raw form feed is not repaired", "{\"a\": \"x\fy\"}", ""},
        {"a malformed number stays malformed", R"({"a": 01e400})", ""},
        {"nested too deeply", "{\"a\": " + std::string(10001, '[') + std::string(10001, ']') + "}",
         "exceeded max depth"},
    };
    for (auto& c : cases) {
        auto r = parseObject(c.text);
        ASSERT_FALSE(r) << c.name;
        // The decoder's wording is not pinned down: its message must contain "parse error" and
        // must not be the one for a text without an object.
        if (c.want.empty()) {
            EXPECT_NE(r.error().text, "no JSON object") << c.name;
            EXPECT_NE(r.error().text.find("parse error"), std::string::npos) << c.name << ": " << r.error().text;
        } else {
            EXPECT_EQ(r.error().text, c.want) << c.name;
        }
    }
}

TEST(ParseObject, ErrorIsTheFirstDecodingsError) {
    // The repair changes the piece, so a second decoding would fail elsewhere.
    std::string text = "{\"a\": \"x\ny\" \"b\"}";
    auto r = parseObject(text);
    ASSERT_FALSE(r);
    auto first = decodeOutsideJSON(text);
    ASSERT_FALSE(first);
    EXPECT_EQ(r.error().text, first.error().text);
    // Guards the input itself. Unescaped, decoding stops at the raw line feed in the value;
    // escaped, it gets as far as the missing comma before "b". If both gave the same message, the
    // comparison above could not tell which one parseObject returned.
    EXPECT_NE(first.error().text, decodeOutsideJSON(escapeControlsInStrings(text)).error().text);
}

TEST(ParseObject, DeepButAllowedNesting) {
    // 5000 arrays inside an object must pass, where 10001 are refused as too deep.
    std::string text = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
    auto r = parseObject(text);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE((*r)["a"].is_array());
}

TEST(ParseObject, HostileInputNeverThrows) {
    const std::string alphabet = "{}[]\":,\\ntrufalse0123456789.eE+- \n\r\t\f\x01\xff\xc3\xa9\xed\xa0\x80";
    // The fixed seed yields the same 3000 texts on each run, so a failure can be repeated. Lengths
    // run from 0 to 59.
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; i++) {
        std::string s;
        size_t len = rng() % 60;
        for (size_t k = 0; k < len; k++) s += alphabet[rng() % alphabet.size()];
        // Encoding is inside the check too: a value that was decoded must also be writable.
        EXPECT_NO_THROW({
            auto r = parseObject(s);
            if (r) (void)encodeJSON(*r);
        }) << s;
    }
}

// The scan has to track two things: whether it is inside a string and whether a backslash is
// pending. A raw line feed right after a backslash is copied as it is; writing \n there would give
// \\n, an escaped backslash followed by the letter n. Invalid UTF-8 is replaced outside strings as
// well, as the stray c3 shows.
TEST(EscapeControlsInStrings, OnlyInsideStrings) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"line feed, carriage return, tab", "\"a\nb\rc\td\"", "\"a\\nb\\rc\\td\""},
        {"outside strings unchanged", "{\n\t\"a\":\r\n1}", "{\n\t\"a\":\r\n1}"},
        {"escaped quote keeps the string open", "\"a\\\"\nb\"\n", "\"a\\\"\\nb\"\n"},
        {"escaped backslash then the closing quote", "\"a\\\\\"\n\"b\n\"", "\"a\\\\\"\n\"b\\n\""},
        {"an escape pending copies the next character", "\"\\n\\\n\"", "\"\\n\\\n\""},
        {"other controls stay raw", "\"\f\x01\"", "\"\f\x01\""},
        {"invalid UTF-8 becomes U+FFFD", "\"\xff\" \xc3", "\"\xEF\xBF\xBD\" \xEF\xBF\xBD"},
        {"Thai kept", "\"ไทย\n\"", "\"ไทย\\n\""},
    };
    for (auto& c : cases) EXPECT_EQ(escapeControlsInStrings(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tess
