// The second half of the route table: clinic, webhooks, routines, calendar, mail, Drive, browser, meetings, briefing.
#include "base/utf8.h"
#include "calendar/meetings_routes.h"
#include "calendar/routines_routes.h"
#include "calendar/webhooks_routes.h"
#include "mail/mailroutes.h"
#include "shell/app.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace tess {

namespace {

using namespace std::chrono_literals;

// One handler serves reading, adding and removing. A POST or DELETE that succeeds falls through to
// the same listing a GET gets, so its reply already shows the changed links and events; one that
// fails returns early with ok false and changes nothing in the next-meeting notice.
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
            // The id comes from the query string, not from a body. An empty text from Remove means
            // success.
            if (auto problem = app.calendars->Remove(req.query("id")); !problem.empty())
                return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        }
        // The next-meeting notice follows a change at once; no request may cancel it. Without a thread
        // for it the background's next look-ahead brings it.
        if (method != "GET") (void)app.startTask([&app] { app.lookAhead(Context::background(), true); });

        Json out = Json::object();
        out["ok"] = true;
        // Built by a function because the list is needed twice: once so that it is there with no
        // calendar connected or after a failed read, and again after the events were read.
        auto linksJson = [&] {
            Json list = Json::array();
            for (const auto& l : app.calendars->Links()) list.push_back(toJson(l));
            return list;
        };
        out["links"] = linksJson();
        out["events"] = Json::array();
        if (app.calendars->Connected()) {
            Zone local = localZone();
            // The day number is taken in local time, so the window runs from local midnight over
            // 14 calendar days. For example, local second 1700000000 gives day 19675, which starts
            // at local second 1699920000, and the end is the start of day 19689. Each end is
            // turned into an instant by itself, so a clock change in between does not shift the
            // last midnight by an hour.
            int64_t today = floorDiv64(local.local(Timestamp::now().sec), 86400);
            auto [ctx, cancel] = Context::withTimeout(req.ctx, 30s);
            auto events = app.calendars->Events(ctx, local.instant(today * 86400), local.instant((today + 14) * 86400));
            cancel();
            if (!events) {
                // Here ok stays true: an add or remove has already taken effect, and only the
                // reading of events failed. The links set above still go out with the message.
                out["message"] = events.error().text;
            } else {
                // Events past the first 60 are left out of the reply without a notice.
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
        // Says only that Refresh has returned; its outcome is not looked at here.
        writeJSON(res, Json{{"ok", true}});
    });
}

// One field of the request's JSON object; a missing or broken body leaves it unset.
Json browserBody(Req& req) {
    Json b;
    (void)readBody(req, b);
    // An array, a string or a number is valid JSON too. Turning each into an empty object lets the
    // callers look up fields without testing the type first.
    return b.is_object() ? b : Json::object();
}

// A missing key and a value of another type both give the empty string, so {"url": 5} reads the
// same as no url at all.
std::string bodyText(const Json& b, std::string_view key) {
    const Json* v = jsonField(b, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// The error is read only on the failed branch; a Status that tests true has none to give.
Json okOrMessage(const Status& st) {
    if (st) return Json{{"ok", true}};
    return Json{{"ok", false}, {"message", st.error().text}};
}

Json driveReply(const Drive& d) {
    Json out = Json::object();
    out["drive"] = toJson(d.View());
    out["ok"] = true;
    return out;
}

Json failReply(const std::string& message) {
    Json out = Json::object();
    out["message"] = message;
    out["ok"] = false;
    return out;
}

void driveRoutes(App& app, Routes& mux) {
    // The handlers below keep this reference to the Drive itself, so app.drive must be set before
    // the routes are made and not be replaced while they are served.
    Drive& drive = *app.drive;
    mux.add("/api/drive", [&drive](Req&, httplib::Response& res) { writeJSON(res, driveReply(drive)); });
    mux.post("/api/drive/client", [&drive](Req& req, httplib::Response& res) {
        Json body = Json::object();
        (void)readBody(req, body);
        std::string id, secret;
        if (body.is_object()) JsonReader(body).str("id", id).str("secret", secret);
        id = std::string(trimSpace(id));
        secret = std::string(trimSpace(secret));
        if (id.empty())
            return writeJSON(res, failReply(L("Paste the client ID from Google Cloud Console.",
                                              "วาง Client ID จาก Google Cloud Console ก่อน")));
        // The secret may be left blank only when the ID is the one already stored. With "abc"
        // stored, posting "abc" alone goes on to SetClient with an empty secret, while "abd" alone
        // is refused here.
        if (secret.empty()) {
            DriveView v = drive.View();
            if (!v.HasClient || v.ClientID != id)
                return writeJSON(res, failReply(L("Paste the client secret too.", "วาง Client secret ด้วย")));
        }
        std::string msg = drive.SetClient(id, secret);
        if (!msg.empty()) return writeJSON(res, failReply(msg));
        writeJSON(res, driveReply(drive));
    });
    mux.post("/api/drive/connect", [&drive](Req&, httplib::Response& res) {
        // The opener is read when the sign-in opens the page, not now.
        drive.ConnectInBackground([](const std::string& url) { return externalOpener(url); });
        // Sent without waiting for the sign-in, so ok does not mean that Drive is connected.
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/drive/cancel", [&drive](Req&, httplib::Response& res) {
        drive.CancelConnect();
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/drive/disconnect", [&drive](Req& req, httplib::Response& res) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 20s);
        drive.Disconnect(ctx);
        cancel();
        writeJSON(res, driveReply(drive));
    });
    mux.add("/api/drive/files", [&drive](Req& req, httplib::Response& res) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 40s);
        std::string q(trimSpace(req.query("q")));
        // A search text wins over a folder: with both given, the folder is ignored. A q of spaces
        // only was trimmed to nothing and lists the folder instead. The last argument differs too,
        // 40 for a search and 60 for a listing.
        auto files = !q.empty() ? drive.Search(ctx, q, 40) : drive.List(ctx, req.query("folder"), 60);
        cancel();
        if (!files) return writeJSON(res, failReply(files.error().text));
        Json out = Json::object();
        Json list = Json::array();
        for (const auto& f : *files) list.push_back(toJson(f));
        out["files"] = std::move(list);
        out["ok"] = true;
        writeJSON(res, out);
    });
}

struct ShopBody {
    int64_t shop = 0;
};
void readJson(JsonReader& r, ShopBody& b) { r.integer("shop", b.shop); }

void clinicRoutes(App& app, Routes& mux) {
    // When BeginConnect returns true nothing more is done. When it returns false, FinishConnect
    // runs once, on the task or on this thread, because a false from startTask means the function
    // did not run. Both ways use the background context, so a closed request does not cancel the
    // sign-in. The task may hold app by reference because ~App waits for it.
    mux.post("/api/clinic/connect", [&app](Req&, httplib::Response& res) {
        // The duplicate test and "connecting" happen before the reply, so the window's next poll sees them.
        // Without a thread of its own the sign-in runs on this request's, so it is never left half begun.
        if (!app.clinic->BeginConnect() && !app.startTask([&app] { app.clinic->FinishConnect(Context::background()); }))
            (void)app.clinic->FinishConnect(Context::background());
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/clinic/cancel", [&app](Req&, httplib::Response& res) {
        app.clinic->CancelConnect();
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/clinic/disconnect", [&app](Req& req, httplib::Response& res) {
        if (auto problem = app.clinic->SignOut(req.ctx); !problem.empty())
            return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/clinic/verify", [&app](Req& req, httplib::Response& res) {
        // The reply is ok whatever Verify found; its finding is in the line.
        writeJSON(res, Json{{"ok", true}, {"line", app.clinic->Verify(req.ctx, true)}});
    });
    mux.post("/api/clinic/switch", [&app](Req& req, httplib::Response& res) {
        ShopBody b;
        readBody(req, b);  // a bad body leaves the id 0
        writeJSON(res, Json{{"ok", true}, {"line", app.clinic->SwitchShop(req.ctx, b.shop)}});
    });
}

}  // namespace

static void browserRoutes(App& app, Routes& mux) {
    mux.add("/api/browser", [&app](Req& req, httplib::Response& res) {
        bool available = !browserExecutable().empty();
        bool running = app.browser->Running();
        Json tabs = Json::array();
        if (running) {
            auto [c, cancel] = Context::withTimeout(req.ctx, std::chrono::seconds(5));
            // A failed listing leaves tabs empty while running stays true, so an empty list does
            // not prove that no tab is open.
            if (auto list = app.browser->Tabs(c))
                for (const auto& t : *list) tabs.push_back(toJson(t));
            cancel();
        }
        writeJSON(res, Json{{"ok", true},
                            {"available", available},
                            {"running", running},
                            {"tabs", tabs},
                            {"task", toJson(app.pilot->View())}});
    });
    mux.post("/api/browser/start", [&app](Req& req, httplib::Response& res) {
        std::string url(trimSpace(bodyText(browserBody(req), "url")));
        auto [c, cancel] = Context::withTimeout(req.ctx, std::chrono::seconds(30));
        // With a url, Start is not called first; Open alone gets the address and the 30 seconds.
        Status st = url.empty() ? app.browser->Start(c) : app.browser->Open(c, url, true);
        cancel();
        writeJSON(res, okOrMessage(st));
    });
    mux.post("/api/browser/tab", [&app](Req& req, httplib::Response& res) {
        std::string id = bodyText(browserBody(req), "id");
        auto [c, cancel] = Context::withTimeout(req.ctx, std::chrono::seconds(10));
        Status st = app.browser->Activate(c, id);
        cancel();
        writeJSON(res, okOrMessage(st));
    });
    mux.post("/api/browser/close", [&app](Req&, httplib::Response& res) {
        // The task goes first, since the pilot works through this same browser and would otherwise
        // be acting on one that is being stopped.
        app.pilot->Stop();
        app.browser->Stop();
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/browser/task", [&app](Req& req, httplib::Response& res) {
        std::string goal(trimSpace(bodyText(browserBody(req), "goal")));
        const auto busy = [] {
            return Json{{"ok", false},
                        {"message", L("The assistant is still working in the browser. Stop it first.",
                                      "ผู้ช่วยยังทำงานในเบราว์เซอร์อยู่ กดหยุดก่อน")}};
        };
        if (goal.empty())
            return writeJSON(
                res, Json{{"ok", false},
                          {"message", L("Say what to do in the browser first.", "พิมพ์สิ่งที่ต้องการให้ทำในเบราว์เซอร์ก่อน")}});
        // Spares making an engine while a task runs. It does not reserve the pilot; the result of
        // Run decides.
        if (app.pilot->View().Running) return writeJSON(res, busy());
        auto engine = makeEngine(req.ctx);
        if (!engine) return writeJSON(res, Json{{"ok", false}, {"message", engine.error().text}});
        // Another start can win between the check above and here: only the one that started says ok.
        if (!app.pilot->Run(goal, *engine)) return writeJSON(res, busy());
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/browser/answer", [&app](Req& req, httplib::Response& res) {
        Json body = browserBody(req);
        const Json* yes = jsonField(body, "yes");
        // Only a JSON true counts as yes. A missing field, the string "true", the number 1 or a
        // broken body is answered as no, so a malformed request cannot approve anything.
        app.pilot->Answer(yes && yes->is_boolean() && yes->get<bool>());
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/browser/stop", [&app](Req&, httplib::Response& res) {
        app.pilot->Stop();
        writeJSON(res, Json{{"ok", true}});
    });
}

// Several stores are dereferenced right here, so call this only on an App whose stores exist, as
// newApp leaves them.
void App::moreRoutes(Routes& mux) {
    clinicRoutes(*this, mux);
    hookRoutes(*hooks, mux);
    routineRoutes(*routines, mux);
    calendarRoutes(*this, mux);
    mailRoutes(*mail, mux,
               [this](const std::string& chat, const std::string& turn, int64_t draft, const std::string& to,
                      const std::string& subject, const std::string& body) {
                   chats->edit(chat, turn, [&](Turn& t) {
                       // The draft number comes from the caller and is checked against the turn as
                       // it is now. With two drafts, 0 and 1 pass, while -1 and 2 leave the turn
                       // unchanged.
                       if (draft < 0 || size_t(draft) >= t.Drafts.size()) return;
                       MailDraft& d = t.Drafts[size_t(draft)];
                       d.Sent = true;
                       // The draft takes over the recipient, subject and text handed in, so the
                       // chat keeps those rather than the ones first proposed.
                       d.To = to;
                       d.Subject = subject;
                       d.Body = body;
                   });
                   // The return in the function above leaves only that function, so Save runs even
                   // when no draft matched.
                   chats->Save();
               });
    driveRoutes(*this, mux);
    browserRoutes(*this, mux);
    meetingRoutes(*meetings, mux);
    briefingRoutes(*briefing, mux);
}

}  // namespace tess
