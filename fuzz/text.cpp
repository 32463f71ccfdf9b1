// The shared text helpers on any bytes: references decode without reading past the input, and the
// results of valid input are valid UTF-8 (decodeText's always).
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto text = fuzzText(data, size);
    std::string decoded = tess::decodeText(text);
    fuzzCheck(tess::validUTF8(decoded), "decodeText gave invalid UTF-8");

    auto ref = tess::numericRef(text);
    fuzzCheck(ref.length <= text.size(), "numericRef is longer than its input");

    bool valid = tess::validUTF8(text);
    std::string html = tess::htmlDecode(text);
    std::string plain = tess::htmlPlain(text);
    (void)tess::foldSpace(text);
    if (valid) {
        fuzzCheck(tess::validUTF8(html), "htmlDecode of valid UTF-8 gave invalid UTF-8");
        fuzzCheck(tess::validUTF8(plain), "htmlPlain of valid UTF-8 gave invalid UTF-8");
    }
    return 0;
}
