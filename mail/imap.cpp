/*
 * Speaks the client side of IMAP, from raw bytes up to message summaries. MailReader cuts the
 * incoming bytes into lines and literals, ImapParser turns them into value trees, and
 * imapReadResp() makes one response of them; ImapConn sends tagged commands and collects replies
 * until the one with its own tag arrives. imapOpen() has to come first, as it sets up encryption
 * and logs in, and inbox() has to select the mailbox before messages are fetched or searched.
 * Limits on literal size, nesting, reply count and a memory budget bound what a server can make
 * the program hold. summaries() decodes on a second thread while the connection goes on reading.
 */
#include "mail/imap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <mutex>
#include <condition_variable>

#include "base/strutil.h"
#include "base/utf8.h"
#include "mail/mailtext.h"
#include "mail/mime.h"
#include "net/networds.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

MailError endOfInput() { return {MailError::Kind::EndOfInput, netClosedByServer, {}, {}, false, {}}; }

bool isStatusWord(std::string_view w) { return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH"; }

// A number the server sent that does not read: the whole reply is refused rather than taken as 0.
std::unexpected<MailError> unreadable(std::string_view what, std::string_view got) {
    return mailFailed("imap: unreadable " + std::string(what) + " \"" + cutRunes(toValidUTF8(got), 40) + "\"");
}

// Printable ASCII without '"' and '\' travels quoted; anything else as a literal.
bool quotable(std::string_view s) {
    // An empty string passes and goes out as "". CR, LF and bytes above 0x7E fail, so they travel
    // in a counted literal, where they cannot end the command line.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

}  // namespace

const MailError& errIMAPLiteralTooLarge() {
    static const MailError e{MailError::Kind::LiteralTooLarge, "imap: literal too large", {}, {}, false, {}};
    return e;
}

const MailError& errIMAPTooMuch() {
    static const MailError e = MailError::failed("imap: the server sent more than one command may hold");
    return e;
}

// ---- the reader -------------------------------------------------------------------------------------

MailStatus MailReader::fill() {
    // Overwrites the buffer from its start, so it may be called only when pos_ has reached end_;
    // unread bytes would be lost otherwise. On failure the positions stay as they were.
    auto n = src_(buf_, sizeof buf_);
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    end_ = *n;
    return {};
}

MailResult<std::string> MailReader::readLine(size_t limit, std::string_view tooLong) {
    std::string line;
    for (;;) {
        if (pos_ == end_) {
            if (auto st = fill(); !st) return std::unexpected(st.error());
        }
        const char* start = buf_ + pos_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        if (lf) {
            line.append(start, size_t(lf - start) + 1);
            pos_ += size_t(lf - start) + 1;
            break;
        }
        line.append(start, end_ - pos_);
        pos_ = end_;
        // Checked after each buffer, so a line that does not end is given up once it is over the
        // limit by no more than one buffer. The second check, below, covers a line whose end came
        // in the last piece and counts it without its CR and LF.
        if (line.size() > limit) return mailFailed(std::string(tooLong));
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() > limit) return mailFailed(std::string(tooLong));
    return line;
}

MailStatus MailReader::readExact(size_t n, std::string& out) {
    // Bytes that came in behind the last line are used first. If n is still above 0 after this,
    // the buffer is empty, which fill() and the direct read below both rely on.
    size_t take = std::min(n, end_ - pos_);
    out.append(buf_ + pos_, take);
    pos_ += take;
    n -= take;
    while (n > 0) {
        // A short remainder goes through the buffer: the source may deliver more than n bytes, and
        // those beyond it stay there for the next readLine(). The direct read asks for no more
        // than n, so it cannot swallow what follows the literal.
        if (n < sizeof buf_) {
            if (auto st = fill(); !st)
                return st.error().kind == MailError::Kind::EndOfInput ? std::unexpected(endOfInput()) : st;
            take = std::min(n, end_);
            out.append(buf_, take);
            pos_ = take;
            n -= take;
            continue;
        }
        // Straight into the string, past the small buffer.
        size_t want = std::min<size_t>(n, size_t(1) << 20);
        size_t at = out.size();
        // The string grows by at most 1 MiB ahead of the data, so a huge announced size costs no
        // memory until its bytes arrive. A short read is cut back to what came.
        out.resize(at + want);
        auto got = src_(out.data() + at, want);
        if (!got) {
            out.resize(at);
            return std::unexpected(got.error());
        }
        out.resize(at + *got);
        n -= *got;
    }
    return {};
}

// ---- values -----------------------------------------------------------------------------------------

bool ImapVal::is(std::string_view word) const { return kind == 'a' && equalFoldASCII(s, word); }

int64_t ImapParser::literalSize() const {
    // A literal's announcement has to be the last thing on its line: "{12}" or "{12+}" up to the
    // end gives 12. Text such as "{12} x" or "{}" gives -1, and values() then reads it as an atom.
    std::string_view rest = std::string_view(line_).substr(pos_);
    if (rest.size() < 3 || rest.front() != '{' || rest.back() != '}') return -1;
    std::string_view num = rest.substr(1, rest.size() - 2);
    if (!num.empty() && num.back() == '+') num.remove_suffix(1);
    if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    auto v = parseInt<uint64_t>(num);
    // An announced size past what a signed count holds is simply too large.
    if (!v || *v > uint64_t(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return int64_t(*v);
}

MailStatus ImapParser::charge(const ImapVal& v) {
    // No budget means no limit. Otherwise a value costs its own structure as well as its text, so
    // a flood of tiny or empty values uses the budget up too.
    if (!budget_) return {};
    *budget_ -= int64_t(sizeof(ImapVal) + v.s.size());
    if (*budget_ < 0) return std::unexpected(errIMAPTooMuch());
    return {};
}

MailResult<std::string> ImapParser::literal() {
    int64_t size = literalSize();
    if (size < 0) return mailFailed("imap: no literal");
    // The order matters: both limits are checked before a byte is read or memory is set aside. A
    // size too large for int64_t arrives here as the largest value and so meets the same checks.
    // The budget is just compared here; values() charges it once the text is in.
    if (size > limit_) return std::unexpected(errIMAPLiteralTooLarge());
    // Refused before its bytes are read, as one over the limit is.
    if (budget_ && size > *budget_) return std::unexpected(errIMAPTooMuch());
    if (!r_) return std::unexpected(endOfInput());
    std::string out;
    out.reserve(std::min<size_t>(size_t(size), size_t(1) << 20));
    if (auto st = r_->readExact(size_t(size), out); !st) return std::unexpected(st.error());
    // The response goes on after the literal's bytes, so the next line takes the place of the
    // current one. line_ and pos_ belong to the parser, so lists still open in outer values()
    // calls carry on in the new line.
    auto next = r_->readLine();
    if (!next) return std::unexpected(next.error());
    line_ = std::move(*next);
    pos_ = 0;
    return out;
}

ImapVal ImapParser::atom() {
    size_t start = pos_;
    // Taking it without a look means that a stray byte, such as a "{" that announces no literal,
    // still moves the parser forward; otherwise values() would loop on it.
    pos_++;  // the first byte is always taken
    if (line_[start] == '[') {
        auto close = line_.find(']', start + 1);
        pos_ = close == std::string::npos ? line_.size() : close + 1;
    }
    // "BODY[HEADER.FIELDS (FROM TO)]" comes out as one atom, since the jump to "]" passes over the
    // blank and the parentheses. Without a closing bracket the atom takes the rest of the line.
    while (pos_ < line_.size()) {
        char c = line_[pos_];
        if (c == ' ' || c == '(' || c == ')') break;
        if (c == '[') {
            // A bracketed section keeps its spaces and parentheses.
            auto close = line_.find(']', pos_ + 1);
            pos_ = close == std::string::npos ? line_.size() : close + 1;
            continue;
        }
        pos_++;
    }
    ImapVal v;
    v.s = line_.substr(start, pos_ - start);
    // Just the bare word is NIL, in either case; a quoted "NIL" is built in values() and stays a
    // string.
    if (equalFoldASCII(v.s, "NIL")) {
        v.kind = 'n';
        v.s.clear();
    } else {
        v.kind = 'a';
    }
    return v;
}

MailResult<std::vector<ImapVal>> ImapParser::values(int depth) {
    std::vector<ImapVal> out;
    // Runs to the end of the line at depth 0 and to the matching ")" inside a list. A list that
    // the line leaves open is returned with what it holds, and a ")" at depth 0 is skipped.
    while (pos_ < line_.size()) {
        char c = line_[pos_];
        if (c == ' ') {
            pos_++;
        } else if (c == '"') {
            ImapVal v;
            v.kind = 's';
            pos_++;
            while (pos_ < line_.size() && line_[pos_] != '"') {
                // A backslash gives way to the byte after it, which is taken as it is, so \" does
                // not end the string.
                if (line_[pos_] == '\\' && pos_ + 1 < line_.size()) pos_++;
                v.s += line_[pos_++];
            }
            if (pos_ < line_.size()) pos_++;  // the closing quote
            if (auto st = charge(v); !st) return std::unexpected(st.error());
            out.push_back(std::move(v));
        } else if (c == '(') {
            // Each level is a recursive call, so the cap keeps a reply made of opening parentheses
            // from using up the stack.
            if (depth >= kIMAPMaxDepth) return mailFailed("imap: lists nested too deep");
            pos_++;
            auto inner = values(depth + 1);
            if (!inner) return std::unexpected(inner.error());
            ImapVal v;
            v.kind = 'l';
            v.list = std::move(*inner);
            if (auto st = charge(v); !st) return std::unexpected(st.error());
            out.push_back(std::move(v));
        } else if (c == ')') {
            pos_++;
            if (depth > 0) return out;
        } else if (c == '{' && literalSize() >= 0) {
            auto s = literal();
            if (!s) return std::unexpected(s.error());
            ImapVal v;
            v.kind = 's';
            v.s = std::move(*s);
            if (auto st = charge(v); !st) return std::unexpected(st.error());
            out.push_back(std::move(v));
        } else {
            ImapVal v = atom();
            if (auto st = charge(v); !st) return std::unexpected(st.error());
            out.push_back(std::move(v));
        }
    }
    return out;
}

MailResult<ImapResp> imapReadResp(MailReader& r, int64_t maxLiteral, int64_t* budget) {
    auto line = r.readLine();
    if (!line) return std::unexpected(line.error());
    // A response holds its text, or else its values, which the parser takes from the budget.
    auto charge = [&](size_t text) -> MailStatus {
        if (!budget) return {};
        *budget -= int64_t(sizeof(ImapResp) + text);
        if (*budget < 0) return std::unexpected(errIMAPTooMuch());
        return {};
    };
    ImapResp resp;
    std::string_view l = *line;
    auto sp = l.find(' ');
    // "* 12 EXISTS" gives tag "*" and the values 12 and EXISTS; "A3 OK done" gives tag "A3",
    // status "OK" and text "done". Without a blank the whole line is the tag and there are no
    // values.
    resp.tag = std::string(l.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    // A "+" line is a request to go on and its text is free-form, so it is not parsed as values.
    if (resp.tag == "+") {
        resp.text = std::string(rest);
        if (auto st = charge(resp.text.size()); !st) return std::unexpected(st.error());
        return resp;
    }
    auto sp2 = rest.find(' ');
    std::string word = asciiLower(rest.substr(0, sp2));
    for (auto& ch : word) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (isStatusWord(word)) {
        resp.status = word;
        resp.text = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
        if (auto st = charge(resp.text.size()); !st) return std::unexpected(st.error());
        return resp;
    }
    if (auto st = charge(0); !st) return std::unexpected(st.error());
    // The parser gets the reader too, because a literal in this response continues on the lines
    // after it.
    ImapParser p(&r, std::string(rest), maxLiteral, budget);
    auto vals = p.values(0);
    if (!vals) return std::unexpected(vals.error());
    resp.vals = std::move(*vals);
    return resp;
}

// ---- commands ---------------------------------------------------------------------------------------

MailStatus ImapConn::keep(Answer& a, ImapResp resp) {
    // Counted before take sees the reply, so replies that are used and dropped at once count
    // against the limit as well.
    if (++a.replies > kIMAPCommandReplies) return std::unexpected(errIMAPTooMuch());
    if (a.take && *a.take) {
        auto used = (*a.take)(resp);
        if (!used) return std::unexpected(used.error());
        if (*used) return {};
    }
    // Remembers a BYE as long as it is the latest reply that take did not use; another such reply
    // clears it. await() needs it to explain a closed connection.
    a.bye = resp.status == "BYE" ? std::optional<std::string>(resp.text) : std::nullopt;
    if (a.keepRest) a.kept.push_back(std::move(resp));
    return {};
}

MailStatus ImapConn::await(Answer& a) {
    for (;;) {
        auto resp = readResp();
        if (!resp) {
            // A server that says BYE and hangs up gave its reason in that text, which tells more
            // than the read error does.
            if (a.bye) return std::unexpected(MailError::imap("BYE", *a.bye));
            return std::unexpected(resp.error());
        }
        if (resp->tag == a.tag) {
            if (resp->status == "OK") {
                // Kept because response codes can stand in the closing line; inbox() looks there
                // for READ-ONLY before it runs another command.
                doneText_ = std::move(resp->text);
                return {};
            }
            return std::unexpected(MailError::imap(resp->status, resp->text));
        }
        if (resp->tag == "+") return mailFailed("imap: the server asked for more than was sent");
        if (auto st = keep(a, std::move(*resp)); !st) return st;
    }
}

// Sends one command and waits for its end. Strings that cannot be quoted need a pause: for the
// password a"bc the line so far ends in {4} and CRLF, the server answers "+", and then the 4 bytes
// follow with whatever comes after them. Replies that take does not use are returned in the order
// they came.
MailResult<std::vector<ImapResp>> ImapConn::run(const std::vector<ImapItem>& items, const Take& take) {
    n++;
    Answer a{"A" + std::to_string(n), &take};
    std::string line = a.tag + " ";
    // Set afresh for each command, so what one reply set used up does not count against the next.
    left_ = commandBudget();
    for (const auto& item : items) {
        if (auto* plain = std::get_if<std::string>(&item)) {
            line += *plain;
            continue;
        }
        const std::string& s = std::get<ImapStr>(item).s;
        if (quotable(s)) {
            line += '"' + s + '"';
            continue;
        }
        line += "{" + std::to_string(s.size()) + "}\r\n";
        if (auto st = link_->write(line); !st) return std::unexpected(st.error());
        line.clear();
        for (;;) {
            auto resp = readResp();
            if (!resp) return std::unexpected(resp.error());
            if (resp->tag == "+") break;
            // A tagged reply in place of "+" ends the command, so the string is not sent and the
            // server's words become the error.
            if (resp->tag == a.tag) return std::unexpected(MailError::imap(resp->status, resp->text));
            if (auto st = keep(a, std::move(*resp)); !st) return std::unexpected(st.error());
        }
        line += s;
    }
    line += "\r\n";
    if (auto st = link_->write(line); !st) return std::unexpected(st.error());
    if (auto st = await(a); !st) return std::unexpected(st.error());
    return std::move(a.kept);
}

// Sends commands without waiting for each answer, and calls done(i) after command i ended with OK.
// The strings go out as they are, so they must not need a literal. A failure returns at once, when
// later commands may already have been sent.
MailStatus ImapConn::pipeline(const std::vector<std::string>& commands, const Take& take,
                              const std::function<MailStatus(size_t)>& done) {
    // Tags of the commands sent and not answered yet, oldest first.
    std::deque<std::string> waiting;
    size_t sent = 0;
    for (size_t i = 0; i < commands.size(); i++) {
        // Topped up in one write, so the server always has the next command at hand.
        std::string lines;
        // If kIMAPPipeline were 2, the first write would hold commands 0 and 1, and command 2
        // would follow once 0 was answered. At least one command is waiting after this loop, which
        // front() below relies on.
        for (; sent < commands.size() && waiting.size() < kIMAPPipeline; sent++) {
            n++;
            waiting.push_back("A" + std::to_string(n));
            lines += waiting.back() + " " + commands[sent] + "\r\n";
        }
        if (!lines.empty()) {
            if (auto st = link_->write(lines); !st) return st;
        }
        // Replies nobody takes are counted against the command, then dropped.
        Answer a{std::move(waiting.front()), &take, false};
        waiting.pop_front();
        left_ = commandBudget();
        if (auto st = await(a); !st) return st;
        if (auto st = done(i); !st) return st;
    }
    return {};
}

void ImapConn::close() {
    // A second call does nothing, and neither does one after imapOpen() failed, since that sets
    // closed_ itself.
    if (closed_) return;
    closed_ = true;
    // The goodbye gets two seconds, so a dead connection cannot hold up the caller. Its result is
    // ignored and no answer is awaited, because the link is closed either way.
    link_->setDeadline(MailLink::Clock::now() + 2s);
    n++;
    (void)link_->write("A" + std::to_string(n) + " LOGOUT\r\n");
    link_->close();
}

MailResult<std::unique_ptr<ImapConn>> imapOpen(const Ctx& ctx, std::chrono::milliseconds limit,
                                               const MailAccount& acct) {
    auto link = mailConnect(ctx, acct.IMAPHost, acct.IMAPPort, limit, acct.IMAPPort != 143);
    if (!link) return std::unexpected(link.error());
    auto conn = std::make_unique<ImapConn>(std::move(*link));
    // Any failure from here on closes the link without a LOGOUT.
    auto failWith = [&](MailError e) -> MailResult<std::unique_ptr<ImapConn>> {
        conn->closed_ = true;
        conn->link_->close();
        return std::unexpected(std::move(e));
    };
    auto greeting = conn->readResp();
    if (!greeting) return failWith(greeting.error());
    if (greeting->tag != "*" || (greeting->status != "OK" && greeting->status != "PREAUTH"))
        return failWith(MailError::imap(greeting->status, greeting->text));
    // Port 143 starts in clear text and has to switch to TLS before the login. A server that
    // refuses STARTTLS is reported as not encrypted, while a broken connection keeps its own
    // error.
    if (acct.IMAPPort == 143) {
        auto r = conn->run({std::string("STARTTLS")});
        if (!r) return failWith(r.error().kind == MailError::Kind::Imap ? errMailNotEncrypted() : r.error());
        // Nothing that came in clear is trusted across the switch.
        if (conn->r_->buffered() > 0)
            return failWith(MailError::failed("imap: unexpected data before the encrypted connection"));
        if (auto st = conn->link_->startTLS(ctx, acct.IMAPHost); !st) return failWith(st.error());
        // A new reader starts with an empty buffer on the encrypted stream.
        conn->r_ = std::make_unique<MailReader>(*conn->link_);
    }
    // The last gate before the password: without encryption the connection ends here, whichever
    // port was used.
    if (!conn->link_->secure()) return failWith(errMailNotEncrypted());
    // PREAUTH spares the login just when the greeting came after TLS was set up. On port 143 it
    // came in clear, so LOGIN is still sent.
    if (greeting->status == "PREAUTH" && acct.IMAPPort != 143) return conn;
    auto r = conn->run({std::string("LOGIN "), ImapStr{acct.User}, std::string(" "), ImapStr{acct.Password}});
    if (!r) {
        MailError e = r.error();
        // Marks a refusal by the server, so callers can tell a bad login from a network failure,
        // which stays unmarked.
        if (e.kind == MailError::Kind::Imap) e.login = true;
        return failWith(std::move(e));
    }
    return conn;
}

namespace {

// True when text holds "[code" as a response code of its own, whatever follows it.
bool hasCode(std::string_view text, std::string_view code) {
    std::string lower = asciiLower(text);
    std::string want = "[" + asciiLower(code);
    for (auto at = lower.find(want); at != std::string::npos; at = lower.find(want, at + 1)) {
        size_t end = at + want.size();
        // The character after the match decides: "[READ-ONLY]" holds READ-ONLY, while
        // "[READ-ONLYX]" does not, and the search goes on behind it.
        if (end == lower.size() || lower[end] == ' ' || lower[end] == ']') return true;
    }
    return false;
}

// Whether a PERMANENTFLAGS code in text lists \Seen; true when text has no readable such code.
bool permanentSeen(std::string_view text) {
    std::string lower = asciiLower(text);
    auto at = lower.find("[permanentflags");
    if (at == std::string::npos) return true;
    auto open = lower.find('(', at), end = lower.find(']', at);
    auto close = open == std::string::npos ? open : lower.find(')', open);
    // The list has to close before the code's "]"; parentheses found later belong to the free
    // text. "(\Answered \Seen)" gives true, while "(\*)" and "()" give false.
    if (close == std::string::npos || close > end) return true;
    for (auto& f : split(std::string_view(lower).substr(open + 1, close - open - 1), " "))
        if (f == "\\seen") return true;
    return false;
}

}  // namespace

std::pair<uint32_t, bool> imapCode(std::string_view text, std::string_view code) {
    std::string lower = asciiLower(text);
    // The blank is part of the search, so the code must have a value: "[UIDVALIDITY 42] ok" gives
    // 42 and true. A missing code and an unreadable number both give false, and a caller that
    // needs the difference asks hasCode() as well.
    std::string want = "[" + asciiLower(code) + " ";
    auto at = lower.find(want);
    if (at == std::string::npos) return {0, false};
    std::string_view rest = text.substr(at + want.size());
    rest = rest.substr(0, rest.find(']'));
    auto v = parseInt<uint32_t>(trimASCII(rest));
    if (!v) return {0, false};
    return {*v, true};
}

MailResult<ImapConn::Inbox> ImapConn::inbox(bool readOnly) {
    auto r = run({std::string(readOnly ? "EXAMINE INBOX" : "SELECT INBOX")});
    if (!r) return std::unexpected(r.error());
    Inbox box;
    // The closing line says whether the mailbox was opened read-only, in which case a \Seen flag
    // would not be kept.
    box.keepsSeen = !hasCode(doneText_, "READ-ONLY");
    for (const auto& resp : *r) {
        if (resp.status == "OK") {
            // \* in the list only allows new keywords; \Seen itself must be there.
            if (!permanentSeen(resp.text)) box.keepsSeen = false;
            // A value of 0 and one that does not parse both end in the error below; a reply
            // without the code passes through unchanged.
            auto [v, ok] = imapCode(resp.text, "UIDVALIDITY");
            if (ok && v != 0) {
                box.uidValidity = v;
            } else if (ok || hasCode(resp.text, "UIDVALIDITY")) {
                // Under a validity that was misread, cached UIDs would name other messages.
                return unreadable("UIDVALIDITY", resp.text);
            }
        } else if (resp.status.empty() && resp.vals.size() == 2 && resp.vals[1].is("EXISTS")) {
            // A count read as 0 would empty the list that is kept.
            auto v = resp.vals[0].kind == 'a' ? parseInt<uint32_t>(resp.vals[0].s) : std::nullopt;
            if (!v) return unreadable("EXISTS count", resp.vals[0].s);
            box.exists = *v;
        }
    }
    return box;
}

namespace {

// The messages of FETCH replies in the order their UIDs first came, several replies for one UID
// merged into the first. Each reply is merged as it arrives, so its value tree is gone before the
// next is read.
struct FetchReplies {
    // In order of first arrival.
    std::vector<ImapMsg> out;
    // UID to index in out. An index stays right when out grows and moves its elements, as a
    // pointer would not.
    std::map<uint32_t, size_t> where;
    // True when resp was a FETCH reply (taken); a reply without a UID is dropped.
    MailResult<bool> take(ImapResp& resp);
};

MailResult<bool> FetchReplies::take(ImapResp& resp) {
    // The shape looked for is "* 5 FETCH (UID 9 FLAGS (\Seen))": a number, the word and a list.
    // Other replies are left to the caller by returning false.
    if (resp.vals.size() <= 2 || !resp.vals[1].is("FETCH") || resp.vals[2].kind != 'l') return false;
    auto& list = resp.vals[2].list;
    ImapMsg m;
    // The list alternates names and values; a name without a value at the end is ignored.
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        std::string name = list[i].s;
        for (auto& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        ImapVal& v = list[i + 1];
        if (name == "UID") {
            auto uid = v.kind == 'a' ? parseInt<uint32_t>(v.s) : std::nullopt;
            if (!uid || *uid == 0) return unreadable("UID", v.s);
            m.uid = *uid;
        } else if (name == "FLAGS") {
            m.gotFlags = true;
            for (auto& f : v.list) m.flags.push_back(f.s);
        } else if (name == "INTERNALDATE") {
            m.internal = v.s;
        } else if (startsWith(name, "BODY[HEADER")) {
            m.header = std::move(v.s);
        } else if (startsWith(name, "BODY[TEXT]")) {
            m.text = std::move(v.s);
        } else if (startsWith(name, "BODY[]")) {
            m.full = std::move(v.s);
        } else if (name == "RFC822.SIZE") {
            auto size = v.kind == 'a' ? parseInt<int64_t>(v.s) : std::nullopt;
            if (!size || *size < 0) return unreadable("RFC822.SIZE", v.s);
            m.size = *size;
        } else if (name == "BODYSTRUCTURE") {
            m.shape = std::move(v);
            // Set apart from the value itself, so that a later reply without a structure does not
            // replace this one with an empty tree.
            m.gotShape = true;
        } else if (name.size() > 5 && startsWith(name, "BODY[") && name[5] >= '1' && name[5] <= '9') {
            m.gotPart = v.kind == 's';
            m.part = std::move(v.s);
        }
    }
    // 0 is no valid UID, so it stands for a reply that carried none. True still counts it as
    // taken, which keeps it out of the kept replies.
    if (m.uid == 0) return true;
    auto it = where.find(m.uid);
    if (it == where.end()) {
        where[m.uid] = out.size();
        out.push_back(std::move(m));
        return true;
    }
    ImapMsg& into = out[it->second];
    // Just the fields this reply brought are replaced, so a later reply with flags alone leaves
    // header and text in place. Flags need their own marker because an empty list is a real
    // answer: the message has no flags left.
    if (m.gotFlags) {
        into.flags = std::move(m.flags);
        into.gotFlags = true;
    }
    if (m.gotPart) {
        into.part = std::move(m.part);
        into.gotPart = true;
    }
    if (m.gotShape) {
        into.shape = std::move(m.shape);
        into.gotShape = true;
    }
    if (m.size != 0) into.size = m.size;
    if (!m.internal.empty()) into.internal = std::move(m.internal);
    if (!m.header.empty()) into.header = std::move(m.header);
    if (!m.text.empty()) into.text = std::move(m.text);
    if (!m.full.empty()) into.full = std::move(m.full);
    return true;
}

}  // namespace

MailResult<std::vector<ImapMsg>> ImapConn::fetch(bool byUID, std::string_view set, std::string_view items) {
    std::string cmd = std::string(byUID ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items);
    FetchReplies got;
    // Set and items go into the command as they are. When byUID is false, items has to name UID,
    // since take() drops replies without one.
    auto r = run({cmd}, [&](ImapResp& resp) { return got.take(resp); });
    if (!r) return std::unexpected(r.error());
    return std::move(got.out);
}

MailResult<std::vector<uint32_t>> ImapConn::search(const std::vector<std::string>& words) {
    auto command = [&](bool charset) {
        std::vector<ImapItem> items{std::string(charset ? "UID SEARCH CHARSET UTF-8" : "UID SEARCH")};
        for (const auto& w : words) {
            items.emplace_back(std::string(" TEXT "));
            items.emplace_back(ImapStr{w});
        }
        return items;
    };
    auto r = run(command(true));
    // Some servers refuse the charset. Pure ASCII words mean the same without it, so the search is
    // tried once more; other words are not, and the refusal is returned. A lost connection is no
    // refusal and is not retried.
    if (!r && r.error().kind == MailError::Kind::Imap) {
        bool ascii = std::all_of(words.begin(), words.end(), [](const std::string& w) {
            return std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        });
        if (ascii) r = run(command(false));
    }
    if (!r) return std::unexpected(r.error());
    std::vector<uint32_t> uids;
    for (const auto& resp : *r) {
        // Numbers from several SEARCH replies are joined in the order the server sent them.
        // Entries that are 0 or do not parse are skipped.
        if (resp.vals.empty() || !resp.vals[0].is("SEARCH")) continue;
        for (size_t i = 1; i < resp.vals.size(); i++)
            if (auto v = parseInt<uint32_t>(resp.vals[i].s); v && *v != 0) uids.push_back(*v);
    }
    return uids;
}

std::string imapParam(const ImapVal& list, std::string_view name) {
    // The names are lower-cased because parameter names ignore case. A value that mailJoinPieces()
    // can build from the pairs comes first; failing that, the last plain parameter of that name is
    // used.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i + 1 < list.list.size(); i += 2)
        pairs.emplace_back(asciiLower(list.list[i].s), list.list[i + 1].s);
    std::string want = asciiLower(name);
    if (auto joined = mailJoinPieces(pairs, want)) return *joined;
    std::string plain;
    for (const auto& [key, value] : pairs)
        if (key == want) plain = value;
    return mailHeaderText(plain);
}

std::string imapSet(std::vector<uint32_t> uids) {
    // Sorting brings neighbours and repeats together, so runs can be written as ranges: 7, 3, 4,
    // 4, 5 becomes "3:5,7". An empty list gives an empty string, which is no valid set for a
    // command.
    std::sort(uids.begin(), uids.end());
    std::string out;
    for (size_t i = 0; i < uids.size();) {
        size_t j = i;
        while (j + 1 < uids.size() && (uids[j + 1] == uids[j] || uids[j + 1] == uids[j] + 1)) j++;
        if (!out.empty()) out += ',';
        out += std::to_string(uids[i]);
        if (uids[j] != uids[i]) out += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}

namespace {

// The summary of one fetched message, when it has a header or a text section.
std::optional<MailMessage> summaryOf(std::string_view account, const ImapMsg& m) {
    // A reply that brought flags alone makes no message, so it cannot put an empty summary in the
    // map.
    if (m.header.empty() && m.text.empty()) return std::nullopt;
    MailHeader hdr = mailHeader(m.header);
    MailMessage msg = mailEnvelope(account, m.uid, hdr, m.internal);
    for (const auto& f : m.flags) {
        std::string lf = asciiLower(f);
        if (lf == "\\seen") msg.Seen = true;
        if (lf == "\\flagged") msg.Flagged = true;
    }
    MailParts parts;
    mailWalk(hdr, m.text, 0, parts);
    msg.Snippet = mailSnippet(parts.text());
    return msg;
}

// Decodes the batches handed to it on a thread of its own, so that reading the next batch never waits
// for the decoding of the last one (the server would stall on a full socket); inline when no thread
// can be had. The map is the worker's until finish() returns.
class SummaryDecoder {
public:
    SummaryDecoder(std::string_view account, std::map<uint32_t, MailMessage>& out) : account_(account), out_(out) {
        // std::thread throws when the system has no thread to give. worker_ then stays not
        // joinable, which is what add() and finish() test to choose decoding inline.
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {}
    }
    ~SummaryDecoder() { finish(); }
    SummaryDecoder(const SummaryDecoder&) = delete;
    SummaryDecoder& operator=(const SummaryDecoder&) = delete;

    void add(std::vector<ImapMsg> batch) {
        if (!worker_.joinable()) {
            decode(batch);
            return;
        }
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(batch));
        }
        cv_.notify_one();
    }
    // Waits until every batch handed over is decoded.
    void finish() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            // Changed under the lock, so the worker cannot miss it between testing its condition
            // and going to sleep.
            closed_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }

private:
    void decode(const std::vector<ImapMsg>& batch) {
        for (const auto& m : batch)
            if (auto msg = summaryOf(account_, m)) out_[m.uid] = std::move(*msg);
    }
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
            // An empty queue here means closed_ is set. Batches still queued at that moment are
            // decoded first, so finish() loses none.
            if (queue_.empty()) return;
            auto batch = std::move(queue_.front());
            queue_.pop_front();
            // Decoding runs without the lock, so add() can queue the next batch meanwhile. out_
            // needs no lock, as the caller leaves it alone until finish() has joined the thread.
            lk.unlock();
            decode(batch);
            lk.lock();
        }
    }
    // A view, so the caller's account string has to outlive the decoder.
    std::string_view account_;
    std::map<uint32_t, MailMessage>& out_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<ImapMsg>> queue_;
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace

ImapConn::Summaries ImapConn::summaries(std::string_view account, const std::vector<uint32_t>& uids) {
    Summaries out;
    // The batches go out pipelined, and each is decoded while the next one is read.
    std::vector<std::string> commands;
    // 120 UIDs make three commands of 50, 50 and 20. The split also bounds how many messages a
    // single command brings.
    for (size_t i = 0; i < uids.size(); i += 50) {
        std::vector<uint32_t> batch(uids.begin() + long(i), uids.begin() + long(std::min(uids.size(), i + 50)));
        commands.push_back("UID FETCH " + imapSet(batch) + " " + std::string(kIMAPSummaryItems));
    }
    SummaryDecoder decoder(account, out.messages);
    // Replies belong to the batch being read, as they would with one command at a time; a batch the
    // server failed is not decoded.
    FetchReplies got;
    auto take = [&](ImapResp& resp) { return got.take(resp); };
    auto done = [&](size_t) -> MailStatus {
        decoder.add(std::move(got.out));
        // List and index start over together: indexes left from the last batch would point into a
        // vector that has been moved away.
        got = FetchReplies{};
        return {};
    };
    // An error does not discard what was done: summaries from batches that finished before it are
    // returned beside it.
    if (auto st = pipeline(commands, take, done); !st) out.error = st.error();
    // The worker writes into out.messages, so it has to be joined before out is returned.
    decoder.finish();
    return out;
}

}  // namespace tess
