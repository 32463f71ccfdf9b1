#include <iconv.h>

#include <cerrno>

#include "mail/charsets.h"

namespace tess {

namespace {

// The converters that read what the Windows code pages of the same sets read.
const char* iconvName(MailWideSet set) {
    switch (set) {
    case MailWideSet::ShiftJIS:
    case MailWideSet::ISO2022JP:
        return "CP932";
    case MailWideSet::EUCKR:
        return "CP949";
    case MailWideSet::Big5:
        return "CP950";
    case MailWideSet::GBK:
        return "CP936";
    case MailWideSet::KOI8R:
        return "KOI8-R";
    case MailWideSet::Windows1251:
        return "CP1251";
    case MailWideSet::None:
        break;
    }
    return nullptr;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendReplacement(std::string& out) {
    if (!out.ends_with(kReplacement)) out += kReplacement;
}

class Converter {
public:
    explicit Converter(const char* name) : cd_(iconv_open("UTF-8", name)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends bytes decoded; a run of bytes that does not decode is one U+FFFD, a cut character at
    // the end is dropped.
    void convert(std::string_view bytes, std::string& out) {
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        char buf[4096];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            size_t r = iconv(cd_, &in, &inLeft, &o, &oLeft);
            int err = errno;
            out.append(buf, size_t(o - buf));
            if (r != size_t(-1)) break;
            if (err == E2BIG) continue;
            if (err != EILSEQ) break;  // EINVAL: a character cut at the end
            appendReplacement(out);
            in++;
            inLeft--;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }

private:
    iconv_t cd_;
};

bool jisByte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// ISO-2022-JP as Windows reads it (code page 50220, with the NEC and IBM rows of cp932): the JIS
// X 0208 pairs shifted into Shift_JIS, then read as cp932. glibc's ISO-2022-JP knows only plain
// JIS X 0208, and Japanese mail often carries circled numbers and the like from those rows.
void convertJIS(std::string_view in, Converter& cp932, std::string& out) {
    enum class Mode { Ascii, Kana, Kanji } mode = Mode::Ascii;
    std::string sjis;
    auto bad = [&] {
        cp932.convert(sjis, out);
        sjis.clear();
        appendReplacement(out);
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
            } else if (esc.size() < 3 && i + esc.size() == in.size()) {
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
        if (mode == Mode::Kana && c >= 0x21 && c <= 0x5F) {
            sjis += char(c + 0x80);
        } else {
            // ASCII, or 8-bit bytes a sender wrote in Shift_JIS under this label: cp932 reads them.
            sjis += char(c);
        }
        i++;
    }
    cp932.convert(sjis, out);
}

// Without a converter (a system without glibc's gconv modules) the bytes below 0x80 stay.
std::string asciiOnly(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            appendReplacement(out);
    }
    return out;
}

}  // namespace

std::string mailConvertSet(std::string_view bytes, MailWideSet set) {
    const char* name = iconvName(set);
    if (!name) return asciiOnly(bytes);
    Converter conv(name);
    if (!conv.ok()) return asciiOnly(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    if (set == MailWideSet::ISO2022JP)
        convertJIS(bytes, conv, out);
    else
        conv.convert(bytes, out);
    return out;
}

}  // namespace tess
