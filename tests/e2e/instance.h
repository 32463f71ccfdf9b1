// Starts the built program in a temporary home and data folder, and talks to it as the window would.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell/json.h"
#include "shell/paths.h"
#include "shell/tempdir.h"
#include "support/eventually.h"

extern char** environ;

// How the program is started: the built binary by default; the Windows program's suite puts the Wine
// loader in front, names the installed program, and gives it its folders as Windows paths.
struct Program {
    std::vector<std::string> argv{TESS_BINARY};
    bool windowsPaths = false;
};
inline Program& program() {
    static Program p;
    return p;
}
// A path of this machine as the program reads it.
inline std::string programPath(const std::string& p) {
    if (!program().windowsPaths) return p;
    std::string w = "Z:" + p;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

struct Instance {
    TempDir tmp;
    pid_t pid = -1;
    int port = 0;
    std::string token, launch, secret;
    std::map<std::string, std::string> extraEnv;
    // What start() seeds "settings.json" with.
    std::string settings = R"({"auto_update": false})";

    std::string data() const { return tmp / "data"; }
    std::string urlFile() const { return tmp / "url.txt"; }

    std::vector<std::string> env() const {
        std::map<std::string, std::string> e;
        for (char** p = environ; *p; p++) {
            std::string kv = *p;
            auto eq = kv.find('=');
            e[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        e["HOME"] = tmp / "home";
        e["TESSARINE_DATA_DIR"] = programPath(data());
        e["TESSARINE_DOCS_DIR"] = programPath(tmp / "docs");
        e["TESSARINE_URL_FILE"] = programPath(urlFile());
        e.erase("XDG_DATA_HOME");
        e.erase("DISPLAY");
        for (auto& [k, v] : extraEnv) {
            if (v.empty())
                e.erase(k);
            else
                e[k] = v;
        }
        std::vector<std::string> out;
        for (auto& [k, v] : e) out.push_back(k + "=" + v);
        return out;
    }

    // Starts the program with args; does not wait.
    pid_t spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        std::vector<std::string> argv = program().argv;
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        auto envs = env();
        for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (out == "/dev/null" ? out : out + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t p = -1;
        posix_spawn(&p, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        return p;
    }

    // Runs the program to its end; gives the exit code (-1 on a time-out).
    int run(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(20),
            const std::string& out = "/dev/null") {
        pid_t p = spawn(args, out);
        return waitExit(p, limit);
    }

    static int waitExit(pid_t p, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(p, &st, WNOHANG);
            if (r == p) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool exists(const std::string& p) const {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }

    // Starts a serving instance and waits until its instance file and URL file are written.
    bool start(const std::vector<std::string>& args = {}) {
        tess::makeDirs(tmp / "home", 0700);
        tess::makeDirs(data(), 0700);
        std::ofstream(data() + "/settings.json") << settings;
        bool wantURL = !extraEnv.count("TESSARINE_URL_FILE");
        // A launch address left by an earlier start is not this one's.
        if (wantURL) ::unlink(urlFile().c_str());
        pid = spawn(args);
        // The instrumented program on a loaded machine may take seconds to come up. The URL file is
        // written after the instance file, so the instance file is read once the URL file is there: read
        // first, it may still be a file the test planted.
        if (!support::eventually([&] { return (!wantURL || exists(urlFile())) && readInstance(); })) return false;
        if (!wantURL) return true;
        launch = tess::readFile(urlFile()).value_or("");
        auto k = launch.find("k=");
        secret = k == std::string::npos ? "" : launch.substr(k + 2);
        return !secret.empty();
    }

    bool readInstance() {
        tess::Json j;
        if (!tess::loadJSON(data() + "/instance.json", j) || !j.is_object()) return false;
        port = j.value("port", 0);
        token = j.value("token", "");
        return port > 0;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        c.set_read_timeout(30);
        c.set_write_timeout(30);  // a 27 MB upload to the instrumented program on a loaded machine
        return c;
    }
    // Headers of the window: right Host and the secret cookie.
    httplib::Headers window() const { return {{"Host", host()}, {"Cookie", "tessarine=" + secret}}; }

    httplib::Result get(const std::string& path) { return client().Get(path.c_str(), window()); }
    httplib::Result post(const std::string& path, const std::string& body = "{}") {
        return client().Post(path.c_str(), window(), body, "application/json");
    }
    tess::Json json(const httplib::Result& r) const {
        if (!r) return nullptr;
        return tess::parseJSON(r->body).value_or(nullptr);
    }

    ~Instance() {
        if (pid > 0 && waitExit(pid, std::chrono::milliseconds(0)) == -1) {
            ::kill(pid, SIGKILL);
            waitExit(pid, std::chrono::seconds(5));
        }
    }
};
