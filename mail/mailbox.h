// The mail store. Until mail is built no account is stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tess {

struct MailAccountView {
    std::string ID, Name, Email;
};

class MailStore {
public:
    bool Connected() const { return false; }
    std::vector<MailAccountView> Accounts() const { return {}; }
};

inline std::unique_ptr<MailStore> newMailStore() { return std::make_unique<MailStore>(); }

}  // namespace tess
