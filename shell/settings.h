// The user's settings: one process-wide value under a read-write lock, saved in "settings.json".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tess {

struct Settings {
    std::string Lang = "th";
    std::string AssistantModel = "auto";
    bool AskUsesWeb = true;
    bool AILearns = true;
    bool AIAutonomy = false;
    bool AutoUpdate = true;
    std::string OllamaURL;
    bool BriefingOn = false;
    std::string BriefingAt;
    std::string BriefingLast;
    bool AutoRecord = false;
    bool AutoJoin = false;
    bool operator==(const Settings&) const = default;
};

Json toJson(const Settings& s);
void readJson(JsonReader& r, Settings& s);

std::string settingsPath();
// Reads "settings.json" over the defaults; the file is not written back.
void loadSettings();
Settings getSettings();
// Runs change under the write lock, keeps "lang" to "en" or "th", saves, gives the new value.
// change must not call getSettings, L or updateSettings. For the program's own changes: a failed save
// keeps the change in memory, and the next change writes the whole record again.
Settings updateSettings(const std::function<void(Settings&)>& change);
// The same for a change the user asked for: a failed save puts the old value back and gives the
// user's sentence, so nothing shows that a restart would undo.
[[nodiscard]] Result<Settings> changeSettings(const std::function<void(Settings&)>& change);
// Back to the defaults, for tests.
void resetSettingsForTest();

// The English text when "lang" is "en", else the Thai text.
std::string L(std::string_view en, std::string_view th);

// https with any host, or http to 127.0.0.1 or localhost (with or without a port).
bool loopbackOrHTTPS(std::string_view scheme, std::string_view host);

}  // namespace tess
