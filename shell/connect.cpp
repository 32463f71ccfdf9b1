// The second half of the route table: routines, calendar, mail, Drive, browser, meetings, briefing.
#include "shell/app.h"
#include "shell/utf8.h"

namespace tess {

Handler notReady();

namespace {

using namespace std::chrono_literals;

void calendarRoutes(App& app, Routes& mux) {
    mux.add("/api/calendar", [&app](Req& req, httplib::Response& res) {
        const std::string& method = req.method();
        if (method == "POST") {
            // A field the body does not set stays empty; an empty address gets Add's own text.
            Json body = Json::object();
            (void)readBody(req, body);
            std::string name, url;
            JsonReader(body).str("name", name).str("url", url);
            auto [ctx, cancel] = Context::withTimeout(req.ctx, 40s);
            auto added = app.calendars->Add(ctx, trimSpace(name), trimSpace(url));
            cancel();
            if (!added.second.empty()) return writeJSON(res, Json{{"ok", false}, {"message", added.second}});
        } else if (method == "DELETE") {
            app.calendars->Remove(req.query("id"));
        }
        // The next-meeting notice follows a change at once; no request may cancel it.
        if (method != "GET") app.startTask([&app] { app.lookAhead(Context::background(), true); });

        Json out = Json::object();
        out["ok"] = true;
        auto linksJson = [&] {
            Json list = Json::array();
            for (const auto& l : app.calendars->Links()) list.push_back(toJson(l));
            return list;
        };
        out["links"] = linksJson();
        out["events"] = Json::array();
        if (app.calendars->Connected()) {
            Zone local = localZone();
            int64_t today = floorDiv64(local.local(Timestamp::now().sec), 86400);
            auto [ctx, cancel] = Context::withTimeout(req.ctx, 30s);
            auto events = app.calendars->Events(ctx, local.instant(today * 86400), local.instant((today + 14) * 86400));
            cancel();
            if (!events) {
                out["message"] = events.error().text;
            } else {
                for (size_t i = 0; i < events->size() && i < 60; i++) out["events"].push_back(toJson((*events)[i]));
            }
            // The counts and times of a download that Events has just made.
            out["links"] = linksJson();
        }
        writeJSON(res, out);
    });
    mux.post("/api/calendar/refresh", [&app](Req& req, httplib::Response& res) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 40s);
        app.calendars->Refresh(ctx, true);
        cancel();
        writeJSON(res, Json{{"ok", true}});
    });
}

}  // namespace

void App::moreRoutes(Routes& mux) {
    mux.add("/api/routines", notReady());
    mux.post("/api/routines/run", notReady());
    calendarRoutes(*this, mux);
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
