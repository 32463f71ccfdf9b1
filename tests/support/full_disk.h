// Writes to regular files fail while a FullDisk lives, as on a full disk: the file size limit is set
// to nothing. Tests run as root, who passes every permission check but not this limit. The limit is
// the whole process's, so nothing else may be written meanwhile; reading is not affected.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace support {

class FullDisk {
public:
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        struct rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace support
