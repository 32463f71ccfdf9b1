// Drive listing: List of 1,000 items (10 pages of 100) against an in-process fake Google that answers
// at once, beside the same ten page requests sent by curl (one process, ten URLs, one connection), timed
// by curl itself and with its start-up.
//   drive_bench [RUNS]   (default 9)
// Prints the medians per request; the target is within 5 ms of the fake's own time per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/buildinfo.h"
#include "base/strutil.h"
#include "files/fake_google.h"
#include "files/gdrive.h"
#include "os/process.h"
#include "shell/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string page(int n) {
    std::string files;
    for (int i = 0; i < 100; i++)
        files += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(n * 100 + i) + R"(","name":"File )" +
                 std::to_string(i) +
                 R"(.pdf","mimeType":"application/pdf","size":"12345","modifiedTime":"2026-01-02T03:04:05.123Z",)"
                 R"("webViewLink":"https://drive.example/f","owners":[{"displayName":"Ann"}]})";
    std::string next = n < 9 ? R"("nextPageToken":"p)" + std::to_string(n + 1) + R"(",)" : "";
    return "{" + next + R"("files":[)" + files + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    FakeGoogle g;
    std::vector<std::string> pages;
    for (int i = 0; i < 10; i++) pages.push_back(page(i));
    std::vector<std::string> targets;  // of the first listing, as sent
    g.api["/drive/v3/files"] = [&](const httplib::Request& r) {
        {
            std::lock_guard lk(g.mu);
            if (targets.size() < 10) targets.push_back(r.target);
        }
        std::string t = r.get_param_value("pageToken");
        int n = t.empty() ? 0 : std::atoi(t.c_str() + 1);
        return FakeGoogle::Reply{200, pages[static_cast<size_t>(std::clamp(n, 0, 9))], {}};
    };
    TempDir tmp;
    if (!saveSignedIn(tmp / "drive.dat")) return 1;
    tess::Drive::Options o;
    o.file = tmp / "drive.dat";
    o.tempDir = tmp / "drive-tmp";
    o.endpoints = tess::endpointsAt(g.origin());
    tess::Drive d(o);

    // curl asks for exactly what the connector asked for: the targets and the token the fake logged.
    if (auto warm = d.List(tess::Context::background(), "", 1000); !warm || warm->size() != 1000) {
        std::fprintf(stderr, "drive_bench: listing failed\n");
        return 1;
    }
    std::vector<std::string> args = {"curl", "-s",
                                     "-H",   "Authorization: Bearer at",
                                     "-H",   "User-Agent: TessarineAI-Windows/" + std::string(tess::appVersion),
                                     "-w",   "%{time_total}\n"};
    {
        std::lock_guard lk(g.mu);
        for (const auto& t : targets) args.insert(args.end(), {"-o", "/dev/null", g.origin() + t});
    }
    if (args.size() != 8 + 3 * 10) {
        std::fprintf(stderr, "drive_bench: the listing sent %zu requests, not 10\n", (args.size() - 8) / 3);
        return 1;
    }
    std::vector<double> ours, theirs, curlOwn;
    for (int r = 0; r <= runs; r++) {
        auto t0 = Clock::now();
        auto list = d.List(tess::Context::background(), "", 1000);
        auto t1 = Clock::now();
        if (!list || list->size() != 1000) {
            std::fprintf(stderr, "drive_bench: listing failed\n");
            return 1;
        }
        auto t2 = Clock::now();
        auto out = tess::runCapture(tess::Context::background(), args);
        auto t3 = Clock::now();
        if (!out || !out->ok()) {
            std::fprintf(stderr, "drive_bench: curl failed\n");
            return 1;
        }
        if (r == 0) continue;  // warm-up round
        ours.push_back(ms(t1 - t0) / 10);
        theirs.push_back(ms(t3 - t2) / 10);
        // curl's own clock per transfer leaves out its start-up.
        double sum = 0;
        for (auto line : tess::split(out->out, "\n"))
            if (!line.empty()) sum += std::atof(std::string(line).c_str()) * 1000;
        curlOwn.push_back(sum / 10);
    }
    double diff = median(ours) - median(curlOwn);
    std::printf(
        "List of 1,000 items (10 pages of 100), per page request, median of %d runs:\n"
        "  List                      %7.2f ms\n"
        "  curl, its own clock       %7.2f ms (the fake's own time with the loopback round trip)\n"
        "  curl, with its start-up   %7.2f ms\n"
        "  List beyond the fake      %7.2f ms (target: within 5 ms) %s\n",
        runs, median(ours), median(curlOwn), median(theirs), diff, diff <= 5 ? "met" : "NOT met");
    return 0;
}
