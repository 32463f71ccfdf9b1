// Routines: what Upsert stores, the due rule over a moved clock, and runs through the real chat store
// answering from the fake model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/chats.h"
#include "assistant/link.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "calendar/routines.h"
#include "meetings_support.h"
#include "base/utf8.h"
#include "support/eventually.h"

namespace tess {
namespace {

using namespace meettest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Turns a wall time in zone z into a timestamp shown in that zone. localSeconds counts the fields
// as if they were UTC, and instant then applies the zone's offset: 08:00 in Bangkok becomes 01:00
// UTC.
Timestamp at(const Zone& z, int y, int mo, int d, int h, int mi, int s = 0) {
    return z.show(z.instant(localSeconds(y, mo, d, h, mi, s)));
}

// A routine that Upsert accepts as it stands, with a prompt over the minimum length and enabled,
// so that a test changes just the field it is about.
Routine routine(std::string schedule, std::string dailyAt = "08:00", int every = 60) {
    Routine r;
    r.Prompt = "Summarise the sales";
    r.Schedule = std::move(schedule);
    r.DailyAt = std::move(dailyAt);
    r.EveryMinutes = every;
    r.Enabled = true;
    return r;
}

// ---- Upsert ----

class RoutineStore : public ::testing::Test {
protected:
    DataEnv env;
    std::string file() const { return env.tmp / "routines.json"; }
    // Each call builds a new store from the file, which is how the tests check what was saved. The
    // link is null because the tests on this fixture never start a run.
    std::unique_ptr<Routines> open() { return std::make_unique<Routines>(nullptr, file(), Routines::Options{}); }
};

TEST_F(RoutineStore, UpsertNormalisesWhatItStores) {
    struct Case {
        const char* what;
        Routine in;
        std::string schedule, dailyAt;
        int every;
    };
    // Starts from a valid daily routine at 08:00 every 60 minutes and changes one field, so a
    // difference in the result comes from that field alone.
    auto with = [](auto change) {
        Routine r = routine("daily");
        change(r);
        return r;
    };
    // Bad values are repaired, not refused. Minutes are held to 5 through 1440, so 0 and -3 give 5
    // and 2000 gives 1440. A time that cannot be read becomes 08:00: "7:5" fails for its one-digit
    // minutes, while " 7:05 " is trimmed and padded to "07:05".
    const Case cases[] = {
        {"unknown schedule", with([](Routine& r) { r.Schedule = "weekly"; }), "daily", "08:00", 60},
        {"empty schedule", with([](Routine& r) { r.Schedule = ""; }), "daily", "08:00", 60},
        {"manual kept", with([](Routine& r) { r.Schedule = "manual"; }), "manual", "08:00", 60},
        {"minutes 0", with([](Routine& r) { r.EveryMinutes = 0; }), "daily", "08:00", 5},
        {"minutes 2000", with([](Routine& r) { r.EveryMinutes = 2000; }), "daily", "08:00", 1440},
        {"minutes negative", with([](Routine& r) { r.EveryMinutes = -3; }), "daily", "08:00", 5},
        {"time 7:5", with([](Routine& r) { r.DailyAt = "7:5"; }), "daily", "08:00", 60},
        {"time 24:00", with([](Routine& r) { r.DailyAt = "24:00"; }), "daily", "08:00", 60},
        {"time empty", with([](Routine& r) { r.DailyAt = ""; }), "daily", "08:00", 60},
        {"time 7:05 padded", with([](Routine& r) { r.DailyAt = " 7:05 "; }), "daily", "07:05", 60},
        {"time 23:59", with([](Routine& r) { r.DailyAt = "23:59"; }), "daily", "23:59", 60},
        {"time 9.30", with([](Routine& r) { r.DailyAt = "9.30"; }), "daily", "08:00", 60},
    };
    auto store = open();
    for (const auto& c : cases) {
        auto [problem, stored] = store->Upsert(c.in);
        ASSERT_EQ(problem, "") << c.what;
        EXPECT_EQ(stored.Schedule, c.schedule) << c.what;
        EXPECT_EQ(stored.DailyAt, c.dailyAt) << c.what;
        // The minutes are put in range even for a daily routine, which does not use them.
        EXPECT_EQ(stored.EveryMinutes, c.every) << c.what;
        EXPECT_FALSE(stored.ID.empty()) << c.what;
    }
    // No case carries an id, so each one was added as a new routine.
    EXPECT_EQ(store->List().size(), std::size(cases));
}

TEST_F(RoutineStore, UpsertRefusalsStoreNothing) {
    struct Case {
        std::string prompt;
        std::string problem;
    };
    // The length is taken after trimming: "   ab   " counts as two characters. Three are still too
    // few, and 4,001 are one too many.
    const Case cases[] = {
        {"abc", "Write what the assistant should do each time."},
        {"   ab   ", "Write what the assistant should do each time."},
        {std::string(4001, 'x'), "The instruction is too long (4,000 characters at most)."},
    };
    auto store = open();
    for (const auto& c : cases) {
        Routine r = routine("daily");
        r.Prompt = c.prompt;
        EXPECT_EQ(store->Upsert(r).first, c.problem) << c.prompt.size();
    }
    EXPECT_TRUE(store->List().empty());
    // Characters are code points: four Thai letters are enough, 4,000 of them are not too many.
    for (std::string prompt : {std::string("สรุป"), [] {
                                   std::string s;
                                   // This letter takes three bytes in UTF-8, so the prompt is
                                   // 12,000 bytes long. A limit counted in bytes would refuse it.
                                   for (int i = 0; i < 4000; i++) s += "ก";
                                   return s;
                               }()}) {
        Routine r = routine("daily");
        r.Prompt = prompt;
        EXPECT_EQ(store->Upsert(r).first, "");
    }
    // Names are trimmed and cut to 60 characters.
    Routine named = routine("daily");
    // Trimming has to come before the cut. The other way round, the two leading spaces would use
    // up part of the 60 and leave 58 letters.
    named.Name = "  " + std::string(70, 'n') + "  ";
    EXPECT_EQ(store->Upsert(named).second.Name, std::string(60, 'n'));
}

TEST_F(RoutineStore, ChangeKeepsRunRecordNewOneClearsIt) {
    // The file is written before the store opens, since it stands in for a run that an earlier
    // session recorded. The temporary stream closes with this statement.
    std::ofstream(file()) << R"([{"id":"r1","name":"Sales","prompt":"Summarise the sales","schedule":"daily",)"
                             R"("every_minutes":60,"daily_at":"08:00","enabled":true,"chat_id":"c1",)"
                             R"("last_run":"2026-03-05T08:02:00.5+07:00","last_ok":false,"last_result":"boom"}])";
    auto store = open();
    // A change by id keeps the chat and the last run whatever the caller sent for them.
    Routine change = routine("interval", "09:00", 30);
    change.ID = "r1";
    change.ChatID = "other";
    change.LastOK = true;
    change.LastResult = "forged";
    auto [p1, stored] = store->Upsert(change);
    ASSERT_EQ(p1, "");
    EXPECT_EQ(stored.ID, "r1");
    // The settings do follow the caller; the fields checked below belong to the runs and do not.
    EXPECT_EQ(stored.Schedule, "interval");
    EXPECT_EQ(stored.ChatID, "c1");
    EXPECT_EQ(stored.LastOK, std::optional<bool>(false));
    EXPECT_EQ(stored.LastResult, "boom");
    ASSERT_TRUE(stored.LastRun);
    // The half second and the +07:00 offset come through loading and saving unchanged.
    EXPECT_EQ(formatRFC3339(*stored.LastRun), "2026-03-05T08:02:00.5+07:00");
    // An id that names no routine makes a new one with a new id and no record.
    Routine fresh = change;
    // The copy still carries the forged chat and result, so the checks below show that a new
    // routine drops them as well.
    fresh.ID = "nope";
    auto [p2, made] = store->Upsert(fresh);
    ASSERT_EQ(p2, "");
    EXPECT_NE(made.ID, "nope");
    EXPECT_EQ(made.ChatID, "");
    EXPECT_FALSE(made.LastRun);
    EXPECT_FALSE(made.LastOK);
    EXPECT_EQ(made.LastResult, "");

    // What is on disk reads back the same, in stored order, with empty fields left out.
    auto again = open();
    auto list = again->List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, "r1");
    Json disk;
    ASSERT_TRUE(loadJSON(file(), disk));
    // What Upsert returned is exactly what was written, so a caller can go on with the returned
    // routine without reading it again.
    EXPECT_EQ(encodeJSON(disk[1]), encodeJSON(toJson(made)));
    EXPECT_FALSE(disk[1].contains("chat_id"));
    EXPECT_FALSE(disk[1].contains("last_run"));
    // Left out, not written as false: a missing last_ok means no run yet, while false means the
    // last one failed.
    EXPECT_FALSE(disk[1].contains("last_ok"));
    EXPECT_EQ(disk[0].value("last_run", ""), "2026-03-05T08:02:00.5+07:00");
}

TEST_F(RoutineStore, FiftyIsTheLimitForNewOnesOnly) {
    auto store = open();
    std::string first;
    for (int i = 0; i < 50; i++) {
        auto [p, r] = store->Upsert(routine("manual"));
        ASSERT_EQ(p, "");
        // Keeps one id so that a change and a delete can be tried while the list is full.
        if (i == 0) first = r.ID;
    }
    EXPECT_EQ(store->Upsert(routine("manual")).first, "There are already 50 routines. Delete one first.");
    Routine change = routine("daily", "10:00");
    change.ID = first;
    // A change adds nothing to the count, so it passes at the limit.
    EXPECT_EQ(store->Upsert(change).first, "");
    // Deleting an unknown id is not an error and removes nothing.
    EXPECT_EQ(store->Delete("no such id"), "");
    EXPECT_EQ(store->List().size(), 50u);
    EXPECT_EQ(store->Delete(first), "");
    EXPECT_EQ(store->List().size(), 49u);
    // The deletion made room, so a new one is accepted again.
    EXPECT_EQ(store->Upsert(routine("manual")).first, "");
}

TEST_F(RoutineStore, MissingOrBrokenFileGivesNone) {
    // No file exists yet. The store lives just for this expression, so the broken file below is
    // read by a new one.
    EXPECT_TRUE(open()->List().empty());
    std::ofstream(file()) << "{not json";
    EXPECT_TRUE(open()->List().empty());
}

TEST(RoutineWhen, BothLanguages) {
    DataEnv env("en");
    EXPECT_EQ(routine("daily", "07:30").When(), "daily 07:30");
    EXPECT_EQ(routine("interval", "07:30", 15).When(), "every 15 min");
    EXPECT_EQ(routine("weekdays", "09:00").When(), "Mon–Fri 09:00");
    EXPECT_EQ(routine("manual").When(), "Manual");
    // When() takes the language from the settings at each call, so the same routines now read in
    // Thai.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(routine("daily", "07:30").When(), "ทุกวัน 07:30");
    EXPECT_EQ(routine("interval", "07:30", 15).When(), "ทุก 15 นาที");
    EXPECT_EQ(routine("weekdays", "09:00").When(), "จ.–ศ. 09:00");
    // An unknown schedule gets the wording for starting by hand, in line with the due rule, which
    // does not start it by itself.
    EXPECT_EQ(routine("odd").When(), "กดเอง");
}

// ---- the due rule ----

TEST(RoutineDue, Table) {
    Zone bkk = *Zone::load("Asia/Bangkok");
    Zone berlin = *Zone::load("Europe/Berlin");
    // Takes the routine by value and returns the changed copy, so the calls can be nested in the
    // table.
    auto ran = [](Routine r, Timestamp t) {
        r.LastRun = t;
        return r;
    };
    auto off = [](Routine r) {
        r.Enabled = false;
        return r;
    };
    // A daily or weekdays routine is due from today's mark on, unless it last ended at or after
    // that mark. With a mark of 08:00, a run at 07:30 does not count and 08:00 is still due, but
    // one that ended at 08:00 settles the day. An interval counts from the last run: with 5
    // minutes, 10:00 leads to 10:05.
    struct Case {
        const char* what;
        Routine r;
        // In the Berlin gap, 02:30 at the winter offset of +1 is 01:30 UTC, which the clock shows
        // as 03:30 at +2. The mark therefore falls at 03:30, and 03:29:59 is one second too early.
        Timestamp now;
        // This zone decides the local day and the mark. 06:30 on Saturday in Bangkok is 23:30 on
        // Friday in UTC, so a rule working on the UTC day would wrongly start a weekdays routine.
        const Zone* zone;
        bool due;
    };
    // 2026-03-05 is a Thursday; 03-07 Saturday, 03-09 Monday.
    const Case cases[] = {
        {"daily never run, before the mark", routine("daily"), at(bkk, 2026, 3, 5, 7, 59, 59), &bkk, false},
        {"daily never run, on the mark", routine("daily"), at(bkk, 2026, 3, 5, 8, 0), &bkk, true},
        {"daily ran yesterday", ran(routine("daily"), at(bkk, 2026, 3, 4, 8, 1)), at(bkk, 2026, 3, 5, 8, 0), &bkk,
         true},
        {"daily ended after the mark", ran(routine("daily"), at(bkk, 2026, 3, 5, 8, 2)), at(bkk, 2026, 3, 5, 23, 59),
         &bkk, false},
        {"daily run by hand before the mark", ran(routine("daily"), at(bkk, 2026, 3, 5, 7, 30)),
         at(bkk, 2026, 3, 5, 8, 0), &bkk, true},
        {"daily ended exactly on the mark", ran(routine("daily"), at(bkk, 2026, 3, 5, 8, 0)), at(bkk, 2026, 3, 5, 9, 0),
         &bkk, false},
        {"daily next day", ran(routine("daily"), at(bkk, 2026, 3, 5, 8, 2)), at(bkk, 2026, 3, 6, 8, 0), &bkk, true},
        {"daily bad time", routine("daily", "8.30"), at(bkk, 2026, 3, 5, 12, 0), &bkk, false},
        {"daily one-digit hour", routine("daily", "7:05"), at(bkk, 2026, 3, 5, 7, 5), &bkk, true},
        {"disabled", off(routine("daily")), at(bkk, 2026, 3, 5, 9, 0), &bkk, false},
        {"manual", routine("manual"), at(bkk, 2026, 3, 5, 9, 0), &bkk, false},
        {"unknown schedule", routine("weekly"), at(bkk, 2026, 3, 5, 9, 0), &bkk, false},
        {"weekdays on Saturday", routine("weekdays", "09:00"), at(bkk, 2026, 3, 7, 9, 0), &bkk, false},
        {"weekdays on Sunday", routine("weekdays", "09:00"), at(bkk, 2026, 3, 8, 23, 0), &bkk, false},
        {"weekdays Monday before", routine("weekdays", "09:00"), at(bkk, 2026, 3, 9, 8, 59), &bkk, false},
        {"weekdays Monday on time", routine("weekdays", "09:00"), at(bkk, 2026, 3, 9, 9, 0), &bkk, true},
        // Saturday in Bangkok while it is still Friday in UTC: the local day decides.
        {"weekdays local Saturday", routine("weekdays", "06:00"), at(bkk, 2026, 3, 7, 6, 30), &bkk, false},
        {"interval never run", routine("interval", "", 5), at(bkk, 2026, 3, 5, 3, 0), &bkk, true},
        {"interval 4:59 after", ran(routine("interval", "", 5), at(bkk, 2026, 3, 5, 10, 0)),
         at(bkk, 2026, 3, 5, 10, 4, 59), &bkk, false},
        {"interval 5:00 after", ran(routine("interval", "", 5), at(bkk, 2026, 3, 5, 10, 0)), at(bkk, 2026, 3, 5, 10, 5),
         &bkk, true},
        {"interval of 1 counts as 5", ran(routine("interval", "", 1), at(bkk, 2026, 3, 5, 10, 0)),
         at(bkk, 2026, 3, 5, 10, 4), &bkk, false},
        {"interval 60", ran(routine("interval", "", 60), at(bkk, 2026, 3, 5, 10, 0)), at(bkk, 2026, 3, 5, 10, 59, 59),
         &bkk, false},
        // Spring forward in Berlin: 02:30 does not exist and reads as 03:30 summer time.
        {"DST gap before", routine("daily", "02:30"), at(berlin, 2026, 3, 29, 3, 29, 59), &berlin, false},
        {"DST gap after", routine("daily", "02:30"), at(berlin, 2026, 3, 29, 3, 30), &berlin, true},
        // 08:00 summer time is 06:00 UTC that day.
        {"DST day 08:00 before", routine("daily"), Timestamp{localSeconds(2026, 3, 29, 6, 0) - 1, 0, 0}, &berlin,
         false},
        {"DST day 08:00", routine("daily"), Timestamp{localSeconds(2026, 3, 29, 6, 0), 0, 0}, &berlin, true},
    };
    for (const auto& c : cases) EXPECT_EQ(routineDue(c.now, c.r, *c.zone), c.due) << c.what;
}

// ---- runs through the chat store ----

class RoutineRuns : public ::testing::Test {
protected:
    // Runs go through the real chat store and link against the fake server, and just the clock is
    // replaced. The members depend on one another: the routines use the link, the link uses the
    // chats, and the chats use the other stores.
    DataEnv env;
    FakeOllama fake;
    AppStores stores;
    std::unique_ptr<AssistantLink> link;
    // Guards wall, which the test moves while the routines may be reading it from another thread.
    std::mutex clockMu;
    Timestamp wall = Timestamp::local(1772677800, 0);  // 2026-03-05 09:30 in Bangkok
    std::unique_ptr<Routines> store;

    void SetUp() override {
        ::setenv("TZ", "Asia/Bangkok", 1);
        // The address of the fake server has to be in the settings before anything sends a
        // question.
        updateSettings([&](Settings& s) { s.OllamaURL = fake.base(); });
        stores.memory = std::make_unique<Memory>(env.tmp / "memory.json");
        openChats();
        openStore();
    }
    void TearDown() override {
        // The routines go first, so that no run is still using the chats when they are destroyed.
        store.reset();
        stores.chats.reset();
        ::unsetenv("TZ");
    }
    // Takes down what depends on the chats before replacing them: first the routines, then the
    // link. The routines stay closed afterwards, so openStore has to follow.
    void openChats() {
        store.reset();
        link.reset();
        stores.chats = std::make_unique<ChatStore>(&stores, env.tmp / "chats.json");
        link = newAssistantLink(*stores.chats);
    }
    void openStore() {
        // Closes the old store before the new one reads the same file, so two are never open on it
        // at once.
        store.reset();
        Routines::Options o;
        // Both the due rule and the limit on a run go by this clock, so a test can move on by
        // minutes without waiting.
        o.now = [this] {
            std::lock_guard lk(clockMu);
            return wall;
        };
        o.poll = 20ms;
        store = std::make_unique<Routines>(link.get(), env.tmp / "routines.json", o);
    }
    void advance(std::chrono::seconds s) {
        std::lock_guard lk(clockMu);
        wall.sec += s.count();
    }
    // Returns the stored copy, since the id is given by Upsert and the routine passed in has none.
    Routine add(Routine r) {
        auto [p, stored] = store->Upsert(std::move(r));
        EXPECT_EQ(p, "");
        return stored;
    }
    // Reads the routine afresh from the store. A copy from add() does not change, so it has to be
    // fetched again to see what a run recorded.
    Routine get(const std::string& id) {
        for (auto& r : store->List())
            if (r.ID == id) return r;
        ADD_FAILURE() << "no routine " << id;
        return {};
    }
    void script(const Json& rules) { fake.setScript(Json{{"rules", rules}}); }
    // The questions and hints of the planner's requests, as the fake received them.
    std::vector<std::string> plannerUsers() {
        std::vector<std::string> out;
        for (auto& r : fake.requests("/api/chat")) {
            // This role is the part the fake server assigned to the request; the role inside each
            // message below is the chat role.
            if (r.value("role", "") != "planner") continue;
            for (auto& m : r["body"].value("messages", Json::array()))
                if (m.value("role", "") == "user") out.push_back(m.value("content", ""));
        }
        return out;
    }
    // Returns false if a run is still going when the time is up, so callers have to check the
    // result.
    bool waitIdle(std::chrono::milliseconds d = support::kPatience) {
        return support::eventually([&] { return store->Running().empty(); }, d);
    }
};

TEST_F(RoutineRuns, RunsInANewChatWithTheHintThenReusesIt) {
    // The spaces around the reply show that the answer is trimmed before it is returned and
    // recorded.
    script(Json::array({Json{{"role", "writer"}, {"reply", "  Sales are up 4%.  "}}}));
    Routine r = routine("manual");
    r.Name = "Sales";
    r = add(r);
    // Run waits for the turn to end, so the record can be checked straight away.
    auto [ok, text] = store->Run(Context::background(), r.ID);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text, "Sales are up 4%.");
    Routine after = get(r.ID);
    ASSERT_FALSE(after.ChatID.empty());
    EXPECT_EQ(after.LastOK, std::optional<bool>(true));
    EXPECT_EQ(after.LastResult, "Sales are up 4%.");
    ASSERT_TRUE(after.LastRun);
    // The time of the run comes from the routines' clock, which has not moved, so the two are
    // equal to the second.
    EXPECT_EQ(*after.LastRun, wall);
    auto chat = stores.chats->Get(after.ChatID);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->chat.Title, "Routine · Sales");
    ASSERT_EQ(chat->chat.Turns.size(), 1u);
    EXPECT_EQ(chat->chat.Turns[0].Question, "Summarise the sales");
    // The planner sees the scheduled-run hint byte for byte.
    auto users = plannerUsers();
    // Checked with an assertion because the first element is read next.
    ASSERT_FALSE(users.empty());
    EXPECT_THAT(users[0], HasSubstr(std::string(kScheduledRunHint)));

    // The next run goes into the same chat.
    EXPECT_TRUE(store->Run(Context::background(), r.ID).first);
    EXPECT_EQ(get(r.ID).ChatID, after.ChatID);
    EXPECT_EQ(stores.chats->Get(after.ChatID)->chat.Turns.size(), 2u);
    // The record is on disk.
    auto reread = std::make_unique<Routines>(nullptr, env.tmp / "routines.json", Routines::Options{});
    EXPECT_EQ(reread->List()[0].ChatID, after.ChatID);
    EXPECT_EQ(reread->List()[0].LastResult, "Sales are up 4%.");
}

TEST_F(RoutineRuns, UnnamedRoutineTitleIsItsPromptCut) {
    Routine r = routine("manual");
    // The title keeps 39 characters of this prompt, up to "and". The 40th is the space after it,
    // which the trimming takes off.
    r.Prompt = "Check the shared inbox for invoices and list every one of them";
    r = add(r);
    ASSERT_TRUE(store->Run(Context::background(), r.ID).first);
    // The chat store trims the title it is given.
    EXPECT_EQ(stores.chats->Get(get(r.ID).ChatID)->chat.Title, "Routine · Check the shared inbox for invoices and");
}

TEST_F(RoutineRuns, AFullChatGivesANewOne) {
    Routine r = add(routine("manual"));
    ASSERT_TRUE(store->Run(Context::background(), r.ID).first);
    std::string first = get(r.ID).ChatID;
    // Fill the chat to 40 turns as the file would hold them.
    stores.chats.reset();
    Json chats;
    ASSERT_TRUE(loadJSON(env.tmp / "chats.json", chats));
    // Copies a turn the store wrote itself, so the added ones have a form it can load.
    Json turn = chats[0]["turns"][0];
    while (chats[0]["turns"].size() < 40) chats[0]["turns"].push_back(turn);
    ASSERT_TRUE(saveJSON(env.tmp / "chats.json", chats));
    // Both are reopened in this order: openChats reads the edited file and closes the routines,
    // and openStore attaches them to the new link.
    openChats();
    openStore();
    // Makes sure that loading kept all 40 turns; otherwise the next run would not meet a full
    // chat.
    ASSERT_EQ(stores.chats->Get(first)->chat.Turns.size(), 40u);

    // The new name makes the second chat easy to tell by its title. r was returned before the run
    // and holds no chat id, but Upsert keeps the saved one, so the run does start from the full
    // chat.
    r.Name = "Invoices";
    r = add(r);
    ASSERT_TRUE(store->Run(Context::background(), r.ID).first);
    std::string second = get(r.ID).ChatID;
    EXPECT_NE(second, first);
    EXPECT_EQ(stores.chats->Get(second)->chat.Title, "Routine · Invoices");
    // The full chat is left as it was: the question went to the new one alone.
    EXPECT_EQ(stores.chats->Get(first)->chat.Turns.size(), 40u);
}

TEST_F(RoutineRuns, FailuresAreRecorded) {
    struct Case {
        const char* what;
        Json rules;
        std::string result;  // a part of the recorded result
    };
    // A blank reply counts as a failure. In the last case one piece arrives before the error, and
    // the error is what gets recorded, not the half answer.
    const Case cases[] = {
        {"model error", Json::array({Json{{"role", "writer"}, {"status", 500}, {"body", "engine exploded"}}}),
         "engine exploded"},
        {"empty answer", Json::array({Json{{"role", "writer"}, {"reply", "   "}}}), "The AI model did not answer."},
        {"error after part of the answer",
         Json::array({Json{{"role", "writer"},
                           {"pieces", Json::array({"Half ", "done"})},
                           {"error", "out of memory"},
                           {"error_after", 1}}}),
         "out of memory"},
    };
    for (const auto& c : cases) {
        script(c.rules);
        // A new routine for each case, so that no case continues in the chat of the one before.
        Routine r = add(routine("manual"));
        auto [ok, text] = store->Run(Context::background(), r.ID);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_THAT(text, HasSubstr(c.result)) << c.what;
        Routine after = get(r.ID);
        EXPECT_EQ(after.LastOK, std::optional<bool>(false)) << c.what;
        // The caller and the record get the same text.
        EXPECT_EQ(after.LastResult, text) << c.what;
        // A failed run is stamped with its time too, so the due rule counts it like a good one.
        EXPECT_TRUE(after.LastRun) << c.what;
    }
}

TEST_F(RoutineRuns, RefusalsLeaveNoTrace) {
    auto [ok, text] = store->Run(Context::background(), "missing");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "not found");

    // The held reply keeps the first run open until the clock is moved, so the refusals below do
    // not depend on timing.
    script(Json::array({Json{{"role", "writer"}, {"hold", true}}}));
    Routine a = add(routine("manual"));
    Routine b = add(routine("manual"));
    // Start returns at once, unlike Run, which would wait here for the held turn.
    store->Start(a.ID);
    // Waits until the question has reached the server, so the run is truly under way before the
    // second one is tried.
    ASSERT_TRUE(fake.waitOpen("/api/chat"));
    ASSERT_EQ(store->Running(), std::vector<std::string>{a.ID});
    auto refused = store->Run(Context::background(), b.ID);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "Another routine is running. Try again when it has finished.");
    // The refused routine gets no time of a last run, so its schedule is not put off by the
    // refusal.
    EXPECT_FALSE(get(b.ID).LastRun);
    // The timer does not start another one meanwhile.
    Routine due = add(routine("interval", "", 5));
    // The interval routine has never run and would be due now; the run in progress is what holds
    // it back.
    store->Tick();
    EXPECT_EQ(store->Running(), std::vector<std::string>{a.ID});
    EXPECT_FALSE(get(due.ID).LastRun);

    // Fifteen minutes on the routines' clock stop the turn.
    advance(16min);
    // The clock has moved 16 minutes, past the limit of 15, so the run ends at a following poll
    // without any real wait.
    ASSERT_TRUE(waitIdle());
    Routine stopped = get(a.ID);
    EXPECT_EQ(stopped.LastOK, std::optional<bool>(false));
    EXPECT_EQ(stopped.LastResult, "Stopped: it was still working after 15 minutes.");
}

TEST_F(RoutineRuns, DisabledRunsByHandOnly) {
    Routine r = routine("interval", "", 5);
    r.Enabled = false;
    r = add(r);
    // An interval routine that has never run is due at once, so being disabled is the one thing
    // that stops it here.
    store->Tick();
    EXPECT_TRUE(store->Running().empty());
    EXPECT_FALSE(get(r.ID).LastRun);
    EXPECT_TRUE(store->Run(Context::background(), r.ID).first);
    EXPECT_EQ(get(r.ID).LastOK, std::optional<bool>(true));
}

TEST_F(RoutineRuns, TickStartsTheFirstDueInStoredOrder) {
    // The clock stands at 09:30. The manual routine is never due and the 10:00 one not yet, which
    // leaves the 09:00 one and the interval one, in that stored order.
    Routine manual = add(routine("manual"));
    Routine later = add(routine("daily", "10:00"));
    Routine first = add(routine("daily", "09:00"));
    Routine second = add(routine("interval", "", 5));
    // One tick starts one run; waits until the routine has a record and nothing runs.
    auto tickRuns = [&](const Routine& r) {
        // Tick does not wait for the run it starts, so the record is polled for. The result is
        // false if the routine never got one.
        store->Tick();
        support::eventually([&] { return get(r.ID).LastRun && store->Running().empty(); });
        return get(r.ID).LastRun.has_value();
    };
    ASSERT_TRUE(tickRuns(first));
    EXPECT_FALSE(get(second.ID).LastRun);
    EXPECT_FALSE(get(later.ID).LastRun);
    // The daily one waits for tomorrow; the interval one is next.
    ASSERT_TRUE(tickRuns(second));
    // At 09:30 nothing is left to do: the daily one has run today, and the interval one has just
    // run.
    store->Tick();
    // A run that should not happen cannot be waited for, so a wrongly started one gets 200 ms to
    // show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(store->Running().empty());
    EXPECT_FALSE(get(later.ID).LastRun);
    advance(30min);  // 10:00: the interval one is due again too, but stands later in the list
    // The interval one last ran at 09:30 and is due again, but the 10:00 one was added before it.
    // Stored order decides, not how long a routine has been due.
    ASSERT_TRUE(tickRuns(later));
    EXPECT_FALSE(get(manual.ID).LastRun);
}

TEST_F(RoutineRuns, ASendErrorIsTheResult) {
    // A chat already answering refuses a second question.
    script(Json::array({Json{{"role", "writer"}, {"hold", true}}}));
    auto busy = stores.chats->Send("hold on", "", {}, "");
    ASSERT_TRUE(busy.ok());
    // Without this wait the chat might not be answering yet when the routine tries to use it.
    ASSERT_TRUE(fake.waitOpen("/api/chat"));
    Routine r = add(routine("manual"));
    // The chat id has to be put in through the file, because Upsert ignores the one a caller
    // sends.
    std::ofstream(env.tmp / "routines.json") << encodeJSON(Json::array({[&] {
        Json j = toJson(r);
        j["chat_id"] = busy.chat;
        return j;
    }()}));
    // Opens the routines again so that they read the edited file; the old store still has the
    // routine without a chat.
    openStore();
    auto [ok, text] = store->Run(Context::background(), r.ID);
    EXPECT_FALSE(ok);
    // The wording belongs to the chat store, so the test asks just for some text and, below, that
    // the same text was recorded.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(get(r.ID).LastResult, text);
    EXPECT_EQ(get(r.ID).LastOK, std::optional<bool>(false));
    // Ends the held turn before TearDown closes the chats.
    stores.chats->Stop(busy.chat);
}

}  // namespace
}  // namespace tess
