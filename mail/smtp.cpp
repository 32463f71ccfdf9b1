#include "mail/smtp.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "base/codec.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "mail/compose.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

constexpr auto kSendLimit = 60s;
// A server that never answers QUIT must not hold a message that is already sent.
constexpr auto kQuitLimit = 2s;

// A piece of a hostile line for an error text: short, valid UTF-8.
std::string excerpt(std::string_view line) { return toValidUTF8(cutRunes(line, 60)); }

// The sentence of a step with the server's reply as its detail; the cause keeps the reply, masked.
MailError stepError(const std::string& sentence, const MailError& failure, std::string_view pass) {
    return MailError::user(sentence + mailDetail(failure.text, pass), mailCause(failure, pass));
}

std::string notAccepted() { return L("The mail server did not accept the message.", "เซิร์ฟเวอร์อีเมลไม่รับอีเมลฉบับนี้"); }

// Leading dots doubled, the end-of-data line added.
std::string dotStuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (!endsWith(out, "\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

class SmtpClient {
public:
    SmtpClient(MailLink& link, std::string host)
        : link_(link),
          host_(std::move(host)),
          r_(std::make_unique<MailReader>(link)) {}

    MailStatus send(const Ctx& ctx, const std::vector<std::string>& to, std::string_view message,
                    const MailAccount& acct);
    // QUIT, its answer awaited under its own short limit, when the dialogue stands between two
    // commands: a server logs a client that just leaves as a lost connection.
    void quit() {
        if (!between_) return;
        link_.setDeadline(std::min(link_.deadline(), MailLink::Clock::now() + kQuitLimit));
        (void)cmd("QUIT", 221);
    }

private:
    // One reply; a code other than the one expected is an Smtp error (expect < 100: any code of that
    // tens, 0: any code at all).
    MailResult<SmtpReply> expect(int want) {
        between_ = false;
        auto r = smtpReadReply(*r_);
        if (!r) return std::unexpected(r.error());
        between_ = true;
        bool ok = want == 0 || (want < 100 ? r->code / 10 == want : r->code == want);
        if (!ok) return std::unexpected(MailError::smtp(r->code, r->text()));
        return r;
    }
    MailResult<SmtpReply> cmd(std::string_view line, int want) {
        between_ = false;
        if (auto st = link_.write(std::string(line) + "\r\n"); !st) return std::unexpected(st.error());
        return expect(want);
    }
    // EHLO with its extensions; HELO (and none) when the server refuses EHLO.
    MailStatus hello() {
        ext_.clear();
        auto r = cmd("EHLO localhost", 250);
        if (!r) {
            if (r.error().kind != MailError::Kind::Smtp) return std::unexpected(r.error());
            auto h = cmd("HELO localhost", 250);
            if (!h) return std::unexpected(h.error());
            return {};
        }
        for (size_t i = 1; i < r->lines.size(); i++) {
            std::string_view l = r->lines[i];
            size_t sp = l.find(' ');
            std::string key = asciiLower(l.substr(0, sp));
            ext_[key] = sp == std::string_view::npos ? "" : std::string(trimASCII(l.substr(sp + 1)));
        }
        return {};
    }
    bool has(const std::string& ext) const { return ext_.contains(ext); }
    MailStatus authenticate(const MailAccount& acct);

    MailLink& link_;
    std::string host_;
    std::unique_ptr<MailReader> r_;
    std::map<std::string, std::string> ext_;  // lower-case keyword to its parameters
    // The last reply was read whole and nothing is pending: another command may follow. Not so after
    // a failed read or write, inside the data, or once the server has agreed to start TLS.
    bool between_ = false;
};

MailStatus SmtpClient::authenticate(const MailAccount& acct) {
    std::string params = ext_.contains("auth") ? ext_["auth"] : "";
    if ((" " + asciiLower(params) + " ").find(" plain ") == std::string::npos)
        return std::unexpected(
            MailError::user(L("The mail server does not accept a sign-in with a password (AUTH PLAIN).",
                              "เซิร์ฟเวอร์อีเมลไม่รับการเข้าสู่ระบบด้วยรหัสผ่าน (AUTH PLAIN)")));
    mailPlainAuth auth{acct.User, acct.Password};
    SmtpServerInfo info{host_, link_.secure(), {}};
    for (auto& m : split(params, " "))
        if (!m.empty()) info.auth.push_back(m);
    auto start = auth.Start(info);
    if (!start) return std::unexpected(start.error());
    auto refused = [&](const MailError& e) {
        return stepError(L("The mail server refused the sign-in. Check the email address and the password.",
                           "เซิร์ฟเวอร์อีเมลไม่ยอมให้เข้าสู่ระบบ กรุณาตรวจสอบอีเมลและรหัสผ่าน"),
                         e, acct.Password);
    };
    auto r = cmd("AUTH " + start->first + " " + base64Encode(start->second), 0);
    if (!r) return std::unexpected(r.error());
    if (r->code == 235) return auth.Next(r->text(), false);
    if (r->code != 334) return std::unexpected(refused(MailError::smtp(r->code, r->text())));
    // A challenge after the whole password: the mechanism refuses it and the exchange is cancelled.
    auto challenge = base64Decode(trimASCII(r->text()));
    MailStatus next = challenge ? auth.Next(*challenge, true) : mailFailed("smtp: a challenge that is not base64");
    (void)cmd("*", 0);
    if (next) return mailFailed("smtp: the server asked for more than a password");  // never with PLAIN
    return next;
}

MailStatus SmtpClient::send(const Ctx& ctx, const std::vector<std::string>& to, std::string_view message,
                            const MailAccount& acct) {
    if (auto g = expect(220); !g) return std::unexpected(g.error());
    if (acct.SMTPPort != 465) {
        if (auto st = hello(); !st) return st;
        if (!has("starttls")) return std::unexpected(errMailNotEncrypted());
        if (auto r = cmd("STARTTLS", 220); !r) return std::unexpected(r.error());
        between_ = false;
        // Nothing that came in clear is trusted across the switch.
        if (r_->buffered() > 0) return mailFailed("smtp: unexpected data before the encrypted connection");
        if (auto st = link_.startTLS(ctx, host_); !st) return st;
        r_ = std::make_unique<MailReader>(link_);
        between_ = true;
    }
    if (auto st = hello(); !st) return st;
    if (!link_.secure()) return std::unexpected(errMailNotEncrypted());
    if (auto st = authenticate(acct); !st) return st;

    // Only an error reply means the server refused; a time-out or a broken connection stays what it is.
    std::string from = "MAIL FROM:<" + acct.Email + ">";
    if (has("8bitmime")) from += " BODY=8BITMIME";
    if (has("smtputf8")) from += " SMTPUTF8";
    if (auto r = cmd(from, 250); !r)
        return std::unexpected(
            r.error().kind == MailError::Kind::Smtp ? stepError(notAccepted(), r.error(), acct.Password) : r.error());
    for (const auto& rcpt : to) {
        auto r = cmd("RCPT TO:<" + rcpt + ">", 25);
        if (r) continue;
        if (r.error().kind != MailError::Kind::Smtp) return std::unexpected(r.error());
        return std::unexpected(
            stepError(L("The mail server did not accept the recipient " + rcpt + ".", "เซิร์ฟเวอร์อีเมลไม่รับผู้รับ " + rcpt),
                      r.error(), acct.Password));
    }
    auto data = cmd("DATA", 354);
    if (data) {
        between_ = false;
        if (auto st = link_.write(dotStuffed(message)); !st) return st;
        data = expect(250);
    }
    if (!data)
        return std::unexpected(data.error().kind == MailError::Kind::Smtp
                                   ? stepError(notAccepted(), data.error(), acct.Password)
                                   : data.error());
    return {};
}

}  // namespace

std::string SmtpReply::text() const { return join(lines, "\n"); }

MailResult<SmtpReply> smtpReadReply(MailReader& r) {
    SmtpReply out;
    for (;;) {
        if (out.lines.size() == kSMTPReplyLines) return mailFailed("smtp: reply too long");
        auto line = r.readLine(kSMTPLineLimit, "smtp: reply line too long");
        if (!line) return std::unexpected(line.error());
        std::string_view l = *line;
        // "ddd", "ddd text" or "ddd-text" (more lines follow), the code from 100 to 599.
        bool wellFormed = l.size() >= 3 && l[0] >= '1' && l[0] <= '5' && isDigit(l[1]) && isDigit(l[2]) &&
                          (l.size() == 3 || l[3] == ' ' || l[3] == '-');
        if (!wellFormed) return mailFailed("smtp: malformed reply: " + excerpt(l));
        int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
        if (!out.lines.empty() && code != out.code)
            return mailFailed("smtp: reply codes differ within one reply: " + excerpt(l));
        out.code = code;
        out.lines.emplace_back(l.size() > 4 ? l.substr(4) : std::string_view());
        if (l.size() == 3 || l[3] == ' ') return out;
    }
}

MailResult<std::pair<std::string, std::string>> mailPlainAuth::Start(const SmtpServerInfo& info) const {
    if (!info.tls) return std::unexpected(errMailNotEncrypted());
    std::string resp;
    resp += '\0';
    resp += user;
    resp += '\0';
    resp += pass;
    return std::pair<std::string, std::string>("PLAIN", std::move(resp));
}

MailStatus mailPlainAuth::Next(std::string_view, bool more) const {
    if (more) return mailFailed("smtp: the server asked for more than a password");
    return {};
}

MailStatus smtpSend(const Ctx& ctx, const std::vector<std::string>& to, std::string_view message,
                    const MailAccount& account) {
    auto link = mailConnect(ctx, account.SMTPHost, account.SMTPPort, kSendLimit, account.SMTPPort == 465);
    if (!link) return std::unexpected(link.error());
    SmtpClient client(**link, account.SMTPHost);
    MailStatus st = client.send(ctx, to, message, account);
    client.quit();  // after a refusal too
    (*link)->close();
    return st;
}

MailStatus mailSendMessage(const Ctx& ctx, const MailAccount& account, const std::vector<std::string>& recipients,
                           std::string_view subject, std::string_view body, const Timestamp& now) {
    auto to = mailRecipients(recipients);
    if (!to) return std::unexpected(to.error());
    if (trimSpace(subject).empty() && trimSpace(body).empty())
        return std::unexpected(MailError::user(L("Write a subject or a message first.", "กรุณาใส่หัวเรื่องหรือข้อความก่อน")));
    std::string message = mailCompose(account.Email, *to, subject, body, now);
    std::vector<std::string> bare;
    for (const auto& a : *to) bare.push_back(a.address);
    auto st = smtpSend(ctx, bare, message, account);
    if (st) return {};
    return std::unexpected(*mailFail(ctx, st.error(), account.SMTPHost, account.SMTPPort, account.Password));
}

}  // namespace tess
