// Starts one of the fakes of this folder and reads its port from its first line ("PORT n").
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace fakes {

// argv[0] is the fake's path. Gives the port, or 0 when it did not start or said nothing in 60 s (a
// fake that fails ends its output at once; a Python start on a loaded machine can take over 10 s);
// pid is set whenever the process was started.
inline int startFake(const std::vector<std::string>& args, pid_t& pid) {
    pid = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        pid = -1;
        ::close(fds[0]);
        return 0;
    }
    std::string first;
    pollfd p{fds[0], POLLIN, 0};
    while (first.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        first.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (first.rfind("PORT ", 0) != 0) return 0;
    return std::atoi(first.c_str() + 5);
}

}  // namespace fakes
