/*
 * Builds the shared RE2 patterns once, on first use, and ends the process if one fails to compile,
 * so callers of shellTables need no check of their own. Separately, replaceAllRE rewrites text
 * with any RE2 pattern.
 */
#include "base/startup.h"

#include <cstdio>
#include <cstdlib>

namespace tess {

void mustCompile(const RE2& re) {
    if (!re.ok()) {
        std::fprintf(stderr, "pattern does not compile: %s\n", re.pattern().c_str());
        std::_Exit(1);
    }
}

const ShellTables& shellTables() {
    static const ShellTables* t = [] {
        auto* x = new ShellTables();  // never freed: shared for the program's whole life
        for (const RE2* re : {&x->clock, &x->version, &x->digest, &x->tag}) mustCompile(*re);
        return x;
    }();
    return *t;
}

std::string replaceAllRE(std::string_view s, const RE2& re, std::string_view repl) {
    std::string out;
    out.reserve(s.size());
    re2::StringPiece in(s.data(), s.size());
    re2::StringPiece m;
    size_t pos = 0;
    // The bound includes s.size() so that an empty match at the end counts: "x*" replaced by "-"
    // turns "ab" into "-a-b-".
    while (pos <= s.size()) {
        if (!re.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
        size_t start = static_cast<size_t>(m.data() - s.data());
        out.append(s.substr(pos, start - pos));
        out.append(repl);
        if (m.empty()) {
            // An empty match: copy one byte and move on so the loop ends.
            if (start < s.size()) out += s[start];
            pos = start + 1;
        } else {
            pos = start + m.size();
        }
    }
    // After an empty match at the end pos is s.size() + 1, where substr would throw.
    if (pos < s.size()) out.append(s.substr(pos));
    return out;
}

}  // namespace tess
