// Patterns and tables of the shell, compiled once before the command line is read and shared
// read-only afterwards (RE2 objects are safe to use from several threads).
#pragma once

#include <re2/re2.h>

namespace tess {

struct ShellTables {
    RE2 clock{R"(^([01]?\d|2[0-3]):([0-5]\d)$)"};
    RE2 version{R"(^\d+\.\d+\.\d+$)"};
    RE2 digest{R"(^[0-9a-f]{64}$)"};
    RE2 tag{R"(<[^>]+>)"};
};

// Built on first use; main touches it (and every subsystem's tables) before any other work.
// A pattern that does not compile ends the program at once.
const ShellTables& shellTables();

// Ends the program at once when a built-in pattern does not compile (a correct build never does).
void mustCompile(const RE2& re);

// Replaces every match of re in s with repl (taken literally).
std::string replaceAllRE(std::string_view s, const RE2& re, std::string_view repl);

}  // namespace tess
