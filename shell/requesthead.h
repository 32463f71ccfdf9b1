// What the server's gate makes of a request head while it comes in: where it ends (where the library
// would end it), whether it stays within bounds, and whether its body comes with it.
#pragma once

#include <cstddef>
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

}  // namespace tess::conn
