#include "shell/requesthead.h"

#include <cstdint>

#include "shell/strutil.h"

namespace tess::conn {

namespace {

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The library reads a body only for these methods.
bool takesBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" || method == "DELETE";
}

// Once the head is in: whether its body can be read ahead. Headers are split as the library splits
// them (the name is what stands before the first ":", the value has its blanks trimmed); a length
// that is not plain digits, or given twice, a transfer coding, an expectation (the library answers
// "100 Continue" first) or a header line the library would skip makes the body stream.
void judgeBody(std::string_view head, RequestScan& s) {
    s.kind = Ahead::Streams;
    auto first = head.find('\n') + 1;
    std::string_view method = head.substr(0, head.find(' '));
    size_t lengths = 0;
    uint64_t length = 0;
    for (size_t at = first; at < head.size();) {
        auto end = head.find('\n', at);
        auto line = head.substr(at, end - at + 1);
        at = end + 1;
        if (line == "\r\n") break;
        if (!line.ends_with("\r\n")) return;
        line.remove_suffix(2);
        while (!line.empty() && spaceOrTab(line.back())) line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        while (!value.empty() && spaceOrTab(value.front())) value.remove_prefix(1);
        if (value.empty()) continue;  // the library keeps no empty value
        if (equalFoldASCII(name, "transfer-encoding") || equalFoldASCII(name, "expect")) return;
        if (!equalFoldASCII(name, "content-length")) continue;
        auto n = parseInt<uint64_t>(value);
        if (!n || ++lengths > 1) return;
        length = *n;
    }
    if (lengths == 0 && takesBody(method)) return;  // read to the end of the connection
    if (length > bodyAhead) return;
    s.kind = Ahead::Short;
    s.need = head.size() + length;
}

}  // namespace

Ahead scanRequest(std::string_view b, RequestScan& s) {
    while (!s.headIn) {
        auto nl = b.find('\n', s.next);
        size_t end = nl == std::string_view::npos ? b.size() : nl + 1;
        if (end > headMax || (s.lines > 0 && end - s.lineStart > lineMax)) return Ahead::TooLarge;
        if (nl == std::string_view::npos) {
            s.next = end;
            return Ahead::Partial;
        }
        auto line = b.substr(s.lineStart, end - s.lineStart);
        s.next = s.lineStart = end;
        if (s.lines++ == 0) {
            // The library refuses a request line without its CR before it reads any header.
            if (!line.ends_with("\r\n")) {
                s.headIn = true;
                s.kind = Ahead::Short;
                s.need = end;
            }
            continue;
        }
        if (line == "\r\n") {
            s.headIn = true;
            judgeBody(b.substr(0, end), s);
        } else if (s.lines - 1 > headLinesMax) {
            return Ahead::TooLarge;
        }
    }
    if (s.kind == Ahead::Short && b.size() < s.need) return Ahead::Partial;
    return s.kind;
}

}  // namespace tess::conn
