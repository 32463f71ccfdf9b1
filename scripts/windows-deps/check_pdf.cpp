// The PDF helper's libraries: poppler's core and cpp frontend, and iconv under them. Built for Windows
// and for Linux (against Debian's poppler) by scripts/windows-deps-check.sh, which wants both to
// print the same "iconv" lines. (The page's text differs: poppler ends its lines with CR LF on Windows.)
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-version.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

static std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

static std::string utf8(const poppler::ustring& u) {
    poppler::byte_array bytes = u.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

// One page of Helvetica text; é is WinAnsi 0xE9, so the text comes back through iconv as two bytes.
static std::string onePagePdf() {
    const std::string content = "BT /F1 12 Tf 10 50 Td (Caf\351 reads PDF text) Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R "
        ">>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

int main() {
    int failures = 0;
    std::printf("poppler %s\n", poppler::version_string().c_str());

    const std::string pdf = onePagePdf();
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    std::unique_ptr<poppler::page> page(doc ? doc->create_page(0) : nullptr);
    const std::string text = page ? utf8(page->text()) : "";
    std::printf("page text: %s\n", hex(text).c_str());
    if (text.find("Caf\xc3\xa9 reads PDF text") == std::string::npos) {
        std::printf("FAILED: the page's text\n");
        ++failures;
    }

    // Well-formed text survives UTF-8 -> UTF-16 -> UTF-8; Thai takes three bytes for each two of
    // UTF-16, so it also takes the path where the first output buffer is too small.
    const struct {
        const char *name, *text;
    } roundTrips[] = {
        {"ascii", "plain text"},
        {"thai",
         "\xe0\xb8\xa0\xe0\xb8\xb2\xe0\xb8\xa9\xe0\xb8\xb2\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2 "
         "\xe0\xb9\x91\xe0\xb9\x92\xe0\xb9\x93"},
        {"astral", "smile \xf0\x9f\x98\x80 and \xf0\x90\x8d\x88"},
        {"mixed", "caf\xc3\xa9 \xe2\x82\xac 100 \xe0\xb8\x9a\xe0\xb8\xb2\xe0\xb8\x97"},
    };
    for (const auto& c : roundTrips) {
        const std::string back = utf8(poppler::ustring::from_utf8(c.text));
        std::printf("iconv round trip %s: %s\n", c.name, hex(back).c_str());
        if (back != c.text) {
            std::printf("FAILED: round trip %s\n", c.name);
            ++failures;
        }
    }

    // Ill-formed input: what comes out is whatever Linux's iconv gives, so only printed.
    const struct {
        const char *name, *text;
    } badUtf8[] = {
        {"stray byte",
         "ab\xff"
         "cd"},
        {"overlong slash",
         "ab\xc0\xaf"
         "cd"},
        {"surrogate",
         "ab\xed\xa0\x80"
         "cd"},
        {"past U+10FFFF",
         "ab\xf4\x90\x80\x80"
         "cd"},
        {"cut at the end", "ab\xe0\xb8"},
    };
    for (const auto& c : badUtf8) {
        std::printf("iconv from utf-8 %s: %s\n", c.name, hex(utf8(poppler::ustring::from_utf8(c.text))).c_str());
    }
    const struct {
        const char* name;
        std::vector<unsigned short> units;
    } badUtf16[] = {
        {"lone high surrogate", {'a', 0xD800, 'b'}},
        {"lone low surrogate", {'a', 0xDC00, 'b'}},
        {"high surrogate last", {'a', 'b', 0xD83D}},
    };
    for (const auto& c : badUtf16) {
        poppler::ustring u;
        u.append(c.units.begin(), c.units.end());
        std::printf("iconv to utf-8 %s: %s\n", c.name, hex(utf8(u)).c_str());
    }

    std::printf(failures ? "%d failed\n" : "poppler answered\n", failures);
    return failures ? 1 : 0;
}
