// Every store's file in every state it may be found in at start: a file that is there but does not
// read whole is kept aside under a name that says so, and the store's next save never replaces it.
// Here because this binary links every store and is sealed, so the calendar link can be fetched
// from loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assistant/chats.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "calendar/calendar_ics.h"
#include "calendar/routines.h"
#include "calendar/webhooks.h"
#include "clinic/clinic.h"
#include "files/gdrive.h"
#include "mail/mailbox.h"
#include "meetings_support.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "support/kept_files.h"
#include "web/webtest.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using meettest::FakeOllama;
using meettest::TestLink;

// A store: its file in the data folder, how it is written, what it reads whole, and how to open it on
// a data folder and make it save once.
struct Store {
    const char* name;
    const char* file;
    StoreFile kind;
    StoreTop top;
    std::function<void(const std::string& dir)> openAndSave;
    // Opens the store on a data folder, calls loaded once it is made, and gives the answer of a save
    // the user asked for ("" when it went through).
    std::function<std::string(const std::string& dir, const std::function<void()>& loaded)> save;
    // The save's answer tells of this file (the mail cache is written behind the accounts' save).
    bool told = true;
};

// A state of the file before the store opens it: made from the store's sound JSON text.
struct State {
    const char* name;
    bool keptAside;
    bool needsNonRoot = false;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EveryStoreFile : public ::testing::Test {
protected:
    TempDir tmp;
    FakeOllama ollama{Json{{"models", Json::array({Json{{"name", "gemma4:e4b"},
                                                        {"capabilities", Json::array({"completion", "audio"})}}})}}};
    TestLink link;
    webtest::Site site{"127.0.0.1"};
    Ctx ctx = Context::background();

    void SetUp() override {
        link.base = ollama.base();
        site.page(
            "/work.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Standup\r\nDTSTART:20250310T020000Z\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n",
            "text/calendar");
        ASSERT_TRUE(site.up());
        for (const char* name : {"HOME", "XDG_DATA_HOME"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        ::setenv("HOME", tmp.path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    }
    void TearDown() override {
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        for (const auto& [name, v] : saved_) ::setenv(name.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;

    std::vector<Store> stores() {
        return {
            {"chats", "chats.json", StoreFile::Plain, StoreTop::Array,
             [](const std::string& dir) {
                 AppStores app;
                 ChatStore s(&app, dir + "/chats.json");
                 (void)s.Post("Briefing", "q", "a");
             },
             [](const std::string& dir, const std::function<void()>& loaded) {
                 AppStores app;
                 ChatStore s(&app, dir + "/chats.json");
                 loaded();
                 return s.Delete(s.Post("Briefing", "q", "a"));
             }},
            {"memory", "memory.json", StoreFile::Plain, StoreTop::Array,
             [](const std::string& dir) {
                 Memory m(dir + "/memory.json");
                 (void)m.Remove("none");
             },
             [](const std::string& dir, const std::function<void()>& loaded) {
                 Memory m(dir + "/memory.json");
                 loaded();
                 return m.Remove("none");
             }},
            {"meetings", "meetings.json", StoreFile::Plain, StoreTop::Array,
             [this](const std::string& dir) {
                 Meetings m(&link, dir + "/meetings.json", Meetings::Clocks{});
                 auto [started, problem] = m.Start(ctx, "Weekly", "en");
                 EXPECT_EQ(problem, "");
             },
             [this](const std::string& dir, const std::function<void()>& loaded) {
                 Meetings m(&link, dir + "/meetings.json", Meetings::Clocks{});
                 loaded();
                 auto [started, problem] = m.Start(ctx, "Weekly", "en");
                 if (!problem.empty()) return problem;
                 auto renamed = m.Rename(started.ID, "Monthly");
                 return renamed ? std::string() : renamed.error().text;
             }},
            {"routines", "routines.json", StoreFile::Plain, StoreTop::Array,
             [this](const std::string& dir) {
                 Routines r(&link, dir + "/routines.json", Routines::Options{});
                 (void)r.Delete("none");
             },
             [this](const std::string& dir, const std::function<void()>& loaded) {
                 Routines r(&link, dir + "/routines.json", Routines::Options{});
                 loaded();
                 return r.Delete("none");
             }},
            {"webhooks", "webhooks.json", StoreFile::Protected, StoreTop::Array,
             [](const std::string& dir) {
                 AutomationsOptions o;
                 o.dataDir = dir;
                 Automations a(o);
                 (void)a.Delete("none");
             },
             [](const std::string& dir, const std::function<void()>& loaded) {
                 AutomationsOptions o;
                 o.dataDir = dir;
                 Automations a(o);
                 loaded();
                 return a.Delete("none");
             }},
            {"calendar links", "calendars.dat", StoreFile::Protected, StoreTop::Array,
             [this](const std::string& dir) {
                 CalendarsOptions o;
                 o.dataDir = dir;
                 Calendars c(o);
                 auto [added, problem] = c.Add(ctx, "", site.url("/work.ics"));
                 EXPECT_EQ(problem, "");
             },
             [this](const std::string& dir, const std::function<void()>& loaded) {
                 CalendarsOptions o;
                 o.dataDir = dir;
                 Calendars c(o);
                 loaded();
                 return c.Add(ctx, "", site.url("/work.ics")).second;
             }},
            {"mail accounts", "mail.dat", StoreFile::Protected, StoreTop::Array,
             [](const std::string& dir) {
                 MailStore m(dir);
                 (void)m.Remove("none");
             },
             removeMailAccount},
            {"mail cache", "mailcache.json", StoreFile::Plain, StoreTop::Object,
             [](const std::string& dir) {
                 MailStore m(dir);
                 (void)m.Remove("none");
             },
             removeMailAccount, false},
            {"clinic", "clinic.dat", StoreFile::Protected, StoreTop::Object,
             [this](const std::string& dir) {
                 ClinicLink c([](const std::string&) { return Status{}; }, dir + "/clinic.dat");
                 (void)c.Disconnect(ctx, "", "");
             },
             [this](const std::string& dir, const std::function<void()>& loaded) {
                 ClinicLink c([](const std::string&) { return Status{}; }, dir + "/clinic.dat");
                 loaded();
                 return c.SignOut(ctx);
             }},
            {"Drive", "drive.dat", StoreFile::Protected, StoreTop::Object,
             [this](const std::string& dir) {
                 Drive::Options o;
                 o.file = dir + "/drive.dat";
                 Drive d(o);
                 (void)d.Disconnect(ctx);
             },
             [](const std::string& dir, const std::function<void()>& loaded) {
                 Drive::Options o;
                 o.file = dir + "/drive.dat";
                 Drive d(o);
                 loaded();
                 return d.SetClient("1-abc" + std::string(driveClientSuffix), "secret-1");
             }},
            {"settings", "settings.json", StoreFile::Plain, StoreTop::Object,
             [](const std::string& dir) {
                 ::setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
                 resetSettingsForTest();
                 loadSettings();
                 (void)updateSettings([](Settings& s) { s.Lang = "th"; });
                 resetSettingsForTest();
             },
             [](const std::string& dir, const std::function<void()>& loaded) {
                 // The language of the run goes on (in memory at least) after the load.
                 std::string lang = getSettings().Lang;
                 ::setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
                 resetSettingsForTest();
                 loadSettings();
                 loaded();
                 updateSettings([&](Settings& s) { s.Lang = lang; });
                 auto changed = changeSettings([](Settings& s) { s.AskUsesWeb = false; });
                 ::unsetenv("TESSARINE_DATA_DIR");
                 return changed ? std::string() : changed.error().text;
             }},
        };
    }

    static std::string removeMailAccount(const std::string& dir, const std::function<void()>& loaded) {
        MailStore m(dir);
        loaded();
        return m.Remove("none");
    }

    // The file's bytes as the store writes them, protected by the key of the given folder.
    std::string written(const Store& s, const std::string& json, const std::string& keyHome) {
        return s.kind == StoreFile::Plain ? json : protectedBy(json, keyHome);
    }
    std::string protectedBy(const std::string& json, const std::string& keyHome) {
        ::setenv("XDG_DATA_HOME", keyHome.c_str(), 1);
        auto blob = protect(json);
        ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
        EXPECT_TRUE(blob);
        return blob.value_or("");
    }

    // Makes the file in the given state.
    void make(const Store& s, const std::string& state, const fs::path& path) {
        std::string sound = s.top == StoreTop::Array
                                ? "[{\"id\":\"kept-1\",\"name\":\"First\"},{\"id\":\"kept-2\",\"name\":\"Second\"}]"
                                : "{\"email\":\"kept@x.test\",\"lang\":\"en\"}";
        std::string own = tmp / "xdg";
        auto put = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
        if (state == "missing") return;
        if (state == "sound") return put(written(s, sound, own));
        if (state == "null") return put(written(s, "null", own));
        if (state == "empty") return put("");
        if (state == "cut short by one byte") {
            std::string whole = written(s, sound, own);
            return put(whole.substr(0, whole.size() - 1));
        }
        if (state == "not JSON") return put(written(s, "chats: two", own));
        if (state == "JSON of another shape")
            return put(written(s, s.top == StoreTop::Array ? "{\"id\":1}" : "[1,2]", own));
        if (state == "plain JSON where protected") return put(sound);
        if (state == "another user's") return put(protectedBy(sound, tmp / "other-user"));
        if (state == "a folder in its place") {
            fs::create_directory(path);
            std::ofstream(path / "inside", std::ios::binary) << "kept too";
            return;
        }
        if (state == "not readable by its owner") return put(written(s, sound, own));
        ADD_FAILURE() << "no such state " << state;
    }
};

// What is under path: a file's bytes, or a folder's entries with theirs.
std::string contentOf(const fs::path& p) {
    if (!fs::is_directory(p)) return slurp(p);
    std::string out = "folder:";
    for (const auto& e : fs::directory_iterator(p)) out += e.path().filename().string() + "=" + slurp(e.path()) + ";";
    return out;
}

TEST_F(EveryStoreFile, WhatDoesNotReadWholeIsKeptAsideAndSurvivesTheNextSave) {
    const State states[] = {
        {"missing", false},
        {"sound", false},
        {"null", false},  // what an emptied store writes
        {"empty", true},
        {"cut short by one byte", true},
        {"not JSON", true},
        {"JSON of another shape", true},
        {"plain JSON where protected", true},
        {"another user's", true},
        {"a folder in its place", true},
        // Root reads a file of mode 000, so this state exists only for other users.
        {"not readable by its owner", true, true},
    };
    int n = 0;
    for (const auto& store : stores()) {
        for (const auto& state : states) {
            if (state.needsNonRoot && ::geteuid() == 0) continue;
            if (std::string(state.name) == "plain JSON where protected" && store.kind == StoreFile::Plain) continue;
            std::string what = std::string(store.name) + ", " + state.name;
            fs::path dir = tmp / ("data-" + std::to_string(n++));
            fs::create_directories(dir);
            fs::path path = dir / store.file;
            make(store, state.name, path);
            std::string before = fs::exists(path) ? contentOf(path) : "";
            if (std::string(state.name) == "not readable by its owner") ::chmod(path.c_str(), 0);

            store.openAndSave(dir.string());

            // The save wrote a new file of the store's own.
            EXPECT_TRUE(fs::is_regular_file(path)) << what;
            std::vector<fs::path> aside;
            std::string prefix = std::string(store.file) + ".unreadable-";
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind(prefix, 0) == 0) aside.push_back(e.path());
            if (!state.keptAside) {
                EXPECT_TRUE(aside.empty()) << what;
                continue;
            }
            if (aside.size() != 1) {
                ADD_FAILURE() << what << ": " << aside.size() << " files kept aside";
                continue;
            }
            ::chmod(aside[0].c_str(), fs::is_directory(aside[0]) ? 0700 : 0600);
            EXPECT_EQ(contentOf(aside[0]), before) << what << ": the original bytes";
            // "<file>.unreadable-" and the UTC time, as 20261216T232653Z.
            std::string stamp = aside[0].filename().string().substr(prefix.size());
            EXPECT_EQ(stamp.size(), 16u) << what << ": " << stamp;
            EXPECT_EQ(stamp.find_first_not_of("0123456789TZ"), std::string::npos) << what << ": " << stamp;
        }
    }
}

// A save the program was killed in leaves "<file>.tmp-" and 8 characters beside the file: every
// store removes its own at its load, and leaves every other name alone.
TEST_F(EveryStoreFile, ALoadRemovesItsOwnLeftoverTemporaryFiles) {
    int n = 0;
    for (const auto& store : stores()) {
        fs::path dir = tmp / ("temps-" + std::to_string(n++));
        fs::create_directories(dir);
        make(store, "sound", dir / store.file);
        const std::string file = store.file;
        for (const auto& name :
             {file + ".tmp-Ab3_-x9Z", file + ".tmp", file + ".tmp-Ab3_-x9Z0", "x" + file + ".tmp-Ab3_-x9Z"})
            std::ofstream(dir / name) << "an older save";
        store.openAndSave(dir.string());
        EXPECT_FALSE(fs::exists(dir / (file + ".tmp-Ab3_-x9Z"))) << store.name;
        for (const auto& name : {file + ".tmp", file + ".tmp-Ab3_-x9Z0", "x" + file + ".tmp-Ab3_-x9Z"})
            EXPECT_EQ(slurp(dir / name), "an older save") << store.name << ": " << name;
    }
}

// text with the folder's path (some 4,000 bytes) written short.
std::string inFolder(std::string text, const fs::path& dir) {
    for (size_t at; (at = text.find(dir.string())) != std::string::npos;)
        text.replace(at, dir.string().size(), "<dir>");
    return text;
}

std::vector<fs::path> setAsideIn(const fs::path& dir, const std::string& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(file + ".unreadable-", 0) == 0) out.push_back(e.path());
    return out;
}

// A file that is there but was not read, and that the load could not set aside (the system refuses
// the name) or could not read for a passing reason (no descriptor left), is never replaced: the save
// the user asked for answers so in the user's language and the original bytes stay, until a later
// start reads the file or sets it aside.
TEST_F(EveryStoreFile, WhatCannotBeSetAsideIsKeptAndNoSaveReplacesIt) {
    ::setenv("QUENBROOK_CLINIC_SERVER", "http://127.0.0.1:9", 1);  // nothing to revoke, nowhere to go
    struct Condition {
        const char* name;
        bool deep, noDescriptors;
        std::vector<const char*> states;
    };
    const Condition conditions[] = {
        {"the set-aside name is refused",
         true,
         false,
         {"empty", "cut short by one byte", "not JSON", "JSON of another shape", "plain JSON where protected",
          "another user's", "a folder in its place"}},
        {"no descriptor left", false, true, {"sound", "not JSON"}},
        // Nothing there: nothing to keep, though the open could not tell.
        {"no descriptor left, no file", false, true, {"missing"}},
    };
    int n = 0;
    for (const auto& store : stores()) {
        for (const auto& cond : conditions) {
            for (const char* state : cond.states) {
                if (std::string(state) == "plain JSON where protected" && store.kind == StoreFile::Plain) continue;
                // Both languages for every store, row by row.
                std::string lang = n % 2 ? "th" : "en";
                std::string what = std::string(store.name) + ", " + state + ", " + cond.name + " (" + lang + ")";
                fs::path base = tmp / ("kept-" + std::to_string(n++));
                fs::path dir = cond.deep ? support::deepFolder(base) : base.string();
                fs::create_directories(dir);
                fs::path path = dir / store.file;
                make(store, state, path);
                bool there = fs::exists(path);
                std::string before = there ? contentOf(path) : "";
                resetSettingsForTest();
                updateSettings([&](Settings& s) { s.Lang = lang; });

                std::string answer;
                {
                    std::optional<support::NoDescriptors> none;
                    if (cond.noDescriptors) none.emplace();
                    answer = store.save(dir.string(), [&] { none.reset(); });
                }
                if (!there) {
                    EXPECT_EQ(answer, "") << what;
                    EXPECT_TRUE(fs::is_regular_file(path)) << what << ": the save wrote the file";
                    continue;
                }
                EXPECT_EQ(inFolder(answer, dir),
                          inFolder(store.told ? support::keptSentence(path.string(), lang) : "", dir))
                    << what;
                EXPECT_EQ(fs::exists(path) ? contentOf(path) : "<gone>", before) << what << ": the original bytes";
                EXPECT_TRUE(setAsideIn(dir, store.file).empty()) << what;

                // A later start where the file can be set aside (the folder's path made short), or
                // read: saves go through again.
                fs::path again = cond.deep ? support::shortenDeepFolder(base, dir) : dir.string();
                resetSettingsForTest();
                updateSettings([&](Settings& s) { s.Lang = lang; });
                EXPECT_EQ(inFolder(store.save(again.string(), [] {}), again), "") << what << ", started again";
                auto aside = setAsideIn(again, store.file);
                if (std::string(state) == "sound") {
                    EXPECT_TRUE(aside.empty()) << what << ", started again";
                } else if (aside.size() != 1) {
                    ADD_FAILURE() << what << ", started again: " << aside.size() << " files set aside";
                } else {
                    EXPECT_EQ(contentOf(aside[0]), before) << what << ", started again: the original bytes";
                }
            }
        }
    }
    ::unsetenv("QUENBROOK_CLINIC_SERVER");
}

}  // namespace
}  // namespace tess
