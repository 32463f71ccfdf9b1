#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <random>

#include "calendar/calendar_ics.h"

namespace tess {
namespace {

class IcsExpand : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Asia/Bangkok", 1);
        tzset();
    }
};

int64_t at(const char* rfc3339) {
    auto t = parseRFC3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t ? t->sec : 0;
}

std::vector<icsEvent> read(const std::string& events) {
    auto r = parseICS("BEGIN:VCALENDAR\r\n" + events + "END:VCALENDAR\r\n");
    EXPECT_TRUE(r);
    return r ? r->events : std::vector<icsEvent>{};
}

// Starts shown in the zone of their event, joined by blanks.
std::string starts(const std::vector<icsEvent>& events, const char* from, const char* to, size_t most = 500) {
    std::string out;
    for (const auto& i : expandICS(events, at(from), at(to), most)) {
        if (!out.empty()) out += ' ';
        out += formatRFC3339(i.ev->Start.zone.show(i.start));
    }
    return out;
}

std::string event(const std::string& start, const std::string& rule, const std::string& more = "") {
    return "BEGIN:VEVENT\r\nUID:e\r\nDTSTART" + start + "\r\nDURATION:PT30M\r\nRRULE:" + rule + "\r\n" + more +
           "END:VEVENT\r\n";
}

struct RuleCase {
    const char* why;
    const char* start;  // ";TZID=...:..." or ":...Z"; every occurrence lasts half an hour
    const char* rule;
    const char* from;
    const char* to;
    const char* want;
};

TEST_F(IcsExpand, RulesAsWorkedOutByHand) {
    const RuleCase cases[] = {
        {"every other Tuesday", ":20250107T090000Z", "FREQ=WEEKLY;INTERVAL=2", "2025-01-01T00:00:00Z",
         "2025-02-10T00:00:00Z",
         "2025-01-07T09:00:00Z 2025-01-21T09:00:00Z 2025-02-04T09:00:00Z"},
        {"two-week periods from Sunday", ":20250107T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU",
         "2025-01-01T00:00:00Z", "2025-01-25T00:00:00Z",
         "2025-01-07T09:00:00Z 2025-01-08T09:00:00Z 2025-01-20T09:00:00Z 2025-01-22T09:00:00Z"},
        {"last Friday", ":20250131T090000Z", "FREQ=MONTHLY;BYDAY=-1FR", "2025-01-01T00:00:00Z",
         "2025-05-01T00:00:00Z",
         "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-28T09:00:00Z 2025-04-25T09:00:00Z"},
        {"last weekday", ":20250131T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
         "2025-01-01T00:00:00Z", "2025-07-01T00:00:00Z",
         "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-31T09:00:00Z 2025-04-30T09:00:00Z 2025-05-30T09:00:00Z "
         "2025-06-30T09:00:00Z"},
        {"last day of month", ":20250131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1", "2025-01-01T00:00:00Z",
         "2025-04-01T00:00:00Z", "2025-01-31T09:00:00Z 2025-02-28T09:00:00Z 2025-03-31T09:00:00Z"},
        {"the 31st skips short months", ":20250131T090000Z", "FREQ=MONTHLY", "2025-01-01T00:00:00Z",
         "2025-08-01T00:00:00Z",
         "2025-01-31T09:00:00Z 2025-03-31T09:00:00Z 2025-05-31T09:00:00Z 2025-07-31T09:00:00Z"},
        {"last Sunday of March", ":20250330T090000Z", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "2025-01-01T00:00:00Z",
         "2028-01-01T00:00:00Z", "2025-03-30T09:00:00Z 2026-03-29T09:00:00Z 2027-03-28T09:00:00Z"},
        {"yearly BYDAY without BYMONTH stays in the start's month", ":20250303T090000Z", "FREQ=YEARLY;BYDAY=1MO",
         "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2025-03-03T09:00:00Z 2026-03-02T09:00:00Z"},
        {"BYSETPOS inside each month of a yearly rule", ":20250101T090000Z",
         "FREQ=YEARLY;BYMONTH=1,2;BYDAY=MO;BYSETPOS=1", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
         "2025-01-01T09:00:00Z 2025-01-06T09:00:00Z 2025-02-03T09:00:00Z"},
        {"count includes the start", ":20250106T090000Z", "FREQ=DAILY;COUNT=3", "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z", "2025-01-06T09:00:00Z 2025-01-07T09:00:00Z 2025-01-08T09:00:00Z"},
        {"start shown though the rule skips it", ":20250107T090000Z", "FREQ=WEEKLY;BYDAY=TH;COUNT=3",
         "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z",
         "2025-01-07T09:00:00Z 2025-01-09T09:00:00Z 2025-01-16T09:00:00Z"},
        {"date-only UNTIL includes that day", ":20250106T180000Z", "FREQ=DAILY;UNTIL=20250108",
         "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z",
         "2025-01-06T18:00:00Z 2025-01-07T18:00:00Z 2025-01-08T18:00:00Z"},
        {"timed UNTIL is an instant", ":20250106T180000Z", "FREQ=DAILY;UNTIL=20250108T175959Z",
         "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "2025-01-06T18:00:00Z 2025-01-07T18:00:00Z"},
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
        {"daily in the autumn overlap takes the earlier", ";TZID=America/New_York:20251101T013000",
         "FREQ=DAILY;COUNT=3", "2025-10-01T00:00:00Z", "2025-12-01T00:00:00Z",
         "2025-11-01T01:30:00-04:00 2025-11-02T01:30:00-04:00 2025-11-03T01:30:00-05:00"},
        {"weekly keeps its wall clock across DST", ";TZID=Europe/London:20250321T090000", "FREQ=WEEKLY;COUNT=3",
         "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z",
         "2025-03-21T09:00:00Z 2025-03-28T09:00:00Z 2025-04-04T09:00:00+01:00"},
    };
    for (const auto& c : cases) {
        auto events = read(event(c.start, c.rule));
        ASSERT_EQ(events.size(), 1u) << c.why;
        EXPECT_EQ(starts(events, c.from, c.to), c.want) << c.why;
    }
}

TEST_F(IcsExpand, ExclusionsAndOverrides) {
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

    auto master = read("BEGIN:VEVENT\r\nUID:m\r\nSTATUS:CANCELLED\r\nDTSTART:20250106T090000Z\r\n"
                       "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
    EXPECT_EQ(starts(master, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"), "");
}

TEST_F(IcsExpand, OverlapAndLimits) {
    EXPECT_TRUE(icsOverlaps(10, 20, 15, 30));
    EXPECT_FALSE(icsOverlaps(10, 15, 15, 30));  // ends as the window starts
    EXPECT_TRUE(icsOverlaps(15, 15, 15, 30));   // no length, at the window's start
    EXPECT_FALSE(icsOverlaps(14, 14, 15, 30));
    EXPECT_FALSE(icsOverlaps(30, 40, 15, 30));

    auto events = read(event(":20250106T090000Z", "FREQ=DAILY"));
    EXPECT_EQ(expandICS(events, at("2025-01-01T00:00:00Z"), at("2030-01-01T00:00:00Z"), 500).size(), 500u);
    EXPECT_TRUE(expandICS(events, at("2025-02-01T00:00:00Z"), at("2025-02-01T00:00:00Z"), 500).empty());

    // A whole-day event lasts its calendar days in every occurrence, across a change of summer time.
    setenv("TZ", "America/New_York", 1);
    tzset();
    auto allDay = read("BEGIN:VEVENT\r\nUID:a\r\nDTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250303\r\n"
                       "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n");
    auto got = expandICS(allDay, at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z"), 500);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(formatRFC3339(localZone().show(got[1].start)), "2025-03-08T00:00:00-05:00");
    EXPECT_EQ(formatRFC3339(localZone().show(got[1].end)), "2025-03-10T00:00:00-04:00");
}

TEST_F(IcsExpand, BudgetStopsAHostileCalendar) {
    std::string many;
    for (int i = 0; i < 50; i++) many += event(":18800101T090000Z", "FREQ=DAILY;COUNT=99999999");
    auto events = read(many);
    ExpandBudget budget;
    budget.limit = 250'000;
    size_t seen = 0;
    expandICS(events, at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z"), 500, budget,
              [&](const icsInstance&) { seen++; });
    EXPECT_TRUE(budget.spent());
    EXPECT_LT(budget.steps, 250'000 + 100'100);  // at most one rule's guard beyond the budget
    EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace tess
