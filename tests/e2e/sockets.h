// Connected loopback sockets that a test keeps open and closes at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Sockets {
    std::vector<int> fds;
    // Opens n connections; each sends head (may be empty) and then nothing more.
    bool open(int port, int n, const std::string& head = "") {
        for (int i = 0; i < n; i++) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            fds.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
            if (!head.empty() && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size()))
                return false;
        }
        return true;
    }
    // The same bytes once more on each connection.
    void sendAll(const std::string& bytes) {
        for (int fd : fds) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void close() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    ~Sockets() { close(); }
};
