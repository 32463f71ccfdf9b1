// Recurrence and texts against independent readers (python-dateutil, recurring-ical-events,
// python-icalendar) where they read RFC 5545 as we do; golden rows where we deliberately differ.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "calendar/calendar_ics.h"

namespace tess {
namespace {

// Pastes the arguments unquoted into a shell command, so the shell splits them at spaces: "random
// 1 80 path" arrives as four. A non-zero exit status fails the test without ending it, and the
// caller still gets what was printed. If the process cannot be started, the result is empty.
std::string run(const std::string& args) {
    std::string cmd = std::string(TESS_PYTHON3) + " " + TESS_SOURCE_DIR + "/tests/calendar/peers.py " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The pipe is read to its end first: pclose waits for the child, which could not exit while
    // blocked on a full pipe.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The value stays set for the rest of the process, so a test that depends on the local zone has to
// set its own. tzset makes the C library read TZ again.
void setTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// The first 12 starts (epoch seconds) of one rule with a New York DTSTART, 1990 to 2031.
std::string ours(const std::string& dtstart, const std::string& rule, const std::string& exdates) {
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=America/New_York:" + dtstart +
                       "\r\nRRULE:" + rule + "\r\n";
    // The EXDATE carries the same TZID as DTSTART, so an excluded wall time names the same instant
    // as the occurrence it removes.
    if (!exdates.empty()) text += "EXDATE;TZID=America/New_York:" + exdates + "\r\n";
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto cal = parseICS(text);
    EXPECT_TRUE(cal);
    std::string out;
    // The limit of 12 keeps rules without an end finite. The golden row x-dst-gap-0230 lists
    // exactly twelve starts for this reason.
    for (const auto& i : expandICS(cal->events, 631152000 /* 1990 */, 1924992000 /* 2031 */, 12)) {
        if (!out.empty()) out += ' ';
        out += std::to_string(i.start);
    }
    return out;
}

struct Row {
    std::string label, dtstart, rule, exdates;
};

// Picks rows out of the Python source as plain text, without running Python. A row must therefore
// stay on one line, with label, start, rule and exception list in that order and the strings in
// double quotes.
std::vector<Row> rfcRows() {
    // The rows as the python table has them; read from the same file the peer reads.
    std::ifstream in(std::string(TESS_SOURCE_DIR) + "/tests/calendar/rfc_examples.py");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Returns the next quoted string at or after from, without its quotes, and sets end just
        // past the closing one. from is a copy, so q(at, at) can read and move the same variable.
        // With no quote left it returns an empty string and leaves end alone.
        auto q = [&](size_t from, size_t& end) {
            size_t a = line.find('"', from);
            if (a == std::string::npos) return std::string();
            size_t b = line.find('"', a + 1);
            end = b + 1;
            return line.substr(a + 1, b - a - 1);
        };
        // rfind with position 0 is a starts-with check; lines that do not open a row are skipped.
        if (line.rfind(" (\"", 0) != 0) continue;
        size_t at = 0;
        Row r;
        r.label = q(0, at);
        r.dtstart = q(at, at);
        r.rule = q(at, at);
        size_t br = line.find('[', at);
        // Without this check, q would search on past an empty list. Otherwise the first quoted
        // string after the bracket goes into EXDATE as it stands.
        if (line.compare(br, 2, "[]") != 0) r.exdates = q(br, at);
        rows.push_back(r);
    }
    return rows;
}

// Where we read a rule otherwise on purpose: DTSTART always first and counted, the 31st skipped, a
// date-only UNTIL inclusive, and a rule with a part not read here (BYYEARDAY, BYWEEKNO, BYHOUR, BYMINUTE,
// a frequency under a day) shown at its start alone.
const std::map<std::string, std::vector<std::string>> kGolden = {
    {"yearday-1-100-200", {"19970101T090000"}},
    {"weekno20-mo", {"19970512T090000"}},
    {"hourly-3", {"19970902T090000"}},
    {"minutely-15", {"19970902T090000"}},
    {"minutely-90", {"19970902T090000"}},
    {"daily-byhour-byminute", {"19970902T090000"}},
    {"x-dtstart-offrule", {"20250304T090000", "20250310T090000", "20250317T090000"}},
    {"x-yearly-setpos", {"20250127T090000", "20250224T090000", "20260223T090000", "20270222T090000"}},
    {"x-monthly-31st", {"20250131T090000", "20250331T090000", "20250531T090000", "20250731T090000", "20250831T090000"}},
    {"x-dst-gap-0230",
     {"20250301T023000", "20250302T023000", "20250303T023000", "20250304T023000", "20250305T023000", "20250306T023000",
      "20250307T023000", "20250308T023000", "20250309T033000", "20250310T023000", "20250311T023000",
      "20250312T023000"}},
    {"x-dst-overlap-0130", {"20251101T013000", "20251102T013000", "20251103T013000"}},
    {"x-leap-feb29", {"20240229T090000", "20280229T090000"}},  // 2032 is past the window
    {"x-until-date-only", {"20250303T180000", "20250304T180000", "20250305T180000"}},
};

// New York wall times to epoch seconds, the earlier instant of an overlap.
std::string nyEpochs(const std::vector<std::string>& walls) {
    Zone ny = *Zone::load("America/New_York");
    std::string out;
    for (const auto& w : walls) {
        // The gap row shows why wall times are listed as read: 02:30 on 9 March 2025 does not
        // exist in New York. At the winter offset of -5 it is 07:30 UTC, which the clock shows as
        // 03:30 at -4.
        auto t = parseICSTime(w, ny);
        if (!out.empty()) out += ' ';
        out += std::to_string(t->time.sec);
    }
    return out;
}

TEST(RecurrencePeers, RfcExamplesUnderTwoZones) {
    std::map<std::string, std::string> peer;
    // The peer runs once, before TZ is changed, so both passes below are held against the same
    // answers. Each of its lines is a label, a tab and the starts separated by spaces.
    std::istringstream lines(run("rfc"));
    std::string line;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        peer[line.substr(0, tab)] = line.substr(tab + 1);
    }
    auto rows = rfcRows();
    // Guards the text reader: a row laid out differently would be skipped silently and never
    // compared.
    ASSERT_EQ(rows.size(), 50u);
    int compared = 0;
    // DTSTART names its own zone, so the starts must not move with the local one.
    for (const char* tz : {"Asia/Bangkok", "UTC"}) {
        setTZ(tz);
        for (const auto& r : rows) {
            std::string got = ours(r.dtstart, r.rule, r.exdates);
            // A golden row is decided here and never held against the peer, whose reading differs.
            if (auto g = kGolden.find(r.label); g != kGolden.end()) {
                EXPECT_EQ(got, nyEpochs(g->second)) << r.label << " under " << tz;
                continue;
            }
            ASSERT_TRUE(peer.count(r.label)) << r.label;
            EXPECT_EQ(got, peer[r.label]) << r.label << " under " << tz << ": " << r.rule;
            compared++;
        }
    }
    // 50 rows less the 13 golden ones leave 37 for each zone. A golden label that matches no row
    // would raise this count.
    EXPECT_EQ(compared, 2 * 37);
}

TEST(RecurrencePeers, RandomCalendarsMatchRecurringIcalEvents) {
    setTZ("Asia/Bangkok");
    for (int seed = 1; seed <= 6; seed++) {
        std::string path = std::string(TESS_BUILD_DIR) + "/tests/peer-random-" + std::to_string(seed) + ".ics";
        // This must come before the file is opened below, as the calendar is read from the path
        // handed to the peer.
        std::string peerOut = run("random " + std::to_string(seed) + " 80 " + path);
        // Multisets ignore the order of the two outputs but still count duplicates, so an
        // occurrence given twice by one side is a difference.
        std::multiset<std::string> want, got;
        std::istringstream in(peerOut);
        std::string uid;
        int64_t s, e;
        while (in >> uid >> s >> e) want.insert(uid + " " + std::to_string(s) + " " + std::to_string(e));
        std::ifstream f(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        auto cal = parseICS(text);
        ASSERT_TRUE(cal);
        for (const auto& i : expandICS(cal->events, 1767225600 /* 2026 */, 1798761600 /* 2027 */, 500))
            got.insert(i.ev->UID + " " + std::to_string(i.start) + " " + std::to_string(i.end));
        // Two empty sets would compare equal; this makes sure the seed produced something to
        // compare.
        EXPECT_GT(want.size(), 100u) << seed;
        EXPECT_EQ(got, want) << "seed " << seed << ", calendar " << path;
    }
}

TEST(TextPeers, DecodedValuesMatchPythonIcalendar) {
    // Covers a property parameter, the escapes for comma, semicolon, backslash and newline in both
    // cases, padding, and a folded line. Unfolding removes the line break and one space, so the
    // second space remains between "folded" and "over".
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
        "BEGIN:VEVENT\r\nUID:t1\r\nDTSTART:20250310T020000Z\r\n"
        "SUMMARY;LANGUAGE=th:ประชุม\\, ห้อง 3\\; ชั้น 2\r\n"
        "LOCATION:Room \\\\ B\r\n"
        "DESCRIPTION:first line\\nsecond line with a long tail that is folded\r\n  over two physical lines\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:t2\r\nDTSTART:20250310T020000Z\r\nSUMMARY:  padded title  \r\n"
        "DESCRIPTION:a\\Nb\\,c\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string path = std::string(TESS_BUILD_DIR) + "/tests/peer-texts.ics";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // peer opens it.
    std::ofstream(path, std::ios::binary) << text;
    auto cal = parseICS(text);
    ASSERT_TRUE(cal);
    std::istringstream lines(run("texts " + path));
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        auto j = parseJSON(line);
        // The peer prints one JSON object per event in file order; the index is checked before it
        // is used below.
        ASSERT_TRUE(j && i < cal->events.size()) << line;
        const auto& ev = cal->events[i++];
        EXPECT_EQ(ev.UID, (*j)["UID"].get<std::string>());
        EXPECT_EQ(ev.Title, (*j)["SUMMARY"].get<std::string>());
        // The second event has no LOCATION, so the peer has to print a string for it too.
        EXPECT_EQ(ev.Location, (*j)["LOCATION"].get<std::string>());
        EXPECT_EQ(ev.Notes, (*j)["DESCRIPTION"].get<std::string>());
    }
    // If the peer printed nothing, the loop would not run at all and the test would pass without
    // this.
    EXPECT_EQ(i, 2u);
}

}  // namespace
}  // namespace tess

namespace tess {
namespace {

// The command line gives the library's occurrences, shown in the zone TZ names.
TEST(IcsExpandTool, PrintsOccurrencesInTheLocalZone) {
    std::string path = std::string(TESS_BUILD_DIR) + "/tests/peer-tool.ics";
    std::ofstream(path, std::ios::binary) << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\n"
                                             "DTSTART:20260105T020000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"
                                             "END:VCALENDAR\r\n";
    // The TZ prefix applies to the child alone, whatever an earlier test left in this process.
    std::string cmd = std::string("TZ=Asia/Bangkok ") + TESS_ICS_EXPAND + " " + path +
                      " 2026-01-01T00:00:00Z 2026-02-01T00:00:00Z --sorted";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    // 02:00 UTC is 09:00 at +07:00. The event has neither DTEND nor DURATION, so its end equals
    // its start. The whole output is compared, key order and line ends included.
    EXPECT_EQ(
        out,
        "{\"uid\":\"a\",\"title\":\"A\",\"start\":\"2026-01-05T09:00:00+07:00\",\"end\":\"2026-01-05T09:00:00+07:00\","
        "\"all_day\":false}\n"
        "{\"uid\":\"a\",\"title\":\"A\",\"start\":\"2026-01-06T09:00:00+07:00\",\"end\":\"2026-01-06T09:00:00+07:00\","
        "\"all_day\":false}\n"
        "{\"uid\":\"a\",\"title\":\"A\",\"start\":\"2026-01-07T09:00:00+07:00\",\"end\":\"2026-01-07T09:00:00+07:00\","
        "\"all_day\":false}\n");
}

}  // namespace
}  // namespace tess
