#include "assistant/ollama.h"

#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/http.h"
#include "shell/lenient.h"
#include "shell/lines.h"
#include "shell/settings.h"
#include "shell/url.h"
#include "shell/utf8.h"

namespace tess {

namespace {

constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kLineMax = 8 * 1024 * 1024;  // a line this long or longer is a read failure
constexpr size_t kErrorBodyBytes = 2000;
constexpr size_t kErrorTextChars = 400;
constexpr size_t kTagsBodyMax = 4 * 1024 * 1024;
constexpr size_t kShowBodyMax = 4 * 1024 * 1024;
constexpr size_t kCanChatKept = 256;  // models remembered; a server holds far fewer
constexpr std::chrono::milliseconds kDrainAfterDone{100};
constexpr const char* kDefaultBase = "http://127.0.0.1:11434";
constexpr const char* kOllamaSite = "https://ollama.com";

// One client for every model-server request; the time limits come with each request's context.
const http::Client& client() {
    static const auto* c = new http::Client();  // outlives every thread
    return *c;
}

// Ends a derived context (and unhooks it from its parent) on every path.
struct CancelOnExit {
    CancelFn fn;
    ~CancelOnExit() {
        if (fn) fn();
    }
};

Error notRunning() {
    return Error::failed(L("The local AI (Ollama) is not running. Open Settings › AI model.",
                           "AI ในเครื่อง (Ollama) ยังไม่ทำงาน ดูวิธีติดตั้งที่ ตั้งค่า › โมเดล AI"));
}

// The answer stopped before the model finished it: its text so far stays, with these words.
Error cutOff() {
    return Error::cut(L("The answer was cut off: the AI model stopped before it finished. Try again.",
                        "คำตอบถูกตัดกลางคัน โมเดล AI หยุดไปก่อนตอบจบ กรุณาลองใหม่"));
}

Error tooLong() {
    return Error::cut(L("The answer was cut off: it reached the length limit of the AI model.",
                        "คำตอบถูกตัดกลางคัน เพราะยาวถึงขีดจำกัดของโมเดล AI"));
}

Error onlyThinking() {
    return Error::failed(L("The AI model gave no answer, only its thinking. Try again.",
                           "โมเดล AI ไม่ได้ให้คำตอบ มีแต่ขั้นตอนการคิด กรุณาลองใหม่"));
}

std::string chatBody(const std::string& model, const std::string& system, const std::string& user, bool think) {
    Json b = Json::object();
    b["model"] = model;
    b["stream"] = true;
    if (think) b["think"] = false;
    b["keep_alive"] = "30m";
    b["options"] = Json{{"num_ctx", 32768}, {"temperature", 0.3}};
    b["messages"] =
        Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
    return encodeJSON(b);
}

// The streamed answer of one attempt, fed chunk by chunk from the client's body sink. The sink does
// not learn the status, so it also keeps the first bytes for an answer other than 200.
struct Answer {
    const OnText& onText;
    std::string reply;
    std::string head;     // the first kErrorBodyBytes of the body
    std::string pending;  // a line whose end has not arrived
    size_t received = 0;
    int status = 0;                  // 0 until the answer's head arrived
    bool stopped = false;            // an error line, the done line or an overlong line
    bool done = false;               // the done line came
    bool thought = false;            // the model sent some thinking
    std::string doneReason;          // the done line's "done_reason"
    std::optional<Error> lineError;  // an answer line's "error"
    std::optional<Error> readError;  // an overlong line

    explicit Answer(const OnText& cb) : onText(cb) {}

    bool feed(std::string_view chunk) {
        received += chunk.size();
        if (head.size() < kErrorBodyBytes) head.append(chunk.substr(0, kErrorBodyBytes - head.size()));
        if (stopped) return false;
        size_t pos = 0;
        while (pos < chunk.size()) {
            // Bounded before appending, so a hostile line never grows the buffer past the bound.
            auto next = nextLine(chunk, pos, kLineMax - 1 - pending.size());
            if (next.kind == NextLine::Kind::TooLong) {
                readError = Error::cut("answer line longer than 8 MiB");
                stopped = true;
                return false;
            }
            if (next.kind == NextLine::Kind::Partial) {
                if (pending.capacity() < kLineStart) pending.reserve(kLineStart);
                pending.append(next.text);
                return true;
            }
            if (pending.empty()) {
                line(next.text);
            } else {
                pending.append(next.text);
                line(pending);
                pending.clear();
            }
            if (stopped) return false;
            pos = next.next;
        }
        return true;
    }

    // The body ended cleanly: a last line without its line feed still counts.
    void finish() {
        if (!stopped && !pending.empty()) line(pending);
        pending.clear();
    }

    void line(std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        auto j = decodeOutsideJSON(l);
        if (!j) return;  // empty, partial or not JSON: skipped
        struct Message {
            std::string content, thinking;
        } msg;
        std::string error, reason;
        bool last = false;
        JsonReader r(*j);
        r.str("error", error).boolean("done", last).str("done_reason", reason);
        r.object("message", msg,
                 [](JsonReader& m, Message& x) { m.str("content", x.content).str("thinking", x.thinking); });
        if (!error.empty()) {
            lineError = Error::failed(error);
            stopped = true;
            return;
        }
        // Thinking is the model's own working, never part of the answer.
        if (!msg.thinking.empty()) thought = true;
        if (!msg.content.empty()) {
            reply += msg.content;
            if (onText) onText(reply);
        }
        if (last) {
            done = stopped = true;
            doneReason = std::move(reason);
        }
    }

    // How the answer ended, once the body is over: nothing when it is whole.
    std::optional<Error> ending(bool brokeOff) const {
        if (reply.empty() && thought) return onlyThinking();
        if (brokeOff || !done) return cutOff();
        if (doneReason == "length") return tooLong();
        // The server only loaded the model and wrote nothing.
        if (doneReason == "load" && reply.empty()) return cutOff();
        return std::nullopt;
    }

    // The error body as text: never half a character where the byte cap cut it.
    std::string headText() const {
        std::string_view h = head;
        if (received > head.size()) h = dropIncompleteTail(h);
        return std::string(h);
    }
};

bool isEmbedding(const std::string& name) {
    std::string low = lowerSimple(name);
    return low.find("embed") != std::string::npos || low.starts_with("bge-") || low.find("minilm") != std::string::npos;
}

std::pair<std::vector<OllamaModel>, bool> modelsAt(const Ctx& ctx, const std::string& base) {
    auto [tctx, cancel] = Context::withTimeout(ctx ? ctx : Context::background(), ollamaTagsLimit.load());
    CancelOnExit guard{cancel};
    http::Request req;
    req.url = base + "/api/tags";
    req.maxBody = kTagsBodyMax;
    auto r = client().send(tctx, std::move(req));
    if (!r) return {{}, false};
    // Any answer means a server is there, whatever its status.
    auto j = decodeOutsideJSON(r->text());
    if (!j) return {{}, true};
    struct Entry {
        std::string name, digest, remoteHost, remoteModel;
    };
    std::vector<Entry> listed;
    JsonReader(*j).list("models", listed, [](JsonReader& m, Entry& e) {
        m.str("name", e.name)
            .str("digest", e.digest)
            .str("remote_host", e.remoteHost)
            .str("remote_model", e.remoteModel);
    });
    std::vector<OllamaModel> models;
    for (auto& e : listed)
        if (!e.name.empty() && !isEmbedding(e.name))
            models.push_back({std::move(e.name), std::move(e.digest), !e.remoteHost.empty() || !e.remoteModel.empty()});
    return {std::move(models), true};
}

std::vector<std::string> namesOf(const std::vector<OllamaModel>& models) {
    std::vector<std::string> names;
    names.reserve(models.size());
    for (const auto& m : models) names.push_back(m.Name);
    return names;
}

OllamaStatus statusAt(const Ctx& ctx, const std::string& base) {
    auto [models, running] = modelsAt(ctx, base);
    OllamaStatus s;
    s.Running = running;
    s.Chosen = chooseModel(getSettings().AssistantModel, models,
                           [&](const OllamaModel& m) { return ollamaCanChat(ctx, base, m); });
    for (const auto& m : models)
        if (m.Name == s.Chosen) {
            s.ChosenCloud = m.Cloud;
            break;
        }
    s.Models = namesOf(models);
    s.Base = base;
    return s;
}

// What /api/show said, by model name and digest.
struct CanChatCache {
    std::mutex mu;
    std::map<std::string, std::optional<bool>> known;
};

CanChatCache& canChatCache() {
    static auto* c = new CanChatCache();  // outlives every thread
    return *c;
}

}  // namespace

// ---- engine ---------------------------------------------------------------------------------------

int OllamaEngine::CharBudget() const { return 48000; }

std::string OllamaEngine::Label() const {
    if (Cloud) return Model + L(" (in the cloud, not on this PC)", " (บนคลาวด์ ไม่ได้อยู่ในเครื่อง)");
    return Model + L(" (on this PC)", " (ในเครื่อง)");
}

Reply OllamaEngine::Complete(const Ctx& ctx, const std::string& system, const std::string& user) const {
    return Stream(ctx, system, user, OnText{});
}

Reply OllamaEngine::Stream(const Ctx& ctxIn, const std::string& system, const std::string& user,
                           const OnText& onText) const {
    Ctx ctx = ctxIn ? ctxIn : Context::background();
    std::string url = Base + "/api/chat";
    if (!parseURL(url)) return {"", Error::failed("invalid model server address \"" + url + "\"")};

    bool think = true;
    for (int attempt = 0;; attempt++) {
        auto [actx, cancel] = Context::withTimeout(ctx, ollamaAttemptLimit.load());
        CancelOnExit guard{cancel};
        Answer ans(onText);
        http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = chatBody(Model, system, user, think);
        req.sink = [&ans](std::string_view chunk) { return ans.feed(chunk); };
        // The server ends the body right after the done line: read that end too, so the next request
        // (the writer after the planner, the next turn's model list) finds the connection open.
        req.drainAfterStop = kDrainAfterDone;
        req.check = [&ans](const http::Response& head) {
            ans.status = head.status;
            return std::string();
        };
        auto res = client().send(actx, std::move(req));

        if (!res) {
            if (auto e = ctx->err()) return {ans.reply, *e};
            // The server stopped or the connection dropped in the middle of the answer.
            if (ans.status == 200 && !actx->err()) return {ans.reply, ans.ending(true)};
            if (ans.received == 0) return {"", notRunning()};
            // Our own attempt limit, not the caller's deadline.
            if (actx->err()) return {ans.reply, Error::timedOut("request timed out")};
            return {ans.reply, res.error()};
        }

        int status = res->status;
        if (status == 400 && attempt == 0) {
            std::string text = ans.headText();
            // Models without a thinking mode refuse the field itself; ask once more without it.
            if (lowerSimple(text).find("think") != std::string::npos) {
                think = false;
                continue;
            }
        }
        if (status == 404)
            return {"", Error::failed(L("Model " + Model + " is not downloaded yet. See Settings › AI model.",
                                        "ยังไม่ได้ดาวน์โหลดโมเดล " + Model + " — ดูวิธีที่ ตั้งค่า › โมเดล AI"))};
        if (status != 200)
            return {"",
                    Error::failed("HTTP " + std::to_string(status) + ": " + cutRunes(ans.headText(), kErrorTextChars))};

        ans.finish();
        // An error line ends the answer before anything else counts.
        if (ans.lineError) return {ans.reply, *ans.lineError};
        if (auto e = ctx->err()) return {ans.reply, *e};
        if (ans.readError) return {ans.reply, *ans.readError};
        return {ans.reply, ans.ending(false)};
    }
}

// ---- model choice and status ------------------------------------------------------------------------

Json toJson(const OllamaStatus& s) {
    Json j = Json::object();
    j["running"] = s.Running;
    j["models"] = s.Models.empty() ? Json(nullptr) : Json(s.Models);
    j["chosen"] = s.Chosen;
    j["base"] = s.Base;
    return j;
}

std::string ollamaBase() {
    std::string u = getSettings().OllamaURL;
    std::string_view v = trimSpace(u);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    return v.empty() ? std::string(kDefaultBase) : std::string(v);
}

std::pair<std::vector<OllamaModel>, bool> ollamaModelList(const Ctx& ctx) { return modelsAt(ctx, ollamaBase()); }

std::pair<std::vector<std::string>, bool> ollamaModels(const Ctx& ctx) {
    auto [models, running] = ollamaModelList(ctx);
    return {namesOf(models), running};
}

std::string chooseModel(const std::string& configured, const std::vector<OllamaModel>& installed,
                        const CanChat& canChat) {
    std::map<std::string, bool> asked;
    auto chats = [&](const OllamaModel& m) {
        if (!canChat) return true;
        auto it = asked.find(m.Name);
        if (it == asked.end()) it = asked.emplace(m.Name, canChat(m) != false).first;
        return it->second;
    };
    auto find = [&](const std::string& name) -> const OllamaModel* {
        for (const auto& m : installed)
            if (m.Name == name) return &m;
        return nullptr;
    };
    if (!configured.empty() && configured != "auto")
        if (const OllamaModel* m = find(configured); m && chats(*m)) return m->Name;
    // Left to the program, every prompt stays on this PC.
    auto usable = [&](const OllamaModel& m) { return !m.Cloud && chats(m); };
    for (const char* preferred : {"gemma4:27b", "gemma4:26b", "gemma4:12b", "gemma4:e4b"})
        if (const OllamaModel* m = find(preferred); m && usable(*m)) return m->Name;
    for (const auto& m : installed)
        if (m.Name.starts_with("gemma") && usable(m)) return m.Name;
    for (const auto& m : installed)
        if (usable(m)) return m.Name;
    return "";
}

std::string chooseModel(const std::string& configured, const std::vector<std::string>& installed) {
    std::vector<OllamaModel> models;
    models.reserve(installed.size());
    for (const auto& n : installed) models.push_back({n, "", false});
    return chooseModel(configured, models, CanChat{});
}

std::optional<bool> ollamaCanChat(const Ctx& ctx, const std::string& base, const OllamaModel& m) {
    std::string key = m.Name + '\n' + m.Digest;
    CanChatCache& cache = canChatCache();
    {
        std::lock_guard lk(cache.mu);
        if (auto it = cache.known.find(key); it != cache.known.end()) return it->second;
    }
    auto [sctx, cancel] = Context::withTimeout(ctx ? ctx : Context::background(), ollamaTagsLimit.load());
    CancelOnExit guard{cancel};
    http::Request req;
    req.method = "POST";
    req.url = base + "/api/show";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJSON(Json{{"model", m.Name}});
    req.maxBody = kShowBodyMax;
    auto r = client().send(sctx, std::move(req));
    // No answer, or a server in trouble: it may say more next time.
    if (!r || r->status >= 500) return std::nullopt;
    // An older server says nothing of capabilities (or knows no /api/show): the name rule stays.
    std::optional<bool> can;
    if (r->status == 200) {
        auto j = decodeOutsideJSON(r->text());
        const Json* caps = j && j->is_object() ? jsonField(*j, "capabilities") : nullptr;
        if (caps && caps->is_array() && !caps->empty()) {
            can = false;
            for (const auto& c : *caps)
                if (c.is_string() && c.get<std::string>() == "completion") can = true;
        }
    }
    std::lock_guard lk(cache.mu);
    if (cache.known.size() >= kCanChatKept) cache.known.clear();
    cache.known[key] = can;
    return can;
}

OllamaStatus ollamaStatus(const Ctx& ctx) {
    // One reading of the address, so the engine talks to the server that was asked.
    return statusAt(ctx, ollamaBase());
}

Result<EnginePtr> makeEngine(const Ctx& ctx) {
    OllamaStatus s = ollamaStatus(ctx);
    if (ctx) {
        if (auto e = ctx->err()) return std::unexpected(*e);
    }
    if (s.Running && !s.Chosen.empty()) return EnginePtr(new OllamaEngine(s.Base, s.Chosen, s.ChosenCloud));
    if (s.Running)
        return fail(L("No AI model is downloaded yet. Run:  ollama pull gemma4:e4b",
                      "ยังไม่มีโมเดล AI ในเครื่อง รันคำสั่ง:  ollama pull gemma4:e4b"));
    return fail(
        L(std::string("The local AI (Ollama) is not running on this PC. Install it from ") + kOllamaSite +
              ", then run:  ollama pull gemma4:e4b",
          std::string("ยังไม่พบ AI ในเครื่อง (Ollama) ติดตั้งจาก ") + kOllamaSite + " แล้วรันคำสั่ง:  ollama pull gemma4:e4b"));
}

}  // namespace tess
