// The assistant's tool that collects the document attachments of matching inbox mails into one folder.
#pragma once

#include <string>

#include "assistant/agent.h"
#include "base/context.h"
#include "base/json.h"

namespace tess {

// "save_mail_attachments" with the arguments "query", "to" and "folder"; the saved files become the
// turn's files and get F handles.
std::string saveMailAttachments(Agent& a, const Ctx& ctx, const Json& args);

}  // namespace tess
