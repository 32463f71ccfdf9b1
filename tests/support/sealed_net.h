// The sealed network of the tests and benchmarks: network and mount namespaces of their own, with
// made-up public addresses on the loopback, so nothing can leave this machine while the address
// guard still lets the test sites through, and peers started inside may take the real ports.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/process.h"

namespace support {

inline const std::string kSite = "198.51.100.2";  // TEST-NET-2: the "public" site
inline const std::string kSite2 = "203.0.113.5";  // TEST-NET-3: a second site
inline const std::string kNear1 = "172.15.0.1";   // just below 172.16/12
inline const std::string kNear2 = "172.32.0.1";   // just above 172.16/12
// Names that the sealed hosts file points at this machine's loopback, as an intranet name would.
inline const std::string kLoopName = "intranet.example";
inline const std::string kLoopName6 = "intranet6.example";

inline bool writeAll(const std::string& path, const std::string& s) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, s.data(), s.size()) == ssize_t(s.size());
    ::close(fd);
    return ok;
}

inline std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// Moves this process into new network and mount namespaces (threads and children started later
// follow it; it must still be single-threaded), brings its loopback up, puts the test addresses on
// it and gives it a hosts file with the loopback names. "" on success, else what failed.
inline std::string sealNetwork() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        // Without root: a user namespace of our own gives the rights over the new namespaces.
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        writeAll("/proc/self/setgroups", "deny");
        if (!writeAll("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeAll("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user into the new namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    static char hosts[] = "/tmp/tess-hosts-XXXXXX";
    int fd = ::mkstemp(hosts);
    if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
    std::string text = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + kLoopName + "\n::1 " + kLoopName6 + "\n";
    bool wrote = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!wrote || ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind-mount /etc/hosts: ") + std::strerror(errno);
    ::unlink(hosts);  // the mount keeps the file alive

    std::string ip = ipTool();
    if (ip.empty()) return "the ip tool (iproute2) is not installed";
    std::vector<std::vector<std::string>> cmds = {{ip, "link", "set", "lo", "up"}};
    for (auto& a : {kSite, kSite2, kNear1, kNear2}) cmds.push_back({ip, "addr", "add", a + "/32", "dev", "lo"});
    for (auto& c : cmds) {
        auto r = tess::runCapture(tess::Context::background(), c);
        if (!r || !r->ok()) return c[1] + " " + c[2] + ": " + (r ? r->err : r.error().text);
    }
    return "";
}

}  // namespace support

// The web tests and benchmarks name these as their own.
namespace webtest {
using namespace support;
}  // namespace webtest
