// The webhooks store. Until webhooks are built it holds none.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.h"

namespace tess {

struct Webhook {
    std::string ID, Name, Method, Trigger;
    bool Enabled = false;
};

class Automations {
public:
    void Tick(const Ctx&) {}
    std::vector<Webhook> List() const { return {}; }
    std::pair<bool, std::string> Run(const Ctx&, const std::string&) { return {false, "not found"}; }
};

inline std::unique_ptr<Automations> newAutomations() { return std::make_unique<Automations>(); }

}  // namespace tess
