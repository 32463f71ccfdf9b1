// The daily briefing job. Until it is built it never falls due.
#pragma once

#include "calendar/assistant_link.h"
#include "calendar/calendar_ics.h"
#include "mail/mailbox.h"

namespace tess {

class Briefing {
public:
    Briefing(AssistantLink* assistant, MailStore* mail, Calendars* calendars)
        : assistant_(assistant), mail_(mail), calendars_(calendars) {}
    void Tick() {}

private:
    [[maybe_unused]] AssistantLink* assistant_;
    [[maybe_unused]] MailStore* mail_;
    [[maybe_unused]] Calendars* calendars_;
};

}  // namespace tess
