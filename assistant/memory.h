// The assistant's lasting facts about its user: stored by the user's memory commands and the memory
// page, or learned from a question after a turn; put into every request's context.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"
#include "shell/engine.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/timestamp.h"

namespace tess {

struct MemoryItem {
    std::string ID;
    std::string Text;
    Timestamp Date;
    bool Learned = false;
};

Json toJson(const MemoryItem& m);
void readJson(JsonReader& r, MemoryItem& m);

// Lower case without white space and punctuation: facts with equal keys say the same thing.
std::string memoryKey(std::string_view text);

inline constexpr size_t kMemoryMaxFacts = 150;
inline constexpr size_t kMemoryMinChars = 4;
inline constexpr size_t kMemoryMaxChars = 300;
inline constexpr size_t kMemoryContextChars = 1800;

// The learner's instructions to the model.
extern const std::string_view kLearnerSystem;

class Memory {
public:
    // Loads file (a missing or unreadable file gives an empty memory).
    explicit Memory(std::string file);

    // False when the text (trimmed) is under 4 or over 300 characters, or a stored fact covers it.
    bool Add(std::string_view text, bool learned);
    // The user's own fact: "" once it is in the file, else the refusal or the problem text (nothing
    // stored then).
    [[nodiscard]] std::string Remember(std::string_view text);
    // "" once the file no longer has the fact (or any fact), else the problem text and nothing changes.
    [[nodiscard]] std::string Remove(const std::string& id);
    [[nodiscard]] std::string Clear();
    // Newest first.
    std::vector<MemoryItem> List() const;
    // The prompt block of remembered facts, "" when there are none.
    std::string Context() const;
    // Asks the model for lasting facts in the user's message and stores up to two. Fails silently.
    void Learn(const Ctx& ctx, std::string_view message, const Engine& engine);

private:
    bool addLocked(std::string_view text, bool learned);
    [[nodiscard]] Status saveLocked();

    mutable std::mutex mu_;
    std::vector<MemoryItem> items_;  // oldest first
    bool cleared_ = false;           // written as null until the next fact
    std::string file_;
    StoreGuard guard_;  // set by the load only
};

// "memory.json" in the data folder.
std::unique_ptr<Memory> newMemory();

}  // namespace tess
