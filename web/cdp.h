// The DevTools protocol over one WebSocket: commands with ids, one-slot replies, events on the reader
// thread; and the browser's "/json" HTTP endpoints.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "web/websocket.h"

namespace tess {

// The one error text of a lost connection; the driver compares with it.
inline constexpr const char* cdpClosedText = "the browser connection was closed";

// An error the browser answered: the text is its message alone.
struct cdpError {
    int64_t Code = 0;
    std::string Message;
    const std::string& Error() const { return Message; }
};

struct cdpTarget {
    std::string ID, Type, Title, URL, WS;
};
void readJson(JsonReader& r, cdpTarget& t);

// Called on the reader thread with an event's method and its params; must never wait for a reply.
using cdpEventFn = std::function<void(const std::string& method, const Json& params)>;

class cdpConn;
using cdpConnPtr = std::shared_ptr<cdpConn>;

Result<cdpConnPtr> cdpDial(const Ctx& ctx, const std::string& address, cdpEventFn onEvent);

class cdpConn {
public:
    ~cdpConn();
    cdpConn(const cdpConn&) = delete;
    cdpConn& operator=(const cdpConn&) = delete;

    // The reply's result, or the browser's error, the context's, a write error or cdpClosedText.
    Result<Json> call(const Ctx& ctx, const std::string& method, const std::optional<Json>& params = std::nullopt);
    bool alive() const;
    void close();

private:
    struct Slot;
    friend Result<cdpConnPtr> cdpDial(const Ctx&, const std::string&, cdpEventFn);
    cdpConn(wsConnPtr ws, cdpEventFn onEvent);
    void read();

    wsConnPtr ws_;
    cdpEventFn onEvent_;
    mutable std::mutex mu_;
    int64_t nextID_ = 0;
    std::optional<std::map<int64_t, std::shared_ptr<Slot>>> waiting_;
    std::atomic<bool> done_{false};
    struct Reader;
    std::shared_ptr<Reader> reader_;  // set once the reader task has started
};

// A request to http://127.0.0.1:<port><path>; a 200 answer is decoded into out when given.
Status cdpHTTP(const Ctx& ctx, int port, const std::string& method, const std::string& path, Json* out = nullptr);

}  // namespace tess
