// A page as plain text: the single-pass scanner must give the same bytes as the patterns it stands
// in for, on any page; the passage cut and the surrogate fixer take what the scanner gives.
#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "web/websearch.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto page = fuzzText(data, size);
    std::string fixed = tess::fixEncodedSurrogates(page);
    std::string text = tess::pageTextOf(page);
    if (tess::validUTF8(page))
        fuzzCheck(text == tess::pageTextByPatterns(page), "pageTextOf differs from the patterns");
    (void)tess::cutRunes(text, 1500);
    (void)tess::pageTextOf(fixed);
    return 0;
}
