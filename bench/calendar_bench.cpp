// Calendar figures: parsing a 5,000-event calendar, Events over 14 days and one year through the
// store (a loopback server feeds it once), and a hostile calendar of 40,000 counted daily series from
// 1900 with the store's Links answered meanwhile. Prints figures, never fails on them.
//   calendar_bench FILE.ics
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "calendar/calendar_ics.h"
#include "os/paths.h"
#include "shell/settings.h"

using namespace std::chrono;
using tess::Context;

namespace {

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

// Calls f runs times and returns the middle duration, which one slow run hardly moves: of 9 runs,
// the fifth smallest. runs must be at least 1, since the middle element is read without a check.
template <class F>
double median(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto a = steady_clock::now();
        f();
        t.push_back(ms(steady_clock::now() - a));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The highest resident size the process has reached so far, in kilobytes on Linux. It never falls,
// so the cost of one step is the difference between two readings.
long peakKB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// For the literals in this program: s must be valid RFC 3339, since the parsed result is used
// without a check.
int64_t at(const char* s) { return tess::parseRFC3339(s)->sec; }

// Serves one body at /c.ics for as long as the object lives. The constructor returns only when the
// server is running, so the first request finds it ready and the destructor stops a server that
// has really started.
struct Served {
    httplib::Server svr;
    std::thread th;
    int port = 0;
    explicit Served(std::string body) {
        // The body moves into the handler, which thereby owns it for the life of the server.
        svr.Get("/c.ics", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            // Not a text type: the server would compress it, and that, not the reader, would be timed.
            res.set_content(body, "application/octet-stream");
        });
        port = svr.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Served() {
        svr.stop();
        th.join();
    }
};

// Builds a store in dir and adds the calendar from a server that ends when this function returns,
// so later timings include no download from it. A failed Add is printed and the store is still
// returned.
std::unique_ptr<tess::Calendars> storeOf(const std::string& dir, const std::string& body) {
    Served s(body);
    tess::CalendarsOptions o;
    o.dataDir = dir;
    auto cal = std::make_unique<tess::Calendars>(o);
    auto added = cal->Add(Context::background(), "bench", "http://127.0.0.1:" + std::to_string(s.port) + "/c.ics");
    if (!added.second.empty()) std::fprintf(stderr, "bench: %s\n", added.second.c_str());
    return cal;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: calendar_bench FILE.ics\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    char tmpl[] = "/tmp/calbenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Both variables point into the temporary directory before the first settings or store call.
    setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
    tess::updateSettings([](tess::Settings& s) { s.Lang = "en"; });

    size_t events = 0;
    // Each run overwrites events with the same count, and freeing the parsed calendar is part of
    // the time.
    double parse = median(9, [&] { events = tess::parseICS(data)->events.size(); });
    std::printf("parseICS %zu bytes, %zu events: %.1f ms (target under 30 ms)\n", data.size(), events, parse);

    // Whole copies are appended until the size is reached, so a 3 MB file gives 12 MB; the line
    // below prints the real size.
    std::string big;
    while (big.size() < 10'000'000) big += data;
    double parseBig = median(3, [&] { (void)tess::parseICS(big); });
    std::printf("parseICS %.1f MB: %.1f ms (target under 250 ms)\n", double(big.size()) / 1e6, parseBig);

    auto cal = storeOf(dir + "/a", data);
    size_t n14 = 0, n365 = 0, occ14 = 0;
    auto parsed = tess::parseICS(data);
    // Expanded outside the timed calls, only to print the number of occurrences beside the number
    // the store hands out. The window begins at midnight in +07:00, which is 17:00 UTC on 28
    // February.
    occ14 =
        tess::expandICS(parsed->events, at("2026-03-01T00:00:00+07:00"), at("2026-03-15T00:00:00+07:00"), 500).size();
    double w14 = median(9, [&] {
        n14 = cal->Events(Context::background(), at("2026-03-01T00:00:00+07:00"), at("2026-03-15T00:00:00+07:00"))
                  ->size();
    });
    double w365 = median(5, [&] {
        n365 = cal->Events(Context::background(), at("2026-01-01T00:00:00+07:00"), at("2027-01-01T00:00:00+07:00"))
                   ->size();
    });
    // The verdict uses the unrounded median: 15.04 prints as 15.0 and still counts as missed.
    std::printf("Events 14 days: %zu occurrences expanded, %zu handed out, %.1f ms (target <= 15 ms: %s)\n", occ14, n14,
                w14, w14 <= 15 ? "met" : "missed");
    std::printf("Events one year: %zu handed out, %.1f ms (target under 300 ms)\n", n365, w365);
    // The same window length some four years later, to show what distance from the start of a
    // series costs.
    double far = median(
        5, [&] { (void)cal->Events(Context::background(), at("2030-01-01T00:00:00Z"), at("2030-01-15T00:00:00Z")); });
    std::printf("Events 14 days of 2030: %.1f ms\n", far);

    // The hostile case: every series walks to its step guard; the budget ends the call.
    std::string hostile = "BEGIN:VCALENDAR\r\n";
    // From 1900 to 2026 is about 46,000 daily steps, so 40,000 series walked in full would take
    // some 1.8 billion. The count reaches far past 2026, so no series ends before the window.
    for (int i = 0; i < 40000; i++)
        hostile += "BEGIN:VEVENT\r\nUID:h" + std::to_string(i) +
                   "\r\nDTSTART:19000101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=99999999\r\nEND:VEVENT\r\n";
    hostile += "END:VCALENDAR\r\n";
    auto bad = storeOf(dir + "/b", hostile);
    // Read after the store is filled, so the memory for loading the calendar is not charged to
    // Events.
    long before = peakKB();
    std::atomic<bool> done{false};
    double worstLinks = 0;
    // Calls Links every 2 ms or so while Events runs on the main thread, and keeps the slowest
    // answer. done is atomic because both threads use it; worstLinks is a plain double, so it may
    // be read only after the join.
    std::thread poll([&] {
        while (!done) {
            auto a = steady_clock::now();
            (void)bad->Links();
            worstLinks = std::max(worstLinks, ms(steady_clock::now() - a));
            std::this_thread::sleep_for(2ms);
        }
    });
    auto a = steady_clock::now();
    auto got = bad->Events(Context::background(), at("2026-01-01T00:00:00Z"), at("2027-01-01T00:00:00Z"));
    // Taken before the join, so the last pause of the polling thread is not counted.
    double hostileMs = ms(steady_clock::now() - a);
    done = true;
    poll.join();
    std::printf(
        "hostile 40,000 counted daily series: %.0f ms, %zu events, peak memory +%ld KB, "
        "slowest Links meanwhile %.2f ms\n",
        hostileMs, got ? got->size() : 0, std::max(0L, peakKB() - before), worstLinks);
    std::filesystem::remove_all(dir);
    return 0;
}
