// The chat store: the chats in memory and on disk, their listing and search, and the cached view
// the window polls.
#include "assistant/chats.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "assistant/agent.h"
#include "assistant/chats_file.h"
#include "assistant/ollama.h"
#include "assistant/stores.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

namespace {

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0;
    auto flush = [&] {
        if (runeCount(cur) >= 2) out.push_back(cur);
        cur.clear();
    };
    while (i < s.size()) {
        size_t at = i;
        char32_t c = decodeRune(s, i);
        if (isSpaceRune(c))
            flush();
        else
            cur.append(s.substr(at, i - at));
    }
    flush();
    return out;
}

std::string excerptDate(const Timestamp& t) {
    CivilTime c = civil(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %.*s %04d %02d:%02d", c.day, int(monthAbbrev(c.month).size()),
                  monthAbbrev(c.month).data(), c.year, c.hour, c.minute);
    return buf;
}

}  // namespace

// ---- the store ----

ChatStore::ChatStore(AppStores* app, std::string file)
    : engineMaker(makeEngine),
      agentRunner([](Agent& a, const Ctx& ctx, const std::string& q, const std::vector<Turn>& earlier,
                     const OnText& onAnswer) { return a.Run(ctx, q, earlier, onAnswer); }),
      app_(app),
      file_(std::move(file)) {
    feedbackFile_ = joinPath(pathFolder(file_), "feedback.jsonl");
    std::tie(life_, endLife_) = Context::withCancel(Context::background());
    // A large file is read on a task of its own, so the program serves its first request meanwhile;
    // every operation on the chats waits for it, so none answers from (or saves) an empty list.
    // The file is opened here: what is read is the file as it was when the store was made.
    removeLeftoverTemps(file_);
    int err = 0;
    int fd = openStoreFile(file_, err);
    // There but not a file it can read: set aside (or kept), as load does with one that does not read whole.
    if (fd < 0) guard_.readFailed(file_, err);
    // Nothing to read is no reason for a thread: at start a new thread waits while libcurl loads.
    if (fd < 0 || !spawn([this, fd] { load(fd); })) load(fd);
}

void ChatStore::load(int fd) {
    std::vector<std::shared_ptr<Entry>> loaded;
    std::weak_ptr<const std::string_view> file;
    size_t bytes = 0;
    std::optional<std::vector<LoadedChat>> got;
    if (fd < 0) got.emplace();
    // A read that fails for a passing reason (memory ran out included) is tried again on the file
    // opened anew.
    int err = fd < 0 ? 0 : tryPassing([&] {
        int e = 0;
        if (fd < 0) fd = openRegularFile(file_, e);
        if (fd < 0) return e;
        try {
            fsys::Info st;
            bytes = fsys::fstat(fd, st) == 0 && st.size > 0 ? size_t(st.size) : 0;
            got = readChatsFile(std::exchange(fd, -1), e);
        } catch (...) {
            got.reset();
            e = ENOMEM;
        }
        return e;
    });
    // A file that does not read whole is set aside (or kept) before the first save could replace it.
    if (!got) {
        if (err)
            guard_.readFailed(file_, err);
        else
            guard_.setAside(file_);
        got.emplace();
        bytes = 0;
    }
    try {
        for (auto& c : *got) {
            auto entry = std::make_shared<Entry>();
            entry->chat = std::move(c.chat);
            // The file's own bytes of an unchanged chat are what the next save writes for it.
            if (c.piece && file.expired()) file = c.piece;
            entry->piece = std::move(c.piece);
            loaded.push_back(std::move(entry));
        }
    } catch (...) {
        // Out of memory: the store starts empty, but the file it could not hold is kept, not
        // replaced by the next save; the waiters must go on.
        loaded.clear();
        file.reset();
        guard_.keep(file_);
    }
    {
        std::lock_guard lk(mu_);
        chats_ = std::move(loaded);
        loadedFile_ = file;
        loadedBytes_ = bytes;
        loaded_ = true;
    }
    loadedCv_.notify_all();
}

size_t ChatStore::loadedBytesHeld() const {
    auto lk = lockLoaded();
    return loadedFile_.expired() ? 0 : loadedBytes_;
}

void ChatStore::releaseFileLocked() {
    auto file = loadedFile_.lock();
    if (!file) return;
    size_t held = 0;
    for (const auto& e : chats_)
        if (e->piece && sameBuffer(e->piece, file)) held += e->piece->size();
    // Deleted, dropped and changed chats no longer need their bytes; past half the file is waste.
    if (held * 2 >= loadedBytes_) return;
    for (auto& e : chats_)
        if (e->piece && sameBuffer(e->piece, file)) e->piece = ownedPiece(std::string(*e->piece));
    loadedFile_.reset();
}

std::unique_lock<std::mutex> ChatStore::lockLoaded() const {
    std::unique_lock lk(mu_);
    loadedCv_.wait(lk, [&] { return loaded_; });
    return lk;
}

ChatStore::~ChatStore() {
    std::vector<CancelFn> cancels;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, c] : running_) cancels.push_back(c);
    }
    for (auto& c : cancels) c();
    endLife_();
    tasks_.wait();
}

bool ChatStore::spawn(std::function<void()> fn) { return tasks_.start(std::move(fn)); }

ChatStore::Entry* ChatStore::findLocked(const std::string& id) const {
    for (const auto& e : chats_)
        if (e->chat.ID == id) return e.get();
    return nullptr;
}

void ChatStore::bumpLocked(const std::string& id) {
    rev_[id]++;
    // The view carries the revision.
    if (Entry* e = findLocked(id)) {
        e->gen++;
        e->reply.reset();
    }
}

void ChatStore::changedLocked(Entry& e, size_t turn) {
    e.piece.reset();
    e.gen++;
    e.reply.reset();
    if (turn < e.turnPieces.size()) {
        e.turnPieces[turn].json.reset();
        e.turnPieces[turn].gen++;
    }
}

ChatStore::Snapshot ChatStore::saveLocked() {
    std::stable_sort(chats_.begin(), chats_.end(),
                     [](const auto& a, const auto& b) { return a->chat.UpdatedAt > b->chat.UpdatedAt; });
    if (chats_.size() > kMaxChats) chats_.resize(kMaxChats);
    releaseFileLocked();
    Snapshot s;
    s.seq = ++saveSeq_;
    s.pieces.reserve(chats_.size());
    for (auto& e : chats_) {
        // Only a chat that changed is encoded again; the file is the join of the pieces.
        if (!e->piece) {
            auto text = encodeJSONIndent(toJson(e->chat));
            e->piece = ownedPiece(" " + replaceAll(text, "\n", "\n "));
        }
        s.pieces.push_back(e->piece);
    }
    return s;
}

Status ChatStore::write(Snapshot s) {
    // Outside the store's lock: streaming edits and polls need not wait for the disk.
    std::lock_guard lk(saveMu_);
    if (s.seq <= written_) return lastWrite_;  // a newer snapshot went first and holds this one's changes
    written_ = s.seq;
    // Written piece by piece: a large store is not joined into one more copy of itself first.
    std::vector<std::string_view> parts;
    if (s.pieces.empty()) {
        parts.push_back("[]");
    } else {
        parts.reserve(2 * s.pieces.size() + 1);
        for (size_t i = 0; i < s.pieces.size(); i++) {
            parts.push_back(i ? ",\n" : "[\n");
            parts.push_back(*s.pieces[i]);
        }
        parts.push_back("\n]");
    }
    // A failed write is kept here; the next save writes the whole list again. A file the load kept
    // is never replaced.
    lastWrite_ = guard_.check();
    if (lastWrite_) lastWrite_ = writeFileAtomic(file_, parts, 0600);
    return lastWrite_;
}

void ChatStore::Save() {
    Snapshot s;
    {
        auto lk = lockLoaded();
        s = saveLocked();
    }
    write(std::move(s));
}

std::vector<ChatSummary> ChatStore::List(std::string_view q) const {
    std::string query = lowerSimple(trimSpace(q));
    auto lk = lockLoaded();
    std::vector<Entry*> order;
    order.reserve(chats_.size());
    for (const auto& e : chats_) order.push_back(e.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->chat.UpdatedAt > b->chat.UpdatedAt; });
    std::vector<ChatSummary> out;
    for (const Entry* e : order) {
        const Chat& c = e->chat;
        if (c.Turns.empty()) continue;
        if (!query.empty()) {
            bool hit = lowerSimple(c.Title).find(query) != std::string::npos;
            for (size_t i = 0; !hit && i < c.Turns.size(); i++)
                hit = lowerSimple(c.Turns[i].Question).find(query) != std::string::npos ||
                      lowerSimple(c.Turns[i].Answer).find(query) != std::string::npos;
            if (!hit) continue;
        }
        out.push_back({c.ID, c.Title, c.UpdatedAt, int64_t(c.Turns.size()), running_.count(c.ID) > 0});
    }
    return out;
}

std::optional<ChatView> ChatStore::Get(const std::string& id) const {
    auto lk = lockLoaded();
    const Entry* e = findLocked(id);
    if (!e) return std::nullopt;
    ChatView v;
    v.chat = e->chat;
    v.Running = running_.count(id) > 0;
    auto r = rev_.find(id);
    v.Rev = r == rev_.end() ? 0 : r->second;
    return v;
}

std::shared_ptr<const std::string> ChatStore::viewReply(const std::string& id) {
    // What is stale is copied under the lock and encoded outside it, so streaming edits never wait
    // for a long chat's encoding.
    struct Stale {
        size_t index;
        uint64_t gen;
        Turn turn;
        std::shared_ptr<const std::string> json;
    };
    std::shared_ptr<Entry> entry;
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::vector<Stale> stale;
    Json head = Json::object();
    bool running = false;
    int64_t rev = 0;
    uint64_t gen = 0;
    {
        auto lk = lockLoaded();
        for (const auto& e : chats_)
            if (e->chat.ID == id) {
                entry = e;
                break;
            }
        if (!entry) return nullptr;
        Entry& e = *entry;
        if (e.reply && e.replyGen == e.gen) return e.reply;
        gen = e.gen;
        const Chat& c = e.chat;
        e.turnPieces.resize(c.Turns.size());
        pieces.resize(c.Turns.size());
        for (size_t i = 0; i < c.Turns.size(); i++) {
            if (e.turnPieces[i].json)
                pieces[i] = e.turnPieces[i].json;
            else
                stale.push_back({i, e.turnPieces[i].gen, c.Turns[i], nullptr});
        }
        head["id"] = c.ID;
        head["title"] = c.Title;
        head["created_at"] = formatRFC3339(c.CreatedAt);
        head["updated_at"] = formatRFC3339(c.UpdatedAt);
        running = running_.count(id) > 0;
        auto r = rev_.find(id);
        rev = r == rev_.end() ? 0 : r->second;
    }
    for (auto& s : stale) {
        s.json = std::make_shared<const std::string>(encodeJSON(toJson(s.turn)));
        pieces[s.index] = s.json;
    }
    // The same bytes as encoding {"ok":true,"chat":toJson(view)}: the head's fields, the turns,
    // then "running" and "rev".
    std::string h = encodeJSON(head);
    std::string tail =
        ",\"running\":" + std::string(running ? "true" : "false") + ",\"rev\":" + std::to_string(rev) + "}}\n";
    size_t n = 20 + h.size() + tail.size() + 10;
    for (const auto& p : pieces) n += p->size() + 1;
    std::string out;
    out.reserve(n);
    out += "{\"ok\":true,\"chat\":";
    out.append(h, 0, h.size() - 1);  // without its closing brace
    out += ",\"turns\":[";
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i) out += ',';
        out += *pieces[i];
    }
    out += ']';
    out += tail;
    auto reply = std::make_shared<const std::string>(std::move(out));
    {
        std::lock_guard lk(mu_);
        Entry& e = *entry;
        // A piece is kept only if its turn did not change meanwhile; the answer only if nothing did.
        for (auto& s : stale)
            if (s.index < e.turnPieces.size() && e.turnPieces[s.index].gen == s.gen)
                e.turnPieces[s.index].json = s.json;
        if (e.gen == gen) {
            e.reply = reply;
            e.replyGen = gen;
        }
    }
    return reply;
}

std::vector<std::string> ChatStore::SearchTurns(std::string_view q, size_t limit) const {
    std::string query = lowerSimple(trimSpace(q));
    auto ws = words(query);
    std::vector<std::string> out;
    if (limit == 0) return out;
    auto lk = lockLoaded();
    for (const auto& e : chats_) {
        for (const auto& t : e->chat.Turns) {
            if (!t.Done || t.Answer.empty()) continue;
            std::string text = lowerSimple(t.Question) + " " + lowerSimple(t.Answer);
            bool hit = false;
            if (ws.empty())
                hit = text.find(query) != std::string::npos;
            else
                for (const auto& w : ws)
                    if (text.find(w) != std::string::npos) {
                        hit = true;
                        break;
                    }
            if (!hit) continue;
            out.push_back("[" + excerptDate(t.Date) + " · chat “" + cutRunes(e->chat.Title, 40) +
                          "”]\nUser: " + cutRunes(t.Question, 200) + "\nAssistant: " + cutRunes(t.Answer, 500));
            if (out.size() >= limit) return out;
        }
    }
    return out;
}

std::string ChatStore::Delete(const std::string& id) {
    std::string notSaved = L("The chat could not be deleted on this computer.", "ลบแชทออกจากเครื่องนี้ไม่ได้");
    Stop(id);
    Snapshot s;
    std::shared_ptr<Entry> gone;
    {
        auto lk = lockLoaded();
        auto it = std::find_if(chats_.begin(), chats_.end(), [&](const auto& e) { return e->chat.ID == id; });
        if (it != chats_.end()) {
            gone = *it;
            chats_.erase(it);
        }
        s = saveLocked();
    }
    if (write(std::move(s)) || !gone) return "";
    // The file still has the chat: it is shown again rather than coming back after a restart.
    auto lk = lockLoaded();
    if (!findLocked(id)) {
        chats_.push_back(std::move(gone));
        bumpLocked(id);
    }
    return guard_.failedText(std::move(notSaved));
}

std::string ChatStore::Rename(const std::string& id, std::string_view title) {
    std::string notSaved = L("The chat could not be renamed on this computer.", "เปลี่ยนชื่อแชทในเครื่องนี้ไม่ได้");
    std::string t(trimSpace(title));
    if (t.empty()) return "";
    Snapshot s;
    std::string old, given;
    {
        auto lk = lockLoaded();
        Entry* e = findLocked(id);
        if (!e) return "";
        given = cutRunes(t, kRenameChars);
        old = std::exchange(e->chat.Title, given);
        changedLocked(*e);
        bumpLocked(id);
        s = saveLocked();
    }
    if (write(std::move(s))) return "";
    auto lk = lockLoaded();
    // Back to the name the file has, unless another rename came meanwhile.
    if (Entry* e = findLocked(id); e && e->chat.Title == given) {
        e->chat.Title = old;
        changedLocked(*e);
        bumpLocked(id);
    }
    return guard_.failedText(std::move(notSaved));
}

void ChatStore::Stop(const std::string& id) {
    CancelFn cancel;
    {
        std::lock_guard lk(mu_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        cancel = it->second;
    }
    // The cancelled work calls finish, which takes the lock.
    cancel();
}

bool ChatStore::IsRunning(const std::string& id) const {
    std::lock_guard lk(mu_);
    return running_.count(id) > 0;
}

bool ChatStore::AnyRunning() const {
    std::lock_guard lk(mu_);
    return !running_.empty();
}

std::string ChatStore::Post(std::string_view title, std::string_view question, std::string_view answer) {
    Snapshot s;
    std::string id;
    {
        auto lk = lockLoaded();
        auto now = Timestamp::now();
        id = newID();
        auto e = std::make_shared<Entry>();
        e->chat.ID = id;
        e->chat.Title = cutRunes(title, kRenameChars);
        e->chat.CreatedAt = e->chat.UpdatedAt = now;
        Turn t;
        t.ID = newID();
        t.Question = std::string(question);
        t.Answer = std::string(answer);
        t.Done = true;
        t.Date = now;
        e->chat.Turns.push_back(std::move(t));
        chats_.push_back(std::move(e));
        bumpLocked(id);
        s = saveLocked();
    }
    write(std::move(s));
    return id;
}

std::shared_ptr<Handles> ChatStore::handlesFor(const std::string& id) {
    std::lock_guard lk(mu_);
    auto& h = handles_[id];
    if (!h) h = std::make_shared<Handles>();
    return h;
}

void ChatStore::edit(const std::string& chatID, const std::string& turnID, const std::function<void(Turn&)>& change) {
    auto lk = lockLoaded();
    Entry* e = findLocked(chatID);
    if (!e) return;
    for (size_t i = 0; i < e->chat.Turns.size(); i++) {
        Turn& t = e->chat.Turns[i];
        if (t.ID != turnID) continue;
        change(t);
        changedLocked(*e, i);
        bumpLocked(chatID);
    }
}

void ChatStore::finish(const std::string& chatID, const std::string& turnID) {
    Snapshot s;
    {
        auto lk = lockLoaded();
        if (Entry* e = findLocked(chatID)) {
            for (size_t i = 0; i < e->chat.Turns.size(); i++)
                if (e->chat.Turns[i].ID == turnID) {
                    e->chat.Turns[i].Done = true;
                    changedLocked(*e, i);
                }
            e->chat.UpdatedAt = Timestamp::now();
            changedLocked(*e);
        }
        s = saveLocked();
    }
    write(std::move(s));
    // Only once the turn is on disk does the chat stop running: whoever waits for IsRunning (a
    // routine, the idle quit) finds the file complete.
    std::lock_guard lk(mu_);
    running_.erase(chatID);
    bumpLocked(chatID);
}

void ChatStore::Rate(const std::string& chatID, const std::string& turnID, int value) {
    std::optional<Turn> rated;
    edit(chatID, turnID, [&](Turn& t) {
        t.Rating = t.Rating == value ? 0 : value;
        rated = t;
    });
    Save();
    if (rated && rated->Rating != 0) recordFeedback(*rated);
}

void ChatStore::recordFeedback(const Turn& t) {
    Json files = nullptr, steps = nullptr;
    for (const auto& f : t.Files) files.push_back(f.Name);
    for (const auto& s : t.Steps) steps.push_back(s.Text);
    // Keys in alphabetical order.
    Json j = Json::object();
    j["answer"] = cutRunes(t.Answer, 4000);
    j["date"] = formatRFC3339(Timestamp::now(), false);
    j["files"] = files;
    j["model"] = t.Model;
    j["question"] = cutRunes(t.Question, 2000);
    j["rating"] = t.Rating;
    j["steps"] = steps;
    std::string line = encodeJSON(j) + "\n";
    int fd = fsys::open(feedbackFile_, fsys::kWrite | fsys::kAppend | fsys::kCreate | fsys::kNoFollow | fsys::kNonBlock,
                        0600);
    if (fd < 0) return;
    // One write, so that two ratings at once never mix their lines.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = fsys::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    fsys::close(fd);
}

std::unique_ptr<ChatStore> newChatStore(AppStores* app) {
    return std::make_unique<ChatStore>(app, joinPath(dataDir(), "chats.json"));
}

}  // namespace tess
