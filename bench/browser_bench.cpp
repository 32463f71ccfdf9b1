// Reading a big page in the driven browser: Snapshot through the driver beside the same reading
// script evaluated straight over one DevTools connection, and 1,000 small evaluations in a row.
//   browser_bench [BROWSER]   (default $TESSARINE_BROWSER; run it inside `unshare -n` with lo up)
// Prints "key value" lines; never fails on a figure.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "web/browser.h"
#include "web/cdp.h"

using namespace tess;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. Seven samples give the fourth
// smallest; no samples give 0.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
    if (argc > 1) ::setenv("TESSARINE_BROWSER", argv[1], 1);
    std::string page = "<!doctype html><title>Big</title><body>";
    for (int i = 0; i < 20000; ++i)
        page += "<a href='/l" + std::to_string(i) + "'>link number " + std::to_string(i) + "</a> ";
    std::string para(1000, 'x');
    // The paragraphs alone bring the page to about 3 MB, on top of the 20,000 links.
    for (int i = 0; i < 3000; ++i) page += "<p>" + para + "</p>";
    page += "</body>";
    httplib::Server svr;
    // The handler refers to page rather than copying it, so page must stay unchanged and alive
    // until the server thread is joined.
    svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    int port = svr.bind_to_any_port("127.0.0.1");
    std::thread th([&] { svr.listen_after_bind(); });

    char tmpl[] = "/tmp/tess-bench-browser-XXXXXX";
    std::string profile = std::string(::mkdtemp(tmpl)) + "/browser";
    Browser b(profile);
    auto bg = Context::background();
    if (auto st = b.Open(bg, "http://127.0.0.1:" + std::to_string(port) + "/big", true); !st) {
        std::fprintf(stderr, "browser_bench: %s\n", st.error().text.c_str());
        // Even on failure the thread has to be joined: destroying a joinable std::thread ends the
        // process.
        svr.stop();
        th.join();
        return 1;
    }
    std::printf("page_bytes %zu\n", page.size());

    std::vector<double> snap, raw;
    for (int i = 0; i < 7; ++i) {
        auto t0 = Clock::now();
        auto p = b.Snapshot(bg, 7000);
        // The clock stops before an error is printed, so terminal output is not timed.
        snap.push_back(ms(Clock::now() - t0));
        if (!p) std::fprintf(stderr, "snapshot: %s\n", p.error().text.c_str());
    }
    // The same script straight over a connection of our own to the tab.
    Json list;
    std::string ws;
    std::string portText;
    if (auto f = std::fopen((profile + "/DevToolsActivePort").c_str(), "r")) {
        char buf[64] = {0};
        // Only the first line is read, which holds the port; atoi stops at its line end. Without
        // the file the port is 0.
        if (std::fgets(buf, sizeof buf, f)) portText = buf;
        std::fclose(f);
    }
    int cdpPort = std::atoi(portText.c_str());
    if (cdpHTTP(bg, cdpPort, "GET", "/json/list", &list) && list.is_array()) {
        // Other targets can be listed beside the tab, so both the type and the address must match.
        for (const auto& t : list)
            if (t.value("type", "") == "page" && t.value("url", "").find("/big") != std::string::npos)
                ws = t.value("webSocketDebuggerUrl", "");
    }
    if (auto c = cdpDial(bg, ws, nullptr)) {
        // The argument equals the one given to Snapshot above, so both medians cover the same
        // reading. returnByValue sends the result itself over the connection instead of a handle
        // to it.
        std::string script = browserReadingScript(7000);
        Json params = {{"expression", script}, {"returnByValue", true}};
        for (int i = 0; i < 7; ++i) {
            auto t0 = Clock::now();
            (void)(*c)->call(bg, "Runtime.evaluate", params);
            raw.push_back(ms(Clock::now() - t0));
        }
        // The expression costs next to nothing, so this figure is mostly the round trip: a total
        // of 150 ms means 0.15 ms a call.
        auto t0 = Clock::now();
        for (int i = 0; i < 1000; ++i)
            (void)(*c)->call(bg, "Runtime.evaluate", Json{{"expression", "1"}, {"returnByValue", true}});
        std::printf("evaluate_1000_ms %.1f\n", ms(Clock::now() - t0));
        (*c)->close();
    }
    double s = median(snap), r = median(raw);
    std::printf("snapshot_median_ms %.1f\n", s);
    std::printf("script_alone_median_ms %.1f\n", r);
    // What the driver adds to the script: medians of 180 and 120 ms give 60.
    std::printf("snapshot_overhead_ms %.1f (target under 200)\n", s - r);
    b.Stop();
    // listen_after_bind returns only once the server is stopped, so join has to come second.
    svr.stop();
    th.join();
    return 0;
}
