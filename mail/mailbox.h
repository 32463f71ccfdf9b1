// The mail store. Until mail is built no account is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/timestamp.h"

namespace tess {

struct MailAccountView {
    std::string ID, Name, Email;
};

// One mail account as stored. The IMAP client reads the server and the sign-in.
struct MailAccount {
    std::string ID, Name, Email;
    std::string IMAPHost;
    int IMAPPort = 993;  // 143 means STARTTLS, any other port TLS from the first byte
    std::string SMTPHost;
    int SMTPPort = 587;  // 465 means TLS from the first byte, any other port STARTTLS
    std::string User, Password;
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

class MailStore {
public:
    bool Connected() const { return false; }
    std::vector<MailAccountView> Accounts() const { return {}; }
};

inline std::unique_ptr<MailStore> newMailStore() { return std::make_unique<MailStore>(); }

}  // namespace tess
