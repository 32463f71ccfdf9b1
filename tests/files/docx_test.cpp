/*
 * Compares the Word maker's output with exact XML, from the escaping of single characters and the
 * zip container up to whole paragraphs and tables. Expected XML is put together by run and
 * spacing, while bodyOf makes a document, unpacks word/document.xml and cuts out its body. Since
 * strings are compared literally, a changed attribute order fails just as a changed value does.
 * The later table tests count tags instead and hold the maker to its limits on columns and cells.
 * The nesting test changes process-wide state, the data folder and the language, and puts it back
 * at its end.
 */
#include "files/docx.h"

#include <gtest/gtest.h>

#include "maker_helpers.h"
#include "shell/settings.h"

using namespace tess;
using makertest::entry;
using makertest::unzip;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Expected XML of one text run. The text goes in as it stands, so callers pass it already escaped,
// such as &lt;a. Size is in half-points: 22 is 11 pt. Bold and size each appear twice because Word
// takes the Cs forms for complex scripts such as Thai.
std::string run(const std::string& text, int size, bool bold) {
    std::string sz = std::to_string(size);
    return "<w:r><w:rPr><w:rFonts w:ascii=\"Tahoma\" w:hAnsi=\"Tahoma\" w:cs=\"Tahoma\" w:eastAsia=\"Tahoma\"/>" +
           std::string(bold ? "<w:b/><w:bCs/>" : "") + "<w:sz w:val=\"" + sz + "\"/><w:szCs w:val=\"" + sz +
           "\"/></w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

// Both values are twentieths of a point, so spacing(240, 100) asks for 12 pt above and 5 pt below.
std::string spacing(int before, int after) {
    return "<w:spacing w:before=\"" + std::to_string(before) + "\" w:after=\"" + std::to_string(after) + "\"/>";
}

// The body of word/document.xml, between <w:body> and the section properties.
std::string bodyOf(std::string_view markdown) {
    auto bytes = docxBytes(markdown);
    // An empty document also gives an empty body, so only this recorded failure tells the two
    // apart.
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return "";
    std::string doc = entry(*bytes, "word/document.xml");
    size_t a = doc.find("<w:body>");
    size_t b = doc.find("<w:sectPr>");
    if (a == std::string::npos || b == std::string::npos) return "(no body)";
    // 8 is the length of "<w:body>", so the result starts right behind the tag.
    return doc.substr(a + 8, b - a - 8);
}

}  // namespace

TEST(XmlEscape, EscapesAndDropsWhatXmlCannotCarry) {
    // Some literals are split because \x takes in every hex digit that follows: "\x00bell" would
    // swallow the b and the e. The case with a NUL gives its length, 16, since the string would
    // otherwise end at that byte.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
        {"it's", "it's"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"cr\r\nlf", "cr\nlf"},
        {std::string("nul\x00"
                     "bell\x07"
                     "esc\x1b"
                     "end",
                     16),
         "nulbellescend"},
        {"ไทย ✓ 😀", "ไทย ✓ 😀"},
        {"non\xEF\xBF\xBE"
         "char\xEF\xBF\xBF",
         "nonchar"},  // U+FFFE, U+FFFF
        {"bad\xff"
         "byte\xc3",
         "bad\xEF\xBF\xBD"
         "byte\xEF\xBF\xBD"},  // not UTF-8, cut sequence
        {"surrogate\xED\xA0\x80"
         "pair",
         "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "pair"},                                  // an encoded lone surrogate
        {"kept\xEF\xBF\xBD", "kept\xEF\xBF\xBD"},  // a real U+FFFD stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A stray byte and a sequence cut short each give one U+FFFD, while the encoded surrogate
        // gives three, one for each of its bytes. Tab and line feed pass, but a carriage return is
        // dropped.
        EXPECT_EQ(xmlEscape(c.in), c.want);
    }
}

// The first name sorts last, so a maker that ordered its entries by name would fail. The empty
// entry checks that even no content at all is marked as deflated.
TEST(ZipBytes, KeepsOrderDeflatesAndIsDeterministic) {
    std::vector<std::pair<std::string, std::string>> in = {
        {"z-last-name-first.xml", std::string(5000, 'x')}, {"a/b.txt", "hello"}, {"empty", ""}};
    auto a = zipBytes(in);
    auto b = zipBytes(in);
    ASSERT_TRUE(a && b);
    // Later tests build on this: whole packages can be compared byte for byte only when equal
    // input gives equal output.
    EXPECT_EQ(*a, *b) << "same entries must give the same bytes";
    auto entries = unzip(*a);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(entries[i].name, in[i].first);
        EXPECT_EQ(entries[i].content, in[i].second);
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
        EXPECT_EQ(entries[i].mtime, entries[0].mtime);
    }
    EXPECT_LT(a->size(), 1000u) << "5000 equal bytes must compress";
}

// The smallest package that Word needs: the content types, the relationship that points to the
// main document, and the document itself. There is no styles part, so each paragraph and run has
// to carry its own formatting.
TEST(DocxPackage, HasExactlyThePartsInOrder) {
    auto bytes = docxBytes("# Title\n\nText");
    ASSERT_TRUE(bytes);
    auto entries = unzip(*bytes);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "[Content_Types].xml");
    EXPECT_EQ(entries[1].name, "_rels/.rels");
    EXPECT_EQ(entries[2].name, "word/document.xml");
    EXPECT_EQ(
        entries[0].content,
        kDecl +
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
    EXPECT_EQ(entries[1].content,
              kDecl +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
    const std::string& doc = entries[2].content;
    EXPECT_TRUE(doc.starts_with(kDecl + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                        "wordprocessingml/2006/main\"><w:body><w:p>"))
        << doc;
    // A4 in twips with margins of 1300 on each side, which leaves 11906 - 2 * 1300 = 9306 for the
    // text. The table tests below divide that same width among their columns.
    EXPECT_TRUE(
        doc.ends_with("<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1300\" "
                      "w:right=\"1300\" w:bottom=\"1300\" w:left=\"1300\" w:header=\"708\" w:footer=\"708\" "
                      "w:gutter=\"0\"/></w:sectPr></w:body></w:document>"))
        << doc;
    for (const auto& e : entries) {
        EXPECT_EQ(e.content.find(">\n"), kDecl.size() - 2) << e.name << ": only the declaration ends a line";
        EXPECT_EQ(e.content.find("> "), std::string::npos) << e.name;
    }
}

// Each case compares the whole body, so an extra empty paragraph or a run split in another place
// fails too.
TEST(DocxBody, MarkdownLinesBecomeTheirParagraphs) {
    // A first-level bullet: with 280 hanging from an indent of 360 the sign starts at 80, and the
    // tab behind it carries the text to 360, in line with the lines that wrap.
    const std::string bullet360 = "<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"360\"/></w:tabs>" + spacing(0, 60) +
                                  "<w:ind w:left=\"360\" w:hanging=\"280\"/></w:pPr>";
    // Two leading spaces make one list level of 360 twips, so "  * two" stands at 720 and an item
    // four spaces in at 1080. Headings shrink from 36 through 28 and 24 to 22 half-points, and a
    // seventh # makes the line plain text. A single ** leaves both halves plain, though still as
    // two runs; with three marks the piece after the last one is bold.
    struct Case {
        const char* name;
        std::string markdown;
        std::string want;  // the whole body
    } cases[] = {
        {"empty text", "", ""},
        {"heading 1", "# Title", "<w:p><w:pPr>" + spacing(240, 100) + "</w:pPr>" + run("Title", 36, true) + "</w:p>"},
        {"heading 2 loses its bold marks and is bold throughout", "## A **b** c",
         "<w:p><w:pPr>" + spacing(240, 100) + "</w:pPr>" + run("A b c", 28, true) + "</w:p>"},
        {"heading 3", "### Three", "<w:p><w:pPr>" + spacing(240, 100) + "</w:pPr>" + run("Three", 24, true) + "</w:p>"},
        {"heading 6", "###### Six", "<w:p><w:pPr>" + spacing(240, 100) + "</w:pPr>" + run("Six", 22, true) + "</w:p>"},
        {"seven marks are a paragraph", "####### seven",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("####### seven", 22, false) + "</w:p>"},
        {"a mark without a space is a paragraph", "#word",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("#word", 22, false) + "</w:p>"},
        {"bullet with bold", "- a **b** c",
         "<w:p>" + bullet360 + run("\xE2\x80\xA2\t", 22, false) + run("a ", 22, false) + run("b", 22, true) +
             run(" c", 22, false) + "</w:p>"},
        {"nested bullet", "  * two",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs>" + spacing(0, 60) +
             "<w:ind w:left=\"720\" w:hanging=\"280\"/></w:pPr>" + run("\xE2\x80\xA2\t", 22, false) +
             run("two", 22, false) + "</w:p>"},
        {"numbered item four spaces in", "    2) step",
         "<w:p><w:pPr>" + spacing(0, 60) + "<w:ind w:left=\"1080\" w:hanging=\"280\"/></w:pPr>" +
             run("2) step", 22, false) + "</w:p>"},
        {"rules vanish, underscores stay", "---\n***\n___",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("___", 22, false) + "</w:p>"},
        {"a lone ** does nothing", "x **y",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("x ", 22, false) + run("y", 22, false) + "</w:p>"},
        {"an unclosed last ** bolds the rest", "a **b** c **d",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("a ", 22, false) + run("b", 22, true) +
             run(" c ", 22, false) + run("d", 22, true) + "</w:p>"},
        {"text is escaped", "<a & \"b\">",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("&lt;a &amp; &quot;b&quot;&gt;", 22, false) + "</w:p>"},
        {"a byte that is not UTF-8 keeps the heading a heading", "# T\xff",
         "<w:p><w:pPr>" + spacing(240, 100) + "</w:pPr>" + run("T\xEF\xBF\xBD", 36, true) + "</w:p>"},
        {"illegal characters are dropped, bad bytes replaced",
         "a\x01"
         "b\xff"
         "c\xEF\xBF\xBE"
         "d",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" +
             run("ab\xEF\xBF\xBD"
                 "cd",
                 22, false) +
             "</w:p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyOf(c.markdown), c.want);
    }
}

// Word opens no file with an indent past 22 inches: the deepest list it can show is made, a deeper
// one is refused with the reason (a 3,000-deep list gave indents of 1,080,000 twips).
TEST(DocxBody, AListDeeperThanWordCanIndentIsRefused) {
    makertest::Scratch data;  // the language is kept in settings.json
    ::setenv("TESSARINE_DATA_DIR", data.path.c_str(), 1);
    resetSettingsForTest();
    // The refusal is worded in the user's language, so the language is fixed before the first call
    // and switched to Thai further down.
    updateSettings([](Settings& s) { s.Lang = "en"; });
    const std::string refusal =
        "A list in this document is nested deeper than Word can show (88 levels), so the Word file was not made.";
    // One item per level, each two spaces further in than the one before. Bullets and numbers take
    // turns, so both kinds have to count towards the depth.
    auto nested = [](size_t depth) {
        std::string out = "# Deep\n";
        for (size_t i = 0; i < depth; i++) out += std::string(2 * i, ' ') + (i % 2 ? "1. " : "- ") + "level\n";
        return out;
    };
    // The level is the number of leading spaces halved, plus one: 174 and 175 spaces both give 88,
    // and 176 give 89. Word's limit of 22 inches is 31,680 twips, which is exactly 88 * 360. A
    // single deep item is refused as well, with no shallower items leading to it.
    struct Case {
        std::string name, markdown;
        bool made;
    } cases[] = {
        {"88 levels", nested(88), true},
        {"the 88th level with an odd space", std::string(175, ' ') + "- last", true},
        {"89 levels", nested(89), false},
        {"one item 88 levels in", "text\n" + std::string(176, ' ') + "* deep\nmore", false},
        {"3,000 levels", nested(3000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = docxBytes(c.markdown);
        // A refused document has no bytes to look into, so the case ends with the comparison of
        // its error text.
        if (!c.made) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().text, refusal);
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error().text;
        std::string doc = entry(*bytes, "word/document.xml");
        // The deepest level has to reach the limit exactly, and the next step, 89 * 360 = 32040,
        // must not appear.
        EXPECT_NE(doc.find("<w:ind w:left=\"31680\" w:hanging=\"280\"/>"), std::string::npos);
        EXPECT_EQ(doc.find("<w:ind w:left=\"32040\""), std::string::npos);
    }
    updateSettings([](Settings& s) { s.Lang = "th"; });
    auto thai = docxBytes(nested(3000));
    ASSERT_FALSE(thai);
    EXPECT_EQ(thai.error().text, "รายการในเอกสารนี้ซ้อนกันลึกเกินกว่าที่ Word แสดงได้ (88 ชั้น) จึงไม่ได้สร้างไฟล์ Word");
    resetSettingsForTest();
    ::unsetenv("TESSARINE_DATA_DIR");
}

// Whole packages are compared, not only bodies. The second text also ends in a line break that the
// first lacks, so a closing line break may not add a paragraph either.
TEST(DocxBody, CarriageReturnsChangeNothing) {
    std::string lf = "# T\n- a\n| h | i |\n|---|---|\n| 1 | 2 |\ntext";
    std::string crlf = "# T\r\n- a\r\n| h | i |\r\n|---|---|\r\n| 1 | 2 |\r\ntext\r\n";
    EXPECT_EQ(*docxBytes(lf), *docxBytes(crlf));
}

TEST(DocxTable, HasGridHeaderShadingAndPaddedRows) {
    std::string body = bodyOf("| Name | **Qty** |\n|---|:---:|\n| a | **b** |\n| c |");
    EXPECT_EQ(makertest::countOf(body, "<w:tbl>"), 1) << body;
    // 5000 is in fiftieths of a percent, so the table takes the full text width. That width of
    // 9306 twips is shared out evenly: 4653 for each of two columns.
    const std::string tblPr =
        "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
        "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>"
        "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>"
        "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>"
        "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>"
        "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/></w:tblBorders>"
        "<w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar>"
        "</w:tblPr><w:tblGrid><w:gridCol w:w=\"4653\"/><w:gridCol w:w=\"4653\"/></w:tblGrid><w:tr>";
    EXPECT_TRUE(body.starts_with(tblPr)) << body;
    const std::string shd = "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"E6F4F6\"/></w:tcPr>";
    const std::string cellP = "<w:p><w:pPr>" + spacing(40, 40) + "</w:pPr>";
    // Header cells are bold because of their row: Name has no marks and is bold, and Qty loses its
    // ** without any change in look.
    EXPECT_NE(body.find("<w:tr><w:tc>" + shd + cellP + run("Name", 20, true) + "</w:p></w:tc><w:tc>" + shd + cellP +
                        run("Qty", 20, true) + "</w:p></w:tc></w:tr>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<w:tc><w:tcPr/>" + cellP + run("b", 20, false) + "</w:p></w:tc>"), std::string::npos)
        << "** is removed from cells, not turned into bold: " << body;
    // The added cell still holds a paragraph, because Word treats a cell without one as damage to
    // the file.
    EXPECT_NE(
        body.find("<w:tr><w:tc><w:tcPr/>" + cellP + run("c", 20, false) + "</w:p></w:tc><w:tc><w:tcPr/><w:p><w:pPr>" +
                  spacing(40, 40) + "</w:pPr></w:p></w:tc></w:tr></w:tbl>"),
        std::string::npos)
        << "a short row is padded with an empty cell: " << body;
    EXPECT_EQ(makertest::countOf(body, "<w:tr>"), 3) << "the separator row is not a row";
    // Each table is followed by an empty paragraph. Without one, Word would show two tables in a
    // row as a single table.
    EXPECT_TRUE(body.ends_with("</w:tbl><w:p><w:pPr>" + spacing(0, 60) + "</w:pPr></w:p>")) << body;
}

// The column count is taken per table from its widest row: one column gets all 9306 twips, three
// get 3102 each, and the short row "| e |" does not narrow them.
TEST(DocxTable, BlankLineSplitsTablesAndGridFollowsWidestRow) {
    std::string body = bodyOf("| a |\n\n| b | c | d |\n| e |");
    EXPECT_EQ(makertest::countOf(body, "<w:tbl>"), 2) << body;
    EXPECT_NE(body.find("<w:tblGrid><w:gridCol w:w=\"9306\"/></w:tblGrid>"), std::string::npos) << body;
    EXPECT_NE(body.find("<w:tblGrid><w:gridCol w:w=\"3102\"/><w:gridCol w:w=\"3102\"/><w:gridCol w:w=\"3102\"/>"
                        "</w:tblGrid>"),
              std::string::npos)
        << body;
}

namespace {

// A pipe row of n cells named prefix1 ... prefixN.
std::string pipeRow(int n, const std::string& prefix) {
    std::string row = "|";
    for (int i = 1; i <= n; i++) row += " " + prefix + std::to_string(i) + " |";
    return row + "\n";
}

// Adds nothing between the copies, so the line's own ending decides the shape: "|a" repeated makes
// one wide row, "|b\n" repeated makes many narrow ones.
std::string repeatLine(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += line;
    return out;
}

// Cells per row of every table row in the body, in order.
std::vector<int> rowWidths(std::string_view body) {
    // Walks from one row start to the next and counts cells up to that row's end. The searched
    // tags include their closing bracket, so <w:tcPr> is not taken for a cell.
    std::vector<int> out;
    for (size_t a = body.find("<w:tr>"); a != std::string_view::npos; a = body.find("<w:tr>", a + 1)) {
        size_t b = body.find("</w:tr>", a);
        out.push_back(makertest::countOf(body.substr(a, b - a), "<w:tc>"));
    }
    return out;
}

// The paragraphs that mark a cut ("… (" at the start of their text).
int cutNotes(std::string_view body) { return makertest::countOf(body, "<w:t xml:space=\"preserve\">\xE2\x80\xA6 ("); }

}  // namespace

// 63 columns is Word's own limit. The cases lie on both sides of it, and a table of 63 is kept
// whole without a note.
TEST(DocxTable, WiderThanWordAllowsIsCutAt63WithANote) {
    struct Case {
        const char* name;
        std::string markdown;
        int notes;
        std::vector<int> widths;
    } cases[] = {
        {"63 columns are kept whole", pipeRow(63, "h") + pipeRow(63, "v"), 0, {63, 63}},
        {"64 columns lose the last", pipeRow(64, "h") + pipeRow(64, "v"), 1, {63, 63}},
        {"a wide data row under a narrow header", pipeRow(2, "h") + pipeRow(100, "v"), 1, {63, 63}},
        {"one note for a table however many rows are cut",
         pipeRow(70, "h") + repeatLine(pipeRow(70, "v"), 3),
         1,
         {63, 63, 63, 63}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = bodyOf(c.markdown);
        EXPECT_EQ(rowWidths(body), c.widths);
        // The grid follows the widest row and then the limit, so a header of two cells over a row
        // of 100 still gives 63 columns, with the header filled up to match.
        EXPECT_EQ(makertest::countOf(body, "<w:gridCol "), 63);
        EXPECT_EQ(cutNotes(body), c.notes) << body.substr(body.rfind("</w:tbl>"));
        // Cells are numbered from 1, so v63 is the last one kept and v64 the first one cut.
        EXPECT_NE(body.find(">v63<"), std::string::npos);
        EXPECT_EQ(body.find(">v64<"), std::string::npos);
        if (c.notes) {
            EXPECT_LT(body.find("</w:tbl>"), body.rfind("\xE2\x80\xA6 (")) << "the note follows the table";
        }
    }
}

// One row of 2,000 cells and then 1,000 rows of one: padding every row to the widest made
// hundreds of megabytes from 7 KB.
TEST(DocxTable, HostileRaggedTableStaysBounded) {
    // The first line alone is a row of 2,000 cells, and 1,000 rows of one follow. Padded to the
    // widest row that would be 1,001 * 2,000, or about two million cells, from 7,001 bytes of
    // text.
    std::string markdown = repeatLine("|a", 2000) + "\n" + repeatLine("|b\n", 1000);
    ASSERT_LT(markdown.size(), 8000u);
    auto bytes = docxBytes(markdown);
    ASSERT_TRUE(bytes);
    std::string doc = entry(*bytes, "word/document.xml");
    // Padding counts against the budget, so each row costs the full column limit even when it
    // holds one cell of text. The division rounds down: a remainder too small for a whole row
    // stays unused.
    const size_t rows = kDocxMaxCells / kDocxMaxColumns;
    EXPECT_EQ(makertest::countOf(doc, "<w:tc>"), int(rows * kDocxMaxColumns));
    std::vector<int> widths = rowWidths(doc);
    EXPECT_EQ(widths.size(), rows);
    EXPECT_EQ(std::count(widths.begin(), widths.end(), 63), int(rows));
    // A cut in width and a cut in length each get a note of their own, though they concern the
    // same table.
    EXPECT_EQ(cutNotes(doc), 2) << "both the columns and the rows were cut";
    EXPECT_LT(doc.size(), 3'000'000u);
    EXPECT_LT(bytes->size(), 200'000u);
}

// The budget spans the document: a table that fits exactly is whole, a later one is left out with
// its note, and the text after it is still written.
TEST(DocxTable, CellBudgetCoversTheWholeDocument) {
    // The second count is whatever the first table leaves, so the two together use up the budget
    // to the last cell, and the test follows the constant when it changes.
    const int first = 15000, second = int(kDocxMaxCells) - first;
    // The line "between" and the blank line each end a table, which makes three of them, the last
    // one starting with no budget left.
    std::string markdown = repeatLine("| a |\n", first) + "between\n" + repeatLine("| b |\n", second) + "\n" +
                           "| c | d |\n| e |\n" + "after\n";
    std::string body = bodyOf(markdown);
    // The third table leaves no table element at all, not even an empty one, only its note.
    EXPECT_EQ(makertest::countOf(body, "<w:tbl>"), 2);
    EXPECT_EQ(makertest::countOf(body, "<w:tc>"), int(kDocxMaxCells));
    // A single note also shows that the second table, which ends exactly on the budget, does not
    // count as cut.
    EXPECT_EQ(cutNotes(body), 1);
    EXPECT_EQ(body.find(">c<"), std::string::npos);
    EXPECT_TRUE(body.ends_with(run("after", 22, false) + "</w:p>")) << body.substr(body.size() - 600);
    // The note has to stand where the missing table was: behind the second table and in front of
    // the text that follows.
    size_t note = body.rfind("\xE2\x80\xA6 (");
    EXPECT_LT(body.rfind("</w:tbl>"), note);
    EXPECT_LT(note, body.find(">after<"));
}
