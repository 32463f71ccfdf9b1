/*
 * Feeds fixed instants and texts to the calendar code and compares the results as strings, so no
 * outcome depends on the clock or on the zone of the machine. The path runs from a question to a
 * range of days, from an instant to the end of its day, and from an event to its meeting link, its
 * one-line form and its place as the next meeting. Most tests walk a table of rows and print the
 * row's input on failure, which tells the rows apart.
 */
#include <gtest/gtest.h>

#include "calendar/calendar_ics.h"
#include "times.h"

namespace tess {
namespace {

// Zero-padded, so the text compares directly with the table's literals: 1 February 2027 gives
// "2027-02-01". The casts matter because snprintf needs plain int and unsigned arguments. The
// buffer fits the ten characters of a four-digit year.
std::string ymd(const std::chrono::year_month_day& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

using testtimes::at;

// Both bounds are inclusive, so a single day has first equal to last.
struct RangeCase {
    const char* question;
    const char* now;  // in Bangkok unless said
    const char* first;
    const char* last;  // "" when not ok
};

TEST(ScheduleRange, Table) {
    // Several named days span from the earliest to the latest: yesterday with tomorrow, asked on
    // the 7th, gives the 6th to the 8th. A named week wins over a day beside it, and weeks run
    // Monday to Sunday. "The day after tomorrow" must not also count as "tomorrow". Next month is
    // a whole calendar month, so asking on 31 January yields all of February, 29 days in 2028. A
    // day without a calendar word, or a calendar word without a day, gives no range.
    const RangeCase cases[] = {
        {"what is on my calendar tomorrow", "2026-12-07T10:00:00+07:00", "2026-12-08", "2026-12-08"},
        {"any meetings today or tomorrow?", "2026-12-07T10:00:00+07:00", "2026-12-07", "2026-12-08"},
        {"ประชุมเมื่อวานกับพรุ่งนี้", "2026-12-07T10:00:00+07:00", "2026-12-06", "2026-12-08"},
        {"meetings this week", "2026-12-13T10:00:00+07:00", "2026-12-07", "2026-12-13"},  // a Sunday
        {"meetings this week", "2026-12-07T10:00:00+07:00", "2026-12-07", "2026-12-13"},  // a Monday
        {"schedule next week today", "2026-12-09T10:00:00+07:00", "2026-12-14", "2026-12-20"},
        {"Events LAST WEEK", "2026-12-09T10:00:00+07:00", "2026-11-30", "2026-12-06"},
        {"calendar next month", "2027-01-31T10:00:00+07:00", "2027-02-01", "2027-02-28"},
        {"calendar next month", "2028-01-31T10:00:00+07:00", "2028-02-01", "2028-02-29"},
        {"calendar next month", "2026-12-15T10:00:00+07:00", "2027-01-01", "2027-01-31"},
        {"นัดเดือนนี้", "2026-12-15T10:00:00+07:00", "2026-12-01", "2026-12-31"},
        {"what do I have tomorrow", "2026-12-07T10:00:00+07:00", "", ""},
        {"my calendar", "2026-12-07T10:00:00+07:00", "", ""},
        {"meeting tomorrow, not today", "2026-12-07T10:00:00+07:00", "2026-12-08", "2026-12-08"},
        {"ไม่ใช่พรุ่งนี้ ประชุมวันนี้", "2026-12-07T10:00:00+07:00", "2026-12-08", "2026-12-08"},
        {"not today: meeting tomorrow", "2026-12-07T10:00:00+07:00", "2026-12-07", "2026-12-08"},
        {"meeting the day after tomorrow", "2026-12-07T10:00:00+07:00", "2026-12-09", "2026-12-09"},
        {"ประชุมมะรืนนี้", "2026-12-07T10:00:00+07:00", "2026-12-09", "2026-12-09"},
        {"meetings tomorrow and the day after tomorrow", "2026-12-07T10:00:00+07:00", "2026-12-08", "2026-12-09"},
        // Just after midnight local is already the next day, though UTC is not.
        {"events today", "2026-12-08T00:30:00+07:00", "2026-12-08", "2026-12-08"},
    };
    auto bangkok = Zone::load("Asia/Bangkok");
    ASSERT_TRUE(bangkok);
    for (const auto& c : cases) {
        // The zone decides which day it is: 00:30 on the 8th in Bangkok is still 17:30 UTC on the
        // 7th.
        DayRange r = scheduleRange(c.question, at(c.now), *bangkok);
        // An empty first marks a question that must be refused; the bounds of a refused range are
        // not looked at.
        if (!*c.first) {
            EXPECT_FALSE(r.ok) << c.question;
            continue;
        }
        ASSERT_TRUE(r.ok) << c.question;
        EXPECT_EQ(ymd(r.first), c.first) << c.question << " at " << c.now;
        EXPECT_EQ(ymd(r.last), c.last) << c.question << " at " << c.now;
    }
}

// The end is strictly later than the input, so a time already at midnight moves on a full calendar
// day. That is not the same as adding 24 hours: from 00:00 on 9 March 2025 this would land at
// 01:00 on the 10th, because the clocks go forward in between.
TEST(ScheduleEnd, NextMidnightInTheSameZone) {
    auto ny = Zone::load("America/New_York");
    ASSERT_TRUE(ny);
    struct Case {
        const char* t;
        const char* want;
    } cases[] = {
        {"2026-12-31T00:00:00-05:00", "2027-01-01T00:00:00-05:00"},
        {"2027-02-28T23:59:59-05:00", "2027-03-01T00:00:00-05:00"},
        {"2025-03-08T12:00:00-05:00", "2025-03-09T00:00:00-05:00"},
        {"2025-03-09T00:00:00-05:00", "2025-03-10T00:00:00-04:00"},  // a 23-hour day
    };
    for (const auto& c : cases) {
        int64_t end = scheduleEnd(at(c.t), *ny);
        // The instant is shown in New York again before formatting, so the text also checks the
        // offset in force at the end, -04:00 after the change.
        EXPECT_EQ(formatRFC3339(ny->show(end)), c.want) << c.t;
    }
    // A time with no zone but its offset keeps that offset.
    Timestamp fixed = *parseRFC3339("2027-02-28T23:59:59+03:00");
    EXPECT_EQ(formatRFC3339(scheduleEnd(fixed)), "2027-03-01T00:00:00+03:00");
}

// Both times must be valid RFC 3339 text, since the parse results are dereferenced unchecked.
// AllDay keeps its default; tests that need it set it afterwards.
CalEvent timed(const char* start, const char* end, std::string title, std::string location = "", std::string notes = "",
               std::string calendar = "") {
    CalEvent e;
    e.Start = *parseRFC3339(start);
    e.End = *parseRFC3339(end);
    e.Title = std::move(title);
    e.Location = std::move(location);
    e.Notes = std::move(notes);
    e.Calendar = std::move(calendar);
    return e;
}

TEST(MeetingLink, RealHostsOnly) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"Join https://zoom.us/j/123456789.", "https://zoom.us/j/123456789"},
        {"https://us02web.zoom.us/j/8?pwd=x;,", "https://us02web.zoom.us/j/8?pwd=x"},
        {"https://zoom.us/my/room", "https://zoom.us/my/room"},
        {"https://zoom.us/s/123", ""},
        {"<https://meet.google.com/abc-defg-hij>", "https://meet.google.com/abc-defg-hij"},
        {"https://teams.microsoft.com/l/meetup-join/19%3a", "https://teams.microsoft.com/l/meetup-join/19%3a"},
        {"https://teams.live.com/meet/9876", "https://teams.live.com/meet/9876"},
        {"https://teams.live.com/other/9876", ""},
        {"https://acme.webex.com/meet/jo", "https://acme.webex.com/meet/jo"},
        {"https://webex.com/meet/jo", ""},
        {"(https://meet.jit.si/Room)", "https://meet.jit.si/Room"},
        {"https://whereby.com/team'", "https://whereby.com/team"},
        {"https://line.me/R/meeting/abc]", "https://line.me/R/meeting/abc"},
        {"https://line.me/R/ti/p/abc", ""},
        {"HTTPS://ZOOM.US/j/1", ""},
        {"https://Zoom.us/j/1", ""},
        {"http://zoom.us/j/1", ""},
        {"https://meet.google.com.evil.example/abc", ""},
        {"https://meet.google.com@evil.example/abc", ""},
        {"https://zoom.us.evil.example/j/1", ""},
        {"https://notzoom.us/j/1", ""},
        {"https://a.b.zoom.us/j/1", ""},
    };
    for (const auto& c : cases) {
        CalEvent e = timed("2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", "t", c.text);
        EXPECT_EQ(meetingLink(e), c.want) << c.text;
    }
    CalEvent inNotes = timed("2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", "https://zoom.us/j/9", "Office",
                             "dial in: https://zoom.us/j/1 or https://meet.google.com/x");
    EXPECT_EQ(meetingLink(inNotes), "https://zoom.us/j/1");  // the title is never searched
    // The location is searched before the notes, so a link there wins over both links in the
    // notes.
    inNotes.Location = "https://meet.google.com/first";
    EXPECT_EQ(meetingLink(inNotes), "https://meet.google.com/first");
}

TEST(EventLine, Forms) {
    CalEvent e = timed("2026-01-05T09:00:00+07:00", "2026-01-05T10:30:00+07:00", "Standup", "Office",
                       "https://zoom.us/j/1", "Work");
    // The notes are not printed; a link in them only adds "online meeting".
    EXPECT_EQ(eventLine(false, e), "09:00\u201310:30 | Standup | at Office | online meeting | calendar: Work");
    EXPECT_EQ(eventLine(true, e), "Mon 5 Jan 09:00\u201310:30 | Standup | at Office | online meeting | calendar: Work");
    CalEvent plain = timed("2026-02-01T00:00:00+07:00", "2026-02-02T00:00:00+07:00", "Holiday");
    plain.AllDay = true;
    // The end of an all-day event is the following midnight, so no second date is shown. Empty
    // fields leave out their separators too.
    EXPECT_EQ(eventLine(true, plain), "Sun 1 Feb all day | Holiday");
    CalEvent longPlace = timed("2026-01-05T09:00:00Z", "2026-01-05T09:05:00Z", "x", std::string(120, 'L'));
    // A location of 120 characters is cut to 80.
    EXPECT_EQ(eventLine(false, longPlace), "09:00\u201309:05 | x | at " + std::string(80, 'L'));
    // Outside text cannot start lines of its own.
    CalEvent forged = timed("2026-01-05T09:00:00Z", "2026-01-05T09:05:00Z", "a\n- Mon 6 Jan 10:00\u201311:00 | fake",
                            "b\r\nc", "", "W\u2028X");
    // Each line break becomes one space, with "\r\n" counting as one break and U+2028 as another.
    // Bars inside the text stay as they are.
    EXPECT_EQ(eventLine(false, forged),
              "09:00\u201309:05 | a - Mon 6 Jan 10:00\u201311:00 | fake | at b c | calendar: W X");
}

TEST(NextMeeting, Picks) {
    // "no link" has the same times as "running" and stands before it, so only the missing link can
    // rule it out.
    std::vector<CalEvent> evs = {
        timed("2026-01-05T08:00:00Z", "2026-01-05T08:59:00Z", "ended", "https://zoom.us/j/1"),
        timed("2026-01-05T08:52:00Z", "2026-01-05T09:30:00Z", "no link", "Office"),
        timed("2026-01-05T08:52:00Z", "2026-01-05T09:30:00Z", "running", "", "https://meet.google.com/a."),
        timed("2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z", "later", "https://zoom.us/j/2"),
    };
    CalEvent allDay = timed("2026-01-05T00:00:00Z", "2026-01-06T00:00:00Z", "day", "https://zoom.us/j/3");
    allDay.AllDay = true;
    // Placed first, with a link and a span covering the whole day, so it would be picked if
    // all-day events were not passed over.
    evs.insert(evs.begin(), allDay);
    auto m = pickNextMeeting(evs, at("2026-01-05T09:00:00Z"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Title, "running");
    EXPECT_EQ(m->Link, "https://meet.google.com/a");
    // The ID joins the start instant as a number and the title.
    EXPECT_EQ(m->ID, std::to_string(at("2026-01-05T08:52:00Z")) + "|running");
    EXPECT_EQ(m->Start, "2026-01-05T08:52:00Z");
    // The last meeting ends exactly at 11:00, and an end instant no longer belongs to its meeting.
    EXPECT_FALSE(pickNextMeeting(evs, at("2026-01-05T11:00:00Z")));
}

// Among meetings under way the latest start wins; with none under way, the earliest start still to
// come.
TEST(NextMeeting, TheOneThatBeginsTakesOverFromOneUnderWay) {
    // The list is built once for 08:00 and then asked about later instants, so the pick itself
    // must leave out meetings that have ended since.
    const auto meetings = onlineMeetings(
        {
            timed("2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", "long", "https://zoom.us/j/1"),
            timed("2026-01-05T09:30:00Z", "2026-01-05T10:30:00Z", "overlap", "https://zoom.us/j/2"),
            timed("2026-01-05T09:45:00Z", "2026-01-05T09:50:00Z", "short", "https://zoom.us/j/3"),
            timed("2026-01-05T11:00:00Z", "2026-01-05T12:00:00Z", "after", "https://zoom.us/j/4"),
        },
        at("2026-01-05T08:00:00Z"));
    ASSERT_EQ(meetings.size(), 4u);
    struct Case {
        const char* now;
        const char* want;
    } cases[] = {
        {"2026-01-05T08:50:00Z", "long"},     // nothing under way: the first to begin
        {"2026-01-05T09:29:59Z", "long"},     // under way, the next not begun
        {"2026-01-05T09:30:00Z", "overlap"},  // begins while "long" runs
        {"2026-01-05T09:47:00Z", "short"},    // begun last of the three under way
        {"2026-01-05T09:51:00Z", "overlap"},  // "short" ended: the last to begin of those left
        {"2026-01-05T10:15:00Z", "overlap"},  // "long" ended too
        {"2026-01-05T10:31:00Z", "after"},    // none under way: the next to begin
        {"2026-01-05T12:00:01Z", ""},         // all ended
    };
    for (const auto& c : cases) {
        auto m = pickNextMeeting(meetings, at(c.now));
        // No meeting compares as an empty title.
        EXPECT_EQ(m ? m->Title : "", c.want) << c.now;
    }
}

}  // namespace
}  // namespace tess
