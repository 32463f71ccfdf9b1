// The mail store's hot paths. "search RUNS": the cache pass of Search (8 words) over 5,000 cached
// messages in 17 accounts (target: under 20 ms). "sync HOST PORT USER PASS": the first and the second
// Sync of one account's INBOX, with the process's CPU time of each (bench/mailstore.sh runs it beside
// Python's imaplib on the same Dovecot). Prints figures; a missed target never fails.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mail/mailbox.h"
#include "os/paths.h"
#include "os/secure.h"
#include "shell/settings.h"

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time over all threads of this process, so work done on helper threads
// counts too, while a mail server's own CPU time stays out. Only the difference of two readings is
// useful.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int search(int runs, const std::string& dir) {
    const char* words[] = {"invoice", "meeting", "report", "ประชุม", "รายงาน", "budget", "schedule", "contract"};
    Json list = Json::array(), cache = Json::object();
    int made = 0;
    // Each account takes up to 300 messages until 5,000 exist: 16 full accounts make 4,800 and the
    // 17th holds the last 200.
    for (int a = 0; made < 5000; a++) {
        MailAccount acct;
        acct.ID = "acct" + std::to_string(a);
        acct.Email = acct.Name = acct.User = acct.ID + "@example.test";
        acct.IMAPHost = acct.SMTPHost = "127.0.0.1";
        acct.Password = "x";
        list.push_back(toJson(acct));
        MailBox box;
        box.UIDValidity = 1;
        for (int i = 0; i < 300 && made < 5000; i++, made++) {
            MailMessage m;
            m.Account = acct.ID;
            m.UID = uint32_t(i + 1);
            m.From = "s" + std::to_string(i % 97) + "@example.test";
            m.FromName = "Sender " + std::to_string(i % 97);
            std::string text;
            // A step of 3 modulo 8 visits all eight words before repeating, so the 40 words are
            // five full rounds; i only shifts where the round begins.
            for (int w = 0; w < 40; w++) text += std::string(words[(i * 7 + w * 3) % 8]) + " ";
            m.Subject = std::string(words[i % 8]) + " " + words[(i + 3) % 8] + " #" + std::to_string(made);
            // One round is 86 bytes in UTF-8, so 290 bytes still hold three whole rounds and every
            // snippet contains all eight query words.
            m.Snippet = text.substr(0, 290);
            box.Messages.push_back(m);
        }
        box.Total = int64_t(box.Messages.size());
        cache[acct.ID] = toJson(box);
    }
    if (!saveSecret(dir + "/mail.dat", list) || !saveJSON(dir + "/mailcache.json", cache)) {
        std::fprintf(stderr, "cannot write the seed files into %s\n", dir.c_str());
        return 1;
    }
    MailStore store(dir);
    // An ended context leaves every server out: only the cache pass runs.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    std::string query = "invoice meeting report ประชุม รายงาน budget schedule contract";
    double best = 1e9, total = 0;
    size_t hits = 0;
    // main passes at least 1 run, so best always leaves its 1e9 start and the mean never divides
    // by zero. hits keeps the count of the last run.
    for (int r = 0; r < runs; r++) {
        auto t = Clock::now();
        hits = store.Search(ctx, query, 0).size();
        double s = since(t);
        best = std::min(best, s);
        total += s;
    }
    std::printf("search_cached_messages %d\nsearch_hits %zu\nsearch_best_ms %.2f\nsearch_mean_ms %.2f\n", made, hits,
                best * 1e3, total / runs * 1e3);
    // The verdict goes by the fastest run, not the mean: a best of 18 ms prints "met" even when
    // the mean is 25 ms.
    std::printf("search_target %s (under 20 ms)\n", best * 1e3 < 20 ? "met" : "missed");
    return 0;
}

int sync(const std::string& dir, const std::string& host, int port, const std::string& user, const std::string& pass) {
    MailStore store(dir);
    MailAccount a;
    a.Email = user + "@example.test";
    a.IMAPHost = a.SMTPHost = host;
    a.IMAPPort = port;
    a.User = user;
    a.Password = pass;
    auto [view, problem] = store.Save(Context::background(), a);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    // Both passes use the same store object, so the second one starts from whatever the first left
    // in it.
    for (const char* which : {"first", "second"}) {
        // The CPU reading brackets the wall-clock one. Time spent waiting for the server shows up
        // in the wall figure but hardly in the CPU figure.
        double cpu = cpuSeconds();
        auto t = Clock::now();
        auto err = store.Sync(Context::background());
        double s = since(t);
        if (err) {
            std::fprintf(stderr, "%s\n", err->text.c_str());
            return 1;
        }
        std::printf("sync_%s_s %.3f\nsync_%s_cpu_s %.3f\n", which, s, which, cpuSeconds() - cpu);
    }
    std::printf("sync_window %zu\n", store.List(false, 0).size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "search";
    std::string dir =
        (std::filesystem::temp_directory_path() / ("tess-mailstore-" + std::to_string(::getpid()))).string();
    // The process id in the name keeps parallel runs apart, and mode 0700 keeps other users out of
    // a folder that receives account data.
    makeDirs(dir, 0700);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    updateSettings([](Settings& s) { s.Lang = "en"; });
    // Stays 2 for an unknown mode, or for "sync" without exactly its four arguments.
    int rc = 2;
    if (mode == "search")
        rc = search(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20, dir);
    else if (mode == "sync" && argc == 6)
        rc = sync(dir, argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    else
        std::fprintf(stderr, "usage: mailstore_bench search [RUNS] | sync HOST PORT USER PASS\n");
    // Both modes return their failures instead of exiting, so this removal is reached after an
    // error too, and their local store is already destroyed by then.
    std::filesystem::remove_all(dir);
    return rc;
}
