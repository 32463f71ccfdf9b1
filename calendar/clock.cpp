// Clock times and repetition read out of English and Thai free text.
#include <array>

#include "base/startup.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "calendar/routines.h"

namespace tess {

namespace {

using Piece = re2::StringPiece;

constexpr std::array<std::string_view, 17> kRepeatPhrases = {
    "ทุกวัน",       "ทุกเช้า",      "ทุกเย็น",    "ทุกคืน",      "ทุกชั่วโมง",       "ทุกสัปดาห์",
    "ทุกๆ",        "ทุก ๆ",       "เป็นประจำ", "every day", "every morning", "every evening",
    "every hour", "every week", "each day", "daily at",  "each morning"};

// One or two ASCII digits, as the patterns capture them.
int number(Piece s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

bool present(Piece group) { return !group.empty(); }

// The first match of re in s with n groups (group 0 is the whole match).
template <size_t N>
bool firstMatch(const RE2& re, std::string_view s, std::array<Piece, N>& g) {
    return re.Match(Piece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, g.data(), int(N));
}

}  // namespace

const ClockTables& clockTables() {
    static const ClockTables* t = [] {
        auto* p = new ClockTables;
        for (const RE2* re :
             {&p->colon, &p->leadingDigit, &p->amPm, &p->smallHours, &p->evening, &p->afternoon, &p->hour, &p->noon})
            mustCompile(*re);
        return p;
    }();
    return *t;
}

bool asksForRoutine(std::string_view question) {
    std::string q = lowerSimple(question);
    for (auto p : kRepeatPhrases)
        if (q.find(p) != std::string::npos) return true;
    return false;
}

ClockTime clockTime(std::string_view text) {
    const ClockTables& t = clockTables();
    std::string s = lowerSimple(text);
    std::string_view sv = s;
    Piece in(s.data(), s.size());
    auto half = [](Piece g) { return present(g) ? 30 : 0; };

    if (sv.find("เที่ยงคืน") != std::string_view::npos) return {0, 0, true};

    // Hours and minutes: a match inside a longer number, a date, a version or a time with seconds
    // is passed over; the first one left decides, valid or not.
    size_t pos = 0;
    std::array<Piece, 4> g;
    while (pos <= sv.size() && t.colon.Match(in, pos, sv.size(), RE2::UNANCHORED, g.data(), int(g.size()))) {
        size_t start = size_t(g[0].data() - sv.data());
        size_t afterMinutes = size_t(g[2].data() - sv.data()) + g[2].size();
        pos = start + g[0].size();
        if (start > 0) {
            char before = sv[start - 1];
            if (isDigit(before) || before == ':' || before == '.' || before == '/') continue;
        }
        std::string_view rest = sv.substr(afterMinutes);
        if (RE2::PartialMatch(Piece(rest.data(), rest.size()), t.leadingDigit)) continue;
        if (rest.size() >= 2 && (rest[0] == ':' || rest[0] == '.' || rest[0] == '/') && isDigit(rest[1])) continue;
        ClockTime c{number(g[1]), number(g[2]), false};
        if (present(g[3])) {
            if (g[3][0] == 'p' && c.hour < 12) c.hour += 12;
            if (g[3][0] == 'a' && c.hour == 12) c.hour = 0;
        }
        c.ok = c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59;
        return c;
    }

    if (std::array<Piece, 3> m; firstMatch(t.amPm, sv, m)) {
        ClockTime c{number(m[1]), 0, false};
        if (m[2] == "pm" && c.hour < 12) c.hour += 12;
        if (m[2] == "am" && c.hour == 12) c.hour = 0;
        c.ok = c.hour <= 23;
        return c;
    }
    if (std::array<Piece, 3> m; firstMatch(t.smallHours, sv, m)) return {number(m[1]), half(m[2]), true};
    if (std::array<Piece, 3> m; firstMatch(t.evening, sv, m)) {
        int h = number(m[1]) + 18;
        return {h, half(m[2]), h <= 23};
    }
    if (std::array<Piece, 4> m; firstMatch(t.afternoon, sv, m)) {
        // "บ่าย" alone says nothing about the hour: the later forms decide.
        if (present(m[1]) || present(m[2])) {
            int h = present(m[1]) ? number(m[1]) + 12 : 13;
            return {h, half(m[3]), h <= 23};
        }
    }
    if (std::array<Piece, 4> m; firstMatch(t.hour, sv, m)) {
        int h = number(m[1]);
        if (m[2] == "เย็น" && h < 12) h += 12;
        // Thai morning hours are counted from 07:00: "2 โมงเช้า" is eight o'clock.
        if (m[2] == "เช้า" && h >= 1 && h <= 5) h += 6;
        return {h, half(m[3]), h <= 23};
    }
    if (std::array<Piece, 2> m; firstMatch(t.noon, sv, m)) return {12, half(m[1]), true};
    return {};
}

}  // namespace tess
