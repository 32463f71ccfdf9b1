// Real readers open what the maker writes: LibreOffice turns every document into a PDF, python-docx
// and openpyxl read the content back. A reader that is not installed skips its test.
#include <gtest/gtest.h>

#include "files/filesmake.h"
#include "maker_helpers.h"
#include "base/json.h"

using namespace tess;
using makertest::haveProgram;
using makertest::runProgram;
using makertest::Scratch;

namespace {

// pythonHas probes and runPython runs through this same full path, so a module that passed the
// probe can be imported by the script as well.
const char* kPython = "/usr/bin/python3";  // Debian's modules are seen only by this interpreter

// One input document. makeAll hands kind, name and markdown to makeFile, and an outside reader
// then opens the result. A new row is picked up by the LibreOffice test by itself; what the Python
// tests say about a single document's content has to be added there by hand.
struct PeerDoc {
    // The PDFs land in one folder under this name alone, so a docx and an xlsx both called sales
    // would both become pdf/sales.pdf.
    const char* name;  // file name without the extension, unique across kinds
    const char* kind;
    std::string markdown;
    // Used by the LibreOffice test alone, and only when pdftotext is there. An empty list asks for
    // no more than that a PDF was made.
    std::vector<std::string> words;  // must show in the PDF's text
};

// Column i is headed head0 plus i and holds i * 7, so a cell tells which column it came from:
// wideTable(30) ends in 210, and column 63 of wideTable(64, "W") reads W63 over 441. No separator
// row is written between the two lines.
std::string wideTable(int columns = 30, const char* head0 = "C") {
    std::string head = "|", row = "|";
    for (int i = 1; i <= columns; i++) {
        head += " " + std::string(head0) + std::to_string(i) + " |";
        row += " " + std::to_string(i * 7) + " |";
    }
    return head + "\n" + row + "\n";
}

// Order matters: the Python tests pick results by position within a kind, so rich to wide are
// got[0] to got[4] among the docx and sales is got[0] among the xlsx. A row put in the middle of
// its kind shifts the ones behind it. The table is static because makeAll gives out pointers into
// it.
const std::vector<PeerDoc>& peerDocs() {
    static const std::vector<PeerDoc> docs = {
        {"rich",
         "docx",
         "# Quarterly report\n\nIntro with **bold** word.\n\n## Section two\n- first item\n  - nested **b**\n"
         "1. step one\n2) step two\n\n| Name | Qty |\n|---|---|\n| Apple | 3 |\n| Pear |\n\nAfter & <tags> "
         "\"quoted\"\n---\n",
         {"Quarterly", "Intro", "Section", "first", "nested", "step", "Apple", "Pear", "After"}},
        {"thai", "docx", "# รายงานประจำเดือน\nข้อความ **ตัวหนา**\n| ชื่อ | จำนวน |\n| กล้วย | 12 |\n", {"12"}},
        {"empty", "docx", "", {}},
        {"hostile",
         "docx",
         "Line\x01one\r\nBad \xff byte \xEF\xBF\xBE end\r\n| a\x02 | b |\r\n| c |\r\n\r\n" + wideTable(),
         {"Lineone", "Bad", "byte"}},
        {"wide", "docx", "Before the table\n" + wideTable(64, "W") + "After the table\n", {"Before", "After"}},
        {"sales",
         "xlsx",
         "## Sheet: Sales\n| Month | Amount |\n|---|---|\n| Jan | 1,234.5 |\n| Feb | -12 |\n\n"
         "## Sheet: Notes\n| Code | Text |\n| 007 | hello, world |\n",
         {"Month", "Jan", "Code", "hello"}},
        {"sheetnames",
         "xlsx",
         "# Bad/Name:[x]*?\n| a |\n| 1 |\n# bad name  X\n| b |\n| 2 |\n# 'Quoted'\n| c |\n| \x01"
         "3 |\n"
         "# " +
             std::string(40, 'L') + "\n| d |\n| " + std::string(40000, 'z') + " |\n",
         {"zzzzzzzz", "d"}},
        {"ยอดขาย", "xlsx", "## ชีต: ยอดขาย\n| สินค้า | ราคา |\n| กาแฟ | 45 |\n", {}},
    };
    return docs;
}

// Makes every peer document of the given kinds (all when empty); paths in the table's order.
std::vector<std::string> makeAll(const Scratch& dir, std::string_view kind, std::vector<const PeerDoc*>* which) {
    std::vector<std::string> paths;
    for (const auto& d : peerDocs()) {
        if (!kind.empty() && kind != d.kind) continue;
        auto r = makeFile(d.kind, d.name, d.markdown, dir.path);
        EXPECT_TRUE(r.has_value()) << d.name << ": " << (r ? "" : r.error().text);
        // A document that was not made is a recorded failure and is left out of both lists, so
        // paths[i] and which[i] still speak of the same document.
        if (!r) continue;
        paths.push_back(r->path);
        if (which) which->push_back(&d);
    }
    return paths;
}

// Lets a child interpreter import the module and goes by its exit code: a failed import raises,
// Python exits non-zero, and the calling test skips itself instead of failing.
bool pythonHas(const char* module) {
    if (!haveProgram(kPython)) return false;
    return runProgram({kPython, "-c", std::string("import ") + module}, 30).code == 0;
}

// With -c the script sees the paths as sys.argv[1:] and prints one JSON array with an element per
// path, in the same order. A bad exit code or unreadable output is recorded without stopping the
// test, and the latter gives an empty array, so a caller must check the size before it indexes the
// result.
Json runPython(const std::string& script, const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), paths.begin(), paths.end());
    auto r = runProgram(argv, 60);
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = parseJSON(r.out);
    EXPECT_TRUE(j.has_value()) << r.out << r.err;
    return j ? *j : Json::array();
}

}  // namespace

// All eight documents go through a single soffice run. The exit code, the printed text and each
// PDF are then checked in turn, so a document that LibreOffice passed over still fails when its
// PDF is looked for.
TEST(DocumentPeers, LibreOfficeConvertsEveryDocumentToPdf) {
    if (!haveProgram("soffice")) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    Scratch dir;
    std::vector<const PeerDoc*> docs;
    std::vector<std::string> paths = makeAll(dir, "", &docs);
    // Stops before the slow conversion when a document could not be made; makeAll itself only
    // records that failure.
    ASSERT_EQ(paths.size(), peerDocs().size());

    // One run for all files, with a profile of its own so parallel runs never share one.
    std::vector<std::string> argv = {"soffice",
                                     "--headless",
                                     "--norestore",
                                     "--nolockcheck",
                                     "-env:UserInstallation=file://" + dir.path + "/lo-profile",
                                     "--convert-to",
                                     "pdf",
                                     "--outdir",
                                     dir / "pdf"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    auto run = runProgram(argv, 120);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The output is searched as well as the exit code, so an error that is merely printed fails
    // the test too.
    EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;

    // pdftotext is optional: without it each PDF is still checked for its signature, only the
    // search for words is left out.
    bool canRead = haveProgram("pdftotext");
    for (size_t i = 0; i < docs.size(); i++) {
        SCOPED_TRACE(paths[i]);
        // LibreOffice names a converted file after its source with the extension replaced, so
        // rich.docx is looked for as pdf/rich.pdf.
        std::string pdf = dir / ("pdf/" + std::string(docs[i]->name) + ".pdf");
        std::string bytes = makertest::slurp(pdf);
        ASSERT_TRUE(bytes.starts_with("%PDF-")) << "no PDF made: " << run.out;
        if (!canRead) continue;
        auto text = runProgram({"pdftotext", pdf, "-"}, 30);
        ASSERT_EQ(text.code, 0) << text.err;
        for (const auto& w : docs[i]->words) {
            EXPECT_NE(text.out.find(w), std::string::npos) << w << " missing in:\n" << text.out;
        }
    }
}

// The script reduces each document to paragraphs, tables and page measures. Document.paragraphs of
// python-docx holds body paragraphs only, so text inside table cells shows up under tables and
// never in the paragraph lists compared below.
TEST(DocumentPeers, PythonDocxReadsParagraphsListsAndTables) {
    if (!pythonHas("docx")) GTEST_SKIP() << "python3-docx is not installed";
    Scratch dir;
    std::vector<const PeerDoc*> docs;
    auto paths = makeAll(dir, "docx", &docs);
    // Sizes are doubled from points to the half-points that the file itself stores, so an 18 pt
    // heading reads as 36, and a run without a size reads as 0. Indents, tab stops and page
    // measures are in twips, 1440 to the inch. Fonts are a sorted set, so one name means that all
    // runs of the paragraph share it.
    const std::string script = R"PY(
import sys, json, docx
out = []
for p in sys.argv[1:]:
    d = docx.Document(p)
    paras = []
    for para in d.paragraphs:
        pf = para.paragraph_format
        paras.append({"text": para.text,
                      "bold": [bool(r.bold) for r in para.runs],
                      "sizes": [round(r.font.size.pt * 2) if r.font.size else 0 for r in para.runs],
                      "fonts": sorted({r.font.name for r in para.runs}),
                      "indent": pf.left_indent.twips if pf.left_indent is not None else 0,
                      "tabs": [t.position.twips for t in pf.tab_stops]})
    tables = []
    for t in d.tables:
        tables.append({"rows": [[c.text for c in row.cells] for row in t.rows],
                       "header_bold": [all(r.bold for r in c.paragraphs[0].runs) for c in t.rows[0].cells]})
    sec = d.sections[0]
    out.append({"paragraphs": paras, "tables": tables,
                "page": [sec.page_width.twips, sec.page_height.twips, sec.left_margin.twips]})
print(json.dumps(out))
)PY";
    Json got = runPython(script, paths);
    // Guards the fixed positions below, since runPython gives an empty array when the output was
    // not JSON.
    ASSERT_EQ(got.size(), docs.size());
    for (size_t i = 0; i < docs.size(); i++) {
        SCOPED_TRACE(docs[i]->name);
        // A4 in twips with a left margin of 1300. It is asked of the empty document too, which
        // therefore has to carry its section settings.
        EXPECT_EQ(got[i]["page"], Json::parse("[11906, 16838, 1300]"));
    }

    // rich
    const Json& rich = got[0];
    std::vector<std::string> texts;
    for (const auto& p : rich["paragraphs"]) texts.push_back(p["text"].get<std::string>());
    // Blank lines and the closing --- make no paragraph; the one empty text is the paragraph that
    // follows the table. Bullets are a typed U+2022 and a tab, and item numbers are kept as typed,
    // so both belong to the text that is read back.
    EXPECT_EQ(texts, (std::vector<std::string>{"Quarterly report", "Intro with bold word.", "Section two",
                                               "\xE2\x80\xA2\tfirst item", "\xE2\x80\xA2\tnested b", "1. step one",
                                               "2) step two", "", "After & <tags> \"quoted\""}));
    const Json& paras = rich["paragraphs"];
    EXPECT_EQ(paras[0]["sizes"], Json::parse("[36]"));
    EXPECT_EQ(paras[0]["bold"], Json::parse("[true]"));
    EXPECT_EQ(paras[2]["sizes"], Json::parse("[28]"));
    // The ** pair cuts the line into three runs, and only the middle one is bold.
    EXPECT_EQ(paras[1]["bold"], Json::parse("[false, true, false]"));
    EXPECT_EQ(paras[1]["fonts"], Json::parse(R"(["Tahoma"])"));
    // Each list level adds 360 twips: the first item stands at 360 and the one two spaces further
    // in at 720. A numbered item gets the same indent but no tab stop, because a space and not a
    // tab follows its number.
    EXPECT_EQ(paras[3]["indent"], 360);
    EXPECT_EQ(paras[3]["tabs"], Json::parse("[360]"));
    EXPECT_EQ(paras[4]["indent"], 720);
    EXPECT_EQ(paras[5]["indent"], 360);
    EXPECT_EQ(paras[5]["tabs"], Json::parse("[]"));
    ASSERT_EQ(rich["tables"].size(), 1u);
    // The source row "| Pear |" has one cell and is filled up with an empty one to the width of
    // the table.
    EXPECT_EQ(rich["tables"][0]["rows"], Json::parse(R"([["Name","Qty"],["Apple","3"],["Pear",""]])"));
    EXPECT_EQ(rich["tables"][0]["header_bold"], Json::parse("[true, true]"));

    // thai
    EXPECT_EQ(got[1]["paragraphs"][0]["text"], "รายงานประจำเดือน");
    // The Thai source has no separator row, and its first line is a table row all the same.
    EXPECT_EQ(got[1]["tables"][0]["rows"], Json::parse(R"([["ชื่อ","จำนวน"],["กล้วย","12"]])"));
    // empty
    EXPECT_EQ(got[2]["paragraphs"].size(), 0u);
    // hostile
    const Json& hostile = got[3];
    EXPECT_EQ(hostile["paragraphs"][0]["text"], "Lineone");
    // The byte FF is not UTF-8 and becomes U+FFFD, while U+FFFE is valid UTF-8 but illegal in XML
    // and is dropped, which leaves the two spaces that stood around it.
    EXPECT_EQ(hostile["paragraphs"][1]["text"], "Bad \xEF\xBF\xBD byte  end");
    // The blank line between the small table and the 30-column one keeps them apart.
    ASSERT_EQ(hostile["tables"].size(), 2u);
    EXPECT_EQ(hostile["tables"][0]["rows"], Json::parse(R"([["a","b"],["c",""]])"));
    EXPECT_EQ(hostile["tables"][1]["rows"][0].size(), 30u);
    EXPECT_EQ(hostile["tables"][1]["rows"][1][29], "210");
    // wide: cut to Word's 63 columns, the note after the table
    const Json& wide = got[4];
    ASSERT_EQ(wide["tables"].size(), 1u);
    const Json& wideRows = wide["tables"][0]["rows"];
    ASSERT_EQ(wideRows.size(), 2u);
    EXPECT_EQ(wideRows[0].size(), 63u);
    EXPECT_EQ(wideRows[0][62], "W63");
    // 63 * 7 = 441: the last kept column still holds its own value, so the cut took column 64 and
    // nothing before it.
    EXPECT_EQ(wideRows[1][62], "441");
    std::vector<std::string> wideTexts;
    for (const auto& p : wide["paragraphs"]) wideTexts.push_back(p["text"].get<std::string>());
    // Text before, the empty paragraph after the table, the note about the cut, text after. Of the
    // note only its opening "… (" is compared, so its wording may change.
    ASSERT_EQ(wideTexts.size(), 4u);
    EXPECT_EQ(wideTexts[1], "") << "the paragraph after the table";
    EXPECT_TRUE(wideTexts[2].starts_with("\xE2\x80\xA6 (")) << wideTexts[2];
    EXPECT_EQ(wideTexts[3], "After the table");
}

// Every sheet is checked for the common look first, then single workbooks for names, values and
// types.
TEST(DocumentPeers, OpenpyxlReadsSheetsTypesAndTheFrozenHeader) {
    if (!pythonHas("openpyxl")) GTEST_SKIP() << "python3-openpyxl is not installed";
    Scratch dir;
    std::vector<const PeerDoc*> docs;
    auto paths = makeAll(dir, "xlsx", &docs);
    // Values and data types are read separately because a value alone does not settle how a cell
    // was stored: "s" is text, "n" a number.
    const std::string script = R"PY(
import sys, json, warnings
warnings.simplefilter("ignore")
import openpyxl
out = []
for p in sys.argv[1:]:
    wb = openpyxl.load_workbook(p)
    sheets = []
    for ws in wb.worksheets:
        a1 = ws["A1"]
        sheets.append({"name": ws.title, "freeze": ws.freeze_panes,
                       "rows": [[c.value for c in r] for r in ws.iter_rows()],
                       "types": [[c.data_type for c in r] for r in ws.iter_rows()],
                       "bold": bool(a1.font.b), "data_bold": bool(ws["A2"].font.b),
                       "fill": a1.fill.fgColor.rgb, "font": a1.font.name,
                       "widths": {k: v.width for k, v in sorted(ws.column_dimensions.items())}})
    out.append(sheets)
print(json.dumps(out))
)PY";
    Json got = runPython(script, paths);
    ASSERT_EQ(got.size(), docs.size());
    for (size_t i = 0; i < docs.size(); i++) {
        SCOPED_TRACE(docs[i]->name);
        for (const auto& s : got[i]) {
            // A pane frozen at A2 keeps row 1 in view while the rest scrolls. The fill is ARGB, so
            // FF is full opacity in front of the colour E6F4F6.
            EXPECT_EQ(s["freeze"], "A2");
            EXPECT_EQ(s["bold"], true);
            EXPECT_EQ(s["data_bold"], false);
            EXPECT_EQ(s["fill"], "FFE6F4F6");
            EXPECT_EQ(s["font"], "Tahoma");
        }
    }

    const Json& sales = got[0];
    ASSERT_EQ(sales.size(), 2u);
    EXPECT_EQ(sales[0]["name"], "Sales");
    // "1,234.5" loses its thousands comma and is stored as a number, as is -12. The |---| line
    // leaves no row behind.
    EXPECT_EQ(sales[0]["rows"], Json::parse(R"([["Month","Amount"],["Jan",1234.5],["Feb",-12]])"));
    EXPECT_EQ(sales[0]["types"], Json::parse(R"([["s","s"],["s","n"],["s","n"]])"));
    EXPECT_EQ(sales[0]["widths"], Json::parse(R"({"A": 8.0, "B": 10.0})"));
    EXPECT_EQ(sales[1]["name"], "Notes");
    // 007 stays text, since as a number it would lose its leading zeros.
    EXPECT_EQ(sales[1]["rows"], Json::parse(R"([["Code","Text"],["007","hello, world"]])"));

    const Json& names = got[1];
    std::vector<std::string> titles;
    for (const auto& s : names) titles.push_back(s["name"].get<std::string>());
    // Characters that Excel forbids in a sheet name turn into spaces and the ends are trimmed, so
    // ":[" leaves two spaces before the x. Names are compared without case, hence the 2 on the
    // second one; outer quotes go; and 40 letters are cut to 28, within Excel's limit of 31.
    EXPECT_EQ(titles, (std::vector<std::string>{"Bad Name  x", "bad name  X 2", "Quoted", std::string(28, 'L')}));
    EXPECT_EQ(names[2]["rows"][1][0], "3") << "a control character is dropped, the digit is text";
    // 32,767 characters is the most an Excel cell can hold, so the 40,000 given are cut.
    EXPECT_EQ(names[3]["rows"][1][0].get<std::string>().size(), 32767u);

    // The Thai word for sheet in front of the colon is taken off the name just as "Sheet:" is.
    EXPECT_EQ(got[2][0]["name"], "ยอดขาย");
    EXPECT_EQ(got[2][0]["rows"], Json::parse(R"([["สินค้า","ราคา"],["กาแฟ",45]])"));
}
