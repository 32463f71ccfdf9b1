// Reading "chats.json" fast: a large store must not hold up the start, and the first save after a
// load should not encode again what the file already holds byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/chats.h"

namespace tess {

// One chat's bytes as the file holds them. A loaded chat's bytes stay inside the file's buffer,
// which lives as long as any of them; an encoded chat owns its own.
using ChatPiece = std::shared_ptr<const std::string_view>;
ChatPiece ownedPiece(std::string bytes);
// Whether two pieces are kept alive by the same buffer.
bool sameBuffer(const ChatPiece& a, const ChatPiece& b);

struct LoadedChat {
    Chat chat;
    // The chat exactly as the store's writer puts it into the file (its lines indented one level),
    // taken from the file; null when the file holds it in any other form.
    ChatPiece piece;
};

// The chats of the open file fd (closed here), in the file's order, read as the codec's lenient
// reader reads them (a value that is not a chat is passed over; every turn is marked done); a file
// holding null has none. Nothing when fd is -1, a read fails, or the file does not decode as a JSON
// array or nests deeper than the codec allows: a file the store must not replace with a save.
std::optional<std::vector<LoadedChat>> readChatsFile(int fd);
// The same, with err set to the error number of a failed read (0 when the bytes do not decode).
std::optional<std::vector<LoadedChat>> readChatsFile(int fd, int& err);
// The same over bytes in memory, with no chats for bytes that do not decode.
std::vector<LoadedChat> readChatsBytes(std::string_view bytes);
// The same through the codec alone, with no piece kept: what the fast reader must agree with.
std::vector<LoadedChat> readChatsSlow(std::string_view bytes);

}  // namespace tess
