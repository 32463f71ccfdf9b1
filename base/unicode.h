// Character properties of one code point (Unicode 15.0), whatever the locale.
#pragma once

namespace tess {

char32_t lowerRune(char32_t c);  // simple lower case: one code point for one
char32_t foldRune(char32_t c);   // simple case folding, for comparing without regard to case
bool isLetterRune(char32_t c);   // general category L
bool isDigitRune(char32_t c);    // general category Nd
bool isPunctRune(char32_t c);    // general category P

}  // namespace tess
