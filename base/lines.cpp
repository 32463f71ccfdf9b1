// Finding lines in a buffer with a bound on their length.
#include "base/lines.h"

#include <algorithm>

namespace tess {

NextLine nextLine(std::string_view buf, size_t from, size_t max, bool atEnd) {
    NextLine r;
    r.next = buf.size();
    std::string_view rest = buf.substr(std::min(from, buf.size()));
    if (rest.empty()) return r;
    // Only the first max + 1 bytes can hold the end of a line that is not too long.
    size_t lf = (rest.size() > max ? rest.substr(0, max + 1) : rest).find('\n');
    size_t end = lf == std::string_view::npos ? rest.size() : lf;
    if (end > max) {
        r.kind = NextLine::Kind::TooLong;
        return r;
    }
    r.text = rest.substr(0, end);
    if (lf == std::string_view::npos && !atEnd) return r;
    r.kind = NextLine::Kind::Line;
    if (!r.text.empty() && r.text.back() == '\r') r.text.remove_suffix(1);
    if (lf != std::string_view::npos) r.next = buf.size() - rest.size() + lf + 1;
    return r;
}

}  // namespace tess
