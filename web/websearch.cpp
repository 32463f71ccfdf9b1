/*
 * Searches the web through two engines' result pages and reads public HTML pages as plain text,
 * without running a browser. A query goes from searchAll to one fetch per engine through
 * httpGetText, then through parseDDG or parseBing, and mergeResults joins both lists; webPassages
 * then has pageText read the first pages and adds their text to the snippets. Failures below
 * searchAll and pageText become empty results, so one dead engine or page never stops the rest.
 * The compiled patterns and the client are built once and only read afterwards, while the search
 * endpoints can change at run time and are kept behind a mutex.
 */
#include "web/websearch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/startup.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "files/filesread.h"
#include "net/http.h"
#include "net/url.h"

namespace tess {

namespace {

// Percent-decoding in one pass, so a decoded "%" is not read again: "%2541" gives "%41". With
// plusIsBlank, "a%2Fb+c" gives "a/b c". On false, out holds whatever was decoded before the bad
// escape, so callers must not use it.
bool unescape(std::string_view s, bool plusIsBlank, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside s; an escape cut off at the end, such as "%4", makes
            // the whole text fail.
            if (i + 2 >= s.size()) return false;
            int a = hexDigit(s[i + 1]), b = hexDigit(s[i + 2]);
            if (a < 0 || b < 0) return false;
            out += char(a * 16 + b);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

struct Match {
    size_t start;
    std::string g1, g2;
};

// Every match of re in s (at most limit), with its start and its first two groups.
std::vector<Match> allMatches(std::string_view s, const RE2& re, size_t limit = SIZE_MAX) {
    std::vector<Match> out;
    // m has room for the whole match and two groups, so further groups of a pattern are not asked
    // for.
    int groups = std::min(re.NumberOfCapturingGroups(), 2);
    re2::StringPiece m[3];
    size_t pos = 0;
    while (pos <= s.size() && out.size() < limit) {
        // Searching the whole of s from pos, not a cut-off rest, keeps the match pointers inside
        // s, so start is an offset from the page's beginning. parseDDG compares such offsets
        // between two patterns.
        if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, m, groups + 1)) break;
        Match x;
        x.start = size_t(m[0].data() - s.data());
        // A group that took no part in the match has a null data pointer; its string then stays
        // empty.
        if (groups >= 1 && m[1].data()) x.g1 = std::string(m[1].data(), m[1].size());
        if (groups >= 2 && m[2].data()) x.g2 = std::string(m[2].data(), m[2].size());
        size_t end = x.start + m[0].size();
        // An empty match would be found again at the same place for ever, so the search steps one
        // byte past it.
        pos = m[0].empty() ? end + 1 : end;
        out.push_back(std::move(x));
    }
    return out;
}

}  // namespace

// ---- tables --------------------------------------------------------------------------------------

Json toJson(const WebResult& r) {
    Json j = Json::object();
    j["title"] = r.Title;
    j["url"] = r.URL;
    j["snippet"] = r.Snippet;
    return j;
}

const WebTables& webTables() {
    static const WebTables* t = [] {
        auto* x = new WebTables();  // never freed: shared for the program's whole life
        // Only patterns named in this list are checked at start-up; a new member of WebTables has
        // to be added here as well.
        for (const RE2* re :
             {&x->ddgResultLink, &x->ddgResultSnippet, &x->bingResultBlock, &x->bingResultLink, &x->bingResultSnippet})
            mustCompile(*re);
        return x;
    }();
    return *t;
}

// stripElements repeats these patterns by hand with the names in kStripped. A change to the
// patterns needs the same change there, or the two page readers stop agreeing.
const std::array<RE2, 8>& pageStrippers() { return readTables().htmlStrippers; }

const http::Client& pageClient() {
    static const http::Client* c = [] {
        http::ClientOptions o;
        // The searches and pageText below pass whole-request limits of 12 s and 8 s, which are
        // shorter than the 15 s allowed for each of these two steps.
        o.connectTimeout = std::chrono::seconds(15);
        o.tlsTimeout = std::chrono::seconds(15);
        // Judges the address actually dialled. isPrivateHost sees only the name, and a
        // harmless-looking name can still resolve to a local address.
        o.guard = http::isPublicAddress;
        o.maxRedirects = 10;
        o.userAgent = std::string(kWebUserAgent);
        o.acceptEncoding = true;
        return new http::Client(std::move(o));  // never freed: requests may run until the process ends
    }();
    return *c;
}

// ---- small helpers ----------------------------------------------------------------------------------

std::string queryValue(std::string_view rawQuery, std::string_view key) {
    // Splitting at "&" and "=" comes before decoding, so encoded separators stay part of the
    // value: "q=a%26b" gives "a&b" for q.
    for (auto& pair : split(rawQuery, "&")) {
        if (pair.empty() || pair.find(';') != std::string::npos) continue;
        auto eq = pair.find('=');
        // Without "=", substr(0, npos) takes the whole pair as the name and the value stays empty.
        // The first matching pair is returned even when its value is empty.
        std::string k, v;
        if (!unescape(std::string_view(pair).substr(0, eq), true, k)) continue;
        if (eq != std::string::npos && !unescape(std::string_view(pair).substr(eq + 1), true, v)) continue;
        if (k == key) return v;
    }
    return "";
}

// In a path "+" is an ordinary character, so it is kept.
bool pathUnescape(std::string_view s, std::string& out) { return unescape(s, false, out); }

std::string wireAddress(std::string_view address) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The host (between "//" and the next "/", "?" or "#") is left to the client.
    size_t hostEnd = 0;
    // The "//" marks a host only when no "/", "?" or "#" stands before it; otherwise an address
    // nested in a path or query would be taken for the host. With no host found, hostEnd stays 0
    // and the whole text is encoded.
    if (auto a = address.find("//");
        a != std::string_view::npos && address.substr(0, a).find_first_of("/?#") == std::string_view::npos) {
        hostEnd = address.find_first_of("/?#", a + 2);
        if (hostEnd == std::string_view::npos) hostEnd = address.size();
    }
    std::string out(address.substr(0, hostEnd));
    for (size_t i = hostEnd; i < address.size(); i++) {
        auto c = static_cast<unsigned char>(address[i]);
        // "%" is not in the set, so escapes already present pass unchanged and are not encoded
        // twice. Other characters go byte by byte: a blank becomes "%20" and the two bytes C3 A9
        // become "%C3%A9".
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string fixEncodedSurrogates(std::string_view b) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    // ED A0..BF xx is a surrogate half written as UTF-8; nothing else needs touching.
    auto half = [&](size_t i) -> int {
        if (i + 3 > b.size()) return 0;
        // The second byte tells the halves apart: A0 to AF is a high half, B0 to BF a low one,
        // which is the 0x10 bit tested below.
        if (at(i) != 0xED || (at(i + 1) & 0xE0) != 0xA0 || (at(i + 2) & 0xC0) != 0x80) return 0;
        return (at(i + 1) & 0x10) ? 2 : 1;  // 1 high, 2 low
    };
    std::string out;
    out.reserve(b.size());
    for (size_t i = 0; i < b.size();) {
        int h = half(i);
        if (h == 0) {
            out += b[i++];
            continue;
        }
        if (h == 1 && half(i + 3) == 2) {
            // Each half gives ten bits. ED A0 BD ED B8 80 holds D83D and DE00, so the sum is
            // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and six bytes are consumed.
            char32_t hi = 0xD800 + (((at(i + 1) & 0x0F) << 6) | (at(i + 2) & 0x3F));
            char32_t lo = 0xDC00 + (((at(i + 4) & 0x0F) << 6) | (at(i + 5) & 0x3F));
            appendRune(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
            i += 6;
        } else {
            // These are the UTF-8 bytes of U+FFFD. Only three bytes are consumed, so a high half
            // followed by another high half leaves the second one free to begin a pair.
            out += "\xEF\xBF\xBD";
            i += 3;
        }
    }
    return out;
}

bool isPrivateHost(std::string_view hostIn) {
    std::string h = asciiLower(hostIn);
    // An empty host counts as private, so an address without one is refused.
    if (h.empty() || h == "localhost" || endsWith(h, ".local") || endsWith(h, ".internal")) return true;
    for (std::string_view p : {"127.", "10.", "192.168.", "169.254.", "0.", "::1"})
        if (startsWith(h, p)) return true;
    if (startsWith(h, "172.")) {
        auto parts = split(h, ".");
        // The range is compared as text, which works only for two digits: "200" also sorts between
        // "16" and "31", and the length test keeps it out.
        if (parts.size() > 1 && parts[1].size() == 2 && parts[1] >= "16" && parts[1] <= "31") return true;
    }
    return false;
}

// ---- fetching ---------------------------------------------------------------------------------------

Result<FetchedText> httpGetText(const Ctx& ctx, std::string_view address, std::chrono::milliseconds limit,
                                std::string_view acceptLanguage, size_t cap) {
    // A null ctx is replaced by the background context, so the time limit applies in either case.
    auto [lctx, cancel] = Context::withTimeout(ctx ? ctx : Context::background(), limit);
    // Calls the cancel function on every way out of the function, the early error returns
    // included.
    struct Release {
        CancelFn& f;
        ~Release() { f(); }
    } release{cancel};
    http::Request req;
    req.url = std::string(address);
    if (!acceptLanguage.empty()) req.headers.emplace_back("Accept-Language", std::string(acceptLanguage));
    req.maxBody = cap;
    auto r = pageClient().send(lctx, std::move(req));
    if (!r) return std::unexpected(r.error());
    // An error page is not the page that was asked for.
    if (r->status >= 400) return fail("HTTP " + std::to_string(r->status));
    std::string_view bytes = r->text();
    FetchedText out;
    // Valid UTF-8 is taken as it is. Surrogate halves are mended before decodeText, because they
    // alone would make an otherwise good UTF-8 page look like another encoding.
    out.text = validUTF8(bytes) ? std::string(bytes) : decodeText(fixEncodedSurrogates(bytes));
    out.contentType = r->header("Content-Type").value_or("");
    out.url = r->url;
    return out;
}

namespace {
std::mutex endpointsMu;
// Returns a reference to the shared value, so it may be used only while endpointsMu is held.
SearchEndpoints& endpointsSet() {
    static SearchEndpoints e;
    return e;
}
}  // namespace

void setSearchEndpoints(SearchEndpoints e) {
    std::lock_guard lk(endpointsMu);
    endpointsSet() = std::move(e);
}

// Hands out a copy, so a search under way keeps the endpoints it started with when
// setSearchEndpoints is called meanwhile.
SearchEndpoints searchEndpoints() {
    std::lock_guard lk(endpointsMu);
    return endpointsSet();
}

std::string ddgAddress(const SearchEndpoints& e, std::string_view query) {
    return e.ddg + "/html/?q=" + queryEscape(query);
}

// Asks for 15 results while searchAll wants 8, so blocks that parseBing skips need not shorten the
// list.
std::string bingAddress(const SearchEndpoints& e, std::string_view query) {
    return e.bing + "/search?count=15&q=" + queryEscape(query);
}

std::vector<WebResult> parseDDG(std::string_view page, size_t count) {
    const auto& t = webTables();
    // Links are collected without a limit, because each link's start also marks where the previous
    // result ends, even when the link itself is dropped later.
    auto links = allMatches(page, t.ddgResultLink);
    auto snippets = allMatches(page, t.ddgResultSnippet);
    std::vector<WebResult> out;
    for (size_t i = 0; i < links.size() && out.size() < count; i++) {
        // The href is HTML text in which "&" is written "&amp;", so it is decoded before its query
        // can be split.
        std::string link = htmlDecode(links[i].g1);
        if (startsWith(link, "//")) link = "https:" + link;
        if (auto u = parseURL(link)) {
            // A redirect link carries its target in "uddg", which queryValue returns decoded; a
            // link without it is kept as it stands.
            if (std::string target = queryValue(u->rawQuery, "uddg"); !target.empty()) link = target;
        }
        if (!startsWith(link, "http") || link.find("duckduckgo.com/y.js") != std::string::npos) continue;
        // A snippet belongs to this link when it starts before the next link does. Pairing by
        // index instead would shift all later snippets as soon as one result had none.
        size_t from = links[i].start, to = i + 1 < links.size() ? links[i + 1].start : SIZE_MAX;
        std::string snippet;
        for (auto& s : snippets) {
            if (s.start > from && s.start < to) {
                snippet = htmlPlain(s.g1);
                break;
            }
        }
        out.push_back({htmlPlain(links[i].g2), std::move(link), std::move(snippet)});
    }
    return out;
}

std::vector<WebResult> parseBing(std::string_view page, size_t count) {
    const auto& t = webTables();
    std::vector<WebResult> out;
    // Blocks in page order; each is searched on its own.
    size_t pos = 0;
    re2::StringPiece m;
    while (out.size() < count && pos <= page.size()) {
        if (!t.bingResultBlock.Match(re2::StringPiece(page.data(), page.size()), pos, page.size(), RE2::UNANCHORED, &m,
                                     1))
            break;
        size_t start = size_t(m.data() - page.data());
        // Advances by at least one byte, so the loop ends whatever the block pattern matches.
        pos = start + std::max<size_t>(m.size(), 1);
        std::string_view blk(m.data(), m.size());
        auto link = allMatches(blk, t.bingResultLink, 1);
        // Blocks without a link do not count towards count; the search goes on to the next one.
        if (link.empty()) continue;
        std::string url = htmlDecode(link[0].g1);
        if (url.find("bing.com/ck/a") != std::string::npos) {
            if (auto u = parseURL(url)) {
                std::string v = queryValue(u->rawQuery, "u");
                // The target is "a1" followed by unpadded URL-safe base64: in "a1aHR0cHM6" the
                // part after "a1" decodes to "https:". Padding is removed first because the raw
                // decoder's alphabet has none.
                if (v.size() > 1 && startsWith(v, "a1")) {
                    v = v.substr(2);
                    while (!v.empty() && v.back() == '=') v.pop_back();
                    if (auto d = base64Decode(v, kBase64URLRaw); d && validUTF8(*d)) url = *d;
                }
            }
        }
        // Also drops wrapped links that could not be decoded, since url then still holds the
        // engine's own address.
        if (!startsWith(url, "http") || url.find("bing.com/") != std::string::npos) continue;
        auto snip = allMatches(blk, t.bingResultSnippet, 1);
        out.push_back({htmlPlain(link[0].g2), std::move(url), snip.empty() ? "" : htmlPlain(snip[0].g1)});
    }
    return out;
}

std::vector<WebResult> searchDDG(const Ctx& ctx, std::string_view query, size_t count, const SearchEndpoints& e) {
    auto page = httpGetText(ctx, ddgAddress(e, query), kResultPageLimit, "", kWebPageCap);
    // A failed fetch gives an empty list, not an error, so searchAll can still return the other
    // engine's results.
    if (!page) return {};
    return parseDDG(page->text, count);
}

std::vector<WebResult> searchBing(const Ctx& ctx, std::string_view query, size_t count, const SearchEndpoints& e) {
    auto page = httpGetText(ctx, bingAddress(e, query), kResultPageLimit, "th,en;q=0.8", kWebPageCap);
    if (!page) return {};
    return parseBing(page->text, count);
}

std::vector<WebResult> mergeResults(const std::vector<WebResult>& ddg, const std::vector<WebResult>& bing, size_t n) {
    auto key = [](const std::string& link) {
        std::string k = replaceAll(replaceAll(replaceAll(link, "https://", ""), "http://", ""), "www.", "");
        size_t a = k.find_first_not_of('/');
        if (a == std::string::npos) return std::string();
        return k.substr(a, k.find_last_not_of('/') - a + 1);
    };
    std::vector<WebResult> out;
    std::vector<std::string> seen;
    auto take = [&](const WebResult& r) {
        std::string k = key(r.URL);
        for (auto& s : seen)
            if (s == k) return;
        seen.push_back(std::move(k));
        out.push_back(r);
    };
    // Runs to the longer list's end, so the rest of it follows once the shorter one is used up.
    // With {A, B} and {A, C, D} the order is A, B, C, D, and n = 3 leaves A, B, C.
    for (size_t i = 0; i < std::max(ddg.size(), bing.size()); i++) {
        if (i < ddg.size()) take(ddg[i]);
        if (i < bing.size()) take(bing[i]);
    }
    // Cutting after the duplicates are gone makes n count different pages.
    if (out.size() > n) out.resize(n);
    return out;
}

std::vector<WebResult> searchAll(const Ctx& ctx, std::string_view query, size_t n, const SearchEndpoints& e) {
    std::vector<WebResult> ddg, bing;
    // The thread fills only bing while this one fills only ddg, so no lock is needed; the join
    // must come before either list is merged.
    std::thread other([&] { bing = searchBing(ctx, query, 8, e); });
    ddg = searchDDG(ctx, query, 8, e);
    other.join();
    return mergeResults(ddg, bing, n);
}

namespace {

// The stripper names in pattern order. Under (?i) RE2 folds letters by Unicode, and the only
// non-ASCII partner of a letter in these names is U+017F (long s) for "s".
constexpr std::string_view kStripped[8] = {"script", "style", "noscript", "nav", "header", "footer", "svg", "form"};

// Bytes of s from i that spell name without regard to case, or 0.
size_t nameAt(std::string_view s, size_t i, std::string_view name) {
    // The result may be longer than name, because a long s takes two bytes: "style" spelt with one
    // is 6 bytes. Callers must step by the returned length, not by name.size().
    size_t start = i;
    for (char c : name) {
        if (i >= s.size()) return 0;
        char b = s[i];
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (b == c) {
            i++;
        } else if (c == 's' && s[i] == '\xC5' && i + 1 < s.size() && s[i + 1] == '\xBF') {
            i += 2;
        } else {
            return 0;
        }
    }
    return i - start;
}

// The passes below work in place on one buffer: every replacement is shorter than what it
// replaces, so writing never overtakes reading, and a 3 MiB page costs no further copies.

// One stripper, "(?is)<T.*?</T>" to a blank: the shortest span from the first "<T" to the first
// "</T>" after it. Without a closing tag after the first opening there is none after a later one.
void stripElements(std::string& buf, std::string_view name) {
    // The view stays usable during the moves because buf is resized only at the end. pos is where
    // unread text begins and w where output ends; w never passes pos, so bytes still to be
    // searched are intact.
    std::string_view s = buf;
    size_t w = 0, pos = 0;
    for (size_t i = 0;;) {
        size_t open = s.find('<', i);
        if (open == std::string_view::npos) break;
        // Nothing is required after the name, as in the pattern, so "<navbox" also opens nav. The
        // closing tag is stricter: ">" must follow the name directly.
        size_t n = nameAt(s, open + 1, name);
        if (n == 0) {
            i = open + 1;
            continue;
        }
        size_t close = std::string_view::npos;
        for (size_t j = open + 1 + n; (j = s.find("</", j)) != std::string_view::npos; j++) {
            size_t m = nameAt(s, j + 2, name);
            if (m && j + 2 + m < s.size() && s[j + 2 + m] == '>') {
                close = j + 2 + m + 1;
                break;
            }
        }
        if (close == std::string_view::npos) break;
        // Moves the text between the previous element and this one down to the output:
        // "a<nav>x</nav>b" becomes "a b".
        std::memmove(buf.data() + w, buf.data() + pos, open - pos);
        w += open - pos;
        buf[w++] = ' ';
        pos = i = close;
    }
    // pos is still 0 only when nothing was replaced, and the buffer is then left untouched.
    if (pos == 0) return;
    std::memmove(buf.data() + w, buf.data() + pos, buf.size() - pos);
    buf.resize(w + buf.size() - pos);
}

// "<[^>]+>" to a blank.
void blankTags(std::string& buf) {
    std::string_view s = buf;
    size_t w = 0, pos = 0;
    for (size_t i = 0;;) {
        size_t open = s.find('<', i);
        if (open == std::string_view::npos) break;
        size_t close = s.find('>', open + 1);
        // With no ">" left, no later "<" can be a tag either, so the rest stays as text.
        if (close == std::string_view::npos) break;
        if (close == open + 1) {  // "<>" holds nothing: no tag
            i = open + 1;
            continue;
        }
        std::memmove(buf.data() + w, buf.data() + pos, open - pos);
        w += open - pos;
        buf[w++] = ' ';
        pos = i = close + 1;
    }
    std::memmove(buf.data() + w, buf.data() + pos, buf.size() - pos);
    buf.resize(w + buf.size() - pos);
}

// "\s+" (blank, tab, line feed, form feed, carriage return) to one blank.
void foldBlanks(std::string& buf) {
    size_t w = 0;
    bool run = false;
    for (size_t r = 0; r < buf.size(); r++) {
        char c = buf[r];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            if (!run) buf[w++] = ' ';
            run = true;
        } else {
            buf[w++] = c;
            run = false;
        }
    }
    buf.resize(w);
}

}  // namespace

// Must give the same text as pageTextOf for valid UTF-8, so a change of rules belongs in both.
std::string pageTextByPatterns(std::string_view html) {
    std::string s(html);
    for (const auto& re : pageStrippers()) s = replaceAllRE(s, re, " ");
    return htmlPlain(s);
}

std::string pageTextOf(std::string_view html) {
    // The patterns read invalid UTF-8 their own way; only valid text takes the scanner.
    if (!validUTF8(html)) return pageTextByPatterns(html);
    std::string s(html);
    // One pass per name, each over the result of the one before, as the patterns are applied; a
    // different order can change what nested or broken markup leaves behind.
    for (auto name : kStripped) stripElements(s, name);
    blankTags(s);
    // Decoding follows the removal of tags, so "&lt;b&gt;" stays in the text as "<b>". Folding
    // comes last because decoding can produce new blanks.
    s = htmlDecode(s);  // the same decoder as htmlPlain's
    foldBlanks(s);
    return std::string(trimSpace(s));
}

std::string pageText(const Ctx& ctx, std::string_view address) {
    auto u = parseURL(trimSpace(address));
    // Refuses by scheme and host text before any request is made; the client's guard checks the
    // resolved addresses later.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty() || isPrivateHost(u->hostname()))
        return "";
    auto page = httpGetText(ctx, wireAddress(u->str()), kPageReadLimit, "", kWebPageCap);
    // An answer without a Content-Type counts as not HTML.
    if (!page || asciiLower(page->contentType).find("html") == std::string::npos) return "";
    return pageTextOf(page->text);
}

std::vector<WebResult> webPassages(const Ctx& ctx, std::string_view query, size_t pages, size_t passageLength,
                                   const SearchEndpoints& e) {
    auto results = searchAll(ctx, query, 10, e);
    // pages may exceed the number of results; no more than one reader per result is started.
    size_t n = std::min(pages, results.size());
    std::vector<std::thread> readers;
    readers.reserve(n);
    // Each reader writes only the snippet of its own result.
    for (size_t i = 0; i < n; i++) {
        // i is captured by value because the loop changes it; the rest is captured by reference,
        // which holds because all readers are joined before the return. results must not grow or
        // shrink while they run.
        readers.emplace_back([&, i] {
            std::string text = pageText(ctx, results[i].URL);
            // Both numbers count characters, not bytes, so text in a script of several bytes per
            // character is measured alike.
            if (runeCount(text) > 200) results[i].Snippet += "\n" + cutRunes(text, passageLength);
        });
    }
    for (auto& t : readers) t.join();
    return results;
}

}  // namespace tess
