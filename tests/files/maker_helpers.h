// Helpers of the document maker's tests: a scratch folder, ZIP entries read back with libzip, and
// a program run with its output captured (the real readers of what we write).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// posix_spawnp takes the environment as an argument; POSIX leaves it to the program to declare
// this variable.
extern char** environ;

namespace makertest {

struct Scratch {
    std::string path;
    Scratch() {
        // mkdtemp writes the chosen name over the six X, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tess-maker-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        // A test may have taken write permission from the folder, and then its entries could not
        // be deleted. Both calls report into ec, so a failed clean-up never throws out of the
        // destructor.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    // Each object deletes its folder at the end, so a copy would delete the folder under the other
    // one.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets tests compare with a plain list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

inline int countOf(std::string_view hay, std::string_view needle) {
    int n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
    // search would never move on.
    for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + needle.size())) n++;
    return n;
}

// Gives "" for a file that cannot be opened as well as for an empty one.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

struct ZipEntry {
    std::string name;
    zip_uint16_t method = 0;
    time_t mtime = 0;
    std::string content;
};

// Every entry in archive order; empty when the bytes are not a readable archive.
inline std::vector<ZipEntry> unzip(const std::string& bytes) {
    std::vector<ZipEntry> out;
    zip_error_t ze;
    zip_error_init(&ze);
    // The 0 tells libzip not to free the buffer: it reads straight from bytes, which must stay
    // alive until zip_close.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) return out;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive with headers that
    // disagree is refused here.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
    if (!za) {
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        zip_source_free(src);
        return out;
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0) continue;
        ZipEntry e{st.name, st.comp_method, st.mtime, {}};
        e.content.resize(st.size);
        zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (f) {
            zip_int64_t got = zip_fread(f, e.content.data(), st.size);
            // Cut to what was really read, so a short read does not leave trailing zero bytes and
            // a failed one leaves empty content.
            e.content.resize(got < 0 ? 0 : size_t(got));
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

// The first entry of that name. A missing entry, an empty one and an unreadable archive all give
// "".
inline std::string entry(const std::string& zipBytes, const std::string& name) {
    for (auto& e : unzip(zipBytes))
        if (e.name == name) return e.content;
    return "";
}

struct Run {
    int code = -1;  // exit code; -1 for a signal or a time-out
    std::string out, err;
};

// Runs argv (no shell) with both outputs captured; killed at the time limit.
inline Run runProgram(const std::vector<std::string>& argv, int timeoutSec) {
    Run r;
    int outp[2], errp[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the child; the copies that dup2 makes at 1
    // and 2 stay open there.
    if (::pipe2(outp, O_CLOEXEC) != 0) return r;
    if (::pipe2(errp, O_CLOEXEC) != 0) {
        ::close(outp[0]);
        ::close(outp[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outp[1]);
    ::close(errp[1]);
    if (rc != 0) {
        ::close(outp[0]);
        ::close(errp[0]);
        r.err = "cannot start " + argv[0];
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[65536];
    // Both pipes are read in one loop: a child blocked on a full stderr pipe would never finish if
    // we waited for the end of stdout first.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, int(left.count())) < 0) continue;
        for (int k = 0; k < 2; k++) {
            // A hang-up is read too and not closed at once, since output may still wait in the
            // pipe; only a read of 0 or an error ends the stream.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? r.out : r.err).append(buf, size_t(n));
            } else {
                ::close(fds[k].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[k].fd = -1;
                open--;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (killed) r.err += "\n(killed at the time limit)";
    return r;
}

// True when the program can be found on PATH (or is an existing absolute path).
inline bool haveProgram(const std::string& name) {
    // A name with a slash is tested as it stands, as posix_spawnp would do, without a search of
    // PATH.
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace makertest
