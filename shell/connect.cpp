// The second half of the route table: routines, calendar, mail, Drive, browser, meetings, briefing.
#include "shell/app.h"

namespace tess {

Handler notReady();

void App::moreRoutes(Routes& mux) {
    mux.add("/api/routines", notReady());
    mux.post("/api/routines/run", notReady());
    mux.add("/api/calendar", notReady());
    mux.post("/api/calendar/refresh", notReady());
    mux.add("/api/mail", notReady());
    mux.post("/api/mail/preset", notReady());
    mux.add("/api/mail/account", notReady());
    mux.post("/api/mail/sync", notReady());
    mux.add("/api/mail/message", notReady());
    mux.post("/api/mail/seen", notReady());
    mux.post("/api/mail/send", notReady());
    mux.add("/api/drive", notReady());
    for (auto p : {"/api/drive/client", "/api/drive/connect", "/api/drive/cancel", "/api/drive/disconnect"})
        mux.post(p, notReady());
    mux.add("/api/drive/files", notReady());
    mux.add("/api/browser", notReady());
    for (auto p : {"/api/browser/start", "/api/browser/tab", "/api/browser/close", "/api/browser/task",
                   "/api/browser/answer", "/api/browser/stop"})
        mux.post(p, notReady());
    mux.add("/api/meetings", notReady());
    mux.add("/api/meeting", notReady());
    for (auto p : {"/api/meeting/rename", "/api/meetings/start", "/api/meetings/audio", "/api/meetings/stop",
                   "/api/meeting/summarise", "/api/briefing/run"})
        mux.post(p, notReady());
}

}  // namespace tess
