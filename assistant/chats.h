// The chat store. Until the assistant core is built it holds no chats and runs no turns.
#pragma once

#include <memory>

namespace tess {

class ChatStore {
public:
    bool AnyRunning() const { return false; }
};

inline std::unique_ptr<ChatStore> newChatStore() { return std::make_unique<ChatStore>(); }

}  // namespace tess
