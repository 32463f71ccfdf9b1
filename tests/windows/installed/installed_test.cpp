// The Windows program as a user gets it: its installer run silently into a fresh Wine prefix, then the
// installed tessarine.exe driven over loopback as the Linux black-box suites drive the Linux program,
// with the real peers and fakes of those suites inside this test's own network namespace. The cases run
// in order in one process, one prefix and one installation; each starts instances of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/chat_model.h"
#include "e2e/instance.h"
#include "fakes/fake_update.h"
#include "shell/process.h"
#include "shell/strutil.h"
#include "shell/timestamp.h"
#include "support/eventually.h"
#include "support/known_peers.h"
#include "support/pdf.h"
#include "web/webtest.h"

using namespace std::chrono_literals;
using tess::Json;

namespace {

// Where the installer puts the program, below the prefix's user folder.
const char* const kInstallDir = "AppData/Local/Programs/Tessarine AI";

std::string installedDir;  // the Unix path of the installed folder, once installed
std::string profileDir;    // the Unix path of the profile folder it was installed for

// The Unix home the prefix is made for: Wine links the profile's Documents, Desktop and Downloads to
// it, so a program writing there writes into the suite's own folder, never into the account's home.
std::string prefixHome() { return std::string(TESS_WINE_PREFIX) + "-home"; }

// Runs a Windows program (or a Wine tool) in the suite's prefix to its end.
tess::Result<tess::ProcessResult> wine(std::vector<std::string> args, std::chrono::seconds limit = 240s) {
    args.insert(args.begin(), TESS_WINE64);
    tess::RunOptions opt;
    opt.timeout = limit;
    opt.spawn.newSession = true;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (std::string_view v = *e; !v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=")) env.emplace_back(v);
    env.push_back("HOME=" + prefixHome());
    opt.spawn.env = std::move(env);
    return tess::runCapture(tess::Context::background(), args, opt);
}

// A fresh prefix, the installer run in it as "/S", every Instance pointed at what it installed.
class Installation : public ::testing::Environment {
public:
    void SetUp() override {
        std::error_code ec;
        std::filesystem::remove_all(TESS_WINE_PREFIX, ec);
        std::filesystem::remove_all(prefixHome(), ec);
        std::filesystem::create_directories(TESS_WINE_PREFIX);
        std::filesystem::create_directories(prefixHome());
        ::setenv("WINEPREFIX", TESS_WINE_PREFIX, 1);
        ::setenv("WINEDEBUG", "-all", 1);
        // No Mono or Gecko downloads, no menu entries on the desktop of the account running the tests.
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // One server for the whole run (kept 30 s past its last client, should the run end early), so the
        // prefix's services start once.
        ASSERT_TRUE(tess::runCapture(tess::Context::background(), {TESS_WINESERVER, "-p30"}).has_value());
        auto boot = wine({"wineboot", "--init"});
        ASSERT_TRUE(boot && boot->ok()) << "wineboot: " << (boot ? boot->err : boot.error().text);
        auto setup = wine({TESS_WINE_SETUP, "/S"});
        ASSERT_TRUE(setup && setup->ok()) << "the installer: " << (setup ? setup->err : setup.error().text);
        for (const auto& user : std::filesystem::directory_iterator(std::string(TESS_WINE_PREFIX) + "/drive_c/users")) {
            auto dir = user.path() / kInstallDir;
            if (std::filesystem::exists(dir / "tessarine.exe")) {
                installedDir = dir.string();
                profileDir = user.path().string();
            }
        }
        ASSERT_FALSE(installedDir.empty()) << "no tessarine.exe in any user's " << kInstallDir;
        program().argv = {TESS_WINE64, installedDir + "/tessarine.exe"};
        program().windowsPaths = true;
    }
    void TearDown() override { (void)tess::runCapture(tess::Context::background(), {TESS_WINESERVER, "-k"}); }
};

// Starts an instance in English whose model server is at ollama.
bool startWith(Instance& in, const std::string& ollama) {
    in.settings = tess::encodeJSON(Json{{"auto_update", false}, {"lang", "en"}, {"ollama_url", ollama}});
    return in.start();
}

// Ends an instance as a second start's "--quit" does, and waits for it.
void quit(Instance& in) {
    EXPECT_EQ(in.run({"--quit"}, 120s), 0);
    EXPECT_EQ(Instance::waitExit(in.pid, 120s), 0) << "the program ends after --quit";
    in.pid = -1;
}

Json post(Instance& in, const std::string& path, const Json& body) {
    return in.json(in.post(path, tess::encodeJSON(body)));
}

// One file sent as the window's upload sends it; gives {id, name}.
Json upload(Instance& in, const std::string& name, const std::string& bytes) {
    httplib::MultipartFormDataItems items = {{"file", bytes, name, "application/octet-stream"}};
    auto c = in.client();
    Json j = in.json(c.Post("/api/upload", in.window(), items));
    EXPECT_EQ(j.value("ok", false), true) << name << ": " << j.dump();
    return {{"id", j.value("id", "")}, {"name", j.value("name", "")}};
}

Json lastTurn(Instance& in, const std::string& chat) {
    Json c = chatState(in, chat);
    return c.contains("turns") && !c["turns"].empty() ? c["turns"].back() : Json();
}

}  // namespace

TEST(Installed, FilesAndVersion) {
    for (const char* f : {"tessarine.exe", "tessarine-pdftext.exe", "uninstall.exe"})
        EXPECT_TRUE(std::filesystem::is_regular_file(installedDir + "/" + f)) << f;
    Instance in;
    auto out = in.tmp / "version.txt";
    EXPECT_EQ(in.run({"--version"}, 120s, out), 0);
    // Written in the console's text mode, so its lines end as Windows lines do.
    EXPECT_EQ(tess::readFile(out).value_or(""), TESS_VERSION_LINE "\r\n");
    EXPECT_FALSE(in.exists(in.data())) << "--version touches nothing";
}

TEST(Installed, FrontDoorSettingsAndLanguage) {
    Instance in;
    ASSERT_TRUE(startWith(in, "http://127.0.0.1:9"));
    EXPECT_EQ(in.launch, "http://127.0.0.1:" + std::to_string(in.port) + "/launch?k=" + in.secret);
    auto c = in.client();
    auto bare = c.Get("/api/state", {{"Host", in.host()}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403) << "no cookie, no state";
    auto page = c.Get("/", {{"Host", in.host()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    auto launch = c.Get(("/launch?k=" + in.secret).c_str(), {{"Host", in.host()}});
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->status, 302);
    EXPECT_NE(launch->get_header_value("Set-Cookie").find("tessarine=" + in.secret), std::string::npos);
    auto front = in.get("/");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->status, 200);
    EXPECT_NE(front->body.find("<html"), std::string::npos);
    EXPECT_EQ(in.get("/app.js")->status, 200);

    EXPECT_EQ(in.json(in.get("/api/state"))["settings"]["lang"], "en");
    auto set = in.json(in.post("/api/settings", R"({"lang":"th"})"));
    EXPECT_EQ(set["ok"], true) << set;
    EXPECT_EQ(in.json(in.get("/api/state"))["settings"]["lang"], "th");
    // The answers speak the language now chosen.
    httplib::MultipartFormDataItems items = {{"file", "x", "notes", "application/octet-stream"}};
    EXPECT_EQ(in.json(c.Post("/api/upload", in.window(), items))["message"],
              "อ่านไฟล์ชนิดนี้ไม่ได้ ใช้ได้กับ PDF, Word (.docx), Excel (.xlsx), CSV, ข้อความ และ HTML");
    EXPECT_EQ(tess::parseJSON(tess::readFile(in.data() + "/settings.json").value_or("")).value_or(nullptr)["lang"],
              "th");
    quit(in);
}

TEST(Installed, SecondStartReopensAndQuitEnds) {
    Instance in;
    ASSERT_TRUE(in.start());
    Json inst;
    ASSERT_TRUE(tess::loadJSON(in.data() + "/instance.json", inst));
    EXPECT_EQ(inst["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(in.port, 47816) << "alone in its namespace, it gets the usual port";

    // A second start hands its file to the first, which opens its window again, and ends.
    ::unlink(in.urlFile().c_str());
    EXPECT_EQ(in.run({"C:\\some\\file.txt"}, 120s), 0);
    EXPECT_TRUE(support::eventually([&] { return in.exists(in.urlFile()); }));
    EXPECT_EQ(Instance::waitExit(in.pid, 0ms), -1) << "the first instance still serves";
    EXPECT_EQ(in.get("/api/state")->status, 200);

    quit(in);
    EXPECT_FALSE(in.exists(in.data() + "/instance.json"));
    EXPECT_EQ(in.run({"--quit"}, 120s), 0) << "with nothing running, --quit ends at once";
}

// Without TESSARINE_DOCS_DIR the documents folder is the profile's Documents joined with "Tessarine AI",
// spelled with backslashes alone, as the Sources and Files pages show it; it is made there.
TEST(Installed, DocumentsFolderInWindowsSpelling) {
    Instance in;
    in.extraEnv = {{"TESSARINE_DOCS_DIR", ""}};
    ASSERT_TRUE(startWith(in, "http://127.0.0.1:9"));
    std::string docs = in.json(in.get("/api/state")).value("docs_dir", "");
    EXPECT_TRUE(docs.starts_with("C:\\users\\")) << docs;
    EXPECT_TRUE(docs.ends_with("\\Documents\\Tessarine AI")) << docs;
    EXPECT_EQ(docs.find('/'), std::string::npos) << docs;
    EXPECT_EQ(in.json(in.get("/api/files")).value("folder", ""), docs);
    auto made = std::filesystem::path(profileDir) / "Documents" / "Tessarine AI";
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::canonical(made, ec).string().starts_with(prefixHome())) << "not the account's home";
    quit(in);
}

// A file the finder finds below the documents folder is told with its folder in Windows's spelling.
TEST(Installed, FoundFileInWindowsSpelling) {
    ChatModel model;
    ASSERT_NE(model.port, 0);
    ASSERT_TRUE(
        model.plan({{"find the windmill report", calls({{{"tool", "find_files"}, {"query", "windmill report"}}})}}));
    Instance in;
    tess::makeDirs(in.tmp / "docs/Reports", 0755);
    std::ofstream(in.tmp / "docs/Reports/Windmill report.txt") << "blades";
    ASSERT_TRUE(startWith(in, model.url()));
    chatTurn(in, "find the windmill report", "", 180s);
    auto results = model.results();
    ASSERT_FALSE(results.empty());
    std::string row = "| Windmill report.txt | " + programPath(in.tmp / "docs") + "\\Reports |";
    EXPECT_NE(results.back().find(row), std::string::npos) << results.back();
    quit(in);
}

// Word and Excel files made by the program's tool, then read back by it as attachments with a PDF,
// which goes through the PDF helper installed beside it; the answer streams into the chat.
TEST(Installed, DocumentsMadeAndReadAndTheAnswerStreams) {
    ChatModel model;
    ASSERT_NE(model.port, 0);
    Json rules = Json::array({
        {{"role", "planner"},
         {"user_contains", "Request: write the plan"},
         {"reply", R"({"calls":[{"tool":"create_file","type":"docx","name":"Plan","brief":"the plan"},)"
                   R"({"tool":"create_file","type":"xlsx","name":"Budget","brief":"the budget"}],"final":true})"}},
        {{"role", "document"},
         {"user_contains", "File name: Plan"},
         {"reply", "# Plan\n\nShip the windmill on Friday."}},
        {{"role", "spreadsheet"},
         {"user_contains", "File name: Budget"},
         {"reply", "# Budget\n\n| Item | Baht |\n|---|---|\n| Windmill blades | 4200 |"}},
        {{"role", "planner"}, {"user_contains", "Request: read the three"}, {"reply", R"({"done": true})"}},
        {{"role", "writer"},
         {"user_contains", "Request: read the three"},
         {"reply", "The plan, the budget and the manual agree."},
         {"piece_chars", 3},
         {"delay_ms", 30}},
        {{"role", "writer"}, {"reply", "Done."}},
    });
    ASSERT_TRUE(model.script({{"models", {"gemma4:e4b"}}, {"rules", rules}}));

    Instance in;
    tess::makeDirs(in.tmp / "docs", 0755);
    ASSERT_TRUE(startWith(in, model.url()));
    std::string chat = sendChat(in, "write the plan");
    waitChat(in, chat, 180s);
    Json turn = lastTurn(in, chat);
    ASSERT_EQ(turn["files"].size(), 2u) << turn.dump();
    std::string docx = in.tmp / "docs/Plan.docx", xlsx = in.tmp / "docs/Budget.xlsx";
    for (const auto& f : turn["files"])
        EXPECT_EQ(f.value("path", ""), programPath(in.tmp / "docs") + "\\" + f.value("name", ""))
            << "in the documents folder, in Windows's spelling";
    ASSERT_TRUE(in.exists(docx));
    ASSERT_TRUE(in.exists(xlsx));
    EXPECT_EQ(tess::readFile(docx).value_or("").substr(0, 2), "PK");
    EXPECT_EQ(tess::readFile(xlsx).value_or("").substr(0, 2), "PK");

    Json attached =
        Json::array({upload(in, "Plan.docx", tess::readFile(docx).value_or("")),
                     upload(in, "Budget.xlsx", tess::readFile(xlsx).value_or("")),
                     upload(in, "manual.pdf",
                            support::pdfBytes({"BT /F1 12 Tf 72 720 Td (Oil the gearbox monthly) Tj 0 -20 Td "
                                               "(Check the belts weekly) Tj ET"}))});
    Json sent = post(in, "/api/chat/send", Json{{"chat", chat}, {"text", "read the three"}, {"attachments", attached}});
    ASSERT_EQ(sent["ok"], true) << sent;
    Json done = waitChat(in, chat, 180s);
    turn = lastTurn(in, chat);
    EXPECT_EQ(turn["answer"], "The plan, the budget and the manual agree.") << turn.dump();
    EXPECT_EQ(turn["attached"], Json::array({"Plan.docx", "Budget.xlsx", "manual.pdf"}));
    EXPECT_FALSE(turn.contains("error")) << turn.dump();
    // Each of the 14 pieces of the answer raised the chat's revision.
    EXPECT_GE(done.value("rev", 0), 14);
    std::string asked = model.log();
    for (const char* words : {"Ship the windmill on Friday.", "Windmill blades", "4200", "Oil the gearbox monthly"})
        EXPECT_NE(asked.find(words), std::string::npos) << words << " was not read from its attachment";
    // The PDF's lines end as they do on Linux, whatever poppler writes on Windows.
    int withPdf = 0;
    for (const auto& rec : model.chats())
        for (const auto& m : rec.value("body", Json::object()).value("messages", Json::array())) {
            std::string text = m.is_object() ? m.value("content", "") : "";
            if (text.find("Oil the gearbox") == std::string::npos) continue;
            withPdf++;
            EXPECT_NE(text.find("Oil the gearbox monthly\nCheck the belts weekly\n"), std::string::npos) << text;
            EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        }
    EXPECT_GT(withPdf, 0);
    quit(in);
}

// A mail account synced from the real Dovecot over TLS (the test CA in SSL_CERT_FILE); its file is
// written through the user's data protection and read back by the next start, which syncs again.
TEST(Installed, MailOverTlsKeptProtectedAcrossAStart) {
    support::PeerDir dir;
    support::Peer dovecot;
    ASSERT_EQ(support::startDovecot(dovecot, dir), "");
    ASSERT_EQ(support::saveMailFixtures(dir), "");
    Instance in;
    in.extraEnv["SSL_CERT_FILE"] = programPath(dir / "ca.pem");
    ASSERT_TRUE(startWith(in, "http://127.0.0.1:9"));
    std::string account = R"({"email": "Alice <alice@example.test>", "imap_host": "127.0.0.1", "imap_port": 993,
        "smtp_host": "127.0.0.1", "smtp_port": 465, "user": "alice", "password": ")" +
                          support::kAlicePass + "\"}";
    auto c = in.client();
    c.set_read_timeout(200);
    Json saved = in.json(c.Post("/api/mail/account", in.window(), account, "application/json"));
    ASSERT_EQ(saved["ok"], true) << saved;
    auto inbox = [&] { return in.json(in.get("/api/mail"))["messages"].size(); };
    EXPECT_TRUE(support::eventually([&] { return inbox() == 9; }, 180s, 200ms)) << inbox() << " messages";

    std::string file = tess::readFile(in.data() + "/mail.dat").value_or("");
    ASSERT_GT(file.size(), 25u);
    EXPECT_EQ(file.substr(0, 5), "TSDP1");
    // The blob is the one the user's data protection writes: its version, then (Windows) the provider's
    // identifier or (Wine) Wine's own mark.
    EXPECT_EQ(file.substr(5, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_TRUE(file.substr(9, 16) ==
                    std::string("\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 16) ||
                file.substr(9, 16) == std::string("Wine Crypt32 ok\0", 16));
    EXPECT_EQ(file.find(support::kAlicePass), std::string::npos) << "the password is not in the clear";
    EXPECT_EQ(file.find("alice@example.test"), std::string::npos);
    quit(in);

    ASSERT_TRUE(in.start());
    Json list = in.json(in.get("/api/mail"));
    ASSERT_EQ(list["accounts"].size(), 1u) << list;
    EXPECT_EQ(list["accounts"][0]["email"], "alice@example.test");
    // The password read back reaches the server: a message put there after the restart shows.
    ASSERT_EQ(support::runHelper(
                  {TESS_DOVEADM, "-c", dir / "dovecot.conf", "expunge", "-u", "alice", "mailbox", "INBOX", "uid", "7"}),
              "");
    EXPECT_EQ(in.json(c.Post("/api/mail/sync", in.window(), "{}", "application/json"))["ok"], true);
    EXPECT_TRUE(support::eventually([&] { return inbox() == 8; }, 180s, 200ms)) << inbox() << " messages";
    quit(in);
}

// A weekly series written in a named zone, begun in summer: its December meetings keep their 09:00
// wall time in that zone, after the change to winter time (14:00 UTC, not 13:00), and are shown in the
// computer's zone. TZ is a POSIX rule here, no zone name the program could load itself: Wine turns it
// into the system's zone key, and the program reads that key.
TEST(Installed, CalendarSeriesAcrossDaylightSaving) {
    webtest::Site site{"127.0.0.1"};
    ASSERT_TRUE(site.up());
    site.page(
        "/team.ics",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Team\r\nBEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Weekly sync\r\n"
        "DTSTART;TZID=America/New_York:20260706T090000\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n",
        "text/calendar");
    Instance in;
    in.extraEnv["TZ"] = "ICT-7";
    ASSERT_TRUE(startWith(in, "http://127.0.0.1:9"));
    Json added = post(in, "/api/calendar", Json{{"name", "Team"}, {"url", site.url("/team.ics")}});
    ASSERT_EQ(added["ok"], true) << added;
    ASSERT_GE(added["events"].size(), 2u) << added;
    for (const auto& e : added["events"]) {
        auto start = tess::parseRFC3339(e.value("start", ""));
        ASSERT_TRUE(start) << e;
        std::time_t t = start->sec;
        std::tm utc{};
        gmtime_r(&t, &utc);
        EXPECT_EQ(utc.tm_hour * 60 + utc.tm_min, 14 * 60) << e.value("start", "");
        EXPECT_EQ(utc.tm_wday, 1) << "a Monday: " << e.value("start", "");
        EXPECT_TRUE(e.value("start", "").ends_with("T21:00:00+07:00")) << e.value("start", "");
    }
    quit(in);
}

// The updater finds the signed release, downloads its installer and starts it with the flags the
// installer reads, then quits so the installer can replace it. The installer is a stand-in that notes
// how it was started.
TEST(Installed, UpdaterStartsTheDownloadedInstaller) {
    TempDir dir;
    std::string key = fakes::makeUpdateKey(dir / "k.pem");
    ASSERT_FALSE(key.empty());
    fakes::UpdateFake fake(dir / "script.json", dir / "log.jsonl");
    ASSERT_NE(fake.port, 0);
    Json script = fakes::updateScript(dir / "k.pem", "");
    script["installer"] = {{"name", "setup.exe"}, {"file", TESS_WINE_STANDIN}};
    fake.write(script);
    Instance in;
    in.extraEnv = {{"TESSARINE_TEST_UPDATE", "1"},
                   {"TESSARINE_UPDATE_MANIFEST", fake.manifestURL()},
                   {"TESSARINE_UPDATE_PUBKEY", key},
                   {"TESS_STANDIN_LOG", programPath(dir / "starts.log")}};
    ASSERT_TRUE(startWith(in, "http://127.0.0.1:9"));
    auto c = in.client();
    c.set_read_timeout(200);
    Json check = in.json(c.Post("/api/update/check", in.window(), "{}", "application/json"));
    EXPECT_EQ(check["update"].value("state", ""), "available") << check;
    for (auto& r : fake.requests()) EXPECT_EQ(r.value("user_agent", ""), "TessarineAI-Windows/" TESS_VERSION);
    Json install = in.json(c.Post("/api/update/install", in.window(), "{}", "application/json"));
    EXPECT_EQ(install, Json({{"ok", true}}));
    EXPECT_EQ(Instance::waitExit(in.pid, 120s), 0) << "the program quits after starting the installer";
    in.pid = -1;
    std::string log;
    EXPECT_TRUE(support::eventually([&] { return !(log = tess::readFile(dir / "starts.log").value_or("")).empty(); }));
    EXPECT_EQ(log, "first\tTessarine-AI-Setup-1.5.0.exe\t/S\t/RELAUNCH=1\n");
    EXPECT_EQ(fake.requestsTo("/files/setup.exe"), 1);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Installation);
    return RUN_ALL_TESTS();
}
