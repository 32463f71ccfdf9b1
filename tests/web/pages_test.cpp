// Pages turned into text, the fetcher's limits and decoding, and search results with passages.
#include <gmock/gmock.h>
#include <re2/re2.h>

#include <random>

#include "base/utf8.h"
#include "support/latch.h"
#include "web/websearch.h"
#include "webtest.h"

using tess::Context;
using webtest::Site;

using namespace std::chrono_literals;

namespace {

TEST(PageText, PagesToPlainText) {
    struct Case {
        const char* name;
        std::string html, want;
    };
    // Whole elements must go before single tags do: stripping tags first would leave the script's
    // "hidden" behind. In the longer-name case "<navigation>" opens a nav span by its prefix, but
    // "</navigation>" does not close it, so the span runs on to "</nav>" and only "tail" is left.
    // An unknown entity such as "&bogus;" stays as written.
    const Case cases[] = {
        {"the eight elements go",
         "<p>Keep</p><script>drop()</script><style>p{}</style><noscript>n</noscript><nav>menu</nav>"
         "<header>top</header><footer>end</footer><svg><text>pic</text></svg><form><input>f</form><p>this</p>",
         "Keep this"},
        {"any case, across lines", "<SCRIPT type=\"x\">\nalert(1)\n</Script>after", "after"},
        {"the shortest span", "<script>a</script>keep<script>b</script>", "keep"},
        {"a longer tag name opens a span too", "<navigation>gone</navigation> gone </nav> tail", "tail"},
        {"an element left open stays", "<p>a</p><script>never closed <p>b</p>", "a never closed b"},
        {"entities", "Fish &amp; chips &lt;3&gt; &quot;x&quot; &#39;y&#x27;&nbsp;&copy; &bogus;",
         "Fish & chips <3> \"x\" 'y' \u00A9 &bogus;"},
        {"white space folds", "<p>one\n\n\ttwo</p>   <div>three</div>", "one two three"},
        {"only a script", "<html><script>var x = '<p>hidden</p>';</script></html>", ""},
        {"a whole body in one form", "<html><body><form action=/s><p>Sign in</p><input name=q></form></body></html>",
         ""},
        {"Thai", "<h1>ข่าว</h1><p>วันนี้&nbsp;ฝนตก</p>", "ข่าว วันนี้ ฝนตก"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::pageTextOf(c.html), c.want) << c.name;
}

// pageTextOf's scanner must give exactly what the patterns give.
TEST(PageText, TheScannerMatchesThePatternsByteForByte) {
    std::vector<std::string> corpus;
    for (const char* f : {"ddg_en.html", "ddg_th.html", "bing_en.html", "bing_th.html", "links.html"})
        corpus.push_back(webtest::fixture(f));
    // Pieces chosen to collide when joined at random: complete and cut tags, names that only begin
    // like a stripped one, the long s in place of "s", bare brackets, entities that decode into
    // markup characters, and several kinds of white space.
    const std::vector<std::string> tokens = {"<script>",
                                             "</script>",
                                             "<SCRIPT type=x>",
                                             "</Script >",
                                             "</script",
                                             "<scripts>",
                                             "<ſcript>",
                                             "</ſcript>",
                                             "<style>",
                                             "</STYLE>",
                                             "<ſtyle>",
                                             "</ſtyle>",
                                             "<noscript>",
                                             "</noscript>",
                                             "<nav>",
                                             "</nav>",
                                             "<navigation>",
                                             "</NAV>",
                                             "<header>",
                                             "</header>",
                                             "<head>",
                                             "</head>",
                                             "<footer>",
                                             "</footer>",
                                             "<svg>",
                                             "</svg>",
                                             "</ſvg>",
                                             "<form>",
                                             "</form>",
                                             "<FORM",
                                             "<",
                                             ">",
                                             "<>",
                                             "</>",
                                             "<<",
                                             ">>",
                                             "<p>",
                                             "</p>",
                                             "<a href=\"x\">",
                                             "</a>",
                                             "<b\n>",
                                             "&amp;",
                                             "&lt;",
                                             "&gt;",
                                             "&quot;",
                                             "&#39;",
                                             "&#x27;",
                                             "&nbsp;",
                                             "&amp;lt;",
                                             "&",
                                             ";",
                                             " ",
                                             "  ",
                                             "\t",
                                             "\n",
                                             "\r",
                                             "\f",
                                             "\v",
                                             "\xC2\xA0",
                                             "\xE3\x80\x80",
                                             "ſ",
                                             "K",
                                             "text",
                                             "ภาษาไทย",
                                             "😀",
                                             "x"};
    // The fixed seed gives the same documents on every run, so a failure can be repeated. Taking
    // the remainder directly also avoids the standard distributions, whose results differ between
    // libraries.
    std::mt19937 rng(20261215);
    for (int doc = 0; doc < 4000; doc++) {
        std::string d;
        // From 1 to 60 pieces, enough for spans to open, nest and stay unclosed within one
        // document.
        int n = 1 + int(rng() % 60);
        for (int k = 0; k < n; k++) d += tokens[rng() % tokens.size()];
        corpus.push_back(std::move(d));
    }
    // Stops at the first difference and prints the document that caused it.
    for (auto& html : corpus) ASSERT_EQ(tess::pageTextOf(html), tess::pageTextByPatterns(html)) << html;
}

// The scanner folds only "ſ" into the tag names' letters beside ASCII case: exactly what RE2 does.
TEST(PageText, OnlyTheLongSFoldsIntoTheStrippedNames) {
    // The class holds the letters of the eight stripped names. "k" is in none of them, so the
    // Kelvin sign, which folds to "k", is no partner here. A new stripped name with another letter
    // needs that letter added here.
    RE2 letters("(?i)[scriptylenoavhdfgm]");
    std::vector<char32_t> partners;
    // Starts after ASCII, where case folding is already known, and tries each code point up to the
    // last one in Unicode.
    for (char32_t c = 0x80; c <= 0x10FFFF; c++) {
        // Surrogates are not characters and have no valid UTF-8 form to match.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string u;
        tess::appendRune(u, c);
        if (RE2::FullMatch(u, letters)) partners.push_back(c);
    }
    // U+017F must be the only one: a further partner would mean that the patterns accept a
    // spelling of a tag which the scanner misses.
    EXPECT_THAT(partners, ::testing::ElementsAre(char32_t(0x17F)));
}

TEST(PageText, EncodedSurrogatesAreMadeValid) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    // In the pair, ED A0 BD is D83D and ED B8 80 is DE00, which combine as 0x10000 + 0x3D * 0x400
    // + 0x200 = U+1F600, or F0 9F 98 80. A half without its partner becomes one U+FFFD, so two
    // highs give two. ED 9F BF lies just below the surrogates and must pass unchanged. The cut
    // case has only two of its three bytes, so it cannot be judged yet and is left alone.
    const Case cases[] = {
        {"a pair becomes its character", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z"},
        {"a lone high half", "a\xED\xA0\xBDz", "a\xEF\xBF\xBDz"},
        {"a lone low half", "a\xED\xB8\x80z", "a\xEF\xBF\xBDz"},
        {"two highs", "\xED\xA0\xBD\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"U+D7FF is no surrogate", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"a cut half at the end stays for the decoder", "ab\xED\xA0", "ab\xED\xA0"},
        {"Thai untouched", "ภาษาไทย", "ภาษาไทย"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::fixEncodedSurrogates(c.in), c.want) << c.name;
}

// The text of a page that a real site served, by what it served.
TEST(PageText, ReadsOnlyHTMLThatWasAnsweredWell) {
    Site site;
    ASSERT_TRUE(site.up());
    const std::string longText = webtest::repeatTo("Plenty of words in a paragraph. ", 6000);
    // Neither the content type nor the page names a charset, so the reader has to work out the
    // encoding from these bytes.
    const std::string tis620 = "<p>\xC0\xD2\xC9\xD2\xE4\xB7\xC2</p>";  // "ภาษาไทย" in TIS-620
    struct Case {
        std::string path, body, type;
        int status;
        std::string want;
    };
    // The type is compared without regard to case or parameters, as "/upper" shows. The two error
    // pages hold readable HTML, so their empty result can come only from the status. The expected
    // long text is trimmed because the page text carries no white space at its ends.
    const std::vector<Case> cases = {
        {"/long", "<nav>menu</nav><script>x()</script><p>" + longText + "</p><footer>(c)</footer>", "text/html", 200,
         std::string(tess::trimSpace(longText))},
        {"/xhtml", "<html><body><p>strict</p></body></html>", "application/xhtml+xml", 200, "strict"},
        {"/upper", "<p>upper-case type</p>", "TEXT/HTML; charset=UTF-8", 200, "upper-case type"},
        {"/plain", "just text", "text/plain", 200, ""},
        {"/pdf", "%PDF-1.4", "application/pdf", 200, ""},
        {"/missing", "<html><body><p>Sorry, that page is gone. Try the search.</p></body></html>", "text/html", 404,
         ""},
        {"/broken", "<p>Internal error</p>", "text/html", 500, ""},
        {"/tis620", tis620, "text/html", 200, "ภาษาไทย"},
        {"/surrogate", "<p>ภาษาไทย \xED\xA0\xBD ok</p>", "text/html", 200, "ภาษาไทย \xEF\xBF\xBD ok"},
    };
    for (auto& c : cases) site.page(c.path, c.body, c.type, c.status);
    // pageText reports no reasons: a wrong type and an error status both come back as the empty
    // string.
    for (auto& c : cases) EXPECT_EQ(tess::pageText(Context::background(), site.url(c.path)), c.want) << c.path;
}

TEST(PageText, APageCutAtItsCapKeepsWholeCharacters) {
    Site site;
    // "<p>" then 22-byte runs: byte 3,145,728 falls inside a Thai character.
    std::string body = "<p>" + webtest::repeatTo("ภาษาไทย ", tess::kWebPageCap + 1000);
    // Guards the test's own arithmetic. After "<p>", 3,145,725 bytes remain; modulo 22 that is 11,
    // and 11 modulo 3 is 2, so the cut falls two bytes into the fourth character of a run. If the
    // cap changed so that the cut fell between characters, the test would prove nothing, and this
    // line would fail.
    ASSERT_NE((tess::kWebPageCap - 3) % 22 % 3, 0u);
    site.page("/thai", body);

    auto got = tess::httpGetText(Context::background(), site.url("/thai"), tess::kPageReadLimit, "", tess::kWebPageCap);
    ASSERT_TRUE(got) << got.error().text;
    // Dropping the two stray bytes makes the text shorter than the cap, and losing more than three
    // would mean that whole characters went too.
    EXPECT_LT(got->text.size(), tess::kWebPageCap);
    EXPECT_GE(got->text.size(), tess::kWebPageCap - 3);
    EXPECT_TRUE(tess::validUTF8(got->text));
    // 24 bytes are the 3 of "<p>" and seven Thai characters of 3 bytes each.
    EXPECT_EQ(got->text.substr(0, 24), "<p>ภาษาไทย");

    std::string text = tess::pageText(Context::background(), site.url("/thai"));
    ASSERT_TRUE(tess::validUTF8(text));
    // The validity check cannot see this: a decoder that replaced the cut character with U+FFFD
    // would still give valid UTF-8.
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
    // Two words of 21 bytes and the space between them make 43.
    EXPECT_EQ(text.substr(0, 43), "ภาษาไทย ภาษาไทย");
}

TEST(PageText, HostsNearThePrivateRangesAreRead) {
    // The loopback site is live, so a fetch of "localhost" that was let through would be answered
    // and counted.
    Site near1(webtest::kNear1), near2(webtest::kNear2), local("127.0.0.1");
    ASSERT_TRUE(near1.up() && near2.up() && local.up());
    for (Site* s : {&near1, &near2, &local}) s->page("/", "<p>here</p>");
    EXPECT_EQ(tess::pageText(Context::background(), near1.url("/")), "here");
    // White space around an address is dropped before it is used.
    EXPECT_EQ(tess::pageText(Context::background(), "  " + near2.url("/") + "\n"), "here");
    for (const std::string& addr : std::vector<std::string>{
             "http://172.16.0.1:" + std::to_string(near1.port()) + "/", "http://172.31.9.9/", "http://192.168.1.1/",
             "http://printer.local/", "http://localhost:" + std::to_string(local.port()) + "/", "ftp://198.51.100.2/",
             "http:///nohost", "not an address"})
        EXPECT_EQ(tess::pageText(Context::background(), addr), "") << addr;
    EXPECT_EQ(local.hits(), 0u);
}

TEST(PageText, CancellingTheCallerEndsTheRead) {
    Site site;
    // The handler holds its answer for 10 s, so a read that ends within the 5 s allowed below was
    // ended by the cancel at 200 ms and not by the answer.
    site.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        site.nap(10s);
        res.set_content("<p>late</p>", "text/html");
    });
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = tess::httpGetText(ctx, site.url("/slow"), tess::kPageReadLimit, "", tess::kWebPageCap);
    auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCancelled());
    EXPECT_LT(took, 5s);
}

// ---- search results with passages ---------------------------------------------------------------

struct Hit {
    // The builders below put these fields into the markup unescaped, so a value holding "<", "&"
    // or a quote would change the page itself.
    std::string title, url, snippet;
};

// Builds a DuckDuckGo result page, with the title and the snippet in separate links that are told
// apart by class.
std::string ddgPage(const std::vector<Hit>& hits) {
    std::string s = "<div id=\"links\" class=\"results\">\n";
    for (auto& h : hits)
        s += "<div class=\"result results_links web-result \"><h2 class=\"result__title\"><a rel=\"nofollow\" "
             "class=\"result__a\" href=\"" +
             h.url + "\">" + h.title + "</a></h2>\n<a class=\"result__snippet\" href=\"" + h.url + "\">" + h.snippet +
             "</a></div>\n";
    return s + "</div>";
}

// Builds a Bing result page, where the snippet is a paragraph inside the caption and not a link.
std::string bingPage(const std::vector<Hit>& hits) {
    std::string s = "<ol id=\"b_results\">";
    for (auto& h : hits)
        s += "<li class=\"b_algo\"><h2><a href=\"" + h.url + "\">" + h.title + "</a></h2><div class=\"b_caption\"><p>" +
             h.snippet + "</p></div></li>";
    return s + "</ol>";
}

TEST(Passages, TheFirstPagesAreReadInParallel) {
    Site engines, pages(webtest::kSite2);
    ASSERT_TRUE(engines.up() && pages.up());
    // The server's handlers run on several threads at once, so both counters have to be atomic.
    std::atomic<int> inFlight{0}, most{0};
    // Each read is held until five are in at once (or 5 s, so one at a time fails rather than hangs):
    // a fixed pause could end before the last read of a slow machine came in.
    support::Latch allIn;
    const std::string longText = webtest::repeatTo("Lots of useful text here. ", 5200);
    pages.get(R"(/p(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        int now = ++inFlight;
        // Raises the maximum without a lock. When another thread changed it first, the exchange
        // loads the new value into m and the loop compares again, ending once the stored maximum
        // is at least this count.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
        if (now == 5) allIn.release();
        allIn.wait(5s);
        // Counted out only after the wait, so that reads held together overlap in the count.
        --inFlight;
        int n = std::stoi(req.matches[1]);
        // Page 2 is too short to be used as a passage. Page 3 has plenty of text but status 404,
        // so only the status can keep it out.
        if (n == 2)
            res.set_content("<p>short page</p>", "text/html");
        else if (n == 3)
            res.status = 404, res.set_content("<p>" + longText + "</p>", "text/html");
        else
            res.set_content("<p>" + std::to_string(n) + " " + longText + "</p>", "text/html");
    });
    // Six hits for each engine while five are asked for, so D6 and B12 must be dropped. The
    // numbers run on across both engines, which lets a page's path tell which hit it belongs to.
    std::vector<Hit> d, b;
    for (int i = 1; i <= 6; i++)
        d.push_back({"D" + std::to_string(i), pages.url("/p" + std::to_string(i)), "ds" + std::to_string(i)});
    for (int i = 7; i <= 12; i++)
        b.push_back({"B" + std::to_string(i), pages.url("/p" + std::to_string(i)), "bs" + std::to_string(i)});
    // One site plays both engines, since they are asked at different paths under the same base.
    engines.page("/html/", ddgPage(d));
    engines.page("/search", bingPage(b));
    tess::SearchEndpoints e{engines.base(), engines.base()};

    const size_t passage = 3428;
    auto rs = tess::webPassages(Context::background(), "q", 5, passage, e);
    ASSERT_EQ(rs.size(), 10u);
    std::vector<std::string> titles;
    for (auto& r : rs) titles.push_back(r.Title);
    // The two lists are merged in turn, one hit from each, so the first five results, and the
    // pages read, are 1, 7, 2, 8 and 3.
    EXPECT_THAT(titles, ::testing::ElementsAre("D1", "B7", "D2", "B8", "D3", "B9", "D4", "B10", "D5", "B11"));

    // Builds the expected snippet: the engine's own, a newline, then the page text cut to the
    // passage length. The text starts with the page's number, so a passage attached to the wrong
    // result would not match.
    auto withPassage = [&](const std::string& snippet, int n) {
        std::string text = std::to_string(n) + " " + std::string(tess::trimSpace(longText));
        return snippet + "\n" + tess::cutRunes(text, passage);
    };
    EXPECT_EQ(rs[0].Snippet, withPassage("ds1", 1));
    EXPECT_EQ(rs[1].Snippet, withPassage("bs7", 7));
    EXPECT_EQ(rs[2].Snippet, "ds2");  // 200 characters or fewer: the engine's snippet alone
    EXPECT_EQ(rs[3].Snippet, withPassage("bs8", 8));
    EXPECT_EQ(rs[4].Snippet, "ds3");  // an error page adds nothing
    // A newline appears only where a passage was added, so its absence shows that results from the
    // sixth on keep the engine's snippet alone.
    for (size_t i = 5; i < rs.size(); i++) EXPECT_EQ(rs[i].Snippet.find('\n'), std::string::npos) << i;
    // Counted in characters: 3 for "ds1", 1 for the newline and 3428 of passage, 3432 in all.
    EXPECT_EQ(tess::runeCount(rs[0].Snippet), 3u + 1 + passage);

    // Five at once proves that the reads overlap, and five hits in all that the failed page was
    // not asked for again and no later result was read.
    EXPECT_EQ(most.load(), 5);
    EXPECT_EQ(pages.hits(), 5u);
}

// Both engines answer well but list nothing, so there is no page to read and the merged list must
// come back empty.
TEST(Passages, NoResultsGiveAnEmptyList) {
    Site engines;
    engines.page("/html/", "<html>no results</html>");
    engines.page("/search", "<html>no results</html>");
    EXPECT_TRUE(tess::webPassages(Context::background(), "q", 5, 1500, {engines.base(), engines.base()}).empty());
}

}  // namespace
