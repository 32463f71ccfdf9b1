// The browser driver with real headless Chromium inside the binary's sealed network, on fixture pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/settings.h"
#include "shell/strutil.h"
#include "support/eventually.h"
#include "support/peer.h"
#include "web/browser.h"
#include "webtest.h"

using namespace tess;
using namespace std::chrono_literals;

namespace {

const std::string kWrapper = std::string(TESS_SOURCE_DIR) + "/tests/web/headless_chromium.sh";

Ctx bg() { return Context::background(); }

// A fresh profile folder for one test, removed afterwards.
struct Profile {
    std::string path;
    Profile() {
        char tmpl[] = "/tmp/tess-browser-XXXXXX";
        path = ::mkdtemp(tmpl);
        path += "/browser";
        ::setenv("TESSARINE_BROWSER", kWrapper.c_str(), 1);
        updateSettings([](Settings& s) { s.Lang = "en"; });
    }
    ~Profile() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    }
};

// Stops the browser and checks by pid that its whole process group is gone.
void stopAndCheckGone(Browser& b) {
    auto pid = b.launchedPid();
    b.Stop();
    if (!pid) return;
    support::eventually([&] { return support::processGone(*pid); });
    EXPECT_TRUE(support::processGone(*pid)) << "the browser's group " << *pid << " outlived Stop";
}

std::string html(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body +
           "</body></html>";
}

// Lines of a snapshot's element list.
std::vector<std::string> lines(const BrowserPage& p) {
    return p.Elements.empty() ? std::vector<std::string>{} : split(p.Elements, "\n");
}

// The number the reading gave the element whose line ends with label; 0 when none.
int numberOf(const BrowserPage& p, const std::string& label) {
    for (const auto& l : lines(p))
        if (endsWith(l, " " + label)) return std::atoi(l.c_str() + 1);
    return 0;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(site.up());
        site.page("/one", html("One", "<p>first page</p><a href='/two'>to two</a>"));
        site.page("/two", html("Two", "<p>second page</p>"));
        b = std::make_unique<Browser>(profile.path);
        auto st = b->Start(bg());
        ASSERT_TRUE(st) << st.error().text;
    }
    void TearDown() override {
        if (b) stopAndCheckGone(*b);
    }
    Profile profile;
    webtest::Site site{"127.0.0.1"};
    std::unique_ptr<Browser> b;
};

}  // namespace

TEST(BrowserURL, AcceptsOnlyWebAddresses) {
    updateSettings([](Settings& s) { s.Lang = "en"; });
    struct Case {
        std::string in, out;  // out "" = refused
    } cases[] = {
        {"example.org", "https://example.org"},
        {"  http://example.org/a?b=1 ", "http://example.org/a?b=1"},
        {"HTTPS://Example.org/x", "https://Example.org/x"},
        {"ftp://example.org/f", ""},
        {"", ""},
        {"   ", ""},
        {"javascript:alert(1)", ""},
        {"http:///nohost", ""},
    };
    for (const auto& c : cases) {
        auto r = browserURL(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().text, "Only web addresses (http or https) can be opened: " + c.in) << c.in;
        } else {
            ASSERT_TRUE(r) << c.in << ": " << r.error().text;
            EXPECT_EQ(*r, c.out) << c.in;
        }
    }
}

TEST(BrowserAttach, RefusesAStaleOrBrokenPortFile) {
    Profile p;
    std::filesystem::create_directories(p.path);
    webtest::Site fake("127.0.0.1");
    fake.page("/json/version", R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/right"})",
              "application/json");
    std::string port = std::to_string(fake.port());
    struct Case {
        std::string content;
        bool attaches;
    } cases[] = {
        {"0\n/devtools/browser/right", false},
        {"70000\n/devtools/browser/right", false},
        {"abc", false},
        {port + "\n/devtools/browser/other", false},
        {port + "\n/devtools/browser/right", true},
        {port, true},
        {std::to_string(support::freePort()) + "\n/devtools/browser/right", false},
    };
    for (const auto& c : cases) {
        std::ofstream(p.path + "/DevToolsActivePort") << c.content;
        EXPECT_EQ(browserAttachable(bg(), p.path).has_value(), c.attaches) << c.content;
    }
    std::filesystem::remove(p.path + "/DevToolsActivePort");
    EXPECT_FALSE(browserAttachable(bg(), p.path));
    Browser b(p.path);
    EXPECT_FALSE(b.Running());
    auto tabs = b.Tabs(bg());
    ASSERT_FALSE(tabs);
    EXPECT_EQ(tabs.error().text, "The assistant's browser window is not open.");
}

// Chromium refuses to run as root without its sandbox switch: the driver gives it there, after the
// five arguments of its own. A wrapper with no switch of its own records what it was given and starts
// the real, headless Chromium.
TEST(BrowserStart, GivesTheSandboxSwitchOnlyAsRoot) {
    Profile p;
    const std::string dir = std::filesystem::path(p.path).parent_path(), args = dir + "/args",
                      wrapper = dir + "/chromium.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args
                           << "'\nexec /usr/lib/chromium/chromium --headless --disable-gpu --disable-quic "
                              "--no-first-run --disable-background-networking --disable-component-update "
                              "--disable-sync \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ::setenv("TESSARINE_BROWSER", wrapper.c_str(), 1);
    Browser b(p.path);
    auto st = b.Start(bg());
    const bool root = ::geteuid() == 0;
    // Elsewhere the sandbox may be missing on this machine: the arguments tell there.
    if (root) {
        EXPECT_TRUE(st) << st.error().text;
    }
    std::ifstream in(args);
    std::vector<std::string> given;
    for (std::string line; std::getline(in, line);) given.push_back(line);
    std::vector<std::string> want = {"--remote-debugging-port=0", "--user-data-dir=" + p.path, "--no-first-run",
                                     "--no-default-browser-check", "about:blank"};
    if (root) want.push_back("--no-sandbox");
    EXPECT_EQ(given, want);
    stopAndCheckGone(b);
}

TEST_F(Driver, StartsListsTabsOpensAndSwitches) {
    ASSERT_TRUE(b->launchedPid());
    EXPECT_TRUE(b->Running());
    auto tabs = b->Tabs(bg());
    ASSERT_TRUE(tabs) << tabs.error().text;
    ASSERT_EQ(tabs->size(), 1u);
    EXPECT_TRUE((*tabs)[0].Active);
    std::string blankID = (*tabs)[0].ID;

    // A blank working tab is reused; a web page gets a new tab, which becomes the working one.
    ASSERT_TRUE(b->Open(bg(), site.url("/one"), true));
    tabs = b->Tabs(bg());
    ASSERT_EQ(tabs->size(), 1u);
    EXPECT_EQ((*tabs)[0].ID, blankID);
    EXPECT_EQ((*tabs)[0].Title, "One");
    ASSERT_TRUE(b->Open(bg(), site.url("/two"), true));
    tabs = b->Tabs(bg());
    ASSERT_EQ(tabs->size(), 2u);
    std::string twoID;
    for (const auto& t : *tabs)
        if (t.Active) twoID = t.ID;
    EXPECT_NE(twoID, blankID);
    auto page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->Title, "Two");

    ASSERT_TRUE(b->Activate(bg(), blankID));
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "One");
    auto gone = b->Activate(bg(), "no-such-target");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "That tab is no longer open.");

    // A name that cannot resolve (there is no name server in here) is the browser's own error.
    auto bad = b->Open(bg(), "nothing.invalid", true);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(startsWith(bad.error().text, "Could not open https://nothing.invalid (net::ERR_")) << bad.error().text;

    // Back returns to the page before.
    ASSERT_TRUE(b->Activate(bg(), blankID));
    ASSERT_TRUE(b->Open(bg(), site.url("/two"), false));
    ASSERT_TRUE(b->Back(bg()));
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "One");
}

TEST_F(Driver, AttachedBrowserIsUsedAndLeftOpen) {
    // A second driver on the same profile attaches: it launches nothing and closing it keeps the browser.
    Browser other(profile.path);
    ASSERT_TRUE(other.Start(bg()));
    EXPECT_FALSE(other.launchedPid());
    auto tabs = other.Tabs(bg());
    ASSERT_TRUE(tabs) << tabs.error().text;
    EXPECT_EQ(tabs->size(), 1u);
    other.Stop();
    EXPECT_TRUE(b->Running());
    EXPECT_TRUE(Browser(profile.path).Running());
}

TEST_F(Driver, NumbersOnlyWhatCanBeUsed) {
    std::string links;
    for (int i = 1; i <= 300; ++i) links += "<a href='/l" + std::to_string(i) + "'>link " + std::to_string(i) + "</a> ";
    site.page("/form", html("Form",
                            "<input type=hidden name=h value=x>"
                            "<input type=password name=pw placeholder=Password>"
                            "<input name=code autocomplete=one-time-code placeholder=Code>"
                            "<input name=cc autocomplete=cc-number placeholder=Card>"
                            "<input style='width:1px;height:1px;padding:0;border:0' placeholder=tiny>"
                            "<input placeholder=Search>"
                            "<input type='' placeholder=Empty>"
                            "<input type=TEXT placeholder=Upper>"
                            "<button aria-label='Close dialog'>X</button>"
                            "<button type=submit>Go</button>"
                            "<div style='display:none'><a href='/hidden'>hidden</a></div>"
                            "<a href='/far' style='position:absolute;top:9000px'>far below</a>" +
                                links));
    ASSERT_TRUE(b->Open(bg(), site.url("/form"), true));
    auto page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page) << page.error().text;
    auto ls = lines(*page);
    ASSERT_EQ(ls.size(), 160u);
    EXPECT_EQ(ls[0], "[1] input Search");
    EXPECT_EQ(ls[1], "[2] input Empty");
    EXPECT_EQ(ls[2], "[3] input(text) Upper");
    EXPECT_EQ(ls[3], "[4] button Close dialog");
    EXPECT_EQ(ls[4], "[5] button(submit) Go");
    EXPECT_EQ(ls[5], "[6] a link 1");
    EXPECT_EQ(ls[159], "[160] a link 155");
    for (const auto& l : ls) {
        EXPECT_EQ(l.find("far below"), std::string::npos);
        EXPECT_EQ(l.find("Password"), std::string::npos);
        EXPECT_EQ(l.find("Code"), std::string::npos);
        EXPECT_EQ(l.find("Card"), std::string::npos);
    }
    // The 161st link carries no number; the marks run without gaps.
    auto tab = b->Tabs(bg());
    ASSERT_TRUE(tab);
    auto click = b->Click(bg(), 161);
    ASSERT_FALSE(click);
    EXPECT_EQ(click.error().text, "Element [161] is not on the page any more.");
}

TEST_F(Driver, CutsTextAndLabelsWithoutHalfACharacter) {
    // The emoji's high half is the 5000th unit of the text, and the 80th of the label.
    std::string emoji = "\xF0\x9F\x98\x80";
    std::string text(4999, 'a');
    std::string label(79, 'b');
    site.page("/emoji", html("Emoji", "<pre>" + text + emoji + "zzzz</pre><button>" + label + emoji + "tail</button>"));
    ASSERT_TRUE(b->Open(bg(), site.url("/emoji"), true));
    auto page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(lines(*page).at(0), "[1] button " + label);
    std::string t = page->Text;
    EXPECT_EQ(t.find('\xEF'), std::string::npos) << "a replacement character was left";
    EXPECT_TRUE(endsWith(t, "a")) << t.substr(t.size() - 10);
    EXPECT_LE(t.size(), 5000u);
    // A larger limit takes more.
    page = b->Snapshot(bg(), 7000);
    ASSERT_TRUE(page);
    EXPECT_NE(page->Text.find(emoji + "zzzz"), std::string::npos);
}

TEST_F(Driver, TypesClicksAndFollowsANewTab) {
    std::atomic<int> searches{0};
    site.get("/search", [&](const httplib::Request& req, httplib::Response& res) {
        searches++;
        res.set_content(html("Results", "<p>results for " + req.get_param_value("q") + "</p>"), "text/html");
    });
    site.page("/find", html("Find",
                            "<form action='/search' method=get><input name=q placeholder=Search></form>"
                            "<input id=sneaky placeholder=Name onfocus=\"this.type='password'\">"
                            "<a href='/two' target=_blank>elsewhere</a>"
                            "<button onclick=\"sneaky.type='password'\">hide</button>"));
    ASSERT_TRUE(b->Open(bg(), site.url("/find"), true));
    auto page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(lines(*page).size(), 4u) << page->Elements;

    // The field turned into a password field after it was numbered.
    ASSERT_TRUE(b->Click(bg(), 4));
    auto sneaky = b->Type(bg(), 2, "secret", false);
    ASSERT_FALSE(sneaky);
    EXPECT_EQ(sneaky.error().text, "The assistant does not type passwords. Type it yourself in the browser window.");

    ASSERT_TRUE(b->Type(bg(), 1, "cats & \"dogs\" __TEXT__", true));
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "Results");
    EXPECT_NE(page->Text.find("results for cats & \"dogs\" __TEXT__"), std::string::npos) << page->Text;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(searches.load(), 1);

    ASSERT_TRUE(b->Back(bg()));
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Title, "Find");
    ASSERT_TRUE(b->Click(bg(), numberOf(*page, "elsewhere")));
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "Two") << "the tab the link opened is the working tab";
}

TEST_F(Driver, AnswersDialogsAndLeavesANote) {
    site.page("/dialogs",
              html("Dialogs",
                   "<button onclick=\"document.title = confirm('Really delete?') ? 'yes' : 'no'\">ask</button>"
                   "<button onclick=\"alert('  Saved!  '); document.title='alerted'\">tell</button>"));
    ASSERT_TRUE(b->Open(bg(), site.url("/dialogs"), true));
    ASSERT_TRUE(b->Snapshot(bg(), 0));
    ASSERT_TRUE(b->Click(bg(), 1));
    EXPECT_EQ(b->takeDialog(), "the page asked “Really delete?” and was answered Cancel");
    EXPECT_EQ(b->takeDialog(), "");
    auto page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "no");
    ASSERT_TRUE(b->Click(bg(), 2));
    EXPECT_EQ(b->takeDialog(), "the page showed a message: “Saved!” (closed)");
    page = b->Snapshot(bg(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Title, "alerted");
}

TEST_F(Driver, ScrollsDownAndBackUp) {
    // Numbering sees only what is near the window, so it tells where the page stands.
    site.page("/tall", html("Tall",
                            "<div style='height:6000px;position:relative'>"
                            "<a href='/a' style='position:absolute;top:0'>top link</a>"
                            "<a href='/b' style='position:absolute;top:1300px'>lower link</a></div>"));
    ASSERT_TRUE(b->Open(bg(), site.url("/tall"), true));
    auto labels = [&] {
        auto p = b->Snapshot(bg(), 0);
        return p ? p->Elements : std::string("?");
    };
    EXPECT_EQ(labels(), "[1] a top link");
    ASSERT_TRUE(b->Scroll(bg(), true));
    EXPECT_EQ(labels(), "[1] a lower link");
    ASSERT_TRUE(b->Scroll(bg(), false));
    EXPECT_EQ(labels(), "[1] a top link");
}

TEST_F(Driver, WaitsForAnotherOperationNoLongerThanItsCaller) {
    std::atomic<bool> arrived{false};
    site.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        arrived = true;
        site.nap(6000ms);
        res.set_content(html("Slow", "<p>late</p>"), "text/html");
    });
    std::thread opener([&] { (void)b->Open(bg(), site.url("/slow"), true); });
    support::eventually([&] { return arrived.load(); });
    ASSERT_TRUE(arrived);
    // The open holds the operation lock: a listing with a short limit gives up with that limit.
    auto [c, cancel] = Context::withTimeout(bg(), 1s);
    auto tabs = b->Tabs(c);
    ASSERT_FALSE(tabs);
    EXPECT_TRUE(tabs.error().isTimedOut()) << tabs.error().text;
    EXPECT_TRUE(b->Running()) << "the liveness check takes no operation lock";
    opener.join();
}
