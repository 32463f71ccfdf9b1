// The local model server (Ollama over its HTTP API): which models it has, which one we use, and the
// Engine that talks to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.h"
#include "shell/engine.h"
#include "shell/error.h"
#include "shell/json.h"

namespace tess {

// Time limits of the server's requests, as variables so that tests can lower them.
inline std::atomic<std::chrono::milliseconds> ollamaAttemptLimit{
    std::chrono::minutes(30)};  // one chat request, stream included
inline std::atomic<std::chrono::milliseconds> ollamaTagsLimit{std::chrono::seconds(3)};  // the model list

// The Engine on an Ollama server: a fixed base address and model, nothing else, so any number of
// tasks may use one at once. Only makeEngine makes one.
class OllamaEngine final : public Engine {
public:
    const std::string Base;   // as ollamaBase gives it, without a trailing "/"
    const std::string Model;  // as the server lists it, e.g. "gemma4:e4b"
    const bool Cloud;         // the server passes every prompt on to a cloud service

    int CharBudget() const override;
    Reply Complete(const Ctx& ctx, const std::string& system, const std::string& user) const override;
    std::string Label() const override;
    // Streams "/api/chat"; onText gets the whole reply so far. A failure midway keeps the text so far,
    // and so does an answer that was cut off (no done line, or the model's length limit).
    Reply Stream(const Ctx& ctx, const std::string& system, const std::string& user,
                 const OnText& onText) const override;

private:
    OllamaEngine(std::string base, std::string model, bool cloud)
        : Base(std::move(base)),
          Model(std::move(model)),
          Cloud(cloud) {}
    friend Result<EnginePtr> makeEngine(const Ctx& ctx);
};

// One entry of the server's model list.
struct OllamaModel {
    std::string Name;
    std::string Digest;
    bool Cloud = false;  // listed with "remote_host" or "remote_model": it runs in a cloud, not on this PC
};

// What the server says of a model: true when it can chat ("completion" among its capabilities),
// false when it cannot, nullopt when the server does not say.
using CanChat = std::function<std::optional<bool>(const OllamaModel&)>;

struct OllamaStatus {
    bool Running = false;             // the server answered the model list request
    std::vector<std::string> Models;  // installed, embedding models left out, in the server's order
    std::string Chosen;               // chooseModel's pick, "" when none
    std::string Base;
    bool ChosenCloud = false;  // the pick runs in a cloud (not in the JSON)
    bool operator==(const OllamaStatus&) const = default;
};

// Keys "running", "models" (null when empty), "chosen", "base".
Json toJson(const OllamaStatus& s);

// The "ollama_url" setting trimmed, without trailing "/"; "http://127.0.0.1:11434" when empty.
std::string ollamaBase();
// The installed models other than embedding models, and whether the server answered at all.
// Never fails: an unreachable server is not running, a body that is not the model list has no models.
std::pair<std::vector<OllamaModel>, bool> ollamaModelList(const Ctx& ctx);
// The same as names only.
std::pair<std::vector<std::string>, bool> ollamaModels(const Ctx& ctx);
// configured = the "assistant_model" setting; exact, case-sensitive comparisons; "" when nothing fits.
// A cloud model is taken only when configured names it; a model that canChat says cannot chat is
// never taken. canChat is asked only of the models the rules reach, each once.
std::string chooseModel(const std::string& configured, const std::vector<OllamaModel>& installed,
                        const CanChat& canChat);
// Names alone: each taken as local, and able to chat as far as anyone knows.
std::string chooseModel(const std::string& configured, const std::vector<std::string>& installed);
// /api/show's capabilities of the model, kept by name and digest for the life of the process; a
// server that gave no answer is asked again next time.
std::optional<bool> ollamaCanChat(const Ctx& ctx, const std::string& base, const OllamaModel& m);
OllamaStatus ollamaStatus(const Ctx& ctx);
// The engine for the chosen model, or the sentence for the user on what to install. A context that
// has ended gives its own error (a stopped turn shows no text).
Result<EnginePtr> makeEngine(const Ctx& ctx);

}  // namespace tess
