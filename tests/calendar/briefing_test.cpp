// The daily briefing: its due rule, the material for a fixed clock and fixture, and the runs with
// their marks and retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/briefing.h"
#include "meetings_support.h"
#include "support/eventually.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;

// 2026-03-05 08:00 in Bangkok, a Thursday.
constexpr int64_t kEight = 1772672400;

// A briefing is due when the switch is on, the local date is not the one last briefed, and the
// local clock has reached the set time. An empty or unreadable time counts as 08:00.
TEST(BriefingDue, Table) {
    Zone bkk = *Zone::load("Asia/Bangkok");
    // Turns a wall-clock time in March 2026 into an instant and back into a timestamp shown in the
    // zone, so the rows can be written in local time.
    auto at = [&](int d, int h, int m, int s = 0) { return bkk.show(bkk.instant(localSeconds(2026, 3, d, h, m, s))); };
    auto settings = [](std::string briefingAt, std::string last = "", bool on = true) {
        Settings s;
        s.BriefingOn = on;
        s.BriefingAt = std::move(briefingAt);
        s.BriefingLast = std::move(last);
        return s;
    };
    struct Case {
        const char* what;
        Settings s;
        Timestamp now;
        bool due;
    };
    // The time is compared to the second at its edge: with "7:05" set, 07:04:59 is too early and
    // 07:05:00 is due. "8.30" is not taken as half past eight but falls back to 08:00.
    const Case cases[] = {
        {"empty time, 07:59:59", settings(""), at(5, 7, 59, 59), false},
        {"empty time, 08:00", settings(""), at(5, 8, 0), true},
        {"8.30 reads as 08:00", settings("8.30"), at(5, 8, 0), true},
        {"25:00 reads as 08:00", settings("25:00"), at(5, 8, 0), true},
        {"one-digit hour before", settings("7:05"), at(5, 7, 4, 59), false},
        {"one-digit hour", settings("7:05"), at(5, 7, 5), true},
        {"later time", settings("18:30"), at(5, 12, 0), false},
        {"briefed today", settings("", "2026-03-05"), at(5, 23, 59), false},
        {"briefed yesterday", settings("", "2026-03-04"), at(5, 9, 0), true},
        {"switched off", settings("", "", false), at(5, 9, 0), false},
        // Just after midnight it is a new day, but not yet the hour.
        {"new day, early", settings("", "2026-03-05"), at(6, 0, 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(briefingDue(c.now, c.s, bkk), c.due) << c.what;
    EXPECT_EQ(briefingTime(settings("7:05")), std::make_pair(7, 5));
    EXPECT_EQ(briefingTime(settings("")), std::make_pair(8, 0));
}

// Records each posted chat in memory so that the tests can read its title, question and answer.
class PostingLink : public TestLink {
public:
    struct Posted {
        std::string title, question, answer;
    };
    std::vector<Posted> posted;
    // Runs started by the timer or by a test's own thread post while the test polls count(), so
    // both take this lock. The tests index posted directly only after a run has returned.
    std::mutex mu;
    std::string post(const std::string& t, const std::string& q, const std::string& a) override {
        std::lock_guard lk(mu);
        posted.push_back({t, q, a});
        // The id is the size after the push, so the first chat is "chat1"; Run hands this id back
        // to its caller.
        return "chat" + std::to_string(posted.size());
    }
    size_t count() {
        std::lock_guard lk(mu);
        return posted.size();
    }
};

// Event times come shown in the local zone, as the calendar gives them.
Timestamp at(int64_t sec, int32_t nsec) { return Timestamp{sec, nsec, 7 * 3600}; }

MailMessage mail(int i, std::string fromName = "") {
    MailMessage m;
    m.From = "sender" + std::to_string(i) + "@example.com";
    // Left empty, the name makes the material show the address as the sender.
    m.FromName = std::move(fromName);
    m.Subject = "Invoice " + std::to_string(i);
    m.Snippet = "Please pay invoice " + std::to_string(i);
    // Each higher number is a minute older: mail 1 is from 07:41, mail 2 from 07:40 and mail 23
    // from 07:19.
    m.Date = at(kEight - 18 * 60 - i * 60, 0);
    return m;
}

// A test first fills sources, through fixture() or by hand, and then calls open() to build the job
// on them. Members are destroyed in reverse order, so job, declared last, goes before the link,
// routines and meetings it points to.
class BriefingTest : public ::testing::Test {
protected:
    DataEnv env;
    PostingLink link;
    // The job reads the clock through a callback, also from timer runs that go on beside the test,
    // so reading and advancing share this lock.
    std::mutex clockMu;
    Timestamp wall = Timestamp{kEight, 0, 7 * 3600};
    std::unique_ptr<Routines> routines;
    std::unique_ptr<Meetings> meetings;
    BriefingSources sources;
    std::unique_ptr<Briefing> job;

    void SetUp() override {
        ::setenv("TZ", "Asia/Bangkok", 1);
        // The due rule needs the switch; without it no Tick here would start a run.
        updateSettings([](Settings& s) { s.BriefingOn = true; });
    }
    void TearDown() override {
        // The job ends first, while the objects it uses are alive and the time zone is still the
        // one it worked in.
        job.reset();
        ::unsetenv("TZ");
    }
    Timestamp now() {
        std::lock_guard lk(clockMu);
        return wall;
    }
    // Moves only the job's idea of time. Real sleeps in the tests do not change it, so the retry
    // wait can be tested to the second.
    void advance(std::chrono::seconds s) {
        std::lock_guard lk(clockMu);
        wall.sec += s.count();
    }
    // Call this after the sources are set, since they are passed to the job here.
    void open() {
        Briefing::Options o;
        o.now = [this] { return now(); };
        job = std::make_unique<Briefing>(&link, sources, o);
    }
    // A calendar link, a mailbox with 23 unread messages, three routines and three meetings.
    void fixture() {
        sources.calendarConnected = [] { return true; };
        sources.events = [](const Ctx&, int64_t from, int64_t to) -> Result<std::vector<CalEvent>> {
            // The job asks for two whole local days in one call: 08:00 less 8 hours is midnight
            // today, and 2 * 86400 seconds later is the end of tomorrow.
            EXPECT_EQ(from, kEight - 8 * 3600);
            EXPECT_EQ(to, kEight - 8 * 3600 + 2 * 86400);
            CalEvent sync;
            sync.Title = "Sales sync";
            sync.Location = "Room 2";
            sync.Start = at(kEight + 3600, 0);
            sync.End = at(kEight + 7200, 0);
            // This call runs past midnight to 00:30; it must be listed once, under the day on
            // which it starts.
            CalEvent late;
            late.Title = "Late call";
            late.Start = at(kEight + 15 * 3600 + 59 * 60, 0);  // 23:59 today
            late.End = at(kEight + 16 * 3600 + 30 * 60, 0);
            CalEvent holiday;
            holiday.Title = "Holiday";
            holiday.AllDay = true;
            holiday.Start = at(kEight + 16 * 3600, 0);  // tomorrow 00:00
            // 40 hours after 08:00 is midnight at the end of tomorrow, so the all-day event covers
            // exactly that one day.
            holiday.End = at(kEight + 40 * 3600, 0);
            return std::vector<CalEvent>{sync, late, holiday};
        };
        sources.mailConnected = [] { return true; };
        // A failed sync does not drop the mail part: the unread list is still used, and the
        // heading says that it is the last copy.
        sources.mailSync = [](const Ctx&) { return std::string("connection refused"); };
        sources.mailUnread = [] {
            // The name has 13 + 60 = 73 characters, enough to show that a sender is cut at 50.
            std::vector<MailMessage> list{mail(1, "Khun Somchai " + std::string(60, 'x'))};
            for (int i = 2; i <= 23; i++) list.push_back(mail(i));
            return list;
        };
        // The rows sit on the edge of the 24-hour window before 08:00: 08:00:01 yesterday is
        // inside, 08:00:00 is already out. The first row has no last_ok and counts as done, and
        // the blanks and line break in its result fold to single spaces.
        std::ofstream(env.tmp / "routines.json")
            << R"([{"id":"a","name":"Sales","prompt":"Sum up sales","schedule":"daily","every_minutes":60,"daily_at":"07:00","enabled":true,"last_run":"2026-03-05T07:00:30+07:00","last_result":"Sales  are\n\tup 4%."},)"
               R"({"id":"b","name":"Inbox","prompt":"Check the inbox","schedule":"daily","every_minutes":60,"daily_at":"07:00","enabled":true,"last_run":"2026-03-04T08:00:01+07:00","last_ok":false,"last_result":"no mailbox"},)"
               R"({"id":"c","name":"Old","prompt":"Old one here","schedule":"daily","every_minutes":60,"daily_at":"07:00","enabled":true,"last_run":"2026-03-04T08:00:00+07:00","last_ok":true,"last_result":"old"}])";
        routines = std::make_unique<Routines>(nullptr, env.tmp / "routines.json", Routines::Options{});
        // 1801 seconds are shown as 31 minutes, so a begun minute counts in full. The second
        // meeting is recent but has no summary and is left out; the third began 41 hours ago. The
        // temporary stream closes at the end of the statement, so the file is complete before it
        // is loaded.
        std::ofstream(env.tmp / "meetings.json")
            << R"([{"id":"m1","title":"Budget","started":"2026-03-04T15:00:00+07:00","seconds":1801,"status":"done","summary":"## Ship\n\non Friday"},)"
               R"({"id":"m2","title":"No minutes","started":"2026-03-05T07:00:00+07:00","seconds":60,"status":"done","summary":""},)"
               R"({"id":"m3","title":"Old","started":"2026-03-03T15:00:00+07:00","seconds":60,"status":"done","summary":"old"}])";
        meetings = std::make_unique<Meetings>(&link, env.tmp / "meetings.json", Meetings::Clocks{});
        // The sources get plain pointers; the fixture keeps ownership.
        sources.routines = routines.get();
        sources.meetings = meetings.get();
        open();
    }
};

TEST_F(BriefingTest, MaterialInOrderAndWording) {
    fixture();
    auto [text, any] = job->material(Context::background());
    EXPECT_TRUE(any);
    // 13 characters of name and title plus 37 of the filler make the 50 that are kept, with no
    // mark for the cut.
    std::string mailLines =
        "- 5 Mar 07:41 | from Khun Somchai " + std::string(37, 'x') + " | Invoice 1 | Please pay invoice 1\n";
    // Only the first 20 of the 23 messages get a line, which leaves the "3 more" in the closing
    // remark.
    for (int i = 2; i <= 20; i++) {
        char when[32];
        // Mail i was sent 18 + i minutes before 08:00, which is minute 42 - i: 07:40 for the
        // second and 07:22 for the twentieth.
        std::snprintf(when, sizeof when, "5 Mar 07:%02d", 42 - i);
        mailLines += "- " + std::string(when) + " | from sender" + std::to_string(i) + "@example.com | Invoice " +
                     std::to_string(i) + " | Please pay invoice " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(text,
              "Now: 5 Mar 2026 08:00 (Thursday)\n"
              "\nCalendar — today:\n"
              "- 09:00–10:00 | Sales sync | at Room 2\n"
              "- 23:59–00:30 | Late call\n"
              "Calendar — tomorrow:\n"
              "- all day | Holiday\n"
              "\nEmail — 23 unread (the mailbox could not be reached just now; this is the last copy):\n" +
                  mailLines +
                  "(and 3 more unread)\n"
                  "\nRoutines the assistant ran in the last 24 hours:\n"
                  "- “Sales” — done at 07:00: Sales are up 4%.\n"
                  "- “Inbox” — FAILED at 08:00: no mailbox\n"
                  "\nMeetings recorded in the last 24 hours:\n"
                  "- “Budget” (15:00, 31 min): ## Ship on Friday\n");
}

TEST_F(BriefingTest, CalendarErrorAndEmptyParts) {
    sources.calendarConnected = [] { return true; };
    sources.events = [](const Ctx&, int64_t, int64_t) -> Result<std::vector<CalEvent>> {
        return fail("The calendar could not be read.");
    };
    // Neither mailSync nor mailUnread is set here, so the job must cope with empty functions and
    // report 0 unread.
    sources.mailConnected = [] { return true; };
    open();
    auto [text, any] = job->material(Context::background());
    // A connected source counts as something to brief on even when it is empty or fails; the
    // calendar's error becomes a note below both days.
    EXPECT_TRUE(any);
    EXPECT_EQ(text,
              "Now: 5 Mar 2026 08:00 (Thursday)\n"
              "\nCalendar — today:\n(nothing on the calendar)\n"
              "Calendar — tomorrow:\n(nothing on the calendar)\n"
              "(Note: The calendar could not be read.)\n"
              "\nEmail — 0 unread:\n(no unread email)\n");
}

TEST_F(BriefingTest, NothingToBriefOn) {
    open();
    auto [text, any] = job->material(Context::background());
    // The line with the time is written in any case, so this flag, not an empty text, tells that
    // there is no material.
    EXPECT_FALSE(any);
    EXPECT_EQ(text, "Now: 5 Mar 2026 08:00 (Thursday)\n");
    const std::string nothing =
        "There is nothing to brief on yet. Add a calendar link (Sources) or a mailbox (Mail) first.";
    // From the window nothing is marked.
    EXPECT_EQ(job->Run(Context::background(), true), std::make_pair(std::string(), nothing));
    // The second argument of Run tells the two callers apart: true is the window, false the timer.
    // Leaving the day open lets the timer still brief later, once a source has been added.
    EXPECT_EQ(getSettings().BriefingLast, "");
    // The timer marks the day so it does not try again.
    EXPECT_EQ(job->Run(Context::background(), false), std::make_pair(std::string(), nothing));
    EXPECT_EQ(getSettings().BriefingLast, "2026-03-05");
    EXPECT_EQ(link.count(), 0u);
    // Run gives up before it asks the model, so a day without material costs no model call.
    EXPECT_TRUE(link.engine_->calls().empty());
}

TEST_F(BriefingTest, RunPostsTheChatAndMarksTheDay) {
    fixture();
    // The answer comes wrapped in a code fence with blank lines around it; both must be gone from
    // the posted chat.
    link.engine_->answer = [](const std::string&, const std::string&) {
        return std::string("\n```markdown\nA calm day.\n\n## Today\n- 09:00–10:00 Sales sync\n```\n");
    };
    auto [chat, problem] = job->Run(Context::background(), true);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(chat, "chat1");
    ASSERT_EQ(link.count(), 1u);
    EXPECT_EQ(link.posted[0].title, "Daily briefing · 5 Mar 2026");
    EXPECT_EQ(link.posted[0].question, "Daily briefing 5 Mar 2026 08:00");
    EXPECT_EQ(link.posted[0].answer, "A calm day.\n\n## Today\n- 09:00–10:00 Sales sync");
    EXPECT_EQ(getSettings().BriefingLast, "2026-03-05");
    auto calls = link.engine_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, briefingSystem());
    // Building the material a second time gives the same text because the clock stands still and
    // the sources do not change.
    EXPECT_EQ(calls[0].user, job->material(Context::background()).first);
    EXPECT_THAT(calls[0].system, ::testing::HasSubstr("in English"));

    // The language is read from the settings on every call, so the same job switches to Thai
    // without being built again.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_THAT(briefingSystem(), ::testing::HasSubstr("in Thai"));
    EXPECT_THAT(briefingSystem(), ::testing::HasSubstr("\"## งานประจำที่ทำแล้ว\""));
    // The day is already marked, yet a run from the window goes ahead; the mark holds back only
    // the timer.
    auto [chat2, problem2] = job->Run(Context::background(), true);
    EXPECT_EQ(problem2, "");
    EXPECT_EQ(link.posted[1].title, "สรุปประจำวัน · 5 Mar 2026");
    EXPECT_EQ(link.posted[1].question, "สรุปประจำวัน 5 Mar 2026 08:00");
}

// A failed run returns its problem, posts nothing and leaves the day unmarked, so that a later
// attempt can still succeed.
TEST_F(BriefingTest, ModelProblemsLeaveTheDayOpen) {
    fixture();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string problem;
    };
    const Case cases[] = {
        {"no engine", [&] { link.engineError = "Ollama is not running."; }, "Ollama is not running."},
        {"model error",
         [&] {
             // The rows build on each other and must keep their order: the missing engine has to
             // be cleared here, or its message would hide the model's error.
             link.engineError.reset();
             link.engine_->failWith = [](const std::string&) -> std::optional<Error> {
                 return Error::failed("model broke");
             };
         },
         "model broke"},
        {"empty answer",
         [&] {
             link.engine_->failWith = [](const std::string&) -> std::optional<Error> { return std::nullopt; };
             // Once the fence and blanks are stripped nothing is left, and that counts as no
             // answer, not as an empty briefing.
             link.engine_->answer = [](const std::string&, const std::string&) { return std::string("```\n \n```"); };
         },
         "The AI model did not answer."},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(job->Run(Context::background(), true).second, c.problem) << c.what;
        EXPECT_EQ(getSettings().BriefingLast, "") << c.what;
    }
    EXPECT_EQ(link.count(), 0u);
}

TEST_F(BriefingTest, OneAtATime) {
    fixture();
    // Holds the model's reply back, which keeps the first run in progress for as long as the test
    // needs.
    link.engine_->hold();
    std::pair<std::string, std::string> first;
    std::thread t([&] { first = job->Run(Context::background(), true); });
    // The second run may start only once the first has reached the model; otherwise either of them
    // could be the one that is refused.
    ASSERT_TRUE(link.engine_->waitCalls(1));
    EXPECT_EQ(job->Run(Context::background(), true).second, "The briefing is already being written.");
    // The timer skips silently meanwhile.
    job->Tick();
    // This has to come before the join, since the thread cannot finish while the reply is held.
    // After the join, first can be read without a lock.
    link.engine_->open();
    t.join();
    EXPECT_EQ(first.second, "");
    EXPECT_EQ(link.count(), 1u);
    EXPECT_EQ(link.engine_->calls().size(), 1u);
}

TEST_F(BriefingTest, TimerRetriesAfterFifteenMinutes) {
    fixture();
    link.engine_->failWith = [](const std::string&) -> std::optional<Error> { return Error::failed("model broke"); };
    job->Tick();
    ASSERT_TRUE(link.engine_->waitCalls(1));
    // Wait for the run to end: a run of our own is refused until then (and fails the same way).
    support::eventually([&] { return job->Run(Context::background(), true).second == "model broke"; },
                        support::kPatience, 5ms);
    // The run used for waiting has called the model as well, so later checks count from this
    // number and not from 1.
    size_t calls = link.engine_->calls().size();
    advance(14min + 59s);
    job->Tick();
    // That nothing happens cannot be waited for; the pause gives a run started too early time to
    // show up as a call.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(link.engine_->calls().size(), calls);
    // This second completes the 15 minutes exactly, and at that point the retry is allowed.
    advance(1s);
    link.engine_->failWith = [](const std::string&) -> std::optional<Error> { return std::nullopt; };
    link.engine_->answer = [](const std::string&, const std::string&) { return std::string("A calm day."); };
    job->Tick();
    ASSERT_TRUE(link.engine_->waitCalls(calls + 1));
    // The chat and the day's mark both follow the model call on the timer's run, so each gets its
    // own wait before it is checked.
    support::eventually([&] { return link.count() != 0; });
    EXPECT_EQ(link.count(), 1u);
    support::eventually([] { return !getSettings().BriefingLast.empty(); });
    EXPECT_EQ(getSettings().BriefingLast, "2026-03-05");
    // Briefed: later ticks that day start nothing.
    advance(1h);
    job->Tick();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.engine_->calls().size(), calls + 1);
}

TEST_F(BriefingTest, TimerWaitsForTheHourAndTheSwitch) {
    fixture();
    // The clock stands at 08:00, an hour before the set time.
    updateSettings([](Settings& s) { s.BriefingAt = "9:00"; });
    job->Tick();
    updateSettings([](Settings& s) {
        // The empty time means 08:00, which has been reached, so only the switch can hold this
        // tick back.
        s.BriefingAt = "";
        s.BriefingOn = false;
    });
    job->Tick();
    // One pause serves both ticks: a run started by either would appear among the calls.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(link.engine_->calls().empty());
}

}  // namespace
}  // namespace tess
