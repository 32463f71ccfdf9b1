// The character sets of Asian and Cyrillic mail, read by the platform's own converters: glibc's
// iconv on Linux, MultiByteToWideChar on Windows.
#pragma once

#include <string>
#include <string_view>

namespace tess {

enum class MailWideSet { None, ShiftJIS, ISO2022JP, EUCKR, Big5, GBK, KOI8R, Windows1251 };

// The set a character-set label (trimmed, lower case) names; None for every other label.
MailWideSet mailWideSet(std::string_view label);

// The bytes as UTF-8. An incomplete character at the very end (a body cut short) is dropped; every
// run of bytes that does not decode becomes one U+FFFD.
std::string mailDecodeWide(std::string_view bytes, MailWideSet set);

// The platform layer under mailDecodeWide, for every set but ISO-2022-JP (which is shifted into
// Shift_JIS first), with the same promise; appends to out.
void mailConvertSet(std::string_view bytes, MailWideSet set, std::string& out);

// Appends U+FFFD unless out already ends with one (a run of bad bytes is one character).
void mailAppendReplacement(std::string& out);

}  // namespace tess
