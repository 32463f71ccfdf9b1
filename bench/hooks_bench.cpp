// One 30-s tick of the webhooks store with 50 webhooks loaded from the file and nothing due: the work
// the background task spends on webhooks every half minute (target: well under 1 ms).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "calendar/webhooks.h"
#include "os/secure.h"

// Writes 50 webhook rows to a temporary folder, loads them through the store, then averages the
// cost of 20,000 Tick calls under a frozen clock. The rows, the clock and the zone have to agree
// that nothing is due, or the loop would time hook runs instead of the idle check.
int main() {
    using namespace tess;
    namespace fs = std::filesystem;
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/hooksbenchXXXXXX";
    fs::path dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    Timestamp now = *parseRFC3339("2026-03-10T10:00:00+07:00");
    // Twenty seconds before now: a 5-minute interval next falls at 10:04:40, and today's 09:00
    // daily run is already behind it.
    std::string ran = "2026-03-10T09:59:40+07:00";
    Json rows = Json::array();
    for (int i = 0; i < 50; i++) {
        // Gives 17 interval, 17 daily and 16 manual hooks.
        const char* trigger = i % 3 == 0 ? "interval" : i % 3 == 1 ? "daily" : "manual";
        rows.push_back(Json{{"id", "h" + std::to_string(i)},
                            {"name", "Hook " + std::to_string(i)},
                            {"method", "POST"},
                            {"url", "https://hooks.example.test/" + std::to_string(i)},
                            {"trigger", trigger},
                            {"every_minutes", 5},
                            {"daily_at", "09:00"},
                            {"enabled", true},
                            {"last_run", ran},
                            {"last_ok", true},
                            {"last_status", "HTTP 200"},
                            {"last_response", std::string(6000, 'x')}});
    }
    if (!saveSecret((dir / "webhooks.json").string(), rows)) {
        std::fprintf(stderr, "cannot write the webhooks file\n");
        return 1;
    }
    AutomationsOptions o;
    o.dataDir = dir.string();
    // Time stands still however long the loop takes, so no hook becomes due midway.
    o.now = [&] { return now; };
    // Matches the +07:00 of the timestamps, keeping 09:00 before last_run on the same day.
    o.zone = Zone::fixed(7 * 3600);
    auto hooks = newAutomations(o);
    if (hooks->List().size() != 50) {
        std::fprintf(stderr, "the file did not load\n");
        return 1;
    }
    const int n = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) hooks->Tick(Context::background());
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    bool idle = hooks->Running().empty();
    std::printf("webhooks Tick, 50 webhooks, nothing due: %.2f us per tick (target under 1000 us)%s\n", us,
                idle ? "" : " — something ran, the figure is wrong");
    fs::remove_all(dir);
    // A hook still running makes the exit code 1, as the average is then meaningless.
    return idle ? 0 : 1;
}
