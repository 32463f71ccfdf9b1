// The state object the window polls. A map: keys in sorted order.

#include <cstring>

#include "calendar/zone.h"
#include "shell/app.h"
#include "shell/buildinfo.h"
#include "shell/paths.h"
#include "shell/settings.h"

namespace tess {

// Wall-clock seconds on the App's injectable clock: a test that moves App::now moves this too.
int64_t appWallSeconds(App& app) {
    auto shift = std::chrono::duration_cast<std::chrono::seconds>(app.now() - SteadyClock::now());
    return Timestamp::now().sec + shift.count();
}

Timestamp appWallTime(App& app) {
    auto shift = std::chrono::duration_cast<std::chrono::nanoseconds>(app.now() - SteadyClock::now());
    Timestamp t = Timestamp::now();
    int64_t ns = t.sec * 1'000'000'000 + t.nsec + shift.count();
    int64_t sec = floorDiv64(ns, 1'000'000'000);
    return Timestamp::local(sec, int32_t(ns - sec * 1'000'000'000));
}

namespace {

// Equal in every byte the encoder writes for them: the types too (1 and 1.0 are equal numbers but not
// equal text), and doubles by their bits (0.0 and -0.0).
bool sameJson(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !sameJson(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (!sameJson(*x, *y)) return false;
        return true;
    }
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

}  // namespace

std::shared_ptr<const App::StateReply> App::stateReply(const Ctx& ctx) {
    Json now = state(ctx);
    std::shared_ptr<const StateReply> last;
    {
        std::lock_guard lk(stateMu);
        last = lastState;
    }
    if (last && sameJson(last->value, now)) return last;
    auto text = encodeJSON(now) + "\n";
    auto fresh = std::make_shared<const StateReply>(StateReply{std::move(now), std::move(text)});
    std::lock_guard lk(stateMu);
    lastState = fresh;
    return fresh;
}

std::string App::stateDocsDir() {
    auto dir = docsDirName();
    auto t = now();
    {
        std::lock_guard lk(docsMu);
        if (dir == docsLooked && t < docsNextLook) return dir;
        docsLooked = dir;
        docsNextLook = t + std::chrono::seconds(1);
    }
    makeDirs(dir, 0755);
    return dir;
}

Json App::state(const Ctx& ctx) {
    auto settings = getSettings();
    auto clinicView = clinic->View();
    auto status = ollamaCached(ctx);
    auto update = updater->View();
    auto docs = stateDocsDir();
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
    int64_t t = appWallSeconds(*this);
    std::lock_guard lk(nextMu);
    // A meeting leaves the state the moment it ends, even between look-aheads.
    std::erase_if(next, [t](const NextMeeting& m) { return t > m.endSec; });
    return pickNextMeeting(next, t);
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
    // Field by field: an initializer list builds every pair as an array first, on every poll.
    Json browser = Json::object();
    browser["ask"] = task.Ask;
    browser["available"] = browserAvailable;
    browser["busy"] = task.Running;
    browser["goal"] = task.Goal;
    j["browser"] = std::move(browser);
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
