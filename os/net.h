// The socket calls of the program's own sockets (mail, the DevTools WebSocket, the address checks of
// downloads and webhooks), the same on both platforms: the callers keep POSIX names for addresses and
// events (sockaddr_in, addrinfo, POLLIN ...) and call these where the systems differ.
// A socket is an int on both: Windows socket handles always fit in 32 bits, and OpenSSL's SSL_set_fd
// takes an int there too.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace tess::net {

inline constexpr int kNoSocket = -1;

// The last socket error of this thread (errno; WSAGetLastError on Windows).
int lastError();
// The system's text for a socket error code.
std::string errorText(int err);
// The POSIX errno value of a socket error code: the code itself on Linux, Winsock's codes mapped on
// Windows (a code with no POSIX twin comes back as it is).
int errnoOf(int err);
// What an error code means, on either system.
bool wouldBlock(int err);   // a non-blocking call found nothing to do
bool inProgress(int err);   // a non-blocking connect has begun
bool interrupted(int err);  // a signal cut the call short: try again
bool timedOut(int err);
bool notConnected(int err);

// A new close-on-exec socket (a child process never inherits it), non-blocking when asked;
// kNoSocket on failure (lastError says why). Winsock is started on the first call.
int openSocket(int family, int type, int protocol, bool nonBlocking);
int connectSocket(int fd, const sockaddr* addr, socklen_t len);
// Closes the socket; 0 or -1.
int closeSocket(int fd);
// Ends both directions without closing: a call waiting on the socket on another thread returns.
int shutdownSocket(int fd);
bool setBlocking(int fd, bool blocking);
bool setNoDelay(int fd);
// The pending error of the socket (SO_ERROR), or the error of asking for it.
int socketError(int fd);

// poll() of one socket for POLLIN or POLLOUT: >0 ready (or failed: ask socketError), 0 at the timeout,
// -1 on error. A socket shut down by shutdownSocket is ready at once.
int pollSocket(int fd, short events, int timeoutMs);

// send() that never raises SIGPIPE; noWait returns at once when the socket's buffer is full.
long sendSome(int fd, const char* data, size_t n, bool noWait = false);
// recv(); noWait returns at once when nothing has come in.
long recvSome(int fd, char* buf, size_t n, bool noWait = false);

// getaddrinfo() and its error text (the code is getaddrinfo's, not lastError's).
int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** res);
void freeLookup(addrinfo* res);
std::string lookupErrorText(int rc);

}  // namespace tess::net
