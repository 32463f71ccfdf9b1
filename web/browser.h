// The driven browser and its task runner. Until they are built no browser is driven.
#pragma once

#include <string>
#include <vector>

namespace tess {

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
    void Stop() {}
};

class BrowserAgent {
public:
    BrowserAgent(browserDriver* page, int limit) : page_(page), limit_(limit) {}
    BrowserTaskView View() const { return {}; }
    void Stop() {}

private:
    [[maybe_unused]] browserDriver* page_;
    [[maybe_unused]] int limit_;
};

// The browser the assistant drives; empty when this machine has none.
std::string browserExecutable();

}  // namespace tess
