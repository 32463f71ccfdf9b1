/*
 * Speaks the client side of the WebSocket protocol to a server on this machine's loopback address.
 * wsDial connects, performs the HTTP upgrade and returns a wsConn; ReadMessage then puts frames
 * together into whole messages and answers pings and close frames itself. Incoming bytes, the
 * upgrade answer included, pass through one buffer that has no lock, so only one thread may read
 * at a time. Outgoing frames from any thread go through writeFrame, where a mutex keeps them whole
 * and lets nothing follow a close frame.
 */
#include "web/websocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/codec.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "net/networds.h"
#include "net/url.h"
#include "os/net.h"
#include "os/paths.h"

namespace tess {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Size of the receive buffer and also the limit for the head of the server's HTTP answer.
constexpr size_t kBufSize = 65536;
constexpr const char* kOnlyLoopback = "websocket: only ws://127.0.0.1:<port> is allowed";

// Close statuses this client sends when it gives up on a connection (RFC 6455 section 7.4.1).
constexpr uint16_t kProtocolError = 1002, kBadText = 1007, kTooBig = 1009;
constexpr const char* kBadTextError = "websocket: invalid UTF-8 in a text message";

// A status a peer may send in a close frame: the defined ones and the ranges for libraries and
// applications. 1005, 1006 and 1015 only ever describe a closure locally.
bool sendableStatus(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

Error netError(const char* op, int err) { return Error::failed(std::string(op) + ": " + netErrnoWords(err)); }

// A deadline already passed gives 0, so the poll returns at once; 5 s left gives 100.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 100));  // short slices so a cancelled context is seen
}

// Waits for events on fd until the deadline or the end of ctx; 0 on readiness, else the error.
std::optional<Error> waitFd(int fd, short events, Clock::time_point deadline, const Ctx& ctx) {
    for (;;) {
        // The context is checked before the deadline, so a cancelled call reports the cancellation
        // even when its time is up as well.
        if (ctx && ctx->done()) return ctx->err();
        if (Clock::now() >= deadline) return Error::timedOut(netNoAnswer);
        int r = net::pollSocket(fd, events, msLeft(deadline));
        // Readiness can also mean an error or a hang-up on the socket; the caller's next socket
        // call finds out which.
        if (r > 0) return std::nullopt;
        if (r < 0) {
            int err = net::lastError();
            if (!net::interrupted(err)) return netError("waiting for the browser", err);
        }
    }
}

// Writes the highest byte first, as the protocol requires: 1002 in two bytes is 03 EA.
void putBE(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The key goes in as the base64 text sent in the header, not as its decoded bytes. The fixed
// suffix is the one RFC 6455 defines for all servers, so the same function predicts the server's
// answer.
std::string wsAcceptKey(std::string_view key) {
    std::string joined(key);
    joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return base64Encode(sha1(joined));
}

// Takes over fd, which the destructor closes. Only the buffer bytes from pos_ up to len_ are ever
// valid.
wsConn::wsConn(int fd) : fd_(fd), buf_(new char[kBufSize]) {}

// Close ends the connection first and the descriptor is released after it. No other thread may
// still be reading or writing by then.
wsConn::~wsConn() {
    Close();
    if (fd_ >= 0) net::closeSocket(fd_);
}

// Call only when every buffered byte has been used, since the positions are reset and the old
// contents lost.
Status wsConn::fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
        // Set only during the handshake. The socket is blocking by then, so the wait has to come
        // before the receive; otherwise a silent server would hold the call past its deadline.
        if (readDeadline_) {
            if (auto e = waitFd(fd_, POLLIN, *readDeadline_, dialCtx_)) return std::unexpected(*e);
        }
        long n = net::recvSome(fd_, buf_.get(), kBufSize);
        if (n > 0) {
            len_ = size_t(n);
            return {};
        }
        // Zero bytes mean that the server has ended its side, not that data is late.
        if (n == 0) return fail(netClosedByServer);
        int err = net::lastError();
        if (net::interrupted(err) || net::wouldBlock(err)) continue;
        return std::unexpected(netError("reading", err));
    }
}

// Takes what is buffered and refills as often as needed: 10 bytes with 4 buffered are copied as 4
// and then 6. With n = 0 it returns without touching the socket, which an empty payload relies on.
// After an error, out may be partly filled.
Status wsConn::readFull(char* out, size_t n) {
    while (n > 0) {
        if (pos_ == len_) {
            if (auto st = fill(); !st) return st;
        }
        size_t take = std::min(n, len_ - pos_);
        std::memcpy(out, buf_.get() + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
    return {};
}

// The answer's head up to the blank line, through the same buffer.
Result<std::string> wsConn::readHead() {
    std::string head;
    for (;;) {
        if (pos_ == len_) {
            if (auto st = fill(); !st) return std::unexpected(st.error());
        }
        // Taken byte by byte so that reading stops right after the blank line. A first frame that
        // arrived together with the answer stays in the buffer for readFrame.
        head.push_back(buf_[pos_++]);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
        if (head.size() > kBufSize) return fail("websocket: the server's answer is too long");
    }
}

// One connection attempt in three stages: connect within 5 s, then send the request and read the
// answer within another 10 s, each cut short by an earlier deadline of ctx. The connection is
// returned only after the server's answer has passed every check.
Result<wsConnPtr> wsDial(const Ctx& ctx, std::string_view address) {
    auto u = parseURL(address);
    if (!u) return fail("parse \"" + std::string(address) + "\": invalid URL");
    // The host is compared as text, so "localhost" is refused too. The bracket test is needed
    // because hostname() is compared without showing how the host was written.
    if (u->scheme != "ws" || u->hostname() != "127.0.0.1" || u->host.find('[') != std::string::npos ||
        u->port().empty())
        return fail(kOnlyLoopback);
    int port = 0;
    for (char c : u->port()) {
        // Testing port before the multiplication keeps it within int however many digits follow:
        // the largest value reached is 65535 * 10 + 9 = 655359.
        if (c < '0' || c > '9' || port > 65535) return fail(kOnlyLoopback);
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return fail(kOnlyLoopback);

    int fd = net::openSocket(AF_INET, SOCK_STREAM, 0, true);
    if (fd < 0) return fail(netConnectFailed(u->host, net::lastError()));
    // From here on c owns fd, so every early return below closes it.
    wsConnPtr c(new wsConn(fd));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connectBy = Clock::now() + 5s;
    if (auto d = ctx ? ctx->deadline() : std::nullopt; d && *d < connectBy) connectBy = *d;
    if (net::connectSocket(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The socket does not block yet, so "in progress" is the normal answer and no failure.
        if (int err = net::lastError(); !net::inProgress(err)) return fail(netConnectFailed(u->host, err));
        if (auto e = waitFd(fd, POLLOUT, connectBy, ctx)) return std::unexpected(*e);
        // Becoming writable says only that the attempt has ended; the socket's own error tells
        // whether it succeeded.
        int err = net::socketError(fd);
        if (err != 0) return fail(netConnectFailed(u->host, err));
    }
    // Back to blocking reads: after the handshake a read waits for the next frame without limit.
    net::setBlocking(fd, true);
    net::setNoDelay(fd);

    auto deadline = Clock::now() + 10s;
    if (auto d = ctx ? ctx->deadline() : std::nullopt; d && *d < deadline) deadline = *d;
    // fill() applies these two while the answer is read, so cancelling ctx also ends a handshake
    // that is waiting.
    c->readDeadline_ = deadline;
    c->dialCtx_ = ctx;

    // 16 fresh random bytes become a key of 24 base64 characters; the server must prove below that
    // it has read this very key.
    unsigned char raw[16];
    randomBytes(raw, sizeof raw);
    std::string key = base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    std::string uri = u->path.empty() ? "/" : u->path;
    // forceQuery keeps a bare "?" at the end of the address in the request.
    if (!u->rawQuery.empty() || u->forceQuery) uri += "?" + u->rawQuery;
    std::string req = "GET " + uri + " HTTP/1.1\r\nHost: " + u->host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    size_t sent = 0;
    while (sent < req.size()) {
        if (auto e = waitFd(fd, POLLOUT, deadline, ctx)) return std::unexpected(*e);
        long n = net::sendSome(fd, req.data() + sent, req.size() - sent, true);
        if (n < 0) {
            int err = net::lastError();
            if (!net::interrupted(err) && !net::wouldBlock(err)) return std::unexpected(netError("sending", err));
        }
        // One call may send only part of the request; the loop waits for room and continues behind
        // the bytes already sent.
        if (n > 0) sent += size_t(n);
    }

    auto head = c->readHead();
    if (!head) return std::unexpected(head.error());
    auto lines = split(*head, "\r\n");
    int status = 0;
    // The prefix is 9 characters long, so the length test ensures three more for the status:
    // "HTTP/1.1 101 Switching Protocols" gives 101.
    if (lines.empty() || !startsWith(lines[0], "HTTP/1.1 ") || lines[0].size() < 12 ||
        std::sscanf(lines[0].c_str() + 9, "%3d", &status) != 1)
        return fail("websocket: malformed HTTP response " + lines[0].substr(0, 80));
    std::string upgrade, connection, accept;
    for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = asciiLower(trimASCII(std::string_view(lines[i]).substr(0, colon)));
        std::string value(trimASCII(std::string_view(lines[i]).substr(colon + 1)));
        // The first value of each header counts.
        if (name == "upgrade" && upgrade.empty()) upgrade = value;
        if (name == "connection" && connection.empty()) connection = value;
        if (name == "sec-websocket-accept" && accept.empty()) accept = value;
    }
    if (status != 101) return fail("websocket: the server answered " + std::to_string(status));
    // Connection may be a list such as "keep-alive, Upgrade", so it is searched, while Upgrade
    // must be the one word.
    if (!equalFoldASCII(upgrade, "websocket") || asciiLower(connection).find("upgrade") == std::string::npos)
        return fail("websocket: the server did not switch protocols");
    if (accept != wsAcceptKey(key)) return fail("websocket: wrong Sec-WebSocket-Accept");
    // Without the deadline, later reads wait for as long as the server is silent. upgraded_ is set
    // only now, so Close after a failed handshake sends no frame to a server that still speaks
    // HTTP.
    c->readDeadline_.reset();
    c->dialCtx_.reset();
    c->upgraded_ = true;
    return c;
}

Result<wsFrame> wsConn::readFrame() {
    unsigned char h[2];
    if (auto st = readFull(reinterpret_cast<char*>(h), 2); !st) return std::unexpected(st.error());
    // These bits belong to extensions, and the request offered none.
    if (h[0] & 0x70) return violation(kProtocolError, "websocket: reserved bits set");
    if (h[1] & 0x80) return violation(kProtocolError, "websocket: a server frame was masked");
    wsFrame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0F;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes, highest
        // first. 7E 01 00 means 256.
        int n = len == 126 ? 2 : 8;
        unsigned char ext[8];
        if (auto st = readFull(reinterpret_cast<char*>(ext), size_t(n)); !st) return std::unexpected(st.error());
        len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    if (f.opcode < 8) {
        // The announced length is checked before the payload is allocated, so a huge claim costs
        // no memory.
        if (len > wsMaxMessage) return violation(kTooBig, "websocket: message too large");
    } else if (!f.fin || len > 125) {
        return violation(kProtocolError, "websocket: bad control frame");
    }
    f.payload.resize(size_t(len));
    if (auto st = readFull(f.payload.data(), f.payload.size()); !st) return std::unexpected(st.error());
    return f;
}

// Returns one whole text or binary message, or an error. Control frames may come between fragments
// and leave msg alone: text "He" without fin, a ping, then continuation "llo" with fin gives one
// pong and the message "Hello".
Result<wsMessage> wsConn::ReadMessage() {
    bool under = false;
    wsMessage msg;
    for (;;) {
        auto f = readFrame();
        if (!f) return std::unexpected(f.error());
        switch (f->opcode) {
        case 8: {
            // A broken close frame is a violation like any other, not a status to echo.
            std::string_view p = f->payload;
            // An empty payload is allowed; otherwise two bytes of status come first, so 03 E8 is
            // 1000, and the rest must be UTF-8. The casts to uint8_t keep bytes from 0x80 upwards
            // from turning negative.
            if (p.size() == 1 || (p.size() >= 2 && (!sendableStatus((unsigned(uint8_t(p[0])) << 8) | uint8_t(p[1])) ||
                                                    !validUTF8(p.substr(2)))))
                return violation(kProtocolError, "websocket: bad close frame");
            (void)writeFrame(8, p.substr(0, 2));
            // The echo carries the status without the reason. Its own failure is ignored, because
            // the caller learns that the connection is closed either way.
            return fail("websocket: closed");
        }
        case 9:
            // The pong returns the ping's payload unchanged. A failed pong ends the read, since
            // the connection can no longer be written to.
            if (auto st = writeFrame(10, f->payload); !st) return std::unexpected(st.error());
            continue;
        case 10: continue;
        case 1:
        case 2:
            if (under) return violation(kProtocolError, "websocket: a new message began inside a fragmented one");
            if (f->fin) {
                // Opcode 1 is text and must be UTF-8; binary messages, opcode 2, are passed on
                // unchecked.
                if (f->opcode == 1 && !validUTF8(f->payload)) return violation(kBadText, kBadTextError);
                return wsMessage{f->opcode, std::move(f->payload)};
            }
            under = true;
            msg.opcode = f->opcode;
            msg.data = std::move(f->payload);
            continue;
        case 0:
            if (!under) return violation(kProtocolError, "websocket: a continuation without a beginning");
            // readFrame limits single frames only, so the sum is checked here before the fragment
            // is appended.
            if (msg.data.size() + f->payload.size() > wsMaxMessage)
                return violation(kTooBig, "websocket: message too large");
            msg.data += f->payload;
            if (f->fin) {
                // Checked on the joined text, because a fragment may end in the middle of a
                // character.
                if (msg.opcode == 1 && !validUTF8(msg.data)) return violation(kBadText, kBadTextError);
                return msg;
            }
            continue;
        default: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%#x", unsigned(f->opcode));
            return violation(kProtocolError, std::string("websocket: unknown opcode ") + hex);
        }
        }
    }
}

// Sends the payload as one unfragmented frame. After a failed send part of the frame may already
// be on the wire, so the connection is of no further use.
Status wsConn::writeFrame(int opcode, std::string_view payload) {
    std::string frame;
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask key.
    frame.reserve(payload.size() + 14);
    frame.push_back(char(0x80 | (opcode & 0x0F)));
    if (payload.size() <= 125) {
        // The high bit marks the frame as masked, which every client frame must be. A payload of
        // 300 bytes takes the next branch and starts its length as FE 01 2C.
        frame.push_back(char(0x80 | payload.size()));
    } else if (payload.size() <= 65535) {
        frame.push_back(char(0x80 | 126));
        putBE(frame, payload.size(), 2);
    } else {
        frame.push_back(char(0x80 | 127));
        putBE(frame, payload.size(), 8);
    }
    unsigned char key[4];
    randomBytes(key, sizeof key);
    frame.append(reinterpret_cast<char*>(key), 4);
    size_t at = frame.size();
    frame.append(payload);
    // The four key bytes are used in turn, and the receiver undoes this with the same XOR. The
    // copy in frame is changed, never the caller's payload.
    for (size_t i = 0; i < payload.size(); ++i) frame[at + i] = char(frame[at + i] ^ key[i % 4]);

    // The frame is complete before the lock is taken, so only the sending is serialised, and
    // frames of different threads cannot mix on the wire.
    std::lock_guard lk(wmu_);
    // Nothing may follow a close frame, so there is only ever one (RFC 6455 section 5.5.1).
    if (closeSent_) return fail("websocket: closed");
    // Set before sending, so a close frame that fails half-way still blocks all later frames.
    if (opcode == 8) closeSent_ = true;
    // The time covers the whole frame, however many sends it takes. Other writers, Close among
    // them, wait behind the lock meanwhile.
    auto deadline = Clock::now() + 15s;
    size_t sent = 0;
    while (sent < frame.size()) {
        if (closed_) return fail(netAlreadyClosed);
        long n = net::sendSome(fd_, frame.data() + sent, frame.size() - sent, true);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0) {
            int err = net::lastError();
            if (!net::interrupted(err) && !net::wouldBlock(err)) return std::unexpected(netError("sending", err));
        }
        if (auto e = waitFd(fd_, POLLOUT, deadline, nullptr)) return std::unexpected(*e);
    }
    return {};
}

// Tells the server the reason and gives back the error, in a form that callers can return from any
// Result. The socket stays open until Close, but nothing more can be written.
std::unexpected<Error> wsConn::violation(uint16_t status, std::string text) {
    std::string payload;
    putBE(payload, status, 2);
    (void)writeFrame(8, payload);
    return fail(std::move(text));
}

// Only the first call does the work and can report an error; later calls return success, and one
// made at the same time waits for the first to finish.
Status wsConn::Close() {
    Status result;
    std::call_once(closeOnce_, [&] {
        const char status[2] = {0x03, char(0xE8)};
        // 03 E8 is status 1000, a normal closure. The frame must go out before closed_ is set,
        // because writeFrame stops as soon as it sees that flag.
        if (upgraded_) (void)writeFrame(8, std::string_view(status, 2));
        closed_ = true;
        // Shutting down (not closing) wakes a read that is waiting on another thread; the
        // descriptor itself goes with the object, so its number cannot be reused under that read.
        if (net::shutdownSocket(fd_) != 0) {
            // "Not connected" is no error here: the server may have gone first, or the connection
            // was never made.
            if (int err = net::lastError(); !net::notConnected(err)) result = std::unexpected(netError("closing", err));
        }
    });
    return result;
}

}  // namespace tess
