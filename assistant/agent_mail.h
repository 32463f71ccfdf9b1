// The assistant's mail tools: the inbox listing, the search, the reading of one mail and the drafts
// that the user checks and sends from the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assistant/agent.h"
#include "base/context.h"
#include "base/json.h"
#include "mail/mailbox.h"

namespace tess {

// Every inbox synced under a 90 s child of ctx; the store's first failure, or none.
std::optional<MailError> syncInboxes(const Ctx& ctx, MailStore& store);

// The body with its signature placeholder lines replaced: the first by name (when not empty), the
// others removed; always ends with exactly one line feed.
std::string signedBody(std::string_view body, std::string_view name);
// The display name of the account with that id, "" when it has none or it is an address.
std::string senderName(const MailStore& store, std::string_view id);

// "list_mail", "search_mail", "read_mail" and "send_mail"; nullopt for any other name.
std::optional<std::string> mailTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);

}  // namespace tess
