/*
 * Builds an .xlsx workbook in memory as XML strings and hands them to zipBytes as named parts.
 * xlsxBytes goes through the sheets once, growing the workbook, its relationships and the content
 * types side by side while each sheet's own XML is made; the shared parts can be closed only after
 * that loop. The helpers settle sheet names, column letters and which cells count as numbers, and
 * one set of used names spans the whole workbook.
 */
#include "files/xlsx.h"

#include <algorithm>

#include "base/utf8.h"
#include "files/docx.h"
#include "files/filesmake.h"

namespace tess {

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the r: namespace and as the stem of relationship types, to which "/worksheet",
// "/styles" and "/officeDocument" are added.
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The longest prefix of whole code points that is at most max UTF-16 units: Excel counts its
// limits in those units.
std::string cutUTF16(std::string_view s, size_t max) {
    size_t units = 0, i = 0;
    while (i < s.size()) {
        size_t j = i;
        char32_t r = decodeRune(s, j);
        // Code points above U+FFFF take a surrogate pair. With max 2, "a" followed by an emoji
        // keeps just "a", since 1 + 2 is over the limit and a pair is never split.
        size_t u = r > 0xFFFF ? 2 : 1;
        if (units + u > max) break;
        units += u;
        i = j;
    }
    return std::string(s.substr(0, i));
}

std::string trimNameEnds(std::string_view s) {
    // Excel refuses a name that begins or ends with an apostrophe.
    for (;;) {
        std::string_view t = trimSpace(s);
        while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
        while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
        // Removing an apostrophe can bare a space and the other way round, so passes repeat until
        // one removes nothing: "' a '" becomes " a ", then "a".
        if (t.size() == s.size()) return std::string(t);
        s = t;
    }
}

// Column and row both count from 1: column 3, row 5 is "C5".
std::string cellRef(size_t col, size_t row) { return xlsxColumn(col) + std::to_string(row); }

}  // namespace

std::string xlsxColumn(size_t n) {
    std::string out;
    while (n > 0) {
        // Letters run from 1 to 26 with no zero digit, hence the step down before each division.
        // For 28: 27 % 26 gives B, 27 / 26 leaves 1, which gives A, so "AB". Zero gives an empty
        // string.
        n--;
        out.insert(out.begin(), char('A' + n % 26));
        n /= 26;
    }
    return out;
}

// Returns the text to store as a number, or nullopt when the cell must stay text. Commas in a
// matching cell are dropped, so a matched 1,234 comes back as 1234.
std::optional<std::string> xlsxNumber(std::string_view cell) {
    std::string_view t = trimSpace(cell);
    if (!RE2::FullMatch(t, makerTables().number)) return std::nullopt;
    std::string n;
    size_t digits = 0;
    for (char c : t) {
        if (c == ',') continue;
        n += c;
        if (c >= '0' && c <= '9') digits++;
    }
    // Long identifiers stay text here, as a 16-digit one could come back with its last digits
    // changed. Leading zeros and decimals count too.
    if (digits > 15) return std::nullopt;  // beyond a double's exact digits
    bool leadingZero = n.starts_with("0") || n.starts_with("-0");
    // "0" passes with its single digit and "0.5" by its point, while "-07" stays text.
    if (digits > 1 && leadingZero && n.find('.') == std::string::npos) return std::nullopt;  // codes like 007
    return n;
}

// Turns any wanted name into one Excel accepts and that is new to this workbook, and records it in
// used; call it once per sheet written.
std::string xlsxSheetName(std::string_view wanted, std::set<std::string>& used) {
    std::string name;
    for (size_t i = 0; i < wanted.size();) {
        size_t start = i;
        char32_t r = decodeRune(wanted, i);
        // XML 1.0 does not allow these two code points, so they are dropped.
        if (r == 0xFFFE || r == 0xFFFF) continue;
        bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
        // The r < 0x80 test must come first: cast to char, U+012F would turn into 0x2F, a slash.
        bool reserved = r < 0x80 && std::string_view("/\\?*[]:").find(char(r)) != std::string_view::npos;
        if (control || reserved)
            name += ' ';
        else if (r == 0xFFFD && i - start == 1)
            name += "\xEF\xBF\xBD";  // not UTF-8
        else
            name.append(wanted.substr(start, i - start));
    }
    name = trimNameEnds(name);
    // The second cut is needed because 28 code points above U+FFFF are 56 UTF-16 units. Cutting
    // can leave a space or apostrophe at the end, so the ends are trimmed again.
    name = trimNameEnds(cutUTF16(cutRunes(name, 28), kSheetNameMax));
    if (name.empty()) name = "Sheet";
    std::string candidate = name;
    // Excel ignores case when comparing sheet names, so the set holds lower-case forms: "Data"
    // then "data" gives "data 2".
    for (int n = 2; used.count(lowerSimple(candidate)); n++) {
        std::string suffix = " " + std::to_string(n);
        // Each try starts again from name, so suffixes do not pile up, and the base is shortened
        // to leave room for the suffix.
        candidate = cutUTF16(name, kSheetNameMax - suffix.size()) + suffix;
    }
    used.insert(lowerSimple(candidate));
    return candidate;
}

Result<std::string> xlsxBytes(const std::vector<Sheet>& sheets) {
    std::string types =
        std::string(kXmlDecl) +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    std::string workbook = std::string(kXmlDecl) + "<workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" +
                           std::string(kRelNs) + "\"><sheets>";
    std::string wbRels = std::string(kXmlDecl) +
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::vector<std::pair<std::string, std::string>> worksheets;
    std::set<std::string> used;

    for (const Sheet& sh : sheets) {
        if (sh.Rows.empty()) continue;
        // Counts the sheets written, not those given, so a skipped empty sheet leaves no gap. The
        // same number ties together the sheetId, the rId and the part's file name, which must
        // agree.
        std::string n = std::to_string(worksheets.size() + 1);
        std::string name = xmlEscape(xlsxSheetName(sh.Name, used));
        workbook += "<sheet name=\"" + name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        wbRels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(kRelNs) +
                  "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";

        // Rows and columns past the limits are left out without an error.
        size_t rowCount = std::min(sh.Rows.size(), kMaxRows);
        std::vector<size_t> longest;
        std::string data;
        for (size_t i = 0; i < rowCount; i++) {
            const auto& row = sh.Rows[i];
            size_t cells = std::min(row.size(), kMaxColumns);
            // Rows may differ in length; the list grows to the widest one seen.
            if (longest.size() < cells) longest.resize(cells, 0);
            data += "<row r=\"" + std::to_string(i + 1) + "\">";
            for (size_t k = 0; k < cells; k++) {
                const std::string& cell = row[k];
                longest[k] = std::max(longest[k], runeCount(cell));
                // An empty cell needs no element, since each written cell carries its own
                // reference.
                if (cell.empty()) continue;
                std::string ref = cellRef(k + 1, i + 1);
                // The first row is the header: its cells are always text, even "2024", and take
                // style 1.
                if (i > 0) {
                    if (auto num = xlsxNumber(cell)) {
                        data += "<c r=\"" + ref + "\"><v>" + *num + "</v></c>";
                        continue;
                    }
                }
                data += "<c r=\"" + ref + "\"";
                if (i == 0) data += " s=\"1\"";
                data += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
                // Cut before escaping, so the limit counts the cell's real characters and an
                // entity such as &amp; is never cut in half.
                data += xmlEscape(cutUTF16(cell, kCellTextMax));
                data += "</t></is></c>";
            }
            data += "</row>";
        }
        std::string ws = std::string(kXmlDecl) + "<worksheet xmlns=\"" + std::string(kMainNs) +
                         "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                         "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>";
        for (size_t k = 0; k < longest.size(); k++) {
            std::string col = std::to_string(k + 1);
            // Three spare characters, held between 8 and 60: a longest cell of 2 gives 8, 20 gives
            // 23, 100 gives 60.
            size_t width = std::clamp<size_t>(longest[k] + 3, 8, 60);
            ws += "<col min=\"" + col + "\" max=\"" + col + "\" width=\"" + std::to_string(width) +
                  "\" customWidth=\"1\"/>";
        }
        ws += "</cols><sheetData>" + data + "</sheetData></worksheet>";
        worksheets.emplace_back("xl/worksheets/sheet" + n + ".xml", std::move(ws));
    }

    types += "</Types>";
    workbook += "</sheets></workbook>";
    // The styles take the first id after the sheets: with two sheets, rId3.
    wbRels += "<Relationship Id=\"rId" + std::to_string(worksheets.size() + 1) + "\" Type=\"" + std::string(kRelNs) +
              "/styles\" Target=\"styles.xml\"/></Relationships>";
    std::string rels = std::string(kXmlDecl) +
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" +
                       std::string(kRelNs) +
                       "/officeDocument\" Target=\"xl/workbook.xml\"/>"
                       "</Relationships>";
    // The header's s="1" picks the second entry of cellXfs, which joins font 1 (bold) and fill 2.
    // Excel reserves fills 0 and 1, so the header colour has to be the third; these lists are
    // addressed by position, so add new entries at the end and raise the count.
    std::string styles =
        std::string(kXmlDecl) + "<styleSheet xmlns=\"" + std::string(kMainNs) +
        "\">"
        "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Tahoma\"/></font>"
        "<font><b/><sz val=\"11\"/><name val=\"Tahoma\"/></font></fonts>"
        "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
        "<fill><patternFill patternType=\"gray125\"/></fill>"
        "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE6F4F6\"/><bgColor indexed=\"64\"/></patternFill>"
        "</fill></fills>"
        "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
        "</cellXfs></styleSheet>";

    std::vector<std::pair<std::string, std::string>> entries;
    // Five fixed parts, then one for each sheet. Their names must match the paths given in the
    // content types and relationships above.
    entries.reserve(5 + worksheets.size());
    entries.emplace_back("[Content_Types].xml", std::move(types));
    entries.emplace_back("_rels/.rels", std::move(rels));
    entries.emplace_back("xl/workbook.xml", std::move(workbook));
    entries.emplace_back("xl/_rels/workbook.xml.rels", std::move(wbRels));
    entries.emplace_back("xl/styles.xml", std::move(styles));
    for (auto& w : worksheets) entries.push_back(std::move(w));
    return zipBytes(entries);
}

}  // namespace tess
