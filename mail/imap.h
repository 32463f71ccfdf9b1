// Our own IMAP client: the reader of server responses (lines, literals, value trees, with hard
// limits) and the handful of commands the mail store needs, INBOX only, LOGIN only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "mail/mailbox.h"
#include "mail/maillink.h"

namespace tess {

inline constexpr size_t kIMAPLineLimit = 1048576;        // 1 MiB without a line feed
inline constexpr int64_t kIMAPDefaultLiteral = 4194304;  // 4 MiB
inline constexpr int kIMAPMaxDepth = 32;                 // nested lists
// What the replies to one command may hold beside its largest literal, and how many replies it
// may get: past either the command fails (a server could otherwise fill the memory before it
// ever sends the tagged answer).
inline constexpr int64_t kIMAPCommandBytes = 33554432;  // 32 MiB
inline constexpr size_t kIMAPCommandReplies = 100000;
// Commands sent ahead of their answers by ImapConn::pipeline.
inline constexpr size_t kIMAPPipeline = 8;

// "imap: the server sent more than one command may hold".
const MailError& errIMAPTooMuch();

// "imap: literal too large".
const MailError& errIMAPLiteralTooLarge();

// Where a reader's bytes come from: at most n into buf, never 0 (the end of input is an error).
using MailSource = std::function<MailResult<size_t>(char* buf, size_t n)>;

// A 4 KiB buffered reader over a link; literals bigger than the buffer go straight into their string.
class MailReader {
public:
    explicit MailReader(MailLink& link) : src_([&link](char* buf, size_t n) { return link.read(buf, n); }) {}
    explicit MailReader(MailSource src) : src_(std::move(src)) {}
    // One line without its trailing CR and LF bytes.
    MailResult<std::string> readLine() { return readLine(kIMAPLineLimit, "imap: line too long"); }
    // The same with a limit of its own on the line's bytes; tooLong is the error's text.
    MailResult<std::string> readLine(size_t limit, std::string_view tooLong);
    // Exactly n bytes appended to out.
    MailStatus readExact(size_t n, std::string& out);
    // Bytes read from the link that nobody has taken yet.
    size_t buffered() const { return end_ - pos_; }

private:
    MailStatus fill();
    MailSource src_;
    char buf_[4096];
    size_t pos_ = 0, end_ = 0;
};

struct ImapVal {
    char kind = 'n';  // 'a' atom, 's' string, 'l' list, 'n' NIL
    std::string s;
    std::vector<ImapVal> list;
    bool is(std::string_view word) const;
};

struct ImapResp {
    std::string tag;     // "*", "+" or a command's tag
    std::string status;  // "OK", "NO", "BAD", "BYE", "PREAUTH" or ""
    std::string text;    // after the status word, or after "+"
    std::vector<ImapVal> vals;
};

// The state of parsing one response (the reader is needed for literals).
class ImapParser {
public:
    // budget (may be null): the bytes the values may still take; each value takes its size and its
    // text, and running out is errIMAPTooMuch.
    ImapParser(MailReader* r, std::string line, int64_t maxLiteral, int64_t* budget = nullptr)
        : r_(r),
          line_(std::move(line)),
          limit_(maxLiteral > 0 ? maxLiteral : kIMAPDefaultLiteral),
          budget_(budget) {}
    MailResult<std::vector<ImapVal>> values(int depth);
    // The size a literal at the read position ("{" already the current byte) announces, or -1.
    int64_t literalSize() const;
    MailResult<std::string> literal();
    ImapVal atom();

private:
    MailStatus charge(const ImapVal& v);
    MailReader* r_;
    std::string line_;
    size_t pos_ = 0;
    int64_t limit_;
    int64_t* budget_;
};

// Reads one response through r (literals included), taking what it holds from budget when given.
MailResult<ImapResp> imapReadResp(MailReader& r, int64_t maxLiteral, int64_t* budget = nullptr);

// A text a command sends as an IMAP string (quoted, or a synchronizing literal).
struct ImapStr {
    std::string s;
};
using ImapItem = std::variant<std::string, ImapStr>;

// What one FETCH said about one message.
struct ImapMsg {
    uint32_t uid = 0;
    std::vector<std::string> flags;
    bool gotFlags = false;
    std::string internal, header, text, full;
    int64_t size = 0;
    ImapVal shape;
    bool gotShape = false;
    std::string part;
    bool gotPart = false;
};

// The item list of summary fetches.
inline constexpr std::string_view kIMAPSummaryItems =
    "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE CONTENT-TYPE "
    "CONTENT-TRANSFER-ENCODING)] BODY.PEEK[TEXT]<0.6000>)";

class ImapConn {
public:
    ImapConn(std::unique_ptr<MailLink> link) : link_(std::move(link)), r_(std::make_unique<MailReader>(*link_)) {}
    ~ImapConn() { close(); }
    ImapConn(const ImapConn&) = delete;
    ImapConn& operator=(const ImapConn&) = delete;

    // Takes one untagged response as it arrives: true when it was used up (it is then not kept).
    using Take = std::function<MailResult<bool>(ImapResp&)>;
    // Sends one command and reads to its tagged completion; the other responses are returned, but
    // for those take used up. Past kIMAPCommandBytes (beside the largest literal) or
    // kIMAPCommandReplies the command fails with errIMAPTooMuch.
    MailResult<std::vector<ImapResp>> run(const std::vector<ImapItem>& items, const Take& take = {});
    // Plain commands (no literals) sent without waiting for the answers before them, at most
    // kIMAPPipeline unanswered at a time, read to their tagged completions in order. Untagged replies
    // go to take (those it leaves are dropped); done(i) runs at the OK of commands[i]. The first
    // failure ends the call: later commands may be on their way, so the connection is then only closed.
    MailStatus pipeline(const std::vector<std::string>& commands, const Take& take,
                        const std::function<MailStatus(size_t)>& done);
    // LOGOUT under its own 2 s, without waiting for the answer, then the link is closed.
    void close();

    struct Inbox {
        uint32_t exists = 0, uidValidity = 0;
        // A change of \Seen stays: the server did not answer READ-ONLY, and its PERMANENTFLAGS, when
        // sent, list \Seen. A server may answer OK to a STORE it does not keep (RFC 4314).
        bool keepsSeen = true;
    };
    MailResult<Inbox> inbox(bool readOnly);
    MailResult<std::vector<ImapMsg>> fetch(bool byUID, std::string_view set, std::string_view items);
    MailResult<std::vector<uint32_t>> search(const std::vector<std::string>& words);
    // One summary per UID the server answered; a failed batch gives the error and what came before.
    struct Summaries {
        std::map<uint32_t, MailMessage> messages;
        std::optional<MailError> error;
    };
    Summaries summaries(std::string_view account, const std::vector<uint32_t>& uids);

    MailLink& link() { return *link_; }
    MailReader& reader() { return *r_; }
    int64_t maxLiteral = 0;  // 0: the default 4 MiB
    int n = 0;               // the last tag number used

private:
    friend MailResult<std::unique_ptr<ImapConn>> imapOpen(const Ctx&, std::chrono::milliseconds, const MailAccount&);
    // The replies of one command being read.
    struct Answer {
        std::string tag;
        const Take* take = nullptr;
        bool keepRest = true;  // false: replies take leaves are counted, then dropped
        std::vector<ImapResp> kept;
        size_t replies = 0;
        std::optional<std::string> bye;  // the text of the last reply kept, when it was a BYE
    };
    MailStatus keep(Answer& a, ImapResp resp);
    // Reads replies up to a's tagged completion.
    MailStatus await(Answer& a);
    int64_t commandBudget() const { return kIMAPCommandBytes + (maxLiteral > 0 ? maxLiteral : kIMAPDefaultLiteral); }
    MailResult<ImapResp> readResp() { return imapReadResp(*r_, maxLiteral, &left_); }
    std::string doneText_;  // what the last command's tagged OK said after "OK"
    std::unique_ptr<MailLink> link_;
    std::unique_ptr<MailReader> r_;
    bool closed_ = false;
    int64_t left_ = kIMAPCommandBytes + kIMAPDefaultLiteral;  // of the command (or greeting) being read
};

// A signed-in connection (STARTTLS on 143, implicit TLS elsewhere; never LOGIN in clear).
MailResult<std::unique_ptr<ImapConn>> imapOpen(const Ctx& ctx, std::chrono::milliseconds limit,
                                               const MailAccount& login);

// The number after "[code " in text, without regard to case.
std::pair<uint32_t, bool> imapCode(std::string_view text, std::string_view code);
// A parameter of a BODYSTRUCTURE parameter list, decoded (RFC 2231 pieces and encoded words).
std::string imapParam(const ImapVal& list, std::string_view name);
// The sorted, compact UID set ("3:5,7,9").
std::string imapSet(std::vector<uint32_t> uids);

}  // namespace tess
