// The webhooks store against loopback sinks that record method, headers and body, inside the binary's
// sealed network (so the test sites count as public and nothing leaves the machine).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/utf8.h"
#include "calendar/webhooks.h"
#include "os/secure.h"
#include "shell/settings.h"
#include "support/eventually.h"
#include "web/webtest.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Timestamp at(const char* s) { return *parseRFC3339(s); }

// A site that answers every path with a fixed answer and keeps each request with its body.
class Sink {
public:
    explicit Sink(const std::string& host = webtest::kSite) : site(host) {
        auto h = [this](const httplib::Request& req, httplib::Response& res) {
            std::string to;
            {
                std::lock_guard lk(mu);
                got.push_back(req);
                if (auto it = redirects.find(req.path); it != redirects.end()) to = it->second;
            }
            if (!to.empty()) {
                res.status = 302;
                res.set_header("Location", to);
                return;
            }
            if (delay.count()) site.nap(delay);
            res.status = status;
            res.set_content(answer, type);
        };
        site.server().Get(".*", h);
        site.server().Post(".*", h);
    }
    std::vector<httplib::Request> requests() {
        std::lock_guard lk(mu);
        return got;
    }
    std::string url(const std::string& path = "/hook") const { return site.url(path); }
    void redirect(const std::string& path, const std::string& to) {
        std::lock_guard lk(mu);
        redirects[path] = to;
    }

    webtest::Site site;
    int status = 200;
    std::string answer = "fine";
    std::string type = "text/plain";
    std::chrono::milliseconds delay{0};

private:
    std::mutex mu;
    std::vector<httplib::Request> got;
    std::map<std::string, std::string> redirects;
};

class Hooks : public ::testing::Test {
protected:
    fs::path dir;
    Timestamp clock = at("2026-03-10T08:15:30+07:00");
    Zone zone = Zone::fixed(7 * 3600);
    HostResolver resolve;  // empty: the system resolver

    void SetUp() override {
        char tmpl[] = "/tmp/hooksXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<Automations> store() {
        AutomationsOptions o;
        o.dataDir = dir.string();
        o.now = [this] { return clock; };
        o.zone = zone;
        o.resolve = resolve;
        o.env = [](const std::string&) { return std::optional<std::string>(); };
        return newAutomations(o);
    }
    // A store whose file holds these records, as an earlier run (or a hand edit) left them.
    std::unique_ptr<Automations> storeWith(const Json& rows) {
        EXPECT_TRUE(saveSecret((dir / "webhooks.json").string(), rows).has_value());
        return store();
    }
    static Webhook hook(const std::string& url, const std::string& method = "GET") {
        Webhook w;
        w.Name = "Sales";
        w.URL = url;
        w.Method = method;
        w.Enabled = true;
        return w;
    }
    // Stores w and runs it once.
    std::pair<bool, std::string> runOnce(Automations& s, Webhook w) {
        auto [stored, problem] = s.Upsert(std::move(w));
        EXPECT_EQ(problem, "");
        return s.Run(Context::background(), stored.ID);
    }
};

TEST_F(Hooks, UpsertCorrectsFieldsAndRefusesOnlyTheAddress) {
    struct Case {
        std::string method, trigger;
        int every;
        std::string daily, wantMethod, wantTrigger;
        int wantEvery;
        std::string wantDaily;
    } cases[] = {
        {"GET", "interval", 5, "07:30", "GET", "interval", 5, "07:30"},
        {"get", "daily", 0, "7:30", "POST", "daily", 60, "09:00"},
        {"", "weekly", -3, "", "POST", "manual", 60, "09:00"},
        {"PUT", "Manual", 1440, "25:99", "POST", "manual", 1440, "25:99"},
        {"POST", "interval", 1, "07:30 ", "POST", "interval", 1, "09:00"},
    };
    auto s = store();
    for (const auto& c : cases) {
        Webhook w = hook("  https://example.test/x  ");
        w.Method = c.method;
        w.Trigger = c.trigger;
        w.EveryMinutes = c.every;
        w.DailyAt = c.daily;
        auto [got, problem] = s->Upsert(w);
        EXPECT_EQ(problem, "") << c.method;
        EXPECT_EQ(got.Method, c.wantMethod) << c.method;
        EXPECT_EQ(got.Trigger, c.wantTrigger) << c.trigger;
        EXPECT_EQ(got.EveryMinutes, c.wantEvery) << c.every;
        EXPECT_EQ(got.DailyAt, c.wantDaily) << c.daily;
        EXPECT_EQ(got.URL, "https://example.test/x");
        EXPECT_FALSE(got.ID.empty());
    }
    for (const char* bad : {"", "example.test/x", "ftp://example.test/", "http://", "https:///path", "mailto:a@b.test",
                            "javascript:alert(1)"}) {
        auto [got, problem] = s->Upsert(hook(bad));
        EXPECT_EQ(problem, "The address must start with https:// or http://") << bad;
    }
    EXPECT_EQ(s->List().size(), std::size(cases));
    updateSettings([](Settings& st) { st.Lang = "th"; });
    EXPECT_EQ(s->Upsert(hook("nope")).second, "ที่อยู่ต้องขึ้นต้นด้วย https:// หรือ http://");
}

TEST_F(Hooks, AnEmptyNameIsTheHostNeverTheWholeAddress) {
    auto s = store();
    for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
             {"https://user:secret@hooks.example.test:8443/t/SECRET?key=abc", "hooks.example.test"},
             {"http://[2001:db8::1]:8080/x?token=1", "2001:db8::1"},
         }) {
        Webhook w = hook(url);
        w.Name = "   ";
        auto [got, problem] = s->Upsert(w);
        ASSERT_EQ(problem, "");
        EXPECT_EQ(got.Name, want);
    }
    Webhook named = hook("https://a.test/");
    named.Name = "  Orders  ";
    EXPECT_EQ(s->Upsert(named).first.Name, "Orders");
}

TEST_F(Hooks, UpsertKeepsPlaceAndLastRunAndDeleteRemovesEveryMatch) {
    Json rows = Json::array();
    rows.push_back(Json{{"id", "a"},
                        {"name", "A"},
                        {"method", "GET"},
                        {"url", "https://a.test/"},
                        {"last_run", "2026-03-09T10:00:00+07:00"},
                        {"last_ok", true},
                        {"last_status", "HTTP 200"},
                        {"last_response", "yes"}});
    rows.push_back(Json{{"id", "b"}, {"name", "B"}, {"url", "https://b.test/"}});
    rows.push_back(Json{{"id", "b"}, {"name", "B2"}, {"url", "https://b2.test/"}});
    auto s = storeWith(rows);

    Webhook changed = hook("https://a2.test/");
    changed.ID = "a";
    changed.Name = "A2";
    auto [got, problem] = s->Upsert(changed);
    ASSERT_EQ(problem, "");
    auto list = s->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ID, "a");
    EXPECT_EQ(list[0].Name, "A2");
    EXPECT_EQ(list[0].URL, "https://a2.test/");
    ASSERT_TRUE(list[0].LastRun);
    EXPECT_EQ(formatRFC3339(*list[0].LastRun), "2026-03-09T10:00:00+07:00");
    EXPECT_TRUE(list[0].LastOK);
    EXPECT_EQ(list[0].LastStatus, "HTTP 200");
    EXPECT_EQ(list[0].LastResponse, "yes");

    Webhook fresh = hook("https://c.test/");
    fresh.ID = "chosen-id";
    ASSERT_EQ(s->Upsert(fresh).second, "");
    EXPECT_EQ(s->List().back().ID, "chosen-id");
    EXPECT_FALSE(s->List().back().LastRun);

    EXPECT_EQ(s->Delete("nothing-like-it"), "");
    EXPECT_EQ(s->List().size(), 4u);
    EXPECT_EQ(s->Delete("b"), "");
    list = s->List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, "a");
    EXPECT_EQ(list[1].ID, "chosen-id");
}

TEST_F(Hooks, TheFileIsProtectedAndReadsBack) {
    std::string secret = "Authorization: Bearer tok-0123456789";
    {
        auto s = store();
        Webhook w = hook("https://hooks.example.test/k/SECRETPATH");
        w.Headers = secret;
        ASSERT_EQ(s->Upsert(w).second, "");
    }
    std::string raw = slurp(dir / "webhooks.json");
    EXPECT_EQ(raw.substr(0, 5), "TSDP1");
    EXPECT_EQ(raw.find("SECRETPATH"), std::string::npos);
    EXPECT_EQ(raw.find("tok-0123456789"), std::string::npos);
    auto again = store();
    ASSERT_EQ(again->List().size(), 1u);
    EXPECT_EQ(again->List()[0].Headers, secret);
    // Fields of a webhook that never ran are left out of its record.
    Json j = toJson(again->List()[0]);
    for (const char* k : {"last_run", "last_ok", "last_status", "last_response"}) EXPECT_FALSE(j.contains(k)) << k;
    EXPECT_EQ(j.size(), 10u);

    // An unreadable file leaves the list empty.
    std::ofstream(dir / "webhooks.json") << "[{\"id\":\"x\"}]";
    EXPECT_TRUE(store()->List().empty());
}

TEST(HookTemplate, FillsEscapesAndRemoves) {
    std::vector<std::pair<std::string, std::string>> v = {
        {"date", "2026-03-10T08:15:30+07:00"}, {"time", "08:15"}, {"webhook", "Say \"hi\" <b>&\\\n"}};
    struct Case {
        std::string tmpl;
        bool json;
        std::string want;
    } cases[] = {
        {R"({"n":"{{webhook}}","t":"{{time}}"})", true, R"({"n":"Say \"hi\" \u003cb\u003e\u0026\\\n","t":"08:15"})"},
        {"name {{webhook}} at {{time}}", false, "name Say \"hi\" <b>&\\\n at 08:15"},
        {"{{date}}{{date}}", false,
         "2026-03-10T08:15:30+07:00"
         "2026-03-10T08:15:30+07:00"},
        {"a{{other}}b{{with_under}}c", false, "abc"},
        {"a{{Date}}b{{x1}}c{{}}d{{ date }}", false, "a{{Date}}b{{x1}}c{{}}d{{ date }}"},
        {"{{{time}}}", false, "{08:15}"},
        {"{{time", false, "{{time"},
    };
    for (const auto& c : cases) EXPECT_EQ(fillTemplate(c.tmpl, v, c.json), c.want) << c.tmpl;
    // The JSON form stays a JSON string for control characters and broken bytes too.
    std::string odd = fillTemplate("\"{{webhook}}\"", {{"webhook", std::string("a\x01\xff\xe2\x80\xa8z")}}, true);
    auto parsed = parseJSON(odd);
    ASSERT_TRUE(parsed) << odd;
    EXPECT_EQ(parsed->get<std::string>(), "a\x01\xef\xbf\xbd\xe2\x80\xa8z");
}

TEST_F(Hooks, BodiesContentTypesAndTheUserAgent) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    auto s = store();
    struct Case {
        std::string method, name, body, wantType, wantBody;
    } cases[] = {
        {"POST", "Sales", "", "application/json; charset=utf-8",
         R"({"date":"2026-03-10T08:15:30+07:00","time":"08:15","webhook":"Sales"})"},
        {"POST", "Say \"hi\"", "  {\"text\": \"{{webhook}} at {{time}}\", \"x\": \"{{nope}}\"}  ",
         "application/json; charset=utf-8", R"({"text": "Say \"hi\" at 08:15", "x": ""})"},
        {"POST", "Say \"hi\"", "[\"{{date}}\"]", "application/json; charset=utf-8", R"(["2026-03-10T08:15:30+07:00"])"},
        {"POST", "Say \"hi\"", "Ran {{webhook}} on {{date}}", "text/plain; charset=utf-8",
         "Ran Say \"hi\" on 2026-03-10T08:15:30+07:00"},
        {"GET", "Sales", "ignored {{date}}", "", ""},
    };
    for (const auto& c : cases) {
        Webhook w = hook(sink.url(), c.method);
        w.Name = c.name;
        w.Body = c.body;
        auto [ok, text] = runOnce(*s, w);
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(text, "HTTP 200\nfine");
        auto got = sink.requests();
        ASSERT_FALSE(got.empty());
        const auto& r = got.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.wantBody) << c.body;
        EXPECT_EQ(r.get_header_value("Content-Type"), c.wantType);
        EXPECT_EQ(r.get_header_value("User-Agent"), "TessarineAI");
        if (c.wantType.find("json") != std::string::npos) {
            EXPECT_TRUE(parseJSON(r.body)) << r.body;
        }
    }
}

TEST_F(Hooks, HeaderLines) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    auto s = store();
    struct Case {
        std::string headers;
        std::vector<std::pair<std::string, std::string>> want;  // name, value ("\x01" = absent)
    } cases[] = {
        {"content-type: text/csv", {{"Content-Type", "text/csv"}}},
        {"user-agent: Mine/1\r\n", {{"User-Agent", "Mine/1"}}},
        {": nameless\nno colon here\n  : blank name\nX-Ok: 1", {{"X-Ok", "1"}, {"Nameless", "\x01"}}},
        {"x-twice: one\nX-TWICE: two", {{"X-Twice", "two"}}},
        {"  Authorization :  Bearer a:b  \r", {{"Authorization", "Bearer a:b"}}},
    };
    for (const auto& c : cases) {
        Webhook w = hook(sink.url(), "POST");
        w.Headers = c.headers;
        auto [ok, text] = runOnce(*s, w);
        ASSERT_TRUE(ok) << text;
        auto all = sink.requests();
        ASSERT_FALSE(all.empty());
        const auto& r = all.back();
        for (const auto& [name, value] : c.want) {
            if (value == "\x01") {
                EXPECT_FALSE(r.has_header(name)) << c.headers;
                continue;
            }
            EXPECT_EQ(r.get_header_value_count(name), 1u) << c.headers;
            EXPECT_EQ(r.get_header_value(name), value) << c.headers;
        }
    }
}

// The user's header lines (a key, a token) go only to the webhook's own site: a redirect on that
// site keeps them, one to another origin (here the same address on another port) carries none of
// them, and a redirect back does not bring them back.
TEST_F(Hooks, HeaderLinesStayWithTheWebhooksOwnSite) {
    Sink site, other;
    ASSERT_TRUE(site.site.up());
    ASSERT_TRUE(other.site.up());
    site.redirect("/same", site.url("/landed"));
    site.redirect("/away", other.url("/landed"));
    site.redirect("/out", other.url("/back"));
    other.redirect("/back", site.url("/home"));
    auto s = store();
    struct Case {
        std::string path;
        Sink* lands;
        std::string landing;
        bool kept;
    } cases[] = {
        {"/same", &site, "/landed", true},
        {"/away", &other, "/landed", false},
        {"/out", &site, "/home", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Webhook w = hook(site.url(c.path), "POST");
        w.Headers = "x-api-key: k1\nAuthorization: Bearer t\nUser-Agent: Mine/1\nX-Token: t2";
        auto [ok, text] = runOnce(*s, w);
        ASSERT_TRUE(ok) << text;
        auto first = site.requests();
        auto firstHop = std::find_if(first.rbegin(), first.rend(), [&](const auto& r) { return r.path == c.path; });
        ASSERT_NE(firstHop, first.rend());
        EXPECT_EQ(firstHop->get_header_value("X-Api-Key"), "k1");
        EXPECT_EQ(firstHop->get_header_value("User-Agent"), "Mine/1");
        auto got = c.lands->requests();
        ASSERT_FALSE(got.empty());
        const auto& r = got.back();
        EXPECT_EQ(r.path, c.landing);
        for (const char* name : {"X-Api-Key", "X-Token", "Authorization"})
            EXPECT_EQ(r.has_header(name), c.kept) << name;
        EXPECT_EQ(r.get_header_value("User-Agent"), c.kept ? "Mine/1" : "TessarineAI");
    }
}

// The head of one request as it arrived on the wire (the test server drops empty header lines).
std::string rawHead(const std::function<void(int port)>& send) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, webtest::kSite.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "";
    std::string head;
    std::thread peer([&] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, size_t(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    });
    send(ntohs(a.sin_port));
    peer.join();
    ::close(fd);
    return head;
}

TEST_F(Hooks, AHeaderWithNothingAfterItsColonGoesOutEmpty) {
    auto s = store();
    std::string head = rawHead([&](int port) {
        Webhook w = hook("http://" + webtest::kSite + ":" + std::to_string(port) + "/", "POST");
        w.Headers = "x-empty:\nX-Kept: 1";
        EXPECT_TRUE(runOnce(*s, w).first);
    });
    EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Kept: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: TessarineAI\r\n"), std::string::npos) << head;
}

TEST_F(Hooks, ALineBreakLeftInAHeaderSendsNothing) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    auto s = store();
    for (const char* headers : {"X-A: one\rX-Injected: two", "X\rA: one", "X-Ok: 1\nX-B: a\r\rb"}) {
        Webhook w = hook(sink.url(), "POST");
        w.Headers = headers;
        auto [ok, text] = runOnce(*s, w);
        EXPECT_FALSE(ok);
        EXPECT_NE(text.find("line break"), std::string::npos) << text;
        EXPECT_EQ(s->List().back().LastStatus, text);
        EXPECT_FALSE(s->List().back().LastOK);
    }
    EXPECT_EQ(sink.site.hits(), 0u);
}

TEST_F(Hooks, AnswersAreCutReadAsTextAndRecorded) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    auto s = store();

    // 300,000 bytes of Thai (3 bytes a character): 200,000 are read, never half a character.
    sink.answer = webtest::repeatTo("ก", 300'000);
    auto [ok, text] = runOnce(*s, hook(sink.url()));
    EXPECT_TRUE(ok);
    std::string body = text.substr(std::string("HTTP 200\n").size());
    EXPECT_EQ(body.size(), 199'998u);
    EXPECT_EQ(body, webtest::repeatTo("ก", 199'998));
    EXPECT_EQ(runeCount(s->List().back().LastResponse), 6000u);

    // TIS-620 bytes become Thai text.
    sink.answer = "\xca\xc7\xd1\xca\xb4\xd5";
    sink.type = "text/plain; charset=tis-620";
    std::tie(ok, text) = runOnce(*s, hook(sink.url()));
    EXPECT_EQ(text, "HTTP 200\nสวัสดี");
    EXPECT_EQ(s->List().back().LastResponse, "สวัสดี");

    // Outside 200-299 the run fails with the status and the answer.
    sink.status = 503;
    sink.answer = "busy\nretry later";
    std::tie(ok, text) = runOnce(*s, hook(sink.url()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "HTTP 503\nbusy\nretry later");
    auto last = s->List().back();
    EXPECT_FALSE(last.LastOK);
    EXPECT_EQ(last.LastStatus, "HTTP 503");
    EXPECT_EQ(last.LastResponse, "busy\nretry later");
    EXPECT_EQ(formatRFC3339(*last.LastRun), "2026-03-10T08:15:30+07:00");

    // An empty answer gives the status alone.
    sink.status = 204;
    sink.answer = "";
    std::tie(ok, text) = runOnce(*s, hook(sink.url()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "HTTP 204");
    EXPECT_FALSE(toJson(s->List().back()).contains("last_response"));
}

TEST_F(Hooks, FailedRunsAndTheirRecords) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    Json rows = Json::array();
    rows.push_back(Json{{"id", "ftp"}, {"name", "F"}, {"method", "GET"}, {"url", "ftp://files.test/x"}});
    rows.push_back(
        Json{{"id", "closed"}, {"name", "C"}, {"method", "GET"}, {"url", webtest::Site(webtest::kSite).base()}});
    rows.push_back(Json{{"id", "slow"}, {"name", "S"}, {"method", "GET"}, {"url", sink.url()}});
    auto s = storeWith(rows);

    EXPECT_EQ(s->Run(Context::background(), "missing"), std::make_pair(false, std::string("not found")));

    auto [ok, text] = s->Run(Context::background(), "ftp");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "The address must start with https:// or http://");
    EXPECT_EQ(s->List()[0].LastStatus, text);
    EXPECT_TRUE(s->List()[0].LastRun);

    std::tie(ok, text) = s->Run(Context::background(), "closed");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("GET"), std::string::npos) << text;
    EXPECT_EQ(s->List()[1].LastStatus, text);

    // A run stopped by its caller is recorded with the cause, and Running shows it while under way.
    sink.delay = 3s;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto fut = std::async(std::launch::async, [&, c = ctx] { return s->Run(c, "slow"); });
    support::eventually([&] { return !sink.requests().empty(); });
    EXPECT_EQ(s->Running(), std::vector<std::string>{"slow"});
    cancel();
    auto r = fut.get();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "stopped before it finished");
    EXPECT_EQ(s->List()[2].LastStatus, "stopped before it finished");
    EXPECT_TRUE(s->Running().empty());
}

TEST_F(Hooks, ADeletedWebhookFinishesUnrecorded) {
    Sink sink;
    ASSERT_TRUE(sink.site.up());
    sink.delay = 300ms;
    auto s = store();
    auto id = s->Upsert(hook(sink.url())).first.ID;
    auto fut = std::async(std::launch::async, [&] { return s->Run(Context::background(), id); });
    support::eventually([&] { return !sink.requests().empty(); });
    EXPECT_EQ(s->Delete(id), "");
    EXPECT_TRUE(fut.get().first);
    EXPECT_TRUE(s->List().empty());
    EXPECT_TRUE(store()->List().empty());
}

// ---- the address guard ----------------------------------------------------------------------------

sockaddr_storage addr(const std::string& ip, int port = 80) {
    sockaddr_storage s{};
    if (ip.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    }
    return s;
}

TEST(HookGuard, AddressReach) {
    struct Case {
        const char* ip;
        Reach want;
    } cases[] = {
        {"198.51.100.2", Reach::Public},
        {"8.8.8.8", Reach::Public},
        {"2001:db8::1", Reach::Public},
        {"10.1.2.3", Reach::Private},
        {"192.168.1.1", Reach::Private},
        {"172.16.0.1", Reach::Private},
        {"100.64.0.1", Reach::Private},
        {"fd00::1", Reach::Private},
        {"::ffff:192.168.0.1", Reach::Private},
        {"127.0.0.1", Reach::Loopback},
        {"127.9.9.9", Reach::Loopback},
        {"0.0.0.0", Reach::Loopback},
        {"::1", Reach::Loopback},
        {"::", Reach::Loopback},
        {"::ffff:127.0.0.1", Reach::Loopback},
        {"169.254.169.254", Reach::LinkLocal},
        {"fe80::1", Reach::LinkLocal},
        {"febf::1", Reach::LinkLocal},
        {"::ffff:169.254.0.1", Reach::LinkLocal},
    };
    for (const auto& c : cases) {
        auto s = addr(c.ip);
        EXPECT_EQ(addressReach(reinterpret_cast<const sockaddr*>(&s)), c.want) << c.ip;
    }
}

TEST(HookGuard, NoAddressMorePrivateThanTheTypedOne) {
    struct Case {
        std::vector<std::string> typed;
        std::string dialled;
        int port;
        bool allowed;
    } cases[] = {
        {{"198.51.100.2"}, "203.0.113.5", 80, true},
        {{"198.51.100.2"}, "192.168.1.10", 80, false},
        {{"198.51.100.2"}, "127.0.0.1", 8080, false},
        {{"198.51.100.2"}, "::ffff:10.0.0.1", 80, false},
        {{"192.168.1.10"}, "192.168.1.10", 80, true},
        {{"192.168.1.10"}, "10.0.0.7", 80, true},
        {{"192.168.1.10"}, "198.51.100.2", 443, true},
        {{"192.168.1.10"}, "127.0.0.1", 80, false},
        {{"127.0.0.1", "::1"}, "::1", 8080, true},
        {{"127.0.0.1"}, "192.168.1.10", 80, true},
        {{"127.0.0.1"}, "169.254.169.254", 80, false},
        {{"169.254.169.254"}, "169.254.169.254", 80, false},
        {{"fe80::1"}, "198.51.100.2", 80, true},  // a link-local host alone counts as none: public only
        {{}, "198.51.100.2", 80, true},
        {{}, "127.0.0.1", 80, false},
        // A name that answered both: its own loopback address, nothing else as private.
        {{"198.51.100.2", "127.0.0.1"}, "127.0.0.1", 80, true},
        {{"198.51.100.2", "127.0.0.1"}, "127.0.0.2", 80, false},
        // The program's own port, whatever the address.
        {{"127.0.0.1"}, "127.0.0.1", 47816, false},
        {{"198.51.100.2"}, "198.51.100.2", 47816, false},
    };
    for (const auto& c : cases) {
        std::vector<sockaddr_storage> typed;
        for (const auto& t : c.typed) typed.push_back(addr(t));
        auto guard = webhookGuard(typed, 47816);
        auto d = addr(c.dialled, c.port);
        EXPECT_EQ(guard(reinterpret_cast<const sockaddr*>(&d)), c.allowed)
            << (c.typed.empty() ? "-" : c.typed[0]) << " -> " << c.dialled << ":" << c.port;
    }
}

TEST_F(Hooks, GuardRefusalsSendNothing) {
    Sink inside("127.0.0.1");  // the user's machine: nothing may arrive here
    Sink site;                 // a "public" site
    ASSERT_TRUE(inside.site.up());
    ASSERT_TRUE(site.site.up());
    site.redirect("/to-inside", inside.url("/stolen"));
    site.redirect("/to-inside-by-name",
                  "http://" + webtest::kLoopName + ":" + std::to_string(inside.site.port()) + "/");
    site.redirect("/to-metadata", "http://169.254.169.254/latest");
    auto s = store();
    s->SetOwnPort(inside.site.port());

    // The program's own port is refused, even typed as it is.
    auto [ok, text] = runOnce(*s, hook(inside.url()));
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("was not sent"), std::string::npos) << text;
    s->SetOwnPort(0);

    struct Case {
        std::string url;
    } cases[] = {
        {site.url("/to-inside")},   {site.url("/to-inside-by-name")},
        {site.url("/to-metadata")}, {"http://169.254.169.254/latest/meta-data"},
        {"http://[fe80::1]:8080/"},
    };
    for (const auto& c : cases) {
        auto [ok2, text2] = runOnce(*s, hook(c.url, "POST"));
        EXPECT_FALSE(ok2) << c.url;
        EXPECT_NE(text2.find("was not sent"), std::string::npos) << c.url << ": " << text2;
        EXPECT_EQ(s->List().back().LastStatus, text2);
    }
    EXPECT_EQ(inside.site.hits(), 0u);

    // A webhook typed at this machine may reach it, and may be sent on to a public site.
    site.redirect("/back-out", site.url("/landed"));
    inside.redirect("/out", site.url("/landed"));
    std::tie(ok, text) = runOnce(*s, hook(inside.url("/out")));
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(inside.site.hits(), 1u);
    EXPECT_EQ(site.requests().back().path, "/landed");
}

TEST_F(Hooks, ANameWhoseAnswerChangesIsJudgedByItsFirstAnswer) {
    Sink inside("127.0.0.1");
    ASSERT_TRUE(inside.site.up());
    std::string byName = "http://" + webtest::kLoopName + ":" + std::to_string(inside.site.port()) + "/";

    // When the run starts the name says "public"; the connection then finds it on loopback.
    resolve = [](const std::string& host) {
        return host == webtest::kLoopName ? std::vector<sockaddr_storage>{addr(webtest::kSite)}
                                          : std::vector<sockaddr_storage>{};
    };
    auto s = store();
    auto [ok, text] = runOnce(*s, hook(byName, "POST"));
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("was not sent"), std::string::npos) << text;
    EXPECT_EQ(inside.site.hits(), 0u);

    // The same name that says "loopback" from the start is the user's own choice.
    resolve = nullptr;
    auto plain = store();
    std::tie(ok, text) = runOnce(*plain, hook(byName, "POST"));
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(inside.site.hits(), 1u);
}

// ---- due webhooks ---------------------------------------------------------------------------------

class HookTicks : public Hooks {
protected:
    Sink sink;
    // Ticks once at `now` over one webhook record and tells whether it ran.
    bool ranAt(const std::string& now, Json rec) {
        clock = at(now.c_str());
        rec["id"] = "h";
        rec["name"] = "H";
        rec["method"] = "GET";
        rec["url"] = sink.url("/tick");
        if (!rec.contains("enabled")) rec["enabled"] = true;
        size_t before = sink.site.hits();
        {
            auto s = storeWith(Json::array({rec}));
            s->Tick(Context::background());
        }  // the store waits for the runs it started
        return sink.site.hits() > before;
    }
};

TEST_F(HookTicks, DailyAndIntervalDueRules) {
    ASSERT_TRUE(sink.site.up());
    struct Case {
        const char* now;
        Json rec;
        bool want;
    } cases[] = {
        {"2026-03-10T08:59:59+07:00", {{"trigger", "daily"}, {"daily_at", "09:00"}}, false},
        {"2026-03-10T09:00:00+07:00", {{"trigger", "daily"}, {"daily_at", "09:00"}}, true},
        {"2026-03-10T09:00:00+07:00",
         {{"trigger", "daily"}, {"daily_at", "09:00"}, {"last_run", "2026-03-09T09:00:05+07:00"}},
         true},
        {"2026-03-10T09:30:00+07:00",
         {{"trigger", "daily"}, {"daily_at", "09:00"}, {"last_run", "2026-03-10T09:00:05+07:00"}},
         false},
        {"2026-03-10T09:30:00+07:00",
         {{"trigger", "daily"}, {"daily_at", "09:00"}, {"last_run", "2026-03-10T02:00:00Z"}},
         false},
        {"2026-03-10T23:59:00+07:00", {{"trigger", "daily"}, {"daily_at", "9:5"}}, true},
        {"2026-03-10T23:59:00+07:00", {{"trigger", "daily"}, {"daily_at", "25:00"}}, false},
        {"2026-03-10T23:59:00+07:00", {{"trigger", "daily"}, {"daily_at", "soon"}}, false},
        {"2026-03-10T09:00:00+07:00", {{"trigger", "interval"}, {"every_minutes", 5}}, true},
        {"2026-03-10T09:04:59+07:00",
         {{"trigger", "interval"}, {"every_minutes", 5}, {"last_run", "2026-03-10T09:00:00+07:00"}},
         false},
        {"2026-03-10T09:05:00+07:00",
         {{"trigger", "interval"}, {"every_minutes", 5}, {"last_run", "2026-03-10T09:00:00+07:00"}},
         true},
        {"2026-03-10T09:01:00+07:00",
         {{"trigger", "interval"}, {"every_minutes", -4}, {"last_run", "2026-03-10T09:00:00+07:00"}},
         true},
        {"2026-03-10T09:00:59+07:00",
         {{"trigger", "interval"}, {"every_minutes", 0}, {"last_run", "2026-03-10T09:00:00+07:00"}},
         false},
        {"2026-03-10T09:00:00+07:00", {{"trigger", "manual"}}, false},
        {"2026-03-10T09:00:00+07:00", {{"trigger", "interval"}, {"enabled", false}}, false},
        {"2026-03-10T09:00:00+07:00", {{"trigger", "daily"}, {"daily_at", "09:00"}, {"enabled", false}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ranAt(c.now, c.rec), c.want) << c.now << " " << c.rec.dump();
}

TEST_F(HookTicks, DailyTimesFollowTheLocalZoneOnADstDay) {
    ASSERT_TRUE(sink.site.up());
    zone = *Zone::load("Europe/Berlin");
    Json daily = {{"trigger", "daily"}, {"daily_at", "09:00"}};
    // 29 March 2026: clocks go from 02:00 to 03:00; 09:00 is 07:00 UTC that day, 08:00 UTC the day before.
    EXPECT_FALSE(ranAt("2026-03-29T06:59:00Z", daily));
    EXPECT_TRUE(ranAt("2026-03-29T07:00:00Z", daily));
    EXPECT_FALSE(ranAt("2026-03-28T07:59:00Z", daily));
    EXPECT_TRUE(ranAt("2026-03-28T08:00:00Z", daily));
}

TEST_F(HookTicks, ATickSkipsWhatRunsAndAWindowRunStillRuns) {
    ASSERT_TRUE(sink.site.up());
    sink.delay = 400ms;
    Json rec = {
        {"id", "h"},          {"name", "H"},    {"method", "GET"}, {"url", sink.url("/tick")}, {"trigger", "interval"},
        {"every_minutes", 1}, {"enabled", true}};
    auto s = storeWith(Json::array({rec}));
    s->Tick(Context::background());
    s->Tick(Context::background());  // still running: not started twice
    EXPECT_EQ(s->Running(), std::vector<std::string>{"h"});
    support::eventually([&] { return !sink.requests().empty(); });
    // The window does not look at running.
    auto [ok, text] = s->Run(Context::background(), "h");
    EXPECT_TRUE(ok) << text;
    s.reset();
    EXPECT_EQ(sink.site.hits(), 2u);
    // The finished run is due again only after its minute.
    auto again = store();
    ASSERT_TRUE(again->List()[0].LastRun);
    EXPECT_EQ(formatRFC3339(*again->List()[0].LastRun), formatRFC3339(clock));
}

TEST_F(HookTicks, ADisabledWebhookStillRunsFromTheWindow) {
    ASSERT_TRUE(sink.site.up());
    Json rec = {
        {"id", "h"},       {"name", "H"}, {"method", "GET"}, {"url", sink.url("/tick")}, {"trigger", "interval"},
        {"enabled", false}};
    auto s = storeWith(Json::array({rec}));
    s->Tick(Context::background());
    EXPECT_TRUE(s->Running().empty());
    EXPECT_TRUE(s->Run(Context::background(), "h").first);
    EXPECT_EQ(sink.site.hits(), 1u);
}

}  // namespace
}  // namespace tess
