#include <windows.h>

#include "mail/charsets.h"

namespace tess {

namespace {

UINT codePage(MailWideSet set) {
    switch (set) {
    case MailWideSet::ShiftJIS: return 932;
    case MailWideSet::EUCKR:
        return 949;  // EUC-KR (51949) and the hangul Korean Windows adds to it, as Korean senders write
    case MailWideSet::Big5: return 950;
    case MailWideSet::GBK: return 936;
    case MailWideSet::KOI8R: return 20866;
    case MailWideSet::Windows1251: return 1251;
    case MailWideSet::ISO2022JP:  // shifted into Shift_JIS by the caller
    case MailWideSet::None: break;
    }
    return 0;
}

// The first byte of a two-byte character in the double-byte code pages.
bool leadByte(UINT cp, unsigned char b) {
    switch (cp) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    default: return false;
    }
}

// The bytes less a lone first byte of a two-byte character at their very end.
std::string_view cutTail(std::string_view bytes, UINT cp) {
    size_t i = 0;
    while (i < bytes.size()) i += leadByte(cp, static_cast<unsigned char>(bytes[i])) ? 2 : 1;
    return i > bytes.size() ? bytes.substr(0, bytes.size() - 1) : bytes;
}

// The code pages' tables give bytes they leave undefined (0xFF in EUC-KR) as private-use characters:
// those did not decode, so each run of them becomes one U+FFFD, as with the Linux converter.
std::wstring undefinedAsReplacement(const std::wstring& wide, const std::string& out) {
    std::wstring clean;
    clean.reserve(wide.size());
    bool replaced = out.ends_with("\xEF\xBF\xBD");
    for (wchar_t w : wide) {
        if (w < 0xE000 || w > 0xF8FF) {
            clean += w;
            replaced = false;
        } else if (!replaced) {
            clean += wchar_t(0xFFFD);
            replaced = true;
        }
    }
    return clean;
}

void asciiOnly(std::string_view bytes, std::string& out) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            mailAppendReplacement(out);
    }
}

}  // namespace

void mailConvertSet(std::string_view bytes, MailWideSet set, std::string& out) {
    UINT cp = codePage(set);
    if (!cp) return asciiOnly(bytes, out);
    bytes = cutTail(bytes, cp);
    if (bytes.empty()) return;
    if (bytes.size() > 0x7FFFFFFF) bytes = bytes.substr(0, 0x7FFFFFFF);
    int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return asciiOnly(bytes, out);  // the code page is not installed
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    wide = undefinedAsReplacement(wide, out);
    n = int(wide.size());
    if (n == 0) return;
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return asciiOnly(bytes, out);
    size_t at = out.size();
    out.resize(at + size_t(m));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data() + at, m, nullptr, nullptr);
}

}  // namespace tess
