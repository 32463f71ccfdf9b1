/*
 * Passes the socket layer straight to the POSIX calls, whose conventions the layer already
 * follows: -1 on failure with the cause in errno, which lastError hands out. Error codes therefore
 * need no mapping here, and the predicates just compare them.
 */
#include "os/net.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tess::net {

int lastError() { return errno; }
std::string errorText(int err) { return std::strerror(err); }
int errnoOf(int err) { return err; }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool inProgress(int err) { return err == EINPROGRESS; }
bool interrupted(int err) { return err == EINTR; }
bool timedOut(int err) { return err == ETIMEDOUT; }
bool notConnected(int err) { return err == ENOTCONN; }

int openSocket(int family, int type, int protocol, bool nonBlocking) {
    // The flags go in with the creation itself, so no other thread can start a program between the
    // socket's birth and its close-on-exec mark.
    return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

int connectSocket(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
int closeSocket(int fd) { return ::close(fd); }
int shutdownSocket(int fd) { return ::shutdown(fd, SHUT_RDWR); }

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool setNoDelay(int fd) {
    int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Asking also clears the pending error, so a second call may give 0.
int socketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int pollSocket(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs);
}

long sendSome(int fd, const char* data, size_t n, bool noWait) {
    // Writing to a closed connection gives EPIPE instead of the signal. MSG_DONTWAIT holds for
    // this call only and leaves the socket's own mode alone.
    return ::send(fd, data, n, MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0));
}

long recvSome(int fd, char* buf, size_t n, bool noWait) { return ::recv(fd, buf, n, noWait ? MSG_DONTWAIT : 0); }

int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
    return ::getaddrinfo(host, service, hints, res);
}
void freeLookup(addrinfo* res) { ::freeaddrinfo(res); }
std::string lookupErrorText(int rc) { return ::gai_strerror(rc); }

}  // namespace tess::net
