// DuckDuckGo and Bing result pages of any content: at most count results, and the merge of both.
#include "fuzz/fuzz.h"
#include "web/websearch.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto page = fuzzText(data, size);
    auto ddg = tess::parseDDG(page, 10);
    auto bing = tess::parseBing(page, 10);
    fuzzCheck(ddg.size() <= 10 && bing.size() <= 10, "more results than asked for");
    auto merged = tess::mergeResults(ddg, bing, 8);
    fuzzCheck(merged.size() <= 8, "more merged results than asked for");
    for (const auto& r : merged) (void)tess::encodeJSON(tess::toJson(r));
    return 0;
}
