// The agent's tools and the pieces of the planner loop that stand on their own: the tool dispatch
// with its safety rules, the rows behind the F, M and D handles, the repeat key of a call, the
// results block and the facts the prompts are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/agent.h"
#include "assistant/prompts.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace tess {

struct MailMessage;
struct DriveFile;

// ---- handles ----

// The number of a handle such as "M3", "m 3" or "3" for letter 'M'; 0 or less when text is none.
// Callers check it against the length of their list.
int64_t handleNumber(std::string_view text, char letter);
// The "Known items" block of the planner's context, "" when the chat has none.
std::string knownItems(const Handles& h);
// A mail's date as "2026-12-07 09:00".
std::string mailStamp(const Timestamp& t);
// One row of a mail listing and of a Drive listing.
std::string mailLine(int64_t n, const MailMessage& m);
std::string driveLine(int64_t n, const DriveFile& f);

// ---- shared by the tool files ----

// A text argument: only a JSON text counts; trimmed.
std::string textArg(const Json& args, std::string_view key);
// Only the JSON boolean true counts.
bool trueArg(const Json& args, std::string_view key);
// The chat's handles, made on first use.
Handles& handlesOf(Agent& a);
// The model's character budget, 48000 without an engine.
int64_t budgetOf(const Agent& a);
extern const char* const kMailOff;

// ---- tools ----

// Runs one tool call and gives its text for the model. Never fails and never throws: every refusal
// and failure is a text.
std::string perform(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);
// The tools of the connected sources (calendar, mail, Drive, browser, meetings); nullopt when tool
// is none of them.
std::optional<std::string> performMore(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);

// "%.1f MB" from 1 MiB, "%d bytes" below 1 KiB, else whole KB.
std::string sizeText(int64_t n);

// ---- the planner loop's pieces ----

// "xlsx", "csv", "docx", "txt", "md" or "": the kind of file the question asks for.
std::string wantedFile(std::string_view question);
// The call object with arguments nested under "arguments", "args", "parameters", "params" or
// "input" lifted to the top; a key already at the top keeps its value.
Json liftArguments(const Json& call);
// tool + "|" + the arguments as compact JSON with sorted keys; integral numbers are written without
// a fraction, so 3 and 3.0 give one key.
std::string repeatKey(const std::string& tool, const Json& args);
// The label of a call in its results heading: the first of its naming arguments in curly quotes.
std::string callLabel(const Json& args);
// The results joined by blank lines, cut to the budget with "\n…(truncated)".
std::string resultsText(const Agent& a);
// The writer's text cleaned for the user; citation numbers go when no source was gathered.
std::string tidy(const Agent& a, std::string_view text);

// The clinic is signed in and has tools.
bool clinicOn(const Agent& a);
PlannerFacts plannerFacts(const Agent& a);
ContextFacts contextFacts(Agent& a);

}  // namespace tess
