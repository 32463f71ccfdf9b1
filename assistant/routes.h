// The window's routes for chats, memory, uploads and the documents folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timestamp.h"
#include "net/server.h"

namespace tess {

struct AppStores;

// Registers "/api/chats", "/api/chat", the chat actions and "/api/upload" (POST only), "/api/files",
// "/api/files/open" (POST only) and "/api/memory", in that order.
void chatRoutes(AppStores& app, Routes& mux);

// The most an upload request may carry, the whole multipart body included (the message says 25 MB).
inline constexpr size_t kUploadLimit = 26u * 1024 * 1024;

// One entry of the documents folder.
struct DocEntry {
    std::string Name;
    bool HasInfo = false;  // false when its details could not be read
    int64_t Size = 0;
    Timestamp Modified;
};

// The files of the documents folder (no folders, no names beginning with "." or "~$"), newest first;
// entries without details keep their place among each other.
std::vector<DocEntry> docFiles();

}  // namespace tess
