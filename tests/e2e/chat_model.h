// The fake Ollama scripted per request for the black-box tests, and one chat turn sent as the
// window sends it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_process.h"
#include "instance.h"
#include "base/json.h"
#include "shell/tempdir.h"

// The model server: one planner answer per request text, the writer's prompts read back.
struct ChatModel {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    // Started with that script text (fake_ollama.py says what it may hold); port stays 0 when it
    // does not start.
    explicit ChatModel(std::string_view first = "{}") {
        std::ofstream(dir / "script.json") << first;
        port = fakes::startFake({TESS_FAKES_DIR "/fake_ollama.py", "--script", dir / "script.json"}, pid);
    }
    ~ChatModel() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Each (request words, planner reply) pair answers the turn whose request holds the words.
    bool plan(const std::vector<std::pair<std::string, tess::Json>>& turns) const {
        tess::Json rules = tess::Json::array();
        for (auto& [words, reply] : turns)
            rules.push_back(
                {{"role", "planner"}, {"user_contains", "Request: " + words}, {"reply", tess::encodeJSON(reply)}});
        rules.push_back({{"role", "writer"}, {"reply", "Done."}});
        return script({{"rules", rules}});
    }
    // Replaces the whole script (fake_ollama.py says what it may hold).
    bool script(const tess::Json& s) const {
        auto r = client().Post("/_fake/script", tess::encodeJSON(s), "application/json");
        return r && r->status == 200;
    }
    // The fake's log of every request, as it sends it ("" when it does not answer).
    std::string log() const {
        auto r = client().Get("/_fake/requests");
        return r ? r->body : "";
    }
    // The fake's records of the requests to that path (every path when empty), in order of arrival.
    std::vector<tess::Json> records(std::string_view path = "") const {
        std::vector<tess::Json> out;
        for (auto& rec : tess::parseJSON(log()).value_or(tess::Json::array()))
            if (rec.is_object() && (path.empty() || rec.value("path", "") == path)) out.push_back(rec);
        return out;
    }
    // The records of the chat requests made in that role ("planner", "writer", ...; any when empty).
    std::vector<tess::Json> chats(std::string_view role = "") const {
        std::vector<tess::Json> out;
        for (auto& rec : records("/api/chat"))
            if (role.empty() || rec["role"] == std::string(role)) out.push_back(rec);
        return out;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // A held request stays open while the log is read, so the read waits longer than the default.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10);
        return c;
    }
    // The user text of every request made in that role, in order.
    std::vector<std::string> userTexts(const std::string& role) const {
        std::vector<std::string> out;
        for (auto& rec : chats(role)) {
            const tess::Json& m = rec["body"]["messages"][1]["content"];
            out.push_back(m.is_string() ? m.get<std::string>() : "");
        }
        return out;
    }
    // The results block of every writer request, in order.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (const auto& u : userTexts("writer")) {
            auto from = u.find("\nResults:\n"), to = u.find("\n\nRequest: ");
            out.push_back(from == std::string::npos || to == std::string::npos ? u
                                                                               : u.substr(from + 10, to - from - 10));
        }
        return out;
    }
};

inline tess::Json calls(tess::Json list) { return {{"calls", std::move(list)}, {"final", true}}; }

// Sends a question as the window does (to a new chat when chat is empty); gives the chat's id.
inline std::string sendChat(Instance& app, const std::string& text, const std::string& chat = "") {
    tess::Json body = {{"text", text}, {"chat", chat}, {"attachments", tess::Json::array()}};
    tess::Json j = app.json(app.post("/api/chat/send", tess::encodeJSON(body)));
    EXPECT_EQ(j.value("ok", false), true) << j.dump();
    return j.value("chat", "");
}

// The chat as the window polls it.
inline tess::Json chatState(Instance& app, const std::string& id) {
    return app.json(app.get("/api/chat?id=" + id)).value("chat", tess::Json::object());
}

// Polls the chat until its turn has ended; gives the chat.
inline tess::Json waitChat(Instance& app, const std::string& id,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    tess::Json c;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c = chatState(app, id);
    } while (c.value("running", true) && std::chrono::steady_clock::now() < until);
    EXPECT_FALSE(c.value("running", true));
    return c;
}

// One turn in the chat (a new chat when chat is empty); gives the chat's id once the turn ended.
inline std::string chatTurn(Instance& app, const std::string& text, const std::string& chat = "",
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string id = sendChat(app, text, chat);
    waitChat(app, id, limit);
    return id;
}
