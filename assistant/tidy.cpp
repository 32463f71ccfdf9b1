/*
 * Strips tool-call echoes, result handles and citation numbers from model prose with shared RE2
 * patterns, and unwraps a planner's answer object. tidyReply builds on tidyAnswer, while
 * plainAnswer stands apart and applies neither. All three reach the patterns through
 * assistantTables, whose first call compiles and checks them.
 */
#include "assistant/tidy.h"

#include <cstdio>
#include <cstdlib>

#include "base/startup.h"
#include "base/utf8.h"

namespace tess {

const AssistantTables& assistantTables() {
    static const AssistantTables* t = [] {
        auto* x = new AssistantTables();  // never freed: shared for the program's whole life
        for (const RE2* re : {&x->thaiLetter, &x->toolEcho, &x->boldHandle, &x->handleList, &x->lineHandle,
                              &x->citation, &x->answerWrapper, &x->signaturePlaceholder})
            mustCompile(*re);
        return x;
    }();
    return *t;
}

std::string tidyAnswer(std::string_view text) {
    const auto& t = assistantTables();
    std::string s(text);
    RE2::GlobalReplace(&s, t.toolEcho, "");
    RE2::GlobalReplace(&s, t.boldHandle, "");
    RE2::GlobalReplace(&s, t.handleList, "");
    // "- F12: Budget" becomes "- Budget": group 1 holds the bullet and is put back.
    RE2::GlobalReplace(&s, t.lineHandle, "\\1");
    return s;
}

std::string tidyReply(std::string_view text, bool hasSources) {
    std::string s = tidyAnswer(text);
    if (!hasSources) RE2::GlobalReplace(&s, assistantTables().citation, "");
    return s;
}

std::string plainAnswer(std::string_view reply) {
    std::string inner;
    if (!RE2::FullMatch(reply, assistantTables().answerWrapper, &inner)) return std::string(trimSpace(reply));
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); i++) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[i + 1];
            char to = n == 'n' ? '\n' : n == 't' ? '\t' : n == '"' ? '"' : n == '\\' ? '\\' : 0;
            if (to) {
                out += to;
                i++;
                continue;
            }
        }
        out += inner[i];
    }
    return std::string(trimSpace(out));
}

}  // namespace tess
