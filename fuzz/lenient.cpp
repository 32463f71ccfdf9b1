// The model-reply reader on any bytes: it finds or refuses an object without crashing, and what it
// returns encodes; the string-control escaper leaves valid UTF-8.
#include "base/lenient.h"
#include "base/utf8.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto text = fuzzText(data, size);
    if (auto obj = tess::parseObject(text)) {
        fuzzCheck(obj->is_object(), "parseObject returned a value that is not an object");
        (void)tess::encodeJSON(*obj);
    }
    if (auto doc = tess::decodeOutsideJSON(text)) (void)tess::encodeJSON(*doc);
    fuzzCheck(tess::validUTF8(tess::escapeControlsInStrings(text)), "escapeControlsInStrings left invalid UTF-8");
    return 0;
}
