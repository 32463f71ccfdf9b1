// Message dates: RFC 5322 Date fields and IMAP INTERNALDATE, with the sender's offset kept.
#include "mail/mailtext.h"

#include <algorithm>
#include <cstdint>

#include "base/strutil.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace tess {

namespace {

// Checks both length and content. The callers admit at most four digits, so toInt after it cannot
// overflow and its fallback of 0 is not reached.
bool digits(std::string_view s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen && std::all_of(s.begin(), s.end(), isDigit);
}

// Callers have checked digits() first.
int toInt(std::string_view s) { return parseInt<int>(s).value_or(0); }

// Returns 1 to 12, or 0 when no abbreviation matches in any letter case; both date parsers turn
// that 0 into nullopt.
int monthOf(std::string_view m) {
    for (int i = 1; i <= 12; i++)
        if (equalFoldASCII(m, monthAbbrev(i))) return i;
    return 0;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m has to be 1 to 12, since it indexes the table; makeTime tests the month before it calls this.
int monthDays(int y, int m) {
    static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFrom1970(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, so a leap day falls at the
    // end of the counted year and shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which keeps yoe within 0
    // to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    // Day of the year counted from 1 March. The -3 wraps as unsigned but the sum comes out right:
    // 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Check with 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + int64_t(doe) - 719468;
}

std::optional<Timestamp> makeTime(int y, int mo, int d, int h, int mi, int s, int offset) {
    // The month test comes first because monthDays indexes by it. Hours, minutes and seconds need
    // no lower bound, as they come from digits without a sign.
    if (mo < 1 || mo > 12 || d < 1 || d > monthDays(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    Timestamp t;
    // The clock time is the sender's, so the offset is taken off to reach UTC: 12:00 at +0700
    // (25200 s) is stored as 05:00 UTC, with the offset kept beside it.
    t.sec = daysFrom1970(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
    t.offset = offset;
    return t;
}

// "+hhmm" or "-hhmm" to seconds east of UTC.
std::optional<int> numericZone(std::string_view z) {
    // The size is tested first, so z[0] and the substrings below are in range.
    if (z.size() != 5 || (z[0] != '+' && z[0] != '-') || !digits(z.substr(1), 4, 4)) return std::nullopt;
    int hh = toInt(z.substr(1, 2)), mm = toInt(z.substr(3, 2));
    if (hh > 24 || mm > 60) return std::nullopt;
    // "-0330" gives 3 * 3600 + 30 * 60 = 12600, returned as -12600.
    int off = hh * 3600 + mm * 60;
    return z[0] == '-' ? -off : off;
}

// The obsolete zone names of RFC 5322 with their offsets; a military letter or any other name of
// letters is -0000 (UTC, the sender's zone unknown). Not letters: nothing.
std::optional<int> namedZone(std::string_view z) {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"ut", 0},          {"gmt", 0},         {"est", -5 * 3600}, {"edt", -4 * 3600}, {"cst", -6 * 3600},
        {"cdt", -5 * 3600}, {"mst", -7 * 3600}, {"mdt", -6 * 3600}, {"pst", -8 * 3600}, {"pdt", -7 * 3600},
    };
    // The empty string is refused by itself, because all_of is true for it.
    if (z.empty() || z.size() > 5 ||
        !std::all_of(z.begin(), z.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
        return std::nullopt;
    std::string lower = asciiLower(z);
    for (const auto& [name, offset] : kZones)
        if (lower == name) return offset;
    return 0;
}

// "hh:mm" or "hh:mm:ss" (hours in one or two digits).
bool clock(std::string_view t, int& h, int& m, int& s) {
    auto parts = split(t, ":");
    if (parts.size() != 2 && parts.size() != 3) return false;
    if (!digits(parts[0], 1, 2) || !digits(parts[1], 2, 2)) return false;
    // h and m may already be written when the seconds then fail, so the values count only if the
    // result is true.
    h = toInt(parts[0]);
    m = toInt(parts[1]);
    s = 0;
    if (parts.size() == 3) {
        if (!digits(parts[2], 2, 2)) return false;
        s = toInt(parts[2]);
    }
    return true;
}

}  // namespace

std::optional<Timestamp> mailDate(std::string_view field) {
    // Unfolds the field: the white space that starts a continuation line stays and still separates
    // the words.
    std::string s = replaceAll(field, "\r\n", "");
    if (s.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Comments (a zone name in parentheses, most often) go.
    std::string plain;
    int depth = 0;
    for (char c : s) {
        if (c == '(') depth++;
        // Standing between the two depth changes, this leaves out both parentheses along with what
        // they enclose, nested comments included.
        if (depth == 0) plain += c;
        if (c == ')' && depth > 0) depth--;
    }
    if (depth != 0) return std::nullopt;
    std::vector<std::string> tok;
    for (auto& w : split(foldSpace(trimASCII(plain)), " "))
        if (!w.empty()) tok.push_back(w);
    size_t i = 0;
    if (i < tok.size() && tok[i].size() >= 4 && tok[i].back() == ',')
        i++;  // "Mon,"
    else if (i < tok.size() && tok[i].size() == 3 && i + 1 < tok.size() && tok[i + 1] == ",")
        i += 2;
    // Exactly day, month, year, time and zone must remain. i is at most tok.size() here, so the
    // subtraction cannot wrap.
    if (tok.size() - i != 5) return std::nullopt;
    const std::string &day = tok[i], &mon = tok[i + 1], &year = tok[i + 2], &time = tok[i + 3], &zone = tok[i + 4];
    if (!digits(day, 1, 2)) return std::nullopt;
    int mo = monthOf(mon);
    if (!mo) return std::nullopt;
    int y;
    if (digits(year, 4, 4)) {
        y = toInt(year);
    } else if (digits(year, 2, 2)) {
        y = toInt(year);
        // Two-digit years pivot at 69: "69" is 1969 and "68" is 2068.
        y += y >= 69 ? 1900 : 2000;
    } else {
        return std::nullopt;
    }
    int h, m, sec;
    if (!clock(time, h, m, sec)) return std::nullopt;
    int offset = 0;
    if (auto z = numericZone(zone)) {
        offset = *z;
    } else if (auto named = namedZone(zone)) {
        offset = *named;
    } else {
        return std::nullopt;
    }
    return makeTime(y, mo, toInt(day), h, m, sec, offset);
}

// Stricter than mailDate: three words such as "5-Mar-2024 09:08:07 +0700", a four-digit year and a
// numeric zone, with no zone names.
std::optional<Timestamp> imapDate(std::string_view text) {
    auto tok = split(trimASCII(text), " ");
    if (tok.size() != 3) return std::nullopt;
    auto date = split(tok[0], "-");
    if (date.size() != 3 || !digits(date[0], 1, 2) || !digits(date[2], 4, 4)) return std::nullopt;
    int mo = monthOf(date[1]);
    if (!mo || date[1].size() != 3) return std::nullopt;
    int h, m, s;
    // Eight characters leave hh:mm:ss as the one form of clock that fits, so a one-digit hour or
    // missing seconds are refused here.
    if (!digits(tok[1].substr(0, 2), 2, 2) || tok[1].size() != 8 || !clock(tok[1], h, m, s)) return std::nullopt;
    auto z = numericZone(tok[2]);
    if (!z) return std::nullopt;
    return makeTime(toInt(date[2]), mo, toInt(date[0]), h, m, s, *z);
}

}  // namespace tess
