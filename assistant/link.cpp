/*
 * Puts a chat store and the model functions behind the one AssistantLink interface. Chat calls go
 * to the store, with its answers cut down to plain values such as an id or a glance at the last
 * turn. Engine and model calls bypass the store and use the model helpers and the settings.
 */
#include "assistant/link.h"

#include "assistant/ollama.h"
#include "shell/settings.h"

namespace tess {

namespace {

class ChatStoreLink : public AssistantLink {
public:
    explicit ChatStoreLink(ChatStore& chats) : chats_(chats) {}

    // Answer, error and files come from the last turn alone. While the chat is running the answer
    // may be partial, since the turn rewrites it as text arrives; a chat without turns gives a
    // count of 0 and empty texts.
    std::optional<ChatGlance> glance(const std::string& chatID) const override {
        auto v = chats_.Get(chatID);
        if (!v) return std::nullopt;
        ChatGlance g;
        g.turns = v->chat.Turns.size();
        g.running = v->Running;
        if (!v->chat.Turns.empty()) {
            const Turn& last = v->chat.Turns.back();
            g.answer = last.Answer;
            g.error = last.Error;
            for (const auto& f : last.Files) g.files.push_back(f.Name);
        }
        return g;
    }
    // Success means the question was accepted, not answered: a later failure shows up as the
    // glance's error. An empty or unknown chatID starts a new chat, so go on with the returned id.
    Result<std::string> send(const std::string& question, const std::string& chatID, const std::string& hint) override {
        auto r = chats_.Send(question, chatID, {}, hint);
        if (r.err) return std::unexpected(*r.err);
        return r.chat;
    }
    // A routine's label: a name the disk refused stays the old one, and the routine runs all the same.
    void rename(const std::string& chatID, const std::string& title) override { (void)chats_.Rename(chatID, title); }
    void stop(const std::string& chatID) override { chats_.Stop(chatID); }
    bool isRunning(const std::string& chatID) const override { return chats_.IsRunning(chatID); }
    std::string post(const std::string& title, const std::string& question, const std::string& answer) override {
        return chats_.Post(title, question, answer);
    }
    Result<EnginePtr> engine(const Ctx& ctx) override { return makeEngine(ctx); }
    std::string modelBase() const override { return ollamaBase(); }
    // For the meetings' own pick of a model: only those that run here, so no recording leaves the PC.
    std::pair<std::vector<std::string>, bool> models(const Ctx& ctx) const override {
        auto [listed, running] = ollamaModelList(ctx);
        std::vector<std::string> local;
        for (auto& m : listed)
            if (!m.Cloud) local.push_back(std::move(m.Name));
        // The running flag is passed on unfiltered, so a list of cloud models only gives an empty
        // list with running still true.
        return {std::move(local), running};
    }
    std::string assistantModel(const std::vector<std::string>& installed) const override {
        return chooseModel(getSettings().AssistantModel, installed);
    }

private:
    // Not owned: the store must outlive this link.
    ChatStore& chats_;
};

}  // namespace

std::unique_ptr<AssistantLink> newAssistantLink(ChatStore& chats) { return std::make_unique<ChatStoreLink>(chats); }

}  // namespace tess
