// The Word reader on any file named .docx (see fuzzPackage for the two kinds of input).
#include "base/utf8.h"
#include "files/filesread.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    std::string path = fuzzFile("input.docx", fuzzPackage(fuzzText(data, size), {"word/document.xml"}));
    auto text = tess::fileText(path, 100000);
    if (text) fuzzCheck(tess::validUTF8(*text), "the Word reader gave invalid UTF-8");
    return 0;
}
