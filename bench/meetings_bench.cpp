// The save of "meetings.json" that follows every audio piece, with 50 two-hour meetings stored (about
// 100 KB of transcript each) and one meeting being recorded; beside the same bytes written with
// writeFileAtomic alone, which is what the save costs without encoding the list.
//   meetings_bench [PIECES]     (default 200)
// A piece too quiet to send to the model still ends in the save, so the figures hold no model time; the
// fake model server only answers the start's look-up of a model that hears.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calendar/meetings.h"
#include "fakes/fake_process.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/timestamp.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "meetings_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> each;
    double median() {
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[each.size() / 2];
    }
    double p95() {
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[std::min(each.size() - 1, each.size() * 95 / 100)];
    }
    double mean() const {
        double s = 0;
        for (double v : each) s += v;
        return each.empty() ? 0 : s / double(each.size());
    }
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

// 50 finished meetings of two hours: a heard line about every 15 s, minutes of about 3 KB.
tess::Json storedMeetings() {
    const std::string line =
        "We went through the budget for the next quarter and agreed that the clinic opens on Saturdays from March, "
        "the new booking form ships on Friday and Somchai checks the stock list before the order goes out.";
    tess::Json all = tess::Json::array();
    int64_t start = 1772677800;  // 2026-03-05
    for (int i = 0; i < 50; i++) {
        tess::Json segs = tess::Json::array();
        for (int64_t at = 0; at < 7200; at += 15) segs.push_back(tess::Json{{"at", at}, {"text", line}});
        std::string summary = "## Summary\n";
        while (summary.size() < 3000) summary += "- " + line + "\n";
        tess::Timestamp t = tess::Timestamp::local(start + i * 86400, 0);
        all.push_back(tess::Json{{"id", "m" + std::to_string(i)},
                                 {"title", "Weekly meeting " + std::to_string(i)},
                                 {"named", true},
                                 {"lang", "en"},
                                 {"started", tess::formatRFC3339(t)},
                                 {"ended", tess::formatRFC3339(tess::Timestamp::local(start + i * 86400 + 7200, 0))},
                                 {"seconds", 7200},
                                 {"status", "done"},
                                 {"segments", std::move(segs)},
                                 {"summary", summary},
                                 {"model", "gemma4:e4b"}});
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const int pieces = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const std::string dir = std::filesystem::temp_directory_path() / ("tess-meetings-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/script.json")
        << R"({"models": [{"name": "gemma4:e4b", "capabilities": ["completion", "audio"]}]})";
    pid_t pid = -1;
    int port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir + "/script.json"}, pid);
    if (port == 0) die("the fake Ollama did not start");

    const std::string file = dir + "/meetings.json";
    if (!tess::saveJSON(file, storedMeetings())) die("cannot write " + file);
    Figures save, bare;
    uintmax_t bytes = 0;
    {
        Link link;
        link.base = "http://127.0.0.1:" + std::to_string(port);
        tess::Meetings store(&link, file, tess::Meetings::Clocks{});
        auto [m, problem] = store.Start(tess::Context::background(), "Bench", "en");
        if (!problem.empty()) die("start: " + problem);
        const std::string quiet(32000, '\0');  // one second of silence: stored, never sent
        for (int i = 0; i < pieces; i++) {
            auto t0 = Clock::now();
            auto r = store.AddAudio(tess::Context::background(), m.ID, i, quiet);
            save.each.push_back(ms(Clock::now() - t0));
            if (!r) die("piece: " + r.error().text);
        }
        bytes = std::filesystem::file_size(file);
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string copy = dir + "/copy.json";
        for (int i = 0; i < pieces; i++) {
            auto t0 = Clock::now();
            if (!tess::writeFileAtomic(copy, content, 0600)) die("cannot write " + copy);
            bare.each.push_back(ms(Clock::now() - t0));
        }
        store.Stop(m.ID);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::printf("meetings.json with 50 two-hour meetings: %.1f MB\n", double(bytes) / 1e6);
    std::printf("  piece + save (store)        median %.2f ms  p95 %.2f ms  mean %.2f ms  (%d pieces)\n", save.median(),
                save.p95(), save.mean(), pieces);
    std::printf("  same bytes, writeFileAtomic median %.2f ms  p95 %.2f ms  mean %.2f ms\n", bare.median(), bare.p95(),
                bare.mean());
    std::printf("  encoding and the rest       median %.2f ms\n", save.median() - bare.median());
    return 0;
}
