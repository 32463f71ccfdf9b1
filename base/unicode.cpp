#include "base/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace tess {

namespace {

const utf8proc_property_t* props(char32_t c) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c)); }

// Where simple case folding (CaseFolding.txt of Unicode 15.0, statuses C and S) differs from simple lower
// case: code points first to last fold to to, to + 1 and so on. Cherokee folds to its capitals, which
// came first; a few letter variants fold to their plain letter; U+0130 has no simple folding at all.
// Sorted by first; must follow the Unicode version of utf8proc's tables.
struct FoldRange {
    char32_t first, last, to;
};
constexpr FoldRange kFoldNotLower[] = {
    {0x00B5, 0x00B5, 0x03BC},  // micro sign
    {0x0130, 0x0130, 0x0130},  // capital I with dot above
    {0x017F, 0x017F, 0x0073},  // long s
    {0x0345, 0x0345, 0x03B9},  // combining ypogegrammeni
    {0x03C2, 0x03C2, 0x03C3},  // final sigma
    {0x03D0, 0x03D0, 0x03B2}, {0x03D1, 0x03D1, 0x03B8}, {0x03D5, 0x03D5, 0x03C6},
    {0x03D6, 0x03D6, 0x03C0}, {0x03F0, 0x03F0, 0x03BA}, {0x03F1, 0x03F1, 0x03C1},
    {0x03F5, 0x03F5, 0x03B5}, {0x13A0, 0x13F5, 0x13A0},  // Cherokee capitals
    {0x13F8, 0x13FD, 0x13F0},                            // Cherokee small letters
    {0x1C80, 0x1C80, 0x0432},                            // Cyrillic letter variants
    {0x1C81, 0x1C81, 0x0434}, {0x1C82, 0x1C82, 0x043E}, {0x1C83, 0x1C83, 0x0441},
    {0x1C84, 0x1C84, 0x0442}, {0x1C85, 0x1C85, 0x0442}, {0x1C86, 0x1C86, 0x044A},
    {0x1C87, 0x1C87, 0x0463}, {0x1C88, 0x1C88, 0xA64B}, {0x1E9B, 0x1E9B, 0x1E61},  // long s with dot above
    {0x1FBE, 0x1FBE, 0x03B9},                                                      // Greek prosgegrammeni
    {0xAB70, 0xABBF, 0x13A0},                                                      // Cherokee small letters
};

// White_Space (PropList.txt of Unicode 15.0), sorted.
constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

char32_t lowerRune(char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }

char32_t foldRune(char32_t c) {
    // The first range whose last is at or above c.
    auto it = std::lower_bound(std::begin(kFoldNotLower), std::end(kFoldNotLower), c,
                               [](const FoldRange& r, char32_t x) { return r.last < x; });
    if (it != std::end(kFoldNotLower) && it->first <= c) return it->to + (c - it->first);
    return lowerRune(c);
}

bool isSpaceRune(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), c);
}

bool isLetterRune(char32_t c) {
    switch (props(c)->category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
    }
}

bool isDigitRune(char32_t c) { return props(c)->category == UTF8PROC_CATEGORY_ND; }

bool isPunctRune(char32_t c) {
    switch (props(c)->category) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
    }
}

}  // namespace tess
