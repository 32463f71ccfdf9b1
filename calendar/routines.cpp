// The routines store on "routines.json", its due rule and its runs through the chat store.
#include "calendar/routines.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/startup.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

// Keeps a list of saved prompts in a JSON file and runs them as chat turns, on request or when
// their time comes. Tick picks the first due item and hands it to Start, which calls Run on a
// background task; Run sends the prompt through the assistant link, polls until the chat stops and
// passes the outcome to finish. The list and the set of running ids share one mutex, which is free
// while the assistant works, so edits go on during a run. One id in that set blocks every other
// run, so each way out of Run after the id goes in must pass through finish.
const std::string_view kScheduledRunHint =
    "SCHEDULED RUN. The user set this up earlier and is not at the computer, so there is nobody to ask: do the whole "
    "job once, now, with the tools, then report what was done and what could not be done. Name every file you "
    "saved. The app repeats it on schedule by itself: ignore the words in the request about when or how often "
    "(ทุกเช้า, every day at 8…), do not call schedule_task, and in the report say nothing about scheduling, "
    "reminders or the calendar — the schedule is already working.";

namespace {

constexpr size_t kNameChars = 60;
constexpr size_t kResultChars = 6000;

bool knownSchedule(std::string_view s) { return s == "daily" || s == "interval" || s == "weekdays" || s == "manual"; }

// The hour and minute of a "H:MM" or "HH:MM" text; nothing when it is not one.
std::optional<std::pair<int, int>> hhmm(std::string_view s) {
    int h = 0, m = 0;
    if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), shellTables().clock, &h, &m)) return std::nullopt;
    return std::pair{h, m};
}

// Nanoseconds since 1970 in 64 signed bits hold dates up to the year 2262.
int64_t nanos(const Timestamp& t) { return t.sec * 1'000'000'000 + t.nsec; }

std::string routineNotSavedText() {
    return L("The routine could not be saved on this computer.", "บันทึกงานประจำลงในเครื่องนี้ไม่ได้");
}

}  // namespace

std::string routineBusyText() {
    return L("Another routine is running. Try again when it has finished.",
             "มีงานประจำอื่นกำลังทำงานอยู่ รอให้เสร็จก่อนแล้วลองอีกครั้ง");
}

std::string Routine::When() const {
    if (Schedule == "daily") return L("daily " + DailyAt, "ทุกวัน " + DailyAt);
    if (Schedule == "interval")
        return L("every " + std::to_string(EveryMinutes) + " min", "ทุก " + std::to_string(EveryMinutes) + " นาที");
    if (Schedule == "weekdays") return L("Mon–Fri " + DailyAt, "จ.–ศ. " + DailyAt);
    return L("Manual", "กดเอง");
}

Json toJson(const Routine& r) {
    Json j = Json::object();
    j["id"] = r.ID;
    j["name"] = r.Name;
    j["prompt"] = r.Prompt;
    j["schedule"] = r.Schedule;
    j["every_minutes"] = r.EveryMinutes;
    j["daily_at"] = r.DailyAt;
    j["enabled"] = r.Enabled;
    if (!r.ChatID.empty()) j["chat_id"] = r.ChatID;
    if (r.LastRun) j["last_run"] = formatRFC3339(*r.LastRun);
    // Tests that an outcome is held, not what it is: a failed run writes false, a routine that
    // never ran writes no key.
    if (r.LastOK) j["last_ok"] = *r.LastOK;
    if (!r.LastResult.empty()) j["last_result"] = r.LastResult;
    return j;
}

void readJson(JsonReader& r, Routine& out) {
    std::string lastRun;
    r.str("id", out.ID).str("name", out.Name).str("prompt", out.Prompt).str("schedule", out.Schedule);
    r.integer("every_minutes", out.EveryMinutes).str("daily_at", out.DailyAt).boolean("enabled", out.Enabled);
    r.str("chat_id", out.ChatID).str("last_run", lastRun).str("last_result", out.LastResult);
    // Three states are kept: a missing or null value leaves the outcome unset, a boolean sets it,
    // and anything else is reported as a mismatch.
    if (const Json* v = r.get("last_ok")) {
        if (v->is_boolean())
            out.LastOK = v->get<bool>();
        else if (!v->is_null())
            r.mismatch();
    }
    if (!lastRun.empty()) {
        if (auto t = parseRFC3339(lastRun))
            out.LastRun = *t;
        else
            r.mismatch();
    }
}

bool routineDue(const Timestamp& now, const Routine& r, const Zone& zone) {
    if (!r.Enabled) return false;
    if (r.Schedule == "interval") {
        if (!r.LastRun) return true;
        // Upsert's limits are not applied to items loaded from the file, so the five-minute floor
        // is repeated here. LastRun is the time a run ended: with 30 minutes, a run that ended at
        // 9:10 makes the next one due at 9:40.
        int64_t every = std::max(r.EveryMinutes, 5);
        return nanos(now) - nanos(*r.LastRun) >= every * 60 * 1'000'000'000;
    }
    if (r.Schedule != "daily" && r.Schedule != "weekdays") return false;
    CivilTime today = civilIn(zone, now.sec);
    if (r.Schedule == "weekdays") {
        int wd = weekdayOfDays(daysFromCivil(today.year, today.month, today.day));
        // Weekday 0 is Sunday and 6 is Saturday, judged by the date in the given zone.
        if (wd == 0 || wd == 6) return false;
    }
    auto at = hhmm(r.DailyAt);
    if (!at) return false;
    // Only today's mark counts. With 08:00 and a last run yesterday, a first check at 10:00 still
    // finds the routine due, while a day missed altogether is not made up. A run that ended at
    // 07:30 does not stand in for the 08:00 one; one that ended at 08:01 does, whenever it began.
    Timestamp mark{zone.instant(localSeconds(today.year, today.month, today.day, at->first, at->second)), 0, 0};
    if (now < mark) return false;
    return !r.LastRun || *r.LastRun < mark;
}

// ---- the store ----

Routines::Routines(AssistantLink* assistant, std::string file, Options options)
    : assistant_(assistant),
      file_(std::move(file)),
      opts_(std::move(options)) {
    std::tie(root_, cancelRoot_) = Context::withCancel(Context::background());
    Json j;
    if (loadStoreFile(file_, j, StoreTop::Array, StoreFile::Plain, guard_)) {
        for (const auto& e : j) {
            if (!e.is_object()) continue;
            Routine r;
            JsonReader rd(e);
            readJson(rd, r);
            items_.push_back(std::move(r));
        }
    }
}

// Cancelling comes first so that a run in its polling loop stops early; waiting alone could last
// until the run's own limit. The wait must end before the members go, because the tasks use them.
Routines::~Routines() {
    cancelRoot_();
    tasks_.wait();
}

// The caller holds mu_. The whole list is written each time, and a refusal from the guard returns
// before the file is touched.
Status Routines::saveLocked() const {
    if (auto kept = guard_.check(); !kept) return kept;
    Json j = Json::array();
    for (const auto& r : items_) j.push_back(toJson(r));
    return saveJSON(file_, j);
}

std::vector<Routine> Routines::List() const {
    std::lock_guard lk(mu_);
    return items_;
}

std::vector<std::string> Routines::Running() const {
    std::lock_guard lk(mu_);
    return {running_.begin(), running_.end()};
}

// The returned text is empty on success, otherwise the message to show. An id that matches no
// stored routine is treated as a new routine and gets a fresh id.
std::pair<std::string, Routine> Routines::Upsert(Routine r) {
    r.Name = cutRunes(trimSpace(r.Name), kNameChars);
    r.Prompt = std::string(trimSpace(r.Prompt));
    size_t promptChars = runeCount(r.Prompt);
    if (promptChars < 4)
        return {L("Write what the assistant should do each time.", "เขียนว่าจะให้ผู้ช่วยทำอะไรในแต่ละครั้ง"), r};
    if (promptChars > 4000)
        return {L("The instruction is too long (4,000 characters at most).", "คำสั่งยาวเกินไป (ไม่เกิน 4,000 ตัวอักษร)"), r};
    if (!knownSchedule(r.Schedule)) r.Schedule = "daily";
    r.EveryMinutes = std::clamp(r.EveryMinutes, 5, 1440);
    // Stored times have two-digit hours, so "7:05" becomes "07:05"; an unreadable time becomes
    // 08:00 whatever the schedule.
    if (auto at = hhmm(trimSpace(r.DailyAt))) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d:%02d", at->first, at->second);
        r.DailyAt = buf;
    } else {
        r.DailyAt = "08:00";
    }
    std::string full = L("There are already 50 routines. Delete one first.", "มีงานประจำครบ 50 งานแล้ว ลบงานเดิมก่อน");
    std::string notSaved = guard_.failedText(routineNotSavedText());

    std::lock_guard lk(mu_);
    if (!r.ID.empty()) {
        for (auto& stored : items_) {
            if (stored.ID != r.ID) continue;
            // The run history belongs to the store: an edit keeps the stored values and ignores
            // those the caller sent.
            r.ChatID = stored.ChatID;
            r.LastRun = stored.LastRun;
            r.LastOK = stored.LastOK;
            r.LastResult = stored.LastResult;
            // The old entry is held until the save succeeds, so a failed write leaves the list in
            // memory as it was.
            Routine old = std::exchange(stored, r);
            if (!saveLocked()) {
                stored = std::move(old);
                return {notSaved, r};
            }
            return {"", r};
        }
    }
    // Tested after the edit path, so a full list can still be edited.
    if (items_.size() >= kMaxRoutines) return {full, r};
    r.ID = newID();
    r.ChatID.clear();
    r.LastRun.reset();
    r.LastOK.reset();
    r.LastResult.clear();
    items_.push_back(r);
    if (!saveLocked()) {
        items_.pop_back();
        return {notSaved, r};
    }
    return {"", r};
}

// An unknown id is no error: the unchanged list is saved and the result is empty. Deleting a
// routine in mid-run does not stop it; finish then finds no entry to record the result in.
std::string Routines::Delete(const std::string& id) {
    std::string notSaved = guard_.failedText(routineNotSavedText());
    std::lock_guard lk(mu_);
    // A full copy restores the item at its old position if the save fails, and the order matters
    // because Tick takes the first due item.
    auto before = items_;
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Routine& r) { return r.ID == id; });
    if (it != items_.end()) items_.erase(it);
    if (!saveLocked()) {
        items_ = std::move(before);
        return notSaved;
    }
    return "";
}

void Routines::Tick() {
    Timestamp now = opts_.now();
    Zone zone = localZone();
    std::string due;
    {
        std::lock_guard lk(mu_);
        if (!running_.empty()) return;
        for (const auto& r : items_) {
            if (routineDue(now, r, zone)) {
                due = r.ID;
                break;
            }
        }
    }
    // Called after the lock is released. Another run may begin before the task gets going, so Run
    // tests the running set again under the lock.
    if (!due.empty()) Start(due);
}

void Routines::Start(const std::string& id) {
    tasks_.start([this, id] { Run(root_, id); });
}

// Blocks until the chat ends or is stopped. An unknown id or a busy store returns before the mark
// is set, so neither is recorded as a run.
std::pair<bool, std::string> Routines::Run(const Ctx& ctx, const std::string& id) {
    Routine r;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(items_.begin(), items_.end(), [&](const Routine& x) { return x.ID == id; });
        if (it == items_.end()) return {false, "not found"};
        if (!running_.empty()) return {false, routineBusyText()};
        // A copy, because the list may change once the lock is released.
        r = *it;
        running_.insert(id);
    }
    try {
        std::string chat;
        if (!r.ChatID.empty()) {
            auto g = assistant_->glance(r.ChatID);
            // The last chat is reused while it has fewer than kRoutineTurns turns. A full chat, or
            // one that glance cannot find, leaves this empty and the id send returns is taken
            // instead.
            if (g && g->turns < size_t(kRoutineTurns)) chat = r.ChatID;
        }
        auto sent = assistant_->send(r.Prompt, chat, std::string(kScheduledRunHint));
        if (!sent) return finish(id, false, sent.error().text);
        if (chat.empty()) {
            chat = *sent;
            std::string label = r.Name.empty() ? cutRunes(r.Prompt, 40) : r.Name;
            assistant_->rename(chat, L("Routine · ", "งานประจำ · ") + label);
            std::lock_guard lk(mu_);
            // Looked up again by id, since the routine may have been edited or deleted during the
            // send.
            for (auto& stored : items_)
                if (stored.ID == id) stored.ChatID = chat;
            // Kept in memory when the disk refuses; the run's result writes the whole list again.
            (void)saveLocked();
        }

        Timestamp deadline = opts_.now();
        deadline.sec += std::chrono::duration_cast<std::chrono::seconds>(opts_.limit).count();
        while (assistant_->isRunning(chat)) {
            if (opts_.now() > deadline || ctx->done()) {
                assistant_->stop(chat);
                int minutes = int(opts_.limit.count());
                return finish(id, false,
                              L("Stopped: it was still working after " + std::to_string(minutes) + " minutes.",
                                "หยุดงาน: ทำเกิน " + std::to_string(minutes) + " นาทีแล้วยังไม่เสร็จ"));
            }
            ctx->waitFor(opts_.poll);
        }

        auto g = assistant_->glance(chat);
        if (!g || g->turns == 0) return finish(id, false, L("No result.", "ไม่มีผลลัพธ์"));
        std::string report(trimSpace(g->answer));
        // Saved files alone make the report non-empty, so a run with no answer text but with files
        // counts as a success unless the chat has an error.
        if (!g->files.empty()) report += "\n\n" + L("Files: ", "ไฟล์: ") + join(g->files, ", ");
        // An error fails the run even when there is an answer; the partial report is kept ahead of
        // the error text.
        if (!g->error.empty()) return finish(id, false, std::string(trimSpace(report + "\n\n" + g->error)));
        if (!report.empty()) return finish(id, true, report);
        return finish(id, false, L("The AI model did not answer.", "โมเดล AI ไม่ได้ตอบกลับ"));
    } catch (...) {
        // The mark must go whatever happens, or no routine would run again until a restart.
        return finish(id, false, L("The AI model did not answer.", "โมเดล AI ไม่ได้ตอบกลับ"));
    }
}

std::pair<bool, std::string> Routines::finish(const std::string& id, bool ok, const std::string& text) {
    Timestamp now = opts_.now();
    std::lock_guard lk(mu_);
    running_.erase(id);
    for (auto& r : items_) {
        if (r.ID != id) continue;
        // Failures set the time too, so a failed daily run is not tried again until the next day's
        // mark, and an interval starts afresh.
        r.LastRun = now;
        r.LastOK = ok;
        // Only the stored copy is cut; the caller gets the whole text.
        r.LastResult = cutRunes(text, kResultChars);
    }
    // A run is no change the user made: a failed write keeps the result in memory, and the next
    // change writes the whole list again.
    (void)saveLocked();
    return {ok, text};
}

std::unique_ptr<Routines> newRoutines(AssistantLink* assistant, Routines::Options options) {
    return std::make_unique<Routines>(assistant, joinPath(dataDir(), "routines.json"), std::move(options));
}

}  // namespace tess
