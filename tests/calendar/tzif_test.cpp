/*
 * Checks the two parsers below Zone: PosixTz, which reads the rule text of a footer, and Tzif,
 * which reads a whole binary file and falls back on that rule past its listed transitions. Each
 * has one test of what it computes and one of what it must refuse. The TZif tests start from
 * Fixture, a valid file held as separate fields; a test alters fields, or the finished bytes, and
 * parses the result. The last test cuts the fixture and a real carried file at every length.
 */
#include "calendar/tzif.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calendar/tzdata.h"
#include "calendar/zone.h"
#include "times.h"

namespace tess {
namespace {

using testtimes::utc;

// Looks through the table from the start and returns a view of the carried bytes, without a copy.
// An unknown name gives an empty view, so the caller has to check for that.
std::string_view tzdataBytes(std::string_view name) {
    for (const auto& f : tzdata::files())
        if (f.name == name) return f.bytes;
    return {};
}

// ---- the footer's POSIX TZ rule ----

struct RuleCase {
    const char* tz;
    int64_t at;
    // Seconds east of UTC, the reverse of the sign inside the rule: "EST5" is -18000 here.
    int32_t want;
    const char* why;
};

TEST(PosixTz, RuleFormsGiveTheirChanges) {
    // A date's time counts from local midnight, in the offset in force before the change, and may
    // leave the day. M11.1.0/167 starts from Sunday 1 November and lands on Saturday the 7th at
    // 23:00 summer time, 22:00 UTC. In "<-03>3<-02>,0/0,J365/25" summer ends at 01:00 on 1 January
    // at -02:00 and starts at 00:00 at -03:00; both are 03:00 UTC, so no standard time is left
    // between them.
    const RuleCase cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 3, 8, 6, 59, 59), -5 * 3600, "second Sunday of March, before 02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 3, 8, 7), -4 * 3600, "02:00 EST"},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 11, 1, 5, 59, 59), -4 * 3600, "first Sunday of November, 01:59 EDT"},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 11, 1, 6), -5 * 3600, "02:00 EDT"},
        {"EST5EDT", utc(2026, 3, 8, 7), -4 * 3600, "no dates: the US rule"},
        {"GMT0BST,M3.5.0/1,M10.5.0", utc(2026, 3, 29, 1), 3600, "week 5 of a month with five Sundays"},
        {"GMT0BST,M3.5.0/1,M10.5.0", utc(2026, 3, 29, 0, 59, 59), 0, "just before"},
        {"GMT0BST,M3.5.0/1,M10.5.0", utc(2026, 10, 25, 0, 59, 59), 3600, "week 5 is the fourth Sunday"},
        {"GMT0BST,M3.5.0/1,M10.5.0", utc(2026, 10, 25, 1), 0, "02:00 BST"},
        {"GMT0BST,M3.5.0/1,M10.5.0", utc(2100, 3, 28, 1), 3600, "2100, no leap day"},
        {"AAA0BBB,J60/0,J300/0", utc(2024, 3, 1), 3600, "J60 is March 1 in a leap year too"},
        {"AAA0BBB,J60/0,J300/0", utc(2024, 2, 29, 23, 59, 59), 0, "February 29 is never counted"},
        {"AAA0BBB,J60/0,J300/0", utc(2025, 3, 1), 3600, "J60 in a common year"},
        {"AAA0BBB,59/0,300/0", utc(2024, 2, 29), 3600, "zero-based 59 is February 29 in a leap year"},
        {"AAA0BBB,59/0,300/0", utc(2024, 2, 28, 23, 59, 59), 0, "the day before"},
        {"AAA0BBB,59/0,300/0", utc(2025, 3, 1), 3600, "and March 1 otherwise"},
        {"AAA0BBB,59/0,300/0", utc(2025, 2, 28, 23, 59, 59), 0, "the day before"},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2026, 3, 29, 0, 59, 59), -2 * 3600, "a negative time"},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2026, 3, 29, 1), -1 * 3600, "-1:00 on Sunday is Saturday 23:00"},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2026, 10, 25, 1), -2 * 3600, "00:00 summer time"},
        {"AAA0BBB,M3.2.0/26,M11.1.0/167", utc(2026, 3, 9, 1, 59, 59), 0, "26 h: Monday 02:00"},
        {"AAA0BBB,M3.2.0/26,M11.1.0/167", utc(2026, 3, 9, 2), 3600, "26 h: Monday 02:00"},
        {"AAA0BBB,M3.2.0/26,M11.1.0/167", utc(2026, 11, 7, 21, 59, 59), 3600, "167 h: the Saturday after"},
        {"AAA0BBB,M3.2.0/26,M11.1.0/167", utc(2026, 11, 7, 22), 0, "167 h: the Saturday after"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", utc(2026, 7, 1), 3600, "negative summer time: summer is standard"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", utc(2026, 1, 1), 0, "and winter the saved time"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", utc(2026, 10, 25, 1), 0, "02:00 IST"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2026, 10, 3, 16), 11 * 3600, "southern start"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2026, 4, 4, 16), 10 * 3600, "southern end, 03:00 AEDT"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2026, 4, 4, 15, 59, 59), 11 * 3600, "just before"},
        {"<-03>3<-02>,0/0,J365/25", utc(2026, 1, 1, 3), -2 * 3600, "summer time all year: the year's seam"},
        {"<-03>3<-02>,0/0,J365/25", utc(2026, 1, 1, 2, 59, 59), -2 * 3600, "summer time all year"},
        {"<-03>3<-02>,0/0,J365/25", utc(2026, 7, 1), -2 * 3600, "summer time all year"},
        {"<+0545>-5:45", utc(2026, 7, 1), 5 * 3600 + 45 * 60, "minutes"},
        {"<+1345>-13:45:00<+1445>", utc(2026, 3, 8, 7), 14 * 3600 + 45 * 60, "seconds field, summer one hour on"},
        {"<-0330>3:30<-0230>2:30,M3.2.0,M11.1.0", utc(2026, 7, 1), -2 * 3600 - 1800, "explicit summer offset"},
    };
    for (const auto& c : cases) {
        auto tz = PosixTz::parse(c.tz);
        ASSERT_TRUE(tz) << c.tz << ": " << tz.error();
        // The period must hold the instant, with its begin included and its end not, and must give
        // the same offset as offsetAt. An instant exactly on a change therefore belongs to the
        // period that starts there.
        ZonePeriod p = tz->periodAt(c.at);
        EXPECT_EQ(p.offset, c.want) << c.tz << ": " << c.why;
        EXPECT_EQ(tz->offsetAt(c.at), c.want) << c.tz << ": " << c.why;
        EXPECT_LE(p.begin, c.at) << c.tz << ": " << c.why;
        EXPECT_GT(p.end, c.at) << c.tz << ": " << c.why;
    }
}

TEST(PosixTz, RefusesMalformedRules) {
    // Several rows sit one step past a limit that the table above shows to be accepted: a time of
    // 167 hours reads there, 168 is refused here. Only the refusal is checked, not which error is
    // given.
    const char* bad[] = {
        "",                              // nothing
        "EST",                           // no offset
        "ES5",                           // a name of two letters
        "<AB>5",                         // a quoted name of two
        "<+05",                          // an open quote
        "EST25",                         // hours past 24
        "EST5:60",                       // minutes past 59
        "EST5EDT,M3.2.0",                // one date of two
        "EST5EDT,M13.1.0,M11.1.0",       // month 13
        "EST5EDT,M3.6.0,M11.1.0",        // week 6
        "EST5EDT,M3.2.7,M11.1.0",        // weekday 7
        "EST5EDT,M3.0.0,M11.1.0",        // week 0
        "EST5EDT,J0,J365",               // Julian day 0
        "EST5EDT,J1,J366",               // Julian day 366
        "EST5EDT,0,366",                 // zero-based day 366
        "EST5EDT,M3.2.0/168,M11.1.0",    // a time past 167 h
        "EST5EDT,M3.2.0,M11.1.0x",       // trailing text
        "EST5EDT,M3.2.0,M11.1.0,",       // a third date
        "EST5EDT25,M3.2.0,M11.1.0",      // a summer offset past 24 h
        "EST5EDT,M3.2.0/2:,M11.1.0",     // an empty minutes field
        "EST5EDT,M03.02.00,M11.1.0",     // too many digits
        "EST5EDT,M3.2.0,M11.1.0/99999",  // a time of five digits
    };
    // The quotation marks keep the empty rule visible in a failure message.
    for (const char* t : bad) EXPECT_FALSE(PosixTz::parse(t)) << '"' << t << '"';
}

// ---- TZif files ----

// A small TZif file built field by field: LMT +01:00 until 1900, then London's rule in the footer.
struct Fixture {
    // One local time type, six bytes in the file. `abbr` is a byte position in `chars`, not a
    // count of names: 0, 4 and 8 are where LMT, GMT and BST begin.
    struct Type {
        int32_t offset;
        uint8_t dst;
        uint8_t abbr;
    };
    char version = '2';
    // Must rise strictly and have as many entries as `index`, since the header's single transition
    // count is taken from this vector and covers both.
    std::vector<int64_t> times = {utc(1900, 1, 1), utc(2025, 3, 30, 1), utc(2025, 10, 26, 1)};
    // The type that takes hold at the transition of the same position: GMT in 1900, BST in March
    // 2025, GMT again in October. Type 0, LMT, is not named here and serves only the time before
    // the first transition.
    std::vector<uint8_t> index = {1, 2, 1};
    std::vector<Type> types = {{3600, 0, 0}, {0, 0, 4}, {3600, 1, 8}};
    // The length is given because the text holds NUL bytes; without it the string would end after
    // the first "LMT".
    std::string chars = std::string("LMT\0GMT\0BST\0", 12);
    // Header counts that the vectors do not supply. The fixture reads with all three at zero.
    uint32_t leap = 0, isstd = 0, isut = 0;
    // Both newlines that frame the rule are part of the field, so that a test can leave either one
    // out.
    std::string footer = "\nGMT0BST,M3.5.0/1,M10.5.0\n";

    // Appends the low n bytes of v, highest first, the byte order of TZif numbers.
    static void be(std::string& s, uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) s += char(v >> (8 * i) & 0xff);
    }
    // 44 bytes: magic 4, version 1, reserved 15 and six counts of 4. The counts stand in the order
    // isut, isstd, leap, times, types, characters, so the transition count is at byte 32 and the
    // type count at byte 36.
    static std::string header(char version, const uint32_t (&counts)[6]) {
        std::string s = "TZif";
        s += version;
        s += std::string(15, '\0');
        for (uint32_t c : counts) be(s, c, 4);
        return s;
    }
    std::string bytes() const {
        // A minimal 32-bit block first, as zic -b slim writes it.
        std::string s = header(version, {0, 0, 0, 0, 1, 1});
        // One zeroed type of six bytes and one character, as the counts 1, 1 announce. The block
        // is thus 7 bytes long and the second header starts at 44 + 7 = 51.
        s += std::string(6, '\0') + std::string(1, '\0');
        s += header(version,
                    {isut, isstd, leap, uint32_t(times.size()), uint32_t(types.size()), uint32_t(chars.size())});
        // The format has no marks between its arrays: the reader finds each from the counts alone,
        // so this order is fixed.
        for (int64_t t : times) be(s, uint64_t(t), 8);
        for (uint8_t i : index) s += char(i);
        for (const auto& t : types) {
            // The cast keeps the 32-bit pattern of a negative offset, of which four bytes are
            // written.
            be(s, uint32_t(t.offset), 4);
            s += char(t.dst);
            s += char(t.abbr);
        }
        s += chars;
        for (uint32_t i = 0; i < leap; i++) be(s, 0, 12);
        s += std::string(isstd + isut, '\0');
        return s + footer;
    }
};

TEST(Tzif, ReadsTransitionsTypesAndFooter) {
    auto z = Tzif::parse(Fixture{}.bytes());
    ASSERT_TRUE(z) << z.error();
    EXPECT_EQ(z->offsetAt(utc(1850, 1, 1)), 3600) << "before the first transition: the first type";
    EXPECT_EQ(z->offsetAt(utc(1899, 12, 31, 23, 59, 59)), 3600);
    EXPECT_EQ(z->offsetAt(utc(1900, 1, 1)), 0);
    EXPECT_EQ(z->offsetAt(utc(2025, 7, 1)), 3600) << "a listed transition";
    EXPECT_EQ(z->offsetAt(utc(2025, 10, 26, 1)), 0) << "the last transition";
    EXPECT_EQ(z->offsetAt(utc(2026, 3, 29, 0, 59, 59)), 0) << "past it: the footer";
    EXPECT_EQ(z->offsetAt(utc(2026, 3, 29, 1)), 3600);
    // Local times: a gap reads with the offset before it, a doubled time is the earlier instant, the
    // same across the seam between the table and the footer.
    EXPECT_EQ(z->instant(utc(2025, 3, 30, 1, 30)), utc(2025, 3, 30, 1, 30));
    // 01:30 comes twice that night, at 00:30 UTC in BST and at 01:30 UTC in GMT; the first is
    // wanted.
    EXPECT_EQ(z->instant(utc(2025, 10, 26, 1, 30)), utc(2025, 10, 26, 0, 30));
    // The reading falls in the gap made by the footer's rule. GMT, the offset before it, applies,
    // so the instant has the same digits as the reading.
    EXPECT_EQ(z->instant(utc(2026, 3, 29, 1, 30)), utc(2026, 3, 29, 1, 30));
    EXPECT_EQ(z->instant(utc(2026, 10, 25, 1, 30)), utc(2026, 10, 25, 0, 30));
    // 02:00 is the first reading after the doubled hour and has a single instant, in GMT.
    EXPECT_EQ(z->instant(utc(2026, 10, 25, 2, 0)), utc(2026, 10, 25, 2, 0));
    // The clock went from 01:00 LMT back to 00:00 GMT at that instant, so 00:30 was first read
    // half an hour earlier, on 31 December.
    EXPECT_EQ(z->instant(utc(1900, 1, 1, 0, 30)), utc(1899, 12, 31, 23, 30)) << "doubled by the first transition";

    // Two newlines with nothing between them mean no rule, so GMT from October 2025 also holds in
    // a July.
    Fixture none;
    none.footer = "\n\n";
    auto last = Tzif::parse(none.bytes());
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->offsetAt(utc(2100, 7, 1)), 0) << "an empty footer: the last type stays";

    Fixture fixed;
    // Times and indices are emptied together to keep the arrays in step. The types stay, so the
    // first one, +01:00, would show if the footer were not used.
    fixed.times.clear();
    fixed.index.clear();
    fixed.footer = "\n<+07>-7\n";
    auto seven = Tzif::parse(fixed.bytes());
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->offsetAt(utc(1850, 1, 1)), 7 * 3600) << "no transitions: the footer gives every time";
}

// `change` edits the fields before the file is built, `cut` the bytes afterwards. The second is
// needed for counts that lie about the data, because bytes() takes those counts from the vectors
// themselves.
struct Refusal {
    const char* why;
    std::function<void(Fixture&)> change;
    std::function<void(std::string&)> cut = nullptr;
};

TEST(Tzif, RefusesMalformedFiles) {
    // Positions in the byte edits follow from the layout: 51 is the second header, plus 32 for its
    // transition count or 36 for its type count, while byte 32 alone is the first header's
    // transition count. Setting the high byte to 0x10 there claims 268 million transitions.
    const Refusal cases[] = {
        {"not TZif", [](Fixture&) {}, [](std::string& s) { s[0] = 'X'; }},
        {"version 1", [](Fixture& f) { f.version = '\0'; }},
        {"no local time types", [](Fixture& f) { f.types.clear(), f.times.clear(), f.index.clear(); }},
        {"more types than an index reaches",
         [](Fixture& f) {
             // The first three types and the indices stay valid, which leaves the count of 257 as
             // the only thing to refuse.
             f.types.resize(257, {0, 0, 0});
         }},
        {"no abbreviations",
         [](Fixture& f) {
             // A single type, with every index set to 0, keeps the indices in range, so the
             // refusal has to come from the empty character array.
             f.chars.clear(), f.types = {{0, 0, 0}}, f.index = {0, 0, 0};
         }},
        {"an indicator count that is not the type count", [](Fixture& f) { f.isut = 1; }},
        {"a standard-time count that is not the type count", [](Fixture& f) { f.isstd = 2; }},
        {"leap seconds", [](Fixture& f) { f.leap = 1; }},
        {"transitions out of order", [](Fixture& f) { f.times[2] = f.times[1]; }},
        {"an index past the types", [](Fixture& f) { f.index[1] = 3; }},
        {"an offset past 26 h", [](Fixture& f) { f.types[2].offset = 100000; }},
        {"the lowest 32-bit offset", [](Fixture& f) { f.types[0].offset = INT32_MIN; }},
        {"a summer flag of 2", [](Fixture& f) { f.types[2].dst = 2; }},
        {"an abbreviation past the characters", [](Fixture& f) { f.types[1].abbr = 12; }},
        {"no footer", [](Fixture& f) { f.footer.clear(); }},
        {"a footer without its last newline", [](Fixture& f) { f.footer = "\nGMT0BST,M3.5.0/1,M10.5.0"; }},
        {"a footer without its first newline", [](Fixture& f) { f.footer = "GMT0BST,M3.5.0/1,M10.5.0\n"; }},
        {"a bad footer rule", [](Fixture& f) { f.footer = "\nGMT0BST,M13.5.0/1,M10.5.0\n"; }},
        {"bytes after the footer", [](Fixture& f) { f.footer += "x"; }},
        {"two lines in the footer", [](Fixture& f) { f.footer = "\nGMT0\nBST\n"; }},
        {"a transition count far past the data", [](Fixture&) {},
         [](std::string& s) { s[44 + 7 + 32] = '\xff'; }},  // the second header's timecnt, high byte
        {"a type count far past the data", [](Fixture&) {}, [](std::string& s) { s[44 + 7 + 36] = '\x7f'; }},
        {"a 32-bit block longer than the file", [](Fixture&) {}, [](std::string& s) { s[32] = '\x10'; }},
    };
    // If the unchanged fixture did not parse, every case below would pass without testing its own
    // change.
    ASSERT_TRUE(Tzif::parse(Fixture{}.bytes())) << "the fixture itself reads";
    for (const auto& c : cases) {
        // Each case starts from a new fixture, so one change cannot carry over into the next.
        Fixture f;
        c.change(f);
        std::string b = f.bytes();
        if (c.cut) c.cut(b);
        EXPECT_FALSE(Tzif::parse(b)) << c.why;
    }
}

TEST(Tzif, RefusesEveryCutOfARealFile) {
    // Every prefix, of the fixture and of a file zic wrote, is refused without a read past its end.
    auto ny = tzdataBytes("America/New_York");
    // An empty view would mean that the name is gone from the table, and there would be no real
    // file to cut.
    ASSERT_FALSE(ny.empty());
    for (const std::string& whole : {Fixture{}.bytes(), std::string(ny)}) {
        ASSERT_TRUE(Tzif::parse(whole));
        // Starts with no bytes at all and stops one short of the whole, which has just been shown
        // to parse. The longest cut loses only the footer's last newline and must still be
        // refused.
        for (size_t n = 0; n < whole.size(); n++) {
            // A copy of exactly n bytes, so that AddressSanitizer sees a read past the cut.
            std::vector<char> cut(whole.begin(), whole.begin() + long(n));
            EXPECT_FALSE(Tzif::parse(std::string_view(cut.data(), n))) << "cut at " << n << " of " << whole.size();
        }
    }
}

}  // namespace
}  // namespace tess
