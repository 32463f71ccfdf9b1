// What the server's gate does with sockets that differs between Linux and Windows: the wait over many
// idle connections at once, the look at a request head that is still coming in, and the options of
// the listening socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tess::gate {

// Connections waiting for their next request head. Each watch reports its socket once: when it has
// new bytes or its peer has gone; the socket is watched again only when watch is called again. Linux:
// epoll with one-shot entries, woken by an eventfd. Windows: WSAPoll over the watched sockets and one
// end of a loopback pair that wake() writes to.
class Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // From any thread: tag is reported once when fd has new bytes or its peer has gone; false when
    // fd cannot be watched.
    bool watch(int fd, void* tag);
    // From any thread: fd is no longer watched (before it is closed).
    void remove(int fd);
    // From any thread: a wait in progress returns soon.
    void wake();
    // Gate thread: waits up to timeoutMs and gives the tags of the sockets that became ready (never a
    // wake-up).
    void wait(std::vector<void*>& ready, int timeoutMs);

private:
    struct Impl;
    Impl* impl_;
};

// One idle worker's wait for the gate to hand it a connection. A wake lets one wait return, also a
// wake that came first. Linux: a futex word, so a hand-over costs the waker one system call and the
// woken worker none beyond its wait (a condition variable would make it take the gate's lock again).
// Windows: a mutex and a condition variable of its own.
class Parker {
public:
    Parker();
    ~Parker();
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;
    // True when woken, false once timeoutMs passed first; a negative timeoutMs waits for the wake.
    bool wait(int timeoutMs);
    // From any thread; the parker may be gone as soon as the wait it ends has returned.
    void wake();

private:
    struct Impl;
    Impl* impl_;
};

enum class Head { Wait, Ready, Gone };

// A waiting connection's bytes so far: in[pos..] holds what was read from fd before. What has come
// in since is moved into in, which never grows past max bytes, so the socket holds no bytes that
// would be reported again. Gives Wait, or Gone once the peer has gone (never Ready: whether the
// bytes make a request is the gate's to judge).
Head look(int fd, std::string& in, size_t& pos, size_t max);
// Sends a short reply without waiting and ends the sending side: the peer reads the reply to its
// end while what it still sends is read and dropped.
void refuse(int fd, std::string_view reply);

// A socket the library made (listening or accepted): no child process inherits it.
void noInherit(int fd);
// The listening socket's options: one instance per port (Linux: SO_REUSEADDR only, never SO_REUSEPORT;
// Windows: SO_EXCLUSIVEADDRUSE, since its SO_REUSEADDR would let a second program take the port),
// and small replies sent at once (TCP_NODELAY, inherited by accepted sockets).
void listenOptions(int fd);
// How many descriptors the process may hold open, for the bounds on open connections.
size_t openFileLimit();
// Why binding 127.0.0.1 fails, asked of the system once more (the library keeps the reason to itself).
std::string bindFailure();

}  // namespace tess::gate
