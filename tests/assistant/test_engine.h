// An Engine for tests: each request goes to a function the test sets, and is recorded. Planner
// requests have a function of their own that by default ends the planning at once, so a test that
// scripts only the writer sees its turn go straight to the writer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/engine.h"

// A whole reply at once, streamed as one piece as the real engine would.
inline tess::Reply say(const tess::OnText& onText, std::string text) {
    if (onText) onText(text);
    return tess::Reply{std::move(text), std::nullopt};
}

struct TestEngine : tess::Engine {
    struct Call {
        std::string system, user;
    };
    using Fn = std::function<tess::Reply(const tess::Ctx&, const std::string& system, const std::string& user,
                                         const tess::OnText& onText)>;
    Fn fn = [](const tess::Ctx&, const std::string&, const std::string&, const tess::OnText& onText) {
        return say(onText, "OK.");
    };
    Fn planner = [](const tess::Ctx&, const std::string&, const std::string&, const tess::OnText&) {
        return tess::Reply{"{\"done\": true}", std::nullopt};
    };
    mutable std::mutex mu;
    mutable std::vector<Call> calls;

    int CharBudget() const override { return 48000; }
    tess::Reply Complete(const tess::Ctx& ctx, const std::string& system, const std::string& user) const override {
        return Stream(ctx, system, user, {});
    }
    std::string Label() const override { return "test-model (on this PC)"; }
    tess::Reply Stream(const tess::Ctx& ctx, const std::string& system, const std::string& user,
                       const tess::OnText& onText) const override {
        {
            std::lock_guard lk(mu);
            calls.push_back({system, user});
        }
        if (planner && system.starts_with("You are Tessarine AI, the user's personal assistant inside a Windows app."))
            return planner(ctx, system, user, onText);
        return fn(ctx, system, user, onText);
    }
    std::vector<Call> seen() const {
        std::lock_guard lk(mu);
        return calls;
    }
};

inline tess::Reply replyText(std::string text) { return tess::Reply{std::move(text), std::nullopt}; }
