// Small text helpers that know nothing of Unicode beyond ASCII.
#pragma once

#include <string>
#include <string_view>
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
// The value of a hexadecimal digit, or -1.
int hexDigit(char c);
// The n decimal digits at s[at], all of them digits; false when short or not a digit.
bool readDigits(std::string_view s, size_t at, size_t n, int& out);
// Constant-time comparison over the whole length; texts of different lengths are unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tess
