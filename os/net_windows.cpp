/*
 * Brings Winsock to the conventions of the POSIX calls: int descriptors, -1 on failure, errno
 * values on request. startup runs ahead of creating a socket or looking up a name. The set of shut
 * sockets links three calls: shutdownSocket enters a descriptor, pollSocket looks for it between
 * short waits, and closeSocket takes it out.
 */
#include "os/net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>

#include "os/win32.h"

namespace tess::net {

namespace {

// The static makes this run once, even with several threads arriving together. A failed start is
// not tried again; the calls that follow then report the error.
void startup() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// A handle above 0x7FFFFFFF is a negative int; going through unsigned keeps the sign from filling
// the upper half of a 64-bit SOCKET.
SOCKET sock(int fd) { return SOCKET(unsigned(fd)); }

// Sockets shut down by this program and not closed yet. Whether a wait on another thread wakes when
// its socket is shut down differs between Windows versions (and Wine); the wait looks here instead.
std::mutex shutMu;
// Guarded by shutMu.
std::set<int> shut;

bool isShut(int fd) {
    std::lock_guard lock(shutMu);
    return shut.count(fd) != 0;
}

// Waits at most ms for the socket; the except set is where a failed connect shows.
int selectOnce(int fd, short events, int ms) {
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    if (events & POLLIN) FD_SET(sock(fd), &r);
    if (events & POLLOUT) FD_SET(sock(fd), &w);
    FD_SET(sock(fd), &x);
    // Milliseconds split into seconds and microseconds: 50 gives 0 and 50000.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, which POSIX uses for the highest descriptor.
    return ::select(0, &r, &w, &x, &tv);
}

}  // namespace

int lastError() { return ::WSAGetLastError(); }
std::string errorText(int err) { return systemErrorText(DWORD(err)); }
int errnoOf(int err) {
    switch (err) {
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSA_NOT_ENOUGH_MEMORY: return ENOMEM;
    // Sending after a shutdown gives EPIPE on Linux, so callers see the same value here.
    case WSAESHUTDOWN: return EPIPE;
    default: return err;
    }
}
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }
// Winsock reports a connect that has begun as WSAEWOULDBLOCK, so for that code wouldBlock is true
// as well.
bool inProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool interrupted(int err) { return err == WSAEINTR; }
bool timedOut(int err) { return err == WSAETIMEDOUT; }
bool notConnected(int err) { return err == WSAENOTCONN; }

int openSocket(int family, int type, int protocol, bool nonBlocking) {
    startup();
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNoSocket;
    int fd = int(s);
    if (nonBlocking && !setBlocking(fd, false)) {
        // Kept aside because closing the socket may overwrite the thread's last error.
        int err = lastError();
        ::closesocket(s);
        ::WSASetLastError(err);
        return kNoSocket;
    }
    return fd;
}

int connectSocket(int fd, const sockaddr* addr, socklen_t len) { return ::connect(sock(fd), addr, len) == 0 ? 0 : -1; }

int closeSocket(int fd) {
    {
        std::lock_guard lock(shutMu);
        // Must come before the close: Windows may give the number to a new socket at once, and
        // that one would then look shut down.
        shut.erase(fd);
    }
    return ::closesocket(sock(fd)) == 0 ? 0 : -1;
}

int shutdownSocket(int fd) {
    {
        std::lock_guard lock(shutMu);
        // Entered before the shutdown itself, so a wait that wakes from it already finds the mark.
        shut.insert(fd);
    }
    return ::shutdown(sock(fd), SD_BOTH) == 0 ? 0 : -1;
}

bool setBlocking(int fd, bool blocking) {
    u_long on = blocking ? 0 : 1;
    return ::ioctlsocket(sock(fd), FIONBIO, &on) == 0;
}

bool setNoDelay(int fd) {
    BOOL one = TRUE;
    return ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

int socketError(int fd) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return lastError();
    return err;
}

// A timeout of 120 ms waits about 50, 50 and 20. A timeout of zero or less looks once without
// waiting.
int pollSocket(int fd, short events, int timeoutMs) {
    // In slices, so that a shutdown from another thread is seen.
    constexpr int kSlice = 50;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (isShut(fd)) return 1;
        // Rounded up, so a remaining fraction of a millisecond is still waited for.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        int ms = int(std::clamp<long long>(left, 0, kSlice));
        int n = selectOnce(fd, events, ms);
        if (n != 0) return n < 0 ? -1 : n;
        // That was the last slice; a shutdown that came during it still counts as ready.
        if (left <= kSlice) return isShut(fd) ? 1 : 0;
    }
}

long sendSome(int fd, const char* data, size_t n, bool noWait) {
    // Winsock's send has no flag for a single call that does not wait, so readiness is asked
    // first. If the asking fails, send goes ahead and reports its own error.
    if (noWait && selectOnce(fd, POLLOUT, 0) == 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    // Winsock takes an int length; a larger n is sent in part, and the result says how much went.
    int r = ::send(sock(fd), data, int(std::min<size_t>(n, INT_MAX)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long recvSome(int fd, char* buf, size_t n, bool noWait) {
    if (noWait && selectOnce(fd, POLLIN, 0) == 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    int r = ::recv(sock(fd), buf, int(std::min<size_t>(n, INT_MAX)), 0);
    if (r != SOCKET_ERROR) return r;
    // Linux gives the end of input on a socket that was shut down here; so does this layer.
    if (::WSAGetLastError() == WSAESHUTDOWN) return 0;
    return -1;
}

int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
    // A name may be looked up before any socket exists, and Winsock must be running for that too.
    startup();
    return ::getaddrinfo(host, service, hints, res);
}
void freeLookup(addrinfo* res) { ::freeaddrinfo(res); }
std::string lookupErrorText(int rc) { return systemErrorText(DWORD(rc)); }

}  // namespace tess::net
