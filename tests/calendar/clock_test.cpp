// Clock times and repetition read out of English and Thai requests.
#include <gtest/gtest.h>

#include "calendar/routines.h"

namespace tess {
namespace {

struct ClockCase {
    const char* text;
    int hour, minute;
    bool ok;
};

TEST(ClockTime, EnglishAndThaiForms) {
    const ClockCase cases[] = {
        {"every day at 7.30 pm", 19, 30, true},
        {"at 12:15 am", 0, 15, true},
        {"12 pm", 12, 0, true},
        {"at 9:05 A.M.", 9, 5, true},
        {"at 11.45 p.m. please", 23, 45, true},
        {"8am", 8, 0, true},
        {"8 AM", 8, 0, true},
        {"12am", 0, 0, true},
        {"ตี 5 ครึ่ง", 5, 30, true},
        {"ตี2", 2, 0, true},
        {"2 ทุ่มครึ่ง", 20, 30, true},
        {"1 ทุ่ม", 19, 0, true},
        {"บ่ายโมงครึ่ง", 13, 30, true},
        {"บ่าย 2 โมง", 14, 0, true},
        {"บ่าย 3", 15, 0, true},
        {"5 โมงเย็น", 17, 0, true},
        {"10 โมงเช้า", 10, 0, true},
        {"8 โมง", 8, 0, true},
        {"9 โมงครึ่ง", 9, 30, true},
        {"เที่ยงครึ่ง", 12, 30, true},
        {"ตอนเที่ยง", 12, 0, true},
        // Midnight wins over noon, whatever else the text says.
        {"เที่ยงคืน 10:00", 0, 0, true},
        // The colon form decides first, also with a Thai form after it.
        {"ทุกวัน 07:15 หรือ 8 โมง", 7, 15, true},
        // "บ่าย" alone leaves the hour to the later forms.
        {"ช่วงบ่าย แล้วก็ 4 โมง", 4, 0, true},
        {"ช่วงบ่าย เที่ยง", 12, 0, true},
    };
    for (const auto& c : cases) {
        ClockTime t = clockTime(c.text);
        EXPECT_EQ(t.ok, c.ok) << c.text;
        EXPECT_EQ(std::make_pair(t.hour, t.minute), std::make_pair(c.hour, c.minute)) << c.text;
    }
}

// Thai morning hours count from 07:00: one o'clock in the morning is seven.
TEST(ClockTime, ThaiMorningHoursCountFromSeven) {
    const ClockCase cases[] = {
        {"1 โมงเช้า", 7, 0, true},   {"2 โมงเช้า", 8, 0, true},     {"5 โมงเช้า", 11, 0, true},
        {"6 โมงเช้า", 6, 0, true},   {"2 โมงเช้าครึ่ง", 8, 30, true}, {"ทุกเช้า 3 โมงเช้า", 9, 0, true},
        {"11 โมงเช้า", 11, 0, true},
    };
    for (const auto& c : cases) {
        ClockTime t = clockTime(c.text);
        EXPECT_TRUE(t.ok) << c.text;
        EXPECT_EQ(std::make_pair(t.hour, t.minute), std::make_pair(c.hour, c.minute)) << c.text;
    }
}

TEST(ClockTime, PassedOverAndInvalid) {
    const ClockCase cases[] = {
        // Dates, versions and times with seconds are not clock times.
        {"on 05.03.2026", 0, 0, false},
        {"at 10:30:15", 0, 0, false},
        {"version 1.2.30", 0, 0, false},
        {"on 12/10.30 maybe", 0, 0, false},
        {"room 123:45", 0, 0, false},
        // The first match left decides even when it is not a time: later forms are not tried.
        {"25:00", 25, 0, false},
        {"at 9:75 or 8am", 9, 75, false},
        {"8 amber", 0, 0, false},
        {"6 ทุ่ม", 24, 0, false},
        {"24 โมง", 24, 0, false},
        {"one time only", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const auto& c : cases) {
        ClockTime t = clockTime(c.text);
        EXPECT_FALSE(t.ok) << c.text;
        if (c.hour || c.minute) {
            EXPECT_EQ(std::make_pair(t.hour, t.minute), std::make_pair(c.hour, c.minute)) << c.text;
        }
    }
    // A passed-over match does not hide a later one.
    ClockTime later = clockTime("on 05.03.2026 at 9:40");
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(std::make_pair(later.hour, later.minute), std::make_pair(9, 40));
}

TEST(AsksForRoutine, Phrases) {
    const std::pair<const char*, bool> cases[] = {
        {"ทุกเช้า 8 โมง สรุปอีเมล", true},
        {"Every Morning send me the news", true},
        {"DAILY AT 9 check the sales", true},
        {"ช่วยเช็กทุก ๆ ชั่วโมง", true},
        {"ทำเป็นประจำนะ", true},
        {"each day", true},
        {"one time only", false},
        {"every other thing", false},
        {"daily report now", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(asksForRoutine(text), want) << text;
}

}  // namespace
}  // namespace tess
