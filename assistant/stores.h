// The stores of the application object that the assistant's turns, tools and routes reach. The
// application object is built on this record, so the assistant never includes it.
#pragma once

#include <memory>

#include "assistant/chats.h"
#include "assistant/link.h"
#include "assistant/memory.h"
#include "calendar/calendar_ics.h"
#include "calendar/meetings.h"
#include "calendar/routines.h"
#include "calendar/webhooks.h"
#include "clinic/clinic.h"
#include "files/gdrive.h"
#include "mail/mailbox.h"
#include "web/browser.h"

namespace tess {

// Declared in the order they are built; destroyed in the reverse order.
struct AppStores {
    std::unique_ptr<ClinicLink> clinic;
    std::unique_ptr<Automations> hooks;
    std::unique_ptr<Memory> memory;
    std::unique_ptr<ChatStore> chats;
    // The chat store and the model server as the timed jobs and the meetings see them.
    std::unique_ptr<AssistantLink> link;
    std::unique_ptr<Routines> routines;
    std::unique_ptr<Calendars> calendars;
    std::unique_ptr<MailStore> mail;
    std::unique_ptr<Drive> drive;
    std::unique_ptr<Browser> browser;
    std::unique_ptr<BrowserAgent> pilot;
    std::unique_ptr<Meetings> meetings;
};

}  // namespace tess
