/*
 * Tests the spreadsheet writer at two levels. The small rules (which text becomes a number, how a
 * sheet name is made usable, how columns are lettered) are checked with tables of input and
 * expected result. Whole workbooks are built in memory, unpacked again with libzip and compared as
 * XML text, so even a changed attribute order or added whitespace fails. Sheet names depend on the
 * calls before them: the set handed to xlsxSheetName carries the names already taken, and each
 * independent sequence needs a fresh one.
 */
#include "files/xlsx.h"

#include <gtest/gtest.h>

#include "maker_helpers.h"
#include "base/utf8.h"

using namespace tess;
using makertest::entry;
using makertest::unzip;

namespace {

// The start of every part. Its closing newline is the only line break after a tag that the package
// test lets through.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Length in UTF-16 units, the measure used here for both of Excel's limits. decodeRune moves i
// forward itself, so the loop has no step. A character above U+FFFF takes a surrogate pair: "a😀"
// counts 3.
size_t utf16Len(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) n += decodeRune(s, i) > 0xFFFF ? 2 : 1;
    return n;
}

// XML of the n-th worksheet part, counted from 1 over the sheets that were written. A function
// that returns a value cannot use ASSERT, so a failed build is recorded and "" goes back for the
// caller's checks to fail on.
std::string sheetXml(const std::vector<Sheet>& sheets, int n = 1) {
    auto bytes = xlsxBytes(sheets);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? entry(*bytes, "xl/worksheets/sheet" + std::to_string(n) + ".xml") : "";
}

}  // namespace

// Text becomes a number only if nothing is lost by it. "007" would lose its zeros and stays text;
// 15 digits pass, but 16 exceed the precision Excel keeps. Commas go only when they group by
// threes, so "1,234,567" passes and "12,34" does not. "0.50" keeps its last zero.
TEST(XlsxNumber, PlainNumbersOnly) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: text
    } cases[] = {
        {"1,234.5", "1234.5"},
        {"-12", "-12"},
        {"0", "0"},
        {"0.5", "0.5"},
        {"-0", "-0"},
        {" 42 ", "42"},
        {"0.50", "0.50"},
        {"1,234,567", "1234567"},
        {"123456789012345", "123456789012345"},
        {"0.12345678901234", "0.12345678901234"},
        {"007", nullptr},
        {"-05", nullptr},
        {"00", nullptr},
        {"12,34", nullptr},
        {"1234567890123456", nullptr},
        {"1.", nullptr},
        {".5", nullptr},
        {"1e5", nullptr},
        {"-", nullptr},
        {"", nullptr},
        {"+1", nullptr},
        {"1 234", nullptr},
        {"12a", nullptr},
        {"๑๒", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = xlsxNumber(c.in);
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        } else {
            // The message is evaluated only when the check fails, which is when got holds a value
            // to print.
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
}

TEST(XlsxSheetName, CleansCutsAndNumbersDuplicates) {
    struct Step {
        std::string wanted, want;
    };
    // Within a sequence, names are compared without regard to case but keep their own spelling:
    // "data" after "Data" and "Data 2" becomes "data 3". Forty x are cut to 28, which leaves three
    // of Excel's 31 characters for a suffix such as " 12". Forbidden characters turn into spaces
    // and the ends are trimmed; if nothing is left, the name is "Sheet". The split literals stop a
    // hex escape from swallowing the letter b that follows it.
    std::vector<std::vector<Step>> sequences = {
        {{"Data", "Data"}, {"Data", "Data 2"}, {"data", "data 3"}},
        {{"", "Sheet"}, {"", "Sheet 2"}, {"  ", "Sheet 3"}},
        {{std::string(40, 'x'), std::string(28, 'x')}},
        {{"a/b:c", "a b c"}, {"[x]*?\\", "x"}, {"///", "Sheet"}},
        {{"'quoted'", "quoted"}, {"' '", "Sheet"}},
        {{"tab\there\nnl\x01", "tab here nl"},
         {"bad\xff"
          "byte\xEF\xBF\xBF",
          "bad\xEF\xBF\xBD"
          "byte"}},
        {{"ยอดขาย", "ยอดขาย"}, {"ยอดขาย", "ยอดขาย 2"}},
    };
    for (const auto& seq : sequences) {
        // Fresh for each sequence, otherwise names from an earlier one would add numbers to the
        // later ones.
        std::set<std::string> used;
        for (const auto& s : seq) {
            SCOPED_TRACE(s.wanted);
            EXPECT_EQ(xlsxSheetName(s.wanted, used), s.want);
        }
    }
}

TEST(XlsxSheetName, StaysWithinExcelsLimitPastAHundredDuplicates) {
    std::set<std::string> used;
    std::set<std::string> seen;
    std::string wanted(30, 'n');
    // 150 rounds take the suffix past 99, where it grows from three characters to four and the
    // base must shrink once more.
    for (int i = 0; i < 150; i++) {
        std::string got = xlsxSheetName(wanted, used);
        EXPECT_LE(utf16Len(got), kSheetNameMax) << got;
        // Lower-cased before the insert, because two names that differ only in case count as
        // duplicates.
        EXPECT_TRUE(seen.insert(lowerSimple(got)).second) << "duplicate " << got;
    }
    std::string emoji;
    // Thirty emoji are 60 UTF-16 units but 120 bytes, so a cut that counted characters would leave
    // the name too long, and one at a random byte would break the UTF-8.
    for (int i = 0; i < 30; i++) emoji += "😀";
    std::set<std::string> used2;
    std::string got = xlsxSheetName(emoji, used2);
    EXPECT_LE(utf16Len(got), kSheetNameMax);
    EXPECT_TRUE(validUTF8(got));
    // The second call must add a suffix to an already cut name and still fit.
    EXPECT_LE(utf16Len(xlsxSheetName(emoji, used2)), kSheetNameMax);
}

// Columns count from 1 and the letters have no zero digit: 702 is 26*26 + 26, "ZZ", and 703 is 676
// + 26 + 1, "AAA". 16384, "XFD", is Excel's last column.
TEST(XlsxColumn, Letters) {
    std::pair<size_t, const char*> cases[] = {{1, "A"},   {26, "Z"},   {27, "AA"},   {52, "AZ"},
                                              {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (auto [n, want] : cases) EXPECT_EQ(xlsxColumn(n), want) << n;
}

TEST(XlsxPackage, PartsAndTheirExactXml) {
    // A sheet without rows gets no part, so three sheets go in and two come out, numbered without
    // a gap. The second "Data" is renamed.
    auto bytes = xlsxBytes({{"Empty", {}}, {"Data", {{"A"}}}, {"Data", {{"B"}}}});
    ASSERT_TRUE(bytes);
    auto entries = unzip(*bytes);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_TRUE(e.content.starts_with(kDecl + "<")) << e.name;
        // Starting after the declaration skips its own line break; any other after a tag would
        // mean indented XML.
        EXPECT_EQ(e.content.find(">\n", kDecl.size()), std::string::npos) << e.name;
    }
    // The order of the entries is checked too, with the content types first.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
    const std::string ws = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
    EXPECT_EQ(
        entry(*bytes, "[Content_Types].xml"),
        kDecl +
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
            "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
            "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" +
            ws +
            "\"/>"
            "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"" +
            ws + "\"/></Types>");
    EXPECT_EQ(entry(*bytes, "_rels/.rels"),
              kDecl +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    // Each r:id here must match an Id in the workbook's relationships below, which lead on to the
    // worksheet files. The styles part takes the next free id, rId3 after two sheets.
    EXPECT_EQ(entry(*bytes, "xl/workbook.xml"),
              kDecl +
                  "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                  "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                  "<sheet name=\"Data 2\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>");
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    EXPECT_EQ(entry(*bytes, "xl/_rels/workbook.xml.rels"),
              kDecl +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"" +
                  rel +
                  "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                  "<Relationship Id=\"rId2\" Type=\"" +
                  rel +
                  "worksheet\" Target=\"worksheets/sheet2.xml\"/>"
                  "<Relationship Id=\"rId3\" Type=\"" +
                  rel + "styles\" Target=\"styles.xml\"/></Relationships>");
    // Cells refer to cellXfs by position: s="1" in a header cell means the second xf, with the
    // bold font 1 and the solid fill 2. Fills 0 and 1 are the two patterns that Excel reserves, so
    // an own fill can only start at index 2.
    EXPECT_EQ(entry(*bytes, "xl/styles.xml"),
              kDecl +
                  "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                  "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Tahoma\"/></font>"
                  "<font><b/><sz val=\"11\"/><name val=\"Tahoma\"/></font></fonts>"
                  "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
                  "<fill><patternFill patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\">"
                  "<fgColor rgb=\"FFE6F4F6\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
                  "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                  "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
                  "</cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
                  "borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" "
                  "xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/></cellXfs></styleSheet>");
}

TEST(XlsxSheet, HeaderNumbersWidthsAndEscaping) {
    // The header row stays text even for "2024", while " 42 " and "1,234.5" below it become
    // numbers. Empty cells are left out, so C1 follows A1 directly, and the control character
    // between a and b is dropped.
    std::string xml = sheetXml({{"S",
                                 {{"2024", "", "Name <&>"},
                                  {"1,234.5", "007", "x"},
                                  {"", " 42 ",
                                   "a\x01"
                                   "b"}}}});
    // A width is the longest text in the column plus 3: "1,234.5" has 7 characters and gives 10,
    // "Name <&>" has 8 and gives 11. Column B would get 7 and is raised to the minimum of 8.
    EXPECT_EQ(xml,
              kDecl +
                  "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                  "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                  "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>"
                  "<col min=\"1\" max=\"1\" width=\"10\" customWidth=\"1\"/>"
                  "<col min=\"2\" max=\"2\" width=\"8\" customWidth=\"1\"/>"
                  "<col min=\"3\" max=\"3\" width=\"11\" customWidth=\"1\"/></cols><sheetData>"
                  "<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">2024</t></is></c>"
                  "<c r=\"C1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Name &lt;&amp;&gt;</t></is></c>"
                  "</row><row r=\"2\"><c r=\"A2\"><v>1234.5</v></c>"
                  "<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">007</t></is></c>"
                  "<c r=\"C2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x</t></is></c></row>"
                  "<row r=\"3\"><c r=\"B3\"><v>42</v></c>"
                  "<c r=\"C3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">ab</t></is></c></row>"
                  "</sheetData></worksheet>");
}

TEST(XlsxSheet, ColumnsCoverTheLongestRowWithinWidthBounds) {
    // The second row is longer than the header and decides the number of columns; its empty fourth
    // cell still counts as one.
    std::vector<std::string> five = {"ab", std::string(80, 'w'), "ไทยไทยไทยไทย", "", "e"};
    std::string xml = sheetXml({{"S", {{"h1", "h2"}, five, {"1", "2", "3"}}}});
    // The space after "<col" keeps the enclosing "<cols>" out of the count.
    EXPECT_EQ(makertest::countOf(xml, "<col "), 5) << xml;
    EXPECT_NE(xml.find("<col min=\"1\" max=\"1\" width=\"8\""), std::string::npos);
    // 80 characters plus 3 are held to the maximum of 60.
    EXPECT_NE(xml.find("<col min=\"2\" max=\"2\" width=\"60\""), std::string::npos);
    // Twelve Thai characters plus 3 give 15; counted as 36 bytes they would give 39.
    EXPECT_NE(xml.find("<col min=\"3\" max=\"3\" width=\"15\""), std::string::npos) << "characters, not bytes";
    EXPECT_EQ(xml.find("r=\"D2\""), std::string::npos) << "an empty cell is not written";
}

TEST(XlsxSheet, ReferencesPastZ) {
    // 53 cells reach just past AZ, column 52, so both carries are covered: Z to AA and AZ to BA.
    std::vector<std::string> row(53, "v");
    std::string xml = sheetXml({{"S", {{"h"}, {"x"}, row}}});
    for (const char* ref : {"\"AA3\"", "\"AZ3\"", "\"BA3\""}) EXPECT_NE(xml.find(ref), std::string::npos) << ref;
}

TEST(XlsxSheet, CellTextStaysWithinExcelsLimit) {
    std::string longAscii(40000, 'a');
    std::string longEmoji;
    for (int i = 0; i < 20000; i++) longEmoji += "😀";
    std::string xml = sheetXml({{"S", {{"h"}, {longAscii}, {longEmoji}}}});
    // Cuts out the text of one cell, which must be present as inline text. 10 is the length of the
    // searched preserve"> itself.
    auto textOf = [&](const std::string& ref) {
        size_t a = xml.find("<c r=\"" + ref + "\"");
        a = xml.find("preserve\">", a) + 10;
        return xml.substr(a, xml.find("</t>", a) - a);
    };
    EXPECT_EQ(textOf("A2").size(), kCellTextMax);
    std::string e = textOf("A3");
    EXPECT_TRUE(validUTF8(e));
    // An emoji takes two units and the limit is odd: of Excel's 32,767 units, 16,383 whole emoji
    // fill 32,766 and the last one stays free.
    EXPECT_EQ(utf16Len(e), kCellTextMax - 1) << "a character never splits across the limit";
}
