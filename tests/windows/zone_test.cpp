#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "calendar/zone.h"
#include "os/win32.h"

namespace tess {
namespace {

// Every zone and link name of the time-zone source files the program's data is built from.
std::set<std::string> tzdataNames(const std::string& dir) {
    std::set<std::string> names;
    for (const char* file : {"africa", "antarctica", "asia", "australasia", "europe", "northamerica", "southamerica",
                             "etcetera", "backward", "factory"}) {
        std::ifstream in(widen(winJoin(dir, file)).c_str());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string kind, a, b;
            words >> kind >> a >> b;
            if (kind == "Zone") names.insert(a);
            if (kind == "Link") names.insert(b);
        }
    }
    return names;
}

// Each time zone the system lists (Wine's registry has Windows' own list) has an IANA zone that the
// program's data knows, so no computer's zone falls back to UTC.
TEST(WineZones, EveryRegistryZoneHasAKnownIanaZone) {
    std::string src = winEnv("TESS_TZDATA_SRC");
    ASSERT_FALSE(src.empty()) << "TESS_TZDATA_SRC names the time-zone source folder";
    auto known = tzdataNames(src);
    ASSERT_GT(known.size(), 400u) << "no zones read from " << src;

    HKEY zones = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones", 0,
                            KEY_READ, &zones),
              ERROR_SUCCESS);
    int listed = 0;
    for (DWORD i = 0;; i++) {
        wchar_t name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(zones, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        listed++;
        std::string key = narrow(name);
        std::string iana = ianaOfWindowsZone(key);
        EXPECT_FALSE(iana.empty()) << "no IANA zone for \"" << key << "\"";
        if (!iana.empty()) {
            EXPECT_TRUE(known.count(iana)) << key << " -> " << iana << " is not in the data";
        }
    }
    RegCloseKey(zones);
    EXPECT_GT(listed, 100);
    EXPECT_EQ(ianaOfWindowsZone("se asia standard time"), "Asia/Bangkok") << "key names match in any case";
    EXPECT_EQ(ianaOfWindowsZone("Nowhere Standard Time"), "");
}

}  // namespace
}  // namespace tess
