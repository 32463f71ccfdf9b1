// The state object the window polls. A map: keys in sorted order.
#include <cstdio>
#include <ctime>

#include "shell/app.h"
#include "shell/buildinfo.h"
#include "shell/paths.h"
#include "shell/settings.h"

namespace tess {

namespace {

// Seconds since the epoch of an RFC 3339 date-time ("Z" or a numeric offset, an optional fraction);
// nothing when the text is not one.
std::optional<long long> epochSeconds(const std::string& s) {
    int y, mo, d, h, mi, sec, n = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
        return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    }
    long long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        i++;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    return static_cast<long long>(timegm(&tm)) - offset;
}

}  // namespace

Json App::state(const Ctx& ctx) {
    auto settings = getSettings();
    auto clinicView = clinic->View();
    auto status = ollamaCached(ctx);
    auto update = updater->View();
    auto docs = docsDir();
    auto l = links();
    Json j = Json::object();
    j["brand"] = "Tessarine AI";
    j["build"] = std::string(appBuild);
    j["clinic"] = toJson(clinicView);
    j["default_model"] = "gemma4:e4b";
    j["docs_dir"] = docs;
    j["links"] = std::move(l);
    j["ollama"] = toJson(status);
    j["platform"] = "windows";
    j["settings"] = toJson(settings);
    j["update"] = toJson(update);
    j["version"] = std::string(appVersion);
    return j;
}

std::optional<NextMeeting> App::nextMeeting() {
    std::lock_guard lk(nextMu);
    // A meeting leaves the state the moment it ends, even between look-aheads.
    if (next) {
        auto end = epochSeconds(next->End);
        if (end && *end < static_cast<long long>(std::time(nullptr))) next.reset();
    }
    return next;
}

Json App::links() {
    std::call_once(browserOnce, [this] { browserAvailable = !browserExecutable().empty(); });
    auto task = pilot->View();
    auto recording = meetings->Recording();
    auto calendarCount = calendars->Links().size();
    auto mailCount = mail->Accounts().size();
    auto driveView = drive->View();
    auto nm = nextMeeting();
    auto running = routines->Running();
    Json j = Json::object();
    j["browser"] = Json{{"ask", task.Ask}, {"available", browserAvailable}, {"busy", task.Running}, {"goal", task.Goal}};
    j["calendar"] = calendarCount;
    j["drive"] = toJson(driveView);
    j["mail"] = mailCount;
    if (nm) {
        Json m = Json::object();
        m["id"] = nm->ID;
        m["title"] = nm->Title;
        m["start"] = nm->Start;
        m["end"] = nm->End;
        m["link"] = nm->Link;
        j["next_meeting"] = std::move(m);
    } else {
        j["next_meeting"] = nullptr;
    }
    j["recording"] = recording;
    // An empty list stays a list, never null.
    j["routines_running"] = Json::array();
    for (auto& id : running) j["routines_running"].push_back(id);
    return j;
}

}  // namespace tess
