// The plain text of one local document (PDF, Word, Excel, HTML, CSV, plain text), cut to a number
// of characters, for the assistant to read.
#pragma once

#include <re2/re2.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "os/process.h"

namespace tess {

// Patterns and tables of the reader, built once on first use and shared read-only.
struct ReadTables {
    // Lower-case extensions without the dot whose text is read (the upload route's and Drive's choice).
    std::set<std::string, std::less<>> readableExts{"pdf",  "docx", "txt", "md",   "csv", "tsv",
                                                    "json", "html", "htm", "xlsx", "log", "xml"};

    // A self-closing element is matched on its own, so it never runs on into the next element's end tag.
    RE2 sharedString{R"((?s)<si(?:\s[^>]*?)?(?:/>|>(.*?)</si>))"};
    RE2 textElement{R"((?s)<t(?:\s[^>]*?)?(?:/>|>(.*?)</t>))"};
    RE2 row{R"((?s)<row(?:\s[^>]*?)?(?:/>|>(.*?)</row>))"};
    RE2 cell{R"((?s)<c ([^>]*?)(?:/>|>(.*?)</c>))"};
    RE2 value{R"((?s)<v>(.*?)</v>)"};

    // The workbook's own sheet list and the relationships that name each sheet's part.
    RE2 workbookSheet{R"(<sheet\s([^>]*)>)"};
    RE2 relationship{R"(<Relationship\s([^>]*)>)"};
    RE2 xmlAttribute{R"re(([A-Za-z_][-A-Za-z0-9_.:]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re"};

    // Whole script, style, noscript, nav, header, footer, svg and form elements. The reader uses the
    // first three; the web page readers use all eight.
    std::array<RE2, 8> htmlStrippers{{
        RE2("(?is)<script.*?</script>"),
        RE2("(?is)<style.*?</style>"),
        RE2("(?is)<noscript.*?</noscript>"),
        RE2("(?is)<nav.*?</nav>"),
        RE2("(?is)<header.*?</header>"),
        RE2("(?is)<footer.*?</footer>"),
        RE2("(?is)<svg.*?</svg>"),
        RE2("(?is)<form.*?</form>"),
    }};
};

// Built on first use; main touches it at start-up. A pattern that does not compile ends the program.
const ReadTables& readTables();
inline const std::set<std::string, std::less<>>& readableExts() { return readTables().readableExts; }

// The PDFs of one search read in turn by one helper process, instead of a process per file. A file
// that crashes or hangs the helper costs that file only: the next one starts a new helper.
class PdfBatch {
public:
    PdfBatch();
    ~PdfBatch();
    PdfBatch(const PdfBatch&) = delete;
    PdfBatch& operator=(const PdfBatch&) = delete;
    // What fileText gives for a PDF, with the same limits per file.
    Result<std::string> text(const std::string& path, size_t limit, const Ctx& ctx);

private:
    std::unique_ptr<PipedChild> helper_;
};

// The plain text of the file at path, at most limit characters (then "\n…(truncated)" follows).
// Errors are finished sentences in the user's language, or the file system's own error for plain
// and HTML files. ctx, when given, also bounds the PDF helper's run; a PDF goes through pdfs when
// given.
Result<std::string> fileText(const std::string& path, size_t limit, const Ctx& ctx = nullptr, PdfBatch* pdfs = nullptr);

// "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" in one left-to-right pass; numeric references stay.
std::string xmlUnescape(std::string_view s);
// The same, appended to out.
void appendXmlUnescaped(std::string& out, std::string_view s);

// The PDF helper program; by default tessarine-pdftext beside the running program. Tests point it
// at the built one (or at a stand-in that crashes or hangs). An empty path restores the default.
void setPdfTextProgram(std::string path);
std::string pdfTextProgram();

}  // namespace tess
