// Web reading figures: a 3 MiB page to passage text, and a search whose result pages and pages
// answer after a delay, fetched in parallel. Prints "key value" lines; asserts nothing.
// Runs inside the sealed network of the web tests (root, or unprivileged user namespaces).
//   web_bench [RUNS]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "tests/support/sealed_net.h"
#include "web/websearch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double median(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto s = Clock::now();
        f();
        t.push_back(ms(Clock::now() - s));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A news-like page: head with style and scripts, navigation, many paragraphs with links, Thai and
// English text, inline scripts and a footer, up to n bytes.
std::string syntheticPage(size_t n) {
    std::string s =
        "<!DOCTYPE html><html><head><meta charset=utf-8><title>News</title><style>body{font:14px sans-serif}"
        ".a{color:red}</style><script>window.dataLayer=[];function g(){dataLayer.push(arguments)}</script></head>"
        "<body><header><div class=logo>Site</div></header><nav><ul><li><a href=/a>Home</a></li><li><a href=/b>World"
        "</a></li></ul></nav><main>";
    int i = 0;
    while (s.size() < n) {
        s += "<article><h2><a href=\"/story/" + std::to_string(i) + "\">Headline number " + std::to_string(i) +
             "</a></h2><p>ข่าวเศรษฐกิจวันนี้ ตลาดหุ้นปรับตัวขึ้น &amp; ค่าเงินบาทแข็งค่า. The market rose today while "
             "<b>analysts</b> expected a quieter week; <a href=\"/report-" +
             std::to_string(i) + ".pdf\">the report</a> has more.</p><script>g('event'," + std::to_string(i) +
             ")</script><svg width=10 height=10><path d=\"M0 0L10 10\"/></svg><form action=/s><input name=q></form>"
             "</article>\n";
        i++;
    }
    return s + "</main><footer>(c) Site</footer></body></html>";
}

// A site that answers every path after a delay.
class SlowSite {
public:
    SlowSite(const std::string& host, std::chrono::milliseconds delay, std::string body) {
        svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        svr_.set_tcp_nodelay(true);  // else delayed ACKs add 40 ms to every answer
        svr_.Get(".*", [delay, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.set_content(body, "text/html; charset=utf-8");
        });
        port_ = svr_.bind_to_any_port(host);
        th_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
        base_ = "http://" + host + ":" + std::to_string(port_);
    }
    ~SlowSite() {
        svr_.stop();
        th_.join();
    }
    const std::string& base() const { return base_; }
    httplib::Server& server() { return svr_; }

private:
    httplib::Server svr_;
    std::thread th_;
    int port_ = 0;
    std::string base_;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    if (std::string why = webtest::sealNetwork(); !why.empty()) {
        std::fprintf(stderr, "web_bench needs a network namespace of its own: %s\n", why.c_str());
        return 2;
    }
    tess::webTables();

    // 1. A 3 MiB page to passage text.
    std::string page = syntheticPage(tess::kWebPageCap);
    std::string text;
    double whole = median(runs, [&] { text = tess::pageTextOf(page); });
    double patterns = median(runs, [&] { (void)tess::pageTextByPatterns(page); });
    // As a fetched page goes: bytes checked and decoded, text taken, cut to a passage.
    double fetched = median(runs, [&] { (void)tess::cutRunes(tess::pageTextOf(tess::decodeText(page)), 3428); });
    double plain = median(runs, [&] { (void)tess::htmlPlain(page); });
    double decode = median(runs, [&] { (void)tess::decodeText(page); });
    std::string unclosed = "<p>";
    while (unclosed.size() < tess::kWebPageCap) unclosed += "<script src=x.js> text ";
    double worst = median(runs, [&] { (void)tess::pageTextOf(unclosed); });
    std::printf("page_bytes %zu\npage_text_chars %zu\n", page.size(), tess::runeCount(text));
    std::printf("page_to_text_ms %.1f\npage_bytes_to_passage_ms %.1f\npage_to_text_by_patterns_ms %.1f\n", whole,
                fetched, patterns);
    std::printf("html_plain_alone_ms %.1f\n", plain);
    std::printf("decode_text_ms %.2f\nunclosed_script_page_ms %.1f\n", decode, worst);

    // 2. Search: both result pages answer after 200 ms, then five pages answer after 200 ms.
    const auto delay = 200ms;
    SlowSite pages(webtest::kSite2, delay, "<p>" + std::string(6000, 'w') + " words</p>");
    std::string ddg, bing;
    for (int i = 0; i < 8; i++) {
        std::string url = pages.base() + "/p" + std::to_string(i);
        ddg += "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + url + "d\">D" +
               std::to_string(i) + "</a></h2><a class=\"result__snippet\" href=\"x\">snippet</a></div>";
        bing +=
            "<li class=\"b_algo\"><h2><a href=\"" + url + "b\">B" + std::to_string(i) + "</a></h2><p>snippet</p></li>";
    }
    SlowSite ddgSite(webtest::kSite, delay, ddg), bingSite(webtest::kSite, delay, bing);
    tess::SearchEndpoints e{ddgSite.base(), bingSite.base()};
    auto ctx = tess::Context::background();
    size_t found = 0, read = 0;
    double search = median(runs, [&] { found = tess::searchAll(ctx, "q", 10, e).size(); });
    double passages = median(runs, [&] {
        auto rs = tess::webPassages(ctx, "q", 5, 3428, e);
        read = 0;
        for (auto& r : rs) read += r.Snippet.size() > 400;
    });
    double delayMs = ms(delay);
    std::printf("search_results %zu\nsearch_two_result_pages_ms %.1f\nsearch_overhead_ms %.1f\n", found, search,
                search - delayMs);
    std::printf("passages_pages_read %zu\npassages_total_ms %.1f\npassages_overhead_ms %.1f\n", read, passages,
                passages - 2 * delayMs);
    std::fflush(stdout);
    std::_Exit(0);  // the clients' idle connections need no tidy end
}
