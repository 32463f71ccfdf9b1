// Result pages of the two engines, their merge, and the text tests of hosts and addresses.
#include <arpa/inet.h>

#include <gmock/gmock.h>

#include "net/url.h"
#include "web/webfiles.h"
#include "web/websearch.h"
#include "webtest.h"

using tess::WebResult;
using ::testing::ElementsAre;

namespace tess {
// Printed by gtest when a table row differs.
inline void PrintTo(const WebResult& r, std::ostream* os) {
    *os << "{" << r.Title << " | " << r.URL << " | " << r.Snippet << "}";
}
// Lets gtest compare whole vectors of results. It stands in namespace tess because the comparison
// inside std::vector finds it through the namespace of its argument; in the unnamed namespace
// below it would not be found.
inline bool operator==(const WebResult& a, const WebResult& b) {
    return a.Title == b.Title && a.URL == b.URL && a.Snippet == b.Snippet;
}
}  // namespace tess

using namespace std::chrono_literals;

namespace {

// Each row parses a stored page and compares the complete list, so a result too many, a changed
// order or a different snippet fails it.
TEST(ResultPages, DuckDuckGoFixtures) {
    struct Case {
        const char* file;
        // The upper limit handed to the parser. The first two rows use the same page: with 10 its
        // three usable links come back, with 2 just the first two.
        size_t count;
        std::vector<WebResult> want;
    };
    // The wanted texts are in their final form: entities such as &amp; are decoded, and the
    // address is the target page, not the engine's redirect link.
    const std::vector<Case> cases = {
        {"ddg_en.html",
         10,
         {
             // The advertisement (y.js) is dropped; the "result__url" link is no result link.
             {"The Tessarine Guide", "https://example.org/guide?a=1&b=2",
              "Everything about tessarine & its set-up, in one page."},
             // A plain link is kept as it is; no snippet before the next link gives "".
             {"Direct \"link\" result", "https://direct.example/page.html", ""},
             {"Page One", "http://198.51.100.2:8080/p1.html", "First & best"},
             // "/html/?q=..." does not begin with "http": dropped.
         }},
        {"ddg_en.html",
         2,
         {
             {"The Tessarine Guide", "https://example.org/guide?a=1&b=2",
              "Everything about tessarine & its set-up, in one page."},
             {"Direct \"link\" result", "https://direct.example/page.html", ""},
         }},
        {"ddg_th.html",
         10,
         {
             {"กรุงเทพมหานคร - วิกิพีเดีย", "https://th.wikipedia.org/wiki/กรุงเทพมหานคร",
              "กรุงเทพมหานคร เป็นเมืองหลวงและนครที่มีประชากรมากที่สุดของประเทศไทย"},
             {"ข่าว & บทความ", "https://www.example.co.th/ข่าว?id=7", "อ่าน ข่าวล่าสุด"},
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " count " + std::to_string(c.count));
        EXPECT_EQ(tess::parseDDG(webtest::fixture(c.file), c.count), c.want);
    }
}

// The same scheme as for the other engine, with a page whose links hide their target in an encoded
// parameter.
TEST(ResultPages, BingFixtures) {
    struct Case {
        const char* file;
        size_t count;
        std::vector<WebResult> want;
    };
    // Addresses are compared as exact text. The Thai page expects one address in Thai letters and
    // one still percent-encoded, so changing how either is decoded shows up here.
    const std::vector<Case> cases = {
        {"bing_en.html",
         10,
         {
             {"Example A", "https://example.org/a", "WEB Snippet A 'quoted'"},
             // u without "a1", and an "a1" value that does not decode, keep the tracking link: dropped.
             // A block without a heading link is skipped; so is a link to the engine itself.
             {"Direct result", "https://direct.example.net/x?y=1&z=2", "First paragraph."},
             // Padding after the base64 is dropped before decoding.
             {"Page Two", "http://198.51.100.2:8080/p2.html", "Second page"},
         }},
        {"bing_en.html", 1, {{"Example A", "https://example.org/a", "WEB Snippet A 'quoted'"}}},
        {"bing_th.html",
         10,
         {
             {"ข่าว เศรษฐกิจ วันนี้", "https://www.example.co.th/ข่าว/เศรษฐกิจ", "สรุป ข่าวเศรษฐกิจ & การเงิน ประจำวัน"},
             {"ราคาทองคำ", "https://th.example.org/%E0%B8%A3%E0%B8%B2%E0%B8%84%E0%B8%B2", "ราคาทอง ล่าสุด"},
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " count " + std::to_string(c.count));
        EXPECT_EQ(tess::parseBing(webtest::fixture(c.file), c.count), c.want);
    }
}

// Both parsers get the three pages: an empty one, one without results, and one that has the
// expected class names but no link to take. The last shows that a matching class is not enough; a
// result needs an address.
TEST(ResultPages, MarkupThatNoLongerMatchesGivesNothing) {
    for (const char* page : {"", "<html><body>No results.</body></html>",
                             "<a class=\"result__a\">no href</a><li class=\"b_algo\"><h2>title only</h2></li>"}) {
        EXPECT_TRUE(tess::parseDDG(page, 10).empty()) << page;
        EXPECT_TRUE(tess::parseBing(page, 10).empty()) << page;
    }
}

// First the order and the limit with lists of unequal length, then the rule for what counts as the
// same page.
TEST(Merge, InterleavesAndDropsTheSamePage) {
    // The id becomes the title, so the expected order can be read as a short list of names.
    auto res = [](const std::string& id, const std::string& url) { return WebResult{id, url, ""}; };
    std::vector<WebResult> ddg, bing;
    // Eight results against three: the lists alternate for three rounds, then D4 to D8 follow
    // alone.
    for (int i = 1; i <= 8; i++) ddg.push_back(res("D" + std::to_string(i), "https://d.example/" + std::to_string(i)));
    for (int i = 1; i <= 3; i++) bing.push_back(res("B" + std::to_string(i), "https://b.example/" + std::to_string(i)));
    auto titles = [](const std::vector<WebResult>& rs) {
        std::vector<std::string> t;
        for (auto& r : rs) t.push_back(r.Title);
        return t;
    };
    EXPECT_THAT(titles(tess::mergeResults(ddg, bing, 20)),
                ElementsAre("D1", "B1", "D2", "B2", "D3", "B3", "D4", "D5", "D6", "D7", "D8"));
    // The limit counts the merged list and not one engine's share: 4 gives two from each.
    EXPECT_THAT(titles(tess::mergeResults(ddg, bing, 4)), ElementsAre("D1", "B1", "D2", "B2"));

    // The key drops the schemes and "www." anywhere, and slashes at both ends; case stays.
    struct Case {
        // One address for each engine; same says whether the two should fall together into one
        // result.
        std::string ddg, bing;
        bool same;
    };
    // In the first row both addresses shrink to "host.example". In the third, "host.example/A" and
    // "host.example/a" remain different, and in the fourth the query keeps the pages apart.
    const Case cases[] = {
        {"https://www.host.example/", "http://host.example", true},
        {"https://host.example/a/", "http://www.host.example/a", true},
        {"https://host.example/A", "https://host.example/a", false},
        {"https://host.example/a?q=1", "https://host.example/a?q=2", false},
    };
    for (auto& c : cases) {
        auto m = tess::mergeResults({res("D", c.ddg)}, {res("B", c.bing)}, 10);
        EXPECT_EQ(m.size(), c.same ? 1u : 2u) << c.ddg << " vs " << c.bing;
        // When two results are the same page the first engine's entry is the one that stays; when
        // they differ it still comes first.
        EXPECT_EQ(m[0].Title, "D");
    }
}

// Covers the path from the query to the merged list against two local sites, then looks at the
// requests they logged.
TEST(Search, AsksBothEnginesWithTheirQueriesAndHeaders) {
    webtest::Site ddg, bing(webtest::kSite2);
    ASSERT_TRUE(ddg.up() && bing.up());
    ddg.page("/html/", webtest::fixture("ddg_en.html"));
    bing.page("/search", webtest::fixture("bing_en.html"));
    // Points the search at the local sites in place of the real engines.
    tess::SearchEndpoints e{ddg.base(), bing.base()};

    auto all = tess::searchAll(tess::Context::background(), "tessarine guide & set-up", 10, e);
    std::vector<std::string> urls;
    for (auto& r : all) urls.push_back(r.URL);
    // Each fixture gives three results, so the six alternate in full. "direct.example" and
    // "direct.example.net" are different hosts, so neither is dropped as a duplicate.
    EXPECT_THAT(urls, ElementsAre("https://example.org/guide?a=1&b=2", "https://example.org/a",
                                  "https://direct.example/page.html", "https://direct.example.net/x?y=1&z=2",
                                  "http://198.51.100.2:8080/p1.html", "http://198.51.100.2:8080/p2.html"));

    auto d = ddg.log(), b = bing.log();
    // The size is asserted before the entries are indexed, and it shows that one search sends one
    // request to each engine.
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // A space becomes "+", and "&" becomes %26 so that it can't end the parameter; the hyphen
    // stays.
    EXPECT_EQ(d[0].target, "/html/?q=tessarine+guide+%26+set-up");
    // The request names a count of 15 although the caller asked for 10; the limit of 10 applies to
    // the merged list.
    EXPECT_EQ(b[0].target, "/search?count=15&q=tessarine+guide+%26+set-up");
    EXPECT_FALSE(d[0].has_header("Accept-Language"));
    // The language header goes to this engine and not to the other; the loop below checks what the
    // two requests have in common.
    EXPECT_EQ(b[0].get_header_value("Accept-Language"), "th,en;q=0.8");
    for (auto* r : {&d[0], &b[0]}) {
        EXPECT_EQ(r->get_header_value("User-Agent"), std::string(tess::kWebUserAgent));
        EXPECT_FALSE(r->has_header("Accept"));
    }
}

// A failure of one engine must not become a failure of the search: the other's results come back
// as if it had been asked alone.
TEST(Search, AnEngineThatFailsLeavesTheOther) {
    webtest::Site ddg, bing(webtest::kSite2);
    // The status is an error but the body is still HTML.
    ddg.page("/html/", "<html>busy</html>", "text/html", 503);
    bing.page("/search", webtest::fixture("bing_th.html"));
    tess::SearchEndpoints e{ddg.base(), bing.base()};
    auto all = tess::searchAll(tess::Context::background(), "เศรษฐกิจ", 10, e);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Title, "ข่าว เศรษฐกิจ วันนี้");
    // The query goes out as percent-encoded UTF-8. A Thai letter takes three bytes, so the eight
    // characters become 24 escapes.
    EXPECT_EQ(bing.log()[0].target,
              "/search?count=15&q=%E0%B9%80%E0%B8%A8%E0%B8%A3%E0%B8%A9%E0%B8%90%E0%B8%81%E0%B8%B4%E0%B8%88");

    // Both down: nothing, and no error to report.
    tess::SearchEndpoints none{"http://" + webtest::kSite + ":1", "http://" + webtest::kSite2 + ":1"};
    // An empty list is the whole answer here: the caller can't tell a search without hits from one
    // in which both engines were down.
    EXPECT_TRUE(tess::searchAll(tess::Context::background(), "x", 10, none).empty());
}

TEST(HostText, PrivateHostTable) {
    struct Case {
        const char* host;
        bool priv;
    };
    // An empty host counts as private. The second number of the 172 block runs from 16 to 31, so
    // 15 and 32 are its outer neighbours; 172.160 and 172.1 catch a comparison that looks at the
    // leading digits instead of the number. "local.example" shows that "local" counts as an ending
    // and not as a beginning.
    const Case cases[] = {
        {"", true},
        {"localhost", true},
        {"LocalHost", true},
        {"printer.local", true},
        {"db.internal", true},
        {"127.0.0.1", true},
        {"127.9.9.9", true},
        {"10.0.0.5", true},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"172.16.0.1", true},
        {"172.31.9.9", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"172.160.0.1", false},
        {"172.1.0.1", false},
        {"example.org", false},
        {"local.example", false},
        {"localhost.", false},
        {"2130706433", false},
        {"::ffff:127.0.0.1", false},
        {"198.51.100.2", false},
    };
    // The quotes make the empty host visible in a failure message.
    for (auto& c : cases) EXPECT_EQ(tess::isPrivateHost(c.host), c.priv) << '"' << c.host << '"';
}

// Judges the raw bytes of an address, with rows on both sides of the block limits.
TEST(AddressBytes, PrivateIPTable) {
    struct Case {
        const char* ip;
        bool priv;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"10.0.0.5", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"169.254.1.1", true},
        {"100.64.0.1", true},
        {"100.127.0.1", true},
        {"100.128.0.1", false},
        {"0.1.2.3", true},
        {"0.0.0.0", true},
        {"224.0.0.1", true},
        {"239.1.1.1", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"203.0.113.5", false},
        {"::1", true},
        {"::", true},
        {"fc00::1", true},
        {"fd12::1", true},
        {"fe80::1", true},
        {"ff02::1", true},
        {"ff05::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:192.168.1.1", true},
        {"::ffff:8.8.8.8", false},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
    };
    for (auto& c : cases) {
        uint8_t b[16];
        size_t n = 16;
        // IPv4 is tried first and fills four bytes. The mapped forms don't parse as IPv4, so they
        // reach the function as 16 bytes.
        if (inet_pton(AF_INET, c.ip, b) == 1)
            n = 4;
        else
            ASSERT_EQ(inet_pton(AF_INET6, c.ip, b), 1) << c.ip;
        // The length of the span is what tells the two families apart, so it must be n and not the
        // size of the buffer.
        EXPECT_EQ(tess::privateIP(std::span<const uint8_t>(b, n)), c.priv) << c.ip;
    }
    // Anything that is not an address is refused.
    uint8_t five[5] = {8, 8, 8, 8, 8};
    // Five bytes fit neither family. The value is that of a public address with one byte added, so
    // the length alone makes it private; the empty span below is treated alike.
    EXPECT_TRUE(tess::privateIP(std::span<const uint8_t>(five, 5)));
    EXPECT_TRUE(tess::privateIP({}));
}

// Reading a value out of a query string, then turning an address into the form that is sent.
TEST(QueryText, ValuesAndWireAddresses) {
    struct Q {
        // The query without its question mark.
        const char* raw;
        const char* key;
        const char* want;
    };
    // "+" and "%20" both decode to a space. A missing key and an empty value both give "", so the
    // caller can't tell them apart.
    const Q qs[] = {
        {"uddg=https%3A%2F%2Fa.example%2F&rut=1", "uddg", "https://a.example/"},
        {"a=1&uddg=&uddg=x", "uddg", ""},  // the first value counts, even an empty one
        {"u=a+b%20c", "u", "a b c"},
        {"u=%zz&u=ok", "u", "ok"},  // a pair that does not decode is skipped
        {"x=1", "u", ""},
    };
    for (auto& q : qs) EXPECT_EQ(tess::queryValue(q.raw, q.key), q.want) << q.raw;

    // Thai letters, the space, the quotes and the bar are escaped, while the characters that
    // structure the address stay: ":", "/", "?" and "=".
    EXPECT_EQ(tess::wireAddress("https://th.example/ข่าว a?q=\"x\"|y"),
              "https://th.example/%E0%B8%82%E0%B9%88%E0%B8%B2%E0%B8%A7%20a?q=%22x%22%7Cy");
    // An address that is already escaped passes unchanged: "%20" must not turn into "%2520".
    EXPECT_EQ(tess::wireAddress("http://198.51.100.2:8080/a%20b?c=d"), "http://198.51.100.2:8080/a%20b?c=d");
}

}  // namespace
