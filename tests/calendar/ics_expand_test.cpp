/*
 * Runs calendar text through parseICS and then expandICS, and compares the occurrences in a time
 * window with lists worked out by hand. Small helpers wrap event text in a calendar, expand it and
 * join the results as RFC 3339 text in the event's own zone, so both the instant and the offset
 * are checked. The tests cover recurrence rules, exclusions and overrides, several components
 * under one UID, durations across summer time, and the limits on occurrences and steps. One test
 * has no list by hand: it expands random windows twice, from before the series and directly, and
 * wants equal results. The local zone is process-wide state that has to be set before a calendar
 * is parsed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <random>

#include "calendar/calendar_ics.h"
#include "times.h"

namespace tess {
namespace {

// Dates without a time are read in the local zone, so expected values such as
// 2024-07-29T00:00:00+07:00 hold only while that zone is Bangkok. SetUp runs before each test and
// so also undoes the switch to New York that OverlapAndLimits makes.
class IcsExpand : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable alone is not enough: tzset makes the C library take up the new value, and
        // both must come before the first parse.
        setenv("TZ", "Asia/Bangkok", 1);
        tzset();
    }
};

using testtimes::at;

// Each event passed in must end with its own CRLF, because END:VCALENDAR is appended directly. A
// failed parse is recorded and gives an empty list, so the caller goes on and fails in its own
// comparison; a fatal ASSERT cannot be used in a function that returns a value.
std::vector<icsEvent> read(const std::string& events) {
    auto r = parseICS("BEGIN:VCALENDAR\r\n" + events + "END:VCALENDAR\r\n");
    EXPECT_TRUE(r);
    return r ? r->events : std::vector<icsEvent>{};
}

// Starts (or ends) shown in the zone of their event, joined by blanks.
std::string starts(const std::vector<icsEvent>& events, const char* from, const char* to, size_t most = 500,
                   bool ends = false) {
    // Stays empty when nothing falls in the window, which is what the rows that want "" compare
    // with.
    std::string out;
    // The occurrences are joined in the order expandICS returns them, without sorting, so each
    // expected string fixes that order as well.
    for (const auto& i : expandICS(events, at(from), at(to), most)) {
        if (!out.empty()) out += ' ';
        // The zone is that of the event the occurrence came from. A series in New York therefore
        // shows -05:00 before the change to summer time and -04:00 after it, and a wrong offset
        // fails even where the clock time is right.
        out += formatRFC3339(i.ev->Start.zone.show(ends ? i.end : i.start));
    }
    return out;
}

// The start carries its own leading ":" or ";" so that it can follow DTSTART directly. Every event
// built here has the UID e, so two of them in one calendar count as related. The extra lines come
// after DURATION, and where they hold a DTEND, that end decides the length instead of the half
// hour.
std::string event(const std::string& start, const std::string& rule, const std::string& more = "") {
    return "BEGIN:VEVENT\r\nUID:e\r\nDTSTART" + start + "\r\nDURATION:PT30M\r\nRRULE:" + rule + "\r\n" + more +
           "END:VEVENT\r\n";
}

// The last two members have defaults, so most rows stop at the expected starts. A row that checks
// ends but has no further lines must still write "" for them, since the values are given by
// position.
struct RuleCase {
    const char* why;
    const char* start;  // ";TZID=...:..." or ":...Z"; every occurrence lasts half an hour
    const char* rule;
    // The window is half open: an occurrence starting exactly at the upper bound is out, while one
    // that starts before the lower bound and ends after it is in.
    const char* from;
    const char* to;
    const char* want;
    const char* more = "";       // further lines of the event: a DTEND in place of the half hour, an EXDATE
    const char* ends = nullptr;  // the occurrences' ends, when the row checks them
};

// The start is the first occurrence even where the rule would not produce it, and it uses up one
// of COUNT. A start on Tuesday 7 January with BYDAY=TH;COUNT=3 gives the 7th, 9th and 16th. The
// same holds with BYSETPOS: 1 January 2025 is a Wednesday, so it is shown first, followed by the
// first Monday of January and February together, the 6th, and then 5 January 2026. Rules that
// produce nothing more, or that cannot be read, leave the start alone.
TEST_F(IcsExpand, RulesAsWorkedOutByHand) {
    // In the date-only UNTIL row, 18:00Z on 8 January is already the 9th in Bangkok; it is still
    // shown, so the day is taken in the event's zone and not the local one. In the first spring
    // gap row, 02:30 does not exist on 9 March and becomes 03:30-04:00, the very instant of the
    // DTEND. The end wanted is 04:30, so the length is the hour between the two clock times as
    // written. The counted series from 1880 needs 54,938 days to reach its window, at two steps a
    // day more than the step guard lets it walk.
    const RuleCase cases[] = {
        {"every other Tuesday", ":20250107T090000Z", "FREQ=WEEKLY;INTERVAL=2", "2025-01-01T00:00:00Z",
         "2025-02-10T00:00:00Z", "2025-01-07T09:00:00Z 2025-01-21T09:00:00Z 2025-02-04T09:00:00Z"},
        {"two-week periods from Sunday", ":20250107T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU",
         "2025-01-01T00:00:00Z", "2025-01-25T00:00:00Z",
         "2025-01-07T09:00:00Z 2025-01-08T09:00:00Z 2025-01-20T09:00:00Z 2025-01-22T09:00:00Z"},
        {"last Friday", ":20250131T090000Z", "FREQ=MONTHLY;BYDAY=-1FR", "2025-01-01T00:00:00Z", "2025-05-01T00:00:00Z",
         "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-28T09:00:00Z 2025-04-25T09:00:00Z"},
        {"last weekday", ":20250131T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "2025-01-01T00:00:00Z",
         "2025-07-01T00:00:00Z",
         "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-31T09:00:00Z 2025-04-30T09:00:00Z 2025-05-30T09:00:00Z "
         "2025-06-30T09:00:00Z"},
        {"last day of month", ":20250131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1", "2025-01-01T00:00:00Z",
         "2025-04-01T00:00:00Z", "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-31T09:00:00Z"},
        {"the 31st skips short months", ":20250131T090000Z", "FREQ=MONTHLY", "2025-01-01T00:00:00Z",
         "2025-08-01T00:00:00Z", "2025-01-31T09:00:00Z 2025-03-31T09:00:00Z 2025-05-31T09:00:00Z 2025-07-31T09:00:00Z"},
        {"last Sunday of March", ":20250330T090000Z", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "2025-01-01T00:00:00Z",
         "2028-01-01T00:00:00Z", "2025-03-30T09:00:00Z 2026-03-29T09:00:00Z 2027-03-28T09:00:00Z"},
        // Without BYMONTH a yearly rule's BYDAY and BYMONTHDAY run over the whole year, an ordinal counting
        // the year's weekdays.
        {"yearly ordinal BYDAY counts in the year", ":20250303T090000Z", "FREQ=YEARLY;BYDAY=1MO",
         "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2025-03-03T09:00:00Z 2026-01-05T09:00:00Z"},
        {"the 10th Monday of each year", ":20250310T090000Z", "FREQ=YEARLY;BYDAY=10MO", "2025-01-01T00:00:00Z",
         "2028-01-01T00:00:00Z", "2025-03-10T09:00:00Z 2026-03-09T09:00:00Z 2027-03-08T09:00:00Z"},
        {"yearly BYDAY without an ordinal takes every such day", ":20250622T090000Z", "FREQ=YEARLY;BYDAY=SU;COUNT=4",
         "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
         "2025-06-22T09:00:00Z 2025-06-29T09:00:00Z 2025-07-06T09:00:00Z 2025-07-13T09:00:00Z"},
        {"yearly BYMONTHDAY in every month", ":20250131T090000Z", "FREQ=YEARLY;BYMONTHDAY=-1", "2025-01-01T00:00:00Z",
         "2025-05-01T00:00:00Z", "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-31T09:00:00Z 2025-04-30T09:00:00Z"},
        // BYSETPOS picks from the whole period: a yearly rule's year, a weekly rule's week.
        {"BYSETPOS over the months of a yearly rule", ":20250101T090000Z",
         "FREQ=YEARLY;BYMONTH=1,2;BYDAY=MO;BYSETPOS=1", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
         "2025-01-01T09:00:00Z 2025-01-06T09:00:00Z 2026-01-05T09:00:00Z"},
        {"the first Friday the 13th of each year", ":20250613T090000Z", "FREQ=YEARLY;BYDAY=FR;BYMONTHDAY=13;BYSETPOS=1",
         "2025-01-01T00:00:00Z", "2028-01-01T00:00:00Z",
         "2025-06-13T09:00:00Z 2026-02-13T09:00:00Z 2027-08-13T09:00:00Z"},
        {"weekly BYSETPOS: the last weekday of each week", ":20250110T090000Z",
         "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "2025-01-01T00:00:00Z", "2025-01-25T00:00:00Z",
         "2025-01-10T09:00:00Z 2025-01-17T09:00:00Z 2025-01-24T09:00:00Z"},
        // Rule parts not read here would expand wrongly: the start alone, unless they change nothing.
        {"BYHOUR adding times: the start alone", ":20250106T090000Z", "FREQ=DAILY;BYHOUR=9,17", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"BYYEARDAY: the start alone", ":20250106T090000Z", "FREQ=YEARLY;BYYEARDAY=6,100", "2025-01-01T00:00:00Z",
         "2027-01-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"BYWEEKNO: the start alone", ":20250106T090000Z", "FREQ=YEARLY;BYWEEKNO=2;BYDAY=MO", "2025-01-01T00:00:00Z",
         "2027-01-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"another calendar scale: the start alone", ":20250106T090000Z", "RSCALE=HEBREW;FREQ=YEARLY",
         "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"the Gregorian scale is this one", ":20240229T090000Z", "RSCALE=GREGORIAN;SKIP=OMIT;FREQ=YEARLY",
         "2024-01-01T00:00:00Z", "2029-01-01T00:00:00Z", "2024-02-29T09:00:00Z 2028-02-29T09:00:00Z"},
        {"a daily BYSETPOS past the day's one entry", ":20250106T090000Z", "FREQ=DAILY;BYSETPOS=2",
         "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"BYHOUR and BYMINUTE of the start's own clock", ";TZID=Asia/Bangkok:20250106T090000",
         "FREQ=WEEKLY;BYHOUR=9;BYMINUTE=0;BYSECOND=0;COUNT=2", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z",
         "2025-01-06T09:00:00+07:00 2025-01-13T09:00:00+07:00"},
        {"count includes the start", ":20250106T090000Z", "FREQ=DAILY;COUNT=3", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T09:00:00Z 2025-01-07T09:00:00Z 2025-01-08T09:00:00Z"},
        {"start shown though the rule skips it", ":20250107T090000Z", "FREQ=WEEKLY;BYDAY=TH;COUNT=3",
         "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z",
         "2025-01-07T09:00:00Z 2025-01-09T09:00:00Z 2025-01-16T09:00:00Z"},
        {"date-only UNTIL includes that day", ":20250106T180000Z", "FREQ=DAILY;UNTIL=20250108", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T18:00:00Z 2025-01-07T18:00:00Z 2025-01-08T18:00:00Z"},
        {"timed UNTIL is an instant", ":20250106T180000Z", "FREQ=DAILY;UNTIL=20250108T175959Z", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T18:00:00Z 2025-01-07T18:00:00Z"},
        {"unsupported frequency: the start once", ":20250106T090000Z", "FREQ=HOURLY", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T09:00:00Z"},
        {"far window of an old daily series", ":20000101T090000Z", "FREQ=DAILY", "2030-06-01T00:00:00Z",
         "2030-06-03T00:00:00Z", "2030-06-01T09:00:00Z 2030-06-02T09:00:00Z"},
        {"far window, count walks from the start", ":20000101T090000Z", "FREQ=DAILY;COUNT=20000",
         "2030-06-01T00:00:00Z", "2030-06-03T00:00:00Z", "2030-06-01T09:00:00Z 2030-06-02T09:00:00Z"},
        {"step guard ends a long counted walk", ":18800101T090000Z", "FREQ=DAILY;COUNT=99999999",
         "2030-06-01T00:00:00Z", "2030-06-03T00:00:00Z", ""},
        {"the 30th of February never comes", ":20250110T090000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
         "2025-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "2025-01-10T09:00:00Z"},
        {"huge interval cannot overflow", ":20250110T090000Z", "FREQ=DAILY;INTERVAL=9223372036854775807",
         "2025-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "2025-01-10T09:00:00Z"},
        {"interval past int64", ":20250110T090000Z", "FREQ=MONTHLY;INTERVAL=99999999999999999999999",
         "2025-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "2025-01-10T09:00:00Z"},
        {"years past 9999 end the series", ":99991230T090000Z", "FREQ=DAILY", "9999-12-29T00:00:00Z",
         "9999-12-31T23:59:59Z", "9999-12-30T09:00:00Z 9999-12-31T09:00:00Z"},
        {"leap day yearly", ":20240229T090000Z", "FREQ=YEARLY", "2024-01-01T00:00:00Z", "2033-01-01T00:00:00Z",
         "2024-02-29T09:00:00Z 2028-02-29T09:00:00Z 2032-02-29T09:00:00Z"},
        {"daily in a spring gap keeps the offset before it", ";TZID=America/New_York:20250308T023000",
         "FREQ=DAILY;COUNT=3", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
         "2025-03-08T02:30:00-05:00 2025-03-09T03:30:00-04:00 2025-03-10T02:30:00-04:00"},
        // Begun in a spring gap: that one occurrence moves past the gap, every other day keeps the clock
        // written and the event's length (DTEND or DURATION).
        {"every 3 days from a spring gap", ";TZID=America/New_York:20250309T023000", "FREQ=DAILY;INTERVAL=3",
         "2025-03-01T00:00:00Z", "2025-03-16T00:00:00Z",
         "2025-03-09T03:30:00-04:00 2025-03-12T02:30:00-04:00 2025-03-15T02:30:00-04:00",
         "DTEND;TZID=America/New_York:20250309T033000\r\n",
         "2025-03-09T04:30:00-04:00 2025-03-12T03:30:00-04:00 2025-03-15T03:30:00-04:00"},
        {"from a spring gap, an end inside it", ";TZID=America/New_York:20250309T023000", "FREQ=DAILY;COUNT=2",
         "2025-03-01T00:00:00Z", "2025-03-16T00:00:00Z", "2025-03-09T03:30:00-04:00 2025-03-10T02:30:00-04:00",
         "DTEND;TZID=America/New_York:20250309T024500\r\n", "2025-03-09T03:45:00-04:00 2025-03-10T02:45:00-04:00"},
        {"from a spring gap, two years on, into the next gap", ";TZID=America/New_York:20250309T023000",
         "FREQ=DAILY;INTERVAL=3", "2027-03-10T00:00:00Z", "2027-03-18T00:00:00Z",
         "2027-03-11T02:30:00-05:00 2027-03-14T03:30:00-04:00 2027-03-17T02:30:00-04:00", "",
         "2027-03-11T03:00:00-05:00 2027-03-14T04:00:00-04:00 2027-03-17T03:00:00-04:00"},
        {"from a spring gap, a date-only EXDATE at the clock written", ";TZID=America/New_York:20250309T023000",
         "FREQ=DAILY;INTERVAL=3;COUNT=3", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
         "2025-03-09T03:30:00-04:00 2025-03-15T02:30:00-04:00", "EXDATE;VALUE=DATE:20250312\r\n"},
        {"from a spring gap, BYHOUR of the clock written", ";TZID=America/New_York:20250309T023000",
         "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;COUNT=2", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
         "2025-03-09T03:30:00-04:00 2025-03-10T02:30:00-04:00"},
        {"daily in the autumn overlap takes the earlier", ";TZID=America/New_York:20251101T013000",
         "FREQ=DAILY;COUNT=3", "2025-10-01T00:00:00Z", "2025-12-01T00:00:00Z",
         "2025-11-01T01:30:00-04:00 2025-11-02T01:30:00-04:00 2025-11-03T01:30:00-05:00"},
        {"weekly keeps its wall clock across DST", ";TZID=Europe/London:20250321T090000", "FREQ=WEEKLY;COUNT=3",
         "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z",
         "2025-03-21T09:00:00Z 2025-03-28T09:00:00Z 2025-04-04T09:00:00+01:00"},
    };
    // Each row is parsed and expanded by itself, so the UID they share does not join them into one
    // series.
    for (const auto& c : cases) {
        auto events = read(event(c.start, c.rule, c.more));
        // Fatal, so a row that does not read as one event ends the whole test here and the rows
        // after it do not run.
        ASSERT_EQ(events.size(), 1u) << c.why;
        EXPECT_EQ(starts(events, c.from, c.to), c.want) << c.why;
        // The null check has to come first, because a std::string may not be compared with a null
        // pointer. The second expansion uses the same window and limit, so the ends stand in the
        // same order as the starts.
        if (c.ends) {
            EXPECT_EQ(starts(events, c.from, c.to, 500, true), c.ends) << c.why;
        }
    }
}

TEST_F(IcsExpand, ExclusionsAndOverrides) {
    // The two masters share a UID but differ in their start, and both stay. The first gives 6, 7
    // and 8 January and loses the 7th to its EXDATE. The second gives 1 to 4 February: the 1st
    // stays, the 2nd is replaced by 15:00, the 3rd goes, and the 4th is replaced by the override's
    // own start on the 10th.
    auto events = read(
        event(":20250106T090000Z", "FREQ=DAILY;COUNT=3", "EXDATE:20250107T090000Z\r\n") +
        event(":20250201T090000Z", "FREQ=DAILY;COUNT=4") +
        // moved: the 2nd at 15:00; cancelled: the 3rd; a date-only id removes the 4th whatever its time
        "BEGIN:VEVENT\r\nUID:e\r\nRECURRENCE-ID:20250202T090000Z\r\nDTSTART:20250202T150000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:e\r\nRECURRENCE-ID:20250203T090000Z\r\nSTATUS:CANCELLED\r\n"
        "DTSTART:20250203T090000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:e\r\nRECURRENCE-ID;VALUE=DATE:20250204\r\nDTSTART:20250210T090000Z\r\nEND:VEVENT\r\n");
    // Both series share the UID: the overrides apply to both, which only the second one reaches.
    EXPECT_EQ(starts(events, "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z"),
              "2025-01-06T09:00:00Z 2025-01-08T09:00:00Z 2025-02-01T09:00:00Z 2025-02-02T15:00:00Z "
              "2025-02-10T09:00:00Z");

    // A cancelled master takes away its whole series and not just its first day; the daily rule
    // would otherwise show 26 occurrences from 6 to 31 January.
    auto master = read(
        "BEGIN:VEVENT\r\nUID:m\r\nSTATUS:CANCELLED\r\nDTSTART:20250106T090000Z\r\n"
        "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
    EXPECT_EQ(starts(master, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"), "");
}

// Components sharing a UID are one series, however the service wrote its versions and overrides.
TEST_F(IcsExpand, OneSeriesPerUID) {
    // In the first case every third Monday from 29 July gives 19 August, 9 September and 30
    // September. The copy with SEQUENCE 2 excludes 19 August, and the older override of that day
    // must not bring it back. In the third case midnight in the override's zone is 05:00 in
    // Bangkok, so the two match by the day written and not by instant. The higher SEQUENCE stands
    // first in its file, so a reader that simply let the last one win would fail. In the last case
    // the events differ only in SUMMARY, which is enough to keep both.
    struct Case {
        const char* why;
        std::string body;
        const char* want;  // starts from 2024-07-01 to 2024-10-01, Bangkok, in the zone of each event
    } cases[] = {
        {"a newer copy of the master with an EXDATE, and the override of that date",
         // as one calendar service writes a moved all-day occurrence that was deleted afterwards
         "BEGIN:VEVENT\r\nUID:111\r\nSEQUENCE:1\r\nDTSTART;VALUE=DATE:20240729\r\nDTEND;VALUE=DATE:20240805\r\n"
         "RRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=MO\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:111\r\nSEQUENCE:1\r\nDTSTART;VALUE=DATE:20240819\r\nDTEND;VALUE=DATE:20240822\r\n"
         "RRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=MO\r\nRECURRENCE-ID;VALUE=DATE:20240819\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:111\r\nSEQUENCE:2\r\nDTSTART;VALUE=DATE:20240729\r\nDTEND;VALUE=DATE:20240805\r\n"
         "RRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=MO\r\nEXDATE;VALUE=DATE:20240819\r\nEND:VEVENT\r\n",
         "2024-07-29T00:00:00+07:00 2024-09-09T00:00:00+07:00 2024-09-30T00:00:00+07:00"},
        {"a timed override of an excluded occurrence stays away",
         "BEGIN:VEVENT\r\nUID:t\r\nDTSTART:20240901T020000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
         "EXDATE:20240902T020000Z\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:t\r\nRECURRENCE-ID:20240902T020000Z\r\nDTSTART:20240902T050000Z\r\nEND:VEVENT\r\n",
         "2024-09-01T02:00:00Z 2024-09-03T02:00:00Z"},
        {"an all-day series whose override names its day as a date-time",
         "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20240904\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:d\r\nRECURRENCE-ID;TZID=W. Europe Standard Time:20240911T000000\r\n"
         "DTSTART;VALUE=DATE:20240912\r\nEND:VEVENT\r\n",
         "2024-09-04T00:00:00+07:00 2024-09-18T00:00:00+07:00 2024-09-12T00:00:00+07:00"},  // by event, file order
        {"two versions of one override: the higher SEQUENCE",
         "BEGIN:VEVENT\r\nUID:v\r\nDTSTART:20240901T020000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:v\r\nSEQUENCE:2\r\nRECURRENCE-ID:20240902T020000Z\r\nDTSTART:20240902T060000Z\r\n"
         "END:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:v\r\nSEQUENCE:1\r\nRECURRENCE-ID:20240902T020000Z\r\nDTSTART:20240902T050000Z\r\n"
         "END:VEVENT\r\n",
         "2024-09-01T02:00:00Z 2024-09-02T06:00:00Z"},
        {"an override replaces a single event's own occurrence",
         "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:20240901T020000Z\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240901T020000Z\r\nDTSTART:20240901T030000Z\r\nEND:VEVENT\r\n",
         "2024-09-01T03:00:00Z"},
        {"the same event twice is shown once; others under that UID are kept",
         "BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:A\r\nDTSTART:20240901T020000Z\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:A\r\nDTSTART:20240901T020000Z\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:B\r\nDTSTART:20240901T020000Z\r\nEND:VEVENT\r\n",
         "2024-09-01T02:00:00Z 2024-09-01T02:00:00Z"},
    };
    // The parsed events are a temporary that lives until the end of the full expression; that is
    // long enough, since starts returns text and keeps no reference to them.
    for (const auto& c : cases)
        EXPECT_EQ(starts(read(c.body), "2024-07-01T00:00:00+07:00", "2024-10-01T00:00:00+07:00"), c.want) << c.why;
}

// Several RRULE lines in one event are expanded separately and their results merged, before the
// EXDATE and the limit take effect.
TEST_F(IcsExpand, EveryRRuleCounts) {
    // Each rule counts its own COUNT from the start; the start and a day both give are shown once.
    auto events = read(
        "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20250106T090000Z\r\nDURATION:PT30M\r\n"
        "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3\r\nRRULE:FREQ=WEEKLY;BYDAY=TH,MO;COUNT=3\r\n"
        "EXDATE:20250109T090000Z\r\nEND:VEVENT\r\n");
    // The first rule gives the 6th, 13th and 20th, the second the 6th, 9th and 13th. Merged and
    // without the excluded 9th, three days remain. The excluded day still uses up one of COUNT,
    // otherwise the second rule would go on to the 16th.
    EXPECT_EQ(starts(events, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"),
              "2025-01-06T09:00:00Z 2025-01-13T09:00:00Z 2025-01-20T09:00:00Z");
    // The limit counts occurrences that are shown: neither the second copy of the 6th nor the
    // excluded 9th uses up a place, so two of them reach the 13th.
    EXPECT_EQ(starts(events, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", 2),
              "2025-01-06T09:00:00Z 2025-01-13T09:00:00Z");
    // The start is not a 20th, yet it is the first of the monthly rule's two. The rule therefore
    // ends with 20 January, and 20 February stays out although the window runs to 1 March.
    auto two = read(
        "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20250106T090000Z\r\n"
        "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=20;COUNT=2\r\nEND:VEVENT\r\n");
    EXPECT_EQ(starts(two, "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z"),
              "2025-01-06T09:00:00Z 2025-01-13T09:00:00Z 2025-01-20T09:00:00Z");
}

// A DURATION in days lasts calendar days in every occurrence; an end from DTEND is an exact length.
TEST_F(IcsExpand, DurationDaysAcrossSummerTime) {
    // Clocks in New York go forward on 9 March 2025, between the start on the 8th at 09:00-05:00
    // and these ends. P1D keeps the clock and ends at 09:00-04:00 after 23 hours; PT24H lasts 24
    // real hours and ends at 10:00-04:00. P1DT2H moves by the day first and then adds two exact
    // hours, giving 11:00. The DTEND case spans 24 hours in the first week, and that length is
    // carried over.
    struct Case {
        const char* why;
        const char* props;
        const char* want;  // the end of the occurrence that starts on 8 March 2025
    } cases[] = {
        {"a day", "DURATION:P1D\r\n", "2025-03-09T09:00:00-04:00"},
        {"a day and two hours", "DURATION:P1DT2H\r\n", "2025-03-09T11:00:00-04:00"},
        {"24 hours are exact", "DURATION:PT24H\r\n", "2025-03-09T10:00:00-04:00"},
        {"DTEND gives the first occurrence's exact length", "DTEND;TZID=America/New_York:20250302T090000\r\n",
         "2025-03-09T10:00:00-04:00"},
    };
    for (const auto& c : cases) {
        auto events = read(std::string("BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=America/New_York:20250301T090000\r\n") +
                           c.props + "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n");
        // The window opens on 5 March, after the first occurrence has ended, so the one result is
        // the occurrence of 8 March.
        auto got = expandICS(events, at("2025-03-05T00:00:00Z"), at("2025-03-20T00:00:00Z"), 500);
        // Fatal, because the next line reads the first element, which an empty result does not
        // have.
        ASSERT_EQ(got.size(), 1u) << c.why;
        EXPECT_EQ(formatRFC3339(events[0].Start.zone.show(got[0].end)), c.want) << c.why;
    }
}

TEST_F(IcsExpand, OverlapAndLimits) {
    // Arguments are the event's start and end, then the window's. Both spans include their start
    // and exclude their end, except that an event of no length counts as the single instant of its
    // start.
    EXPECT_TRUE(icsOverlaps(10, 20, 15, 30));
    EXPECT_FALSE(icsOverlaps(10, 15, 15, 30));  // ends as the window starts
    EXPECT_TRUE(icsOverlaps(15, 15, 15, 30));   // no length, at the window's start
    EXPECT_FALSE(icsOverlaps(14, 14, 15, 30));
    // Begins exactly as the window ends, so it belongs to the next window; two adjoining windows
    // never both show it.
    EXPECT_FALSE(icsOverlaps(30, 40, 15, 30));

    auto events = read(event(":20250106T090000Z", "FREQ=DAILY"));
    // The rule has no end and would give more than 1,800 days before 2030, so the limit alone
    // stops it.
    EXPECT_EQ(expandICS(events, at("2025-01-01T00:00:00Z"), at("2030-01-01T00:00:00Z"), 500).size(), 500u);
    EXPECT_TRUE(expandICS(events, at("2025-02-01T00:00:00Z"), at("2025-02-01T00:00:00Z"), 500).empty());

    // A whole-day event lasts its calendar days in every occurrence, across a change of summer time.
    setenv("TZ", "America/New_York", 1);
    // The zone must change before the text below is parsed, because a date becomes local midnight
    // while it is read. It stays changed for the rest of this test.
    tzset();
    auto allDay = read(
        "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250303\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n");
    auto got = expandICS(allDay, at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z"), 500);
    ASSERT_EQ(got.size(), 2u);
    // The second occurrence runs from midnight on 8 March to midnight on 10 March, which is only
    // 47 hours because of the change on the 9th. Adding the first occurrence's 48 hours would end
    // it at 01:00.
    EXPECT_EQ(formatRFC3339(localZone().show(got[1].start)), "2025-03-08T00:00:00-05:00");
    EXPECT_EQ(formatRFC3339(localZone().show(got[1].end)), "2025-03-10T00:00:00-04:00");
}

// A counted DAILY or WEEKLY series skips to the window by arithmetic; it gives what walking it from its
// start gives (a window from the start is walked), across zones, summer time, whole days and EXDATEs.
TEST_F(IcsExpand, CountedSeriesSkipToTheWindowAsTheWalkGoes) {
    // The starts are picked for awkward clocks. 01:30 in New York comes twice on an autumn day,
    // 01:00 in London comes twice on the very day the series starts, and 23:59 with a half hour's
    // length runs past midnight. The date has no time at all, and Bangkok has no summer time.
    const char* starts[] = {";TZID=America/New_York:20230310T013000", ";TZID=Europe/London:20221030T010000",
                            ":20230101T235900Z", ";VALUE=DATE:20230228", ";TZID=Asia/Bangkok:20230115T090000"};
    // Each rule ends in an open COUNT= so that the number can be appended.
    const char* rules[] = {"FREQ=DAILY;COUNT=", "FREQ=DAILY;INTERVAL=3;COUNT=", "FREQ=WEEKLY;COUNT=",
                           "FREQ=WEEKLY;INTERVAL=2;WKST=SU;COUNT="};
    // The origin lies before the earliest start, 30 October 2022, so a window opening there holds
    // the start of every series and is walked from it.
    const int64_t day = 86400, origin = at("2022-10-01T00:00:00Z");
    // The fixed seed draws the same windows in each run of a build, so a failure can be repeated.
    std::mt19937 rng(5);
    for (const char* start : starts)
        for (const char* rule : rules)
            for (int count : {1, 2, 40, 500, 1200}) {
                // A timed series excludes its own start, whose text fits behind EXDATE as it is;
                // with COUNT=1 nothing is left. The whole-day series excludes 10 March 2023
                // instead, which only the plain daily rule reaches, and only with a COUNT of 11 or
                // more.
                std::string ex = std::string(start).find("DATE") != std::string::npos
                                     ? "EXDATE;VALUE=DATE:20230310\r\n"
                                     : std::string("EXDATE") + start + "\r\n";
                auto events = read(event(start, rule + std::to_string(count), ex));
                ASSERT_EQ(events.size(), 1u);
                for (int w = 0; w < 6; w++) {
                    // The window opens up to 1,499 days after the origin, on a full hour. That
                    // puts some windows before the start, some inside the series and some after
                    // its last occurrence. The casts keep the sums in signed 64 bits.
                    int64_t from = origin + int64_t(rng() % 1500) * day + int64_t(rng() % 24) * 3600;
                    int64_t to = from + int64_t(1 + rng() % 40) * day;
                    // Comparing pairs in order checks starts, ends and sequence together, so a
                    // skip that lands on the right day with a wrong length still fails.
                    std::vector<std::pair<int64_t, int64_t>> want, got;
                    // The expected list walks from the origin to the same upper bound and keeps
                    // what overlaps the window. The limit of 100000 is far above the largest
                    // count, 1200, so neither expansion is cut short.
                    for (const auto& i : expandICS(events, origin, to, 100000))
                        if (icsOverlaps(i.start, i.end, from, to)) want.emplace_back(i.start, i.end);
                    for (const auto& i : expandICS(events, from, to, 100000)) got.emplace_back(i.start, i.end);
                    EXPECT_EQ(got, want) << start << " " << rule << count << " from " << from << " to " << to;
                }
            }
    // The steps are those of the walk: one for the start, two a period, one for the last.
    auto ten = read(event(":20250101T090000Z", "FREQ=DAILY;COUNT=10"));
    // For COUNT=10 that is 1 + 9 * 2 + 1 = 20. The last occurrence is on 10 January and the window
    // opens in March, so the callback has nothing to receive, yet the skipped part is charged to
    // the budget in full.
    ExpandBudget budget;
    expandICS(ten, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), 500, budget, [](const icsInstance&) {});
    EXPECT_EQ(budget.steps, 20);
}

TEST_F(IcsExpand, BudgetStopsAHostileCalendar) {
    std::string many;
    // From 1880 to the window in 2025 are 52,961 days, at two steps each more than one rule's
    // guard allows. Each series therefore stops before it reaches the window, however large its
    // COUNT.
    for (int i = 0; i < 50; i++) many += event(":18800101T090000Z", "FREQ=DAILY;COUNT=99999999");
    auto events = read(many);
    ExpandBudget budget;
    // The budget is shared by all the series of the call, so a few of these rules use it up and
    // the remaining ones cannot add their own guard's worth of work. It must be set before
    // expanding.
    budget.limit = 250'000;
    size_t seen = 0;
    expandICS(events, at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z"), 500, budget,
              [&](const icsInstance&) { seen++; });
    // This is how a caller can tell a result cut short by the budget from a calendar with nothing
    // in the window; the callback alone looks the same in both cases.
    EXPECT_TRUE(budget.spent());
    EXPECT_LT(budget.steps, 250'000 + 100'100);  // at most one rule's guard beyond the budget
    EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace tess
