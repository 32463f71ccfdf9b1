/*
 * Follows JSON in both directions: parseJSON turns text into a Json value or nothing, a JsonReader
 * copies fields from that value into plain variables, and the encoders write it back. Encoder
 * results are compared as text, so field order and escaping count. The reader carries on after a
 * bad field and reports it through ok(), so the tests check the fields as well as the flag. The
 * depth limit is tested with generated nesting, next to the scan that finds where a string ends.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/jsonscan.h"

using tess::Json;

TEST(JsonEncode, Table) {
    struct Case {
        const char* name;
        Json value;
        std::string compact;
    };
    // zeta goes in before alpha, so an object type that sorted its keys would show in the output.
    Json rec = Json::object();
    rec["zeta"] = 1;
    rec["alpha"] = "a";
    // Some literals are split after an escape because \x takes as many hex digits as follow:
    // "\xA8b" would be read as one oversized number. The separators are E2 80 A8 and E2 80 A9, so
    // it takes the third byte to decide; E2 80 A6 shares the first two and stays raw.
    std::vector<Case> cases = {
        {"escapes html characters", Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"escapes line and paragraph separators",
         Json("a\xE2\x80\xA8"
              "b\xE2\x80\xA9"
              "c"),
         R"("a\u2028b\u2029c")"},
        {"keeps Thai raw", Json("สวัสดี"), "\"สวัสดี\""},
        {"other characters with the separators' lead byte stay raw",
         Json("a\xE2\x80\xA6\xE2\x80\x94"
              "b"),
         "\"a\xE2\x80\xA6\xE2\x80\x94"
         "b\""},
        {"escapes at both ends of the text", Json("<a\xE2\x80\xA9"), R"("\u003ca\u2029")"},
        {"escapes after a zero byte", Json(std::string("a\0>", 3)), R"("a\u0000\u003e")"},
        {"invalid UTF-8 becomes U+FFFD",
         Json(std::string("a\xFF"
                          "b")),
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"records keep field order", rec, R"({"zeta":1,"alpha":"a"})"},
        {"control characters escaped", Json(std::string("a\nb\x01")), R"("a\nb\u0001")"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::encodeJSON(c.value), c.compact) << c.name;
}

TEST(JsonEncode, IndentIsOneSpaceWithoutFinalNewline) {
    Json rec = Json::object();
    rec["a"] = 1;
    rec["b"] = Json::array({true});
    EXPECT_EQ(tess::encodeJSONIndent(rec), "{\n \"a\": 1,\n \"b\": [\n  true\n ]\n}");
}

// The order the clinic signs and the browser protocol sends: byte order, to the depth asked.
TEST(JsonEncode, SortedKeysTable) {
    // The result is dereferenced unchecked, so the texts passed in must be valid JSON.
    auto parse = [](const char* text) { return *tess::parseJSON(text); };
    const char* nested = R"({"b":{"d":1,"c":2},"a":[{"z":1,"y":{"q":1,"p":2}}]})";
    struct Case {
        const char* name;
        Json value;
        size_t depth;
        std::string want;
    };
    // With depth 1, a moves ahead of b but z stays before y inside the array. Depth 2 also sorts
    // that element and the value of b, leaving q before p one object further down. Bytes compare
    // as unsigned: B is 42, _ is 5f, b is 62, and é begins with c3, so it comes last.
    std::vector<Case> cases = {
        {"every level", parse(nested), SIZE_MAX, R"({"a":[{"y":{"p":2,"q":1},"z":1}],"b":{"c":2,"d":1}})"},
        {"own keys only", parse(nested), 1, R"({"a":[{"z":1,"y":{"q":1,"p":2}}],"b":{"d":1,"c":2}})"},
        {"arrays are not a level", parse(nested), 2, R"({"a":[{"y":{"q":1,"p":2},"z":1}],"b":{"c":2,"d":1}})"},
        {"depth 0 changes nothing", parse(nested), 0, nested},
        {"byte order, not case or letter order", parse(R"({"é":1,"b":2,"B":3,"_":4,"":5})"), SIZE_MAX,
         R"({"":5,"B":3,"_":4,"b":2,"é":1})"},
        {"array at the top", parse(R"([{"b":1,"a":2},3])"), 1, R"([{"a":2,"b":1},3])"},
        {"a scalar stays", Json("text"), SIZE_MAX, R"("text")"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::encodeJSON(tess::sortedKeys(c.value, c.depth)), c.want) << c.name;
}

TEST(JsonDecode, BrokenAndSurrogates) {
    EXPECT_FALSE(tess::parseJSON("{\"a\":").has_value());
    EXPECT_FALSE(tess::parseJSON("").has_value());
    auto lone = tess::parseJSON(R"({"t":"ab\ud83d","u":"\udc00x"})");
    ASSERT_TRUE(lone);
    EXPECT_EQ((*lone)["t"].get<std::string>(), "ab\xEF\xBF\xBD");
    EXPECT_EQ((*lone)["u"].get<std::string>(), "\xEF\xBF\xBDx");
    auto pair = tess::parseJSON(R"(["\ud83d\ude00", "\\ud83d"])");
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)[0].get<std::string>(), "\xF0\x9F\x98\x80");
    EXPECT_EQ((*pair)[1].get<std::string>(), "\\ud83d");  // an escaped backslash is not an escape
    // C3 announces a second byte, but the closing quote follows; the quote must still end the
    // string.
    auto bad = tess::parseJSON(std::string("\"a\xC3\""));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->get<std::string>(), "a\xEF\xBF\xBD");
}

struct Rec {
    std::string url;
    bool on = false;
    // Starts at 7 so that a count left alone can be told from one read as 0.
    int count = 7;
    int64_t big = 0;
    uint8_t small = 0;
    std::vector<std::string> tags;
};
// The calls chain on the returned reader, and a field that fails keeps its value without stopping
// the calls after it. The width of the target sets the range that integer accepts.
static void readRec(tess::JsonReader& r, Rec& x) {
    r.str("url", x.url)
        .boolean("on", x.on)
        .integer("count", x.count)
        .integer("big", x.big)
        .integer("small", x.small)
        .strings("tags", x.tags);
}

TEST(JsonDecode, ReaderTable) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        std::string url;
        bool on;
        int count;
    };
    // The flag and the fields are separate outcomes: {"url":5,"on":true,"count":2} reports failure
    // yet sets on and count, while a null or an unknown key leaves ok() true. The top-level array
    // fails with the defaults intact.
    std::vector<Case> cases = {
        {"key case ignored", R"({"URL":"u","On":true,"COUNT":3})", true, "u", true, 3},
        {"unknown keys ignored", R"({"url":"u","other":{"x":1}})", true, "u", false, 7},
        {"wrong type skipped, rest filled", R"({"url":5,"on":true,"count":2})", false, "", true, 2},
        {"null leaves the field", R"({"url":null,"count":null})", true, "", false, 7},
        {"number out of range", R"({"url":"u","count":99999999999999999999})", false, "u", false, 7},
        {"fraction is not an integer", R"({"count":2.5,"on":true})", false, "", true, 7},
        {"later key wins", R"({"url":"a","Url":"b"})", true, "b", false, 7},
        {"not an object", R"([1,2])", false, "", false, 7},
    };
    for (auto& c : cases) {
        auto v = tess::parseJSON(c.text);
        ASSERT_TRUE(v) << c.name;
        Rec rec;
        tess::JsonReader r(*v);
        readRec(r, rec);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(rec.url, c.url) << c.name;
        EXPECT_EQ(rec.on, c.on) << c.name;
        EXPECT_EQ(rec.count, c.count) << c.name;
    }
}

TEST(JsonDecode, IntegerRanges) {
    auto v = tess::parseJSON(R"({"big":9223372036854775807,"small":256})");
    Rec rec;
    tess::JsonReader r(*v);
    readRec(r, rec);
    // Checks exactness: a double on the way would round 9223372036854775807 up to 2^63.
    EXPECT_EQ(rec.big, INT64_MAX);
    EXPECT_EQ(rec.small, 0);  // 256 does not fit a byte
    EXPECT_FALSE(r.ok());
    // A negative number must be refused, not wrapped to 4294967295.
    EXPECT_FALSE(tess::jsonInteger<uint32_t>(Json(-1)));
    EXPECT_EQ(tess::jsonInteger<int>(Json(-5)).value(), -5);
}

namespace {

// n arrays (or objects with the key "k") around a number.
std::string nested(int n, bool objects, const std::string& inner = "1") {
    // nested(2, false) gives [[1]]; levels inside inner come on top of n.
    std::string s;
    for (int i = 0; i < n; i++) s += objects ? "{\"k\":" : "[";
    s += inner;
    for (int i = 0; i < n; i++) s += objects ? "}" : "]";
    return s;
}

}  // namespace

TEST(JsonDecode, NestingIsBounded) {
    const int max = tess::jsonMaxDepth;
    const std::string brackets(5000, '[');
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // The mixed row has max / 2 + max / 2 + 1 levels, one past the bound when max is even. In the
    // escaped backslash row the string closes before ,[1], whose bracket is level max + 1; a scan
    // that took that quote as escaped would miss it. The siblings both reach 1 + (max - 1) levels,
    // so the count must fall again at a closing bracket.
    std::vector<Case> cases = {
        {"arrays at the bound", nested(max, false), true},
        {"arrays one past it", nested(max + 1, false), false},
        {"objects at the bound", nested(max, true), true},
        {"objects one past it", nested(max + 1, true), false},
        {"mixed one past it", nested(max / 2, true, nested(max / 2 + 1, false)), false},
        {"a hostile 100,000 levels", nested(100000, false), false},
        {"brackets inside a string do not count", nested(max, false, "\"" + brackets + "\""), true},
        {"nor after an escaped quote", nested(max, true, "\"\\\"" + brackets + "{{\""), true},
        {"an escaped backslash ends the escape", nested(max, false, "\"\\\\\",[1]"), false},
        {"siblings do not add up", "[" + nested(max - 1, false) + "," + nested(max - 1, true) + "]", true},
    };
    for (auto& c : cases) EXPECT_EQ(tess::parseJSON(c.text).has_value(), c.decodes) << c.name;
    // A value at the bound survives a copy and both writers.
    auto v = tess::parseJSON(nested(max, true));
    ASSERT_TRUE(v);
    Json copy = *v;
    EXPECT_EQ(tess::encodeJSON(copy), nested(max, true));
    EXPECT_EQ(tess::parseJSON(tess::encodeJSONIndent(copy)), copy);
}

// The scans that count brackets (the nesting bound, the lenient reader, the chats file's skipper)
// pass over strings with this; a wrong end lets a bracket inside a string count or one outside hide.
TEST(JsonScan, StringEnd) {
    // open is the index of the opening quote; end is that of its closing quote, or the size of the
    // text if there is none.
    struct Case {
        const char* name;
        std::string text;
        size_t open;
        size_t end;
    };
    // In "a\"b" the quote at 3 is escaped, so the end is 5. In the last row the backslash has
    // nothing after it, and stepping over an escaped character must not carry the result beyond
    // the size, 4.
    std::vector<Case> cases = {
        {"empty string", R"("")", 0, 1},      {"from the middle", R"([1,"a]b",2])", 3, 7},
        {"escaped quote", R"("a\"b")", 0, 5}, {"escaped backslash ends the escape", R"("a\\"b")", 0, 4},
        {"brackets inside", R"("{[")", 0, 3}, {"multibyte text", "\"\xC3\xA9\"", 0, 3},
        {"not closed", R"("abc)", 0, 4},      {"only an escaped quote", R"("\")", 0, 3},
        {"a backslash last", "\"ab\\", 0, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(tess::jsonStringEnd(c.text, c.open), c.end) << c.name;
}

// Times in stores: an absent or null field leaves the time alone and a value that is not a string fails
// the read; a text that is not a time fails it only under Mismatch (chats), while Skip (mail, clinic)
// keeps reading older files whose times may hold any text.
TEST(JsonDecode, TimesUnderBothRules) {
    using Bad = tess::JsonReader::BadTime;
    const tess::Timestamp before = *tess::parseRFC3339("2020-01-01T00:00:00Z");
    struct Case {
        const char* name;
        const char* text;
        Bad bad;
        bool ok;
        const char* want;  // "" = left as it was
    };
    const Case cases[] = {
        {"a time", R"({"at":"2024-05-06T07:08:09Z"})", Bad::Mismatch, true, "2024-05-06T07:08:09Z"},
        {"a time, skip", R"({"AT":"2024-05-06T07:08:09+07:00"})", Bad::Skip, true, "2024-05-06T07:08:09+07:00"},
        {"absent", R"({})", Bad::Mismatch, true, ""},
        {"null", R"({"at":null})", Bad::Mismatch, true, ""},
        {"not a time", R"({"at":"yesterday"})", Bad::Mismatch, false, ""},
        {"not a time, skip", R"({"at":"yesterday"})", Bad::Skip, true, ""},
        {"empty text, skip", R"({"at":""})", Bad::Skip, true, ""},
        {"a number", R"({"at":1700000000})", Bad::Mismatch, false, ""},
        {"a number, skip", R"({"at":1700000000})", Bad::Skip, false, ""},
    };
    for (const auto& c : cases) {
        auto v = tess::parseJSON(c.text);
        ASSERT_TRUE(v) << c.name;
        // t starts filled and o empty, so a time that was not read shows as the old value in one
        // and as no value in the other. Each has its own reader, which keeps a failure of one
        // overload out of the other's ok().
        tess::Timestamp t = before;
        std::optional<tess::Timestamp> o;
        tess::JsonReader r(*v), ro(*v);
        r.time("at", t, c.bad);
        ro.time("at", o, c.bad);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(ro.ok(), c.ok) << c.name;
        std::string want = *c.want ? c.want : tess::formatRFC3339(before, false);
        EXPECT_EQ(tess::formatRFC3339(t, false), want) << c.name;
        // *c.want is the first character, zero for an empty text, so o must hold a value just in
        // the rows that name a time.
        EXPECT_EQ(o.has_value(), *c.want != 0) << c.name;
        if (o) {
            EXPECT_EQ(tess::formatRFC3339(*o, false), want) << c.name;
        }
    }
}
