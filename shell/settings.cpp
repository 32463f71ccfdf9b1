/*
 * Holds one Settings value for the whole process and moves it between memory and a JSON file.
 * Readers copy the value out under a shared lock, while loads, changes and resets take the lock
 * exclusively. A change keeps that lock across its disk write, so saves reach the file in the
 * order the changes were made. The load fills the store guard and a save consults it, so
 * loadSettings belongs before the first change.
 */
#include "shell/settings.h"

#include <mutex>
#include <shared_mutex>

#include "shell/paths.h"

namespace tess {

namespace {

std::shared_mutex& lock() {
    static auto* mu = new std::shared_mutex();  // outlives every thread
    return *mu;
}
Settings& current() {
    static auto* s = new Settings();
    return *s;
}
// Under the lock, as the value is.
StoreGuard& guard() {
    static auto* g = new StoreGuard();
    return *g;
}

void normalise(Settings& s) {
    // Anything but the exact text "en" ends as "th", so "EN" and an empty string do too.
    if (s.Lang != "en") s.Lang = "th";
}

}  // namespace

Json toJson(const Settings& s) {
    Json j = Json::object();
    j["lang"] = s.Lang;
    j["assistant_model"] = s.AssistantModel;
    j["ask_uses_web"] = s.AskUsesWeb;
    j["ai_learns"] = s.AILearns;
    j["ai_autonomy"] = s.AIAutonomy;
    j["auto_update"] = s.AutoUpdate;
    j["ollama_url"] = s.OllamaURL;
    j["briefing_on"] = s.BriefingOn;
    j["briefing_at"] = s.BriefingAt;
    j["briefing_last"] = s.BriefingLast;
    j["auto_record"] = s.AutoRecord;
    j["auto_join"] = s.AutoJoin;
    return j;
}

void readJson(JsonReader& r, Settings& s) {
    r.str("lang", s.Lang)
        .str("assistant_model", s.AssistantModel)
        .boolean("ask_uses_web", s.AskUsesWeb)
        .boolean("ai_learns", s.AILearns)
        .boolean("ai_autonomy", s.AIAutonomy)
        .boolean("auto_update", s.AutoUpdate)
        .str("ollama_url", s.OllamaURL)
        .boolean("briefing_on", s.BriefingOn)
        .str("briefing_at", s.BriefingAt)
        .str("briefing_last", s.BriefingLast)
        .boolean("auto_record", s.AutoRecord)
        .boolean("auto_join", s.AutoJoin);
}

std::string settingsPath() { return joinPath(dataDir(), "settings.json"); }

void loadSettings() {
    auto path = settingsPath();
    std::unique_lock lk(lock());
    // Decoding starts from fresh defaults, not from the value in use, so a key missing from the
    // file goes back to its default.
    Settings s;
    if (Json j; loadStoreFile(path, j, StoreTop::Object, StoreFile::Plain, guard())) {
        JsonReader r(j);
        readJson(r, s);  // a type mismatch keeps what decoded before it
    }
    normalise(s);
    if (s.AssistantModel.empty()) s.AssistantModel = "auto";
    current() = s;
}

Settings getSettings() {
    std::shared_lock lk(lock());
    return current();
}

namespace {

// notSaved is the failed save's text, picked before the lock is taken (L takes it too).
Status applyAndSave(const std::function<void(Settings&)>& change, bool undoFailed, const std::string& notSaved,
                    Settings& out) {
    auto path = settingsPath();
    std::unique_lock lk(lock());
    // The copy serves both the undo below and the language of the guard's message.
    Settings before = current();
    // change works on the live value while this thread holds the lock exclusively; taking the same
    // lock again inside it would hang or worse.
    change(current());
    normalise(current());
    // A file the load could neither read nor set aside is never replaced; the sentence is in the
    // language notSaved was picked in.
    Status saved = guard().check(before.Lang);
    if (saved && !saveJSON(path, current())) saved = fail(notSaved);
    if (!saved && undoFailed) current() = std::move(before);
    // Copied before the lock is released, so the caller gets the result of its own change and not
    // of a later one.
    out = current();
    return saved;
}

}  // namespace

Settings updateSettings(const std::function<void(Settings&)>& change) {
    Settings out;
    (void)applyAndSave(change, false, "", out);  // kept in memory; the whole record goes with the next save
    return out;
}

Result<Settings> changeSettings(const std::function<void(Settings&)>& change) {
    Settings out;
    auto saved = applyAndSave(change, true,
                              L("The setting could not be saved on this computer.", "บันทึกการตั้งค่าลงเครื่องนี้ไม่ได้"), out);
    if (!saved) return fail(saved.error());
    return out;
}

void resetSettingsForTest() {
    std::unique_lock lk(lock());
    current() = Settings{};
    guard() = StoreGuard{};
}

std::string L(std::string_view en, std::string_view th) {
    std::shared_lock lk(lock());
    return std::string(current().Lang == "en" ? en : th);
}

bool loopbackOrHTTPS(std::string_view scheme, std::string_view host) {
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
        host = host.substr(0, colon);
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace tess
