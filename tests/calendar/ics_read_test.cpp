/*
 * Checks how calendar text is read, from single content lines, text values, offsets and durations
 * up to the whole events that parseICS returns. The event tests build a calendar from property
 * lines with small helpers, parse it and compare times as RFC 3339 text in the zone the reader
 * chose. Expected values with +07:00 often depend on the local zone, which the fixture sets before
 * parsing. One zone test goes on through expandICS, to see that a zone defined in the calendar
 * also serves later occurrences.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "calendar/calendar_ics.h"

namespace tess {
namespace {

// Every test of this file reads "local" as Bangkok, whatever the machine says.
class IcsRead : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument overwrites a TZ the machine may already have; with 0 an existing value
        // would stay.
        setenv("TZ", "Asia/Bangkok", 1);
        tzset();
    }
};

// The body is inserted as it is, so each of its lines must bring its own line end, or
// END:VCALENDAR would join the last one.
std::string cal(const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; }
// The UID is the same for each event built here. Two of them in one calendar therefore belong to
// one series, as EventProperties needs for its override.
std::string ev(const std::string& props) { return "BEGIN:VEVENT\r\nUID:u1\r\n" + props + "END:VEVENT\r\n"; }

// Returns a copy, since the parse result ends with this function. On failure the caller gets a
// default event, and its comparisons fail too instead of the run crashing.
icsEvent one(const std::string& text) {
    auto r = parseICS(text);
    EXPECT_TRUE(r) << text;
    // The order of the two tests matters: the events may be looked at only once the result is
    // known to hold a value.
    if (!r || r->events.size() != 1) {
        ADD_FAILURE() << "want one event";
        return {};
    }
    return r->events[0];
}

// Rendering through the time's own zone makes the offset part of the comparison, so the right
// instant in a wrong zone is noticed.
std::string shown(const IcsTime& t) { return formatRFC3339(t.zone.show(t.sec)); }

// The start of an event at a wall time in a zone, read beside the given VTIMEZONEs.
std::string startIn(const std::string& zones, const std::string& tzid, const std::string& wall) {
    return shown(one(cal(zones + ev("DTSTART;TZID=" + tzid + ":" + wall + "\r\n"))).Start);
}

TEST_F(IcsRead, CalendarStartRule) {
    // A byte order mark, blank lines, lower case, bare line feeds and a missing final line end are
    // all accepted before or in the opening line.
    EXPECT_TRUE(parseICS("\xEF\xBB\xBF\r\n \t\nbegin:vcalendar\nEND:VCALENDAR"));
    // Other text in front of BEGIN, or a component name cut short, is refused, each with the same
    // message.
    for (const char* bad : {"", "hello", "BEGIN:VCARD\r\n", "x BEGIN:VCALENDAR", "BEGIN:VCALENDA"}) {
        auto r = parseICS(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, "not an iCalendar file");
    }
}

TEST_F(IcsRead, UnfoldingAndContentLines) {
    // A line end followed by one blank or tab is removed together with that character, so A's
    // three pieces give 1xY. A lone carriage return also ends a line, which separates B from C.
    // The empty line is dropped, and the item1. prefix is not part of the name.
    auto lines = icsLines("A:1\r\n x\r\n\tY\nB;P=\"a:b;c\";Q=z:v:w\rC:\r\n\r\n D:x\r\nitem1.SUMMARY:s");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].name, "A");
    EXPECT_EQ(lines[0].value, "1xY");
    EXPECT_EQ(lines[1].name, "B");
    // A missing parameter gives a null pointer, so this is fatal before the value is read through
    // it.
    ASSERT_NE(lines[1].param("P"), nullptr);
    EXPECT_EQ(*lines[1].param("P"), "a:b;c");
    EXPECT_EQ(*lines[1].param("Q"), "z");
    // The value starts at the first colon outside quotes. The one in "a:b;c" is skipped, and of
    // z:v:w the z still belongs to Q.
    EXPECT_EQ(lines[1].value, "v:w");
    EXPECT_EQ(lines[2].name, "C");
    EXPECT_EQ(lines[2].value, "");
    EXPECT_EQ(lines[3].name, "D");  // a continuation after an empty line starts its own
    EXPECT_EQ(lines[4].name, "SUMMARY");

    // A line needs a name and a colon; without either it gives no value. A parameter without an
    // equals sign is tolerated and does not spoil the rest of the line.
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {{":x", false}, {";a=b:x", false}, {"NAME", false}, {"N;P=1", false}, {"N;noeq;P=2:v", true}};
    for (const auto& c : cases) EXPECT_EQ(parseICSLine(c.line).has_value(), c.ok) << c.line;
    // Keys are compared without regard to case, so p and P are one entry.
    auto l = parseICSLine("n;p=1;P=2:v");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->params.size(), 1u);
    EXPECT_EQ(*l->param("P"), "2");  // the last value of a repeated key
}

TEST_F(IcsRead, TextValues) {
    // A backslash before an unknown letter is dropped, giving cx, but one at the very end stays.
    // The two invalid bytes in a row become a single replacement character, while one already
    // present in the text is kept as it is.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Room 3\\, floor 2", "Room 3, floor 2"},
        {"a\\nb\\Nc", "a\nb\nc"},
        {"a\\;b\\\\c\\x", "a;b\\cx"},
        {"end\\", "end\\"},
        {"  pad  ", "pad"},
        {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD bytes"},
        {"keep \xEF\xBF\xBD", "keep \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(icsText(c.in), c.want) << c.in;
}

TEST_F(IcsRead, OffsetsAndDurations) {
    // The sign is required and a colon is not allowed; seconds are optional. For -053000 the
    // minutes count in the same direction as the hours, giving -19800.
    EXPECT_EQ(icsOffset("+0700"), 7 * 3600);
    EXPECT_EQ(icsOffset("-053000"), -(5 * 3600 + 30 * 60));
    EXPECT_FALSE(icsOffset("0700"));
    EXPECT_FALSE(icsOffset("+07:00"));
    // Weeks and days add up, so P1W2DT3H is 9 days and 3 hours, or 788400 seconds. Hours need the
    // T before them and days must come ahead of it. A duration without a single number and unit
    // has no value, which is different from a length of zero.
    struct Case {
        const char* in;
        std::optional<int64_t> want;
    } cases[] = {
        {"PT45M", 45 * 60},     {"P1W2DT3H", 9 * 86400 + 3 * 3600},
        {"-P1D", -86400},       {"+P2D", 2 * 86400},
        {"p1dt1s", 86401},      {"P", std::nullopt},
        {"PT", std::nullopt},   {"P5", std::nullopt},
        {"PT1D", std::nullopt}, {"P1H", std::nullopt},
        {"P1X", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseICSDuration(c.in), c.want) << c.in;
}

TEST_F(IcsRead, ZonesResolve) {
    const std::string zones =
        "BEGIN:VTIMEZONE\r\nTZID:My Fixed\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0700\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:My Summer\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    // Quotes around a name are ignored, and a path-like name is matched by its tail, which may
    // have one, two or three parts: UTC, Europe/Stockholm or America/Argentina/Buenos_Aires. The
    // date is the day after New York's change to summer time, so -04:00 shows that Eastern
    // Standard Time means the zone with its rules and not a fixed -05:00.
    struct Case {
        const char* tzid;
        const char* want;
    } cases[] = {
        {"SE Asia Standard Time", "2025-03-10T09:00:00+07:00"},
        {"\"SE Asia Standard Time\"", "2025-03-10T09:00:00+07:00"},
        {"/mozilla.org/20050126_1/Asia/Bangkok", "2025-03-10T09:00:00+07:00"},
        {"/freeassociation.sourceforge.net/Tzfile/America/Argentina/Buenos_Aires", "2025-03-10T09:00:00-03:00"},
        {"/mozilla.org/20050126_1/Europe/Stockholm", "2025-03-10T09:00:00+01:00"},
        {"/Europe/Stockholm", "2025-03-10T09:00:00+01:00"},
        {"/UTC/", "2025-03-10T09:00:00Z"},
        {"America/New_York", "2025-03-10T09:00:00-04:00"},
        {"Eastern Standard Time", "2025-03-10T09:00:00-04:00"},
        {"My Fixed", "2025-03-10T09:00:00+07:00"},
        {"My Summer", "2025-03-10T09:00:00+07:00"},  // not fixed: falls to local (Bangkok)
        {"Local", "2025-03-10T09:00:00+07:00"},
        {"Nowhere/Unknown", "2025-03-10T09:00:00+07:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startIn(zones, c.tzid, "20250310T090000"), c.want) << c.tzid;
    }
    auto fixed = one(cal(zones + ev("DTSTART;TZID=My Fixed:20250310T090000\r\n")));
    // The offset cannot tell My Fixed from the local fallback, as both are +07:00; the name can.
    EXPECT_EQ(fixed.Start.zone.name(), "UTC+07:00");
    auto utc = one(cal(ev("DTSTART:20250310T090000Z\r\n")));
    EXPECT_EQ(shown(utc.Start), "2025-03-10T09:00:00Z");
    auto noSeconds = one(cal(ev("DTSTART;TZID=UTC:20250310T0930\r\n")));
    EXPECT_EQ(shown(noSeconds.Start), "2025-03-10T09:30:00Z");
}

// A VTIMEZONE with summer time under a name no zone of the table has: its own rules decide the offsets.
TEST_F(IcsRead, OwnZonesWithSummerTime) {
    // Each part gives the offset before and after its change, and its DTSTART is a clock time
    // under the offset before. The first zone's rules begin in 1601 and must still answer for 2025
    // and 2150.
    const std::string zones =
        // as one mail program writes a zone it has no name for
        "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\n"
        "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
        // southern summer, across the turn of the year
        "BEGIN:VTIMEZONE\r\nTZID:Down Under\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:20081005T020000\r\nTZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20080406T030000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // summer time that ended: rules with UNTIL, then one offset for good
        "BEGIN:VTIMEZONE\r\nTZID:Ended Summer\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:20000326T020000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20100327T230000Z\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20001029T030000\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0300\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20101030T230000Z\r\nEND:STANDARD\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20110327T020000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\n"
        "END:STANDARD\r\nEND:VTIMEZONE\r\n";
    // In the gap, 02:30 taken with the earlier +01:00 is 01:30Z, shown as 03:30+02:00. On 26
    // October 02:30 comes twice, and the first is the one still at +02:00. For Ended Summer the
    // UNTIL values fall exactly on the changes of 28 March and 31 October 2010, and the last part
    // holds +04:00 from 2011, in January as in July.
    struct Case {
        const char* tzid;
        const char* wall;
        const char* want;
    } cases[] = {
        {"Customized Time Zone", "20250310T090000", "2025-03-10T09:00:00+01:00"},
        {"Customized Time Zone", "20250710T090000", "2025-07-10T09:00:00+02:00"},
        {"Customized Time Zone", "20250330T023000", "2025-03-30T03:30:00+02:00"},  // in the gap
        {"Customized Time Zone", "20251026T023000", "2025-10-26T02:30:00+02:00"},  // twice: the earlier
        {"Customized Time Zone", "21500710T090000", "2150-07-10T09:00:00+02:00"},
        {"Down Under", "20250115T090000", "2025-01-15T09:00:00+11:00"},
        {"Down Under", "20250615T090000", "2025-06-15T09:00:00+10:00"},
        {"Down Under", "20251005T090000", "2025-10-05T09:00:00+11:00"},
        {"Ended Summer", "20090701T120000", "2009-07-01T12:00:00+04:00"},
        {"Ended Summer", "20091201T120000", "2009-12-01T12:00:00+03:00"},
        {"Ended Summer", "20250115T120000", "2025-01-15T12:00:00+04:00"},
        {"Ended Summer", "20250715T120000", "2025-07-15T12:00:00+04:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startIn(zones, c.tzid, c.wall), c.want) << c.tzid << " " << c.wall;
    }

    // A weekly meeting keeps its wall clock across the zone's own change.
    auto r =
        parseICS(cal(zones + ev("DTSTART;TZID=Customized Time Zone:20250324T090000\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n")));
    ASSERT_TRUE(r);
    std::string got;
    // The window is open to the largest int64_t, so COUNT=2 is what ends the expansion. Each time
    // is followed by a blank, hence the one at the end of the expected text.
    for (const auto& i : expandICS(r->events, 0, INT64_MAX, 10))
        got += formatRFC3339(i.ev->Start.zone.show(i.start)) + " ";
    // The zone changes on 30 March, between the two meetings, so they are 167 hours apart instead
    // of 168.
    EXPECT_EQ(got, "2025-03-24T09:00:00+01:00 2025-03-31T09:00:00+02:00 ");
    EXPECT_EQ(r->events[0].Start.zone.name(), "Customized Time Zone");
}

TEST_F(IcsRead, EndsWorkedOut) {
    // Whole-day events end on a midnight at least one day later: PT1H becomes one day and PT36H is
    // rounded up to two. Timed events never end before they start, so a negative or unreadable
    // DURATION and an earlier DTEND all give no length. P1DT30M across the New York change reaches
    // 09:00-04:00 by the calendar day and then adds thirty minutes, 23 and a half hours in all.
    struct Case {
        const char* props;
        const char* start;
        const char* end;
        bool allDay;
    } cases[] = {
        {"DTSTART;VALUE=DATE:20250310\r\n", "2025-03-10T00:00:00+07:00", "2025-03-11T00:00:00+07:00", true},
        {"DTSTART;VALUE=DATE:20250310\r\nDURATION:P2D\r\n", "2025-03-10T00:00:00+07:00", "2025-03-12T00:00:00+07:00",
         true},
        {"DTSTART;VALUE=DATE:20250310\r\nDURATION:PT1H\r\n", "2025-03-10T00:00:00+07:00", "2025-03-11T00:00:00+07:00",
         true},
        {"DTSTART;VALUE=DATE:20250310\r\nDURATION:PT36H\r\n", "2025-03-10T00:00:00+07:00", "2025-03-12T00:00:00+07:00",
         true},
        {"DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250313\r\n", "2025-03-10T00:00:00+07:00",
         "2025-03-13T00:00:00+07:00", true},
        {"DTSTART;TZID=UTC:20250310T090000\r\nDURATION:PT45M\r\n", "2025-03-10T09:00:00Z", "2025-03-10T09:45:00Z",
         false},
        {"DTSTART;TZID=UTC:20250310T090000\r\nDURATION:-PT45M\r\n", "2025-03-10T09:00:00Z", "2025-03-10T09:00:00Z",
         false},
        {"DTSTART;TZID=UTC:20250310T090000\r\nDURATION:bad\r\n", "2025-03-10T09:00:00Z", "2025-03-10T09:00:00Z", false},
        {"DTSTART;TZID=UTC:20250310T090000\r\nDTEND;TZID=UTC:20250310T080000\r\n", "2025-03-10T09:00:00Z",
         "2025-03-10T09:00:00Z", false},
        // A date-only end of a timed event is the wrong kind: the duration decides.
        {"DTSTART;TZID=UTC:20250310T090000\r\nDTEND;VALUE=DATE:20250311\r\nDURATION:PT1H\r\n", "2025-03-10T09:00:00Z",
         "2025-03-10T10:00:00Z", false},
        // Days of a DURATION are calendar days: across the change to summer time, the same clock time.
        {"DTSTART;TZID=America/New_York:20250308T090000\r\nDURATION:P1DT30M\r\n", "2025-03-08T09:00:00-05:00",
         "2025-03-09T09:30:00-04:00", false},
        // A date in another zone still lands on local midnight.
        {"DTSTART;TZID=America/New_York;VALUE=DATE:20250310\r\n", "2025-03-10T00:00:00+07:00",
         "2025-03-11T00:00:00+07:00", true},
    };
    for (const auto& c : cases) {
        auto e = one(cal(ev(c.props)));
        EXPECT_EQ(shown(e.Start), c.start) << c.props;
        EXPECT_EQ(shown(e.End), c.end) << c.props;
        EXPECT_EQ(e.AllDay, c.allDay) << c.props;
    }
}

TEST_F(IcsRead, EventProperties) {
    // Several values sit where they must not be picked up: a calendar name inside an event, a
    // description inside an alarm, an event without a start and an unreadable EXDATE value. The
    // text of the first event also mixes folded lines with escaped line breaks.
    std::string text =
        cal("X-WR-CALNAME:Work \\, Team\r\n" +
            ev("SUMMARY;LANGUAGE=en:Room 3\\, floor 2\r\n"
               "DESCRIPTION:line one\\n\r\n  line\r\n\t two\r\n"
               "LOCATION:Office\r\nRRULE:FREQ=WEEKLY\r\nSTATUS:cancelled\r\n"
               "X-WR-CALNAME:inside\r\n"
               "DTSTART;TZID=Asia/Bangkok:20250310T090000\r\n"
               "EXDATE;VALUE=DATE:20250317,20250324\r\nEXDATE;TZID=Asia/Bangkok:20250331T090000,garbage\r\n"
               "BEGIN:VALARM\r\nDESCRIPTION:alarm text\r\nEND:VALARM\r\n") +
            "BEGIN:VEVENT\r\nSUMMARY:no start\r\nEND:VEVENT\r\n" +
            ev("DTSTART:20250311T090000Z\r\nRECURRENCE-ID;VALUE=DATE:20250317\r\n"));
    auto r = parseICS(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Work , Team");
    // Three events are written; the one without DTSTART is dropped and the rest keep their order.
    ASSERT_EQ(r->events.size(), 2u);
    const auto& e = r->events[0];
    EXPECT_EQ(e.UID, "u1");
    EXPECT_EQ(e.Title, "Room 3, floor 2");
    // Only the first character of a continuation line is removed, so the second blank of each
    // stays in the text. The escaped n becomes the one real line break.
    EXPECT_EQ(e.Notes, "line one\n line two");
    EXPECT_EQ(e.Location, "Office");
    EXPECT_EQ(e.RRules, std::vector<std::string>{"FREQ=WEEKLY"});
    EXPECT_TRUE(e.Cancelled);
    // Of the four values written, the unreadable one is left out without losing its neighbour on
    // the same line. The timed value comes first although it is written last, and the date-only
    // ones follow in their own order.
    ASSERT_EQ(e.ExDates.size(), 3u);
    EXPECT_EQ(shown(e.ExDates[0]), "2025-03-31T09:00:00+07:00");
    EXPECT_EQ(shown(e.ExDates[1]), "2025-03-17T09:00:00+07:00");  // date-only: at the start's clock time
    EXPECT_EQ(shown(e.ExDates[2]), "2025-03-24T09:00:00+07:00");
    const auto& o = r->events[1];
    // A date-only RECURRENCE-ID is flagged as a day, so that expansion can match the occurrence of
    // that date at whatever time it starts.
    EXPECT_TRUE(o.hasRecurrenceID);
    EXPECT_TRUE(o.recurrenceDay);
    EXPECT_FALSE(r->events[0].hasRecurrenceID);
}

TEST_F(IcsRead, UnbalancedComponentsDoNotMatter) {
    // An END with nothing open, or for a component that was never begun, is passed over and must
    // not close the calendar or disturb the events after it. An event is added to the result only
    // when its own END is read.
    auto r = parseICS(
        "BEGIN:VCALENDAR\nEND:VTODO\nEND:X\nBEGIN:VEVENT\nDTSTART:20250101T000000Z\nEND:VEVENT\n"
        "END:VEVENT\nEND:VEVENT\nBEGIN:VEVENT\nDTSTART:20250102T000000Z\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->events.size(), 1u);  // the last event never ends
}

}  // namespace
}  // namespace tess
