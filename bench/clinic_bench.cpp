// Clinic tool calls through the link beside the same JSON-RPC requests from a bare client, both
// against the fake clinic platform on loopback: what the link adds to each call.
//   clinic_bench [CALLS]     (default 1000)
// The calls run in rounds of 100, the link's and the bare client's in turn within a round, so that a
// change in the machine's load falls on both alike. Prints the mean and median per call of each and the
// difference beside the target.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "clinic/clinic.h"
#include "fakes/fake_process.h"
#include "net/http.h"
#include "shell/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "clinic_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    std::vector<double> each;
    double mean() const {
        double s = 0;
        for (double v : each) s += v;
        return each.empty() ? 0 : s / double(each.size());
    }
    double median() {
        if (each.empty()) return 0;
        std::sort(each.begin(), each.end());
        return each[each.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
    const std::string dir =
        std::filesystem::temp_directory_path() / ("tess-clinic-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/script.json") << "{}";
    pid_t pid = -1;
    int port = fakes::startFake({TESS_FAKES_DIR "/fake_clinic.py", "--script", dir + "/script.json"}, pid);
    if (port == 0) die("the fake clinic platform did not start");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("QUENBROOK_CLINIC_SERVER", base.c_str(), 1);
    ::setenv("QUENBROOK_CLINIC_URL_FILE", (dir + "/url.txt").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
    tess::updateSettings([](tess::Settings& s) { s.Lang = "en"; });

    tess::ClinicLink link([](const std::string&) { return tess::Status{}; }, dir + "/clinic.dat");
    tess::http::ClientOptions o;
    o.useProxy = false;
    o.followRedirects = false;
    tess::http::Client bare(o);

    // Sign in, playing the browser through the address file.
    std::string line;
    std::thread signIn([&] { line = link.Connect(tess::Context::background()); });
    std::string address;
    for (int i = 0; i < 2000 && address.empty(); i++) {
        std::ifstream in(dir + "/url.txt");
        address.assign(std::istreambuf_iterator<char>(in), {});
        if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto ctx = tess::Context::background();
    auto auth = bare.get(ctx, address);
    if (!auth || auth->status != 302) die("the sign-in page did not answer");
    (void)bare.get(ctx, auth->header("Location").value_or(""));
    signIn.join();
    if (!link.Ready()) die("the sign-in did not finish: " + line);
    const std::string token = link.Saved().Access;

    Figures viaLink, viaBare;
    int64_t id = 1'000'000'000;  // far above the link's own ids, which the fake also sees
    const tess::Json args = {{"shop", "12"}};
    for (int done = 0; done < calls; done += 100) {
        for (int i = 0; i < 100; i++) {
            auto t0 = Clock::now();
            auto r = link.Call(ctx, "queue_today", args);
            viaLink.each.push_back(ms(Clock::now() - t0));
            if (!r) die("a call failed: " + r.error().text);
        }
        for (int i = 0; i < 100; i++) {
            tess::http::Request req;
            req.method = "POST";
            req.url = base + "/mcp";
            req.headers = {{"Content-Type", "application/json"},
                           {"Accept", "application/json, text/event-stream"},
                           {"Authorization", "Bearer " + token},
                           {"User-Agent", "TessarineAI-Windows/1.4.0"}};
            req.body = "{\"id\":" + std::to_string(id++) +
                       ",\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"shop\":\"12\"},"
                       "\"name\":\"queue_today\"}}";
            auto t0 = Clock::now();
            auto r = bare.send(ctx, std::move(req));
            viaBare.each.push_back(ms(Clock::now() - t0));
            if (!r || r->status != 200) die("a bare request failed");
        }
    }

    const double added = viaLink.mean() - viaBare.mean();
    std::printf("  %d calls of clinic_queue_today against the fake platform\n", calls);
    std::printf("  through Call:     mean %.3f ms, median %.3f ms\n", viaLink.mean(), viaLink.median());
    std::printf("  bare JSON-RPC:    mean %.3f ms, median %.3f ms\n", viaBare.mean(), viaBare.median());
    std::printf("  added per call:   %.3f ms (target under 2 ms) %s\n", added, added < 2.0 ? "ok" : "MISSED");

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
