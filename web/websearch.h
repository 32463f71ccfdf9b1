// Reading the public web without a browser: the page fetcher, the DuckDuckGo and Bing result
// pages, a page as plain text, and search results with passages of their pages.
//
// Everything these functions hand out (titles, snippets, passages, page text) comes from outside
// and is untrusted: the caller puts it in front of the model only inside its untrusted-content frame.
#pragma once

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tess {

namespace http {
class Client;
}

// One search result.
struct WebResult {
    std::string Title;    // plain text
    std::string URL;      // the target, unwrapped from the engine's redirect link
    std::string Snippet;  // plain text; webPassages appends "\n" and a passage of the page
};
Json toJson(const WebResult& r);  // {"title", "url", "snippet"}

// Sent with every page, result page and download.
inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
inline constexpr size_t kWebPageCap = 3145728;  // 3 MiB of every page and result page
inline constexpr std::chrono::milliseconds kResultPageLimit{12000};
inline constexpr std::chrono::milliseconds kPageReadLimit{8000};

// The result-page patterns, compiled once and shared read-only. main touches webTables() at
// start-up; a pattern that does not compile ends the program.
struct WebTables {
    RE2 ddgResultLink{R"re((?s)<a[^>]*class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"};
    RE2 ddgResultSnippet{R"re((?s)class="result__snippet"[^>]*>(.*?)</a>)re"};
    RE2 bingResultBlock{R"re((?s)<li class="b_algo".*?</li>)re"};
    RE2 bingResultLink{R"re((?s)<h2[^>]*>\s*<a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"};
    RE2 bingResultSnippet{R"re((?s)<p[^>]*>(.*?)</p>)re"};
};
const WebTables& webTables();
// script, style, noscript, nav, header, footer, svg, form: the document reader's eight strippers.
const std::array<RE2, 8>& pageStrippers();

// The guarded client of pages and result pages: every address dialled (each redirect hop and the
// proxy included) must be on the public internet; at most 10 redirects; compressed bodies accepted.
const http::Client& pageClient();

struct FetchedText {
    std::string text;         // decoded with decodeText; a body cut at the cap loses a half character
    std::string contentType;  // the raw header value, "" when absent
    std::string url;          // the final address after redirects
};
// GET through pageClient under its own time limit, with the User-Agent and, when not empty,
// Accept-Language; at most cap bytes of the body are read (more is cut silently). An answer of
// 400 or above is an error ("HTTP 404"), as are the client's own errors.
Result<FetchedText> httpGetText(const Ctx& ctx, std::string_view address, std::chrono::milliseconds limit,
                                std::string_view acceptLanguage, size_t cap);

// Where the result pages are asked for: scheme and host, no final "/". Tests point them at fixtures.
struct SearchEndpoints {
    std::string ddg = "https://html.duckduckgo.com";
    std::string bing = "https://www.bing.com";
};
// The endpoints the searches below use when none are given: the real hosts unless a test has set
// others for the whole process (the agent's tools search without passing any).
void setSearchEndpoints(SearchEndpoints e);
SearchEndpoints searchEndpoints();
std::string ddgAddress(const SearchEndpoints& e, std::string_view query);   // ddg + "/html/?q=..."
std::string bingAddress(const SearchEndpoints& e, std::string_view query);  // bing + "/search?count=15&q=..."

// The results of one result page, at most count; markup that does not match gives fewer.
std::vector<WebResult> parseDDG(std::string_view page, size_t count);
std::vector<WebResult> parseBing(std::string_view page, size_t count);
// Fetch and parse; empty on any failure.
std::vector<WebResult> searchDDG(const Ctx& ctx, std::string_view query, size_t count,
                                 const SearchEndpoints& e = searchEndpoints());
std::vector<WebResult> searchBing(const Ctx& ctx, std::string_view query, size_t count,
                                  const SearchEndpoints& e = searchEndpoints());
// DuckDuckGo and Bing interleaved (D1 B1 D2 B2 ...), the same page listed once (first wins), cut to n.
std::vector<WebResult> mergeResults(const std::vector<WebResult>& ddg, const std::vector<WebResult>& bing, size_t n);
// Both engines at the same time, 8 results each, merged.
std::vector<WebResult> searchAll(const Ctx& ctx, std::string_view query, size_t n,
                                 const SearchEndpoints& e = searchEndpoints());

// The plain text of an HTML page: the eight strippers, then htmlPlain. Valid UTF-8 goes through a
// single-pass scanner that gives the same bytes as the patterns, several times faster.
std::string pageTextOf(std::string_view html);
// The same through the patterns themselves: the reference for the scanner (tests, benchmarks).
std::string pageTextByPatterns(std::string_view html);
// The plain text of a public HTML page; "" when the address is refused or unreachable, the
// answer is an error or is not HTML.
std::string pageText(const Ctx& ctx, std::string_view address);

// True when the host name (no port, no brackets) names this PC or a local network, by its text
// alone. The connection-time guard of pageClient and downloadClient catches the other notations.
bool isPrivateHost(std::string_view host);

// Search results (at most 10); the first `pages` of them have up to passageLength characters of
// their page's text appended to the snippet when the page gave more than 200 characters. The pages
// are read in parallel; returns when every read has ended.
std::vector<WebResult> webPassages(const Ctx& ctx, std::string_view query, size_t pages, size_t passageLength,
                                   const SearchEndpoints& e = searchEndpoints());

// ---- helpers shared with webfiles, open for the tests ----------------------------------------------

// The first value of key in a raw query ("+" is a blank, %XX decoded; a pair that does not decode
// is skipped); "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);
// Percent-decoding of a path segment; false on a bad escape.
bool pathUnescape(std::string_view s, std::string& out);
// The address with blanks, control bytes, non-ASCII bytes and " < > \ ^ ` { | } percent-encoded
// outside the host, the way it goes on the wire.
std::string wireAddress(std::string_view address);
// Encoded UTF-16 surrogates (as some pages carry them) made valid: a pair becomes its character,
// a lone half U+FFFD, so one stray half does not make the whole page read as TIS-620.
std::string fixEncodedSurrogates(std::string_view bytes);

}  // namespace tess
