// The assistant's side of the interface that the timed jobs and the meetings are handed.
#pragma once

#include <memory>

#include "assistant/chats.h"
#include "calendar/assistant_link.h"

namespace tess {

// Over the given chat store and the local model server; the store must outlive it.
std::unique_ptr<AssistantLink> newAssistantLink(ChatStore& chats);

}  // namespace tess
