// How the server reads its connections: a gate that holds each connection until its whole request head
// (and a small body) has come in, the bounds and deadlines on what a client sends, and the workers that
// serve one request at a time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace tess::conn {

// Bounds on a request head, checked before the library stores any of it; a head past one is answered
// 431 and its connection closed.
inline constexpr size_t headMax = 64 * 1024;  // request line to blank line
inline constexpr size_t headLinesMax = 100;   // header lines
// One header line with its line break: the library's own limit, past which it would answer 400.
inline constexpr size_t lineMax = 8192;
// A body up to this size comes in with its head before a worker is given the request.
inline constexpr size_t bodyAhead = 64 * 1024;

// The request at the front of a connection's bytes, as far as they go.
enum class Ahead {
    Partial,   // more is to come
    Short,     // the whole request is in: serving it never waits for the client
    Streams,   // the head is in; the body comes while the request is served
    TooLarge,  // over a bound
};

// What is known of the bytes looked at so far, so that each byte is looked at once.
struct RequestScan {
    size_t next = 0;       // the first byte not yet looked at
    size_t lineStart = 0;  // where the line being read began
    size_t lines = 0;      // lines read whole, the request line included
    bool headIn = false;
    Ahead kind = Ahead::Partial;  // once the head is in: Short or Streams
    size_t need = 0;              // Short: the bytes of head and body
};

// Judges bytes, the request at their start, with s kept from the last look at the same request.
// The head ends where the library ends it (at a line that is only CR LF); a body is read ahead only
// when the head gives its length plainly, every other one streams.
Ahead scanRequest(std::string_view bytes, RequestScan& s);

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
    std::chrono::milliseconds keepAlive() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
    // Serves one request; false when the connection is to be closed.
    bool serveOne(Conn& c);

private:
    // Runs on the accept loop's thread: never blocks and never throws.
    bool process_and_close_socket(socket_t sock) override;

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<std::chrono::milliseconds> grace_;
    std::chrono::milliseconds readLimit_{10000};
};

// A body past its first read limit must keep up this rate (bytes a second) on average.
inline constexpr size_t bodyRate = 256 * 1024;

}  // namespace tess::conn
