// Turning audio pieces into text with the local model server, and finding a model that hears.
#include <set>

#include "base/codec.h"
#include "base/text.h"
#include "base/utf8.h"
#include "calendar/meetings.h"
#include "net/http.h"
#include "os/paths.h"
#include "shell/settings.h"

namespace tess {

namespace {

using namespace std::chrono_literals;

// Writes the least significant byte first, as WAV needs, whatever the byte order of the machine:
// 16000 (0x3E80) becomes 80 3E 00 00.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xFF);
}
void put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}

// The stock answers of speech models for a piece without speech.
constexpr std::string_view kNoSpeech[] = {"[silence]", "(silence)",   "[no speech]", "[blank_audio]", "(no speech)",
                                          "[music]",   "(music)",     "[noise]",     "[เงียบ]",        "(เงียบ)",
                                          "[ไม่มีเสียง]", "(ไม่มีเสียงพูด)", "[ไม่มีเสียงพูด]"};

// Drops every bracket at either end without checking that they pair up, so "(silence)" gives
// "silence". The result is a view into s and lives no longer than s does.
std::string_view stripBrackets(std::string_view s) {
    auto bracket = [](char c) { return c == '[' || c == ']' || c == '(' || c == ')'; };
    while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
    while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
    return s;
}

// One client for all capability questions, built on the first call. The context passed to send
// sets how long a question may take.
const http::Client& showClient() {
    static const http::Client c;
    return c;
}

}  // namespace

std::string wavBytes(std::string_view samples, uint32_t rate) {
    auto n = static_cast<uint32_t>(samples.size());
    std::string out;
    out.reserve(44 + samples.size());
    out += "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // samples, so 32000 sample bytes give 32036.
    put32(out, n + 36);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    // Bytes per second: one channel of 2-byte samples, so 16000 Hz gives 32000.
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, n);
    out.append(samples);
    return out;
}

std::string heardText(std::string_view text) {
    // Folding comes first so that stray white space cannot hide a stock answer. The lower-case
    // copy serves only the comparison; the caller gets the original case back. The whole text has
    // to match, with or without its outer brackets: "Silence" is dropped, while "[Music] hello" is
    // kept.
    std::string folded(trimSpace(foldSpace(text)));
    std::string low = lowerSimple(folded);
    for (auto mark : kNoSpeech)
        if (low == mark || low == stripBrackets(mark)) return "";
    return folded;
}

Result<std::string> transcribe(const Ctx& ctx, const std::string& base, const std::string& model,
                               const std::string& lang, std::string_view samples) {
    // 30 random bytes make a 60-character hex boundary, new for each request, so it will
    // practically never turn up inside the binary samples and end the part early.
    std::string boundary = hexLower([] {
        std::string b(30, '\0');
        randomBytes(b.data(), b.size());
        return b;
    }());
    std::string body;
    body.reserve(samples.size() + 600);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += wavBytes(samples, 16000);
    body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model;
    // Any other value, not just "auto", leaves the field out.
    if (lang == "th" || lang == "en")
        body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + lang;
    body += "\r\n--" + boundary + "--\r\n";

    http::Request req;
    req.method = "POST";
    req.url = base + "/v1/audio/transcriptions";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = std::move(body);
    req.maxBody = 1 << 20;
    // A client of its own, with the whole request under one time limit.
    http::ClientOptions o;
    // Read on each call, so a changed limit applies from the next request.
    o.timeout = transcribeLimit;
    http::Client client(o);
    auto res = client.send(ctx, std::move(req));
    if (!res) {
        // The caller's own context is checked first: a cancelled request also fails to send, and
        // must not be reported as a server that is not running.
        if (ctx && ctx->done()) return std::unexpected(ctx->err().value_or(Error::cancelled()));
        return fail(L("The local AI (Ollama) is not running.", "AI ในเครื่อง (Ollama) ไม่ได้ทำงานอยู่"));
    }
    if (res->status != 200) {
        // The server's text goes into a message for the user, so it is made valid UTF-8 before it
        // is cut to 200 characters.
        std::string cut = cutRunes(trimSpace(toValidUTF8(res->text())), 200);
        return fail(L("The AI model could not turn the sound into text", "โมเดล AI ถอดเสียงไม่ได้") + " (HTTP " +
                    std::to_string(res->status) + ": " + cut + ")");
    }
    auto unreadable = [] {
        return fail(L("The AI model gave an answer that could not be read.", "โมเดล AI ตอบกลับมาในรูปแบบที่อ่านไม่ได้"));
    };
    auto j = parseJSON(res->body);
    // A JSON null, an object without "text" and a null "text" all count as nothing heard and end
    // as "". Any other shape, such as an array or a numeric "text", is an error.
    if (!j || !(j->is_object() || j->is_null())) return unreadable();
    std::string text;
    if (j->is_object()) {
        const Json* v = jsonField(*j, "text");
        if (v && v->is_string())
            text = v->get<std::string>();
        else if (v && !v->is_null())
            return unreadable();
    }
    return heardText(text);
}

bool modelHears(const Ctx& ctx, const std::string& base, const std::string& model) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/api/show";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJSON(Json{{"model", model}});
    req.maxBody = 8u << 20;
    auto res = showClient().send(ctx, std::move(req));
    if (!res || res->cut) return false;
    auto j = parseJSON(res->body);
    if (!j || !j->is_object()) return false;
    const Json* caps = jsonField(*j, "capabilities");
    if (!caps || !caps->is_array()) return false;
    for (const auto& c : *caps)
        if (c.is_string() && c.get<std::string>() == "audio") return true;
    return false;
}

std::string Meetings::audioModel(const Ctx& ctx) {
    // Held across the look-up: callers at the same moment share one.
    std::lock_guard lk(modelMu_);
    // Asked for on each call, so a changed server address misses the cache at once.
    std::string base = assistant_->modelBase();
    auto now = clocks_.steady();
    // modelAt_ tells whether a look-up was stored, not modelName_: an empty name is a valid cached
    // answer and also holds for 60 s.
    if (modelAt_ && modelBase_ == base && now - *modelAt_ < 60s) return modelName_;

    // The model list and all the capability questions share these 8 seconds, so one slow model
    // uses up time for those after it.
    auto [lctx, cancel] = Context::withTimeout(ctx ? ctx : Context::background(), 8s);
    std::string found;
    auto [installed, ok] = assistant_->models(lctx);
    if (ok) {
        // Order is preference: the assistant's own model, then the fixed name, then the rest as
        // listed. The first two usually appear again in the list, which is why names already seen
        // are skipped.
        std::vector<std::string> candidates = {assistant_->assistantModel(installed), "gemma4:e4b"};
        candidates.insert(candidates.end(), installed.begin(), installed.end());
        std::set<std::string> seen;
        int refused = 0;
        for (const auto& name : candidates) {
            // Only models that were asked and gave no "audio" count towards the 8; repeated names
            // and ones not installed cost no request.
            if (refused >= 8) break;
            if (name.empty() || !seen.insert(name).second) continue;
            bool isInstalled = false;
            for (const auto& m : installed) isInstalled = isInstalled || m == name;
            if (!isInstalled) continue;
            if (modelHears(lctx, base, name)) {
                found = name;
                break;
            }
            refused++;
        }
    }
    cancel();
    // A caller that went away mid look-up learnt nothing about the server.
    if (ctx && ctx->done()) return found;
    modelBase_ = base;
    // This is the time from before the look-up, so a look-up of 5 s leaves 55 s of cache.
    modelAt_ = now;
    modelName_ = found;
    return found;
}

}  // namespace tess
