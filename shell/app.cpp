#include "shell/app.h"

#include "base/buildinfo.h"
#include "base/strutil.h"
#include "net/url.h"
#include "os/paths.h"
#include "shell/window.h"

namespace tess {

using namespace std::chrono_literals;

void QuitChannel::close() {
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
    }
    cv_.notify_all();
}

bool QuitChannel::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

bool QuitChannel::waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
}

std::unique_ptr<App> newApp() {
    auto a = std::make_unique<App>();
    a->secret = randomToken(32);
    a->instance = randomToken(24);
    // With this head start the idle quit cannot come sooner than 210 s after start.
    a->lastBeat = a->now() + 60s;
    a->clinic = newClinicLink([](const std::string& url) { return externalOpener(url); });
    a->hooks = newAutomations({.now = [app = a.get()] { return appWallTime(*app); }});
    a->memory = newMemory();
    a->chats = newChatStore(a.get());
    a->link = newAssistantLink(*a->chats);
    a->routines = newRoutines(a->link.get(), {.now = [app = a.get()] { return appWallTime(*app); }});
    a->updater = newUpdater();
    a->calendars = newCalendars();
    a->mail = newMailStore();
    a->drive = newDrive();
    a->browser = std::make_unique<Browser>();
    a->pilot = std::make_unique<BrowserAgent>(a->browser.get(), 25);
    a->meetings = newMeetings(a->link.get());
    BriefingSources sources;
    sources.calendarConnected = [c = a->calendars.get()] { return c->Connected(); };
    sources.events = [c = a->calendars.get()](const Ctx& ctx, int64_t from, int64_t to) {
        return c->Events(ctx, from, to);
    };
    sources.mailConnected = [m = a->mail.get()] { return m->Connected(); };
    sources.mailSync = [m = a->mail.get()](const Ctx& ctx) {
        auto err = m->Sync(ctx);
        return err ? err->text : std::string();
    };
    sources.mailUnread = [m = a->mail.get()] { return m->List(true, 0); };
    sources.routines = a->routines.get();
    sources.meetings = a->meetings.get();
    a->briefing = std::make_unique<Briefing>(a->link.get(), std::move(sources),
                                             Briefing::Options{.now = [app = a.get()] { return appWallTime(*app); }});
    return a;
}

bool App::startTask(std::function<void()> fn) { return tasks_.start(std::move(fn)); }

App::~App() { tasks_.wait(); }

void App::Quit() { quit.close(); }

void App::beat(SteadyClock::time_point t) {
    std::lock_guard lk(beatMu);
    lastBeat = t;
}

SteadyClock::duration App::sinceBeat() {
    std::lock_guard lk(beatMu);
    return now() - lastBeat;
}

OllamaStatus App::ollamaCached(const Ctx& ctx) {
    std::unique_lock lk(ollamaMu);
    auto t = now();
    if (ollamaAt && t - *ollamaAt <= 8s) return ollama;
    if (ollamaFetching) {
        // Concurrent state requests make one request between them. Only the very first status is
        // waited for (the fetch has its own short limit): before it there is nothing to show.
        if (!ollamaKnown) ollamaFetched.wait(lk, [&] { return !ollamaFetching; });
        return ollama;
    }
    ollamaFetching = true;
    const uint64_t resets = ollamaResets;
    lk.unlock();
    auto s = fetchStatus(ctx);
    lk.lock();
    ollamaFetching = false;
    ollamaFetched.notify_all();
    // A request its client gave up on says nothing about the server: keep the old value.
    if (ctx->done()) return ollamaKnown ? ollama : s;
    ollama = std::move(s);
    ollamaKnown = true;
    if (resets == ollamaResets) ollamaAt = t;
    return ollama;
}

void App::resetOllamaCache() {
    std::lock_guard lk(ollamaMu);
    ollamaAt.reset();
    ollamaResets++;
}

std::string App::launchURL() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/launch?k=" + queryEscape(secret);
}

std::string App::windowURL() {
    auto code = randomToken(32);
    {
        std::lock_guard lk(codesMu);
        codes.push_back(code);
        while (codes.size() > 8) codes.pop_front();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/launch?k=" + queryEscape(code);
}

bool App::takeLaunchCode(const std::string& code) {
    std::lock_guard lk(codesMu);
    for (auto it = codes.begin(); it != codes.end(); ++it) {
        if (constantTimeEqual(*it, code)) {
            codes.erase(it);
            return true;
        }
    }
    return false;
}

void App::openWindow() {
    if (devBuild()) {
        if (const char* f = std::getenv("TESSARINE_URL_FILE"); f && *f) {
            // Only a test reads this file, and a test that waits for it sees a failed write.
            (void)replaceFile(f, launchURL(), 0600);
            return;
        }
    }
    // The command line is readable by every local user: it carries a one-time code, not the secret.
    windowOpener(windowURL());
}

bool App::idleTick(bool stay) {
    if (sinceBeat() > 150s) {
        auto id = meetings->Recording();
        if (!id.empty()) meetings->Stop(id);
    }
    return !stay && sinceBeat() > 150s && !chats->AnyRunning() && !meetings->Busy();
}

}  // namespace tess
