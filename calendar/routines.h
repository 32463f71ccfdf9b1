// The routines. Until routines are built there are none and none runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/assistant_link.h"
#include "shell/settings.h"

namespace tess {

struct Routine {
    std::string ID, Name, Prompt;
    std::string Schedule = "daily";  // "daily", "interval", "weekdays" or "manual"
    int EveryMinutes = 60;
    std::string DailyAt = "08:00";
    bool Enabled = true;
    std::string ChatID;

    // The schedule in words, in the user's language.
    std::string When() const {
        if (Schedule == "interval")
            return L("every " + std::to_string(EveryMinutes) + " min", "ทุก " + std::to_string(EveryMinutes) + " นาที");
        if (Schedule == "weekdays") return L("Mon–Fri " + DailyAt, "จ.–ศ. " + DailyAt);
        if (Schedule == "manual") return L("Manual", "กดเอง");
        return L("daily " + DailyAt, "ทุกวัน " + DailyAt);
    }
};

// A clock time written in the text, on the 24-hour clock.
struct ClockTime {
    int hour = 0, minute = 0;
    bool ok = false;
};
inline ClockTime clockTime(std::string_view) { return {}; }

// The question asks for something repeated on a schedule.
inline bool asksForRoutine(std::string_view) { return false; }

class Routines {
public:
    explicit Routines(AssistantLink* assistant) : assistant_(assistant) {}
    void Tick() {}
    std::vector<std::string> Running() const { return {}; }
    // Checks and stores the routine: a problem text ("" on success) and the routine as stored.
    std::pair<std::string, Routine> Upsert(Routine r) {
        return {L("Routines are not available in this version yet.", "ยังตั้งงานประจำในรุ่นนี้ไม่ได้"), std::move(r)};
    }

private:
    [[maybe_unused]] AssistantLink* assistant_;
};

inline std::unique_ptr<Routines> newRoutines(AssistantLink* assistant) { return std::make_unique<Routines>(assistant); }

}  // namespace tess
