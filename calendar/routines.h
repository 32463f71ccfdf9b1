// AI routines: prompts the assistant carries out by itself on a schedule, each run an ordinary chat
// turn; and the clock phrases that help the planner set them up from free text.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/assistant_link.h"
#include "calendar/zone.h"
#include "shell/context.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/tasks.h"
#include "shell/timestamp.h"

namespace tess {

// ---- clock phrases ----

// A clock time written in the text, on the 24-hour clock. When ok is false the numbers are those the
// deciding form read (25 and 0 for "25:00"), not to be used.
struct ClockTime {
    int hour = 0, minute = 0;
    bool ok = false;
};
ClockTime clockTime(std::string_view text);

// The question asks for something repeated on a schedule.
bool asksForRoutine(std::string_view question);

// Compiled once; main touches them at start.
struct ClockTables {
    RE2 colon{R"((\d{1,2})[:.](\d{2})\s*(am|pm|a\.m\.|p\.m\.)?)"};
    RE2 leadingDigit{R"(^\d)"};
    RE2 amPm{R"((\d{1,2})\s*(am|pm)\b)"};
    RE2 smallHours{R"(ตี\s*(\d)(\s*ครึ่ง)?)"};
    RE2 evening{R"((\d)\s*ทุ่ม(\s*ครึ่ง)?)"};
    RE2 afternoon{R"(บ่าย\s*(\d)?\s*(โมง)?(\s*ครึ่ง)?)"};
    RE2 hour{R"((\d{1,2})\s*โมง\s*(เช้า|เย็น)?(\s*ครึ่ง)?)"};
    RE2 noon{R"(เที่ยง(\s*ครึ่ง)?)"};
};
const ClockTables& clockTables();

// ---- routines ----

struct Routine {
    std::string ID, Name, Prompt;
    std::string Schedule;  // "daily", "interval", "weekdays" or "manual"
    int EveryMinutes = 0;
    std::string DailyAt;  // "HH:MM"
    bool Enabled = false;
    std::string ChatID;
    std::optional<Timestamp> LastRun;
    std::optional<bool> LastOK;
    std::string LastResult;

    // The schedule in words, in the user's language.
    std::string When() const;
};

Json toJson(const Routine& r);
void readJson(JsonReader& r, Routine& out);

// Whether the timer should start the routine at now; local days and times in zone.
bool routineDue(const Timestamp& now, const Routine& r, const Zone& zone);

inline constexpr size_t kMaxRoutines = 50;
inline constexpr int kRoutineTurns = 40;  // a chat this full gets no more runs
// What a routine's turn is sent with: the planner reads it as "nobody is at the computer".
extern const std::string_view kScheduledRunHint;
// The refusal while another routine runs, in the user's language.
std::string routineBusyText();

class Routines {
public:
    struct Options {
        std::function<Timestamp()> now = [] { return Timestamp::now(); };
        std::chrono::milliseconds poll{300};
        std::chrono::minutes limit{15};
    };

    // Loads file; a missing or unreadable one gives no routines.
    Routines(AssistantLink* assistant, std::string file, Options options);
    // Stops the runs still going and waits for their tasks.
    ~Routines();
    Routines(const Routines&) = delete;
    Routines& operator=(const Routines&) = delete;

    std::vector<Routine> List() const;
    std::vector<std::string> Running() const;
    // Checks and stores the routine: a problem text ("" on success) and the routine as stored. A file
    // that cannot be written is a problem, and memory keeps what the file has.
    [[nodiscard]] std::pair<std::string, Routine> Upsert(Routine r);
    // "" once the file no longer has the routine, else the problem text (the list stays).
    [[nodiscard]] std::string Delete(const std::string& id);
    // Starts the first due routine on a task of its own when none is running.
    void Tick();
    // Runs the routine now (enabled or not): success and the report, the error or the refusal.
    std::pair<bool, std::string> Run(const Ctx& ctx, const std::string& id);
    // Run on a task of its own, under a context that only the store's end cancels.
    void Start(const std::string& id);

private:
    std::pair<bool, std::string> finish(const std::string& id, bool ok, const std::string& text);
    [[nodiscard]] Status saveLocked() const;

    AssistantLink* assistant_;
    std::string file_;
    Options opts_;
    StoreGuard guard_;  // set by the load only

    mutable std::mutex mu_;
    std::vector<Routine> items_;
    std::set<std::string> running_;

    Ctx root_;
    CancelFn cancelRoot_;
    TaskGroup tasks_;  // last: waited for before the fields above go
};

// The store on "routines.json" in the data folder.
std::unique_ptr<Routines> newRoutines(AssistantLink* assistant, Routines::Options options = {});

}  // namespace tess
