// How the server reads its connections: a gate that holds each connection until its whole request head
// (and a small body) has come in, the deadlines on what a client sends, and the workers that serve one
// request at a time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "net/requesthead.h"

namespace tess::conn {

class Gate;
struct Conn;

// The library's server with our own connection handling: the library's accept loop hands every new
// connection to the gate, and the gate gives a connection to a worker only once a whole request head
// has come in. A worker serves one request and gives a kept-alive connection back, so idle and slow
// clients hold a descriptor, never a worker.
class Listener : public httplib::Server {
public:
    Listener();
    ~Listener() override;
    // Before the accept loop begins.
    void startGate();
    // What the library's stop gives running requests to finish.
    void setGrace(std::chrono::milliseconds grace);
    std::chrono::milliseconds grace() const;
    // A head must come in whole within the limit, a body within it plus a second for every bodyRate
    // bytes received, and no single wait lasts longer. Tests shorten it.
    void setReadLimit(std::chrono::milliseconds limit) { readLimit_ = limit; }
    std::chrono::milliseconds readLimit() const { return readLimit_; }
    // A request that has run this long counts as blocked, and another worker may start beside it.
    // Tests lengthen it, where a loaded machine would otherwise make quick requests count.
    void setSlowAfter(std::chrono::milliseconds after) { slowAfter_ = after; }
    std::chrono::milliseconds slowAfter() const { return slowAfter_; }
    std::chrono::milliseconds keepAlive() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
    // Serves one request; false when the connection is to be closed.
    bool serveOne(Conn& c);

private:
    // Runs on the accept loop's thread: never blocks and never throws.
    bool process_and_close_socket(socket_t sock) override;

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<std::chrono::milliseconds> grace_;
    std::chrono::milliseconds readLimit_{10000};
    // Long enough that a quick request on a busy machine (waiting for a processor, not for something
    // else) does not count, short beside the window's 450 ms polls.
    std::chrono::milliseconds slowAfter_{200};
};

// A body past its first read limit must keep up this rate (bytes a second) on average.
inline constexpr size_t bodyRate = 256 * 1024;

}  // namespace tess::conn
