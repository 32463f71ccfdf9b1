// The route table: every path under "/api/" and its method rule.
#include "assistant/routes.h"
#include <thread>

#include "shell/app.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace tess {

void shellRoutes(App& app, Routes& mux);

void App::routes(Routes& mux) {
    mux.add("/api/state",
            [this](Req& req, httplib::Response& res) { writeEncodedJSON(res, stateReply(req.ctx)->text); });
    shellRoutes(*this, mux);
    chatRoutes(*this, mux);
    moreRoutes(mux);
    mux.post("/api/update/check", [this](Req& req, httplib::Response& res) {
        writeJSON(res, Json{{"ok", true}, {"update", toJson(updater->Check(req.ctx))}});
    });
    mux.post("/api/update/install", [this](Req&, httplib::Response& res) {
        // The download outlives a window that stops waiting for the reply.
        if (auto msg = updater->Download(Context::background()); !msg.empty())
            return writeJSON(res, Json{{"ok", false}, {"message", msg}});
        if (auto msg = runInstaller(updater->Staged()); !msg.empty())
            return writeJSON(res, Json{{"ok", false}, {"message", msg}});
        writeJSON(res, Json{{"ok", true}});
        // The reply reaches the window before the installer needs the program gone.
        // Without a thread for the wait the quit comes at once; the shutdown still lets this reply go.
        if (!startTask([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                Quit();
            }))
            Quit();
    });
}

}  // namespace tess
