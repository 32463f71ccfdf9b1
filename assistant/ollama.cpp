#include "assistant/ollama.h"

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
    bool stopped = false;            // an error line, the done line or an overlong line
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
        std::string error, content;
        bool done = false;
        JsonReader r(*j);
        r.str("error", error).boolean("done", done).object("message", content, [](JsonReader& m, std::string& c) {
            m.str("content", c);
        });
        if (!error.empty()) {
            lineError = Error::failed(error);
            stopped = true;
            return;
        }
        if (!content.empty()) {
            reply += content;
            if (onText) onText(reply);
        }
        if (done) stopped = true;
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

std::pair<std::vector<std::string>, bool> modelsAt(const Ctx& ctx, const std::string& base) {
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
    std::vector<std::string> listed, names;
    JsonReader(*j).list("models", listed, [](JsonReader& m, std::string& name) { m.str("name", name); });
    for (auto& n : listed)
        if (!n.empty() && !isEmbedding(n)) names.push_back(std::move(n));
    return {std::move(names), true};
}

OllamaStatus statusAt(const Ctx& ctx, const std::string& base) {
    auto [models, running] = modelsAt(ctx, base);
    OllamaStatus s;
    s.Running = running;
    s.Chosen = chooseModel(getSettings().AssistantModel, models);
    s.Models = std::move(models);
    s.Base = base;
    return s;
}

}  // namespace

// ---- engine ---------------------------------------------------------------------------------------

int OllamaEngine::CharBudget() const { return 48000; }

std::string OllamaEngine::Label() const { return Model + L(" (on this PC)", " (ในเครื่อง)"); }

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
        auto res = client().send(actx, std::move(req));

        if (!res) {
            if (auto e = ctx->err()) return {ans.reply, *e};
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
        return {ans.reply, std::nullopt};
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

std::pair<std::vector<std::string>, bool> ollamaModels(const Ctx& ctx) { return modelsAt(ctx, ollamaBase()); }

std::string chooseModel(const std::string& configured, const std::vector<std::string>& installed) {
    auto has = [&](const std::string& name) {
        for (auto& m : installed)
            if (m == name) return true;
        return false;
    };
    if (!configured.empty() && configured != "auto" && has(configured)) return configured;
    for (const char* preferred : {"gemma4:27b", "gemma4:26b", "gemma4:12b", "gemma4:e4b"})
        if (has(preferred)) return preferred;
    for (auto& m : installed)
        if (m.starts_with("gemma")) return m;
    return installed.empty() ? "" : installed.front();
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
    if (s.Running && !s.Chosen.empty()) return EnginePtr(new OllamaEngine(s.Base, s.Chosen));
    if (s.Running)
        return fail(L("No AI model is downloaded yet. Run:  ollama pull gemma4:e4b",
                      "ยังไม่มีโมเดล AI ในเครื่อง รันคำสั่ง:  ollama pull gemma4:e4b"));
    return fail(
        L(std::string("The local AI (Ollama) is not running on this PC. Install it from ") + kOllamaSite +
              ", then run:  ollama pull gemma4:e4b",
          std::string("ยังไม่พบ AI ในเครื่อง (Ollama) ติดตั้งจาก ") + kOllamaSite + " แล้วรันคำสั่ง:  ollama pull gemma4:e4b"));
}

}  // namespace tess
