// Scanning raw JSON text without decoding it, for the passes that run before (or instead of) the
// decoder: the nesting bound, the lenient reader's repairs, the chats file's element skipper.
#pragma once

#include <cstddef>
#include <string_view>

namespace tess {

// The index of the quote that closes the string opened by the quote at text[open], or text.size()
// when none does. A backslash escapes the byte after it.
size_t jsonStringEnd(std::string_view text, size_t open);

}  // namespace tess
