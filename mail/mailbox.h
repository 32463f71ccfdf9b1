// The mail store: the accounts with their passwords in a protected file, and per account a cached
// window of the newest INBOX messages. One lock guards the fields; no network work runs under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mail/mailerror.h"
#include "shell/context.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/tasks.h"
#include "shell/timestamp.h"

namespace tess {

class ImapConn;

// One mail account as stored. The IMAP client reads the server and the sign-in.
struct MailAccount {
    std::string ID, Name, Email;
    std::string IMAPHost;
    int IMAPPort = 993;  // 143 means STARTTLS, any other port TLS from the first byte
    std::string SMTPHost;
    int SMTPPort = 587;  // 465 means TLS from the first byte, any other port STARTTLS
    std::string User, Password;
};

// An account as shown: never the password.
struct MailAccountView {
    std::string ID, Name, Email;
    std::string IMAPHost;
    int IMAPPort = 0;
    std::string SMTPHost;
    int SMTPPort = 0;
    std::string User;
    std::optional<Timestamp> LastSync;
    std::string LastError;
    int64_t Unread = 0, Total = 0;
};

// One stored message of an inbox.
struct MailMessage {
    std::string Account;  // the account's id
    uint32_t UID = 0;
    std::string From, FromName, To, Subject;
    Timestamp Date;
    bool Seen = false, Flagged = false;
    std::string Snippet;  // the beginning of the text
};

// The cached INBOX window of one account, newest first.
struct MailBox {
    uint32_t UIDValidity = 0;
    int64_t Total = 0;
    std::optional<Timestamp> LastSync;
    std::string LastError;
    std::vector<MailMessage> Messages;
    // Lower-cased search text of each message, beside Messages (never written).
    std::vector<std::string> hay;
    void index();
};

struct MailPreset {
    std::string IMAPHost;
    int IMAPPort = 0;
    std::string SMTPHost;
    int SMTPPort = 0;
    std::string Note;
};

// A saved attachment.
struct MailFile {
    std::string Path, Name;
};

Json toJson(const MailAccount& a);
void readJson(JsonReader& r, MailAccount& a);
Json toJson(const MailAccountView& v);
Json toJson(const MailMessage& m);
void readJson(JsonReader& r, MailMessage& m);
Json toJson(const MailBox& b);
void readJson(JsonReader& r, MailBox& b);

// "That message is no longer in the inbox."
MailError mailGone();

// Hosts, ports and the help note for an address; all empty without a usable "@".
MailPreset mailPreset(std::string_view email);
// Newer Date first; for equal dates the larger UID first. Stable.
void mailSort(std::vector<MailMessage>& msgs);
// From, name, subject and snippet, lower-cased per code point.
std::string mailHay(const MailMessage& m);
// Every word occurs in the hay.
bool mailMatches(std::string_view hay, const std::vector<std::string>& words);
// The keep filter the assistant passes to SaveAttachments.
bool attachmentWorthKeeping(std::string_view name, int64_t size);

class MailStore {
public:
    // Reads "mail.dat" and "mailcache.json" from dir (the data folder).
    explicit MailStore(std::string dir);
    // Waits for the syncs the store started itself.
    ~MailStore();
    MailStore(const MailStore&) = delete;
    MailStore& operator=(const MailStore&) = delete;

    std::vector<MailAccountView> Accounts() const;
    size_t AccountCount() const;
    bool Connected() const;
    MailResult<MailAccount> account(std::string_view key) const;
    // The saved account's view and "" on success, else a problem text.
    std::pair<MailAccountView, std::string> Save(const Ctx& ctx, MailAccount posted);
    // "" once the account is gone from the file too, else the problem text (the account stays).
    [[nodiscard]] std::string Remove(const std::string& id);

    // The first account's failure ("name: why"), or none.
    std::optional<MailError> Sync(const Ctx& ctx);
    // A sync on a thread of the store, with its own 180 s; when one runs it waits for that one to end
    // and then runs again, so an account saved meanwhile is included.
    void SyncSoon();
    std::vector<MailMessage> List(bool unreadOnly, int limit) const;
    std::vector<MailMessage> Search(const Ctx& ctx, std::string_view query, int limit);
    struct ReadResult {
        MailMessage message;
        std::string text;
        std::optional<MailError> error;
    };
    ReadResult Read(const Ctx& ctx, std::string_view key, uint32_t uid, int limit);
    std::optional<MailError> SetSeen(const Ctx& ctx, std::string_view key, const std::vector<uint32_t>& uids,
                                     bool seen);
    struct Saved {
        std::vector<MailFile> files;
        std::vector<std::string> already;
        std::optional<MailError> error;
    };
    // Sends a plain-text message from the account; the error is a finished sentence.
    std::optional<MailError> Send(const Ctx& ctx, std::string_view key, const std::vector<std::string>& to,
                                  std::string_view subject, std::string_view body);
    using KeepFn = std::function<bool(const std::string& name, int64_t size)>;
    Saved SaveAttachments(const Ctx& ctx, std::string_view key, uint32_t uid, const std::string& folder,
                          const KeepFn& keep);

    // Test seams: how "mail.dat" is written, and a hook that runs inside a sync between accounts.
    std::function<Status(const std::string&, const Json&)> writeAccounts;
    std::function<void(const MailAccount&)> beforeAccountSync;

private:
    struct Run {
        bool done = false;
        std::optional<MailError> err;
    };
    std::optional<MailError> syncAccount(const Ctx& ctx, const MailAccount& a);
    std::vector<MailMessage> searchServer(const Ctx& ctx, const MailAccount& a, const std::vector<std::string>& words,
                                          size_t limit, uint32_t cachedValidity,
                                          const std::map<uint32_t, MailMessage>& index);
    // Opens the INBOX of a and checks that the cached window (if any) has the same UIDVALIDITY;
    // keepsSeen (when given) gets whether a change of \Seen there stays (ImapConn::Inbox).
    MailResult<std::unique_ptr<ImapConn>> openChecked(const Ctx& ctx, const MailAccount& a, bool readOnly,
                                                      std::chrono::milliseconds limit, bool* keepsSeen = nullptr);
    MailAccountView viewLocked(const MailAccount& a) const;
    void writeCacheLocked();
    // writeAccounts, unless the load kept "mail.dat" as it was.
    Status writeAccountsLocked(const Json& list);
    std::optional<MailError> runSync(const Ctx& ctx, bool fresh);

    mutable std::mutex mu;
    std::vector<MailAccount> accounts;
    std::map<std::string, std::shared_ptr<MailBox>> boxes;
    std::string file, cacheFile;
    StoreGuard fileGuard, cacheGuard;  // set by the load only
    std::shared_ptr<Run> syncing;
    std::condition_variable syncEnded;  // with mu: a run ended

    TaskGroup tasks;
    Ctx life;
    CancelFn endLife;
};

std::unique_ptr<MailStore> newMailStore();

}  // namespace tess
