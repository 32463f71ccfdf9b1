/*
 * Turns requests on the mail paths into calls on one MailStore and answers in JSON. Handlers whose
 * store call takes a context give it a time limit under the request's own context and cancel it as
 * soon as the call returns. A failure normally answers ok false with a message; a failed sync
 * still returns the list with ok true and adds the message. The handlers keep a reference to the
 * store, so it must outlive the routes.
 */
#include "mail/mailroutes.h"

#include <algorithm>

#include "base/strutil.h"
#include "base/utf8.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

// Splits at blanks, commas, semicolons and angle brackets, then keeps the pieces shaped like an
// address. A display name falls out because it has no "@". Order follows the text, and of
// spellings that differ only in case the first one stays.
std::vector<std::string> mailAddresses(std::string_view text) {
    std::vector<std::string> out, lowered;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\t\n ,;<>", i);
        if (j == text.npos) j = text.size();
        std::string piece(trimSpace(text.substr(i, j - i)));
        // Steps over the separator. On the last piece j is text.size(), so i lands one past the
        // end and the loop stops.
        i = j + 1;
        size_t at = piece.find('@');
        if (piece.empty() || at == piece.npos || at == 0 || at + 1 == piece.size()) continue;
        // The domain needs a dot, so a bare local host name is refused, and so are quoted names
        // and bracketed domains.
        if (piece.find('.', at + 1) == piece.npos || piece.find_first_of("\"()[]\\") != piece.npos) continue;
        std::string low = lowerSimple(piece);
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
        lowered.push_back(low);
        out.push_back(std::move(piece));
    }
    return out;
}

uint32_t queryUint(const Req& req, const std::string& key) {
    std::string v = req.query(key);
    // Digits only: a sign, a blank or a decimal point gives 0.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    uint64_t n = 0;
    for (char c : v) {
        n = n * 10 + uint64_t(c - '0');
        // Checked after each digit, so n is below 2^32 before every multiplication and the 64-bit
        // sum cannot overflow, however long the text. "4294967296" passes the limit at its last
        // digit and returns the cap.
        if (n > 4294967295u) return 4294967295u;
    }
    return uint32_t(n);
}

namespace {

Json accountsJson(const MailStore& store) {
    Json list = Json::array();
    for (const auto& v : store.Accounts()) list.push_back(toJson(v));
    return list;
}

Json failReply(const std::string& message) {
    Json out = Json::object();
    out["message"] = message;
    out["ok"] = false;
    return out;
}

// Keys in sorted order: accounts, message (only after a failed sync), messages, ok.
Json listReply(MailStore& store, Req& req, const std::optional<std::string>& message) {
    // The unread filter applies to the plain list only; with search text in q the store searches
    // instead.
    bool unread = req.query("unread") == "1";
    std::string q(trimSpace(req.query("q")));
    std::vector<MailMessage> msgs;
    if (!q.empty()) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 40s);
        msgs = store.Search(ctx, q, 60);
        cancel();
    } else {
        msgs = store.List(unread, 150);
    }
    Json out = Json::object();
    out["accounts"] = accountsJson(store);
    if (message) out["message"] = *message;
    Json list = Json::array();
    for (const auto& m : msgs) list.push_back(toJson(m));
    out["messages"] = std::move(list);
    out["ok"] = true;
    return out;
}

// An unreadable or non-object body becomes an empty object, so callers go on with the values their
// variables started with.
Json bodyOf(Req& req) {
    Json b;
    (void)readBody(req, b);
    return b.is_object() ? b : Json::object();
}

}  // namespace

void mailRoutes(MailStore& store, Routes& mux, MailDraftSent draftSent) {
    mux.add("/api/mail", [&store](Req& req, httplib::Response& res) { writeJSON(res, listReply(store, req, {})); });

    mux.post("/api/mail/preset", [](Req& req, httplib::Response& res) {
        std::string email;
        JsonReader(bodyOf(req)).str("email", email);
        MailPreset p = mailPreset(trimSpace(email));
        Json out = Json::object();
        out["imap_host"] = p.IMAPHost;
        out["imap_port"] = p.IMAPPort;
        out["note"] = p.Note;
        out["ok"] = true;
        out["smtp_host"] = p.SMTPHost;
        out["smtp_port"] = p.SMTPPort;
        writeJSON(res, out);
    });

    // POST saves and DELETE removes; another method changes nothing. Every success answers with
    // the full account list as it stands afterwards.
    mux.add("/api/mail/account", [&store](Req& req, httplib::Response& res) {
        if (req.method() == "POST") {
            MailAccount posted;
            posted.IMAPPort = posted.SMTPPort = 0;  // unset ports take the stored or preset ones
            if (!readBody(req, posted)) return writeJSON(res, failReply("bad request"));
            auto [ctx, cancel] = Context::withTimeout(req.ctx, 60s);
            auto [view, problem] = store.Save(ctx, posted);
            cancel();
            if (!problem.empty()) return writeJSON(res, failReply(problem));
            // Reached only when Save reported no problem, so a refused account starts no sync.
            store.SyncSoon();
        } else if (req.method() == "DELETE") {
            if (auto problem = store.Remove(req.query("id")); !problem.empty())
                return writeJSON(res, failReply(problem));
        }
        writeJSON(res, Json{{"accounts", accountsJson(store)}, {"ok", true}});
    });

    mux.post("/api/mail/sync", [&store](Req& req, httplib::Response& res) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 180s);
        auto err = store.Sync(ctx);
        cancel();
        std::optional<std::string> message;
        if (err) message = err->text;
        // The list is built even after a failure, so the window can still show the mail already
        // held. It honours q and unread from this request too.
        writeJSON(res, listReply(store, req, message));
    });

    mux.add("/api/mail/message", [&store](Req& req, httplib::Response& res) {
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 60s);
        auto r = store.Read(ctx, req.query("account"), queryUint(req, "uid"), 200000);
        cancel();
        if (r.error) return writeJSON(res, failReply(r.error->text));
        writeJSON(res, Json{{"message", toJson(r.message)}, {"ok", true}, {"text", r.text}});
    });

    mux.post("/api/mail/seen", [&store](Req& req, httplib::Response& res) {
        std::string account;
        uint32_t uid = 0;
        bool seen = false;
        // A body without "seen" marks the message unread, since the flag starts as false.
        JsonReader(bodyOf(req)).str("account", account).integer("uid", uid).boolean("seen", seen);
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 40s);
        auto err = store.SetSeen(ctx, account, {uid}, seen);
        cancel();
        if (err) return writeJSON(res, failReply(err->text));
        writeJSON(res, Json{{"ok", true}});
    });

    // draftSent is captured by value because the parameter is gone once mailRoutes returns, while
    // the handler runs later.
    mux.post("/api/mail/send", [&store, draftSent](Req& req, httplib::Response& res) {
        std::string account, to, subject, body, chat, turn;
        int64_t draft = -1;
        JsonReader(bodyOf(req))
            .str("account", account)
            .str("to", to)
            .str("subject", subject)
            .str("body", body)
            .str("chat", chat)
            .str("turn", turn)
            .integer("draft", draft);
        auto recipients = mailAddresses(to);
        if (recipients.empty()) return writeJSON(res, failReply(L("Enter the address to send to.", "กรอกอีเมลผู้รับก่อน")));
        std::string subj(trimSpace(subject));
        // Either a subject or a body is enough; only when both are blank is the message refused.
        if (subj.empty() && trimSpace(body).empty())
            return writeJSON(res, failReply(L("The message is empty.", "ข้อความว่างเปล่า")));
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 90s);
        auto err = store.Send(ctx, account, recipients, subj, body);
        cancel();
        if (err) return writeJSON(res, failReply(err->text));
        // Comes after the error return, so a draft is recorded as sent only when Send succeeded.
        // Mail without both a chat and a turn has no draft to record.
        if (!chat.empty() && !turn.empty() && draftSent)
            draftSent(chat, turn, draft, join(recipients, ", "), subj, body);
        writeJSON(res, Json{{"ok", true}});
    });
}

}  // namespace tess
