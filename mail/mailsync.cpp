// Sync, list, search, read and the seen flag of the mail store.
#include <algorithm>
#include <set>

#include "base/strutil.h"
#include "base/utf8.h"
#include "mail/imap.h"
#include "mail/mailbox.h"
#include "mail/mime.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

// Number of newest messages the cache keeps per inbox. syncAccount counts it in sequence numbers,
// so messages older than the last 300 leave the cache at the next sync.
constexpr uint32_t kWindow = 300;
// Must equal the byte count written out in Read's FETCH items. Read takes a body that reached this
// length as cut and adds the note about the missing rest.
constexpr size_t kReadBytes = 2097152;
// UIDs per STORE command, which bounds the length of one command line: 450 UIDs go out as 200, 200
// and 50.
constexpr size_t kSeenBatch = 200;

// An entry that came without flags leaves the message's marks as they were. Otherwise both marks
// are cleared first, so that a flag taken off on the server goes away here too. Flag names are
// compared in lower case because IMAP does not fix their case.
void applyFlags(MailMessage& m, const ImapMsg& e) {
    if (!e.gotFlags) return;
    m.Seen = m.Flagged = false;
    for (const auto& f : e.flags) {
        std::string lf = asciiLower(f);
        if (lf == "\\seen") m.Seen = true;
        if (lf == "\\flagged") m.Flagged = true;
    }
}

// UIDs are unique only within one inbox, so the account goes in front: two accounts may both hold
// UID 7.
std::string key(const MailMessage& m) { return m.Account + "/" + std::to_string(m.UID); }

// The same server and sign-in as when the work started: only then may its result be kept.
bool sameServer(const MailAccount& a, const MailAccount& b) {
    return a.ID == b.ID && lowerSimple(a.Email) == lowerSimple(b.Email) && a.IMAPHost == b.IMAPHost &&
           a.IMAPPort == b.IMAPPort && a.User == b.User;
}

// Splits the lower-cased query at Unicode white space and keeps at most the first eight words. A
// blank query gives an empty list, which Search answers with no results.
std::vector<std::string> searchWords(std::string_view query) {
    std::string lower = lowerSimple(query);
    std::vector<std::string> words;
    std::string cur;
    for (size_t i = 0; i < lower.size();) {
        // decodeRune moves i past the character, so its first byte is remembered and the bytes are
        // copied whole, never split inside a character.
        size_t at = i;
        char32_t c = decodeRune(lower, i);
        if (isSpaceRune(c)) {
            if (!cur.empty()) words.push_back(std::move(cur));
            // A moved-from string has no specified content; clear makes it empty again for the
            // next word.
            cur.clear();
        } else {
            cur.append(lower, at, i - at);
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    if (words.size() > 8) words.resize(8);
    return words;
}

}  // namespace

// Opens a connection with the inbox selected and refuses it when UIDVALIDITY differs from the
// cached one. An account with no box, or a box whose validity is still 0, has nothing to compare
// and passes. Read asks for a read-only inbox, SetSeen for a writable one.
MailResult<std::unique_ptr<ImapConn>> MailStore::openChecked(const Ctx& ctx, const MailAccount& a, bool readOnly,
                                                             std::chrono::milliseconds limit, bool* keepsSeen) {
    auto c = imapOpen(ctx, limit, a);
    if (!c) return std::unexpected(c.error());
    auto box = (*c)->inbox(readOnly);
    if (!box) return std::unexpected(box.error());
    if (keepsSeen) *keepsSeen = box->keepsSeen;
    // Taken only after the network calls, so a slow server does not hold up other users of the
    // store.
    std::lock_guard lk(mu);
    // The caller's UIDs came from the cached window; under another UIDVALIDITY they name other messages.
    if (auto it = boxes.find(a.ID);
        it != boxes.end() && it->second->UIDValidity != 0 && it->second->UIDValidity != box->uidValidity)
        return std::unexpected(mailGone());
    return std::move(*c);
}

// Fetches UIDs and flags for the window, then summaries only for messages the cache lacks, and
// swaps in a whole new box. An error on the way returns before the swap, so the old box stays as
// it was.
std::optional<MailError> MailStore::syncAccount(const Ctx& ctx, const MailAccount& a) {
    auto c = imapOpen(ctx, 180s, a);
    if (!c) return c.error();
    ImapConn& conn = **c;
    auto inbox = conn.inbox(true);
    if (!inbox) return inbox.error();
    uint32_t n = inbox->exists, v = inbox->uidValidity;
    std::vector<ImapMsg> entries;
    if (n > 0) {
        // With 1000 messages lo is 1000 - 299 = 701, and 701:1000 is 300 messages; with 120 it is
        // 1. The comparison also keeps the unsigned subtraction from wrapping. An empty inbox
        // skips the fetch, as it has no valid range.
        uint32_t lo = n > kWindow - 1 ? n - (kWindow - 1) : 1;
        auto got = conn.fetch(false, std::to_string(lo) + ":" + std::to_string(n), "(UID FLAGS)");
        if (!got) return got.error();
        entries = std::move(*got);
    }
    // Copies made under the lock, so the summaries below can be fetched without it. When
    // UIDVALIDITY changed, this stays empty and every message in the window counts as missing.
    std::map<uint32_t, MailMessage> known;
    {
        std::lock_guard lk(mu);
        if (auto it = boxes.find(a.ID); it != boxes.end() && it->second->UIDValidity == v)
            for (const auto& m : it->second->Messages) known.emplace(m.UID, m);
    }
    std::vector<uint32_t> missing;
    for (const auto& e : entries)
        if (!known.count(e.uid)) missing.push_back(e.uid);
    ImapConn::Summaries fresh;
    if (!missing.empty()) {
        fresh = conn.summaries(a.ID, missing);
        if (fresh.error) return fresh.error;
    }
    // Filled while no other thread can see it; the old box's LastError is not carried over, so a
    // good sync clears it.
    auto box = std::make_shared<MailBox>();
    box->UIDValidity = v;
    box->Total = n;
    box->LastSync = Timestamp::now();
    for (const auto& e : entries) {
        MailMessage m;
        if (auto k = known.find(e.uid); k != known.end())
            m = k->second;
        else if (auto s = fresh.messages.find(e.uid); s != fresh.messages.end())
            m = s->second;
        else
            continue;
        // Cached messages get the flags just fetched as well, since those may have changed
        // elsewhere. An entry with neither a cached copy nor a summary was passed over above.
        applyFlags(m, e);
        box->Messages.push_back(std::move(m));
    }
    // The order must be final before the index is built: Search pairs hay[i] with Messages[i] by
    // position.
    mailSort(box->Messages);
    box->index();
    {
        std::lock_guard lk(mu);
        // The account may have been removed or pointed at another server while the network work
        // ran; the result is then dropped.
        auto it = std::find_if(accounts.begin(), accounts.end(), [&](const MailAccount& s) { return s.ID == a.ID; });
        if (it != accounts.end() && sameServer(*it, a)) boxes[a.ID] = std::move(box);
    }
    conn.close();
    return std::nullopt;
}

std::optional<MailError> MailStore::Sync(const Ctx& ctx) { return runSync(ctx, false); }

// Lets one run go at a time. A caller that finds one in progress waits for it and takes its
// result; otherwise it starts its own. With fresh set, a run that was already going at the time of
// the call is waited out but its result is not accepted.
std::optional<MailError> MailStore::runSync(const Ctx& ctx, bool fresh) {
    // Waits for run to end or ctx to end, whichever comes first; true when the run ended.
    auto waitFor = [&](const std::shared_ptr<Run>& run) {
        // The hook takes and frees mu before it notifies. Without that, the context could end
        // between a waiter's check of the condition and its sleep, and the wake-up would be lost.
        uint64_t hook = ctx->onDone([this] {
            { std::lock_guard g(mu); }
            syncEnded.notify_all();
        });
        std::unique_lock lk(mu);
        syncEnded.wait(lk, [&] { return run->done || ctx->done(); });
        bool done = run->done;
        // The hook locks mu itself, so mu is released before the hook is removed.
        lk.unlock();
        ctx->removeOnDone(hook);
        return done;
    };
    std::shared_ptr<Run> before;
    {
        std::lock_guard lk(mu);
        // Remembers the run in progress at the time of the call. A different run met later in the
        // loop copied the accounts after this point, so even a fresh caller may share its result.
        before = syncing;
    }
    for (;;) {
        std::unique_lock lk(mu);
        if (syncing) {
            auto run = syncing;
            // A run that began before the caller's change has an old account list: wait, then run again.
            bool again = fresh && run == before;
            lk.unlock();
            // Only this caller gives up when its context ends first; the run goes on for the
            // others.
            if (!waitFor(run)) return mailFail(ctx, MailError::fromContext(*ctx->err()), "", 0, "");
            if (!again) return run->err;
            continue;
        }
        // The run is published and the accounts are copied under one lock, so a change to the
        // accounts is either in this copy or comes after the run became visible.
        auto run = std::make_shared<Run>();
        syncing = run;
        auto list = accounts;
        lk.unlock();

        std::optional<MailError> first;
        for (const auto& a : list) {
            if (beforeAccountSync) beforeAccountSync(a);
            auto err = syncAccount(ctx, a);
            if (!err) continue;
            auto shown = mailFail(ctx, err, a.IMAPHost, a.IMAPPort, a.Password);
            {
                std::lock_guard g(mu);
                auto it =
                    std::find_if(accounts.begin(), accounts.end(), [&](const MailAccount& s) { return s.ID == a.ID; });
                // As with a sync result, the error is kept only for an account that is still there
                // with the same sign-in. The box may not exist yet if no sync has succeeded.
                if (it != accounts.end() && sameServer(*it, a)) {
                    auto& box = boxes[a.ID];
                    if (!box) box = std::make_shared<MailBox>();
                    box->LastError = shown->text;
                }
            }
            // The caller gets the first failure with the account's name in front; each later one
            // is left in its own box's LastError, and the remaining accounts are still synced.
            if (!first) first = MailError::user(a.Name + ": " + shown->text, *shown);
        }
        lk.lock();
        // The cache is written before done is set, so whoever waited for this run returns after
        // the write. err is set before done and not changed again, which lets waiters read it
        // without the lock.
        writeCacheLocked();
        syncing.reset();
        run->err = first;
        run->done = true;
        lk.unlock();
        syncEnded.notify_all();
        return first;
    }
}

// Asks for a fresh run, so accounts changed just before the call are covered even if an older run
// is still going. The 180 seconds span all accounts together, waiting included.
void MailStore::SyncSoon() {
    // Without a thread for it this sync is skipped; the next one (the Mail page, the briefing) runs.
    (void)tasks.start([this] {
        auto [ctx, cancel] = Context::withTimeout(life, 180s);
        (void)runSync(ctx, true);
        cancel();
    });
}

std::vector<MailMessage> MailStore::List(bool unreadOnly, int limit) const {
    std::vector<MailMessage> out;
    {
        std::lock_guard lk(mu);
        // Goes by the accounts rather than the boxes, so a box without an account is not listed.
        for (const auto& a : accounts) {
            auto it = boxes.find(a.ID);
            if (it == boxes.end()) continue;
            for (const auto& m : it->second->Messages)
                if (!unreadOnly || !m.Seen) out.push_back(m);
        }
    }
    // Messages were gathered account by account, so they are sorted together before the cut. A
    // limit of 0 or less means no cut.
    mailSort(out);
    if (limit > 0 && size_t(limit) < out.size()) out.resize(size_t(limit));
    return out;
}

// Best effort: a failed connection or search gives an empty list, and Search still has its cached
// hits.
std::vector<MailMessage> MailStore::searchServer(const Ctx& ctx, const MailAccount& a,
                                                 const std::vector<std::string>& words, size_t limit,
                                                 uint32_t cachedValidity,
                                                 const std::map<uint32_t, MailMessage>& index) {
    auto c = imapOpen(ctx, 60s, a);
    if (!c) return {};
    ImapConn& conn = **c;
    auto inbox = conn.inbox(true);
    if (!inbox) return {};
    auto uids = conn.search(words);
    if (!uids || uids->empty()) return {};
    // Later messages get higher UIDs, so sorting downwards before the cut keeps the newest hits:
    // of 500 with a limit of 20, the 20 highest.
    std::sort(uids->begin(), uids->end(), std::greater<>());
    if (uids->size() > limit) uids->resize(limit);
    std::vector<MailMessage> out;
    std::vector<uint32_t> gather;
    for (uint32_t uid : *uids) {
        auto it = index.find(uid);
        // A cached message may stand in for a UID only under the same UIDVALIDITY; otherwise the
        // number names another message and its summary is fetched.
        if (it != index.end() && cachedValidity == inbox->uidValidity)
            out.push_back(it->second);
        else
            gather.push_back(uid);
    }
    if (!gather.empty()) {
        auto got = conn.summaries(a.ID, gather);  // what came before a failure is still used
        for (uint32_t uid : gather)
            if (auto s = got.messages.find(uid); s != got.messages.end()) out.push_back(s->second);
    }
    conn.close();
    return out;
}

// Looks through the cache under the lock, then asks each server without it, using the copies made
// in Known. Server hits already found in the cache are dropped by key.
std::vector<MailMessage> MailStore::Search(const Ctx& ctx, std::string_view query, int limit) {
    auto words = searchWords(query);
    if (words.empty()) return {};
    struct Known {
        MailAccount account;
        uint32_t validity = 0;
        std::map<uint32_t, MailMessage> index;
    };
    std::vector<Known> list;
    std::vector<MailMessage> out;
    std::set<std::string> seen;
    {
        std::lock_guard lk(mu);
        for (const auto& a : accounts) {
            Known k{a, 0, {}};
            if (auto it = boxes.find(a.ID); it != boxes.end()) {
                const MailBox& b = *it->second;
                k.validity = b.UIDValidity;
                for (size_t i = 0; i < b.Messages.size(); i++) {
                    k.index.emplace(b.Messages[i].UID, b.Messages[i]);
                    // The match is tested before the insert, so a cached message that did not
                    // match stays out of seen and can still be added when the server finds it.
                    if (i < b.hay.size() && mailMatches(b.hay[i], words) && seen.insert(key(b.Messages[i])).second)
                        out.push_back(b.Messages[i]);
                }
            }
            list.push_back(std::move(k));
        }
    }
    size_t lim = limit > 0 ? size_t(limit) : 20;
    for (const auto& k : list) {
        // A context that has ended stops further servers; the hits found so far are still
        // returned.
        if (ctx->done()) break;
        for (auto& m : searchServer(ctx, k.account, words, lim, k.validity, k.index))
            if (seen.insert(key(m)).second) out.push_back(std::move(m));
    }
    mailSort(out);
    if (out.size() > lim) out.resize(lim);
    return out;
}

MailStore::ReadResult MailStore::Read(const Ctx& ctx, std::string_view akey, uint32_t uid, int limit) {
    auto acct = account(akey);
    if (!acct) return {{}, {}, acct.error()};
    auto fail = [&](const MailError& e) -> ReadResult {
        return {{}, {}, mailFail(ctx, e, acct->IMAPHost, acct->IMAPPort, acct->Password)};
    };
    auto c = openChecked(ctx, *acct, true, 60s);
    if (!c) return fail(c.error());
    ImapConn& conn = **c;
    // PEEK keeps the server from marking the message as read. The range must match kReadBytes.
    auto got = conn.fetch(true, std::to_string(uid), "(UID FLAGS INTERNALDATE BODY.PEEK[]<0.2097152>)");
    if (!got) return fail(got.error());
    // A server may send FETCH data nobody asked for, such as a flag change, so the entry must have
    // this UID and a body.
    auto e = std::find_if(got->begin(), got->end(), [&](const ImapMsg& m) { return m.uid == uid && !m.full.empty(); });
    if (e == got->end()) return {{}, {}, mailGone()};
    // The body is a view into e->full, so got must live until the parts have been walked.
    auto split = mailSplit(e->full);
    MailMessage msg = mailEnvelope(acct->ID, uid, split.header, e->internal);
    applyFlags(msg, *e);
    MailParts parts;
    mailWalk(split.header, split.body, 0, parts);
    std::string plain = parts.text();
    msg.Snippet = mailSnippet(plain);
    const std::string note = "\n… " + L("(the rest of the message was left out)", "(ตัดส่วนที่เหลือของอีเมลออก)");
    std::string text;
    // The limit counts characters, not bytes, so Thai text is not cut inside a character.
    if (limit > 0 && runeCount(plain) > size_t(limit))
        text = cutRunes(plain, size_t(limit)) + note;
    else if (e->full.size() >= kReadBytes)
        text = plain + note;
    else
        text = std::move(plain);
    // Added after the cut, so the attachment names survive a small limit.
    if (!parts.names.empty())
        text = std::string(trimSpace(text + "\n\n" + L("Attachments", "ไฟล์แนบ") + ": " + join(parts.names, ", ")));
    conn.close();
    return {std::move(msg), std::move(text), std::nullopt};
}

// Changes the server first and the cache only after every batch was accepted. A failure in a later
// batch returns with the cache untouched, and the next sync brings in what the server did keep.
std::optional<MailError> MailStore::SetSeen(const Ctx& ctx, std::string_view akey, const std::vector<uint32_t>& uids,
                                            bool seen) {
    auto acct = account(akey);
    if (!acct) return acct.error();
    if (uids.empty()) return std::nullopt;
    auto fail = [&](const MailError& e) { return mailFail(ctx, e, acct->IMAPHost, acct->IMAPPort, acct->Password); };
    bool keepsSeen = true;
    auto c = openChecked(ctx, *acct, false, 60s, &keepsSeen);
    if (!c) return fail(c.error());
    // Such a server answers OK to the STORE and keeps nothing; the cache would claim the mark until
    // the next sync took it back.
    if (!keepsSeen)
        return MailError::user(L("The mail server does not allow marking mail as read or unread in this inbox.",
                                 "เซิร์ฟเวอร์อีเมลไม่อนุญาตให้ทำเครื่องหมายว่าอ่านแล้วหรือยังไม่อ่านในกล่องจดหมายนี้"));
    ImapConn& conn = **c;
    for (size_t i = 0; i < uids.size(); i += kSeenBatch) {
        std::vector<uint32_t> batch(uids.begin() + long(i), uids.begin() + long(std::min(uids.size(), i + kSeenBatch)));
        // Adds or removes only \Seen and leaves the other flags alone; SILENT asks the server not
        // to send the new flags back.
        auto r =
            conn.run({"UID STORE " + imapSet(batch) + (seen ? " +FLAGS.SILENT (\\Seen)" : " -FLAGS.SILENT (\\Seen)")});
        if (!r) return fail(r.error());
    }
    {
        std::lock_guard lk(mu);
        // Looked up again, since the lock was free during the network work and the box may be gone
        // or replaced.
        if (auto it = boxes.find(acct->ID); it != boxes.end()) {
            std::set<uint32_t> want(uids.begin(), uids.end());
            for (auto& m : it->second->Messages)
                if (want.count(m.UID)) m.Seen = seen;
            writeCacheLocked();
        }
    }
    conn.close();
    return std::nullopt;
}

}  // namespace tess
