// Shared text helpers: HTML entities, HTML to one line of plain text, bytes to text.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// Replaces exactly &amp; &quot; &#x27; &#39; &lt; &gt; &nbsp; in one pass; other entities stay.
std::string htmlDecode(std::string_view s);
// Tags to blanks, entities decoded, white-space runs folded to one blank, trimmed.
std::string htmlPlain(std::string_view html);
// Valid UTF-8 unchanged; otherwise every byte read as TIS-620 (0xA1-0xFB to U+0E01-U+0E5B,
// 0x80-0xA0 and 0xFC-0xFF to blanks).
std::string decodeText(std::string_view bytes);
// Every run of ASCII white space (\s) becomes one blank.
std::string foldSpace(std::string_view s);

}  // namespace tess
