// The shell's own routes: heartbeat, goodbye, quit, open an address, change the settings.
#include <thread>

#include "base/startup.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "net/url.h"
#include "shell/app.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

struct OpenBody {
    std::string url;
};
void readJson(JsonReader& r, OpenBody& b) { r.str("url", b.url); }

// Applies the keys of a settings change that have the right type and pass their checks.
void applySettings(const Json& body, Settings& s) {
    auto text = [&](const char* key) -> const std::string* {
        const Json* v = jsonField(body, key);
        return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
    };
    auto flag = [&](const char* key, bool& out) {
        const Json* v = jsonField(body, key);
        if (v && v->is_boolean()) out = v->get<bool>();
    };
    if (auto v = text("lang")) s.Lang = *v;
    if (auto v = text("assistant_model")) s.AssistantModel = *v;
    flag("ask_uses_web", s.AskUsesWeb);
    flag("ai_learns", s.AILearns);
    flag("ai_autonomy", s.AIAutonomy);
    flag("auto_update", s.AutoUpdate);
    flag("auto_record", s.AutoRecord);
    flag("auto_join", s.AutoJoin);
    flag("briefing_on", s.BriefingOn);
    if (auto v = text("briefing_at"); v && RE2::FullMatch(*v, shellTables().clock)) s.BriefingAt = *v;
    if (auto v = text("ollama_url")) {
        std::string t(trimSpace(*v));
        if (t.empty()) {
            s.OllamaURL = "";
        } else if (auto u = parseURL(t); u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
            s.OllamaURL = t;
        }
    }
}

}  // namespace

void shellRoutes(App& app, Routes& mux) {
    mux.post("/api/beat", [&app](Req&, httplib::Response& res) {
        app.beat(app.now());
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/bye", [&app](Req&, httplib::Response& res) {
        app.beat(app.now() - 142s);
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/quit", [&app](Req&, httplib::Response& res) {
        bool later = app.startTask([&app] {
            std::this_thread::sleep_for(200ms);  // the reply reaches the window first
            app.Quit();
        });
        // Without a thread for the wait the quit comes at once; the shutdown still lets this reply go.
        if (!later) app.Quit();
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/open", [](Req& req, httplib::Response& res) {
        OpenBody b;
        readBody(req, b);  // a bad body counts as an empty address
        auto u = parseURL(b.url);
        if (!u || (u->scheme != "https" && u->scheme != "http" && u->scheme != "mailto" && u->scheme != "tel"))
            return writeJSON(res, Json{{"ok", false}, {"message", "bad address"}});
        externalOpener(u->str());
        writeJSON(res, Json{{"ok", true}});
    });
    mux.post("/api/settings", [&app](Req& req, httplib::Response& res) {
        Json body;
        if (!readBody(req, body) || !(body.is_object() || body.is_null()))
            return writeJSON(res, Json{{"ok", false}, {"message", "bad request"}});
        auto s = changeSettings([&](Settings& x) { applySettings(body, x); });
        if (!s) return writeJSON(res, Json{{"ok", false}, {"message", s.error().text}});
        app.resetOllamaCache();
        writeJSON(res, Json{{"ok", true}, {"settings", toJson(*s)}});
    });
}

}  // namespace tess
