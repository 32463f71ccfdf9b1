// A loopback peer for targets whose parser reads a socket (IMAP, WebSocket, DevTools): each serve()
// answers the next connection with the input's bytes, then ends its side, so the client reads exactly
// the input followed by the end of input.
#pragma once

#include <functional>
#include <string>
#include <thread>

class FuzzPeer {
public:
    // Given the accepted socket, reads what the client sends first and returns the bytes to put
    // before the input (a handshake's answer); empty when nothing is awaited.
    using Greeting = std::function<std::string(int fd)>;

    FuzzPeer();
    ~FuzzPeer();
    int port() const { return port_; }
    // Answers one connection on a thread of its own; wait() ends it.
    void serve(std::string bytes, Greeting greet = {});
    void wait();

private:
    int listener_ = -1, port_ = 0;
    std::thread th_;
};

// Reads a WebSocket opening request from fd and returns the correct 101 answer to it ("" when the
// request has no key), so a target's input can be frames alone.
std::string fuzzWebSocketAccept(int fd);
