/*
 * Writes and parses JSON text, and reads fields out of parsed objects without throwing on wrong
 * types. Parsing checks the nesting depth first, then repairs invalid UTF-8 and unpaired
 * surrogates, and only then calls the nlohmann parser. Writing dumps the value and then escapes a
 * few characters in the finished text. JsonReader looks keys up through jsonField, ignoring case,
 * and gathers mismatches in one flag while its calls are chained.
 */
#include "base/json.h"

#include <cstring>
#include <map>

#include "base/jsonscan.h"
#include "base/strutil.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace tess {

namespace {

// Escapes what the dumped text must not carry raw; these bytes occur only inside strings. Most texts
// hold none of them and are given back as they are; otherwise the runs between them are copied whole.
std::string escapeDumped(std::string s) {
    // The dumped text holds no zero byte (the dump escapes it), so the C library's scan finds the
    // next one; a zero byte would only stop the scan early, never skip a byte.
    size_t i = 0, n = s.size();
    // Moves i to the next byte that may need an escape, or to n. 0xE2 is only a candidate: it
    // begins U+2028 and U+2029, but also other characters such as the euro sign.
    auto next = [&] {
        while (i < n) {
            i += std::strcspn(s.c_str() + i, "<>&\xE2");
            if (i >= n || s[i] != '\0') break;
            i++;
        }
    };
    next();
    if (i == n) return s;
    std::string out;
    out.reserve(n + 16);
    size_t from = 0;
    while (i < n) {
        const char* esc = nullptr;
        size_t len = 1;
        switch (s[i]) {
        case '<': esc = "\\u003c"; break;
        case '>': esc = "\\u003e"; break;
        case '&': esc = "\\u0026"; break;
        default:
            // Other characters starting with 0xE2 leave esc null; from then stays put, and they
            // are copied with the surrounding run.
            if (i + 2 < n && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                esc = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                len = 3;
            }
        }
        if (esc) {
            // For a<b this appends "a" and the escape and sets from to 2; the last append after
            // the loop adds "b".
            out.append(s, from, i - from).append(esc, 6);
            from = i + len;
        }
        i += len;
        next();
    }
    out.append(s, from, n - from);
    return out;
}

// The code unit of a \uXXXX escape at s[i] (s[i] == '\\'), or -1.
int escapeUnit(std::string_view s, size_t i) {
    // The length test comes first, so an index at or past the end gives -1 without reading
    // anything.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = 2; k < 6; k++) {
        int h = hexDigit(s[i + k]);
        if (h < 0) return -1;
        // Builds the value digit by digit: 0041 gives 4 * 16 + 1 = 65.
        v = v * 16 + h;
    }
    return v;
}

// Replaces unpaired surrogate escapes by \uFFFD, which the parser would otherwise refuse.
std::string fixSurrogates(std::string_view s) {
    if (s.find("\\u") == std::string_view::npos && s.find("\\U") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    bool inString = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        int u = escapeUnit(s, i);
        if (u < 0) {
            // Another escape: copy it with its next character so an escaped quote stays escaped.
            out += c;
            if (i + 1 < s.size()) out += s[++i];
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            int lo = escapeUnit(s, i + 6);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 11;
                continue;
            }
            // Only the high half is replaced; whatever follows is examined in the next round, so a
            // valid escape after it survives.
            out += "\\uFFFD";
            i += 5;
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            out += "\\uFFFD";
            i += 5;
            continue;
        }
        out.append(s.substr(i, 6));
        i += 5;
    }
    return out;
}

// Whether no array or object in the text is nested deeper than limit; brackets inside strings do
// not count. One pass, before the parser builds anything.
bool nestingWithin(std::string_view s, int limit) {
    // Only depth is judged here; mismatched brackets are left to the parser.
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '"')
            i = jsonStringEnd(s, i);
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}')
            depth--;
    }
    return true;
}

}  // namespace

// Takes the index of the opening quote and returns that of the closing one, or the text's size
// when the string never ends. The character after a backslash is skipped, so \" does not close it.
size_t jsonStringEnd(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); i++) {
        if (text[i] == '\\')
            i++;
        else if (text[i] == '"')
            return i;
    }
    return text.size();
}

std::string encodeJSON(const Json& v) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    // An indent of -1 keeps everything on one line.
    return escapeDumped(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string encodeJSONIndent(const Json& v) {
    return escapeDumped(v.dump(1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::optional<Json> parseJSON(std::string_view text, int maxDepth) {
    if (!nestingWithin(text, maxDepth)) return std::nullopt;
    // A temporary made for the repaired text lives until this statement ends, and by then
    // fixSurrogates has built its own string.
    std::string fixed = fixSurrogates(validUTF8(text) ? text : std::string_view(toValidUTF8(text)));
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // turns into nullopt.
    Json v = Json::parse(fixed, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Compares character by character with an index for each side, so keys of different byte lengths
// can still match when their characters fold alike. Both must be used up: "id" does not equal
// "ids".
bool equalFoldKey(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) return true;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = decodeRune(a, i), y = decodeRune(b, j);
        if (x == y) continue;
        if (foldRune(x) != foldRune(y)) return false;
    }
    return i == a.size() && j == b.size();
}

const Json* jsonField(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // The search goes on after a match, so of several keys differing only in case the last in
        // iteration order wins. The pointer refers into obj and is valid only as long as that
        // value stays in place.
        if (equalFoldKey(it.key(), key)) found = &it.value();
    }
    return found;
}

// Null counts as an object without fields. Any other non-object clears ok_ and leaves obj_ unset,
// so later reads find nothing and change nothing.
JsonReader::JsonReader(const Json& v) {
    if (v.is_object())
        obj_ = &v;
    else if (!v.is_null())
        ok_ = false;
}

const Json* JsonReader::get(std::string_view key) const { return obj_ ? jsonField(*obj_, key) : nullptr; }

// A missing or null field leaves out as it was, so the caller's preset serves as the default. A
// wrong type does too, but clears ok_, and the chain carries on with the next field.
JsonReader& JsonReader::str(std::string_view key, std::string& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (v->is_string())
        out = v->get<std::string>();
    else
        ok_ = false;
    return *this;
}

JsonReader& JsonReader::boolean(std::string_view key, bool& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (v->is_boolean())
        out = v->get<bool>();
    else
        ok_ = false;
    return *this;
}

JsonReader& JsonReader::number(std::string_view key, double& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    // Integers are accepted as well; beyond 2^53 a double may not hold them exactly.
    if (v->is_number())
        out = v->get<double>();
    else
        ok_ = false;
    return *this;
}

JsonReader& JsonReader::time(std::string_view key, Timestamp& out, BadTime bad) {
    std::optional<Timestamp> t;
    time(key, t, bad);
    // Goes through the optional overload, so out changes only when a time was really parsed.
    if (t) out = *t;
    return *this;
}

JsonReader& JsonReader::time(std::string_view key, std::optional<Timestamp>& out, BadTime bad) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    // A value that is not a string always counts as a mismatch; text that does not parse does so
    // only under BadTime::Mismatch, and otherwise leaves out alone.
    auto t = v->is_string() ? parseRFC3339(v->get_ref<const std::string&>()) : std::nullopt;
    if (t)
        out = *t;
    else if (!v->is_string() || bad == BadTime::Mismatch)
        ok_ = false;
    return *this;
}

JsonReader& JsonReader::strings(std::string_view key, std::vector<std::string>& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return *this;
    if (!v->is_array()) {
        ok_ = false;
        return *this;
    }
    std::vector<std::string> items;
    for (const auto& e : *v) {
        if (e.is_string())
            items.push_back(e.get<std::string>());
        else {
            // Each element keeps its position: ["a", null, 3] gives "a" and two empty strings, and
            // only the 3 clears ok_. The list replaces out even then.
            if (!e.is_null()) ok_ = false;
            items.emplace_back();
        }
    }
    out = std::move(items);
    return *this;
}

JsonReader& JsonReader::raw(std::string_view key, Json& out) {
    // Unlike the typed readers, this copies an explicit null too; only a missing key leaves out
    // unchanged.
    if (const Json* v = get(key)) out = *v;
    return *this;
}

Json sortedKeys(const Json& v, size_t depth) {
    if (v.is_array()) {
        Json out = Json::array();
        // Arrays do not use up depth; only objects do.
        for (const auto& e : v) out.push_back(sortedKeys(e, depth));
        return out;
    }
    // At depth 0 the rest is copied in its existing order. With depth 1, {"b":{"d":1,"c":2},"a":0}
    // gets a before b, but the inner object is left as it is.
    if (!v.is_object() || depth == 0) return v;
    // The map sorts keys by their bytes and holds pointers into v, so values are not copied just
    // for sorting.
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, e] : keys) out[k] = sortedKeys(*e, depth - 1);
    return out;
}

}  // namespace tess
