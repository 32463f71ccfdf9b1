// The tool families that the dispatcher in agent_more.cpp hands calls to, one file each, and the
// source list they share. Private to the assistant's tool files.
#pragma once

#include <cstddef>
#include <string>

#include "assistant/agent.h"
#include "base/context.h"
#include "base/json.h"
#include "shell/settings.h"

namespace tess {

// The source's number, counted from 1; a source with the same address and title keeps its number.
size_t addSource(Agent& a, const std::string& title, const std::string& url, const std::string& text);

// agent_docs.cpp
std::string createFile(Agent& a, const Ctx& ctx, const Json& args);
std::string calculate(Agent& a, const Json& args);
std::string searchChats(Agent& a, const Json& args);
std::string listFiles();
std::string findFilesTool(Agent& a, const Ctx& ctx, const Json& args);
std::string readFileTool(Agent& a, const Ctx& ctx, const Json& args);
std::string searchMeetings(Agent& a, const Json& args);

// agent_calendar.cpp
std::string scheduleTask(Agent& a, const Json& args);
std::string runWebhook(Agent& a, const Ctx& ctx, const Json& args, const Settings& s);
std::string calendarTool(Agent& a, const Ctx& ctx, const Json& args);

// agent_web.cpp
std::string webSearch(Agent& a, const Ctx& ctx, const Json& args, const Settings& s);
std::string readWeb(Agent& a, const Ctx& ctx, const Json& args, const Settings& s);
std::string saveFromWeb(Agent& a, const Ctx& ctx, const Json& args, const Settings& s);
std::string browserPage(Agent& a, const Ctx& ctx);
std::string browserTask(Agent& a, const Ctx& ctx, const Json& args);

// agent_drive.cpp
std::string driveTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);

// agent_clinic.cpp
std::string clinicTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args);

}  // namespace tess
