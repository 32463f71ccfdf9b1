// The route table: every path under "/api/" and its method rule.
#include "assistant/routes.h"
#include "shell/app.h"
#include "shell/settings.h"

namespace tess {

// Routes whose subsystem is not built yet answer this until their handlers land.
Handler notReady() {
    return [](Req&, httplib::Response& res) {
        writeJSON(res, Json{{"ok", false},
                            {"message", L("This part of Tessarine AI is not ready yet.",
                                          "ส่วนนี้ของ Tessarine AI ยังไม่พร้อมใช้งาน")}});
    };
}

void shellRoutes(App& app, Routes& mux);

void App::routes(Routes& mux) {
    mux.add("/api/state", [this](Req& req, httplib::Response& res) { writeJSON(res, state(req.ctx)); });
    shellRoutes(*this, mux);
    chatRoutes(*this, mux);
    for (auto p : {"/api/clinic/connect", "/api/clinic/cancel", "/api/clinic/disconnect", "/api/clinic/verify",
                   "/api/clinic/switch"})
        mux.post(p, notReady());
    mux.add("/api/hooks", notReady());
    mux.post("/api/hooks/run", notReady());
    moreRoutes(mux);
    mux.post("/api/update/check", notReady());
    mux.post("/api/update/install", notReady());
}

}  // namespace tess
