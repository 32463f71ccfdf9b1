/*
 * Turns Markdown text into a Word file held in memory. docxBytes() goes through the lines once and
 * appends paragraphs to one body string, while neighbouring table rows gather in a PendingTable
 * that is written when another kind of line or the end of the text comes. Document text enters the
 * XML through appendRun(), which escapes it. The body is then wrapped with the page settings and
 * packed by zipBytes() with the two small parts the format needs. All tables draw on one cell
 * budget, so earlier tables are served first.
 */
#include "files/docx.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>

#include "base/strutil.h"
#include "base/utf8.h"
#include "files/filesmake.h"
#include "shell/settings.h"

namespace tess {

// Makes any bytes fit for XML text or a double-quoted attribute. Characters XML 1.0 does not allow
// are dropped, since a single one would make the whole document unreadable.
std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t':
            case '\n': out += char(c); break;
            default:
                // Carriage returns and other control bytes vanish here; a line ending "\r\n" comes
                // out as "\n".
                if (c >= 0x20) out += char(c);
            }
            continue;
        }
        size_t start = i;
        char32_t r = decodeRune(s, i);
        // The length tells two cases apart: a bad byte moves the position by one, while a genuine
        // U+FFFD takes three bytes and is copied below like other text.
        if (r == 0xFFFD && i - start == 1) {
            out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as the replacement character
            continue;
        }
        if (r == 0xFFFE || r == 0xFFFF) continue;
        out.append(s.substr(start, i - start));
    }
    return out;
}

// Packs name and content pairs, in the order given, into a zip archive in memory. Equal entries
// give equal archives as far as times go, because each carries the same fixed date.
Result<std::string> zipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t ze;
    zip_error_init(&ze);
    // Copies the text before releasing the error that owns it, so it may be used once per error.
    auto errText = [](zip_error_t* e) {
        std::string t = zip_error_strerror(e);
        zip_error_fini(e);
        return t;
    };
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!buf) return fail(errText(&ze));
    zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &ze);
    if (!za) {
        // Until the archive is open the buffer still belongs to this function and must be freed
        // here; once open, the archive holds it.
        zip_source_free(buf);
        return fail(errText(&ze));
    }
    zip_source_keep(buf);  // the archive's bytes stay in buf after zip_close
    // Drops the archive without writing, then the extra reference taken above. The text comes as a
    // std::string, so the message is copied out of the archive before that is discarded.
    auto abandon = [&](std::string text) {
        zip_discard(za);
        zip_source_free(buf);
        return fail(std::move(text));
    };
    // The DOS epoch: libzip cannot write a zero date, and a real clock would make the bytes vary.
    constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
    for (const auto& [name, content] : entries) {
        // The last argument 0 means libzip neither copies nor frees the bytes. They are read when
        // the archive is closed, so the entries must stay alive and unchanged until then.
        zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!s) return abandon(zip_strerror(za));
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        // A successful add hands the source to the archive; after a failed one it is still ours to
        // free.
        if (idx < 0) {
            zip_source_free(s);
            return abandon(zip_strerror(za));
        }
        auto u = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za, u, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, u, 0, kDosDate, 0) != 0)
            return abandon(zip_strerror(za));
    }
    // The compressing and writing happen here. When it fails the archive is still open, so it has
    // to be discarded like in the earlier failures.
    if (zip_close(za) != 0) return abandon(zip_strerror(za));

    std::string out;
    // The archive object is gone by now and the kept buffer holds the finished bytes; they are
    // read back in pieces of 64 KiB until a read returns 0.
    if (zip_source_open(buf) != 0) {
        std::string t = zip_error_strerror(zip_source_error(buf));
        zip_source_free(buf);
        return fail(t);
    }
    char chunk[65536];
    for (;;) {
        zip_int64_t n = zip_source_read(buf, chunk, sizeof chunk);
        if (n < 0) {
            std::string t = zip_error_strerror(zip_source_error(buf));
            zip_source_close(buf);
            zip_source_free(buf);
            return fail(t);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    zip_source_close(buf);
    zip_source_free(buf);
    return out;
}

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// A4 less both margins: the text width the grid columns share.
constexpr int kTextWidthTwips = 11906 - 2 * 1300;

// Trims the end alone, because leading spaces set the depth of a list item. For "  - a  " the
// trimmed part starts 2 characters in and is 3 long, so the first 5 are kept.
std::string_view trimRightSpace(std::string_view s) {
    std::string_view t = trimSpace(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// Writes one stretch of text in a single style. Sizes are in half points, so 22 means 11 pt. The
// cs, bCs and szCs forms repeat the style for complex scripts; Thai text would not follow the
// plain ones.
void appendRun(std::string& out, std::string_view piece, int size, bool bold) {
    std::string sz = std::to_string(size);
    out += "<w:r><w:rPr><w:rFonts w:ascii=\"Tahoma\" w:hAnsi=\"Tahoma\" w:cs=\"Tahoma\" w:eastAsia=\"Tahoma\"/>";
    if (bold) out += "<w:b/><w:bCs/>";
    out += "<w:sz w:val=\"" + sz + "\"/><w:szCs w:val=\"" + sz + "\"/></w:rPr>";
    // Without "preserve", Word would drop spaces at the edges of a run and join words where bold
    // starts or ends.
    out += "<w:t xml:space=\"preserve\">";
    out += xmlEscape(piece);
    out += "</w:t></w:r>";
}

// "**" pairs toggle bold; a lone "**" has no effect, an unclosed last one bolds the rest.
std::string docxRuns(std::string_view text, int size, bool bold) {
    std::string out;
    // Odd pieces lie inside a pair. "a **b** c" gives three pieces with "b" bold; "a ** b" gives
    // two, so nothing is bold and the marker disappears; "a **b** c **d" gives four, and "d" is
    // bold too.
    auto pieces = split(text, "**");
    for (size_t i = 0; i < pieces.size(); i++) {
        if (pieces[i].empty()) continue;
        appendRun(out, pieces[i], size, bold || (i % 2 == 1 && pieces.size() > 2));
    }
    return out;
}

// Builds one paragraph. Spacing and indent are in twentieths of a point, so after = 120 leaves 6
// pt. An indent of 0 writes no indent element.
std::string docxPara(std::string_view text, int size, bool bold, int before, int after, int indent, bool bullet) {
    std::string out = "<w:p><w:pPr>";
    // The schema orders tabs before spacing and ind; strict readers refuse another order.
    if (bullet) out += "<w:tabs><w:tab w:val=\"left\" w:pos=\"" + std::to_string(indent) + "\"/></w:tabs>";
    out += "<w:spacing w:before=\"" + std::to_string(before) + "\" w:after=\"" + std::to_string(after) + "\"/>";
    // The first line starts 280 to the left of the rest: at indent 360 the mark stands at 80 and
    // wrapped lines begin at 360. The tab stop above brings a bullet's text to the same place.
    if (indent > 0) out += "<w:ind w:left=\"" + std::to_string(indent) + "\" w:hanging=\"280\"/>";
    out += "</w:pPr>";
    if (bullet) appendRun(out, "\xE2\x80\xA2\t", size, false);
    out += docxRuns(text, size, bold);
    out += "</w:p>";
    return out;
}

// The rows of one pipe table, each already cut to Word's widest table.
struct PendingTable {
    // Rows may differ in length; writeTable() fills the short ones up.
    std::vector<std::vector<std::string>> rows;
    // One cut row is enough to set it, and the note then appears once for the whole table.
    bool columnsCut = false;
};

// A note after a table that lost cells, in the form of the other cut marks ("… (…)").
void appendCutNote(std::string& body, std::string_view note) {
    body += docxPara("\xE2\x80\xA6 " + std::string(note), 22, false, 0, 120, 0, false);
}

// Writes as many rows as the document's cell budget still holds and takes them from it.
void writeTable(std::string& body, const PendingTable& table, size_t& cellsLeft) {
    // The widest row sets the cost of every row. With 100 cells left and 40 rows up to 3 wide, 33
    // rows are kept, 99 cells are taken and 1 is left for later tables. Columns start at 1 so that
    // the division has no zero.
    const auto& rows = table.rows;
    size_t cols = 1;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    size_t kept = std::min(rows.size(), cellsLeft / cols);
    cellsLeft -= kept * cols;
    auto notes = [&] {
        if (table.columnsCut)
            appendCutNote(body, L("(the columns after the 63rd were left out)", "(ตัดคอลัมน์หลังคอลัมน์ที่ 63 ออก)"));
        if (kept < rows.size())
            appendCutNote(body, L("(the rest of the table was left out)", "(ตัดส่วนที่เหลือของตารางออก)"));
    };
    // A table element without rows is not valid, so when nothing fits only the notes are written.
    if (kept == 0) return notes();
    body += "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        body += "<w:";
        body += side;
        body += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"B8C4CC\"/>";
    }
    body +=
        "</w:tblBorders><w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/>"
        "</w:tblCellMar></w:tblPr>";
    // The grid is required by the format; readers refuse or misdraw a table without it.
    body += "<w:tblGrid>";
    // The text width is 11906 - 2600 = 9306; four columns get 2326 each, and the remainder of the
    // division is let go.
    std::string colW = std::to_string(kTextWidthTwips / static_cast<int>(cols));
    for (size_t k = 0; k < cols; k++) body += "<w:gridCol w:w=\"" + colW + "\"/>";
    body += "</w:tblGrid>";
    for (size_t i = 0; i < kept; i++) {
        bool header = i == 0;
        body += "<w:tr>";
        for (size_t k = 0; k < cols; k++) {
            // A short row gets empty cells, so each row fills the whole grid.
            std::string_view cell = k < rows[i].size() ? std::string_view(rows[i][k]) : std::string_view();
            body += header ? "<w:tc><w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"E6F4F6\"/></w:tcPr>"
                           : "<w:tc><w:tcPr/>";
            // Cells show no partial bold, so the markers are taken out; the header row is bold as
            // a whole. Even an empty cell gets its paragraph, which Word demands in every cell.
            body += docxPara(replaceAll(cell, "**", ""), 20, header, 40, 40, 0, false);
            body += "</w:tc>";
        }
        body += "</w:tr>";
    }
    body += "</w:tbl>";
    // Word runs two tables together when nothing stands between them; this empty paragraph keeps
    // them apart.
    body += docxPara("", 22, false, 0, 60, 0, false);
    notes();
}

}  // namespace

// Tests each line in a fixed order: table row, blank or rule, heading, list item, and plain
// paragraph for the rest. It fails for a list nested too deep or when packing fails; oversized
// tables are cut with a note instead.
Result<std::string> docxBytes(std::string_view markdown) {
    const MakerTables& t = makerTables();
    // Replaced before the line patterns run, which never match a byte that is not UTF-8.
    std::string cleaned;
    if (!validUTF8(markdown)) {
        cleaned = toValidUTF8(markdown);
        // The view now points into cleaned, which therefore has to live as long as the loop.
        markdown = cleaned;
    }
    std::string body;
    PendingTable pending;
    size_t cellsLeft = kDocxMaxCells;
    // Called at every line that is not a table row; with no rows waiting it does nothing. The
    // reset also clears the cut mark, so it does not pass to the next table.
    auto flush = [&] {
        if (pending.rows.empty()) return;
        writeTable(body, pending, cellsLeft);
        pending = {};
    };
    for (const std::string& line : split(markdown, "\n")) {
        // Two views of the line: this one keeps the indentation that list items need, the next
        // drops it for all other tests.
        std::string_view kept = trimRightSpace(line);
        std::string_view trimmed = trimSpace(kept);
        if (!trimmed.empty() && trimmed.front() == '|') {
            // The line of dashes under a header is skipped without a flush, so header and data
            // stay one table. The first row counts as the header even when no such line follows.
            if (RE2::FullMatch(trimmed, t.tableRule)) continue;
            std::string_view inner = trimmed;
            while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
            while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
            std::vector<std::string> cells;
            // For "| a | b |" the outer pipes are gone already, and the split with trimming gives
            // "a" and "b".
            for (const std::string& c : split(inner, "|")) cells.emplace_back(trimSpace(c));
            if (cells.size() > kDocxMaxColumns) {
                cells.resize(kDocxMaxColumns);
                pending.columnsCut = true;
            }
            pending.rows.push_back(std::move(cells));
            continue;
        }
        // Comes before the test for blank lines, so a blank line ends a table and two tables
        // parted by one stay separate.
        flush();
        if (trimmed.empty() || trimmed == "---" || trimmed == "***") continue;
        std::string marks, text, lead, mark;
        if (RE2::FullMatch(trimmed, t.heading, &marks, &text)) {
            static constexpr int sizes[] = {36, 28, 24, 22, 22, 22};
            // The number of marks picks the size: "## Title" takes the second entry, 28, which is
            // 14 pt. The table has six entries, so the pattern must not let more than six marks
            // through.
            body += docxPara(replaceAll(text, "**", ""), sizes[marks.size() - 1], true, 240, 100, 0, false);
        } else if (RE2::FullMatch(kept, t.listItem, &lead, &mark, &text)) {
            // Word refuses the whole file for one indent past its limit.
            if (lead.size() / 2 >= kDocxMaxListLevels)
                return fail(
                    L("A list in this document is nested deeper than Word can show (88 levels), so the "
                      "Word file was not made.",
                      "รายการในเอกสารนี้ซ้อนกันลึกเกินกว่าที่ Word แสดงได้ (88 ชั้น) จึงไม่ได้สร้างไฟล์ Word"));
            // Two leading characters make one level: none gives 360, two give 720, four give 1080.
            // At the 88 levels named in the message, the deepest indent is 360 + 360 * 87 = 31680.
            int indent = 360 + 360 * static_cast<int>(lead.size() / 2);
            // A mark without digits is a bullet. Numbers are written as plain text, so a list
            // starting at "3." keeps its numbering in Word.
            bool bullet = std::none_of(mark.begin(), mark.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (bullet)
                body += docxPara(text, 22, false, 0, 60, indent, true);
            else
                body += docxPara(mark + " " + text, 22, false, 0, 60, indent, false);
        } else {
            body += docxPara(trimmed, 22, false, 0, 120, 0, false);
        }
    }
    // A table on the last lines has no following line to end it and would be lost without this.
    flush();

    std::string contentTypes =
        std::string(kXmlDecl) +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "</Types>";
    // Readers start here to find the main part. The target has to match the name of the zip entry
    // below and the part name in the content types.
    std::string rels = std::string(kXmlDecl) +
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" "
                       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                       "Target=\"word/document.xml\"/></Relationships>";
    // The section settings close the body, as the schema demands. Page width and side margins are
    // the numbers behind kTextWidthTwips; changing one without the other gives tables a wrong
    // grid.
    std::string document =
        std::string(kXmlDecl) +
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
        "<w:pgMar w:top=\"1300\" w:right=\"1300\" w:bottom=\"1300\" w:left=\"1300\" w:header=\"708\" "
        "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return zipBytes({{"[Content_Types].xml", std::move(contentTypes)},
                     {"_rels/.rels", std::move(rels)},
                     {"word/document.xml", std::move(document)}});
}

}  // namespace tess
