// The assistant's mail tools: the inbox listing, the search and the reading of one mail.
#pragma once

#include <optional>
#include <string>

#include "assistant/agent.h"
#include "mail/mailbox.h"
#include "shell/context.h"
#include "shell/json.h"

namespace tess {

// Every inbox synced under a 90 s child of ctx; the store's first failure, or none.
std::optional<MailError> syncInboxes(const Ctx& ctx, MailStore& store);

// "list_mail", "search_mail" and "read_mail"; nullopt for any other name.
std::optional<std::string> mailTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);

}  // namespace tess
