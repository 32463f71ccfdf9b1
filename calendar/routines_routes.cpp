/*
 * Puts the routine store behind two HTTP routes that answer in JSON. A POST or DELETE on the first
 * changes the store, then falls through to the listing that a plain request gets, so each
 * successful change returns the new state.
 */
#include "calendar/routines_routes.h"

namespace tess {

void routineRoutes(Routines& routines, Routes& mux) {
    // The handlers keep this pointer, so the store must outlive mux.
    Routines* store = &routines;
    mux.add("/api/routines", [store](Req& req, httplib::Response& res) {
        if (req.method() == "POST") {
            Routine r;
            if (!readBody(req, r)) return writeJSON(res, Json{{"ok", false}, {"message", "bad request"}});
            auto [problem, stored] = store->Upsert(std::move(r));
            if (!problem.empty()) return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        } else if (req.method() == "DELETE") {
            if (auto problem = store->Delete(req.query("id")); !problem.empty())
                return writeJSON(res, Json{{"ok", false}, {"message", problem}});
        }
        Json list = Json::array();
        for (const auto& r : store->List()) list.push_back(toJson(r));
        Json running = Json::array();
        for (const auto& id : store->Running()) running.push_back(id);
        writeJSON(res, Json{{"ok", true}, {"routines", std::move(list)}, {"running", std::move(running)}});
    });
    mux.post("/api/routines/run", [store](Req& req, httplib::Response& res) {
        // Start returns nothing, so a refusal the window is to show must be given here.
        if (!store->Running().empty()) return writeJSON(res, Json{{"ok", false}, {"message", routineBusyText()}});
        store->Start(req.query("id"));
        writeJSON(res, Json{{"ok", true}});
    });
}

}  // namespace tess
