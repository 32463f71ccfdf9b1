// The JSON codec on any bytes: decoding never throws, what it decodes encodes without throwing and
// decodes back to the same value, and the checked reader takes any shape of record.
#include "base/json.h"
#include "fuzz/fuzz.h"

namespace {

struct Inner {
    std::string id;
    long long count = 0;
};

struct Record {
    std::string name;
    bool flag = false;
    double ratio = 0;
    int small = 0;
    uint8_t byte = 0;
    uint64_t big = 0;
    std::vector<std::string> tags;
    tess::Json extra;
    Inner inner;
    std::vector<Inner> items;
};

void readInner(tess::JsonReader& r, Inner& in) { r.str("id", in.id).integer("count", in.count); }

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    auto v = tess::parseJSON(fuzzText(data, size));
    if (!v) return 0;

    std::string compact = tess::encodeJSON(*v);
    std::string indented = tess::encodeJSONIndent(*v);
    auto again = tess::parseJSON(compact);
    fuzzCheck(again && *again == *v, "compact encoding does not decode to the same value");
    auto againIndented = tess::parseJSON(indented);
    fuzzCheck(againIndented && *againIndented == *v, "indented encoding does not decode to the same value");

    Record rec;
    tess::JsonReader r(*v);
    r.str("name", rec.name)
        .boolean("flag", rec.flag)
        .number("ratio", rec.ratio)
        .integer("small", rec.small)
        .integer("byte", rec.byte)
        .integer("big", rec.big)
        .strings("tags", rec.tags)
        .raw("extra", rec.extra)
        .object("inner", rec.inner, readInner)
        .list("items", rec.items, readInner);
    (void)r.ok();
    if (v->is_object()) (void)tess::jsonField(*v, "NAME");
    return 0;
}
