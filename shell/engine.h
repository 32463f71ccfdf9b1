// The language-model interface. The assistant implements it; the browser runner, the timed jobs and
// the meetings are handed one, so they never link the assistant.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tess {

// A reply and, on failure, its error: a stream that failed midway keeps the text it had.
struct Reply {
    std::string text;
    std::optional<Error> err;
    bool ok() const { return !err; }
};

using OnText = std::function<void(const std::string& soFar)>;

class Engine {
public:
    virtual ~Engine() = default;
    // How many characters of prompt the model is meant to take.
    virtual int CharBudget() const = 0;
    virtual Reply Complete(const Ctx& ctx, const std::string& system, const std::string& user) const = 0;
    // The model's name as shown under an answer.
    virtual std::string Label() const = 0;
    // onText (may be empty) gets the whole reply so far each time it grows.
    virtual Reply Stream(const Ctx& ctx, const std::string& system, const std::string& user,
                         const OnText& onText) const = 0;
};

using EnginePtr = std::shared_ptr<const Engine>;

}  // namespace tess
