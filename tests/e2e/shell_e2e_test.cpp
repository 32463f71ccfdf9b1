/*
 * Runs the built program as a separate process and checks its outer shell: how it starts and ends,
 * who may talk to it, and the plain routes behind that door. Instance gives each test a directory
 * of its own; files, settings and environment variables must be put there before start(). After
 * start() it holds the port, secret, token and pid that the requests and checks use, while run()
 * starts a further copy and gives its exit code. Most tests then compare two sides, the answer
 * over HTTP and what is left on disk, such as "instance.json", which must be gone after an orderly
 * end.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "instance.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// The headers that the table below expects on its answers, refusals and missing pages included.
const char* const securityHeaders[] = {"X-Content-Type-Options", "Cache-Control", "Referrer-Policy", "X-Frame-Options",
                                       "Content-Security-Policy"};

}  // namespace

// Given together with --quit, --version wins: it prints, exits with 0 and does not even create the
// data directory.
TEST(Startup, VersionPrintsAndTouchesNothing) {
    Instance in;
    auto out = in.tmp / "out.txt";
    EXPECT_EQ(in.run({"--version", "--quit"}, 10s, out), 0);
    // The whole output is the one line that scripts read, in every flavour.
    EXPECT_EQ(tess::readFile(out).value(), "1.4.0 202612071429\n");
    // The default "?" tells a missing file from an empty one: only an error output that was
    // captured and is empty passes.
    EXPECT_EQ(tess::readFile(out + ".err").value_or("?"), "");
    EXPECT_FALSE(in.exists(in.data()));
}

// libcurl and the libraries it brings are loaded at the first request, not with the program: they
// were over a third of the time to start.
TEST(Startup, TheHTTPClientLibraryIsNotLoadedWithTheProgram) {
    Instance in;
    // With this variable the dynamic loader of glibc writes each library it looks for to the error
    // output, which run() keeps in "out.txt.err".
    in.extraEnv["LD_DEBUG"] = "libs";
    auto out = in.tmp / "out.txt";
    EXPECT_EQ(in.run({"--version"}, 10s, out), 0);
    auto loaded = tess::readFile(out + ".err").value_or("");
    // This guards the check after it: without a listing, the absence of libcurl would prove
    // nothing.
    EXPECT_NE(loaded.find("libre2"), std::string::npos) << "the loader's list is there";
    EXPECT_EQ(loaded.find("libcurl"), std::string::npos);
}

// Follows one instance through its life: the file it writes, a second start that only wakes it,
// and --quit, which ends it.
TEST(Startup, InstanceFileSecondStartAndQuit) {
    Instance in;
    ASSERT_TRUE(in.start());
    tess::Json inst;
    ASSERT_TRUE(tess::loadJSON(in.data() + "/instance.json", inst));
    // The eight characters are the opening brace, the quoted name and the colon, so "port" has to
    // be the first key in the file, ahead of "pid" and "token".
    EXPECT_EQ(tess::encodeJSON(inst).substr(0, 8), "{\"port\":");
    EXPECT_EQ(inst["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(inst["pid"].get<int>(), in.pid);
    EXPECT_EQ(in.port, 47816);  // alone in its namespace, it gets the usual port
    // The launch address carries the secret; whoever opens it gets the cookie, as the front door
    // table shows.
    EXPECT_EQ(in.launch, "http://127.0.0.1:47816/launch?k=" + in.secret);
    EXPECT_EQ(in.secret.size(), 43u);

    // A second start reopens the window (it writes the URL file again) and ends at once.
    ::unlink(in.urlFile().c_str());
    EXPECT_EQ(in.run({"/some/file.txt"}), 0);
    // The window is opened on a task of its own after the answer, so the file comes a moment later.
    support::eventually([&] { return in.exists(in.urlFile()); });
    EXPECT_TRUE(in.exists(in.urlFile()));
    // With no time to wait, -1 means that the process has not ended.
    EXPECT_EQ(Instance::waitExit(in.pid, 0ms), -1) << "the first instance still serves";

    // --quit ends it; the instance file goes away.
    EXPECT_EQ(in.run({"--quit"}, 30s), 0);
    // The --quit copy and the running instance are two processes, so the exit of each is checked
    // on its own.
    EXPECT_EQ(Instance::waitExit(in.pid, 30s), 0);
    EXPECT_FALSE(in.exists(in.data() + "/instance.json"));
    // With nothing running, --quit ends at once.
    EXPECT_EQ(in.run({"--quit"}, 5s), 0);
}

// Takes the usual port before the program starts, which must then settle on another one and name
// that one in its launch address.
TEST(Startup, TakenPortGivesAFreeOne) {
    httplib::Server squatter;
    ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", 47816));
    // Listening blocks, so it needs a thread. stop() below makes it return, and so has to come
    // before join().
    std::thread t([&] { squatter.listen_after_bind(); });
    Instance in;
    ASSERT_TRUE(in.start());
    EXPECT_NE(in.port, 47816);
    EXPECT_NE(in.launch.find(":" + std::to_string(in.port) + "/launch"), std::string::npos);
    squatter.stop();
    t.join();
}

// An instance file may outlive its program, and another program may then get the port. An answer
// with status 200 is not enough to count as a running instance; taken as one, it would make this
// start end without a window.
TEST(Startup, StaleInstanceFileOfAForeignProgramIsNotAnInstance) {
    // Something else answers 200 on the recorded port: the start must go on.
    httplib::Server foreign;
    // Answers a POST on any path with 200 and a text that is not the program's own.
    foreign.Post(R"(/.*)",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    int fport = foreign.bind_to_any_port("127.0.0.1");
    std::thread t([&] { foreign.listen_after_bind(); });
    Instance in;
    tess::makeDirs(in.data(), 0700);
    // The file must be complete before the start reads it; the temporary stream closes it at the
    // end of this statement.
    std::ofstream(in.data() + "/instance.json") << R"({"port":)" << fport << R"(,"token":"x","pid":1})";
    ASSERT_TRUE(in.start());
    EXPECT_NE(in.port, fport);
    foreign.stop();
    t.join();
}

// One request and the answer expected for it. The headers are a multimap because some cases send a
// name twice. Equal names keep the order in which they are written, and "Host" sorts before
// "host", so the right value goes first in the case with the other spelling.
struct DoorCase {
    const char* name;
    std::string method, path;
    std::multimap<std::string, std::string> headers;  // "$host", "$secret", "$token", "$port" are filled in
    int status;
    std::string body;  // "" = not checked
};

// One running instance answers all the cases in turn, so no case may stop it: the two that ask it
// to quit use the wrong method or a wrong token. The checks are layered, which is why a bad Host
// is refused even with the right cookie, while a wrong method or path behind the door gives 405 or
// 404 instead of 403.
TEST(FrontDoor, Table) {
    Instance in;
    ASSERT_TRUE(in.start());
    std::vector<DoorCase> cases = {
        {"no port in Host", "GET", "/api/state", {{"Host", "127.0.0.1"}, {"Cookie", "$secret"}}, 403, "forbidden\n"},
        {"LOCALHOST", "GET", "/api/state", {{"Host", "LOCALHOST:$port"}, {"Cookie", "$secret"}}, 403, "forbidden\n"},
        {"IPv6 host", "GET", "/api/state", {{"Host", "[::1]:$port"}, {"Cookie", "$secret"}}, 403, "forbidden\n"},
        {"port and a digit more",
         "GET",
         "/api/state",
         {{"Host", "127.0.0.1:$port0"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"port and a slash",
         "GET",
         "/api/state",
         {{"Host", "localhost:$port/"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"Origin port and a digit more",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Origin", "http://127.0.0.1:$port0"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"localhost ok",
         "GET",
         "/api/beat",
         {{"Host", "localhost:$port"}, {"Cookie", "$secret"}},
         405,
         "method not allowed\n"},
        {"Origin null",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Origin", "null"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"Origin other port",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Origin", "http://127.0.0.1:1"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"own Origin",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Origin", "http://localhost:$port"}, {"Cookie", "$secret"}},
         200,
         ""},
        {"cross-site fetch",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Sec-Fetch-Site", "cross-site"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"same-site fetch",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Sec-Fetch-Site", "same-site"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"same-origin fetch",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", "$secret"}},
         200,
         ""},
        {"launch without k", "GET", "/launch", {{"Host", "$host"}}, 403, "forbidden\n"},
        {"launch wrong k", "GET", "/launch?k=nope", {{"Host", "$host"}}, 403, "forbidden\n"},
        {"launch right k", "GET", "/launch?k=$rawsecret", {{"Host", "$host"}}, 302, ""},
        {"launch right k again", "POST", "/launch?k=$rawsecret", {{"Host", "$host"}}, 302, ""},
        {"quit by GET", "GET", "/_quit", {{"Host", "$host"}, {"X-Instance-Token", "$token"}}, 403, "forbidden\n"},
        {"quit wrong token", "POST", "/_quit", {{"Host", "$host"}, {"X-Instance-Token", "x"}}, 403, "forbidden\n"},
        {"reopen right token", "POST", "/_reopen", {{"Host", "$host"}, {"X-Instance-Token", "$token"}}, 200, "ok"},
        {"state without cookie", "GET", "/api/state", {{"Host", "$host"}}, 403, "forbidden\n"},
        {"page without cookie", "GET", "/", {{"Host", "$host"}}, 403, ""},
        {"wrong cookie", "GET", "/api/state", {{"Host", "$host"}, {"Cookie", "tessarine=abc"}}, 403, "forbidden\n"},
        {"second cookie of the name does not count",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Cookie", "tessarine=abc; tessarine=$rawsecret"}},
         403,
         "forbidden\n"},
        {"cookie among others",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Cookie", "a=1; tessarine=$rawsecret; b=2"}},
         200,
         ""},
        {"PUT on an api path",
         "PUT",
         "/api/state",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         405,
         "method not allowed\n"},
        {"HEAD on an api path", "HEAD", "/api/state", {{"Host", "$host"}, {"Cookie", "$secret"}}, 405, ""},
        {"unknown api path",
         "GET",
         "/api/nothing",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         404,
         "404 page not found\n"},
        {"trailing slash",
         "GET",
         "/api/state/",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         404,
         "404 page not found\n"},
        {"letter case counts",
         "GET",
         "/api/State",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         404,
         "404 page not found\n"},
        {"GET on a POST-only route",
         "GET",
         "/api/settings",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         405,
         "method not allowed\n"},
        {"DELETE reaches an any-method route",
         "DELETE",
         "/api/memory",
         {{"Host", "$host"}, {"Cookie", "$secret"}},
         200,
         ""},
        {"script", "GET", "/app.js", {{"Host", "$host"}, {"Cookie", "$secret"}}, 200, ""},
        {"missing file", "GET", "/nope.js", {{"Host", "$host"}, {"Cookie", "$secret"}}, 404, "404 page not found\n"},
        // A header sent twice is refused, whichever of the values is the wrong one.
        {"two right Hosts",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Host", "$host"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"a foreign second Host",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Host", "evil.example:$port"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"second Host in other case",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"host", "evil.example"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"two own Origins",
         "GET",
         "/api/state",
         {{"Host", "$host"},
          {"Origin", "http://127.0.0.1:$port"},
          {"Origin", "http://127.0.0.1:$port"},
          {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"a foreign second Origin",
         "POST",
         "/api/beat",
         {{"Host", "$host"},
          {"Origin", "http://127.0.0.1:$port"},
          {"Origin", "https://evil.example"},
          {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"two same-origin fetches",
         "GET",
         "/api/state",
         {{"Host", "$host"},
          {"Sec-Fetch-Site", "same-origin"},
          {"Sec-Fetch-Site", "same-origin"},
          {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"a cross-site second fetch",
         "GET",
         "/api/state",
         {{"Host", "$host"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}, {"Cookie", "$secret"}},
         403,
         "forbidden\n"},
        {"twice on the launch path",
         "GET",
         "/launch?k=$rawsecret",
         {{"Host", "$host"}, {"Host", "evil.example"}},
         403,
         "forbidden\n"},
        {"twice on a control path",
         "POST",
         "/_reopen",
         {{"Host", "$host"}, {"X-Instance-Token", "$token"}, {"Origin", "http://127.0.0.1:$port"}, {"Origin", "null"}},
         403,
         "forbidden\n"},
    };
    auto fill = [&](std::string s) {
        auto rep = [&](const std::string& from, const std::string& to) {
            // Searches from the beginning until nothing is found, so a replacement must not
            // contain its own placeholder, or the loop would not end.
            for (size_t i; (i = s.find(from)) != std::string::npos;) s.replace(i, from.size(), to);
        };
        rep("$rawsecret", in.secret);
        // "$secret" is the whole cookie, name and value; "$rawsecret" is the value alone, for the
        // launch address and for cookies put together by hand.
        rep("$secret", "tessarine=" + in.secret);
        rep("$host", in.host());
        rep("$token", in.token);
        rep("$port", std::to_string(in.port));
        return s;
    };
    for (auto& c : cases) {
        httplib::Headers h;
        // httplib's headers are a multimap too, so emplace keeps a repeated name where an
        // assignment would lose it.
        for (auto& [k, v] : c.headers) h.emplace(k, fill(v));
        httplib::Request req;
        req.method = c.method;
        req.path = fill(c.path);
        req.headers = h;
        // A new client for each case, so nothing from an earlier connection can affect the answer.
        auto cl = in.client();
        auto r = cl.send(req);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body) << c.name;
        }
        for (auto name : securityHeaders) EXPECT_TRUE(r->has_header(name)) << c.name << ": " << name;
        // The right key leads to "/" and sets the cookie, so the secret does not stay in the
        // address of the page. HttpOnly keeps it from scripts, and SameSite=Strict from requests
        // that other sites start. The second launch case shows that the key can be used again.
        if (c.status == 302) {
            EXPECT_EQ(r->get_header_value("Location"), "/") << c.name;
            EXPECT_EQ(r->get_header_value("Set-Cookie"),
                      "tessarine=" + in.secret + "; Path=/; HttpOnly; SameSite=Strict");
        }
    }
    // Without the cookie the page is refused with 403 as well, but as a readable page that tells
    // the user what to do, not as the bare "forbidden" of the API.
    auto page = in.client().Get("/", {{"Host", in.host()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("Open the app from the Start menu."), std::string::npos);
    auto js = in.get("/app.js");
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // Sent as they are, also to a browser that accepts compressed replies.
    auto headers = in.window();
    headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
    for (const char* path : {"/more.js", "/app.css", "/"}) {
        auto r = in.client().Get(path, headers);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_FALSE(r->has_header("Content-Encoding")) << path;
        // The announced length equals the bytes received, so the body was sent whole and unpacked.
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size())) << path;
    }
    EXPECT_EQ(in.get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto st = in.get("/api/state");
    EXPECT_EQ(st->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(st->body.back(), '\n');
}

// The cases build on each other: all go to one instance, and a value that is refused leaves the
// one an earlier case set. Moving a case can change what the later ones expect.
TEST(ShellRoutes, SettingsValidation) {
    Instance in;
    ASSERT_TRUE(in.start());
    struct Case {
        std::string body;
        std::string key;
        tess::Json expect;
    };
    // "EN" is not a language, so "th" stays, but the key "LANG" is matched whatever its case.
    // "7:05" is taken, then "24:00", "7:5" and "" each leave it. An address is trimmed and needs
    // http in front, though an empty one is allowed and clears the field. One value of the wrong
    // type does not stop the others in the same body, and "briefing_last" cannot be set from here.
    // An empty body and "null" change nothing and are still answered with ok.
    std::vector<Case> cases = {
        {R"({"lang":"EN"})", "lang", "th"},
        {R"({"LANG":"en"})", "lang", "en"},
        {R"({"briefing_at":"7:05"})", "briefing_at", "7:05"},
        {R"({"briefing_at":"24:00"})", "briefing_at", "7:05"},
        {R"({"briefing_at":"7:5"})", "briefing_at", "7:05"},
        {R"({"briefing_at":""})", "briefing_at", "7:05"},
        {R"({"ollama_url":"  http://127.0.0.1:9999 "})", "ollama_url", "http://127.0.0.1:9999"},
        {R"({"ollama_url":"localhost:11434"})", "ollama_url", "http://127.0.0.1:9999"},
        {R"({"ollama_url":"ftp://x"})", "ollama_url", "http://127.0.0.1:9999"},
        {R"({"ollama_url":""})", "ollama_url", ""},
        {R"({"auto_update":"false"})", "auto_update", false},
        {R"({"auto_update":true,"ai_learns":1})", "auto_update", true},
        {R"({"ai_learns":1})", "ai_learns", true},
        {R"({"briefing_last":"2026-01-01"})", "briefing_last", ""},
        {R"({"assistant_model":""})", "assistant_model", ""},
        {"", "lang", "en"},
        {"null", "lang", "en"},
    };
    for (auto& c : cases) {
        auto r = in.json(in.post("/api/settings", c.body));
        ASSERT_TRUE(r.is_object()) << c.body;
        EXPECT_EQ(r["ok"], true) << c.body;
        EXPECT_EQ(r["settings"][c.key], c.expect) << c.body;
        // The count stays at 12, so a key such as "LANG" is not added as a setting of its own.
        EXPECT_EQ(r["settings"].size(), 12u);
    }
    // Valid JSON that is not an object is refused in the same way as broken JSON.
    for (auto bad : {"[1]", "{broken", "5"}) {
        auto r = in.json(in.post("/api/settings", bad));
        EXPECT_EQ(r, (tess::Json{{"ok", false}, {"message", "bad request"}})) << bad;
    }
    // Three megabytes are over what the route reads. The JSON itself is well formed, so it is the
    // size that gets it refused.
    std::string huge = R"({"lang":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(in.json(in.post("/api/settings", huge))["message"], "bad request");
    // The file and the state route must agree, and neither the refused bodies nor the huge one may
    // have touched the language.
    auto saved = tess::parseJSON(tess::readFile(in.data() + "/settings.json").value());
    EXPECT_EQ((*saved)["lang"], "en");
    EXPECT_EQ(in.json(in.get("/api/state"))["settings"]["lang"], "en");
}

TEST(ShellRoutes, OpenHandsSafeAddressesToTheOpener) {
    Instance in;
    // A fake xdg-open first on PATH records what it was given, one argument per line.
    auto bin = in.tmp / "bin";
    tess::makeDirs(bin, 0700);
    auto log = in.tmp / "open.log";
    // The script appends, so the addresses of several calls collect in one log.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << log << "; done\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    in.extraEnv["PATH"] = bin + ":/usr/bin:/bin";
    ASSERT_TRUE(in.start());
    struct Case {
        std::string url;
        bool ok;
    };
    // Four web, mail and phone addresses pass. A script, a local file, an empty text and plain
    // words must be refused before the opener is run.
    std::vector<Case> cases = {
        {"https://example.com/a?b=1", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+6621234567", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    for (auto& c : cases) {
        auto r = in.json(in.post("/api/open", tess::encodeJSON(tess::Json{{"url", c.url}})));
        EXPECT_EQ(r["ok"], c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(r["message"], "bad address") << c.url;
        }
    }
    EXPECT_EQ(in.json(in.post("/api/open", ""))["message"], "bad address");
    std::string got;
    // The opener runs on its own, and its line may come after the answer. This waits up to two
    // seconds, 100 times 20 ms, for four lines, one for each address that passes.
    for (int i = 0; i < 100; i++) {
        got = tess::readFile(log).value_or("");
        if (std::count(got.begin(), got.end(), '\n') >= 4) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(got.find("https://example.com/a?b=1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("http://example.com\n"), std::string::npos) << got;
    EXPECT_NE(got.find("mailto:someone@example.com\n"), std::string::npos) << got;
    // Checked after the wait, when a line from a wrongly accepted address has had time to arrive.
    EXPECT_EQ(got.find("javascript"), std::string::npos) << got;
}

// A goodbye from the window does not end the program at once: the quit request after it is still
// answered. That answer comes before the process ends, so the exit is waited for.
TEST(ShellRoutes, QuitRouteAndGoodbye) {
    Instance in;
    ASSERT_TRUE(in.start());
    EXPECT_EQ(in.json(in.post("/api/beat")), (tess::Json{{"ok", true}}));
    EXPECT_EQ(in.json(in.post("/api/bye")), (tess::Json{{"ok", true}}));
    EXPECT_EQ(in.json(in.post("/api/quit")), (tess::Json{{"ok", true}}));
    EXPECT_EQ(Instance::waitExit(in.pid, 10s), 0);
    EXPECT_FALSE(in.exists(in.data() + "/instance.json"));
}

TEST(StateRoute, HasEveryKey) {
    Instance in;
    ASSERT_TRUE(in.start());
    auto s = in.json(in.get("/api/state"));
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The whole list is compared, order included, so a key added to the state has to be added here
    // too.
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "build", "clinic", "default_model", "docs_dir", "links",
                                              "ollama", "platform", "settings", "update", "version"}));
    EXPECT_EQ(s["version"], "1.4.0");
    EXPECT_EQ(s["build"], "202612071429");
    EXPECT_EQ(s["platform"], "windows");
    EXPECT_EQ(s["docs_dir"], in.tmp / "docs");
    // With no routine running and no meeting ahead the keys are still there, as an empty list and
    // a null, so the page can read them without asking whether they exist.
    EXPECT_EQ(s["links"]["routines_running"], tess::Json::array());
    EXPECT_TRUE(s["links"]["next_meeting"].is_null());
}

TEST(Startup, NoPortAtAllShowsTheBoxAndExitsOne) {
    Instance in;
    // The loader puts this library in front of the others, so its functions replace those of the
    // same name; the port test in this process is not affected, only the program started here.
    in.extraEnv["LD_PRELOAD"] = TESS_FAILBIND;
    auto out = in.tmp / "out.txt";
    EXPECT_EQ(in.run({}, 20s, out), 1);
    auto err = tess::readFile(out + ".err").value_or("");
    // Comparing with position 0 means that the message must open the error output and not just
    // occur in it.
    EXPECT_EQ(err.rfind("Tessarine AI cannot start: ", 0), 0u) << err;
    EXPECT_FALSE(in.exists(in.data() + "/instance.json"));
}

// A body the route (or the front door) never reads must not be taken for the next request on a
// kept-alive connection.
TEST(FrontDoor, UnreadBodiesDoNotSpoilTheNextRequest) {
    Instance in;
    ASSERT_TRUE(in.start());
    auto c = in.client();
    c.set_keep_alive(true);
    std::string body = R"({"x":")" + std::string(5000, 'a') + "\"}";
    struct Step {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    auto window = in.window();
    // The steps cover different ways to answer: a route that ignores the body, a refusal at the
    // door, a missing file, and a route that does read it.
    std::vector<Step> steps = {
        {"/api/beat", window, 200},                  // the route ignores its body
        {"/api/state", {{"Host", in.host()}}, 403},  // refused before the body is read
        {"/nothing.js", window, 404},                // a file answer
        {"/api/settings", window, 200},
    };
    for (auto& s : steps) {
        auto r = c.Post(s.path.c_str(), s.headers, body, "application/json");
        ASSERT_TRUE(r) << s.path;
        EXPECT_EQ(r->status, s.status) << s.path;
        // This request is the real check: it has no body and the right headers, so anything but
        // 200 means that the step before it left something behind.
        auto next = c.Get("/api/state", window);
        ASSERT_TRUE(next) << "after " << s.path;
        EXPECT_EQ(next->status, 200) << "after " << s.path;
    }
}
