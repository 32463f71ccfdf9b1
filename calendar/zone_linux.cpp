// The system's zone name on Linux. Only the name is taken: its rules come from the program's own data.
#include <filesystem>
#include <fstream>

#include "calendar/zone.h"

namespace tess {

std::string systemZoneNameIn(const std::string& etc) {
    // Debian and its kin keep the name in etc/timezone; every distribution links etc/localtime into
    // a zoneinfo folder.
    std::ifstream in(etc + "/timezone");
    std::string line;
    if (in && std::getline(in, line)) {
        const char* space = " \t\r\n";
        size_t from = line.find_first_not_of(space);
        if (from != std::string::npos) return line.substr(from, line.find_last_not_of(space) + 1 - from);
    }
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(etc + "/localtime", ec).string();
    if (ec) return "";
    constexpr std::string_view folder = "zoneinfo/";
    size_t at = target.rfind(folder);
    if (at == std::string::npos || (at > 0 && target[at - 1] != '/')) return "";
    return target.substr(at + folder.size());
}

std::string systemZoneName() { return systemZoneNameIn("/etc"); }

}  // namespace tess
