// The turn runner: a question sent, remembered or answered by the agent on a task of its own, and the
// learning after it.
#include "assistant/chats.h"

#include <cstdlib>
#include <utility>

#include "assistant/agent.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

const std::string_view kRetryHint =
    "The user marked your previous answer to this as not helpful. Take a different approach: look in other "
    "sources, use different search words, read more, and be more specific.";

const std::vector<std::string_view> kMemoryPrefixes = {
    "จำไว้ว่า", "จำไว้", "จดไว้ว่า", "จดไว้", "โน้ตว่า", "บันทึกว่า", "remember that", "remember:", "note that", "note:",
};

namespace {

// Bytes of s taken by prefix when s begins with it after simple lower-casing, else npos. Walks code
// points, so a character whose lower case has another length cannot shift the cut.
size_t lowerPrefix(std::string_view s, std::string_view prefix) {
    std::string lowered;
    size_t i = 0;
    while (lowered.size() < prefix.size()) {
        if (i >= s.size()) return std::string_view::npos;
        size_t at = i;
        decodeRune(s, i);
        lowered += lowerSimple(s.substr(at, i - at));
        if (!prefix.starts_with(lowered)) return std::string_view::npos;
    }
    return i;
}

bool factTrimRune(char32_t c) { return c == ' ' || c == ':' || c == U'\uFF1A' || c == '\n'; }

std::string trimFact(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        if (!factTrimRune(decodeRune(s, i))) break;
        start = i;
    }
    size_t end = start, i = start;
    while (i < s.size()) {
        char32_t c = decodeRune(s, i);
        if (!factTrimRune(c)) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// The fact of a memory command ("remember that ..."), or "" for an ordinary question.
std::string memoryFact(const std::string& question) {
    for (auto prefix : kMemoryPrefixes) {
        size_t cut = lowerPrefix(question, prefix);
        if (cut == std::string::npos) continue;
        // An empty fact makes an ordinary question; no later prefix is tried.
        return trimFact(std::string_view(question).substr(cut));
    }
    return "";
}

bool debugOn() {
    const char* d = std::getenv("TESSARINE_DEBUG");
    return d && std::string_view(d) == "1";
}

}  // namespace

std::string conversationText(const std::vector<Turn>& earlier) {
    size_t from = earlier.size() > kConversationTurns ? earlier.size() - kConversationTurns : 0;
    std::string out;
    for (size_t i = from; i < earlier.size(); i++) {
        if (i > from) out += "\n\n";
        out += "User: " + earlier[i].Question + "\nAssistant: " + cutRunes(earlier[i].Answer, kConversationAnswerChars);
    }
    return out;
}

// ---- turns ----

SendResult ChatStore::Retry(const std::string& chatID, const std::string& turnID) {
    auto v = Get(chatID);
    if (!v) return {chatID, Error::failed("not found")};
    for (const auto& t : v->chat.Turns)
        if (t.ID == turnID) return Send(t.Question, chatID, {}, std::string(kRetryHint));
    return {chatID, Error::failed("not found")};
}

SendResult ChatStore::Send(std::string_view q, const std::string& chatID, const std::vector<std::string>& attachments,
                           const std::string& hint) {
    std::string question(trimSpace(q));
    if (question.empty()) return {chatID, Error::failed(L("Type a question first.", "พิมพ์คำถามก่อน"))};
    Job job;
    job.question = question;
    job.hint = hint;
    job.attachments = attachments;
    Snapshot s;
    {
        auto lk = lockLoaded();
        auto now = Timestamp::now();
        // An empty id always starts a new chat, even if a broken file left a chat without one.
        Entry* e = chatID.empty() ? nullptr : findLocked(chatID);
        if (!e) {
            auto made = std::make_shared<Entry>();
            made->chat.ID = newID();
            made->chat.Title = cutRunes(question, kTitleChars);
            made->chat.CreatedAt = now;
            e = made.get();
            chats_.push_back(std::move(made));
        }
        job.chat = e->chat.ID;
        if (running_.count(job.chat))
            return {job.chat,
                    Error::failed(L("The assistant is still answering in this chat.", "ผู้ช่วยยังตอบคำถามก่อนหน้าในแชทนี้อยู่"))};
        job.earlier = e->chat.Turns;
        Turn t;
        t.ID = newID();
        t.Question = question;
        t.Date = now;
        for (const auto& a : attachments) t.Attached.push_back(pathName(a));
        job.turn = t.ID;
        e->chat.Turns.push_back(std::move(t));
        e->chat.UpdatedAt = now;
        changedLocked(*e);
        // Not derived from the request: the turn outlives the request that started it.
        std::tie(job.ctx, job.cancel) = Context::withCancel(life_);
        running_[job.chat] = job.cancel;
        bumpLocked(job.chat);
        s = saveLocked();
    }
    std::string fact = memoryFact(question);
    if (!fact.empty()) {
        write(std::move(s));
        // Stored or refused, the user gets the same acknowledgement.
        if (app_ && app_->memory) app_->memory->Add(fact, false);
        auto ack = L("Noted. I'll keep that in mind from now on.", "จำไว้แล้ว จะใช้ข้อมูลนี้ในครั้งต่อไป");
        edit(job.chat, job.turn, [&](Turn& t) { t.Answer = ack; });
        job.cancel();
        finish(job.chat, job.turn);
        return {job.chat, std::nullopt};
    }

    // The turn starts before the question reaches the disk, so its first request to the model does
    // not wait for the write. Saves are numbered: a later save of the turn is never undone by this one.
    std::string chat = job.chat, turn = job.turn;
    CancelFn cancel = job.cancel;
    if (!spawn([this, job = std::move(job)]() mutable { work(std::move(job)); })) {
        edit(chat, turn, [](Turn& t) { t.Error = L("The answer could not be started.", "เริ่มตอบคำถามไม่ได้"); });
        cancel();
        finish(chat, turn);
    }
    write(std::move(s));
    return {chat, std::nullopt};
}

void ChatStore::work(Job job) {
    const Ctx& ctx = job.ctx;
    // A stopped or deleted chat ends without an error text, whichever step saw the stop.
    auto stopped = [&] { return ctx->err().has_value(); };
    auto setError = [&](const std::string& text) {
        if (stopped()) return;
        edit(job.chat, job.turn, [&](Turn& t) { t.Error = text; });
    };
    try {
        Result<EnginePtr> made = engineMaker ? engineMaker(ctx) : fail("no engine");
        if (!made) {
            setError(made.error().text);
        } else {
            EnginePtr engine = *made;
            Agent a;
            a.app = app_;
            a.engine = engine;
            a.attachments = job.attachments;
            a.hint = job.hint;
            a.h = handlesFor(job.chat);
            a.debug = debugOn();
            a.conversation = conversationText(job.earlier);
            a.onStep = [&](const std::string& icon, const std::string& text) {
                edit(job.chat, job.turn, [&](Turn& t) { t.Steps.push_back({icon, text}); });
            };
            std::string label = engine->Label();
            edit(job.chat, job.turn, [&](Turn& t) { t.Model = label; });
            Reply r = agentRunner(a, ctx, job.question, job.earlier, [&](const std::string& soFar) {
                edit(job.chat, job.turn, [&](Turn& t) {
                    t.Answer = soFar;
                    t.Sources = a.sources;
                    t.Files = a.files;
                });
            });
            bool stop = stopped();
            edit(job.chat, job.turn, [&](Turn& t) {
                t.Sources = a.sources;
                t.Files = a.files;
                // Drafts the agent wrote stay offered even when the writer failed or the user stopped.
                if (!a.drafts.empty()) t.Drafts = a.drafts;
                if (r.err && !stop) t.Error = r.err->text;
            });
            if (r.ok() && job.hint.empty() && getSettings().AILearns) learn(job.question, engine);
        }
    } catch (const std::exception& e) {
        setError(e.what());
    } catch (...) {
        setError(L("The answer could not be finished.", "ตอบคำถามให้จบไม่ได้"));
    }
    finish(job.chat, job.turn);
    job.cancel();
}

void ChatStore::learn(std::string question, EnginePtr engine) {
    if (!app_ || !app_->memory) return;
    Memory* memory = app_->memory.get();
    auto limit = std::chrono::duration_cast<Context::Clock::duration>(learnLimit);
    // The learner's context is the store's, not the turn's: stopping the chat does not stop it.
    spawn([this, memory, limit, question = std::move(question), engine = std::move(engine)] {
        auto [ctx, cancel] = Context::withTimeout(life_, limit);
        try {
            memory->Learn(ctx, question, *engine);
        } catch (...) {}
        cancel();
    });
}

}  // namespace tess
