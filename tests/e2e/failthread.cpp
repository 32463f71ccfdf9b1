// Preloaded into the program by a test: while the file named by TESS_NO_THREADS exists no thread can be
// started, as under a limit on processes (which does not bind root), and each refusal adds a line to it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Fn real = [] {
        void* p = ::dlsym(RTLD_NEXT, "pthread_create");
        Fn f = nullptr;
        std::memcpy(&f, &p, sizeof f);
        return f;
    }();
    const char* flag = std::getenv("TESS_NO_THREADS");
    if (flag && *flag) {
        int fd = ::open(flag, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, "refused\n", 8);
            ::close(fd);
            return EAGAIN;
        }
    }
    return real ? real(thread, attr, start, arg) : EAGAIN;
}
