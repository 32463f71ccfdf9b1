// The document maker: what the model wrote, saved as a Word, Excel, CSV, text or Markdown file
// under a name that is free in the documents folder.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "files/xlsx.h"

namespace tess {

// The maker's kinds and its Markdown and number patterns, built once and shared read-only.
struct MakerTables {
    std::set<std::string, std::less<>> fileKinds{"docx", "xlsx", "csv", "txt", "md"};
    RE2 headingMark{R"(^#{1,6}\s+)"};
    RE2 listItem{R"(^(\s*)([-*•]|\d+[.)])\s+(.*)$)"};
    RE2 heading{R"(^(#{1,6})\s+(.*)$)"};
    RE2 tableRule{R"(^[\s|:\-]+$)"};
    RE2 number{R"(^-?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?$)"};
};

// Built on first use; main touches it before any other work. A pattern that does not compile
// ends the program at once.
const MakerTables& makerTables();

// "docx", "xlsx", "csv", "txt", "md": lower case, no dot.
const std::set<std::string, std::less<>>& fileKinds();

// Not MadeFile: that is the turn's record of a made file (assistant).
struct MakeResult {
    std::string path;  // the written file
    std::string name;  // its last element
};

// Saves content (the model's reply) as a file of kind in folder. The name is the wanted file name,
// with or without the extension. The file is created exclusively with mode 0644 at the first free
// name; a failed write removes what it had written. Errors: a kind outside fileKinds ("type must
// be docx, xlsx, csv, txt or md"), a csv or xlsx without a table, the file system's own error.
Result<MakeResult> makeFile(std::string_view kind, std::string_view name, std::string_view content,
                            const std::string& folder);

// A path in folder whose last element is the cleaned name, "." and the extension (no dot when the
// extension is empty), or the name with " 2", " 3" ... before the dot; nothing of that path existed
// when it was chosen. The extension keeps only lower-case ASCII letters, digits, "-", "_" and inner
// dots. It only checks: a caller that must not lose a race creates the file with O_EXCL.
std::string freePath(std::string_view name, std::string_view ext, const std::string& folder);
// The k-th name freePath tries (k from 1): the cleaned name, then the name with " k" before the dot.
std::string freeCandidate(std::string_view name, std::string_view ext, int k);

// The text trimmed, without an opening "```" line (with or without a language word) and without a
// closing line of exactly "```".
std::string stripFence(std::string_view text);

// The maker's Markdown readers, open for the tests and the benchmarks.
// Heading marks at line starts and every "**" and "__" removed; the rest stays.
std::string plainText(std::string_view markdown);
// Pipe tables (and other lines read as CSV) in sheets named by the heading lines above them; only
// sheets with rows.
std::vector<Sheet> sheetsFrom(std::string_view markdown);
// Comma-separated lines to rows of trimmed fields; rows with only empty fields are left out.
std::vector<std::vector<std::string>> parseCSV(std::string_view text);
// One CSV field, quoted when it holds a comma, a double quote, CR or LF.
std::string csvField(std::string_view s);

}  // namespace tess
