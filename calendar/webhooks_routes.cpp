// The webhook routes of the window's Automations page.
#include "calendar/webhooks_routes.h"

#include "base/utf8.h"

namespace tess {

// Both handlers report failure as "ok": false with a message in the JSON body, which the page has
// to check.
void hookRoutes(Automations& hooks, Routes& mux) {
    // The lambda is copied into the handler below, but it holds hooks by reference, so hooks must
    // outlive the routes.
    auto listReply = [&hooks] {
        Json list = Json::array();
        for (const auto& w : hooks.List()) list.push_back(toJson(w));
        // Stays null when nothing is running and becomes an array with the first id.
        Json running = nullptr;
        for (const auto& id : hooks.Running()) running.push_back(id);
        return Json{{"ok", true}, {"hooks", list}, {"running", running}};
    };
    mux.add("/api/hooks", [&hooks, listReply](Req& req, httplib::Response& res) {
        const std::string& method = req.method();
        if (method == "POST") {
            Json body;
            bool read = readBody(req, body);
            bool fits = false;
            // A field of the wrong type is a body that does not decode.
            Webhook w = webhookFromJson(body, &fits);
            read = read && (body.is_null() || body.is_object()) && fits;
            if (!read) return writeJSON(res, Json{{"ok", false}, {"message", "bad request"}});
            // The stored record is not sent back by itself; the full list below already includes
            // it.
            if (auto [stored, problem] = hooks.Upsert(std::move(w)); !problem.empty())
                return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        } else if (method == "DELETE") {
            // Without an id nothing is deleted and the reply is the plain list, as for other
            // methods.
            if (std::string id = req.query("id"); !id.empty())
                if (auto problem = hooks.Delete(id); !problem.empty())
                    return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        }
        writeJSON(res, listReply());
    });
    mux.post("/api/hooks/run", [&hooks](Req& req, httplib::Response& res) {
        // The handler waits here until the webhook has answered or failed.
        auto [ok, text] = hooks.Run(req.ctx, req.query("id"));
        writeJSON(res, Json{{"ok", ok}, {"message", cutRunes(text, 6000)}});
    });
}

}  // namespace tess
