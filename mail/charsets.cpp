#include "mail/charsets.h"

#include <utility>

namespace tess {

namespace {

bool jisByte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// ISO-2022-JP as Windows reads it (code page 50220): JIS X 0208 pairs, the NEC and IBM rows of
// cp932 included, shifted into Shift_JIS and read as cp932. glibc's ISO-2022-JP knows only plain
// JIS X 0208 and Wine has no 50220, while Japanese mail often carries circled numbers and the
// like from those rows.
std::string decodeJIS(std::string_view in) {
    enum class Mode { Ascii, Kana, Kanji } mode = Mode::Ascii;
    std::string out, sjis;
    auto bad = [&] {
        mailConvertSet(sjis, MailWideSet::ShiftJIS, out);
        sjis.clear();
        mailAppendReplacement(out);
    };
    for (size_t i = 0; i < in.size();) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B) {
            std::string_view esc = in.substr(i, 3);
            if (esc == "\x1B(B" || esc == "\x1B(J") {
                mode = Mode::Ascii;
            } else if (esc == "\x1B(I") {
                mode = Mode::Kana;
            } else if (esc == "\x1B$B" || esc == "\x1B$@") {
                mode = Mode::Kanji;
            } else if (esc.size() < 3) {
                break;  // an escape cut at the end
            } else {
                bad();
                i++;
                continue;
            }
            i += 3;
            continue;
        }
        if (c == '\r' || c == '\n') {
            mode = Mode::Ascii;  // every line ends in ASCII; a sender that forgot does not spoil the next
            sjis += char(c);
            i++;
            continue;
        }
        if (mode == Mode::Kanji && jisByte(c)) {
            if (i + 1 == in.size()) break;  // a character cut at the end
            auto c2 = static_cast<unsigned char>(in[i + 1]);
            if (!jisByte(c2)) {
                bad();
                i++;
                continue;
            }
            sjis += char(((c + 1) >> 1) + (c <= 0x5E ? 0x70 : 0xB0));
            sjis += char(c2 + ((c & 1) ? (c2 >= 0x60 ? 0x20 : 0x1F) : 0x7E));
            i += 2;
            continue;
        }
        if (mode == Mode::Kana && c >= 0x21 && c <= 0x5F)
            sjis += char(c + 0x80);
        else
            sjis += char(c);  // ASCII, or 8-bit bytes a sender wrote in Shift_JIS under this label
        i++;
    }
    mailConvertSet(sjis, MailWideSet::ShiftJIS, out);
    return out;
}

}  // namespace

void mailAppendReplacement(std::string& out) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (!out.ends_with(kReplacement)) out += kReplacement;
}

MailWideSet mailWideSet(std::string_view l) {
    // The labels real senders write for each set (the WHATWG encoding labels, and Outlook's).
    static constexpr std::pair<std::string_view, MailWideSet> kLabels[] = {
        {"shift_jis", MailWideSet::ShiftJIS},
        {"shift-jis", MailWideSet::ShiftJIS},
        {"sjis", MailWideSet::ShiftJIS},
        {"x-sjis", MailWideSet::ShiftJIS},
        {"ms_kanji", MailWideSet::ShiftJIS},
        {"csshiftjis", MailWideSet::ShiftJIS},
        {"windows-31j", MailWideSet::ShiftJIS},
        {"cp932", MailWideSet::ShiftJIS},
        {"ms932", MailWideSet::ShiftJIS},
        {"iso-2022-jp", MailWideSet::ISO2022JP},
        {"csiso2022jp", MailWideSet::ISO2022JP},
        {"euc-kr", MailWideSet::EUCKR},
        {"cseuckr", MailWideSet::EUCKR},
        {"ks_c_5601-1987", MailWideSet::EUCKR},
        {"ks_c_5601-1989", MailWideSet::EUCKR},
        {"ksc5601", MailWideSet::EUCKR},
        {"ksc_5601", MailWideSet::EUCKR},
        {"korean", MailWideSet::EUCKR},
        {"windows-949", MailWideSet::EUCKR},
        {"cp949", MailWideSet::EUCKR},
        {"big5", MailWideSet::Big5},
        {"big5-hkscs", MailWideSet::Big5},
        {"cn-big5", MailWideSet::Big5},
        {"csbig5", MailWideSet::Big5},
        {"x-x-big5", MailWideSet::Big5},
        {"cp950", MailWideSet::Big5},
        {"gb2312", MailWideSet::GBK},
        {"gbk", MailWideSet::GBK},
        {"cp936", MailWideSet::GBK},
        {"ms936", MailWideSet::GBK},
        {"windows-936", MailWideSet::GBK},
        {"x-gbk", MailWideSet::GBK},
        {"csgb2312", MailWideSet::GBK},
        {"euc-cn", MailWideSet::GBK},
        {"gb_2312-80", MailWideSet::GBK},
        {"chinese", MailWideSet::GBK},
        {"koi8-r", MailWideSet::KOI8R},
        {"koi8r", MailWideSet::KOI8R},
        {"koi8", MailWideSet::KOI8R},
        {"cskoi8r", MailWideSet::KOI8R},
        {"windows-1251", MailWideSet::Windows1251},
        {"cp1251", MailWideSet::Windows1251},
        {"x-cp1251", MailWideSet::Windows1251},
    };
    for (const auto& [label, set] : kLabels)
        if (l == label) return set;
    return MailWideSet::None;
}

std::string mailDecodeWide(std::string_view bytes, MailWideSet set) {
    if (set == MailWideSet::ISO2022JP) return decodeJIS(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    mailConvertSet(bytes, set, out);
    return out;
}

}  // namespace tess
