// The Excel reader on any file named .xlsx (see fuzzPackage for the two kinds of input).
#include "base/utf8.h"
#include "files/filesread.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    static const std::vector<std::string> parts{"xl/sharedStrings.xml", "xl/_rels/workbook.xml.rels", "xl/workbook.xml",
                                                "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
    std::string path = fuzzFile("input.xlsx", fuzzPackage(fuzzText(data, size), parts));
    auto text = tess::fileText(path, 100000);
    if (text) fuzzCheck(tess::validUTF8(*text), "the Excel reader gave invalid UTF-8");
    return 0;
}
