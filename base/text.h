// Shared text helpers: HTML entities, HTML to one line of plain text, bytes to text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess {

// Decodes character references in one left-to-right pass; decoded text is not scanned again.
// Only references closed by ";" count: the HTML names, "&#N;" and "&#xH;". Code point 0,
// surrogates and values past U+10FFFF give U+FFFD; 0x80-0x9F are read as windows-1252. An
// unknown name stays as written, and "&nbsp;" gives an ordinary blank.
std::string htmlDecode(std::string_view s);

// A numeric reference "&#N;" or "&#xH;" (either case of x) at the start of s.
struct NumericRef {
    size_t length = 0;   // 0: s does not begin with one
    char32_t value = 0;  // a value past U+10FFFF reads as 0x110000, however long its digits run
};
NumericRef numericRef(std::string_view s);

// Tags to blanks, entities decoded, white-space runs folded to one blank, trimmed.
std::string htmlPlain(std::string_view html);
// Valid UTF-8 unchanged; otherwise every byte read as TIS-620 (0xA1-0xFB to U+0E01-U+0E5B,
// 0x80-0xA0 and 0xFC-0xFF to blanks).
std::string decodeText(std::string_view bytes);
// Every run of ASCII white space (\s) becomes one blank.
std::string foldSpace(std::string_view s);

}  // namespace tess
