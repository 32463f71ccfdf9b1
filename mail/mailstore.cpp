// The mail store's accounts and files: "mail.dat" (protected), "mailcache.json", presets, saving
// with a test sign-in between two locked phases, removal.
#include <algorithm>

#include "files/filekinds.h"
#include "mail/compose.h"
#include "mail/imap.h"
#include "mail/smtp.h"
#include "mail/mailbox.h"
#include "mail/mailtext.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

using namespace std::chrono_literals;

// The form written to the accounts file, password included. Replies to the window use the
// MailAccountView overload below, which has no password; keep the two apart.
Json toJson(const MailAccount& a) {
    Json j = Json::object();
    j["id"] = a.ID;
    j["name"] = a.Name;
    j["email"] = a.Email;
    j["imap_host"] = a.IMAPHost;
    j["imap_port"] = a.IMAPPort;
    j["smtp_host"] = a.SMTPHost;
    j["smtp_port"] = a.SMTPPort;
    j["user"] = a.User;
    j["password"] = a.Password;
    return j;
}

// The keys must match those toJson writes, or a saved field is lost at the next start.
void readJson(JsonReader& r, MailAccount& a) {
    r.str("id", a.ID).str("name", a.Name).str("email", a.Email).str("imap_host", a.IMAPHost);
    r.integer("imap_port", a.IMAPPort).str("smtp_host", a.SMTPHost).integer("smtp_port", a.SMTPPort);
    r.str("user", a.User).str("password", a.Password);
}

Json toJson(const MailAccountView& v) {
    Json j = Json::object();
    j["id"] = v.ID;
    j["name"] = v.Name;
    j["email"] = v.Email;
    j["imap_host"] = v.IMAPHost;
    j["imap_port"] = v.IMAPPort;
    j["smtp_host"] = v.SMTPHost;
    j["smtp_port"] = v.SMTPPort;
    j["user"] = v.User;
    // The key is present even before the first sync, then as null. The cache form of a MailBox
    // leaves it out instead.
    j["last_sync"] = v.LastSync ? Json(formatRFC3339(*v.LastSync)) : Json(nullptr);
    j["last_error"] = v.LastError;
    j["unread"] = v.Unread;
    j["total"] = v.Total;
    return j;
}

Json toJson(const MailMessage& m) {
    Json j = Json::object();
    j["account"] = m.Account;
    j["uid"] = m.UID;
    j["from"] = m.From;
    j["from_name"] = m.FromName;
    j["to"] = m.To;
    j["subject"] = m.Subject;
    j["date"] = formatRFC3339(m.Date);
    j["seen"] = m.Seen;
    j["flagged"] = m.Flagged;
    j["snippet"] = m.Snippet;
    return j;
}

void readJson(JsonReader& r, MailMessage& m) {
    r.str("account", m.Account).integer("uid", m.UID).str("from", m.From).str("from_name", m.FromName);
    r.str("to", m.To).str("subject", m.Subject).boolean("seen", m.Seen).boolean("flagged", m.Flagged);
    r.str("snippet", m.Snippet);
    r.time("date", m.Date, JsonReader::BadTime::Skip);
}

// Writes everything but hay, which readJson rebuilds from the messages.
Json toJson(const MailBox& b) {
    Json j = Json::object();
    j["uid_validity"] = b.UIDValidity;
    j["total"] = b.Total;
    if (b.LastSync) j["last_sync"] = formatRFC3339(*b.LastSync);
    if (!b.LastError.empty()) j["last_error"] = b.LastError;
    Json list = Json::array();
    for (const auto& m : b.Messages) list.push_back(toJson(m));
    j["messages"] = std::move(list);
    return j;
}

void readJson(JsonReader& r, MailBox& b) {
    r.integer("uid_validity", b.UIDValidity).integer("total", b.Total).str("last_error", b.LastError);
    r.time("last_sync", b.LastSync, JsonReader::BadTime::Skip);
    r.list("messages", b.Messages, [](JsonReader& sub, MailMessage& m) { readJson(sub, m); });
    // Must follow the reading of the list, because the search text is made from Messages and is
    // not in the file.
    b.index();
}

// One lower-case string per message for searching. The spaces keep a word from matching across the
// end of one field and the start of the next. The recipient is not part of it.
std::string mailHay(const MailMessage& m) {
    return lowerSimple(m.From + " " + m.FromName + " " + m.Subject + " " + m.Snippet);
}

// Keeps hay[i] as the search text of Messages[i]. Call it again after Messages is filled, changed
// or reordered, or matches point at the wrong message.
void MailBox::index() {
    hay.clear();
    hay.reserve(Messages.size());
    for (const auto& m : Messages) hay.push_back(mailHay(m));
}

// Every word must occur somewhere, in any order and also inside a longer word: "inv" finds
// "invoice". The words must already be in lower case like hay. An empty word list matches
// everything.
bool mailMatches(std::string_view hay, const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return hay.find(w) != hay.npos; });
}

// Newest first, and for equal dates the higher UID first. Messages equal in both, as two accounts
// can have, keep their order because the sort is stable.
void mailSort(std::vector<MailMessage>& msgs) {
    std::stable_sort(msgs.begin(), msgs.end(), [](const MailMessage& a, const MailMessage& b) {
        if (a.Date != b.Date) return a.Date > b.Date;
        return a.UID > b.UID;
    });
}

MailError mailGone() {
    return MailError::user(L("That message is no longer in the inbox.", "ไม่พบอีเมลฉบับนี้ในกล่องจดหมายแล้ว"));
}

// Picks servers from the domain after the last "@". Without an "@", with nothing before it or with
// no domain, the preset is empty and Save falls back on its own port defaults.
MailPreset mailPreset(std::string_view email) {
    size_t at = email.rfind('@');
    if (at == email.npos || at == 0) return {};
    std::string domain = asciiLower(trimSpace(email.substr(at + 1)));
    if (domain.empty()) return {};
    // The label before the first dot catches the country variants: "yahoo.co.uk" gives "yahoo".
    // Providers with fixed domains are matched by the whole name instead.
    std::string first = domain.substr(0, domain.find('.'));
    auto in = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), domain) != names.end();
    };
    MailPreset p;
    if (in({"gmail.com", "googlemail.com"})) {
        const std::string page = "https://myaccount.google.com/apppasswords";
        // 993 and 465 are the standard ports for TLS from the first byte; 587, used for some
        // providers below, is the one where a session switches to TLS after it has begun.
        p = {"imap.gmail.com", 993, "smtp.gmail.com", 465,
             L("Gmail needs an “app password”, not your normal password: turn on 2-Step Verification first, then "
               "create one at " +
                   page + ".",
               "Gmail ต้องใช้ “รหัสผ่านสำหรับแอป” ไม่ใช่รหัสผ่านปกติ: เปิดการยืนยันแบบ 2 ขั้นตอนก่อน แล้วสร้างรหัสที่ " + page)};
    } else if (in({"icloud.com", "me.com", "mac.com"})) {
        const std::string page = "https://account.apple.com";
        p = {"imap.mail.me.com", 993, "smtp.mail.me.com", 587,
             L("iCloud Mail needs an “app-specific password”: create one at " + page +
                   " (Sign-In and Security → App-Specific Passwords).",
               "iCloud Mail ต้องใช้ “รหัสผ่านเฉพาะแอป”: สร้างได้ที่ " + page + " (การลงชื่อเข้าและความปลอดภัย → รหัสผ่านเฉพาะแอป)")};
    } else if (first == "yahoo" || in({"ymail.com", "rocketmail.com"})) {
        p = {"imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465,
             L("Yahoo Mail needs an “app password”: create one on the Yahoo Account Security page (Generate app "
               "password).",
               "Yahoo Mail ต้องใช้ “รหัสผ่านสำหรับแอป”: สร้างได้ในหน้าความปลอดภัยของบัญชี Yahoo (Generate app password)")};
    } else if (first == "outlook" || first == "hotmail" || first == "live" || in({"msn.com"})) {
        p = {"outlook.office365.com", 993, "smtp-mail.outlook.com", 587,
             L("Microsoft (Outlook, Hotmail, Live) no longer accepts passwords for IMAP. It needs a Microsoft sign-in "
               "that this app does not support yet, so this mailbox will most likely not connect.",
               "Microsoft (Outlook, Hotmail, Live) ไม่รับรหัสผ่านสำหรับ IMAP แล้ว ต้องลงชื่อเข้าใช้แบบของ Microsoft "
               "ซึ่งแอปนี้ยังไม่รองรับ กล่องจดหมายนี้จึงน่าจะเชื่อมต่อไม่ได้")};
    } else {
        // For "example.org" this gives "imap.example.org" and "smtp.example.org". Nothing is
        // looked up here; in Save the test sign-in shows whether the IMAP guess holds.
        p = {"imap." + domain, 993, "smtp." + domain, 465,
             L("These server names are a guess from the email address. Check them with your email provider.",
               "ชื่อเซิร์ฟเวอร์เหล่านี้เดาจากที่อยู่อีเมล กรุณาตรวจสอบกับผู้ให้บริการอีเมลของคุณ")};
    }
    return p;
}

// The extension decides first: a document kind is kept at any size, and anything that is neither
// document nor picture is dropped. A picture must then be at least 40 KiB (40960 bytes) and must
// not be named like a mail decoration, so "image001.png" is dropped even when large.
bool attachmentWorthKeeping(std::string_view name, int64_t size) {
    std::string lower = lowerSimple(name);
    size_t dot = lower.rfind('.');
    // Only the part after the last dot counts, so "a.tar.gz" gives "gz"; a name without a dot
    // gives an empty extension.
    std::string ext = dot == lower.npos ? "" : lower.substr(dot + 1);
    if (fileKindIs(ext, kMailDocument)) return true;
    if (!fileKindIs(ext, kMailPicture)) return false;
    // Small pictures, logos and signatures come with most business mail and are rarely wanted.
    return size >= 40960 && !startsWith(lower, "image0") && !startsWith(lower, "logo") &&
           lower.find("signature") == lower.npos;
}

namespace {

// Accepts lower case only, so callers must lower the name first, as Save does. The colon admits
// IPv6 literals, without brackets. 253 is the longest a DNS name can be in text form.
bool hostOK(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    });
}

// Cuts blanks and line ends that come along when a password is pasted, and leaves inner spaces
// alone. A password of nothing but blanks becomes empty, which Save takes as "not given".
std::string trimPassword(std::string_view p) {
    size_t b = p.find_first_not_of(" \t\r\n");
    if (b == p.npos) return "";
    size_t e = p.find_last_not_of(" \t\r\n");
    return std::string(p.substr(b, e - b + 1));
}

}  // namespace

// Accounts are loaded before the cache, because a cached box is accepted only when its account is
// known. No lock is taken: nobody else has the store yet.
MailStore::MailStore(std::string dir) : file(joinPath(dir, "mail.dat")), cacheFile(joinPath(dir, "mailcache.json")) {
    writeAccounts = [](const std::string& path, const Json& v) { return saveSecret(path, v); };
    auto [ctx, cancel] = Context::withCancel(Context::background());
    life = ctx;
    endLife = cancel;
    Json list;
    // If the file cannot be loaded the store starts with no accounts. The guard passed in here is
    // asked again before every write of the file.
    if (loadStoreFile(file, list, StoreTop::Array, StoreFile::Protected, fileGuard)) {
        for (const auto& e : list) {
            if (!e.is_object()) continue;
            MailAccount a;
            JsonReader r(e);
            readJson(r, a);
            accounts.push_back(std::move(a));
        }
    }
    Json cache;
    if (loadStoreFile(cacheFile, cache, StoreTop::Object, StoreFile::Plain, cacheGuard)) {
        for (const auto& [id, v] : cache.items()) {
            if (!v.is_object()) continue;
            bool stored =
                std::any_of(accounts.begin(), accounts.end(), [&](const MailAccount& a) { return a.ID == id; });
            // Mail of an account that is no longer stored is left out, and so disappears from the
            // cache file at the next write.
            if (!stored) continue;
            auto box = std::make_shared<MailBox>();
            JsonReader r(v);
            readJson(r, *box);
            boxes[id] = std::move(box);
        }
    }
}

MailStore::~MailStore() {
    // Cancel first, then wait: in the other order the wait would last until the tasks finished by
    // themselves. The wait itself keeps the members alive while tasks may still use them.
    endLife();
    tasks.wait();
}

std::unique_ptr<MailStore> newMailStore() { return std::make_unique<MailStore>(dataDir()); }

// The caller holds mu. An account without a box, such as one never synced, shows zero counts and
// no sync time. Unread is counted over the messages held in the box, while Total is the stored
// figure, so the two need not cover the same messages.
MailAccountView MailStore::viewLocked(const MailAccount& a) const {
    MailAccountView v{a.ID, a.Name, a.Email, a.IMAPHost, a.IMAPPort, a.SMTPHost, a.SMTPPort, a.User, {}, {}, 0, 0};
    if (auto it = boxes.find(a.ID); it != boxes.end()) {
        v.LastSync = it->second->LastSync;
        v.LastError = it->second->LastError;
        v.Total = it->second->Total;
        v.Unread = std::count_if(it->second->Messages.begin(), it->second->Messages.end(),
                                 [](const MailMessage& m) { return !m.Seen; });
    }
    return v;
}

std::vector<MailAccountView> MailStore::Accounts() const {
    std::lock_guard lk(mu);
    std::vector<MailAccountView> out;
    for (const auto& a : accounts) out.push_back(viewLocked(a));
    return out;
}

size_t MailStore::AccountCount() const {
    std::lock_guard lk(mu);
    return accounts.size();
}

bool MailStore::Connected() const {
    std::lock_guard lk(mu);
    return !accounts.empty();
}

// Returns a copy, so the caller can go on to the network without holding mu. A blank key means the
// first account. An ID must match exactly; email and name ignore case. The first account in list
// order that fits wins.
MailResult<MailAccount> MailStore::account(std::string_view key) const {
    std::lock_guard lk(mu);
    if (accounts.empty())
        return std::unexpected(MailError::user(L("No mail account is connected yet.", "ยังไม่ได้เชื่อมต่อบัญชีอีเมล")));
    std::string k(trimSpace(key));
    if (k.empty()) return accounts.front();
    std::string lk2 = lowerSimple(k);
    for (const auto& a : accounts)
        if (a.ID == k || lowerSimple(a.Email) == lk2 || lowerSimple(a.Name) == lk2) return a;
    return std::unexpected(MailError::user(L("That mail account was not found.", "ไม่พบบัญชีอีเมลนี้")));
}

// The caller holds mu and has already changed the accounts in memory. When the guard refuses, the
// file is left untouched and the error goes back, so the caller must restore the old list.
Status MailStore::writeAccountsLocked(const Json& list) {
    if (auto kept = fileGuard.check(); !kept) return kept;
    return writeAccounts(file, list);
}

// The caller holds mu. The file is written whole from boxes, so erasing a box and then calling
// this is what takes an account's mail off the disk.
void MailStore::writeCacheLocked() {
    // A cache file the load kept is neither replaced nor removed.
    if (cacheGuard.keeping()) return;
    Json all = Json::object();
    std::vector<std::string> ids;
    for (const auto& [id, box] : boxes) ids.push_back(id);  // a std::map: already sorted
    for (const auto& id : ids) all[id] = toJson(*boxes[id]);
    // A cache the disk refuses must not come back stale at the next start (an account's old server,
    // a removed account's mail): without a file the next sync fetches the window again.
    if (!saveJSON(cacheFile, all)) fsys::remove(cacheFile);
}

// Adds an account or updates a stored one; an empty string in the result means success. Each
// missing setting is filled from the stored account, then the preset, then a fixed default.
// Nothing is stored unless the sign-in works.
std::pair<MailAccountView, std::string> MailStore::Save(const Ctx& ctx, MailAccount in) {
    const std::string badAddress = L("That email address does not look right.", "อีเมลนี้ดูไม่ถูกต้อง");
    // Exactly one address is accepted. Only the address part is kept, so a display name typed with
    // it is dropped.
    auto parsed = mailAddressList(trimSpace(in.Email));
    if (!parsed || parsed->size() != 1 || !mailAddressOK((*parsed)[0].address)) return {{}, badAddress};
    in.Email = (*parsed)[0].address;
    in.ID = std::string(trimSpace(in.ID));
    in.Password = trimPassword(in.Password);

    std::optional<MailAccount> old;
    {
        // Copies the stored account out and lets go of mu, so that other calls are not blocked
        // while the sign-in below waits for the server.
        std::lock_guard lk(mu);
        for (const auto& a : accounts) {
            // Without an ID, the same email in any case updates the stored account instead of
            // adding a second one. With an ID, only the ID counts, which allows the email itself
            // to change.
            if (in.ID.empty() ? lowerSimple(a.Email) == lowerSimple(in.Email) : a.ID == in.ID) {
                old = a;
                break;
            }
        }
    }
    bool keptPassword = false;
    if (old) {
        in.ID = old->ID;
        // An empty password on a known account means "keep the old one". keptPassword remembers
        // this for the server check further down.
        if (in.Password.empty()) {
            in.Password = old->Password;
            keptPassword = true;
        }
    } else {
        // Also reached when the posted ID matches no account: that ID is replaced, so a new
        // account always gets one made here.
        in.ID = newID();
    }
    const std::string askPassword = L("Enter the password of this mailbox. Most providers need an “app password” here.",
                                      "กรุณาใส่รหัสผ่านของกล่องจดหมายนี้ ผู้ให้บริการส่วนใหญ่ต้องใช้ “รหัสผ่านสำหรับแอป”");
    if (in.Password.empty()) return {{}, askPassword};

    MailPreset preset = mailPreset(in.Email);
    // Lower case is needed before hostOK, which refuses capitals, and before the comparisons with
    // the stored and preset hosts.
    in.IMAPHost = asciiLower(trimSpace(in.IMAPHost));
    in.SMTPHost = asciiLower(trimSpace(in.SMTPHost));
    in.User = std::string(trimSpace(in.User));
    in.Name = std::string(trimSpace(in.Name));
    // Old settings are reused only while the address stays the same; a new address may live at
    // another provider and takes the preset.
    if (old && lowerSimple(old->Email) == lowerSimple(in.Email)) {
        // A stored port goes only with its stored host. If a new host is posted with port 0 and
        // the old port was 143, this block and the preset block are both skipped, and the port
        // becomes 993 below.
        if (in.IMAPHost.empty()) {
            in.IMAPHost = old->IMAPHost;
            if (in.IMAPPort == 0) in.IMAPPort = old->IMAPPort;
        }
        if (in.SMTPHost.empty()) {
            in.SMTPHost = old->SMTPHost;
            if (in.SMTPPort == 0) in.SMTPPort = old->SMTPPort;
        }
        if (in.User.empty()) in.User = old->User;
        if (in.Name.empty()) in.Name = old->Name;
    }
    if (in.IMAPHost.empty()) {
        in.IMAPHost = preset.IMAPHost;
        if (in.IMAPPort == 0) in.IMAPPort = preset.IMAPPort;
    }
    if (in.SMTPHost.empty()) {
        in.SMTPHost = preset.SMTPHost;
        if (in.SMTPPort == 0) in.SMTPPort = preset.SMTPPort;
    }
    if (in.IMAPPort == 0) in.IMAPPort = 993;
    if (in.SMTPPort == 0) in.SMTPPort = 465;
    if (in.User.empty()) in.User = in.Email;
    if (in.Name.empty()) in.Name = in.Email;
    if (!hostOK(in.IMAPHost) || !hostOK(in.SMTPHost) || in.IMAPPort < 1 || in.IMAPPort > 65535 || in.SMTPPort < 1 ||
        in.SMTPPort > 65535)
        return {{}, L("The mail server name or port is not valid.", "ชื่อเซิร์ฟเวอร์อีเมลหรือพอร์ตไม่ถูกต้อง")};
    // A stored password belongs to the servers it was given for; a new server must not receive it.
    if (keptPassword && (in.IMAPHost != old->IMAPHost || in.SMTPHost != old->SMTPHost)) return {{}, askPassword};

    {
        // Only IMAP is tried here; wrong SMTP settings first show when a message is sent.
        auto conn = imapOpen(ctx, 60s, in);
        if (!conn) {
            auto fail = mailFail(ctx, conn.error(), in.IMAPHost, in.IMAPPort, in.Password);
            // mailFail can come back empty; the plain error text then stands in, so the window
            // still gets a reason.
            std::string problem = fail ? fail->text : conn.error().text;
            const MailError& e = conn.error();
            // The provider's note, such as the need for an app password, helps only when the login
            // was refused by the preset's own server. For another server or a network failure it
            // would mislead.
            if (e.kind == MailError::Kind::Imap && e.login && !preset.Note.empty() && in.IMAPHost == preset.IMAPHost)
                problem += " " + preset.Note;
            return {{}, problem};
        }
        (*conn)->close();
    }

    std::lock_guard lk(mu);
    // Kept for the rollback if the file cannot be written.
    auto before = accounts;
    // Looked up again, because the list may have changed while mu was free during the sign-in.
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const MailAccount& a) { return a.ID == in.ID; });
    if (it == accounts.end()) {
        accounts.push_back(in);
    } else {
        // Cached messages belong to one mailbox, and their UIDs mean nothing in another. A new
        // email, IMAP host or user therefore drops the box; a new password, name or port keeps it.
        if (lowerSimple(it->Email) != lowerSimple(in.Email) || it->IMAPHost != in.IMAPHost || it->User != in.User) {
            boxes.erase(in.ID);
            writeCacheLocked();
        }
        *it = in;
    }
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(toJson(a));
    if (!writeAccountsLocked(list)) {
        // Puts the old list back so that memory and file agree; otherwise the account would work
        // until the next start and then vanish.
        accounts = std::move(before);
        return {{},
                fileGuard.failedText(
                    L("Could not save the mail account on this computer.", "บันทึกบัญชีอีเมลลงในคอมพิวเตอร์เครื่องนี้ไม่ได้"))};
    }
    // viewLocked needs mu, which is still held here.
    return {viewLocked(in), ""};
}

// Works on a copy of the account, so mu is free while the message goes out. A blank key sends from
// the first account, and the message is dated with the time of the call.
std::optional<MailError> MailStore::Send(const Ctx& ctx, std::string_view key, const std::vector<std::string>& to,
                                         std::string_view subject, std::string_view body) {
    auto acct = account(key);
    if (!acct) return acct.error();
    auto sent = mailSendMessage(ctx, *acct, to, subject, body, Timestamp::now());
    if (!sent) return sent.error();
    return std::nullopt;
}

// Returns an empty string on success. An ID that matches nothing also succeeds: no account is
// erased and the same list is written again.
std::string MailStore::Remove(const std::string& id) {
    std::string notSaved =
        L("Could not remove the mail account on this computer.", "ลบบัญชีอีเมลออกจากคอมพิวเตอร์เครื่องนี้ไม่ได้");
    std::lock_guard lk(mu);
    auto before = accounts;
    std::erase_if(accounts, [&](const MailAccount& a) { return a.ID == id; });
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(toJson(a));
    // The account and its password stay until the file no longer has them, or a restart would bring them back.
    if (!writeAccountsLocked(list)) {
        accounts = std::move(before);
        return fileGuard.failedText(std::move(notSaved));
    }
    // The cached mail goes only after the accounts file has been written, so a failed removal
    // leaves the account with its messages.
    boxes.erase(id);
    writeCacheLocked();
    return "";
}

}  // namespace tess
