// Drive listing: List of 1,000 items (10 pages of 100) against an in-process fake Google that answers
// at once, beside the same ten page requests sent by curl (one process, ten URLs, one connection).
//   drive_bench [RUNS]   (default 9)
// Prints the medians per request; the target is within 5 ms of the fake's own time per request.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/fake_google.h"
#include "files/gdrive.h"
#include "shell/secure.h"
#include "shell/tempdir.h"

extern char** environ;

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
        files += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(n * 100 + i) +
                 R"(","name":"File )" + std::to_string(i) +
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
    g.api["/drive/v3/files"] = [&](const httplib::Request& r) {
        std::string t = r.get_param_value("pageToken");
        int n = t.empty() ? 0 : std::atoi(t.c_str() + 1);
        return FakeGoogle::Reply{200, pages[static_cast<size_t>(std::clamp(n, 0, 9))], {}};
    };
    TempDir tmp;
    tess::DriveSaved s;
    s.ClientID = "1" + std::string(tess::driveClientSuffix);
    s.Refresh = "rt";
    s.Access = "at";
    s.Expiry = tess::Timestamp::now();
    s.Expiry.sec += 3600;
    s.Email = "u@x";
    if (!tess::saveSecret(tmp / "drive.dat", s)) return 1;
    tess::Drive::Options o;
    o.file = tmp / "drive.dat";
    o.tempDir = tmp / "drive-tmp";
    o.endpoints = tess::endpointsAt(g.origin());
    tess::Drive d(o);

    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null"};
    for (int i = 0; i < 10; i++)
        args.push_back(g.origin() + "/drive/v3/files?pageSize=100" + (i ? "&pageToken=p" + std::to_string(i) : ""));
    std::vector<double> ours, theirs;
    for (int r = 0; r <= runs; r++) {
        auto t0 = Clock::now();
        auto list = d.List(tess::Context::background(), "", 1000);
        auto t1 = Clock::now();
        if (!list || list->size() != 1000) {
            std::fprintf(stderr, "drive_bench: listing failed\n");
            return 1;
        }
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        pid_t pid;
        auto t2 = Clock::now();
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv2.data(), environ) != 0) {
            std::fprintf(stderr, "drive_bench: curl not found\n");
            return 1;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        auto t3 = Clock::now();
        if (r == 0) continue;  // warm-up round
        ours.push_back(ms(t1 - t0) / 10);
        theirs.push_back(ms(t3 - t2) / 10);
    }
    std::printf("List of 1,000 items, per page request (median of %d): ours %.2f ms, curl %.2f ms, difference %.2f ms "
                "(target: within 5 ms)\n",
                runs, median(ours), median(theirs), median(ours) - median(theirs));
    return 0;
}
