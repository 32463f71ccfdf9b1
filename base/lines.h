// Lines of a buffer, found one at a time with a bound on their length.
#pragma once

#include <cstddef>
#include <string_view>

namespace tess {

struct NextLine {
    enum class Kind {
        Line,     // text is a whole line
        Partial,  // no line feed yet: text is the rest of the buffer, as it is; more may come
        TooLong,  // the line passed the bound: text is empty
    };
    Kind kind = Kind::Partial;
    std::string_view text;  // a Line without its "\n" or "\r\n"
    size_t next = 0;        // past the line feed for a Line; the buffer's size for the others
};

// The line of buf that starts at from. A line ends at a line feed, and one carriage return before it
// is dropped. max bounds the bytes before the line feed (that carriage return included): a line with
// more is TooLong as soon as max + 1 of its bytes are in buf, whether its end has come or not, so a
// caller that keeps a Partial line to join with the next buffer never holds more than max bytes.
// With atEnd the buffer is all there is: the rest without a line feed is the last Line (its
// carriage return dropped too). Nothing left after from is an empty Partial either way.
NextLine nextLine(std::string_view buf, size_t from, size_t max, bool atEnd = false);

}  // namespace tess
