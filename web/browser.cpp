/*
 * Finds, launches, attaches to and closes a Chrome-type browser over its DevTools port, and keeps
 * one cached connection to the current tab. Operations take op_ through begin, then resolve the
 * port with knownPort, the tabs with targets, the current tab with pick and its connection with
 * page. The fields port_, cmd_, started_, current_, conn_ and dialog_ are shared under mu_, which
 * is released before requests are sent or connections closed. Tab events arrive on the
 * connection's reader and update a TabState; dialogs are answered from helper tasks or by page.
 */
#include "web/browser.h"
#include "web/browser_impl.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell/buildinfo.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/timestamp.h"
#include "shell/url.h"
#include "shell/utf8.h"
#include "shell/window.h"

namespace tess {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment override counts only in a development build and only when it names an existing
// non-directory; otherwise the search falls through to the platform lookup, then to findBrowser.
std::string browserExecutable() {
    if (devBuild()) {
        if (const char* p = std::getenv("TESSARINE_BROWSER"); p && *p) {
            fsys::Info st;
            if (fsys::stat(p, st) == 0 && !st.isDir()) return p;
        }
    }
    if (auto p = browserLookup(); !p.empty()) return p;
    return findBrowser();
}

void readJson(JsonReader& r, BrowserPage& p) {
    r.str("url", p.URL).str("title", p.Title).str("elements", p.Elements).str("text", p.Text);
}

Json toJson(const BrowserTab& t) {
    return Json{{"id", t.ID}, {"title", t.Title}, {"url", t.URL}, {"active", t.Active}};
}

Json toJson(const BrowserStep& s) { return Json{{"icon", s.Icon}, {"text", s.Text}, {"at", s.At}}; }

Json toJson(const BrowserTaskView& v) {
    // Created as an array so that a task without steps encodes as [] and not null.
    Json steps = Json::array();
    for (const auto& s : v.Steps) steps.push_back(toJson(s));
    return Json{{"running", v.Running}, {"goal", v.Goal},   {"steps", steps},
                {"answer", v.Answer},   {"error", v.Error}, {"ask", v.Ask}};
}

Browser::Browser(std::string profile) : profile_(std::move(profile)) {}

// Helper tasks capture this and write dialog_ under mu_, so they must end before the members are
// destroyed.
Browser::~Browser() { helpers_.wait(); }

void Browser::startHelper(std::function<void()> fn) {
    // Without a thread the dialog stays open, and the operation waiting on the page ends at its limit.
    (void)helpers_.start(std::move(fn));
}

std::string Browser::profileDir() const { return profile_.empty() ? joinPath(dataDir(), "browser") : profile_; }

std::optional<pid_t> Browser::launchedPid() const {
    std::lock_guard lk(mu_);
    if (!cmd_) return std::nullopt;
    return cmd_->pid();
}

// Operations wait for the one in progress, but never longer than their caller's own limit.
Result<Browser::OpLock> Browser::begin(const Ctx& ctx, bool page) {
    // Waiting in 20 ms slices lets a cancelled caller leave soon after its context ends. A null
    // context waits without limit. On success op_ is already locked when OpLock takes it over.
    while (!op_.try_lock_for(20ms)) {
        if (ctx && ctx->done()) return std::unexpected(ctx->err().value_or(Error::cancelled()));
    }
    return OpLock(this, page);
}

// Reads the file in which the browser records its port on the first line and its WebSocket path on
// the second, then asks that port to confirm. Anything missing, malformed or unanswered gives
// nullopt, which callers read as no browser on this profile.
std::optional<int> browserAttachable(const Ctx& ctx, const std::string& folder) {
    auto content = readFile(joinPath(folder, "DevToolsActivePort"), 4096);
    if (!content) return std::nullopt;
    auto lines = split(trimSpace(*content), "\n");
    if (lines.empty()) return std::nullopt;
    std::string_view first = trimSpace(lines[0]);
    // Five characters at most keep the sum below at 99999 or less, so it cannot overflow before
    // the range check; "70000" passes here and is refused there.
    if (first.empty() || first.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : first) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    auto [c, cancel] = Context::withTimeout(ctx, 2s);
    Json v;
    auto st = cdpHTTP(c, port, "GET", "/json/version", &v);
    cancel();
    if (!st) return std::nullopt;
    std::string ws;
    JsonReader(v).str("webSocketDebuggerUrl", ws);
    if (ws.empty()) return std::nullopt;
    // A stale file whose port now belongs to someone else is refused.
    if (lines.size() > 1 && !endsWith(ws, trimSpace(lines[1]))) return std::nullopt;
    return port;
}

static std::string notOpenText() {
    return L("The assistant's browser window is not open.", "หน้าต่างเบราว์เซอร์ของผู้ช่วยยังไม่ได้เปิด");
}

// A cached port is returned without a probe, so it may be stale until a request fails and forget
// drops it. Otherwise a browser already running on the profile is adopted; started_ stays false
// for it, so Stop leaves it open.
Result<int> Browser::knownPort(const Ctx& ctx) {
    {
        std::lock_guard lk(mu_);
        if (port_ != 0) return port_;
    }
    if (auto p = browserAttachable(ctx, profileDir())) {
        std::lock_guard lk(mu_);
        // mu_ was free during the probe, so another thread may have stored a port meanwhile; the
        // first one stored wins.
        if (port_ == 0) port_ = *p;
        return port_;
    }
    return fail(notOpenText());
}

// Acts only while port_ is still the port that failed: a late failure on 9222 must not drop 9333,
// set since by a new start. cmd_ and started_ stay, so Stop can still end the launched process.
void Browser::forget(int port) {
    TabConnPtr taken;
    {
        std::lock_guard lk(mu_);
        if (port_ != port) return;
        taken = std::move(conn_);
        port_ = 0;
        current_.clear();
    }
    if (taken) taken->cdp->close();
}

bool Browser::Running() {
    // The 3 s cover both the attach probe and the request after it, which have limits of 2 s each.
    auto [c, cancel] = Context::withTimeout(Context::background(), 3s);
    bool r = running(c);
    cancel();
    return r;
}

bool Browser::running(const Ctx& ctx) {
    auto port = knownPort(ctx);
    if (!port) return false;
    auto [c, cancel] = Context::withTimeout(ctx, 2s);
    auto st = cdpHTTP(c, *port, "GET", "/json/version");
    cancel();
    // A timeout counts as not running too; the dropped port makes the next knownPort read the
    // profile folder again.
    if (!st) {
        forget(*port);
        return false;
    }
    return true;
}

// Takes op_ and delegates. Code that already holds op_ must call start instead, because a
// timed_mutex cannot be locked twice by one thread.
Status Browser::Start(const Ctx& ctx) {
    auto lock = begin(ctx, false);
    if (!lock) return std::unexpected(lock.error());
    return start(ctx);
}

Status Browser::start(const Ctx& ctx) {
    if (running(ctx)) return {};
    // running also returns false when the context has ended, so this check prevents a launch for a
    // caller that has given up.
    if (ctx && ctx->done()) return std::unexpected(*ctx->err());
    std::string exe = browserExecutable();
    if (exe.empty())
        return fail(L("Google Chrome or Microsoft Edge was not found on this computer.",
                      "ไม่พบ Google Chrome หรือ Microsoft Edge ในเครื่องนี้"));
    std::string dir = profileDir();
    if (int err = fsys::makeDir(dir, 0700); err != 0 && err != EEXIST) return fail(fsError("mkdir", dir, err));
    // Removes the port left by an earlier run, so the loop below waits for the new browser's own
    // file.
    fsys::remove(joinPath(dir, "DevToolsActivePort"));
    SpawnOptions so;
    so.newSession = true;  // its helper processes go with it when the group is killed
    // Port 0 lets the browser choose a free port, which it writes to DevToolsActivePort in the
    // profile folder.
    std::vector<std::string> argv = {exe,
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "about:blank"};
    for (auto& a : browserPlatformArgs()) argv.push_back(std::move(a));
    auto child = startDetached(argv, so);
    if (!child) return fail(L("The browser could not be started: ", "เปิดเบราว์เซอร์ไม่ได้: ") + child.error().text);
    {
        std::lock_guard lk(mu_);
        // Recorded before the browser is ready, so that a Stop during the wait can reach the
        // process.
        cmd_ = *child;
        started_ = true;
    }
    auto deadline = Clock::now() + 15s;
    bool watchExit = true;
    std::optional<Error> failure;
    std::optional<int> port;
    for (;;) {
        port = browserAttachable(ctx, dir);
        if (port) break;
        if (Clock::now() >= deadline) {
            failure = Error::failed(L("The browser did not get ready. Close its windows and try again.",
                                      "เบราว์เซอร์ไม่พร้อมใช้งาน ปิดหน้าต่างเบราว์เซอร์แล้วลองอีกครั้ง"));
            break;
        }
        if (watchExit) {
            // Serves as the pause between probes and returns early when the process exits.
            child->wait(150ms, ctx);
            if (child->exited()) {
                // Another browser on this profile took the launch over: give it a moment to answer.
                watchExit = false;
                // The deadline only moves closer: an exit at 1 s leaves until 4 s, an exit at 13 s
                // still ends at 15 s.
                deadline = std::min(deadline, Clock::now() + 3s);
            }
        } else {
            ctx ? (void)ctx->waitFor(150ms) : std::this_thread::sleep_for(150ms);
        }
        if (ctx && ctx->done()) {
            failure = *ctx->err();
            break;
        }
    }
    if (failure) {
        {
            std::lock_guard lk(mu_);
            // Stop does not take op_ and may have cleared cmd_ meanwhile, so the fields are reset
            // only if they still describe this launch. The local child is killed either way.
            if (cmd_ && cmd_->pid() == child->pid()) {
                cmd_.reset();
                started_ = false;
            }
        }
        child->kill();
        child->wait(3s);
        return std::unexpected(*failure);
    }
    std::lock_guard lk(mu_);
    port_ = *port;
    return {};
}

// Takes no op_, so it need not wait for an operation in progress. The state is moved out under mu_
// in one step, so a second call finds started_ false and closes nothing.
void Browser::Stop() {
    int port = 0;
    std::optional<Child> cmd;
    TabConnPtr conn;
    bool started = false;
    {
        std::lock_guard lk(mu_);
        port = std::exchange(port_, 0);
        started = std::exchange(started_, false);
        cmd = std::exchange(cmd_, std::nullopt);
        current_.clear();
        conn = std::move(conn_);
        dialog_.clear();
    }
    if (conn) conn->cdp->close();
    if (!started) return;
    if (port != 0) {
        auto [c, cancel] = Context::withTimeout(Context::background(), 3s);
        Json v;
        if (cdpHTTP(c, port, "GET", "/json/version", &v)) {
            std::string ws;
            JsonReader(v).str("webSocketDebuggerUrl", ws);
            // This is the browser's own socket, not a tab's; Browser.close asks the whole browser
            // to quit by itself before the process is stopped below.
            if (auto b = cdpDial(c, ws, nullptr)) {
                (void)(*b)->call(c, "Browser.close");
                (*b)->close();
            }
        }
        cancel();
    }
    // With a known port the browser may already be quitting on request, so it gets 4 s; without
    // one nothing asked it to, and the first duration is zero.
    if (cmd) cmd->stop(port != 0 ? 4s : 0s, 3s);
}

// Returns the port together with the list, so callers address the same browser that supplied the
// tabs.
Result<std::pair<int, std::vector<cdpTarget>>> Browser::targets(const Ctx& ctx) {
    auto port = knownPort(ctx);
    if (!port) return std::unexpected(port.error());
    Json list;
    if (auto st = cdpHTTP(ctx, *port, "GET", "/json/list", &list); !st) {
        // An ended context says nothing about the browser, so the port is kept; any other failure
        // is taken as a closed browser.
        if (ctx && ctx->done()) return std::unexpected(*ctx->err());
        forget(*port);
        return fail(notOpenText());
    }
    std::vector<cdpTarget> out;
    if (list.is_array()) {
        for (const auto& e : list) {
            if (!e.is_object()) continue;
            cdpTarget t;
            JsonReader r(e);
            readJson(r, t);
            if (t.Type != "page" || startsWith(t.URL, "devtools://") || startsWith(t.URL, "chrome-extension://"))
                continue;
            out.push_back(std::move(t));
        }
    }
    return std::pair{*port, std::move(out)};
}

// Keeps the current tab while it is listed, else makes the first one current: with B current and
// A, C listed, A is chosen and stored. An empty list clears the choice.
std::optional<cdpTarget> Browser::pick(const std::vector<cdpTarget>& list) {
    std::lock_guard lk(mu_);
    for (const auto& t : list)
        if (t.ID == current_) return t;
    if (list.empty()) {
        current_.clear();
        return std::nullopt;
    }
    current_ = list.front().ID;
    return list.front();
}

void Browser::setCurrent(const std::string& id) {
    TabConnPtr taken;
    {
        std::lock_guard lk(mu_);
        if (conn_ && conn_->id != id) taken = std::move(conn_);
        current_ = id;
    }
    if (taken) taken->cdp->close();
}

Result<std::vector<BrowserTab>> Browser::Tabs(const Ctx& ctx) {
    auto [c, cancel] = Context::withTimeout(ctx, 10s);
    auto lock = begin(c, false);
    if (!lock) return std::unexpected(lock.error());
    auto t = targets(c);
    cancel();
    if (!t) return std::unexpected(t.error());
    auto picked = pick(t->second);
    std::vector<BrowserTab> out;
    // Active marks the tab this driver works on, which need not be the one in front on screen.
    for (const auto& e : t->second)
        out.push_back({e.ID, e.Title.empty() ? e.URL : e.Title, e.URL, picked && picked->ID == e.ID});
    return out;
}

Status Browser::Activate(const Ctx& ctx, const std::string& id) {
    auto [c, cancel] = Context::withTimeout(ctx, 10s);
    auto lock = begin(c, false);
    if (!lock) return std::unexpected(lock.error());
    auto t = targets(c);
    if (!t) return std::unexpected(t.error());
    bool found = false;
    // The id goes into the request path below, so it must first match a listed tab. The current
    // tab changes only after the browser accepts the request.
    for (const auto& e : t->second) found = found || e.ID == id;
    if (!found) return fail(L("That tab is no longer open.", "แท็บนั้นปิดไปแล้ว"));
    if (auto st = cdpHTTP(c, t->first, "GET", "/json/activate/" + id); !st) return st;
    setCurrent(id);
    return {};
}

// Reuses the cached connection while it is alive and belongs to the current tab; otherwise it
// dials the picked tab, enables page events and replaces the cache.
Result<Browser::TabConnPtr> Browser::page(const Ctx& ctx) {
    {
        TabConnPtr c;
        {
            std::lock_guard lk(mu_);
            if (conn_ && conn_->id == current_ && conn_->cdp->alive()) c = conn_;
        }
        if (c) {
            // Handles a dialog that opened between operations, when onEvent starts no helper. mu_
            // must be free here because answerDialog locks it.
            answerDialog(c->st);
            return c;
        }
    }
    auto t = targets(ctx);
    if (!t) return std::unexpected(t.error());
    auto picked = pick(t->second);
    if (!picked) return fail(L("No tab is open in the browser.", "ไม่มีแท็บเปิดอยู่ในเบราว์เซอร์"));
    int port = t->first;
    std::string ws = picked->WS;
    auto u = parseURL(ws);
    if (!u || u->host != "127.0.0.1:" + std::to_string(port))
        ws = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + picked->ID;
    auto st = std::make_shared<TabState>();
    // The tab id serves as the main frame's id until Page.getFrameTree supplies one; failure of
    // that call is tolerated.
    st->frame = picked->ID;
    auto cdp = cdpDial(ctx, ws, onEvent(st));
    if (!cdp)
        return fail(L("Could not connect to the browser tab: ", "เชื่อมต่อกับแท็บของเบราว์เซอร์ไม่ได้: ") + cdp.error().text);
    st->cdp = *cdp;
    auto tab = std::make_shared<TabConn>(TabConn{*cdp, picked->ID, st});
    // Dialog and frame events are sent only after this command, so its failure makes the
    // connection useless.
    if (auto r = tab->cdp->call(ctx, "Page.enable"); !r) {
        tab->cdp->close();
        return std::unexpected(r.error());
    }
    if (auto r = tab->cdp->call(ctx, "Page.getFrameTree"); r && r->is_object()) {
        std::string frame;
        if (const Json* ft = jsonField(*r, "frameTree"); ft && ft->is_object())
            if (const Json* f = jsonField(*ft, "frame"); f && f->is_object()) JsonReader(*f).str("id", frame);
        if (!frame.empty()) {
            std::lock_guard lk(st->fmu);
            st->frame = frame;
        }
    }
    TabConnPtr old;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(conn_, tab);
    }
    if (old && old != tab) old->cdp->close();
    return tab;
}

// Stores what the reader sees. A dialog is answered at once only while busy_ is set, else it waits
// in the state for page.
cdpEventFn Browser::onEvent(const std::shared_ptr<TabState>& st) {
    // The state is shared, never the connection: the reader never holds its own connection alive.
    return [this, st](const std::string& method, const Json& params) {
        if (method == "Page.javascriptDialogOpening") {
            TabState::Dialog d;
            JsonReader(params).str("message", d.message).str("type", d.kind);
            {
                std::lock_guard lk(st->dmu);
                st->dialog = d;
            }
            // The answer is a command: it must not be sent from the reader itself.
            if (busy_) startHelper([this, st] { answerDialog(st); });
        } else if (method == "Page.javascriptDialogClosed") {
            std::lock_guard lk(st->dmu);
            st->dialog.reset();
        } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
            std::string frame;
            JsonReader(params).str("frameId", frame);
            // Frames inside the page, such as an embedded one, must not change the loading state
            // of the whole tab.
            if (frame.empty() || frame != st->mainFrame()) return;
            // loading holds the start time in nanoseconds while the main frame loads and 0 when it
            // has stopped.
            if (method == "Page.frameStartedLoading")
                st->loading = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            else
                st->loading = 0;
        }
    };
}

void Browser::answerDialog(const std::shared_ptr<TabState>& st) {
    std::optional<TabState::Dialog> d;
    {
        std::lock_guard lk(st->dmu);
        // Taking the dialog out under the lock claims it, so page and a helper cannot both answer
        // it.
        d = std::exchange(st->dialog, std::nullopt);
    }
    if (!d) return;
    // Alerts are acknowledged and leaving a page is allowed; other kinds, such as confirm and
    // prompt, get Cancel. Leaving a page produces no note.
    bool accept = d->kind == "alert" || d->kind == "beforeunload";
    if (d->kind != "beforeunload") {
        std::string msg = cutRunes(trimSpace(d->message), 200);
        std::string note = d->kind == "alert" ? L("the page showed a message: “" + msg + "” (closed)",
                                                  "หน้าเว็บแสดงข้อความ: “" + msg + "” (ปิดแล้ว)")
                                              : L("the page asked “" + msg + "” and was answered Cancel",
                                                  "หน้าเว็บถามว่า “" + msg + "” และถูกตอบว่า ยกเลิก");
        std::lock_guard lk(mu_);
        dialog_ = note;
    }
    // The state does not own the connection, so it may be gone by now; then there is nothing to
    // answer.
    if (auto cdp = st->cdp.lock()) {
        auto [c, cancel] = Context::withTimeout(Context::background(), 5s);
        (void)cdp->call(c, "Page.handleJavaScriptDialog", Json{{"accept", accept}});
        cancel();
    }
}

std::string Browser::takeDialog() {
    std::lock_guard lk(mu_);
    return std::exchange(dialog_, "");
}

}  // namespace tess
