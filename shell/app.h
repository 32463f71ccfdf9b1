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

#include "assistant/chats.h"
#include "assistant/memory.h"
#include "assistant/ollama.h"
#include "calendar/briefing.h"
#include "calendar/calendar_ics.h"
#include "calendar/meetings.h"
#include "calendar/routines.h"
#include "calendar/webhooks.h"
#include "clinic/clinic.h"
#include "files/gdrive.h"
#include "mail/mailbox.h"
#include "shell/context.h"
#include "shell/server.h"
#include "shell/updater.h"
#include "web/browser.h"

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

struct App {
    std::unique_ptr<ClinicLink> clinic;
    std::unique_ptr<Automations> hooks;
    std::unique_ptr<Routines> routines;
    std::unique_ptr<Memory> memory;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<Calendars> calendars;
    std::unique_ptr<MailStore> mail;
    std::unique_ptr<Drive> drive;
    std::unique_ptr<Browser> browser;
    std::unique_ptr<BrowserAgent> pilot;
    std::unique_ptr<Meetings> meetings;
    std::unique_ptr<Briefing> briefing;

    std::mutex nextMu;
    std::optional<SteadyClock::time_point> nextAt;
    std::optional<NextMeeting> next;

    std::string secret;
    std::string instance;
    int port = 0;
    QuitChannel quit;

    // Time that drives the heartbeat comes from here, so tests need not wait minutes.
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

    std::mutex beatMu;
    SteadyClock::time_point lastBeat;

    std::mutex ollamaMu;
    std::optional<SteadyClock::time_point> ollamaAt;
    OllamaStatus ollama;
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

    Json state(const Ctx& ctx);
    Json links();
    std::optional<NextMeeting> nextMeeting();

    void background(const Ctx& ctx);
    // Looks for the next online meeting; nothing to find until calendars are connected.
    void lookAhead(const Ctx& ctx, bool forced);

private:
    std::mutex codesMu;
    std::deque<std::string> codes;
    std::once_flag browserOnce;
    bool browserAvailable = false;
};

std::unique_ptr<App> newApp();

// The entry of the program (the process's main calls it).
int runMain(int argc, char** argv);

}  // namespace tess
