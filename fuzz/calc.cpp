// The calculator on any expression: bounded recursion, no UB in the arithmetic, and every value it
// returns can be formatted.
#include "assistant/calc.h"
#include "base/utf8.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto r = tess::calcEvaluate(fuzzText(data, size));
    if (r) fuzzCheck(tess::validUTF8(tess::calcFormat(*r)), "calcFormat gave invalid UTF-8");
    return 0;
}
