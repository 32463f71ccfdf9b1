// Small PDF files for tests: one Helvetica text line per page, or raw content streams.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// A PDF with one Helvetica text line per page, or raw content streams.
inline std::string pdfBytes(const std::vector<std::string>& contents) {
    // Object n sits at objs[n - 1]; the empty second slot holds the place of the page tree, which
    // needs the page list built below.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (size_t i = 0; i < contents.size(); i++) {
        // Each page takes two numbers, itself and then its stream: the second page (i = 1) is
        // object 6 and its content object 7.
        kids += std::to_string(4 + 2 * i) + " 0 R ";
        objs.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        // Length counts the content alone, without the newline put before endstream.
        objs.push_back("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i] +
                       "\nendstream");
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objs.size(); i++) {
        // Taken before the object is appended, so the offset is that of its "N 0 obj" line.
        offs.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offs) {
        char line[32];
        // An xref entry must be exactly 20 bytes, hence the zero padding and the space before the
        // newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}
// The text goes in unescaped, so parentheses in it must balance and a backslash starts an escape.
inline std::string textPage(std::string_view s) { return "BT /F1 12 Tf 72 720 Td (" + std::string(s) + ") Tj ET"; }

}  // namespace support
