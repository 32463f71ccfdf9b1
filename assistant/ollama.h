// The local model server's status. Until the engine is built the server is never asked.
#pragma once

#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/json.h"

namespace tess {

struct OllamaStatus {
    bool Running = false;
    std::vector<std::string> Models;
    std::string Chosen;
    std::string Base;
};

inline Json toJson(const OllamaStatus& s) {
    Json j = Json::object();
    j["running"] = s.Running;
    j["models"] = s.Models.empty() ? Json(nullptr) : Json(s.Models);
    j["chosen"] = s.Chosen;
    j["base"] = s.Base;
    return j;
}

inline OllamaStatus ollamaStatus(const Ctx&) { return OllamaStatus{false, {}, "", "http://127.0.0.1:11434"}; }

}  // namespace tess
