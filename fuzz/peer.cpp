#include "fuzz/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "web/websocket.h"

FuzzPeer::FuzzPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzzCheck(listener_ >= 0, "a socket for the peer");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fuzzCheck(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener_, 4) == 0 &&
                  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
              "a loopback listener for the peer");
    port_ = ntohs(a.sin_port);
}

FuzzPeer::~FuzzPeer() {
    wait();
    ::close(listener_);
}

void FuzzPeer::serve(std::string bytes, Greeting greet) {
    wait();
    th_ = std::thread([this, bytes = std::move(bytes), greet = std::move(greet)] {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // A client that neither reads nor closes must not hold the run up.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string out = greet ? greet(fd) : std::string();
        out += bytes;
        for (size_t off = 0; off < out.size();) {
            ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Drain what the client still writes (pongs, a close frame, a logout) until it closes.
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {}
        ::close(fd);
    });
}

void FuzzPeer::wait() {
    if (th_.joinable()) th_.join();
}

namespace {

std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.ends_with("\r\n\r\n")) break;
    }
    return head;
}

}  // namespace

std::string fuzzWebSocketAccept(int fd) {
    std::string head = readHead(fd);
    std::string_view h = head;
    constexpr std::string_view name = "Sec-WebSocket-Key: ";
    size_t at = h.find(name);
    if (at == std::string_view::npos) return {};
    h.remove_prefix(at + name.size());
    std::string key(h.substr(0, h.find("\r\n")));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           tess::wsAcceptKey(key) + "\r\n\r\n";
}
