// The agent's web tools end to end inside the sealed network: a scripted planner (the fake Ollama
// behind the real engine) searches, reads a result page and saves the PDF that page links to; and
// the tools' refusals when web use is switched off or the address is this machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "assistant/agent.h"
#include "assistant/agent_more.h"
#include "assistant/ollama.h"
#include "base/json.h"
#include "base/utf8.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "web/websearch.h"
#include "webtest.h"
#include "fakes/fake_process.h"

extern char** environ;

using tess::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using webtest::Site;
using Pair = std::pair<std::string, std::string>;

namespace {

// The fake Ollama on 127.0.0.1 inside the sealed network, with its script written before it starts.
struct FakeOllama {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;

    explicit FakeOllama(const Json& script) {
        std::ofstream(dir / "script.json") << tess::encodeJSON(script);
        port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir / "script.json"}, pid);
    }
    ~FakeOllama() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The user messages of the requests of one role, in order of arrival.
    std::vector<std::string> users(const std::string& role) const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/_fake/requests");
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& rec : tess::parseJSON(r->body).value_or(Json::array())) {
            if (rec.value("path", "") != "/api/chat" || rec.value("role", "") != role) continue;
            std::string user;
            for (const auto& m : rec.at("body").value("messages", Json::array()))
                if (m.value("role", "") == "user") user = m.value("content", "");
            out.push_back(user);
        }
        return out;
    }
};

// A temporary data and documents folder, English texts and the result pages on fixture engines.
class AgentWeb : public ::testing::Test {
protected:
    TempDir tmp;
    Site ddg{webtest::kSite2}, bing{webtest::kSite2};
    std::vector<Pair> steps;  // icon, text

    void SetUp() override {
        ASSERT_TRUE(ddg.up() && bing.up());
        ddg.page("/html/", webtest::fixture("agent_ddg.html"));
        bing.page("/search", webtest::fixture("agent_bing.html"));
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("TESSARINE_DOCS_DIR", docs().c_str(), 1);
        tess::resetSettingsForTest();
        tess::updateSettings([](tess::Settings& s) { s.Lang = "en"; });
        tess::setSearchEndpoints({ddg.base(), bing.base()});
    }
    void TearDown() override {
        tess::setSearchEndpoints({});
        tess::resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("TESSARINE_DOCS_DIR");
    }
    std::string docs() const { return tmp / "docs"; }
    std::vector<std::string> docsFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(docs(), ec)) out.push_back(e.path().filename());
        return out;
    }
    tess::Agent agent() {
        tess::Agent a;
        a.onStep = [this](const std::string& icon, const std::string& text) { steps.emplace_back(icon, text); };
        return a;
    }
};

Json call(const std::string& tool, const std::string& key, const std::string& value) {
    return {{"calls", Json::array({{{"tool", tool}, {key, value}}})}, {"final", false}};
}

// The fixture site's pages sit on port 8080 because the result-page fixtures name them.
const std::string kPages = "http://" + webtest::kSite + ":8080";
const std::string kGuide = kPages + "/guide/setup.html";
const std::string kPdf = kPages + "/guide/files/manual.pdf";

TEST_F(AgentWeb, SearchReadAndSaveTheLinkedPdf) {
    Site pages(webtest::kSite, 8080);
    ASSERT_TRUE(pages.up()) << "port 8080 is taken inside the sealed network";
    pages.page("/guide/setup.html", webtest::fixture("agent_guide.html"));
    pages.page("/other.html", "<p>Other notes, short.</p>");
    pages.page("/news.html", "<p>News, short.</p>");
    const std::string pdf = webtest::fixture("manual.pdf");
    ASSERT_EQ(pdf.size(), 596u);
    pages.page("/guide/files/manual.pdf", pdf, "application/pdf");

    // Each plan follows from the results the one before it left; the fourth request ends the planning.
    auto plan = [](const Json& reply, const std::string& after) {
        Json r = {{"role", "planner"}, {"reply", tess::encodeJSON(reply)}, {"times", 1}};
        if (!after.empty()) r["user_contains"] = after;
        return r;
    };
    Json rules = Json::array({plan(call("save_from_web", "url", kPdf), "### read_web"),
                              plan(call("read_web", "url", kGuide), "### web_search"),
                              plan(call("web_search", "query", "tessarine setup"), "")});
    FakeOllama fake(Json{{"rules", rules}});
    ASSERT_GT(fake.port, 0) << "the fake Ollama did not start";
    tess::updateSettings([&](tess::Settings& s) { s.OllamaURL = fake.base(); });
    auto engine = tess::makeEngine(tess::Context::background());
    ASSERT_TRUE(engine) << engine.error().text;

    tess::Agent a = agent();
    a.engine = *engine;
    tess::Reply r = a.Run(tess::Context::background(), "Find the Tessarine setup guide and keep its manual.", {}, {});
    ASSERT_TRUE(r.ok()) << r.err->text;

    auto plans = fake.users("planner");
    ASSERT_EQ(plans.size(), 4u);
    EXPECT_THAT(plans[0], Not(HasSubstr("Results so far")));

    // The page's text as the reader gives it: the title too, the script and the navigation gone.
    const std::string text = "Tessarine Setup Guide Setting up Tessarine This guide walks through";
    // The ad and the second engine's copy of the guide are gone; only the guide's page gave a passage.
    const std::string searched =
        "\nResults so far:\n### web_search “tessarine setup”\n[1] The Tessarine Setup Guide — " + kGuide +
        "\nStep by step setup & a manual to keep.\n" + text;
    const std::string others = "\n\n[2] Other notes — " + kPages +
                               "/other.html\nShort notes on other things.\n\n"
                               "[3] Tessarine news — " +
                               kPages + "/news.html\nWhat changed this month.";
    const std::string read = "\n\n### read_web “" + kGuide + "”\n[4] " + kGuide + "\n" + text;
    // Navigation and footer documents are listed too, in page order, against the page's own folder.
    const std::string linked =
        "\nDocuments linked from this page (save one with save_from_web):\n"
        "- Brochure — " +
        kPages +
        "/guide/files/nav-brochure.pdf\n"
        "- Setup manual (PDF) — " +
        kPdf +
        "\n"
        "- Terms (PDF) — " +
        kPages + "/legal/terms.pdf";
    const std::string saved = "\n\n### save_from_web “" + kPdf +
                              "”\nDONE: downloaded “manual.pdf” (596 bytes) into the folder " + docs() +
                              ". To read it: read_file {\"name\": \"manual.pdf\"}.\n";
    const std::vector<std::string> pieces = {searched, others, read, linked, saved};
    // The second, third and fourth planner requests carry the first n pieces, in order, and no later block.
    const std::pair<size_t, std::string> wants[] = {{2, "### read_web"}, {4, "### save_from_web"}, {5, ""}};
    for (size_t i = 0; i < 3; i++) {
        const std::string& user = plans[i + 1];
        size_t at = 0;
        for (size_t k = 0; k < wants[i].first; k++) {
            size_t found = user.find(pieces[k], at);
            EXPECT_NE(found, std::string::npos) << "planner request " << i + 2 << " lacks, after " << at << ":\n"
                                                << pieces[k] << "\n--- in ---\n"
                                                << user;
            if (found != std::string::npos) at = found + pieces[k].size();
        }
        if (!wants[i].second.empty()) {
            EXPECT_THAT(user, Not(HasSubstr(wants[i].second)));
        }
        for (const char* never : {"Fast", "the same page", "in-script"}) EXPECT_THAT(user, Not(HasSubstr(never)));
    }

    EXPECT_THAT(steps,
                ::testing::ElementsAre(Pair{"globe", "Searching the web: tessarine setup"},
                                       Pair{"read", "Read 1 pages of 3 results"}, Pair{"globe", "Reading " + kGuide},
                                       Pair{"down2", "Downloading " + kPdf}, Pair{"check", "Saved manual.pdf"}));

    // The read page is a source of its own: same address, but its title is the host.
    std::vector<Pair> sources;
    for (const auto& s : a.sources) sources.emplace_back(s.Title, s.URL);
    EXPECT_THAT(sources, ::testing::ElementsAre(
                             Pair{"The Tessarine Setup Guide", kGuide}, Pair{"Other notes", kPages + "/other.html"},
                             Pair{"Tessarine news", kPages + "/news.html"}, Pair{webtest::kSite, kGuide}));
    ASSERT_EQ(a.sources.size(), 4u);
    EXPECT_EQ(tess::runeCount(a.sources[0].Text), 300u);
    EXPECT_TRUE(a.sources[3].Text.starts_with(text));

    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].Name, "manual.pdf");
    EXPECT_EQ(a.files[0].Path, docs() + "/manual.pdf");
    EXPECT_THAT(docsFiles(), ::testing::ElementsAre("manual.pdf"));  // no part file left behind
    std::ifstream in(docs() + "/manual.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pdf);
}

TEST_F(AgentWeb, SwitchedOffToolsAnswerWithoutReachingTheWeb) {
    Site pages;
    ASSERT_TRUE(pages.up());
    pages.page("/page.html", webtest::fixture("agent_guide.html"));
    pages.page("/f.pdf", webtest::fixture("manual.pdf"), "application/pdf");
    tess::updateSettings([](tess::Settings& s) { s.AskUsesWeb = false; });
    struct Case {
        std::string tool, key, value, want;
    };
    const Case cases[] = {
        {"web_search", "query", "tessarine setup",
         "Web search is switched off. The user can turn on “ค้นเว็บ” under the message box."},
        {"read_web", "url", pages.url("/page.html"), "Web search is switched off."},
        {"save_from_web", "url", pages.url("/f.pdf"),
         "FAILED: web access is switched off. The user can turn on “ค้นเว็บ” under the message box."},
    };
    for (const auto& c : cases) {
        steps.clear();
        tess::Agent a = agent();
        EXPECT_EQ(tess::perform(a, tess::Context::background(), c.tool, Json{{c.key, c.value}}), c.want) << c.tool;
        EXPECT_TRUE(steps.empty()) << c.tool;
        EXPECT_TRUE(a.sources.empty() && a.files.empty()) << c.tool;
    }
    EXPECT_EQ(ddg.hits() + bing.hits() + pages.hits(), 0u);
    EXPECT_TRUE(docsFiles().empty());
}

TEST_F(AgentWeb, ReadWebNeverReachesThisMachine) {
    Site local("127.0.0.1");
    ASSERT_TRUE(local.up());
    local.page("/page.html", webtest::fixture("agent_guide.html"));
    // The page is there for anyone who may connect to loopback.
    auto direct = httplib::Client("127.0.0.1", local.port()).Get("/page.html");
    ASSERT_TRUE(direct && direct->status == 200);
    const size_t before = local.hits();
    const std::string port = ":" + std::to_string(local.port());
    // The first by its text, the others only at connection time: a name from the hosts file, a
    // decimal and an IPv4-mapped IPv6 notation.
    for (const std::string& host :
         {std::string("127.0.0.1"), webtest::kLoopName, std::string("2130706433"), std::string("[::ffff:127.0.0.1]")}) {
        tess::Agent a = agent();
        std::string address = "http://" + host + port + "/page.html";
        EXPECT_EQ(tess::perform(a, tess::Context::background(), "read_web", Json{{"url", address}}),
                  "FAILED: could not read that page.")
            << address;
        EXPECT_TRUE(a.sources.empty()) << address;
    }
    EXPECT_EQ(local.hits(), before);
}

}  // namespace
