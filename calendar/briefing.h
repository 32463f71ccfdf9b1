// The daily briefing: once a day at the user's hour, the calendar, the unread mail, what the routines
// did and the latest minutes, written up by the model and posted as a new chat.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tasks.h"
#include "calendar/assistant_link.h"
#include "calendar/calendar_ics.h"
#include "calendar/meetings.h"
#include "calendar/routines.h"
#include "calendar/zone.h"
#include "mail/mailbox.h"
#include "net/server.h"
#include "shell/settings.h"

namespace tess {

// The hour and minute of briefing_at, 8:00 when it is not a clock time.
std::pair<int, int> briefingTime(const Settings& s);
bool briefingDue(const Timestamp& now, const Settings& s, const Zone& zone);
// The system prompt in the settings' language.
std::string briefingSystem();

// What the briefing reads. Each part may be left empty: it then has nothing to say.
struct BriefingSources {
    std::function<bool()> calendarConnected;
    std::function<Result<std::vector<CalEvent>>(const Ctx&, int64_t from, int64_t to)> events;
    std::function<bool()> mailConnected;
    // Fetches new mail: "" or the error's text.
    std::function<std::string(const Ctx&)> mailSync;
    // Every unread INBOX message of every account from the mail cache, newest first.
    std::function<std::vector<MailMessage>()> mailUnread;
    Routines* routines = nullptr;
    Meetings* meetings = nullptr;
};

class Briefing {
public:
    struct Options {
        std::function<Timestamp()> now = [] { return Timestamp::now(); };
        std::chrono::minutes limit{8};  // a run the timer starts
    };

    Briefing(AssistantLink* assistant, BriefingSources sources, Options options);
    // Cancels a briefing being written and waits for its task.
    ~Briefing();
    Briefing(const Briefing&) = delete;
    Briefing& operator=(const Briefing&) = delete;

    // Starts a briefing on a task of its own when one is due, none is being written and no retry waits.
    void Tick();
    // The material and whether there is anything in it to brief on.
    std::pair<std::string, bool> material(const Ctx& ctx);
    // The new chat's id and "" , or "" and the problem.
    std::pair<std::string, std::string> Run(const Ctx& ctx, bool forced);

private:
    std::pair<std::string, std::string> write(const Ctx& ctx, bool forced);

    AssistantLink* assistant_;
    BriefingSources src_;
    Options opts_;

    std::mutex mu_;
    bool running_ = false;
    std::optional<Timestamp> retryAt_;

    Ctx root_;
    CancelFn cancelRoot_;
    TaskGroup tasks_;  // last: waited for before the fields above go
};

// Registers "/api/briefing/run" (POST only).
void briefingRoutes(Briefing& briefing, Routes& mux);

}  // namespace tess
