// Two real conditions in which a store's load finds its file there but neither reads it nor sets it
// aside. Tests run as root, whom a read-only folder does not stop, so other refusals stand in.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace support {

// A folder below base whose path leaves room for a store's file and the temporary names of its saves
// ("<file>.tmp-" and 8 characters), but not for the name an unreadable file is set aside under
// ("<file>.unreadable-" and a 16-character time): the system refuses that name (ENAMETOOLONG), as it
// refuses a move out of a read-only folder. Made with its parents.
inline std::string deepFolder(const std::string& base) {
    // Paths of up to 4095 bytes are taken. The stores' file names have 8 to 14 bytes: with the folder
    // at 4063, "/" + name + 13 stays within 4095 and "/" + name + 28 goes past it for every one.
    constexpr size_t kLength = 4063;
    std::string dir = base;
    while (dir.size() + 102 < kLength) dir += "/" + std::string(100, 'd');
    dir += "/" + std::string(kLength - dir.size() - 1, 'e');
    std::filesystem::create_directories(dir);
    return dir;
}

// The same folder made one where the move goes through: its first element below base renamed to a
// short name. Gives the folder's new path.
inline std::string shortenDeepFolder(const std::string& base, const std::string& dir) {
    std::string top = base + "/" + std::string(100, 'd');
    std::filesystem::rename(top, base + "/d");
    return base + "/d" + dir.substr(top.size());
}

// What a save of a store whose load kept its file answers, in "en" or "th".
inline std::string keptSentence(const std::string& path, const std::string& lang) {
    if (lang == "en")
        return "This was not saved: " + path +
               " could not be read when Tessarine AI started, so it is kept as it is and nothing is written over it. "
               "Close any program that may be using that file and start Tessarine AI again.";
    return "ยังไม่ได้บันทึก: ตอนเปิด Tessarine AI อ่านไฟล์ " + path +
           " ไม่ได้ จึงเก็บไฟล์ไว้ตามเดิมและไม่เขียนทับ ปิดโปรแกรมที่อาจใช้ไฟล์นี้อยู่ แล้วเปิด Tessarine AI ใหม่";
}

// No file can be opened while one lives (EMFILE, as when the program has run out of descriptors): the
// open-file limit is lowered to the lowest descriptor free now. What is open stays usable.
class NoDescriptors {
public:
    NoDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        struct rlimit none = saved_;
        none.rlim_cur = rlim_t(std::max(lowest, 0));
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoDescriptors() { lift(); }
    // The limit as it was, before the end of the scope.
    void lift() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptors(const NoDescriptors&) = delete;
    NoDescriptors& operator=(const NoDescriptors&) = delete;

private:
    struct rlimit saved_ {};
};

}  // namespace support
