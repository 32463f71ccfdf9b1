// One agent answers one question of one chat; the turn's task builds it and calls Run.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assistant/chats.h"
#include "assistant/handles.h"
#include "base/context.h"
#include "shell/engine.h"

namespace tess {

struct AppStores;

using OnStep = std::function<void(const std::string& icon, const std::string& text)>;

struct Agent {
    AppStores* app = nullptr;
    EnginePtr engine;
    OnStep onStep;                     // may be empty
    std::vector<Source> sources;       // a source's citation number is its position, from 1
    std::vector<MadeFile> files;       // made or downloaded in this request
    std::vector<std::string> results;  // tool results, each a block beginning "### "
    std::set<std::string> made;        // keys of the tool calls already run
    bool usedClinic = false;
    bool readOutside = false;
    bool scheduled = false;
    std::string request;
    std::shared_ptr<Handles> h;  // the chat's handles, shared by its turns
    std::vector<MailDraft> drafts;
    std::string conversation;  // the last turns, "User: ...\nAssistant: ..." joined by blank lines
    std::vector<std::string> attachments;
    std::string hint;  // the retry or scheduled-run note; usually empty
    bool debug = false;

    // The reply after clean-up, or the error: the context's when cancelled, the model's otherwise
    // (with the text streamed so far when the writer failed). onAnswer (may be empty) gets the whole
    // reply so far each time it grows.
    Reply Run(const Ctx& ctx, const std::string& question, const std::vector<Turn>& history, const OnText& onAnswer);

    void step(const std::string& icon, const std::string& text) const {
        if (onStep) onStep(icon, text);
    }
};

}  // namespace tess
