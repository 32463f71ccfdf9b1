// The application object: one of each store, the run's credentials, the quit channel, the heartbeat
// and the short caches the state object reads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/ollama.h"
#include "assistant/stores.h"
#include "base/context.h"
#include "base/tasks.h"
#include "calendar/briefing.h"
#include "net/server.h"
#include "shell/settings.h"
#include "shell/updater.h"

namespace tess {

using SteadyClock = std::chrono::steady_clock;

// Closed once to ask for the program's end; stays closed.
class QuitChannel {
public:
    void close();
    bool closed() const;
    // True when closed within d.
    bool waitFor(std::chrono::milliseconds d) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool closed_ = false;
};

// The stores the assistant reaches come from AppStores; the rest only the shell uses.
struct App : AppStores {
    std::unique_ptr<Updater> updater;
    std::unique_ptr<Briefing> briefing;

    std::mutex nextMu;
    std::optional<SteadyClock::time_point> nextAt;
    // The online meetings of the last look-ahead; nextMeeting picks among them at each request, so a
    // meeting that begins while another runs takes over at its start, not at the next look-ahead.
    std::vector<NextMeeting> next;

    std::string secret;
    std::string instance;
    int port = 0;
    QuitChannel quit;

    // Time that drives the heartbeat and the background tickers comes from here, and their waits go
    // through pause (true when the context ended first), so tests need not wait minutes or hours.
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
    std::function<bool(const Ctx&, SteadyClock::duration)> pause = [](const Ctx& ctx, SteadyClock::duration d) {
        return ctx->waitFor(d);
    };

    std::mutex beatMu;
    SteadyClock::time_point lastBeat;

    std::mutex ollamaMu;  // guards the cached status only; never held while fetching
    std::optional<SteadyClock::time_point> ollamaAt;
    OllamaStatus ollama;
    bool ollamaKnown = false;     // a status was fetched once
    bool ollamaFetching = false;  // one caller fetches; the others read the last status meanwhile
    uint64_t ollamaResets = 0;    // a fetch begun before a reset does not count as fresh
    std::condition_variable ollamaFetched;
    std::function<OllamaStatus(const Ctx&)> fetchStatus = ollamaStatus;

    // Set once the main loop has ended: a reopen then answers 503 so the new start does not get lost.
    std::atomic<bool> loopEnded{false};

    void Quit();
    void beat(SteadyClock::time_point t);
    SteadyClock::duration sinceBeat();
    OllamaStatus ollamaCached(const Ctx& ctx);
    void resetOllamaCache();

    // The launch address with the secret, as the development URL file keeps it.
    std::string launchURL() const;
    // The address the window is started on: a one-time code in place of the secret.
    std::string windowURL();
    bool takeLaunchCode(const std::string& code);
    void openWindow();
    // One pass of the main loop's watch; true when the loop should end.
    bool idleTick(bool stay);

    // The front door and the route table.
    Server::Door handler(std::shared_ptr<const Routes>& routes);
    void routes(Routes& mux);
    void moreRoutes(Routes& mux);
    bool hostOK(const httplib::Request& req) const;
    bool originOK(const httplib::Request& req) const;
    bool secretOK(const httplib::Request& req) const;

    // Everything the state object is made from: equal inputs give the same object, so the route
    // compares these first and builds nothing while they stay the same.
    struct StateInputs {
        Settings settings;
        ClinicView clinic;
        OllamaStatus ollama;
        UpdateView update;
        std::string docs;
        bool browserAvailable = false, browserBusy = false;
        std::string browserAsk, browserGoal;
        size_t calendars = 0, mail = 0;
        DriveView drive;
        std::optional<NextMeeting> next;
        std::string recording;
        std::vector<std::string> running;
        bool operator==(const StateInputs&) const = default;
    };
    StateInputs stateInputs(const Ctx& ctx);
    static Json stateJson(const StateInputs& in);
    Json state(const Ctx& ctx) { return stateJson(stateInputs(ctx)); }
    // The state as the route sends it, encoded; the last text is given again while the inputs are
    // the same, since the window polls it several times a second and it seldom changes.
    struct StateReply {
        StateInputs inputs;
        std::string text;  // encodeJSON(stateJson(inputs)) and a line break
    };
    std::shared_ptr<const StateReply> stateReply(const Ctx& ctx);
    std::optional<NextMeeting> nextMeeting();
    // The documents folder for the state, made again when it was removed: looked at once a second at
    // most (and whenever its name changes), since the window polls the state several times a second.
    std::string stateDocsDir();

    void background(const Ctx& ctx);
    // Looks for the next online meeting; nothing to find until calendars are connected.
    void lookAhead(const Ctx& ctx, bool forced);

    // Runs fn as a task of its own; the App is not destroyed before it has returned. False when
    // the task could not be started (no thread to be had): fn did not run.
    [[nodiscard]] bool startTask(std::function<void()> fn);
    ~App();

private:
    std::mutex stateMu;  // guards lastState only, never held while building or encoding
    std::shared_ptr<const StateReply> lastState;
    std::mutex docsMu;  // guards the two below
    std::string docsLooked;
    SteadyClock::time_point docsNextLook{};
    std::mutex codesMu;
    std::deque<std::string> codes;
    std::once_flag browserOnce;
    bool browserAvailable = false;
    TaskGroup tasks_;  // last: waited for before the fields above go
};

// A job run every period on the background task.
struct Ticker {
    SteadyClock::duration every;
    std::function<void()> job;
};
// Runs each job whenever its period has passed on clock, one job per pass (the earlier ticker first),
// until ctx ends or pause reports that it ended. A tick that falls due while a job runs is dropped.
void runTickers(const Ctx& ctx, const std::function<SteadyClock::time_point()>& clock,
                const std::function<bool(SteadyClock::duration)>& pause, const std::vector<Ticker>& tickers);

// What the background task calls: App::background hands it the stores' operations.
struct BackgroundJobs {
    std::function<void(const Ctx&)> clinicStart, clinicVerify, updateCheck;
    std::function<bool()> autoUpdate;  // read afresh before every update check
    std::function<void(const Ctx&)> hooksTick;
    std::function<void()> routinesTick, briefingTick;
    std::function<void(const Ctx&)> startLookAhead;  // starts it on a task of its own
};

// The start jobs, then the three tickers until ctx ends.
void runBackground(const Ctx& ctx, const BackgroundJobs& jobs, const std::function<SteadyClock::time_point()>& clock,
                   const std::function<bool(SteadyClock::duration)>& pause);

// The wall clock moved as far as App::now is from the steady clock, so tests that move one move both.
int64_t appWallSeconds(App& app);
Timestamp appWallTime(App& app);

std::unique_ptr<App> newApp();

// The entry of the program (the process's main calls it).
int runMain(int argc, char** argv);

}  // namespace tess
