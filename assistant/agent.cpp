#include "assistant/agent.h"

#include "assistant/memory.h"
#include "shell/app.h"

namespace tess {

namespace {

const char* const kWriterSystem =
    "You are Tessarine AI, the user's personal assistant. Write the reply to the user's Request from the "
    "conversation and from what you know. Answer in the language of the Request.";

}  // namespace

// Without tools yet: the writer answers from the conversation and the remembered facts.
Reply Agent::Run(const Ctx& ctx, const std::string& question, const std::vector<Turn>&, const OnText& onAnswer) {
    made.clear();
    request = question;
    if (auto e = ctx->err()) return {"", *e};
    std::string user;
    if (app && app->memory) {
        auto facts = app->memory->Context();
        if (!facts.empty()) user += facts + "\n";
    }
    if (!conversation.empty()) user += "Conversation so far:\n" + conversation + "\n";
    user += "\nRequest: " + question;
    return engine->Stream(ctx, kWriterSystem, user, [&](const std::string& soFar) {
        if (onAnswer) onAnswer(soFar);
    });
}

}  // namespace tess
