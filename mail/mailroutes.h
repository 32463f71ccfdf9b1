// The window's mail routes: the list, the preset, accounts, sync, one message, the seen flag, sending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailbox.h"
#include "net/server.h"

namespace tess {

// What the send route changes in the chat store after a sent draft: the chat, the turn, the draft's
// index and what was sent (recipients joined by ", ", subject, body). The chats file is saved after.
using MailDraftSent = std::function<void(const std::string& chat, const std::string& turn, int64_t draft,
                                         const std::string& to, const std::string& subject, const std::string& body)>;

// Registers the seven "/api/mail" paths.
void mailRoutes(MailStore& store, Routes& mux, MailDraftSent draftSent);

// The e-mail addresses written in a text (display names and angle brackets dropped), without repeats.
std::vector<std::string> mailAddresses(std::string_view text);
// The first value of the query key as an unsigned 32-bit number: 0 when missing or not a number,
// 4294967295 when larger.
uint32_t queryUint(const Req& req, const std::string& key);

}  // namespace tess
