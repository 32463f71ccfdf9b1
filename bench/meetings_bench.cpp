// The save of "meetings.json" that follows every audio piece, over a growing history of two-hour meetings
// (about 100 KB of transcript each) with one meeting being recorded: for each history, the piece and its
// save as the caller sees them, the longest and typical wait of a reader (`Recording`, which only takes
// the store's lock) meanwhile, and the same bytes written with writeFileAtomic alone.
//   meetings_bench [PIECES [HISTORY...]]     (default 20 pieces; histories 10 100 1000)
// A piece too quiet to send to the model still ends in the save, so the figures hold no model time; the
// fake model server only answers the start's look-up of a model that hears.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "calendar/meetings.h"
#include "fakes/fake_process.h"
#include "os/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "meetings_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> each;
    double at(size_t permille) {
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[std::min(each.size() - 1, each.size() * permille / 1000)];
    }
    double median() { return at(500); }
    double p95() { return at(950); }
    double max() { return each.empty() ? 0 : *std::max_element(each.begin(), each.end()); }
};

// Only the model server's address and its list matter to the store here.
class Link : public tess::AssistantLink {
public:
    std::string base;
    std::optional<tess::ChatGlance> glance(const std::string&) const override { return std::nullopt; }
    tess::Result<std::string> send(const std::string&, const std::string&, const std::string&) override {
        return tess::fail("no chats");
    }
    void rename(const std::string&, const std::string&) override {}
    void stop(const std::string&) override {}
    bool isRunning(const std::string&) const override { return false; }
    std::string post(const std::string&, const std::string&, const std::string&) override { return ""; }
    tess::Result<tess::EnginePtr> engine(const tess::Ctx&) override { return tess::fail("no engine"); }
    std::string modelBase() const override { return base; }
    std::pair<std::vector<std::string>, bool> models(const tess::Ctx&) const override { return {{"gemma4:e4b"}, true}; }
    std::string assistantModel(const std::vector<std::string>&) const override { return "gemma4:e4b"; }
};

// n finished meetings of two hours, one a day: a heard line about every 15 s, minutes of about 3 KB.
tess::Json storedMeetings(int n) {
    const std::string line =
        "We went through the budget for the next quarter and agreed that the clinic opens on Saturdays from March, "
        "the new booking form ships on Friday and Somchai checks the stock list before the order goes out.";
    std::string summary = "## Summary\n";
    while (summary.size() < 3000) summary += "- " + line + "\n";
    tess::Json all = tess::Json::array();
    int64_t start = 1772677800 - int64_t(n) * 86400;  // the last one the day before 2026-03-05
    for (int i = 0; i < n; i++) {
        tess::Json segs = tess::Json::array();
        for (int64_t at = 0; at < 7200; at += 15) segs.push_back(tess::Json{{"at", at}, {"text", line}});
        int64_t began = start + int64_t(i) * 86400;
        all.push_back(tess::Json{{"id", "m" + std::to_string(i)},
                                 {"title", "Weekly meeting " + std::to_string(i)},
                                 {"named", true},
                                 {"lang", "en"},
                                 {"started", tess::formatRFC3339(tess::Timestamp::local(began, 0))},
                                 {"ended", tess::formatRFC3339(tess::Timestamp::local(began + 7200, 0))},
                                 {"seconds", 7200},
                                 {"status", "done"},
                                 {"segments", std::move(segs)},
                                 {"summary", summary},
                                 {"model", "gemma4:e4b"}});
    }
    return all;
}

struct Run {
    int history = 0;
    uintmax_t bytes = 0;
    Figures save, reader, bare;
};

Run measure(const std::string& dir, const std::string& base, int history, int pieces) {
    Run run;
    run.history = history;
    const std::string file = dir + "/meetings.json";
    if (!tess::saveJSON(file, storedMeetings(history))) die("cannot write " + file);
    Link link;
    link.base = base;
    tess::Meetings store(&link, file, tess::Meetings::Clocks{});
    auto [m, problem] = store.Start(tess::Context::background(), "Bench", "en");
    if (!problem.empty()) die("start: " + problem);

    // A reader that asks every millisecond while the pieces are saved.
    std::atomic<bool> stop{false};
    std::mutex figMu;
    std::thread reader([&] {
        while (!stop) {
            auto t0 = Clock::now();
            (void)store.Recording();
            double d = ms(Clock::now() - t0);
            {
                std::lock_guard lk(figMu);
                run.reader.each.push_back(d);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string quiet(32000, '\0');  // one second of silence: stored, never sent
    for (int i = 0; i < pieces; i++) {
        auto t0 = Clock::now();
        auto r = store.AddAudio(tess::Context::background(), m.ID, i, quiet);
        run.save.each.push_back(ms(Clock::now() - t0));
        if (!r) die("piece: " + r.error().text);
    }
    stop = true;
    reader.join();

    run.bytes = std::filesystem::file_size(file);
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string copy = dir + "/copy.json";
    for (int i = 0; i < pieces; i++) {
        auto t0 = Clock::now();
        if (!tess::writeFileAtomic(copy, content, 0600)) die("cannot write " + copy);
        run.bare.each.push_back(ms(Clock::now() - t0));
    }
    (void)store.Stop(m.ID);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int pieces = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    std::vector<int> histories;
    for (int i = 2; i < argc; i++) histories.push_back(std::max(0, std::atoi(argv[i])));
    if (histories.empty()) histories = {10, 100, 1000};

    const std::string dir =
        std::filesystem::temp_directory_path() / ("tess-meetings-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/script.json")
        << R"({"models": [{"name": "gemma4:e4b", "capabilities": ["completion", "audio"]}]})";
    pid_t pid = -1;
    int port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir + "/script.json"}, pid);
    if (port == 0) die("the fake Ollama did not start");

    std::vector<Run> runs;
    for (int h : histories) runs.push_back(measure(dir, "http://127.0.0.1:" + std::to_string(port), h, pieces));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::printf("one piece's save, %d pieces per history (ms):\n", pieces);
    std::printf("  %8s %9s | %-21s | %-21s | %-21s\n", "meetings", "file MB", "piece + save  med  p95",
                "reader wait   med  max", "bare write    med  p95");
    for (auto& r : runs)
        std::printf("  %8d %9.1f | %10.2f %10.2f | %10.3f %10.2f | %10.2f %10.2f\n", r.history, double(r.bytes) / 1e6,
                    r.save.median(), r.save.p95(), r.reader.median(), r.reader.max(), r.bare.median(), r.bare.p95());
    std::printf("  (piece + save beyond the bare write is encoding; the reader only takes the store's lock)\n");
    return 0;
}
