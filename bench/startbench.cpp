// Start-up and idle memory of the built program: spawn to the first 200 of /api/state, and VmRSS
// a fixed time after spawn. Prints "key value" lines for bench/run.sh and bench/chat.sh.
//   startbench TESSARINE [RUNS] [RSS_RUNS] [RSS_DELAY_MS] [DATA_DIR]
// With DATA_DIR, its files (a chats.json, a settings.json ...) are copied into each run's data
// folder before the spawn, so the start is timed with that store.
// The two files are waited for with inotify, not polled: a poll every 100 µs on the machine's CPUs
// slowed the program's own start by several milliseconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::string> slurp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    ::close(fd);
    return s;
}

bool spit(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// The instance file is compact JSON written atomically, so a plain search for the key is enough here.
int portOf(const std::string& json) {
    auto k = json.find("\"port\":");
    return k == std::string::npos ? 0 : std::atoi(json.c_str() + k + 7);
}

std::string secretOf(const std::string& url) {
    auto k = url.find("k=");
    if (k == std::string::npos) return "";
    auto s = url.substr(k + 2);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// One GET on a fresh connection; gives the status code, 0 when nothing answered.
int get(int port, const std::string& path, const std::string& secret) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: tessarine=" + secret + "\r\nConnection: close\r\n\r\n";
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            std::string head;
            char buf[512];
            ssize_t n;
            while (head.find("\r\n") == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0)
                head.append(buf, size_t(n));
            if (head.rfind("HTTP/1.", 0) == 0 && head.size() > 12) status = std::atoi(head.c_str() + 9);
        }
    }
    ::close(s);
    return status;
}

// Wakes when a file is written or renamed into one of the watched folders.
struct Watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);

    explicit Watch(std::initializer_list<std::string> dirs) {
        for (auto& d : dirs)
            if (fd >= 0) ::inotify_add_watch(fd, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~Watch() {
        if (fd >= 0) ::close(fd);
    }
    // Returns after an event, or after at most 10 ms, so a missed event costs a look, not the run.
    void wait() const {
        if (fd < 0) {
            std::this_thread::sleep_for(100us);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            alignas(inotify_event) char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {}
        }
    }
};

struct Instance {
    std::string dir;
    std::vector<std::string> env;

    Instance() {
        char tmpl[] = "/tmp/tess-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const char* sub : {"/home", "/data", "/docs"}) ::mkdir((dir + sub).c_str(), 0700);
        spit(dir + "/data/settings.json", "{\"auto_update\": false}");
        for (char** p = environ; *p; p++) {
            std::string kv = *p;
            auto name = kv.substr(0, kv.find('='));
            if (name == "HOME" || name == "XDG_DATA_HOME" || name == "DISPLAY" || name.rfind("TESSARINE_", 0) == 0)
                continue;
            env.push_back(kv);
        }
        env.push_back("HOME=" + dir + "/home");
        env.push_back("TESSARINE_DATA_DIR=" + dir + "/data");
        env.push_back("TESSARINE_DOCS_DIR=" + dir + "/docs");
        env.push_back("TESSARINE_URL_FILE=" + dir + "/url.txt");
    }

    ~Instance() {
        ::nftw(
            dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    // Every regular file of from into the data folder; false when one cannot be copied.
    bool seed(const std::string& from) const {
        DIR* d = ::opendir(from.c_str());
        if (!d) return false;
        bool ok = true;
        while (dirent* e = ::readdir(d)) {
            std::string src = from + "/" + e->d_name;
            struct stat st {};
            if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto bytes = slurp(src);
            ok = ok && bytes && spit(dir + "/data/" + e->d_name, *bytes);
        }
        ::closedir(d);
        return ok;
    }

    pid_t spawn(const std::string& exe, const std::vector<std::string>& args) const {
        std::vector<char*> av{const_cast<char*>(exe.c_str())}, ev;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
};

bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

long statusField(pid_t pid, const char* key) {
    auto s = slurp("/proc/" + std::to_string(pid) + "/status");
    if (!s) return -1;
    auto k = s->find(key);
    return k == std::string::npos ? -1 : std::atol(s->c_str() + k + std::strlen(key));
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TESSARINE [RUNS] [RSS_RUNS] [RSS_DELAY_MS] [DATA_DIR]\n", argv[0]);
        return 2;
    }
    std::string exe = argv[1];
    int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    int rssRuns = argc > 3 ? std::atoi(argv[3]) : 3;
    auto rssDelay = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 2000);
    std::string data = argc > 5 ? argv[5] : "";

    std::vector<double> startMs, instMs, urlMs, rssKb, threads;
    int failures = 0;
    for (int i = 0; i < runs; i++) {
        Instance inst;
        if (!data.empty() && !inst.seed(data)) {
            std::fprintf(stderr, "cannot copy the files of %s\n", data.c_str());
            return 1;
        }
        Watch watch{inst.dir, inst.dir + "/data"};
        auto t0 = Clock::now();
        pid_t pid = inst.spawn(exe, {});
        if (pid < 0) {
            std::fprintf(stderr, "cannot start %s\n", exe.c_str());
            return 1;
        }
        // The instance file names the port, the URL file the secret. The socket listens before either
        // is written, so the GET waits in the backlog until the server answers.
        bool ok = false;
        int port = 0;
        std::string secret;
        Clock::time_point tInst, tUrl;
        while (Clock::now() - t0 < 10s) {
            if (!port)
                if (auto j = slurp(inst.dir + "/data/instance.json"); j && (port = portOf(*j))) tInst = Clock::now();
            if (port && secret.empty())
                if (auto u = slurp(inst.dir + "/url.txt"); u && !(secret = secretOf(*u)).empty()) tUrl = Clock::now();
            if (port && !secret.empty() && get(port, "/api/state", secret) == 200) {
                ok = true;
                break;
            }
            if (!port || secret.empty())
                watch.wait();
            else
                std::this_thread::sleep_for(100us);
        }
        auto t1 = Clock::now();
        auto ms = [t0](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
        if (ok) {
            startMs.push_back(ms(t1));
            instMs.push_back(ms(tInst));
            urlMs.push_back(ms(tUrl));
        } else {
            failures++;
        }
        if (ok && i < rssRuns) {
            // The window would have fetched these too: count the memory they leave behind.
            get(port, "/", secret);
            get(port, "/app.js", secret);
            std::this_thread::sleep_until(t0 + rssDelay);
            rssKb.push_back(double(statusField(pid, "VmRSS:")));
            threads.push_back(double(statusField(pid, "Threads:")));
        }
        pid_t q = inst.spawn(exe, {"--quit"});
        if (q > 0 && !waitExit(q, 10s)) ::kill(q, SIGKILL), waitExit(q, 1s);
        if (!waitExit(pid, 5s)) ::kill(pid, SIGKILL), waitExit(pid, 1s);
    }

    std::printf("start_runs %zu\nstart_failures %d\n", startMs.size(), failures);
    std::printf("start_ms_all");
    for (double v : startMs) std::printf(" %.2f", v);
    std::printf("\n");
    if (!startMs.empty())
        std::printf("start_ms_median %.2f\nstart_ms_min %.2f\nstart_ms_max %.2f\n", median(startMs),
                    *std::min_element(startMs.begin(), startMs.end()),
                    *std::max_element(startMs.begin(), startMs.end()));
    if (!startMs.empty()) std::printf("instance_ms_median %.2f\nurl_ms_median %.2f\n", median(instMs), median(urlMs));
    if (!rssKb.empty())
        std::printf("rss_kb_median %.0f\nrss_kb_all_n %zu\nthreads_median %.0f\n", median(rssKb), rssKb.size(),
                    median(threads));
    return startMs.empty() ? 1 : 0;
}
