// Saves that the disk refuses, through the App's own routes and stores: a change the user asked for
// answers the failure in the user's language and memory keeps what the file has; a change the program
// makes by itself stays in memory and goes to disk with the next change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assistant/chats.h"
#include "assistant/memory.h"
#include "calendar/calendar_ics.h"
#include "calendar/routines.h"
#include "calendar/webhooks.h"
#include "clinic/clinic.h"
#include "mail/mailbox.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/full_disk.h"
#include "support/kept_files.h"

namespace {

using tess::Json;

// Every store of the App with one record in its file, in a folder of its own.
class Saves : public ::testing::Test {
protected:
    // Declared before data, whose initializer reads it: members are built in the order they stand.
    TempDir tmp;
    // Not const: the last test points it at another folder in each round, and at() and seed()
    // follow because they read it afresh on each call.
    std::string data = tmp / "data";

    // The variables are set before a test calls seed() or newApp(), so settings and stores land in
    // the temporary folder and not in the user's own data.
    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", data.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        ::setenv("QUENBROOK_CLINIC_SERVER", "http://127.0.0.1:9", 1);  // the sign-out's revocation
        // 0700 keeps the folder to its owner. seed() then writes its files straight into it.
        tess::makeDirs(data, 0700);
    }
    void TearDown() override {
        // Settings live in the process, not in the App, so what a test left in memory has to be
        // dropped before another test starts.
        tess::resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("QUENBROOK_CLINIC_SERVER");
    }

    // Full path of a store's file in the current data folder: "mail.dat" becomes data +
    // "/mail.dat".
    std::string at(const std::string& name) const { return data + "/" + name; }

    // Nothing listens on port 9, and no address leaves this machine.
    void seed(const std::string& lang) {
        // seed() runs again in each round of the loops. Dropping the settings in memory first
        // keeps a change from the round before, such as AskUsesWeb = false, out of the new file.
        tess::resetSettingsForTest();
        tess::updateSettings([&](tess::Settings& s) {
            s.Lang = lang;
            s.AutoUpdate = false;
            s.OllamaURL = "http://127.0.0.1:9";
        });
        // updateSettings gives no result that is looked at here, so reading the file back is the
        // proof that it reached the disk. The tests need its bytes to compare with later.
        ASSERT_TRUE(tess::readFile(at("settings.json")));

        tess::MailAccount acct;
        acct.ID = "acc1";
        acct.Name = "Work";
        acct.Email = "work@example.test";
        acct.IMAPHost = acct.SMTPHost = "127.0.0.1";
        acct.IMAPPort = acct.SMTPPort = 9;
        acct.User = "work";
        // The mail case in routeCases() shows this password as its piece of memory, so a lost
        // account and a changed one both make a difference.
        acct.Password = "pw-kept";
        // The account list, like the calendars, the clinic and the webhooks, goes through
        // saveSecret, while routines, memory and chats are plain saveJSON. stored() copes with
        // both.
        ASSERT_TRUE(tess::saveSecret(at("mail.dat"), Json::array({toJson(acct)})));

        ASSERT_TRUE(tess::saveSecret(at("calendars.dat"),
                                     Json::array({Json{{"id", "cal1"},
                                                       {"name", "Team"},
                                                       {"url", "https://127.0.0.1:9/private-abc/basic.ics"},
                                                       {"events", 0}}})));

        tess::ClinicSaved clinic;
        clinic.ClientID = "client-1";
        clinic.Access = "access-1";
        clinic.Refresh = "refresh-1";
        // The clinic has one sign-in, so its file holds a single object where the other stores
        // hold an array.
        ASSERT_TRUE(tess::saveSecret(at("clinic.dat"), clinic));

        tess::Webhook hook;
        // This ID is what the route cases send back to change or delete the hook, and what the
        // background case runs. The other records' IDs (acc1, cal1, r1, f1, c1) serve their own
        // cases in the same way.
        hook.ID = "h1";
        hook.Name = "Orders";
        hook.URL = "http://127.0.0.1:9/orders";
        ASSERT_TRUE(tess::saveSecret(at("webhooks.json"), Json::array({toJson(hook)})));

        tess::Routine routine;
        routine.ID = "r1";
        routine.Name = "Prices";
        routine.Prompt = "check the prices";
        routine.Schedule = "manual";
        routine.EveryMinutes = 60;
        routine.DailyAt = "08:00";
        ASSERT_TRUE(tess::saveJSON(at("routines.json"), Json::array({toJson(routine)})));

        ASSERT_TRUE(tess::saveJSON(at("memory.json"), Json::array({Json{{"id", "f1"},
                                                                        {"text", "I drink black coffee"},
                                                                        {"date", "2026-01-02T10:00:00+07:00"},
                                                                        {"learned", false}}})));

        tess::Chat chat;
        chat.ID = "c1";
        chat.Title = "Old title";
        // One reading of the clock serves both times, and the turn below copies it, so the record
        // has no times that disagree.
        chat.CreatedAt = chat.UpdatedAt = tess::Timestamp::now();
        tess::Turn turn;
        turn.ID = "t1";
        turn.Question = "hello";
        turn.Answer = "hi";
        turn.Done = true;
        turn.Date = chat.CreatedAt;
        chat.Turns.push_back(turn);
        ASSERT_TRUE(tess::saveJSON(at("chats.json"), Json::array({toJson(chat)})));
    }

    // The route's JSON answer, dispatched as the server would.
    static Json call(tess::App& app, const std::string& method, const std::string& path, const std::string& query,
                     const std::string& body) {
        // handler() fills routes through the reference, and its return value stays in scope until
        // the dispatch is over. The request then goes straight to the route table, with no socket
        // or port.
        std::shared_ptr<const tess::Routes> routes;
        auto door = app.handler(routes);
        httplib::Request raw;
        raw.method = method;
        raw.path = path;
        // An empty id is left out altogether, so the route sees no "id" parameter rather than a
        // blank one.
        if (!query.empty()) raw.params.emplace("id", query);
        raw.body = body;
        // Only a request with a body states a type. The DELETE cases and the sign-out send
        // neither.
        if (!body.empty()) raw.headers.emplace("Content-Type", "application/json");
        tess::Req req(raw, nullptr, tess::Context::background());
        httplib::Response res;
        routes->dispatch(req, res);
        // A body that is not JSON becomes null instead of throwing, and the callers' is_object()
        // check then reports it.
        return tess::parseJSON(res.body).value_or(nullptr);
    }

    // The file as JSON text, protected or not; "" when it cannot be read.
    std::string stored(const std::string& name) const {
        // The protected form is tried first and plain JSON only if that fails. The result is
        // dump()'s compact text, with no space after a colon, which matters to the text searched
        // for in it.
        Json j;
        if (tess::loadSecret(at(name), j) || tess::loadJSON(at(name), j)) return j.dump();
        return "";
    }
};

// Joins the titles with a ";" after each: the seeded chat gives "Old title;", and an empty list
// gives "". Its signature fits RouteCase::shown, so the two chat cases use it directly.
std::string titles(tess::App& app) {
    std::string out;
    for (const auto& c : app.chats->List("")) out += c.Title + ";";
    return out;
}

// One request to a route, the file it would rewrite and the refusal expected in each language.
// Both route tests run the same table, so a new case must hold for a full disk and for an
// unreadable file.
struct RouteCase {
    const char* name;
    const char* method;
    const char* path;
    const char* id;  // the "id" query value, "" for none
    const char* body;
    // Bare name, turned into a path by at() when the case runs, because the data folder can change
    // between rounds.
    const char* file;
    const char* en;
    const char* th;
    // Called before and after the refused request. It returns text whatever the store holds, so
    // counts, names and passwords go through one comparison.
    std::function<std::string(tess::App&)> shown;  // the part of memory the change touches
};

const std::vector<RouteCase>& routeCases() {
    // Built on the first call and kept for the whole run, so the reference handed out stays valid.
    static const std::vector<RouteCase> cases = {
        {"remove a mail account", "DELETE", "/api/mail/account", "acc1", "", "mail.dat",
         "Could not remove the mail account on this computer.", "ลบบัญชีอีเมลออกจากคอมพิวเตอร์เครื่องนี้ไม่ได้",
         [](tess::App& a) {
             // Gives "pw-kept" while the account is there and "gone" once it is removed.
             auto acct = a.mail->account("acc1");
             return acct ? acct->Password : std::string("gone");
         }},
        {"remove a calendar link", "DELETE", "/api/calendar", "cal1", "", "calendars.dat",
         "The calendar link could not be removed on this computer.", "ลบลิงก์ปฏิทินออกจากเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.calendars->Links().size()); }},
        {"sign out of the clinic", "POST", "/api/clinic/disconnect", "", "", "clinic.dat",
         "The sign-out could not be saved on this computer, so the clinic stays connected.",
         "บันทึกการออกจากระบบลงในเครื่องนี้ไม่ได้ จึงยังเชื่อมต่อคลินิกอยู่", [](tess::App& a) { return a.clinic->Saved().Refresh; }},
        {"add a webhook", "POST", "/api/hooks", "", R"({"name":"New","url":"http://127.0.0.1:9/new"})", "webhooks.json",
         "The webhook could not be saved on this computer.", "บันทึก Webhook ลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.hooks->List().size()); }},
        {"change a webhook", "POST", "/api/hooks", "",
         R"({"id":"h1","name":"Renamed","url":"http://127.0.0.1:9/orders"})", "webhooks.json",
         "The webhook could not be saved on this computer.", "บันทึก Webhook ลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return a.hooks->List().at(0).Name; }},
        {"delete a webhook", "DELETE", "/api/hooks", "h1", "", "webhooks.json",
         "The webhook could not be saved on this computer.", "บันทึก Webhook ลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.hooks->List().size()); }},
        {"add a routine", "POST", "/api/routines", "", R"({"name":"Mail","prompt":"sum up the new mail"})",
         "routines.json", "The routine could not be saved on this computer.", "บันทึกงานประจำลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.routines->List().size()); }},
        {"change a routine", "POST", "/api/routines", "", R"({"id":"r1","name":"Costs","prompt":"check the prices"})",
         "routines.json", "The routine could not be saved on this computer.", "บันทึกงานประจำลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return a.routines->List().at(0).Name; }},
        {"delete a routine", "DELETE", "/api/routines", "r1", "", "routines.json",
         "The routine could not be saved on this computer.", "บันทึกงานประจำลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.routines->List().size()); }},
        {"change a setting", "POST", "/api/settings", "", R"({"ask_uses_web":false})", "settings.json",
         "The setting could not be saved on this computer.", "บันทึกการตั้งค่าลงเครื่องนี้ไม่ได้",
         [](tess::App&) { return std::to_string(tess::getSettings().AskUsesWeb); }},
        {"remember a fact", "POST", "/api/memory", "", R"({"text":"I work in Chiang Mai"})", "memory.json",
         "This could not be remembered on this computer.", "บันทึกข้อมูลนี้ลงในเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.memory->List().size()); }},
        {"forget a fact", "DELETE", "/api/memory", "f1", "", "memory.json",
         "This could not be forgotten on this computer.", "ลบข้อมูลที่จำไว้ออกจากเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.memory->List().size()); }},
        {"forget every fact", "DELETE", "/api/memory", "all", "", "memory.json",
         "This could not be forgotten on this computer.", "ลบข้อมูลที่จำไว้ออกจากเครื่องนี้ไม่ได้",
         [](tess::App& a) { return std::to_string(a.memory->List().size()); }},
        {"delete a chat", "DELETE", "/api/chat", "c1", "", "chats.json",
         "The chat could not be deleted on this computer.", "ลบแชทออกจากเครื่องนี้ไม่ได้", titles},
        {"rename a chat", "POST", "/api/chat/rename", "c1", R"({"title":"New title"})", "chats.json",
         "The chat could not be renamed on this computer.", "เปลี่ยนชื่อแชทในเครื่องนี้ไม่ได้", titles},
    };
    return cases;
}

// Each round seeds the files, starts an App, sends the request with the disk full, then sends it
// again with room. Fifteen cases in two languages make thirty rounds.
TEST_F(Saves, ARouteWhoseWriteFailsAnswersSoAndKeepsTheFileAndMemoryAsTheyWere) {
    for (const auto& c : routeCases()) {
        for (std::string lang : {"en", "th"}) {
            SCOPED_TRACE(std::string(c.name) + " (" + lang + ")");
            // Needed in each round, since the second request of the round before succeeded and
            // changed its file.
            seed(lang);
            auto app = tess::newApp();
            // Read after the App has started, so that anything the start itself writes is not
            // mistaken for the work of the request.
            auto fileBefore = tess::readFile(at(c.file));
            ASSERT_TRUE(fileBefore);
            std::string shownBefore = c.shown(*app);
            Json answer;
            {
                // The disk is full only inside this block. The guard goes at the closing brace,
                // before the file is read back and the request is repeated.
                support::FullDisk full;
                answer = call(*app, c.method, c.path, c.id, c.body);
            }
            // value() throws on JSON that is not an object, so the round has to stop here if the
            // answer is something else.
            ASSERT_TRUE(answer.is_object()) << answer.dump();
            // The default is the opposite of what is expected, so an answer without "ok" fails
            // too. The repeated request below uses false for the same reason.
            EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
            EXPECT_EQ(answer.value("message", ""), lang == "en" ? c.en : c.th);
            EXPECT_EQ(tess::readFile(at(c.file)).value_or("unreadable"), *fileBefore);
            // Memory must match the file: had the delete of h1 left 0 hooks in the list while the
            // file still held 1, the hook would come back at the next start.
            EXPECT_EQ(c.shown(*app), shownBefore);

            // With room on the disk the same request goes through.
            answer = call(*app, c.method, c.path, c.id, c.body);
            EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
            // An "ok" alone could come from memory; changed bytes show that the request reached
            // the disk. It also shows that the refusal above was due to the full disk and not to
            // the request itself.
            EXPECT_NE(tess::readFile(at(c.file)).value_or(""), *fileBefore);
        }
    }
}

// A change made while the disk is full, and a later one to the same store that has to carry it to
// the file.
struct BackgroundCase {
    const char* name;
    const char* file;
    std::function<void(tess::App&)> change;  // what the program does by itself
    const char* kept;                        // found in the file once the next change is written
    // It must write the same file as change does, for the text is looked for there. In the
    // briefing case, renaming c1 rewrites chats.json, and the posted chat goes along.
    std::function<void(tess::App&)> next;
};

TEST_F(Saves, ABackgroundChangeTheDiskRefusedIsWrittenWithTheNextChange) {
    const std::vector<BackgroundCase> cases = {
        {"the daily briefing's chat", "chats.json",
         [](tess::App& a) { a.chats->Post("Daily briefing", "Daily briefing", "Two meetings today."); },
         "Two meetings today.", [](tess::App& a) { ASSERT_EQ(a.chats->Rename("c1", "Later"), ""); }},
        {"the day of the last briefing", "settings.json",
         [](tess::App&) { tess::updateSettings([](tess::Settings& s) { s.BriefingLast = "2026-03-05"; }); },
         "2026-03-05",
         [](tess::App&) { ASSERT_TRUE(tess::changeSettings([](tess::Settings& s) { s.AskUsesWeb = false; })); }},
        {"a webhook's run", "webhooks.json",
         [](tess::App& a) { EXPECT_FALSE(a.hooks->Run(tess::Context::background(), "h1").first); }, "\"last_ok\":false",
         [](tess::App& a) {
             // No ID is set, so h1 is left alone. Saving the second hook writes the list with h1's
             // failed run in it, which is where "last_ok":false comes from.
             tess::Webhook w;
             w.Name = "Second";
             w.URL = "http://127.0.0.1:9/second";
             ASSERT_EQ(a.hooks->Upsert(w).second, "");
         }},
        {"a learned fact", "memory.json",
         [](tess::App& a) { EXPECT_TRUE(a.memory->Add("My boss is called Noi", true)); }, "My boss is called Noi",
         [](tess::App& a) { EXPECT_TRUE(a.memory->Add("I work in Chiang Mai", true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One language is enough here, as no message to the user is compared.
        seed("en");
        auto app = tess::newApp();
        {
            // Covers the change alone, so the next one finds room.
            support::FullDisk full;
            c.change(*app);
        }
        // The first half of the proof: without it, a write that got through would make the later
        // check pass for the wrong reason.
        EXPECT_EQ(stored(c.file).find(c.kept), std::string::npos) << "the disk took it after all";
        // It has to be the same App, because the refused change exists only in its memory. A new
        // one would load the old file.
        c.next(*app);
        EXPECT_NE(stored(c.file).find(c.kept), std::string::npos) << stored(c.file);
    }
}

// Every store's file is there but its load could not read it: damaged where the system refuses the
// name it would be set aside under, or sound while no descriptor is left. No route and no change the
// program makes by itself replaces a file; the routes that save say why, in the user's language.
TEST_F(Saves, NoSaveReplacesAFileTheStartCouldNeitherReadNorSetAside) {
    // The eight files that seed() writes, one for each store. The comparison at the end goes
    // through this list, so a new store needs its name here as well as a record in seed().
    const std::vector<std::string> files = {"settings.json", "mail.dat",      "calendars.dat", "clinic.dat",
                                            "webhooks.json", "routines.json", "memory.json",   "chats.json"};
    // With nothing loaded, these have nothing to change and write nothing.
    const std::set<std::string> nothingToDo = {"remove a calendar link", "delete a chat", "rename a chat"};
    // Four rounds: two ways for the load to fail, each in two languages.
    for (bool damaged : {true, false}) {
        for (std::string lang : {"en", "th"}) {
            SCOPED_TRACE(std::string(damaged ? "damaged, the set-aside name refused" : "sound, no descriptor left") +
                         " (" + lang + ")");
            // Each round has its own folder, such as "sound-th", so no file from another round is
            // found there. The variable has to follow data before seed() runs, or the App and at()
            // would look in different places.
            data = damaged ? support::deepFolder(tmp / ("deep-" + lang)) : tmp / ("sound-" + lang);
            ::setenv("TESSARINE_DATA_DIR", data.c_str(), 1);
            // The files are written sound in both kinds of round, and only then damaged, because
            // seed() checks that its own saves succeed.
            seed(lang);
            std::map<std::string, std::string> before;
            for (const auto& f : files) {
                if (damaged) {
                    // Cut off in the middle of an object, so it cannot be parsed as JSON.
                    ASSERT_TRUE(tess::writeFileAtomic(at(f), "{not json", 0600));
                }
                // Taken after the damage, so the damaged bytes are what must survive. The fallback
                // differs from the "gone" used at the end: a file missing both times would compare
                // as "missing" against "gone" and fail.
                before[f] = tess::readFile(at(f)).value_or("missing");
            }
            std::unique_ptr<tess::App> app;
            {
                // The optional lets the guard exist in the sound rounds only and still end with
                // the block. In the damaged rounds the content is what fails, so descriptors stay
                // available.
                std::optional<support::NoDescriptors> none;
                if (!damaged) none.emplace();
                // seed() left good settings in memory. They are dropped so that the load on the
                // next line really has to read the file, while it cannot be read.
                tess::resetSettingsForTest();
                tess::loadSettings();
                // Inside the block, since the stores must meet their files while no descriptor is
                // left. The requests below run with descriptors available again, so a save could
                // open the file and still must not replace it.
                app = tess::newApp();
            }
            // The load failed, so the seeded language was not read. Without this the "th" rounds
            // would not get their answers in Thai.
            tess::updateSettings([&](tess::Settings& s) { s.Lang = lang; });  // in memory: its file is kept
            // One App takes the whole table, unlike the first test. Twelve cases are refused and
            // three have nothing to do, so a case does not depend on the ones before it.
            for (const auto& c : routeCases()) {
                Json answer = call(*app, c.method, c.path, c.id, c.body);
                ASSERT_TRUE(answer.is_object()) << c.name << ": " << answer.dump();
                // Matched by the case's name, so renaming one of these three in routeCases() means
                // renaming it here too.
                if (nothingToDo.count(c.name)) {
                    EXPECT_EQ(answer.value("ok", false), true) << c.name;
                    // There is no refusal to compare, so the message check is skipped.
                    continue;
                }
                EXPECT_EQ(answer.value("ok", true), false) << c.name;
                // The sentence names the data folder's path (some 4,000 bytes when damaged): compared whole.
                EXPECT_TRUE(answer.value("message", "") == support::keptSentence(at(c.file), lang)) << c.name;
            }
            app->chats->Post("Daily briefing", "Daily briefing", "Two meetings today.");
            // Add still returns true: the fact is held in memory although its file is kept as it
            // was.
            EXPECT_TRUE(app->memory->Add("My boss is called Noi", true));
            // The App is destroyed before the files are compared, so a write made while it shuts
            // down would be caught as well.
            app.reset();
            // Byte for byte, and for the three files whose cases wrote nothing too.
            for (const auto& f : files) EXPECT_EQ(tess::readFile(at(f)).value_or("gone"), before[f]) << f;
        }
    }
}

}  // namespace
