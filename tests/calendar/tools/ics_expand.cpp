// ics_expand FILE FROM TO [--sorted]: the occurrences of a calendar file between two RFC 3339 times,
// one JSON line each (uid, title, start, end, all_day), local zone from TZ. --sorted orders and cuts
// them as the calendar store hands events out. For the differential tests and the benchmarks.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/json.h"
#include "calendar/calendar_ics.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ics_expand FILE FROM TO [--sorted]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ics_expand: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), {});
    auto from = tess::parseRFC3339(argv[2]), to = tess::parseRFC3339(argv[3]);
    if (!from || !to) {
        std::fprintf(stderr, "ics_expand: FROM and TO are RFC 3339 times\n");
        return 2;
    }
    auto cal = tess::parseICS(data);
    if (!cal) {
        std::fprintf(stderr, "ics_expand: %s\n", cal.error().text.c_str());
        return 1;
    }
    auto all = tess::expandICS(cal->events, from->sec, to->sec, 500);
    if (argc > 4 && std::string(argv[4]) == "--sorted") {
        std::stable_sort(all.begin(), all.end(), [](const tess::icsInstance& a, const tess::icsInstance& b) {
            if (a.start != b.start) return a.start < b.start;
            if (a.ev->AllDay != b.ev->AllDay) return a.ev->AllDay;
            return a.ev->Title < b.ev->Title;
        });
        if (all.size() > 500) all.resize(500);
    }
    tess::Zone local = tess::localZone();
    for (const auto& i : all) {
        tess::Json j = tess::Json::object();
        j["uid"] = i.ev->UID;
        j["title"] = i.ev->Title;
        j["start"] = tess::formatRFC3339(local.show(i.start));
        j["end"] = tess::formatRFC3339(local.show(i.end));
        j["all_day"] = i.ev->AllDay;
        std::printf("%s\n", tess::encodeJSON(j).c_str());
    }
    return 0;
}
