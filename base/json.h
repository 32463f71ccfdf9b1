// The one JSON codec: records keep their field order, "<", ">", "&", U+2028 and U+2029 are escaped,
// invalid UTF-8 becomes U+FFFD, and reading matches keys without regard to case.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timestamp.h"

namespace tess {

// Objects keep insertion order: records are built in field order, maps in sorted key order.
using Json = nlohmann::ordered_json;

// Compact, as replies, protected files and the instance file are written.
std::string encodeJSON(const Json& v);
// Indented by one space per level, no final line break: plain store files.
std::string encodeJSONIndent(const Json& v);
// Arrays and objects nested deeper than this do not decode: copying or writing a value recurses once
// per level, so a hostile 200 KB body must not reach the end of a thread's stack.
inline constexpr int jsonMaxDepth = 512;
// Never throws. Unpaired \uD800-\uDFFF escapes become U+FFFD before parsing; invalid UTF-8 too.
// Nesting deeper than maxDepth gives nothing, as broken text does.
std::optional<Json> parseJSON(std::string_view text, int maxDepth = jsonMaxDepth);

// The value of key in an object, matched without regard to case; the last matching key wins.
const Json* jsonField(const Json& obj, std::string_view key);
bool equalFoldKey(std::string_view a, std::string_view b);
// The value with the keys of its objects in byte order, down to depth levels of objects (1: only
// the value's own keys; arrays do not count as a level). Json keeps insertion order; this is for
// peers that want one spelling of a request (the clinic signs its bodies).
Json sortedKeys(const Json& v, size_t depth = SIZE_MAX);

// Fills record fields from a decoded object. A missing key or null leaves a field as it is; a value
// of the wrong type (or a number out of range) leaves it too and marks the read as failed, while
// the other fields are still filled.
class JsonReader {
public:
    explicit JsonReader(const Json& v);
    // False when the value was not an object (or null) or any field had the wrong type.
    bool ok() const { return ok_; }
    void mismatch() { ok_ = false; }
    const Json* get(std::string_view key) const;

    JsonReader& str(std::string_view key, std::string& out);
    JsonReader& boolean(std::string_view key, bool& out);
    JsonReader& number(std::string_view key, double& out);
    template <class Int>
    JsonReader& integer(std::string_view key, Int& out);
    JsonReader& strings(std::string_view key, std::vector<std::string>& out);
    // An RFC 3339 time. A text that is not one is a wrong-typed field under Mismatch; under Skip it
    // leaves out alone without failing the read (stores whose older files may hold any text).
    enum class BadTime { Mismatch, Skip };
    JsonReader& time(std::string_view key, Timestamp& out, BadTime bad = BadTime::Mismatch);
    JsonReader& time(std::string_view key, std::optional<Timestamp>& out, BadTime bad = BadTime::Mismatch);
    // Any JSON value, kept as it is.
    JsonReader& raw(std::string_view key, Json& out);
    // A nested record: fill(JsonReader&, T&) reads its fields; failures count for this reader too.
    template <class T, class F>
    JsonReader& object(std::string_view key, T& out, F fill);
    // A list of records: fill(JsonReader&, T&) for each element (each starts as T{}); replaces out.
    template <class T, class F>
    JsonReader& list(std::string_view key, std::vector<T>& out, F fill);

private:
    const Json* obj_ = nullptr;
    bool ok_ = true;
};

// Reads a JSON integer literal into Int when it is in range.
template <class Int>
std::optional<Int> jsonInteger(const Json& v) {
    static_assert(std::is_integral_v<Int>);
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
                return std::nullopt;
        } else {
            if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
                return std::nullopt;
        }
        return static_cast<Int>(i);
    }
    // A fraction or exponent literal is not an integer, as in the files we write.
    return std::nullopt;
}

template <class Int>
JsonReader& JsonReader::integer(std::string_view key, Int& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (auto i = jsonInteger<Int>(*v))
        out = *i;
    else
        ok_ = false;
    return *this;
}

template <class T, class F>
JsonReader& JsonReader::object(std::string_view key, T& out, F fill) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_object()) {
        ok_ = false;
        return *this;
    }
    JsonReader sub(*v);
    fill(sub, out);
    if (!sub.ok()) ok_ = false;
    return *this;
}

template <class T, class F>
JsonReader& JsonReader::list(std::string_view key, std::vector<T>& out, F fill) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_array()) {
        ok_ = false;
        return *this;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
        T item{};
        if (e.is_object()) {
            JsonReader sub(e);
            fill(sub, item);
            if (!sub.ok()) ok_ = false;
        } else if (!e.is_null()) {
            ok_ = false;
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
}

}  // namespace tess
