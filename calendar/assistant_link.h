// What the routines, the daily briefing and the meetings ask of the assistant. They sit below it, so
// newApp hands them this interface over the chat store and the model server instead.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/engine.h"

namespace tess {

// A stored chat as the timed jobs read it: its size and its last turn.
struct ChatGlance {
    size_t turns = 0;
    bool running = false;
    std::string answer, error;       // of the last turn
    std::vector<std::string> files;  // names of the files the last turn made
};

class AssistantLink {
public:
    virtual ~AssistantLink() = default;

    // The chat store's Get, reduced to what the jobs read; nothing when no chat has the id.
    virtual std::optional<ChatGlance> glance(const std::string& chatID) const = 0;
    // The chat store's Send without attachments: the chat's id, or the finished error sentence.
    virtual Result<std::string> send(const std::string& question, const std::string& chatID,
                                     const std::string& hint) = 0;
    virtual void rename(const std::string& chatID, const std::string& title) = 0;
    virtual void stop(const std::string& chatID) = 0;
    virtual bool isRunning(const std::string& chatID) const = 0;
    // A finished chat of one turn; gives its id.
    virtual std::string post(const std::string& title, const std::string& question, const std::string& answer) = 0;

    // The model server: an engine for the chosen model (or the finished sentence why there is none),
    // its base address, and its installed models with whether the list could be read.
    virtual Result<EnginePtr> engine(const Ctx& ctx) = 0;
    virtual std::string modelBase() const = 0;
    virtual std::pair<std::vector<std::string>, bool> models(const Ctx& ctx) const = 0;
    // The installed model the assistant would use by the settings, "" when none fits.
    virtual std::string assistantModel(const std::vector<std::string>& installed) const = 0;
};

}  // namespace tess
