#include <iconv.h>

#include <cerrno>

#include "mail/charsets.h"

namespace tess {

namespace {

// glibc's converters that read what the Windows code pages of the same sets read.
const char* iconvName(MailWideSet set) {
    switch (set) {
    case MailWideSet::ShiftJIS:
        return "CP932";  // Shift_JIS as Windows writes it: 0x5C is a backslash, the NEC rows are there
    case MailWideSet::EUCKR: return "CP949";  // EUC-KR and the hangul Korean Windows adds to it
    case MailWideSet::Big5: return "CP950";
    case MailWideSet::GBK: return "CP936";
    case MailWideSet::KOI8R: return "KOI8-R";
    case MailWideSet::Windows1251: return "CP1251";
    case MailWideSet::ISO2022JP:
    case MailWideSet::None: break;
    }
    return nullptr;
}

}  // namespace

void mailConvertSet(std::string_view bytes, MailWideSet set, std::string& out) {
    const char* name = iconvName(set);
    iconv_t cd = name ? iconv_open("UTF-8", name) : reinterpret_cast<iconv_t>(-1);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter (a system without glibc's gconv modules): the bytes below 0x80 stay.
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                mailAppendReplacement(out);
        }
        return;
    }
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buf[4096];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        int err = errno;
        out.append(buf, size_t(o - buf));
        if (r != size_t(-1)) break;
        if (err == E2BIG) continue;
        if (err != EILSEQ) break;  // EINVAL: a character cut at the end
        mailAppendReplacement(out);
        in++;
        inLeft--;
    }
    iconv_close(cd);
}

}  // namespace tess
