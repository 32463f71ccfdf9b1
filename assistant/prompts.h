// The texts the planner loop sends to the model: the planner's system prompt with its tool list, the
// context block that opens every request, the reply note that closes it, the writer's and the
// file-name prompts. Built from plain facts, so what the prompt offers follows what is set up.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/chats.h"

namespace tess {

// What the planner's system prompt depends on, read anew for every round.
struct PlannerFacts {
    bool web = true;  // the "ask_uses_web" setting
    // The clinic is signed in and has tools.
    bool clinic = false;
    std::string shopName, shopCode, clinicCatalog;
    // Enabled webhooks in stored order: name and method.
    std::vector<std::pair<std::string, std::string>> webhooks;
    // The further sources.
    bool calendar = false, mail = false, drive = false, browser = false, meetings = false;
};

// What the context block depends on, read once per turn.
struct ContextFacts {
    std::tm now{};  // local time
    bool web = true;
    bool clinic = false;
    std::string shopName;
    size_t calendarLinks = 0;
    std::vector<std::string> mailAddresses;  // of all accounts, in stored order
    bool drive = false;
    std::string memory;  // the remembered facts' block, "" when not learning or none
    std::string knownItems;
    std::string hint;
};

std::string toolListText(const PlannerFacts& f);
std::string plannerSystemText(const PlannerFacts& f);
// The tool lines and rules of the sources set up, each block beginning with a line feed.
std::string moreToolsText(const PlannerFacts& f);
std::string moreRulesText(const PlannerFacts& f);
// Exactly three items: calendar, mail, Drive.
std::vector<std::string> moreConnectedItems(size_t calendarLinks, const std::vector<std::string>& mailAddresses,
                                            bool drive);
// history: the chat's earlier turns, oldest first; the last 6 are shown.
std::string contextText(const ContextFacts& f, const std::vector<Turn>& history);
// The language note that ends every planner and writer request.
std::string replyNote(std::string_view question);

extern const std::string kWriterSystem;
extern const std::string kFileNameSystem;
// create_file's system texts: for xlsx and csv, and for the other kinds.
extern const std::string kSpreadsheetSystem;
extern const std::string kDocumentSystem;

}  // namespace tess
