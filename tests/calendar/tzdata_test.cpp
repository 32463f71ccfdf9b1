// The time-zone data carried inside the program, read through Zone: known facts of the IANA data, every
// name of the table, and (when the host has the same release) agreement with the system's zoneinfo.
#include "calendar/tzdata.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "calendar/tzif.h"
#include "calendar/zone.h"
#include "times.h"

namespace tess {
namespace {

using testtimes::utc;

// `at` is an instant in UTC seconds and `offset` the seconds east of UTC expected at it, so zones
// west of Greenwich carry negative numbers.
struct OffsetFact {
    const char* zone;
    int64_t at;
    int32_t offset;
    const char* why;
};

TEST(TzdataFacts, Offsets) {
    const int32_t h = 3600;
    // Many rows come in pairs one second apart, which pins a change to its exact second. New York
    // leaves EST at 02:00 local, which is 07:00 UTC: the row at 06:59:59 expects -18000 and the
    // row at 07:00 expects -14400.
    const OffsetFact facts[] = {
        {"Europe/London", utc(2026, 3, 29, 0, 59, 59), 0, "GMT until 01:00 UTC"},
        {"Europe/London", utc(2026, 3, 29, 1), 1 * h, "BST from 01:00 UTC"},
        {"America/New_York", utc(2026, 3, 8, 6, 59, 59), -5 * h, "EST until 02:00 local"},
        {"America/New_York", utc(2026, 3, 8, 7), -4 * h, "EDT"},
        {"America/New_York", utc(2026, 11, 1, 5, 59, 59), -4 * h, "EDT until 02:00 local"},
        {"America/New_York", utc(2026, 11, 1, 6), -5 * h, "EST"},
        {"Asia/Bangkok", utc(1975, 1, 1), 7 * h, "+07:00 always"},
        {"Asia/Bangkok", utc(2026, 7, 1), 7 * h, "+07:00 always"},
        {"Asia/Bangkok", utc(2100, 1, 1), 7 * h, "+07:00 always"},
        {"Australia/Lord_Howe", utc(2026, 7, 1), 10 * h + 1800, "standard +10:30"},
        {"Australia/Lord_Howe", utc(2026, 10, 3, 15, 29, 59), 10 * h + 1800, "before the half-hour step"},
        {"Australia/Lord_Howe", utc(2026, 10, 3, 15, 30), 11 * h, "summer +11:00 from 02:00 local"},
        {"Australia/Lord_Howe", utc(2026, 4, 4, 14, 59, 59), 11 * h, "summer until 02:00 local"},
        {"Australia/Lord_Howe", utc(2026, 4, 4, 15), 10 * h + 1800, "back half an hour"},
        {"America/Sao_Paulo", utc(2019, 1, 15), -2 * h, "the last summer time"},
        {"America/Sao_Paulo", utc(2019, 2, 17, 2), -3 * h, "its end"},
        {"America/Sao_Paulo", utc(2019, 11, 15), -3 * h, "no summer time after 2019"},
        {"America/Sao_Paulo", utc(2026, 1, 15), -3 * h, "no summer time after 2019"},
        {"America/Sao_Paulo", utc(2100, 1, 15), -3 * h, "no summer time after 2019"},
        {"America/New_York", utc(2100, 3, 14, 6, 59, 59), -5 * h, "2100, from the footer's rule"},
        {"America/New_York", utc(2100, 3, 14, 7), -4 * h, "2100, from the footer's rule"},
        {"America/New_York", utc(2100, 7, 1), -4 * h, "2100, from the footer's rule"},
        {"Australia/Sydney", utc(2100, 1, 1), 11 * h, "2100, a southern summer"},
        {"Europe/Dublin", utc(2100, 7, 1), 1 * h, "2100, negative summer time: IST is standard"},
        {"Europe/Dublin", utc(2100, 1, 1), 0, "2100, negative summer time: GMT in winter"},
        {"America/Nuuk", utc(2026, 3, 29, 0, 59, 59), -2 * h, "a rule time of -1:00"},
        {"America/Nuuk", utc(2026, 3, 29, 1), -1 * h, "a rule time of -1:00"},
        {"Pacific/Chatham", utc(2100, 1, 1), 13 * h + 45 * 60, "+13:45 summer"},
        {"Africa/Casablanca", utc(2026, 2, 25), 0, "Ramadan, listed transitions"},
        {"Africa/Casablanca", utc(2100, 7, 1), 1 * h, "past the listed ones"},
        {"Asia/Gaza", utc(2073, 9, 5), 2 * h, "a listed change past 2037 (zic's slim tables lose it)"},
        {"America/Ojinaga", utc(2022, 11, 3), -6 * h, "CST before the US rule resumes (as above)"},
        {"America/New_York", utc(1800, 1, 1), -(4 * h + 56 * 60 + 2), "before the first transition: LMT"},
        {"Asia/Kolkata", utc(1850, 1, 1), 5 * h + 53 * 60 + 28, "before the first transition: LMT"},
        {"Europe/London", utc(1800, 1, 1), -75, "before the first transition: LMT"},
        {"Etc/GMT+5", utc(2026, 7, 1), -5 * h, "POSIX sign: GMT+5 is west"},
        {"Etc/GMT-14", utc(2026, 7, 1), 14 * h, "POSIX sign: GMT-14 is east"},
        {"US/Eastern", utc(2026, 7, 1), -4 * h, "a backward link"},
        {"Asia/Calcutta", utc(2026, 7, 1), 5 * h + 1800, "a backward link"},
        {"UTC", utc(2026, 7, 1), 0, "UTC"},
        {"Factory", utc(2026, 7, 1), 0, "the factory zone"},
    };
    for (const auto& f : facts) {
        auto z = Zone::load(f.zone);
        // A name that does not load ends the test, because the result is dereferenced next; a
        // wrong offset is only recorded, and the remaining rows still run.
        ASSERT_TRUE(z) << f.zone;
        EXPECT_EQ(z->offsetAt(f.at), f.offset) << f.zone << " at " << formatRFC3339(Zone{}.show(f.at)) << ": " << f.why;
    }
}

struct LocalFact {
    const char* zone;
    // A clock reading packed into seconds as if it were UTC, not an instant; Zone::instant turns
    // it into one.
    int64_t local;
    const char* shown;  // the instant, in the zone's offset at it
    const char* why;
};

TEST(TzdataFacts, LocalTimes) {
    // In a gap the old offset is applied to the reading and the result shown with the new one.
    // Lord Howe's 02:15 on 4 October, less 10:30, is 15:45 UTC on the 3rd; the change came at
    // 15:30 UTC, so it shows as 02:45+11:00.
    const LocalFact facts[] = {
        {"America/New_York", utc(2026, 3, 8, 2, 30), "2026-03-08T03:30:00-04:00",
         "a gap reads with the offset before it"},
        {"America/New_York", utc(2026, 11, 1, 1, 30), "2026-11-01T01:30:00-04:00",
         "a doubled time is the earlier (EDT)"},
        {"America/New_York", utc(2026, 11, 1, 2, 0), "2026-11-01T02:00:00-05:00", "after the overlap"},
        {"Europe/London", utc(2026, 3, 29, 1, 30), "2026-03-29T02:30:00+01:00", "a gap"},
        {"Australia/Lord_Howe", utc(2026, 10, 4, 2, 15), "2026-10-04T02:45:00+11:00", "a half-hour gap"},
        {"Australia/Lord_Howe", utc(2026, 4, 5, 1, 45), "2026-04-05T01:45:00+11:00",
         "a half-hour overlap: the earlier"},
        {"Europe/Dublin", utc(2026, 10, 25, 1, 30), "2026-10-25T01:30:00+01:00", "negative summer time, overlap"},
        {"America/New_York", utc(2100, 3, 14, 2, 30), "2100-03-14T03:30:00-04:00", "a gap from the footer's rule"},
        {"America/New_York", utc(2100, 11, 7, 1, 30), "2100-11-07T01:30:00-04:00", "an overlap from the footer's rule"},
        {"US/Eastern", utc(2026, 3, 8, 2, 30), "2026-03-08T03:30:00-04:00", "a link reads as its zone"},
        {"Asia/Bangkok", utc(2026, 3, 10, 9), "2026-03-10T09:00:00+07:00", "no summer time"},
    };
    for (const auto& f : facts) {
        auto z = Zone::load(f.zone);
        ASSERT_TRUE(z) << f.zone;
        // Comparing text checks the chosen instant and its offset together. The two candidates for
        // a doubled 01:30 show the same clock time and differ only in -04:00 against -05:00.
        EXPECT_EQ(formatRFC3339(z->show(z->instant(f.local))), f.shown) << f.zone << ": " << f.why;
    }
}

TEST(TzdataTable, EveryNameLoadsUnderItsOwnName) {
    auto files = tzdata::files();
    // Without a lower bound an empty or badly truncated table would pass the loop below with
    // nothing checked.
    ASSERT_GT(files.size(), 400u);
    std::set<std::string_view> seen;
    for (size_t i = 0; i < files.size(); i++) {
        // The comparison is strict, so a name listed twice fails as well as one out of order.
        if (i > 0) {
            EXPECT_LT(files[i - 1].name, files[i].name) << "the lookup needs the table sorted";
        }
        auto z = Zone::load(files[i].name);
        // The file is parsed a second time only when the load has failed, to put the parser's
        // error in the message.
        ASSERT_TRUE(z) << files[i].name << ": " << Tzif::parse(files[i].bytes).error();
        // A link must keep the name it was asked for: US/Eastern does not turn into
        // America/New_York.
        EXPECT_EQ(z->name(), files[i].name);
        seen.insert(files[i].name);
    }
    for (const char* name :
         {"UTC", "Etc/UTC", "America/New_York", "US/Eastern", "Asia/Calcutta", "Asia/Kolkata", "Factory"})
        EXPECT_TRUE(seen.count(name)) << name;
    EXPECT_EQ(*Zone::load("US/Eastern"), *Zone::load("US/Eastern")) << "loaded once, the same zone after";
    // Names match exactly: wrong case, a trailing space, a leading slash and a right/ prefix are
    // all refused, and so are files that sit in a zoneinfo directory without being zones of this
    // table.
    for (const char* name : {"us/eastern", "America/New_York ", "posixrules", "zone.tab", "right/UTC", "/UTC"})
        EXPECT_FALSE(Zone::load(name)) << name;
    std::string_view v = tzdata::version();  // "2026b": the year and a letter
    // The length has to hold before v[4] is read below, so a mismatch ends the test.
    ASSERT_EQ(v.size(), 5u) << v;
    EXPECT_TRUE(v.substr(0, 2) == "20" && v[4] >= 'a' && v[4] <= 'z') << v;
}

// ---- the host's zoneinfo, when it carries the same release ----

const char* const kZoneinfo = "/usr/share/zoneinfo";

// Reads the release from the first line of tzdata.zi: "# version 2026b" gives "2026b", the text
// after the ten characters of the prefix. A missing file or a different first line gives an empty
// string, which the caller takes as a reason to skip.
std::string hostVersion() {
    std::ifstream in(std::string(kZoneinfo) + "/tzdata.zi");
    std::string line;
    if (!std::getline(in, line) || line.rfind("# version ", 0) != 0) return "";
    return line.substr(10);
}

// The names of the TZif files under dir, as relative paths; the copies under posix/ and right/ and
// Debian's two extra names left out.
void hostNames(const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
    // Recursive walk: `dir` is the real path to open and `prefix` the same place relative to the
    // root, either empty or ending in a slash. A directory that cannot be opened adds no names.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Following these two entries would send the recursion round the same directories again.
        if (n == "." || n == "..") continue;
        std::string rel = prefix + n, path = dir + "/" + n;
        // An empty prefix means the top level, so an entry of the same name deeper down is still
        // collected.
        if (prefix.empty() && (n == "posix" || n == "right" || n == "localtime" || n == "posixrules")) continue;
        // stat follows symbolic links, so a link to a zone file is listed under its own name, as
        // the table lists it.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            hostNames(path, rel + "/", out);
            continue;
        }
        // The magic tells zones from the text files beside them, such as tzdata.zi. A file shorter
        // than four bytes fails the read and is left out.
        char magic[4] = {};
        std::ifstream f(path, std::ios::binary);
        if (f.read(magic, 4) && std::string_view(magic, 4) == "TZif") out.insert(rel);
    }
    ::closedir(d);
}

// The C library's offset at an instant, with TZ set to the host's file.
long hostOffset(int64_t t) {
    // localtime_r need not look at TZ again by itself, so the caller must run tzset after changing
    // the variable and before calling this.
    time_t tt = t;
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    // Seconds east of UTC, the same sign and unit as Zone::offsetAt.
    return tm.tm_gmtoff;
}

TEST(TzdataHost, AgreesWithTheSystemsZoneinfoOfTheSameRelease) {
    std::string host = hostVersion();
    if (host.empty()) GTEST_SKIP() << "no " << kZoneinfo << "/tzdata.zi to tell the host's release";
    // Releases differ in their rules and names, so a comparison across two of them would report
    // differences that are no error.
    if (host != tzdata::version())
        GTEST_SKIP() << "the host has tzdata " << host << ", the program carries " << tzdata::version();

    std::set<std::string> names;
    hostNames(kZoneinfo, "", names);
    // The name sets are compared both ways, and each missing name is reported without stopping the
    // test.
    std::set<std::string> ours;
    for (const auto& f : tzdata::files()) ours.insert(std::string(f.name));
    for (const auto& n : names) EXPECT_TRUE(ours.count(n)) << "the host has " << n << ", the program not";
    for (const auto& n : ours) EXPECT_TRUE(names.count(n)) << "the program has " << n << ", the host not";

    const char* saved = ::getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned; afterwards `saved`
    // only tells whether TZ was set at all.
    std::string keep = saved ? saved : "";
    const int64_t from = utc(1970, 1, 1), to = utc(2100, 12, 31);
    for (const auto& f : tzdata::files()) {
        std::string name(f.name);
        // Already reported above. Pointing TZ at a file that does not exist would make the C
        // library fall back to UTC and bury that report in false mismatches.
        if (!names.count(name)) continue;
        auto zone = Zone::load(name);
        ASSERT_TRUE(zone) << name;
        // The colon put before the path makes the C library read TZ as a file name and not as a
        // POSIX rule.
        std::string path = std::string(kZoneinfo) + "/" + name;
        ::setenv("TZ", (":" + path).c_str(), 1);
        ::tzset();
        int bad = 0;
        auto check = [&](int64_t t) {
            long want = hostOffset(t);
            // `bad` counts up only on a mismatch, and the first three for a zone are printed, so
            // one wrong rule does not flood the log.
            if (zone->offsetAt(t) != want && bad++ < 3)
                ADD_FAILURE() << name << " at " << formatRFC3339(Zone{}.show(t)) << ": " << zone->offsetAt(t)
                              << ", the host " << want;
        };
        // Either side of every change, ours and the host's (its file read only for where they are), and
        // a sample between them.
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Walking the periods of both files catches a change that only one of them has.
        for (std::string_view b : {f.bytes, std::string_view(bytes)}) {
            auto tzif = Tzif::parse(b);
            ASSERT_TRUE(tzif) << name;
            // A period's end is the first second of the next one, so asking again at p.end steps
            // forward. The second before it still has the old offset, and both are checked.
            for (ZonePeriod p = tzif->periodAt(from); p.end <= to; p = tzif->periodAt(p.end)) {
                check(p.end - 1);
                check(p.end);
            }
        }
        // The odd 3607 seconds shift the time of day by a little over an hour at each step, so the
        // roughly 1650 samples for a zone do not all fall at the same hour.
        for (int64_t t = from; t < to; t += 29 * 86400 + 3607) check(t);
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again and not set to "".
    if (saved)
        ::setenv("TZ", keep.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tess
