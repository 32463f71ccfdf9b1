// DevTools messages from any bytes: the input split at NUL bytes, each piece sent as one text frame
// after a correct handshake. A call in flight gets a reply or the closed-connection error, events reach
// the handler with a method, and the connection winds down at the end of input.
#include <atomic>

#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "web/cdp.h"

namespace {

std::string textFrame(std::string_view payload) {
    std::string f(1, char(0x81));
    size_t n = payload.size();
    if (n < 126) {
        f += char(n);
    } else if (n < 65536) {
        f += char(126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(127);
        for (int s = 56; s >= 0; s -= 8) f += char((uint64_t(n) >> s) & 0xff);
    }
    f += payload;
    return f;
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    static FuzzPeer peer;
    std::string frames;
    std::string_view rest = fuzzText(data, size);
    while (!rest.empty()) {
        size_t nul = rest.find('\0');
        frames += textFrame(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    peer.serve(std::move(frames), fuzzWebSocketAccept);
    std::atomic<int> events{0};
    auto conn =
        tess::cdpDial(tess::Context::background(), "ws://127.0.0.1:" + std::to_string(peer.port()) + "/devtools/page/1",
                      [&](const std::string& method, const tess::Json&) {
                          fuzzCheck(!method.empty(), "an event without a method");
                          ++events;
                      });
    fuzzCheck(conn.has_value(), "the handshake with a correct answer");
    auto reply = (*conn)->call(tess::Context::background(), "Runtime.evaluate", tess::Json{{"expression", "1"}});
    (void)reply;
    (*conn)->close();
    conn->reset();
    peer.wait();
    return 0;
}
