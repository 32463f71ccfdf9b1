// The calendar reader and the recurrence expansion on any text, over a bounded window with a work
// budget: every occurrence handed out overlaps the window, and no event gives more than asked.
#include <map>

#include "calendar/calendar_ics.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto cal = tess::parseICS(fuzzText(data, size));
    if (!cal) return 0;
    const int64_t from = 1735689600, to = 1767225600;  // 2025
    tess::ExpandBudget budget;
    budget.limit = 300'000;
    std::map<const tess::icsEvent*, size_t> per;
    tess::expandICS(cal->events, from, to, 20, budget, [&](const tess::icsInstance& i) {
        fuzzCheck(tess::icsOverlaps(i.start, i.end, from, to), "an occurrence outside the window");
        fuzzCheck(i.end >= i.start, "an occurrence that ends before it starts");
        fuzzCheck(++per[i.ev] <= 20, "more occurrences of one event than asked for");
    });
    for (const auto& ev : cal->events) (void)tess::icsEndOf(ev, ev.Start.sec);
    return 0;
}
