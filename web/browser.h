// The assistant's own browser: the driver over DevTools (process, attach, tabs, page operations) and
// the model-driven task runner on top of it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/engine.h"
#include "shell/error.h"
#include "shell/json.h"
#include "shell/process.h"
#include "shell/tasks.h"
#include "web/cdp.h"

namespace tess {

struct BrowserPage {
    std::string URL, Title, Elements, Text;
};
void readJson(JsonReader& r, BrowserPage& p);

struct BrowserTab {
    std::string ID, Title, URL;
    bool Active = false;
};
Json toJson(const BrowserTab& t);

struct BrowserStep {
    std::string Icon, Text, At;  // At: RFC 3339 in local time
};
Json toJson(const BrowserStep& s);

struct BrowserTaskView {
    bool Running = false;
    std::string Goal;
    std::vector<BrowserStep> Steps;
    std::string Answer, Error, Ask;
};
Json toJson(const BrowserTaskView& v);

// The browser operations the task runner drives.
class browserDriver {
public:
    virtual ~browserDriver() = default;
    virtual Status Activate(const Ctx& ctx, const std::string& id) = 0;
    virtual Status Back(const Ctx& ctx) = 0;
    virtual Status Click(const Ctx& ctx, int n) = 0;
    virtual Status Open(const Ctx& ctx, const std::string& address, bool newTab) = 0;
    virtual Status Scroll(const Ctx& ctx, bool down) = 0;
    virtual Result<BrowserPage> Snapshot(const Ctx& ctx, int limit) = 0;
    virtual Status Start(const Ctx& ctx) = 0;
    virtual Result<std::vector<BrowserTab>> Tabs(const Ctx& ctx) = 0;
    virtual Status Type(const Ctx& ctx, int n, const std::string& text, bool submit) = 0;
    // The note on the last dialog answered by itself, "" when none; reading clears it.
    virtual std::string takeDialog() = 0;
};

// The address rule of Open: https:// added when no scheme is given; http and https with a host only.
Result<std::string> browserURL(std::string_view text);
// The page script that numbers the elements and reads the text (limit in UTF-16 units).
std::string browserReadingScript(int limit);
// Whether an evaluation failed because its page went away.
bool browserNavigated(const Error& e);
// Whether a browser that answers runs on that profile folder; its port.
std::optional<int> browserAttachable(const Ctx& ctx, const std::string& folder);

class Browser : public browserDriver {
public:
    // The profile folder is "browser" in the data folder unless one is given.
    explicit Browser(std::string profile = "");
    ~Browser() override;
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    Status Activate(const Ctx& ctx, const std::string& id) override;
    Status Back(const Ctx& ctx) override;
    Status Click(const Ctx& ctx, int n) override;
    Status Open(const Ctx& ctx, const std::string& address, bool newTab) override;
    Status Scroll(const Ctx& ctx, bool down) override;
    Result<BrowserPage> Snapshot(const Ctx& ctx, int limit) override;
    Status Start(const Ctx& ctx) override;
    Result<std::vector<BrowserTab>> Tabs(const Ctx& ctx) override;
    Status Type(const Ctx& ctx, int n, const std::string& text, bool submit) override;
    std::string takeDialog() override;

    // Whether the browser runs and answers; at most 3 s, no operation lock.
    bool Running();
    // Forgets the browser; closes it only when this run launched it.
    void Stop();
    std::string profileDir() const;
    // The launched process while it is ours (tests check that its group is gone).
    std::optional<pid_t> launchedPid() const;

private:
    struct TabState;
    struct TabConn;
    using TabConnPtr = std::shared_ptr<TabConn>;
    class OpLock;

    Result<OpLock> begin(const Ctx& ctx, bool page);
    Result<int> knownPort(const Ctx& ctx);
    void forget(int port);
    bool running(const Ctx& ctx);
    Status start(const Ctx& ctx);
    Result<std::pair<int, std::vector<cdpTarget>>> targets(const Ctx& ctx);
    std::optional<cdpTarget> pick(const std::vector<cdpTarget>& list);
    void setCurrent(const std::string& id);
    Result<TabConnPtr> page(const Ctx& ctx);
    cdpEventFn onEvent(const std::shared_ptr<TabState>& st);
    void answerDialog(const std::shared_ptr<TabState>& st);
    void waitForLoad(const Ctx& ctx, const TabConnPtr& tab, std::chrono::steady_clock::time_point deadline);
    std::optional<std::vector<std::string>> tabIDs(const Ctx& ctx);
    Result<std::string> act(const Ctx& ctx, int n, const std::string& script);
    void startHelper(std::function<void()> fn);

    std::string profile_;
    std::timed_mutex op_;
    std::atomic<bool> busy_{false};
    mutable std::mutex mu_;  // op_ is always taken before mu_
    int port_ = 0;
    bool started_ = false;
    std::optional<Child> cmd_;
    std::string current_;
    TabConnPtr conn_;
    std::string dialog_;
    // Dialog answers run on tasks of their own; the destructor waits for them.
    TaskGroup helpers_;
};

// The browser program to drive; "" when this machine has none.
std::string browserExecutable();
// The platform's own lookup, which prefers Chrome; "" leaves the choice to findBrowser.
std::string browserLookup();
// Arguments the platform adds after the driver's own ("--no-sandbox" for root on Linux).
std::vector<std::string> browserPlatformArgs();

// ---- the task runner ----

struct browserAction {
    std::string Thought, Action;
    int ID = 0;
    std::string URL, Text;
    bool Submit = false;
    std::string Direction;
    int Tab = 0;
    std::string Answer, Question;
};

Result<browserAction> parseBrowserAction(std::string_view reply);
// Page text cannot close or reopen the frame it is shown in.
std::string browserUntrusted(std::string_view s);
bool browserHasWord(std::string_view label, const std::vector<std::string>& words);
std::string browserElementLabel(std::string_view elements, int n);
std::string browserHost(std::string_view address);
const std::vector<std::string>& riskyClickWords();
const std::vector<std::string>& secretFieldWords();
// The fixed instructions of every turn.
const std::string& browserSystemPrompt();

class BrowserAgent {
public:
    BrowserAgent(browserDriver* page, int limit);
    ~BrowserAgent();
    BrowserAgent(const BrowserAgent&) = delete;
    BrowserAgent& operator=(const BrowserAgent&) = delete;

    // Starts a task in the background; false (and nothing changes) when one runs or the goal is empty.
    bool Run(const std::string& goal, const EnginePtr& engine);
    void Answer(bool yes);
    void Stop();
    BrowserTaskView View() const;

private:
    struct Reply;
    struct Past {
        std::string task, outcome;
    };
    void work(uint64_t run, const Ctx& ctx, std::string goal, std::string past, EnginePtr engine);
    // Applies change under mu_ only while run is current and running; false otherwise.
    bool update(uint64_t run, const std::function<void()>& change);
    void record(uint64_t run, const std::string& icon, bool failed, const std::string& text, const std::string& detail);
    void remember(const std::string& outcome);
    void endDone(uint64_t run, const std::string& answer);
    void endAsking(uint64_t run, const std::string& question);
    void endFail(uint64_t run, const std::string& message);
    // The user's yes or no; nullopt when the task ended meanwhile.
    std::optional<bool> approve(uint64_t run, const Ctx& ctx, const std::string& question);

    browserDriver* page_;
    int limit_;
    mutable std::mutex mu_;
    uint64_t run_ = 0;
    bool running_ = false;
    std::string goal_;
    std::vector<BrowserStep> steps_;
    std::vector<std::string> history_;
    std::string answer_, errText_, ask_;
    std::shared_ptr<Reply> reply_;
    CancelFn cancel_;
    std::vector<Past> past_;
    // The task is tracked, so the runner is never destroyed under it.
    TaskGroup tasks_;
};

}  // namespace tess
