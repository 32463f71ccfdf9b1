// The driven browser and its task runner. Until they are built no browser is driven.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/engine.h"
#include "shell/error.h"

namespace tess {

struct BrowserPage {
    std::string URL, Title, Elements, Text;
};

struct BrowserStep {
    std::string Icon, Text, At;
};

struct BrowserTaskView {
    bool Running = false;
    std::string Goal;
    std::vector<BrowserStep> Steps;
    std::string Answer, Error, Ask;
};

class browserDriver {
public:
    virtual ~browserDriver() = default;
};

class Browser : public browserDriver {
public:
    bool Running() const { return false; }
    Result<BrowserPage> Snapshot(const Ctx&, int) { return fail("Couldn't read this page."); }
    void Stop() {}
};

class BrowserAgent {
public:
    BrowserAgent(browserDriver* page, int limit) : page_(page), limit_(limit) {}
    BrowserTaskView View() const {
        BrowserTaskView v;
        if (asked_) v.Error = "browser tasks are not available in this version yet";
        return v;
    }
    // Starts a task; until the runner is built one ends at once with an error.
    void Run(const std::string&, const EnginePtr&) { asked_ = true; }
    void Stop() {}

private:
    [[maybe_unused]] browserDriver* page_;
    [[maybe_unused]] int limit_;
    std::atomic<bool> asked_{false};
};

// The browser the assistant drives; empty when this machine has none.
std::string browserExecutable();

}  // namespace tess
