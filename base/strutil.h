// Small text helpers that know nothing of Unicode beyond ASCII.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tess {

bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Trims ASCII white space (blank, tab, line feed, carriage return, vertical tab, form feed).
std::string_view trimASCII(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// An ASCII decimal digit (never a digit of another script, never the locale's idea of one).
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The value of a hexadecimal digit, or -1.
int hexDigit(char c);
// The whole of s as a decimal integer of type T: digits with an optional leading "-" (signed types
// only); nullopt for anything else (blanks, "+", an empty text) and for a number T cannot hold.
template <class T>
std::optional<T> parseInt(std::string_view s) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}
// The n decimal digits at s[at], all of them digits; false when short or not a digit.
bool readDigits(std::string_view s, size_t at, size_t n, int& out);
// Constant-time comparison over the whole length; texts of different lengths are unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tess
