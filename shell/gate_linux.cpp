/*
 * One epoll set carries the readiness of idle sockets: watch arms a socket, and wait hands back
 * its tag and leaves it disarmed until the next watch. An eventfd sits in the same set under a
 * null tag, so wake can end a wait from another thread. Parker stands apart: its wait and wake
 * meet in one atomic word and enter the kernel only when a thread really has to sleep or be
 * roused. The remaining functions keep no state and act on a descriptor or ask the system
 * something.
 */
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstring>

#include "shell/gate.h"

namespace tess::gate {

struct Waiter::Impl {
    int ep = -1, wake = -1;
    std::vector<epoll_event> events = std::vector<epoll_event>(256);
};

Waiter::Waiter() : impl_(new Impl) {
    impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Null marks the eventfd in wait, so a tag given to watch must not be null.
    ev.data.ptr = nullptr;
    ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->wake, &ev);
}

Waiter::~Waiter() {
    ::close(impl_->ep);
    ::close(impl_->wake);
    delete impl_;
}

bool Waiter::watch(int fd, void* tag) {
    epoll_event ev{};
    // One report, then nothing until the next watch: the socket is the gate's or a worker's meanwhile.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = tag;
    // A reported one-shot entry stays in the set disabled, so re-arming is a modify; ENOENT means
    // the socket is new or was removed, and it is added.
    if (::epoll_ctl(impl_->ep, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Waiter::remove(int fd) { ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, fd, nullptr); }

void Waiter::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

void Waiter::wait(std::vector<void*>& ready, int timeoutMs) {
    auto& events = impl_->events;
    // At most 256 events come per call and the rest wait for the next; on an error such as EINTR n
    // is -1 and ready stays as it was.
    int n = ::epoll_wait(impl_->ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < n; i++) {
        if (!events[i].data.ptr) {
            uint64_t v;
            // Resets the counter however many wakes it gathered; left unread, it would end each
            // later wait at once.
            [[maybe_unused]] auto r = ::read(impl_->wake, &v, sizeof v);
            continue;
        }
        ready.push_back(events[i].data.ptr);
    }
}

// 0: nothing yet, 1: woken, 2: the waiter sleeps (a wake must call the kernel).
struct Parker::Impl {
    std::atomic<uint32_t> state{0};
};

Parker::Parker() : impl_(new Impl) {}

Parker::~Parker() { delete impl_; }

bool Parker::wait(int timeoutMs) {
    auto& s = impl_->state;
    uint32_t seen = 0;
    // Fails when a wake already stored 1, which is used up here. Only one thread may wait at a
    // time, since a second would take the 2 for a wake.
    if (!s.compare_exchange_strong(seen, 2)) {
        s.store(0);
        return true;
    }
    timespec until{};
    if (timeoutMs >= 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeoutMs / 1000;
        until.tv_nsec += long(timeoutMs % 1000) * 1'000'000;
        // Keeps tv_nsec below one second: 10.7 s plus 1500 ms gives 11 s and 1,200,000,000 ns,
        // carried to 12 s and 200,000,000 ns.
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec++;
            until.tv_nsec -= 1'000'000'000;
        }
    }
    // The kernel sleeps only while the word is still 2, so a wake just before the call is not
    // lost; other early returns go round again.
    for (;;) {
        // An absolute limit on the monotonic clock, so a wait cut short by a signal keeps its end.
        long r = ::syscall(SYS_futex, &s, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 2u, timeoutMs >= 0 ? &until : nullptr,
                           nullptr, FUTEX_BITSET_MATCH_ANY);
        bool timedOut = r != 0 && errno == ETIMEDOUT;
        if (s.load() == 1) {
            s.store(0);
            return true;
        }
        if (timedOut) {
            seen = 2;
            if (s.compare_exchange_strong(seen, 0)) return false;
            s.store(0);  // woken as the limit passed
            return true;
        }
    }
}

void Parker::wake() {
    auto& s = impl_->state;
    // Once 1 is stored the waiter may return and free the word, so only its address is used
    // afterwards.
    if (s.exchange(1) == 2) ::syscall(SYS_futex, &s, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

Head look(int fd, std::string& in, size_t& pos, size_t max) {
    in.erase(0, pos);
    pos = 0;
    char buf[16 * 1024];
    // With max 20000 and 18000 bytes held, room is 2000; the comparison keeps the unsigned
    // subtraction from wrapping.
    size_t room = std::min(sizeof buf, max > in.size() ? max - in.size() : 0);
    if (room == 0) return Head::Gone;  // never waited on: a full buffer is a request or a refusal
    ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (n == 0) return Head::Gone;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Head::Wait : Head::Gone;
    in.append(buf, size_t(n));
    return Head::Wait;
}

void refuse(int fd, std::string_view reply) {
    // Never waits: where earlier replies still fill the buffer, the connection just ends.
    [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

void noInherit(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void listenOptions(int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

size_t openFileLimit() {
    rlimit r{};
    return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
}

std::string bindFailure() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string why = "cannot create a socket";
    if (s >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        // Port 0 lets the system choose, so a busy port is not the reason found here; errno is
        // read before close can change it.
        why = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ? std::strerror(errno) : "listen failed";
        ::close(s);
    }
    return why;
}

}  // namespace tess::gate
