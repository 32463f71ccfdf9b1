// The WebSocket client on any bytes from a server. A first byte with the low bit clear: the rest is
// the whole answer, handshake included. Set: a correct 101 answer first, the rest as frames. The
// messages handed out are text (valid UTF-8) or binary within the size limit, and the reader ends at the
// end of input.
#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "web/websocket.h"

int fuzzOne(const uint8_t* data, size_t size) {
    static FuzzPeer peer;
    if (size == 0) return 0;
    bool framesOnly = data[0] & 1;
    peer.serve(std::string(fuzzText(data + 1, size - 1)),
               framesOnly ? FuzzPeer::Greeting(fuzzWebSocketAccept) : FuzzPeer::Greeting());
    auto ws =
        tess::wsDial(tess::Context::background(), "ws://127.0.0.1:" + std::to_string(peer.port()) + "/devtools/page/1");
    if (ws) {
        for (int i = 0; i < 10000; ++i) {
            auto m = (*ws)->ReadMessage();
            if (!m) break;
            fuzzCheck(m->opcode == 1 || m->opcode == 2, "a message that is neither text nor binary");
            fuzzCheck(m->data.size() <= tess::wsMaxMessage && m->data.size() < size, "a message longer than possible");
            fuzzCheck(m->opcode != 1 || tess::validUTF8(m->data), "a text message that is not UTF-8");
        }
        (void)(*ws)->Close();
    }
    peer.wait();
    return 0;
}
