// The state object the window polls. A map: keys in sorted order.

#include "base/buildinfo.h"
#include "calendar/zone.h"
#include "os/paths.h"
#include "shell/app.h"
#include "shell/settings.h"

namespace tess {

// Wall-clock seconds on the App's injectable clock: a test that moves App::now moves this too.
int64_t appWallSeconds(App& app) {
    // The cast drops fractions toward zero, so the tiny gap between the two clock reads counts as
    // 0, while a clock moved 60 seconds ahead adds 60.
    auto shift = std::chrono::duration_cast<std::chrono::seconds>(app.now() - SteadyClock::now());
    return Timestamp::now().sec + shift.count();
}

Timestamp appWallTime(App& app) {
    auto shift = std::chrono::duration_cast<std::chrono::nanoseconds>(app.now() - SteadyClock::now());
    Timestamp t = Timestamp::now();
    int64_t ns = t.sec * 1'000'000'000 + t.nsec + shift.count();
    // Floor division keeps the nanosecond part between 0 and 999,999,999 even before 1970: ns = -1
    // gives sec = -1 and a remainder of 999,999,999.
    int64_t sec = floorDiv64(ns, 1'000'000'000);
    return Timestamp::local(sec, int32_t(ns - sec * 1'000'000'000));
}

// Gathers the inputs on each call but encodes them only when they differ from those of the last
// reply. The encoding runs outside stateMu, so two callers may both build a reply; the later one
// is kept, and the other stays valid for its holder through the shared pointer.
std::shared_ptr<const App::StateReply> App::stateReply(const Ctx& ctx) {
    auto in = stateInputs(ctx);
    std::shared_ptr<const StateReply> last;
    {
        std::lock_guard lk(stateMu);
        last = lastState;
    }
    if (last && last->inputs == in) return last;
    auto text = encodeJSON(stateJson(in)) + "\n";
    auto fresh = std::make_shared<const StateReply>(StateReply{std::move(in), std::move(text)});
    std::lock_guard lk(stateMu);
    lastState = fresh;
    return fresh;
}

std::string App::stateDocsDir() {
    auto dir = docsDirName();
    auto t = now();
    {
        std::lock_guard lk(docsMu);
        // The folder is made again at most once a second under the same name, so one deleted while
        // the program runs comes back; a changed name is handled at once.
        if (dir == docsLooked && t < docsNextLook) return dir;
        docsLooked = dir;
        docsNextLook = t + std::chrono::seconds(1);
    }
    makeDirs(dir, 0755);
    return dir;
}

App::StateInputs App::stateInputs(const Ctx& ctx) {
    // The search for a browser runs once and its answer is reused by later polls.
    std::call_once(browserOnce, [this] { browserAvailable = !browserExecutable().empty(); });
    StateInputs in;
    in.settings = getSettings();
    in.clinic = clinic->View();
    in.ollama = ollamaCached(ctx);
    in.update = updater->View();
    in.docs = stateDocsDir();
    in.browserAvailable = browserAvailable;
    {
        // One View call supplies all three fields, so busy, ask and goal describe the same moment.
        auto task = pilot->View();
        in.browserBusy = task.Running;
        in.browserAsk = std::move(task.Ask);
        in.browserGoal = std::move(task.Goal);
    }
    in.recording = meetings->Recording();
    in.calendars = calendars->LinkCount();
    in.mail = mail->AccountCount();
    in.drive = drive->View();
    in.next = nextMeeting();
    in.running = routines->Running();
    return in;
}

// Draws only on its argument and on build constants. stateReply relies on this: a value read from
// elsewhere would not take part in the comparison, and the window would go on getting the old
// text.
Json App::stateJson(const StateInputs& in) {
    // Field by field: an initializer list builds every pair as an array first.
    Json links = Json::object();
    Json browser = Json::object();
    browser["ask"] = in.browserAsk;
    browser["available"] = in.browserAvailable;
    browser["busy"] = in.browserBusy;
    browser["goal"] = in.browserGoal;
    links["browser"] = std::move(browser);
    links["calendar"] = in.calendars;
    links["drive"] = toJson(in.drive);
    links["mail"] = in.mail;
    if (in.next) {
        Json m = Json::object();
        m["id"] = in.next->ID;
        m["title"] = in.next->Title;
        m["start"] = in.next->Start;
        m["end"] = in.next->End;
        m["link"] = in.next->Link;
        links["next_meeting"] = std::move(m);
    } else {
        links["next_meeting"] = nullptr;
    }
    links["recording"] = in.recording;
    // An empty list stays a list, never null.
    links["routines_running"] = Json::array();
    for (auto& id : in.running) links["routines_running"].push_back(id);

    Json j = Json::object();
    j["brand"] = "Tessarine AI";
    j["build"] = std::string(appBuild);
    j["clinic"] = toJson(in.clinic);
    j["default_model"] = "gemma4:e4b";
    j["docs_dir"] = in.docs;
    j["links"] = std::move(links);
    j["ollama"] = toJson(in.ollama);
    j["platform"] = "windows";
    j["settings"] = toJson(in.settings);
    j["update"] = toJson(in.update);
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

}  // namespace tess
