// The sets of Asian and Cyrillic mail, with the labels their senders write: one table for the Linux
// layer (through the mail reader) and the Windows layer (under Wine).
#pragma once

#include <string>
#include <vector>

namespace charsetcases {

// A decoding case: the raw bytes of a mail text and the charset label written beside them, with
// the UTF-8 text they must become in want. The what text describes the case and is no input to the
// decoding.
struct Case {
    const char* what;
    // These are filled from plain string literals, which end at their first zero byte, so a case
    // containing one would need an explicit length.
    std::string bytes, label, want;
};

// A character cut off at the end is dropped without a mark, as 83 65 83 58 83 gives テス, while ff
// ff between two good characters becomes a single U+FFFD. In ISO-2022-JP a line end returns to
// ASCII even without an escape, so the "ok" after CRLF stays "ok".
inline std::vector<Case> wideSets() {
    const std::string te = "\xe3\x83\x86", su = "\xe3\x82\xb9", to = "\xe3\x83\x88";  // テ ス ト
    const std::string tesuto = te + su + to, fffd = "\xef\xbf\xbd";
    const std::string privet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // Привет
    const std::string zhongwen = "\xe4\xb8\xad\xe6\x96\x87";                        // 中文
    const std::string hanguk = "\xed\x95\x9c\xea\xb5\xad";                          // 한국
    return {
        {"Shift_JIS", "\x83\x65\x83\x58\x83\x67", "Shift_JIS", tesuto},
        {"Shift_JIS, a backslash stays one", "C:\\\x83\x65", "shift_jis", "C:\\" + te},
        {"Shift_JIS, NEC circled one", "\x87\x40", "x-sjis", "\xe2\x91\xa0"},
        {"Shift_JIS cut inside its last character", "\x83\x65\x83\x58\x83", "sjis", te + su},
        {"ISO-2022-JP", "\x1b$B%F%9%H\x1b(B ok", "ISO-2022-JP", tesuto + " ok"},
        {"ISO-2022-JP with the NEC row", "\x1b$B-!\x1b(B", "iso-2022-jp", "\xe2\x91\xa0"},
        {"ISO-2022-JP half-width katakana", "\x1b(I1\x1b(B", "iso-2022-jp", "\xef\xbd\xb1"},
        {"ISO-2022-JP cut inside a pair", "\x1b$B%F%", "iso-2022-jp", te},
        {"ISO-2022-JP left in JIS at a line end", "\x1b$B%F\r\nok", "iso-2022-jp", te + "\r\nok"},
        {"EUC-KR", "\xc7\xd1\xb1\xb9", "euc-kr", hanguk},
        {"Outlook's Korean label", "\xc7\xd1\xb1\xb9", "ks_c_5601-1987", hanguk},
        {"EUC-KR with a byte that does not decode", "\xc7\xd1\xff\xff\xb1\xb9", "EUC-KR",
         "\xed\x95\x9c" + fffd + "\xea\xb5\xad"},
        {"Big5", "\xa4\xa4\xa4\xe5", "big5", zhongwen},
        {"GB2312", "\xd6\xd0\xce\xc4", "gb2312", zhongwen},
        {"GBK", "\xd6\xd0\xce\xc4", "GBK", zhongwen},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r", privet},
        {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "windows-1251", privet},
        {"cp1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "cp1251", privet},
    };
}

}  // namespace charsetcases
