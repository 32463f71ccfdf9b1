// Start-up, single instance, the main loop and the shutdown order.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "assistant/tidy.h"
#include "base/buildinfo.h"
#include "base/startup.h"
#include "base/tasks.h"
#include "calendar/routines.h"
#include "files/filesmake.h"
#include "files/filesread.h"
#include "files/localfiles.h"
#include "net/http.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "os/platform.h"
#include "shell/app.h"
#include "shell/settings.h"
#include "shell/window.h"
#include "web/webfiles.h"
#include "web/websearch.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

// Every table and pattern, built before the command line is read.
void buildTables() {
    shellTables();
    makerTables();
    readTables();
    finderTables();
    assistantTables();
    webTables();
    webFileTables();
    clockTables();
    pageClient();
    downloadClient();
}

// Asks the running instance to act on a control path. Only its own answer counts: a foreign program
// on a stale port may answer 200 with something else.
bool signalRunning(const std::string& path, std::string_view expect) {
    Json f;
    if (!loadJSON(instancePath(), f)) return false;
    int port = 0;
    std::string token;
    JsonReader r(f);
    r.integer("port", port).str("token", token);
    if (port <= 0 || port > 65535) return false;
    http::ClientOptions o;
    o.timeout = 3s;
    o.useProxy = false;
    o.followRedirects = false;
    http::Client client(o);
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"X-Instance-Token", token}};
    req.maxBody = 64;
    auto res = client.send(Context::background(), req);
    return res && res->status == 200 && res->body == expect;
}

bool fileExists(const std::string& p) {
    fsys::Info st;
    return fsys::stat(p, st) == 0;
}

}  // namespace

int runMain(int argc, char** argv) {
    // The patterns compile on a thread of their own while the server comes up (they were the larger
    // part of the processor time before the first request): a route that needs one waits for its
    // table, and a pattern that does not compile still ends the program at start.
    struct Tables {
        std::thread builder;
        void wait() {
            if (builder.joinable()) builder.join();
        }
        ~Tables() { wait(); }
    } tables;
    std::string arg = argc > 1 ? argv[1] : "";
    // A start that serves loads libcurl on that thread first, before any other thread exists: the
    // window's first state asks the model server through it, and while dlopen maps and relocates its
    // two dozen libraries glibc holds back every new thread. The patterns follow, so that their
    // compile does not take the processor and page faults from the load.
    const bool serving = arg != "--version" && arg != "--quit";
    try {
        tables.builder = std::thread([serving] {
            if (serving) http::globalInit();
            buildTables();
        });
    } catch (const std::system_error&) {
        buildTables();
    }
    if (arg == "--version") {
        tables.wait();
        // One line and nothing else: scripts read the version from it.
        std::printf("%.*s %.*s\n", int(appVersion.size()), appVersion.data(), int(appBuild.size()), appBuild.data());
        return 0;
    }
    if (arg == "--quit") {
        tables.wait();
        if (!signalRunning("/_quit", "bye")) return 0;
        for (int i = 0; i < 50; i++) {
            std::this_thread::sleep_for(100ms);
            if (!fileExists(instancePath())) break;
        }
        return 0;
    }
    if (signalRunning("/_reopen", "ok")) return 0;

    loadSettings();
    cleanUploads();
    // Neither is ever destroyed: turns, requests and tasks of their own may still run when the
    // process ends, and must never meet a destroyed store.
    App* app = newApp().release();
    platform::raiseOpenFileLimit();
    Server& server = *new Server();
    auto port = server.bind(47816, true);
    if (!port) {
        fatalBox("Tessarine AI cannot start: " + port.error().text);
        return 1;
    }
    app->port = *port;
    app->hooks->SetOwnPort(app->port);
    std::shared_ptr<const Routes> routes;
    server.setFrontDoor(app->handler(routes));
    server.setRoutes(routes);

    // The socket listens since bind, so a client that reads these files waits in its backlog until
    // the server's threads run. They are written before those threads are made: that waits for
    // libcurl's load, and the window (or a second start) can connect meanwhile.
    Json inst = Json::object();
    inst["port"] = app->port;
    inst["token"] = app->instance;
    inst["pid"] = platform::processId();
    // Without the file a second start cannot hand over to this one and opens its own window instead.
    (void)replaceFile(instancePath(), encodeJSON(inst), 0600);
    app->openWindow();

    server.start();
    auto [bg, cancelBg] = Context::withCancel(Context::background());
    // Without a thread for it nothing runs on a schedule, but the window is still served.
    (void)app->startTask([app, bg = bg] { app->background(bg); });
    tables.wait();
    const char* stayEnv = std::getenv("TESSARINE_STAY");
    bool stay = stayEnv && std::string_view(stayEnv) == "1";

    while (!app->quit.waitFor(2s)) {
        if (app->idleTick(stay)) break;
    }
    app->loopEnded = true;

    app->pilot->Stop();
    app->browser->Stop();
    server.shutdown(2s);
    cancelBg();
    fsys::remove(instancePath());
    // Work in flight gets a short while to end (the background task returns on its cancel); what
    // still runs after that ends with the process.
    (void)Executor::shared().shutdown(2s);
    return 0;
}

}  // namespace tess
