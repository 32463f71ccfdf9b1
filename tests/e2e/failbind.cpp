// Preloaded into the program by a test: every IPv4 bind fails, as when no loopback port can be had.
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" int bind(int, const struct sockaddr* addr, socklen_t) {
    (void)addr;
    errno = EADDRNOTAVAIL;
    return -1;
}
