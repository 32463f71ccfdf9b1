// Calendars: the iCalendar reader, recurrence expansion, the store of calendar links with its cache,
// schedule questions turned into day ranges, event lines and the online-meeting link test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/zone.h"
#include "shell/context.h"
#include "shell/error.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/timestamp.h"

namespace tess {

namespace http {
class Client;
}

// ---- reading ----

// An instant with the zone it was written in; the zone gives recurrences their wall clock.
struct IcsTime {
    int64_t sec = 0;
    Zone zone;
};

struct icsParam {
    std::string key, value;
};

// One unfolded content line.
struct icsLine {
    std::string name;
    std::vector<icsParam> params;  // keys upper case, a repeated key keeps its last value
    std::string value;
    // The value of a parameter, or nothing.
    const std::string* param(std::string_view key) const;
};

// A DURATION as written: days (and weeks) are nominal, so a day across a change of summer time keeps its
// wall clock; the rest is exact seconds. Both carry the sign.
struct IcsSpan {
    int64_t days = 0, seconds = 0;
};

struct icsEvent {
    std::string UID, Title, Location, Notes;
    IcsTime Start, End;
    bool AllDay = false;
    std::vector<std::string> RRules;  // every RRULE value, trimmed: each one adds its occurrences
    std::optional<IcsSpan> Duration;  // a timed event's end came from DURATION: every occurrence lasts it
    int64_t Sequence = 0;             // SEQUENCE: of two versions of one component, the higher is current
    std::vector<IcsTime> ExDates;
    IcsTime RecurrenceID;
    bool hasRecurrenceID = false;  // an override of one occurrence
    bool Cancelled = false;
    bool recurrenceDay = false;  // RECURRENCE-ID was a date alone
    // How far DTSTART moved forward out of a summer-time gap (02:30 written, 03:30 shown): the later
    // occurrences keep the clock as written.
    int64_t startMoved = 0;
    // DTSTART's wall clock as written, in its zone.
    int64_t startLocal() const { return Start.zone.local(Start.sec) - startMoved; }
};

struct ParsedICS {
    std::string name;
    std::vector<icsEvent> events;
};

// The only error is "not an iCalendar file".
Result<ParsedICS> parseICS(std::string_view data);
std::vector<icsLine> icsLines(std::string_view data);
std::optional<icsLine> parseICSLine(std::string_view line);
std::string icsText(std::string_view value);
std::optional<int32_t> icsOffset(std::string_view text);
struct IcsTimeRead {
    IcsTime time;
    bool dateOnly = false;
    int64_t moved = 0;  // a wall-clock time in a summer-time gap, moved forward by the gap to exist
};
std::optional<IcsTimeRead> parseICSTime(std::string_view text, const Zone& zone);
// Seconds, signed (a day counted as 86,400).
std::optional<int64_t> parseICSDuration(std::string_view text);
std::optional<IcsSpan> parseICSSpan(std::string_view text);

// ---- recurrence ----

struct icsInstance {
    const icsEvent* ev = nullptr;
    int64_t start = 0, end = 0;
};

// Work counted across one expansion; a hostile calendar ends at the budget with what was found.
struct ExpandBudget {
    int64_t steps = 0;
    int64_t limit = INT64_MAX;
    bool spent() const { return steps >= limit; }
};

// Occurrences of events overlapping [from, to): grouped by event in list order, in time order within one.
std::vector<icsInstance> expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most);
// The same, handed one by one to visit; stops early when the budget is spent.
void expandICS(const std::vector<icsEvent>& events, int64_t from, int64_t to, size_t most, ExpandBudget& budget,
               const std::function<void(const icsInstance&)>& visit);
bool icsOverlaps(int64_t start, int64_t end, int64_t from, int64_t to);
int64_t icsEndOf(const icsEvent& ev, int64_t start);
// A start moved on by a span: its days on the wall clock of the zone, then its seconds.
int64_t icsSpanEnd(const Zone& zone, int64_t start, const IcsSpan& span);

// ---- the store ----

struct CalendarLink {
    std::string ID, Name;
    std::string URL;  // the normalised address: never written into a reply
    std::string Host;
    int64_t Events = 0;
    std::optional<Timestamp> LastOK;
    std::string LastError;
};

// One occurrence as the rest of the program reads it; times in the local zone.
struct CalEvent {
    std::string Title, Location, Notes, Calendar;
    Timestamp Start, End;
    bool AllDay = false;
};

// As the calendar route writes them; a link's address is never written.
Json toJson(const CalendarLink& l);
Json toJson(const CalEvent& e);

struct calFetched {
    std::string data, name;
    std::vector<icsEvent> events;
    std::string problem;  // empty on success
};

// The address normalised for storing and for the duplicate check, or the problem text.
struct CalURL {
    std::string url, problem;
};
CalURL calURL(std::string_view typed);

struct CalendarsOptions {
    std::string dataDir;  // "" = the program's data folder
    // The clock of staleness and of the times recorded; default the system clock.
    std::function<int64_t()> now;
    // Called between events while the expansion runs, with no lock held (tests pause it here).
    std::function<void()> expandHook;
    int64_t expandBudget = 20'000'000;
};

class Calendars {
public:
    explicit Calendars(CalendarsOptions options = {});
    ~Calendars();
    Calendars(const Calendars&) = delete;
    Calendars& operator=(const Calendars&) = delete;

    bool Connected() const;
    std::vector<CalendarLink> Links() const;
    size_t LinkCount() const;
    // The new link, or the problem text in the user's language.
    std::pair<CalendarLink, std::string> Add(const Ctx& ctx, std::string_view name, std::string_view address);
    // "" once the link is gone from the file too, else the problem text (the link stays).
    [[nodiscard]] std::string Remove(const std::string& id);
    // Downloads the stale links (all when forced). Unless forced, returns at once while another
    // refresh runs.
    void Refresh(const Ctx& ctx, bool force);
    Result<std::vector<CalEvent>> Events(const Ctx& ctx, int64_t from, int64_t to);
    calFetched fetchCalendar(const Ctx& ctx, const std::string& address) const;

    std::string mayAdd(const std::string& url) const;

private:
    struct Feed;
    std::string mayAddLocked(const std::string& url) const;
    [[nodiscard]] Status saveLocked() const;
    std::string linksPath() const;
    std::string cachePath(const std::string& id) const;
    void writeCache(const std::string& id, std::string_view data) const;
    int64_t nowSec() const;

    CalendarsOptions opts_;
    StoreGuard guard_;  // set by the load only
    std::unique_ptr<http::Client> client_;
    mutable std::mutex mu_;  // guards feeds_ and every field of every feed
    std::mutex refreshMu_;   // held for the whole of one Refresh, so one runs at a time; taken before mu_
    std::vector<std::shared_ptr<Feed>> feeds_;
};

std::unique_ptr<Calendars> newCalendars();

// ---- schedule questions, event lines, meetings ----

// The days a schedule question asks about; ok false when it names no day or period.
struct DayRange {
    std::chrono::year_month_day first{}, last{};
    bool ok = false;
};
DayRange scheduleRange(std::string_view question, std::chrono::system_clock::time_point now);
// The same, with the zone of "now" given.
DayRange scheduleRange(std::string_view question, int64_t now, const Zone& zone);
// Midnight at the start of the next day, in t's own offset's zone.
Timestamp scheduleEnd(const Timestamp& t);
int64_t scheduleEnd(int64_t instant, const Zone& zone);

// The first online-meeting address in the location, else the notes; "" when none.
std::string meetingLink(const CalEvent& ev);
std::string eventLine(bool withDate, const CalEvent& ev);

struct NextMeeting {
    std::string ID, Title, Start, End, Link;
    int64_t startSec = 0, endSec = 0;
    bool operator==(const NextMeeting&) const = default;
};
// The online meetings among events (timed, with a meeting link) that have not ended at now, in the
// order Events gives (by start).
std::vector<NextMeeting> onlineMeetings(const std::vector<CalEvent>& events, int64_t now);
// The next online meeting at now: the one that began last among those under way, else the first to
// begin. A meeting under way stays the next one until it ends or another one begins.
std::optional<NextMeeting> pickNextMeeting(const std::vector<NextMeeting>& meetings, int64_t now);
std::optional<NextMeeting> pickNextMeeting(const std::vector<CalEvent>& events, int64_t now);

}  // namespace tess
