// A raw WebSocket server for the client's tests: one connection on 127.0.0.1, a scripted handshake
// answer and byte strings sent as given, and what the client wrote read back as frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/strutil.h"
#include "web/websocket.h"

namespace wstest {

// A server frame (never masked) with the given first byte.
inline std::string frame(uint8_t b0, const std::string& payload) {
    // The length goes in the shortest form that holds it, and no mask bit is set. A payload of 125
    // bytes still fits the single length byte, while 126 bytes already needs the two-byte form.
    std::string f(1, char(b0));
    if (payload.size() <= 125) {
        f.push_back(char(payload.size()));
    } else if (payload.size() <= 65535) {
        // The marker 126 announces a 16-bit length, high byte first: 300 bytes are sent as 126,
        // 0x01, 0x2C.
        f.push_back(char(126));
        f.push_back(char(payload.size() >> 8));
        f.push_back(char(payload.size() & 0xFF));
    } else {
        f.push_back(char(127));
        // Eight length bytes, highest first, so 65536 becomes 00 00 00 00 00 01 00 00. The size is
        // widened before the shift because shifting a 32-bit size_t by 56 would be undefined.
        for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(payload.size()) >> (8 * i)) & 0xFF));
    }
    return f + payload;
}
// 0x81 is the final-frame bit plus the text opcode 1. With fin false the bit is clear, so the
// message stays open until a later frame carries it.
inline std::string text(const std::string& p, bool fin = true) { return frame(fin ? 0x81 : 0x01, p); }

struct ClientFrame {
    bool fin = false, masked = false;
    int opcode = -1;
    int lenForm = 0;  // the 7-bit length field as sent
    std::string payload;
};

class Peer {
public:
    // answer(key) gives the handshake answer; the default is a correct 101.
    using Answer = std::function<std::string(const std::string& key)>;

    // Binding to port 0 lets the system choose a free port, which getsockname reads back. The
    // socket listens before the constructor returns, so a client may connect before serve() runs
    // and wait in the backlog.
    Peer() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 4);
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        // The thread uses both descriptors, so it must end before they are closed. Once serve()
        // has run, this waits until a client has connected and its handshake is done.
        if (th_.joinable()) th_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(lfd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/devtools/page/1") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

    static std::string good(const std::string& key) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               tess::wsAcceptKey(key) + "\r\n\r\n";
    }

    // Accepts one client on a thread, answers its handshake and sends after (in the same write).
    void serve(Answer answer = good, std::string after = "") {
        th_ = std::thread([this, answer, after] {
            fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string head;
            // Read one byte at a time so nothing past the blank line is consumed: frames the
            // client sends straight after its request stay in the socket for next().
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
            request_ = head;
            std::string key;
            for (const auto& line : tess::split(head, "\r\n"))
                if (tess::startsWith(line, "Sec-WebSocket-Key: ")) key = line.substr(19);
            sendAll(answer(key) + after);
        });
    }
    // The thread writes fd_ and request_ without a lock. Joining it here makes both visible to the
    // test, so call this before request(), sendAll(), next() or hangUp().
    void ready() {
        if (th_.joinable()) th_.join();
    }
    const std::string& request() const { return request_; }

    void sendAll(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error return instead of a SIGPIPE that would
            // end the test binary.
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += size_t(n);
        }
    }
    // The next frame the client wrote, unmasked; nullopt when nothing came within the wait.
    std::optional<ClientFrame> next(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto b = bytes(2, wait);
        if (!b) return std::nullopt;
        ClientFrame f;
        f.fin = ((*b)[0] & 0x80) != 0;
        f.opcode = (*b)[0] & 0x0F;
        f.masked = ((*b)[1] & 0x80) != 0;
        f.lenForm = (*b)[1] & 0x7F;
        uint64_t len = uint64_t(f.lenForm);
        if (len >= 126) {
            auto ext = bytes(len == 126 ? 2 : 8, wait);
            if (!ext) return std::nullopt;
            len = 0;
            // Big-endian again: 0x01, 0x2C gives (1 << 8) | 0x2C = 300. The unsigned char keeps
            // bytes from 0x80 up from being sign-extended into the length.
            for (unsigned char x : *ext) len = (len << 8) | x;
        }
        std::string key;
        if (f.masked) {
            auto k = bytes(4, wait);
            if (!k) return std::nullopt;
            key = *k;
        }
        // A zero length returns an empty string at once, without polling, so an empty frame is not
        // taken for a timeout.
        auto p = bytes(size_t(len), wait);
        if (!p) return std::nullopt;
        f.payload = *p;
        if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ key[i % 4]);
        return f;
    }
    void hangUp() {
        // Shut down but not closed: the descriptor stays valid for the destructor, which closes it
        // once.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    std::optional<std::string> bytes(size_t n, std::chrono::milliseconds wait) {
        std::string out;
        out.resize(n);
        size_t at = 0;
        while (at < n) {
            pollfd p{fd_, POLLIN, 0};
            // The wait restarts with each poll, so a frame arriving in pieces can take longer than
            // wait in total. A timeout, an error and a closed connection all give nullopt, and
            // bytes already read are dropped.
            if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
            ssize_t r = ::recv(fd_, out.data() + at, n - at, 0);
            if (r <= 0) return std::nullopt;
            at += size_t(r);
        }
        return out;
    }

    int lfd_ = -1, fd_ = -1, port_ = 0;
    std::thread th_;
    std::string request_;
};

}  // namespace wstest
