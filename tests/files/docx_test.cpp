#include "files/docx.h"

#include <gtest/gtest.h>

#include "maker_helpers.h"

using namespace tess;
using makertest::entry;
using makertest::unzip;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string run(const std::string& text, int size, bool bold) {
    std::string sz = std::to_string(size);
    return "<w:r><w:rPr><w:rFonts w:ascii=\"Tahoma\" w:hAnsi=\"Tahoma\" w:cs=\"Tahoma\" w:eastAsia=\"Tahoma\"/>" +
           std::string(bold ? "<w:b/><w:bCs/>" : "") + "<w:sz w:val=\"" + sz + "\"/><w:szCs w:val=\"" + sz +
           "\"/></w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string spacing(int before, int after) {
    return "<w:spacing w:before=\"" + std::to_string(before) + "\" w:after=\"" + std::to_string(after) + "\"/>";
}

// The body of word/document.xml, between <w:body> and the section properties.
std::string bodyOf(std::string_view markdown) {
    auto bytes = docxBytes(markdown);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return "";
    std::string doc = entry(*bytes, "word/document.xml");
    size_t a = doc.find("<w:body>");
    size_t b = doc.find("<w:sectPr>");
    if (a == std::string::npos || b == std::string::npos) return "(no body)";
    return doc.substr(a + 8, b - a - 8);
}

}  // namespace

TEST(XmlEscape, EscapesAndDropsWhatXmlCannotCarry) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
        {"it's", "it's"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"cr\r\nlf", "cr\nlf"},
        {std::string("nul\x00" "bell\x07" "esc\x1b" "end", 16), "nulbellescend"},
        {"ไทย ✓ 😀", "ไทย ✓ 😀"},
        {"non\xEF\xBF\xBE" "char\xEF\xBF\xBF", "nonchar"},            // U+FFFE, U+FFFF
        {"bad\xff" "byte\xc3", "bad\xEF\xBF\xBD" "byte\xEF\xBF\xBD"},   // not UTF-8, cut sequence
        {"surrogate\xED\xA0\x80" "pair", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "pair"},  // an encoded lone surrogate
        {"kept\xEF\xBF\xBD", "kept\xEF\xBF\xBD"},                     // a real U+FFFD stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xmlEscape(c.in), c.want);
    }
}

TEST(ZipBytes, KeepsOrderDeflatesAndIsDeterministic) {
    std::vector<std::pair<std::string, std::string>> in = {
        {"z-last-name-first.xml", std::string(5000, 'x')}, {"a/b.txt", "hello"}, {"empty", ""}};
    auto a = zipBytes(in);
    auto b = zipBytes(in);
    ASSERT_TRUE(a && b);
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

TEST(DocxPackage, HasExactlyThePartsInOrder) {
    auto bytes = docxBytes("# Title\n\nText");
    ASSERT_TRUE(bytes);
    auto entries = unzip(*bytes);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "[Content_Types].xml");
    EXPECT_EQ(entries[1].name, "_rels/.rels");
    EXPECT_EQ(entries[2].name, "word/document.xml");
    EXPECT_EQ(entries[0].content,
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
    EXPECT_TRUE(doc.ends_with("<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1300\" "
                              "w:right=\"1300\" w:bottom=\"1300\" w:left=\"1300\" w:header=\"708\" w:footer=\"708\" "
                              "w:gutter=\"0\"/></w:sectPr></w:body></w:document>"))
        << doc;
    for (const auto& e : entries) {
        EXPECT_EQ(e.content.find(">\n"), kDecl.size() - 2) << e.name << ": only the declaration ends a line";
        EXPECT_EQ(e.content.find("> "), std::string::npos) << e.name;
    }
}

TEST(DocxBody, MarkdownLinesBecomeTheirParagraphs) {
    const std::string bullet360 = "<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"360\"/></w:tabs>" + spacing(0, 60) +
                                  "<w:ind w:left=\"360\" w:hanging=\"280\"/></w:pPr>";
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
        {"illegal characters are dropped, bad bytes replaced", "a\x01" "b\xff" "c\xEF\xBF\xBE" "d",
         "<w:p><w:pPr>" + spacing(0, 120) + "</w:pPr>" + run("ab\xEF\xBF\xBD" "cd", 22, false) + "</w:p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyOf(c.markdown), c.want);
    }
}

TEST(DocxBody, CarriageReturnsChangeNothing) {
    std::string lf = "# T\n- a\n| h | i |\n|---|---|\n| 1 | 2 |\ntext";
    std::string crlf = "# T\r\n- a\r\n| h | i |\r\n|---|---|\r\n| 1 | 2 |\r\ntext\r\n";
    EXPECT_EQ(*docxBytes(lf), *docxBytes(crlf));
}

TEST(DocxTable, HasGridHeaderShadingAndPaddedRows) {
    std::string body = bodyOf("| Name | **Qty** |\n|---|:---:|\n| a | **b** |\n| c |");
    EXPECT_EQ(makertest::countOf(body, "<w:tbl>"), 1) << body;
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
    EXPECT_NE(body.find("<w:tr><w:tc>" + shd + cellP + run("Name", 20, true) + "</w:p></w:tc><w:tc>" + shd + cellP +
                        run("Qty", 20, true) + "</w:p></w:tc></w:tr>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<w:tc><w:tcPr/>" + cellP + run("b", 20, false) + "</w:p></w:tc>"), std::string::npos)
        << "** is removed from cells, not turned into bold: " << body;
    EXPECT_NE(body.find("<w:tr><w:tc><w:tcPr/>" + cellP + run("c", 20, false) + "</w:p></w:tc><w:tc><w:tcPr/><w:p><w:pPr>" +
                        spacing(40, 40) + "</w:pPr></w:p></w:tc></w:tr></w:tbl>"),
              std::string::npos)
        << "a short row is padded with an empty cell: " << body;
    EXPECT_EQ(makertest::countOf(body, "<w:tr>"), 3) << "the separator row is not a row";
    EXPECT_TRUE(body.ends_with("</w:tbl><w:p><w:pPr>" + spacing(0, 60) + "</w:pPr></w:p>")) << body;
}

TEST(DocxTable, BlankLineSplitsTablesAndGridFollowsWidestRow) {
    std::string body = bodyOf("| a |\n\n| b | c | d |\n| e |");
    EXPECT_EQ(makertest::countOf(body, "<w:tbl>"), 2) << body;
    EXPECT_NE(body.find("<w:tblGrid><w:gridCol w:w=\"9306\"/></w:tblGrid>"), std::string::npos) << body;
    EXPECT_NE(body.find("<w:tblGrid><w:gridCol w:w=\"3102\"/><w:gridCol w:w=\"3102\"/><w:gridCol w:w=\"3102\"/>"
                        "</w:tblGrid>"),
              std::string::npos)
        << body;
}
