// A small WebSocket client (RFC 6455) for the DevTools connection: loopback only, no extensions, no TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tess {

inline constexpr uint64_t wsMaxMessage = 67108864;  // 64 MiB, one frame or a whole fragmented message

// The value the server must answer for a Sec-WebSocket-Key.
std::string wsAcceptKey(std::string_view key);

struct wsFrame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
};

struct wsMessage {
    int opcode = 0;  // 1 text, 2 binary
    std::string data;
};

class wsConn;
using wsConnPtr = std::unique_ptr<wsConn>;

// Connects to ws://127.0.0.1:<port>/... and performs the opening handshake.
Result<wsConnPtr> wsDial(const Ctx& ctx, std::string_view address);

class wsConn {
public:
    ~wsConn();
    wsConn(const wsConn&) = delete;
    wsConn& operator=(const wsConn&) = delete;

    // The next whole data message; pings and close frames are answered here. One reader only. A
    // protocol violation fails the connection with a close frame of status 1002 (1007 for a text that
    // is not UTF-8, 1009 for a message over the limit) before the error comes back.
    Result<wsMessage> ReadMessage();
    Result<wsFrame> readFrame();
    // One complete masked frame (FIN set); safe from any thread.
    Status writeFrame(int opcode, std::string_view payload);
    // Sends the close frame (status 1000) unless one went already, and shuts the socket; later calls
    // do nothing. A pending read ends.
    Status Close();

private:
    friend Result<wsConnPtr> wsDial(const Ctx& ctx, std::string_view address);
    explicit wsConn(int fd);

    // Reads exactly n bytes through the buffer; a deadline applies only during the handshake.
    Status readFull(char* out, size_t n);
    Status fill();
    Result<std::string> readHead();
    // Fails the connection: a close frame with this status goes out (unless one went already).
    std::unexpected<Error> violation(uint16_t status, std::string text);

    int fd_ = -1;
    // The handshake's reader is kept: frame bytes that came with the answer stay in it.
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;
    Ctx dialCtx_;
    std::mutex wmu_;
    std::once_flag closeOnce_;
    std::atomic<bool> closed_{false};
    bool upgraded_ = false;   // the handshake succeeded: only then is a close frame sent
    bool closeSent_ = false;  // under wmu_
};

}  // namespace tess
