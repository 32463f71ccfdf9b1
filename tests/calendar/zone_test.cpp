/*
 * Checks the conversions between day numbers, civil dates, wall-clock readings and instants
 * against fixed expected values, and then how a zone is found by name, by fixed offset, through TZ
 * or from an etc folder. The date arithmetic is tested first and without a zone; the zone tests
 * build on loaded rules such as New York's. The later tests alter things outside the test itself,
 * the TZ variable and a temporary folder, and put them back or remove them when done.
 */
#include "calendar/zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include "times.h"

namespace tess {
namespace {

using testtimes::utc;

TEST(Civil, DaysRoundTripAndCarry) {
    // Day 0 is 1970-01-01. Here -719468 is 0000-03-01, 11016 is the leap day 2000-02-29 and
    // 2932896 is 9999-12-31, while -2000000 lies before year 0, so the round trip covers negative
    // years too.
    for (int64_t days : {int64_t(-719468), int64_t(-1), int64_t(0), int64_t(11016), int64_t(20513), int64_t(2932896),
                         int64_t(-2000000)}) {
        CivilDate c = civilFromDays(days);
        EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), days) << days;
    }
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2024, 2, 30), daysFromCivil(2024, 3, 1));  // day overflow carries
    EXPECT_EQ(daysFromCivil(2025, 13, 1), daysFromCivil(2026, 1, 1));  // month overflow carries
    // Month 0 borrows from the year: it is the month before January.
    EXPECT_EQ(daysFromCivil(2025, 0, 1), daysFromCivil(2024, 12, 1));
    EXPECT_EQ(weekdayOfDays(0), 4);                           // a Thursday
    EXPECT_EQ(weekdayOfDays(daysFromCivil(2026, 12, 7)), 1);  // a Monday
    // This date is day -25567, where a plain remainder by 7 would come out negative; the weekday
    // must still be in range.
    EXPECT_EQ(weekdayOfDays(daysFromCivil(1900, 1, 1)), 1);
    EXPECT_EQ(daysInMonth(2024, 2), 29);
    // 1900 divides by 100 but not by 400, so it has no leap day; 2000 divides by 400 and has one.
    EXPECT_EQ(daysInMonth(1900, 2), 28);
    EXPECT_EQ(daysInMonth(2000, 2), 29);
    EXPECT_EQ(daysInMonth(2025, 4), 30);
}

// The local field is a wall-clock reading packed by utc() as if it were UTC; want is the real
// instant. Their difference is the offset applied: New York's 12:00 in July wants 16:00, four
// hours.
struct LocalCase {
    const char* zone;
    int64_t local;
    int64_t want;
    const char* why;
};

TEST(Zone, LocalToInstantFollowsRfc5545) {
    const LocalCase cases[] = {
        {"America/New_York", utc(2025, 3, 9, 2, 30), utc(2025, 3, 9, 7, 30), "gap: offset before it"},
        {"America/New_York", utc(2025, 3, 9, 1, 59, 59), utc(2025, 3, 9, 6, 59, 59), "just before the gap"},
        {"America/New_York", utc(2025, 3, 9, 3, 0), utc(2025, 3, 9, 7, 0), "just after the gap"},
        {"America/New_York", utc(2025, 11, 2, 1, 30), utc(2025, 11, 2, 5, 30), "overlap: the earlier"},
        {"America/New_York", utc(2025, 7, 1, 12, 0), utc(2025, 7, 1, 16, 0), "summer"},
        {"Europe/London", utc(2025, 3, 30, 1, 15), utc(2025, 3, 30, 1, 15), "gap at 01:00"},
        {"Europe/London", utc(2025, 10, 26, 1, 15), utc(2025, 10, 26, 0, 15), "overlap"},
        {"Australia/Sydney", utc(2025, 10, 5, 2, 30), utc(2025, 10, 4, 16, 30), "southern gap"},
        {"Asia/Bangkok", utc(2025, 3, 10, 9, 0), utc(2025, 3, 10, 2, 0), "no summer time"},
        {"UTC", utc(2025, 3, 10, 9, 0), utc(2025, 3, 10, 9, 0), "UTC"},
    };
    for (const auto& c : cases) {
        auto z = Zone::load(c.zone);
        ASSERT_TRUE(z) << c.zone;
        // In a gap the offset before the jump applies: 02:30 at -05:00 is 07:30 UTC. In an overlap
        // the first pass counts: 01:30 at -04:00 is 05:30 UTC.
        EXPECT_EQ(z->instant(c.local), c.want) << c.zone << ": " << c.why;
    }
}

TEST(Zone, OffsetsNamesAndFixed) {
    auto ny = Zone::load("America/New_York");
    ASSERT_TRUE(ny);
    EXPECT_EQ(ny->offsetAt(utc(2025, 1, 1)), -5 * 3600);
    EXPECT_EQ(ny->offsetAt(utc(2025, 7, 1)), -4 * 3600);
    EXPECT_EQ(ny->name(), "America/New_York");
    EXPECT_EQ(formatRFC3339(ny->show(utc(2025, 7, 1, 16))), "2025-07-01T12:00:00-04:00");
    Zone seven = Zone::fixed(7 * 3600);
    EXPECT_EQ(seven.instant(utc(2025, 3, 10, 9)), utc(2025, 3, 10, 2));
    EXPECT_EQ(seven.name(), "UTC+07:00");
    EXPECT_FALSE(Zone::load("Not/A_Zone"));
    EXPECT_FALSE(Zone::load(""));
    // A name that climbs out of the zone database must give no zone, whether or not the path leads
    // to a file.
    EXPECT_FALSE(Zone::load("../../etc/passwd"));
    EXPECT_TRUE(Zone::load("UTC"));
    // Far times never reach the database's narrow range.
    EXPECT_EQ(ny->instant(int64_t(1) << 60), int64_t(1) << 60);
    // The clock jumped from 02:00 to 03:00 at 07:00 UTC, so this instant reads 03:30.
    EXPECT_EQ(civilIn(*ny, utc(2025, 3, 9, 7, 30)).hour, 3);
}

// Sets or removes TZ for one scope. The environment belongs to the whole process, so the
// destructor must restore it before other tests run.
class TzEnv {
public:
    explicit TzEnv(const char* v) {
        // The old value is copied because setenv may invalidate the pointer from getenv. had_
        // keeps an unset TZ apart from one set to an empty string.
        if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
        if (v)
            setenv("TZ", v, 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the changed TZ.
        tzset();
    }
    ~TzEnv() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(Zone, LocalZoneHonoursTz) {
    {
        TzEnv tz("Asia/Tokyo");
        EXPECT_EQ(localZone().name(), "Asia/Tokyo");
        EXPECT_EQ(formatRFC3339(localTime(2025, 3, 10, 9)), "2025-03-10T09:00:00+09:00");
    }
    {
        // POSIX lets TZ start with a colon; it must not become part of the zone's name.
        TzEnv tz(":America/New_York");
        EXPECT_EQ(localZone().name(), "America/New_York");
    }
    {
        TzEnv tz("No/Such_Zone");
        EXPECT_FALSE(localZone().name().empty());  // the system's zone, or UTC
    }
}

struct SystemNameCase {
    const char* timezone;  // the etc/timezone file's text; nullptr: no file
    const char* link;      // the etc/localtime link's target; nullptr: no link, "": a plain file
    const char* want;
};

TEST(Zone, SystemZoneNameFromEtc) {
    const SystemNameCase cases[] = {
        {"Europe/Paris\n", "/usr/share/zoneinfo/Asia/Tokyo", "Europe/Paris"},  // the file first
        {"  America/New_York \r\n", nullptr, "America/New_York"},
        {nullptr, "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {nullptr, "../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"\n", "/usr/share/zoneinfo/Etc/GMT+5", "Etc/GMT+5"},  // an empty file: the link
        {nullptr, "/usr/lib/zoneinfo/US/Eastern", "US/Eastern"},
        {nullptr, "/opt/tz/Europe/Paris", ""},  // not a zoneinfo folder
        {nullptr, "/usr/share/myzoneinfo/Europe/Paris", ""},
        {nullptr, "", ""},  // a copy of a zone's file names nothing
        {nullptr, nullptr, ""},
    };
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto root = std::filesystem::path(::testing::TempDir()) / ("etc-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        // Starts from an empty folder, or a file or link of the previous case would answer for
        // this one.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        if (c.timezone) std::ofstream(root / "timezone") << c.timezone;
        // The target need not exist: the expected name comes from the text of the link.
        if (c.link && *c.link) std::filesystem::create_symlink(c.link, root / "localtime");
        if (c.link && !*c.link) std::ofstream(root / "localtime") << "TZif2";
        EXPECT_EQ(systemZoneNameIn(root.string()), c.want)
            << (c.timezone ? c.timezone : "(no file)") << " / " << (c.link ? c.link : "(no link)");
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tess
