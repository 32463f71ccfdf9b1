// The webhooks: requests the user sets up once and the program sends on demand, on a timer or daily.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/zone.h"
#include "shell/context.h"
#include "shell/http.h"
#include "shell/json.h"
#include "shell/net.h"
#include "shell/paths.h"
#include "shell/tasks.h"
#include "shell/timestamp.h"

namespace tess {

struct Webhook {
    std::string ID, Name;
    std::string Method = "GET";
    std::string URL, Headers, Body;
    std::string Trigger = "manual";  // "manual", "interval" or "daily"
    int EveryMinutes = 60;
    std::string DailyAt = "09:00";
    bool Enabled = false;
    std::optional<Timestamp> LastRun;  // with LastOK: absent until the first run ends
    bool LastOK = false;
    std::string LastStatus, LastResponse;
};

Json toJson(const Webhook& w);
// Unknown keys are ignored and a field of the wrong type keeps its default (typesOk then false).
Webhook webhookFromJson(const Json& j, bool* typesOk = nullptr);

bool validHookURL(std::string_view url);

// Fills the {{date}}, {{time}} and {{webhook}} placeholders (values as JSON string content when json)
// and removes every other placeholder of lower-case letters and "_".
std::string fillTemplate(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values,
                         bool json);

// How private a dialled address is; a webhook may lead only to addresses no more private than its own.
enum class Reach { Public, Private, Loopback, LinkLocal };
Reach addressReach(const sockaddr* addr);

// The guard of one run: the addresses the typed host (and its proxy) resolved to when the run started
// are allowed as they are; any other address only when it is no more private than the least private
// of them (public when the host did not resolve). Link-local addresses and ownPort are always refused.
http::AddressGuard webhookGuard(const std::vector<sockaddr_storage>& typed, int ownPort);

// The addresses of a host (a name or an IP literal); empty when it does not resolve.
using HostResolver = std::function<std::vector<sockaddr_storage>(const std::string& host)>;

struct AutomationsOptions {
    std::string dataDir;             // "" = the program's data folder
    std::function<Timestamp()> now;  // the clock of due times and records; default the system clock
    std::optional<Zone> zone;        // the zone of daily times and of the placeholders; default local
    HostResolver resolve;            // how a run learns its host's addresses; default the system resolver
    http::EnvLookup env;             // the proxy variables; default the process environment
    std::chrono::milliseconds timeout{20000};
};

class Automations {
public:
    explicit Automations(AutomationsOptions options = {});
    ~Automations();
    Automations(const Automations&) = delete;
    Automations& operator=(const Automations&) = delete;

    std::vector<Webhook> List() const;
    // The ids under way, in byte order.
    std::vector<std::string> Running() const;
    // The webhook as stored and "" on success, else the problem (nothing stored, nor kept when the
    // file cannot be written).
    [[nodiscard]] std::pair<Webhook, std::string> Upsert(Webhook w);
    // "" once the file no longer has the webhook, else the problem text (the list stays).
    [[nodiscard]] std::string Delete(const std::string& id);
    // Sends the webhook now and waits: ok for a status of 200 to 299, and the status line with the answer.
    std::pair<bool, std::string> Run(const Ctx& ctx, const std::string& id);
    // Starts every due webhook on a task of its own and returns at once.
    void Tick(const Ctx& ctx);
    // The program's own port, refused to every webhook (0 until the server is bound).
    void SetOwnPort(int port) { ownPort_ = port; }

private:
    std::pair<bool, std::string> finish(const std::string& id, bool ok, const std::string& status,
                                        const std::string& answer);
    [[nodiscard]] Status saveLocked() const;
    void unmark(const std::string& id);  // one run of id has ended
    Timestamp nowTime() const;
    std::string path() const;

    AutomationsOptions opts_;
    StoreGuard guard_;  // set by the load only
    mutable std::mutex mu_;
    std::vector<Webhook> hooks_;
    std::map<std::string, int> running_;  // a window run may overlap a timer run of the same webhook
    std::unique_ptr<http::Client> client_;
    std::atomic<int> ownPort_{0};
    TaskGroup tasks_;  // last: the runs Tick started end before the fields above go
};

std::unique_ptr<Automations> newAutomations(AutomationsOptions options = {});

}  // namespace tess
