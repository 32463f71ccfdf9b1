#include <gtest/gtest.h>

#include <thread>

#include "os/net.h"

namespace tess {
namespace {

// A listening loopback socket on a free port, made with the plain Winsock calls.
struct Listener {
    int fd = net::openSocket(AF_INET, SOCK_STREAM, 0, false);
    int port = 0;
    Listener() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof sa;
        if (::bind(SOCKET(fd), reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(SOCKET(fd), 4) == 0 &&
            ::getsockname(SOCKET(fd), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~Listener() { net::closeSocket(fd); }
    sockaddr_in address() const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }
};

// The non-blocking dial as mail and the WebSocket do it; gives the socket or kNoSocket.
int dial(const sockaddr_in& sa, int& soErr) {
    int fd = net::openSocket(AF_INET, SOCK_STREAM, 0, true);
    if (fd == net::kNoSocket) return fd;
    if (net::connectSocket(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        EXPECT_TRUE(net::inProgress(net::lastError())) << net::errorText(net::lastError());
        EXPECT_GT(net::pollSocket(fd, POLLOUT, 20000), 0);
    }
    soErr = net::socketError(fd);
    return fd;
}

TEST(WineNet, DialSendAndReceiveOverLoopback) {
    Listener l;
    ASSERT_GT(l.port, 0);
    int soErr = -1;
    int c = dial(l.address(), soErr);
    ASSERT_NE(c, net::kNoSocket);
    EXPECT_EQ(soErr, 0);
    int s = int(::accept(SOCKET(l.fd), nullptr, nullptr));
    ASSERT_NE(s, net::kNoSocket);
    // Nothing there yet: a non-blocking read says so instead of waiting.
    char buf[16];
    EXPECT_EQ(net::recvSome(c, buf, sizeof buf), -1);
    EXPECT_TRUE(net::wouldBlock(net::lastError()));
    EXPECT_EQ(net::sendSome(s, "hello", 5), 5);
    ASSERT_GT(net::pollSocket(c, POLLIN, 20000), 0);
    ASSERT_EQ(net::recvSome(c, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // A blocking socket's no-wait send still goes through when there is room.
    ASSERT_TRUE(net::setBlocking(c, true));
    EXPECT_TRUE(net::setNoDelay(c));
    EXPECT_EQ(net::sendSome(c, "back", 4, true), 4);
    EXPECT_EQ(net::recvSome(s, buf, sizeof buf), 4);
    // The peer's close is the end of input.
    net::closeSocket(s);
    EXPECT_EQ(net::recvSome(c, buf, sizeof buf), 0);
    net::closeSocket(c);
}

// A refused connect must end the wait with the error, not leave it to the deadline.
TEST(WineNet, RefusedDialIsReportedAtOnce) {
    sockaddr_in free;
    {
        Listener l;
        ASSERT_GT(l.port, 0);
        free = l.address();
    }
    int soErr = 0;
    int c = dial(free, soErr);
    ASSERT_NE(c, net::kNoSocket);
    EXPECT_EQ(soErr, WSAECONNREFUSED) << net::errorText(soErr);
    EXPECT_FALSE(net::errorText(soErr).empty());
    net::closeSocket(c);
}

// The cancel hooks shut a socket down from another thread: a wait on it must return then.
TEST(WineNet, ShutdownWakesAWaitOnAnotherThread) {
    Listener l;
    int soErr = -1;
    int c = dial(l.address(), soErr);
    ASSERT_EQ(soErr, 0);
    int s = int(::accept(SOCKET(l.fd), nullptr, nullptr));
    int woke = -2;
    long got = -2;
    std::thread waiter([&] {
        woke = net::pollSocket(c, POLLIN, 120000);
        char b[4];
        got = net::recvSome(c, b, sizeof b);
    });
    // Whether the waiter is already waiting or not, the shutdown must be seen.
    EXPECT_EQ(net::shutdownSocket(c), 0);
    waiter.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(got, 0);  // the end of input, as on Linux
    net::closeSocket(s);
    net::closeSocket(c);
}

// A started program (the browser, the PDF helper) must not hold the program's sockets open.
TEST(WineNet, SocketsAreNotInherited) {
    int fd = net::openSocket(AF_INET, SOCK_STREAM, 0, true);
    ASSERT_NE(fd, net::kNoSocket);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(SOCKET(fd)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    net::closeSocket(fd);
}

}  // namespace
}  // namespace tess
