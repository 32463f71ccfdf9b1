#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "shell/gate.h"
#include "shell/net.h"
#include "shell/win32.h"

namespace tess::gate {

namespace {
SOCKET sock(int fd) { return SOCKET(unsigned(fd)); }
}  // namespace

// The watched set is shared: a worker watches a connection it is done with, the gate thread waits on
// a copy of the set and takes out what it reports.
struct Waiter::Impl {
    int wake = net::kNoSocket;  // a loopback UDP socket connected to itself
    std::mutex mu;
    std::vector<std::pair<int, void*>> watched;  // under mu
    std::vector<std::pair<int, void*>> polled;   // gate thread only
    std::vector<WSAPOLLFD> fds;
};

Waiter::Waiter() : impl_(new Impl) {
    int s = net::openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
    if (s == net::kNoSocket) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        net::closeSocket(s);
        return;
    }
    impl_->wake = s;
}

Waiter::~Waiter() {
    if (impl_->wake != net::kNoSocket) net::closeSocket(impl_->wake);
    delete impl_;
}

bool Waiter::watch(int fd, void* tag) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->watched.emplace_back(fd, tag);
    }
    // A wait in progress does not have it in its set yet.
    wake();
    return true;
}

void Waiter::remove(int fd) {
    std::lock_guard lk(impl_->mu);
    auto& w = impl_->watched;
    w.erase(std::remove_if(w.begin(), w.end(), [fd](const auto& e) { return e.first == fd; }), w.end());
}

void Waiter::wake() {
    if (impl_->wake != net::kNoSocket) ::send(sock(impl_->wake), "w", 1, 0);
}

void Waiter::wait(std::vector<void*>& ready, int timeoutMs) {
    auto& fds = impl_->fds;
    auto& polled = impl_->polled;
    {
        std::lock_guard lk(impl_->mu);
        polled = impl_->watched;
    }
    fds.clear();
    if (impl_->wake != net::kNoSocket) fds.push_back({sock(impl_->wake), POLLRDNORM, 0});
    for (auto& [fd, tag] : polled) fds.push_back({sock(fd), POLLRDNORM, 0});
    if (fds.empty()) {
        ::Sleep(DWORD(std::max(timeoutMs, 0)));
        return;
    }
    int n = ::WSAPoll(fds.data(), ULONG(fds.size()), timeoutMs);
    if (n <= 0) return;
    size_t first = 0;
    if (impl_->wake != net::kNoSocket) {
        first = 1;
        if (fds[0].revents) {
            char buf[64];
            while (::recv(sock(impl_->wake), buf, sizeof buf, 0) > 0) {}
        }
    }
    std::lock_guard lk(impl_->mu);
    auto& w = impl_->watched;
    for (size_t i = first; i < fds.size(); i++) {
        if (!fds[i].revents) continue;
        auto entry = polled[i - first];
        // Reported once: it is watched again only when asked again.
        auto it = std::find(w.begin(), w.end(), entry);
        if (it == w.end()) continue;  // removed meanwhile
        w.erase(it);
        ready.push_back(entry.second);
    }
}

struct Parker::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // under mu
};

Parker::Parker() : impl_(new Impl) {}

Parker::~Parker() { delete impl_; }

bool Parker::wait(int timeoutMs) {
    std::unique_lock lk(impl_->mu);
    auto woken = [&] { return impl_->woken; };
    if (timeoutMs < 0)
        impl_->cv.wait(lk, woken);
    else if (!impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), woken))
        return false;
    impl_->woken = false;
    return true;
}

void Parker::wake() {
    // Told under the lock: the waiter cannot return and end the parker before this is done with it.
    std::lock_guard lk(impl_->mu);
    impl_->woken = true;
    impl_->cv.notify_one();
}

Head look(int fd, std::string& in, size_t& pos, size_t max) {
    in.erase(0, pos);
    pos = 0;
    char buf[16 * 1024];
    size_t room = std::min(sizeof buf, max > in.size() ? max - in.size() : 0);
    if (room == 0) return Head::Gone;  // never waited on: a full buffer is a request or a refusal
    // Only called once the wait saw the socket ready, so this does not block.
    int n = ::recv(sock(fd), buf, int(room), 0);
    if (n == 0) return Head::Gone;
    if (n < 0) {
        int e = ::WSAGetLastError();
        return e == WSAEWOULDBLOCK || e == WSAEINTR ? Head::Wait : Head::Gone;
    }
    in.append(buf, size_t(n));
    return Head::Wait;
}

void refuse(int fd, std::string_view reply) {
    // Sent only when there is room (the socket blocks): a short reply then goes out whole.
    net::sendSome(fd, reply.data(), reply.size(), true);
    ::shutdown(sock(fd), SD_SEND);
}

void noInherit(int fd) { ::SetHandleInformation(reinterpret_cast<HANDLE>(sock(fd)), HANDLE_FLAG_INHERIT, 0); }

void listenOptions(int fd) {
    BOOL yes = TRUE;
    ::setsockopt(sock(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    noInherit(fd);
}

// Windows sets no small limit on open sockets: the bounds Linux gets once main has raised its limit.
size_t openFileLimit() { return 65536; }

std::string bindFailure() {
    int s = net::openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
    if (s == net::kNoSocket) return "cannot create a socket";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string why = ::bind(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
                          ? systemErrorText(DWORD(::WSAGetLastError()))
                          : "listen failed";
    net::closeSocket(s);
    return why;
}

}  // namespace tess::gate
