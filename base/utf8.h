// UTF-8 helpers: texts are cut by code points, never by bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

bool validUTF8(std::string_view s);
// Every invalid byte sequence becomes U+FFFD.
std::string toValidUTF8(std::string_view s);
// Drops a trailing incomplete multi-byte character (a body cut at a byte cap).
std::string_view dropIncompleteTail(std::string_view s);
size_t runeCount(std::string_view s);
// The first n code points (invalid bytes count as one each).
std::string cutRunes(std::string_view s, size_t n);
// Simple per-code-point lower case: each code point maps to one, whatever the locale.
std::string lowerSimple(std::string_view s);
// Trims Unicode white space (no-break space included) from both ends.
std::string_view trimSpace(std::string_view s);
// trimSpace as a string of its own.
inline std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
// White_Space (the other character properties are in base/unicode.h).
bool isSpaceRune(char32_t c);

// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD and advance by one.
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t c);

}  // namespace tess
