// The Word writer: the model's Markdown as a minimal WordprocessingML package, and the two
// helpers the Excel writer shares with it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tess {

// Escaped for XML content and attribute values (& < > " escaped, the apostrophe kept). Whatever XML
// cannot carry is dropped: control characters but tab and line feed (a carriage return too),
// U+FFFE, U+FFFF and bytes that are not UTF-8 (encoded surrogates included).
std::string xmlEscape(std::string_view s);

// A ZIP archive of the entries in the given order, each deflated, all with the same fixed time
// (1980-01-01 00:00), so equal input gives equal bytes.
Result<std::string> zipBytes(const std::vector<std::pair<std::string, std::string>>& entries);

// Word refuses a table wider than this; cells past it are left out, with a note after the table.
inline constexpr size_t kDocxMaxColumns = 63;
// Table cells (short rows padded) in one document. A model's whole 32,768-token window holds
// about 16,000 cells at most (each takes a pipe and a value), so only a hostile answer gets here;
// later rows are left out, with a note after their table.
inline constexpr size_t kDocxMaxCells = 20000;

// Word takes a left indent of at most 22 inches (31,680 twips). Items step in 360 twips a level, so
// a list nested deeper than 88 levels cannot be made: such a document is refused with the reason.
inline constexpr int kDocxMaxIndent = 31680;
inline constexpr size_t kDocxMaxListLevels = (kDocxMaxIndent - 360) / 360 + 1;
static_assert(kDocxMaxListLevels == 88, "the refusal's sentence names the number");

// A Word document of headings, bullet and numbered items, pipe tables and paragraphs, with bold
// between "**" markers. Errors: a list nested deeper than Word can indent (a sentence for the
// user), and the archive writer's.
Result<std::string> docxBytes(std::string_view markdown);

}  // namespace tess
