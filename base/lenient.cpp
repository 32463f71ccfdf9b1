#include "base/lenient.h"

#include <charconv>
#include <exception>
#include <system_error>
#include <vector>

#include "base/jsonscan.h"
#include "base/strutil.h"
#include "base/utf8.h"

namespace tess {

namespace {

// Callers walk and encode what comes back, recursively.
constexpr int kMaxDepth = 10000;

bool numberChar(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether s is one JSON number literal, exactly.
bool jsonNumber(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size() || !isDigit(s[i])) return false;
    if (s[i] == '0')
        i++;
    else
        while (i < s.size() && isDigit(s[i])) i++;
    if (i < s.size() && s[i] == '.') {
        if (++i >= s.size() || !isDigit(s[i])) return false;
        while (i < s.size() && isDigit(s[i])) i++;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        if (i >= s.size() || !isDigit(s[i])) return false;
        while (i < s.size() && isDigit(s[i])) i++;
    }
    return i == s.size();
}

// For a literal that from_chars found out of range: true when too large, false when too small.
bool tooLarge(std::string_view s) {
    size_t i = s[0] == '-' ? 1 : 0;
    long long intLen = 0, pos = 0, firstNonZero = -1;
    for (; i < s.size() && isDigit(s[i]); i++, pos++, intLen++)
        if (firstNonZero < 0 && s[i] != '0') firstNonZero = pos;
    if (i < s.size() && s[i] == '.')
        for (i++; i < s.size() && isDigit(s[i]); i++, pos++)
            if (firstNonZero < 0 && s[i] != '0') firstNonZero = pos;
    if (firstNonZero < 0) return false;
    long long exp = 0;
    bool negExp = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
        for (; i < s.size() && isDigit(s[i]); i++) exp = std::min(exp * 10 + (s[i] - '0'), 1'000'000'000LL);
    }
    // The value is 0.d... times ten to this power.
    return intLen - firstNonZero + (negExp ? -exp : exp) > 0;
}

bool overflows(std::string_view lit) {
    double v = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    (void)p;
    return ec == std::errc::result_out_of_range && tooLarge(lit);
}

// The nesting check, and numbers beyond double range turned into null (the decoder would refuse
// the whole document for them). out is filled only when something changed.
Status prepare(std::string_view s, std::string& out, bool& changed) {
    changed = false;
    int depth = 0;
    size_t copied = 0;  // s[0, copied) is in out already, once changed
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '"') {
            i = jsonStringEnd(s, i);
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return fail("exceeded max depth");
        } else if (c == '}' || c == ']') {
            if (depth > 0) depth--;
        } else if (c == '-' || isDigit(c)) {
            size_t end = i;
            while (end < s.size() && numberChar(s[end])) end++;
            std::string_view lit = s.substr(i, end - i);
            if (jsonNumber(lit) && overflows(lit)) {
                out.append(s.substr(copied, i - copied));
                out += "null";
                copied = end;
                changed = true;
            }
            i = end - 1;
        }
    }
    if (changed) out.append(s.substr(copied));
    return {};
}

// The decoder's own words for why text does not decode.
std::string decoderError(std::string_view text) {
    try {
        Json unused = Json::parse(toValidUTF8(text));
        (void)unused;
    } catch (const std::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ..." without the library's tag
        if (!what.empty() && what[0] == '[') {
            if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        return std::string(what);
    }
    return "invalid JSON";
}

void numbersToDoubles(Json& root) {
    std::vector<Json*> todo{&root};  // no recursion: the depth is the input's
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_number_integer())  // signed and unsigned alike
            *v = v->get<double>();
        else if (v->is_structured())
            for (auto& child : *v) todo.push_back(&child);
    }
}

}  // namespace

Result<Json> decodeOutsideJSON(std::string_view text) {
    std::string fixed;
    bool changed = false;
    if (auto st = prepare(text, fixed, changed); !st) return std::unexpected(st.error());
    std::string_view use = changed ? std::string_view(fixed) : text;
    if (auto j = parseJSON(use, kMaxDepth)) return std::move(*j);  // its own nesting bound, checked above
    return fail(decoderError(use));
}

std::string escapeControlsInStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c = decodeRune(text, i);
        if (escaped) {
            escaped = false;
        } else if (inString && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = !inString;
        } else if (inString && (c == '\n' || c == '\r' || c == '\t')) {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            continue;
        }
        appendRune(out, c);
    }
    return out;
}

Result<Json> parseObject(std::string_view text) {
    size_t open = text.find('{');
    size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail("no JSON object");
    std::string_view piece = text.substr(open, close - open + 1);
    auto first = decodeOutsideJSON(piece);
    if (!first) {
        auto second = decodeOutsideJSON(escapeControlsInStrings(piece));
        if (!second) return std::unexpected(first.error());
        first = std::move(second);
    }
    if (!first->is_object()) return fail("no JSON object");
    numbersToDoubles(*first);
    return first;
}

}  // namespace tess
