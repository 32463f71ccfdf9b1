// The address parser and the web's query helpers on any text: a parsed address gives its parts and
// its text again, and that text parses too.
#include "fuzz/fuzz.h"
#include "net/url.h"
#include "web/websearch.h"

int fuzzOne(const uint8_t* data, size_t size) {
    auto text = fuzzText(data, size);
    (void)tess::queryEscape(text);
    (void)tess::wireAddress(text);
    std::string unescaped;
    (void)tess::pathUnescape(text, unescaped);

    auto u = tess::parseURL(text);
    if (!u) return 0;
    std::string host = u->hostname();
    (void)u->port();
    (void)tess::isPrivateHost(host);
    (void)tess::queryValue(u->rawQuery, "uddg");
    std::string back = u->str();
    fuzzCheck(tess::parseURL(back).has_value(), "the text of a parsed address does not parse");
    return 0;
}
