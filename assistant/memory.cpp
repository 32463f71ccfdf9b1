/*
 * Keeps a list of short facts about the user in memory, oldest first, and mirrors it to one JSON
 * file. One mutex covers the list and its cleared flag; the helpers ending in Locked expect the
 * caller to hold it. A change edits the list first and then writes the whole of it, and the calls
 * that return a text put the old list back when the write fails. Model-learned facts take the same
 * path as typed ones, and the stored facts come back out as a prompt block.
 */
#include "assistant/memory.h"

#include <algorithm>
#include <utility>

#include "shell/lenient.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/unicode.h"
#include "shell/utf8.h"

namespace tess {

// Learn depends on this reply format: it reads the "items" key and looks at no more than two
// entries, so change both together.
const std::string_view kLearnerSystem =
    "You maintain long-term memory about one user of an assistant app. Read the user's message and extract "
    "only LASTING facts about\n"
    "the user or STANDING preferences: who they are (name, role, company, line of business), people they work "
    "with and their roles,\n"
    "how they want answers (language, length, format), recurring instructions (\"always\xE2\x80\xA6\", "
    "\"never\xE2\x80\xA6\", \"from now on\xE2\x80\xA6\").\n"
    "Ignore the one-off request itself, questions, and anything about today only. Most messages contain "
    "nothing to remember.\n"
    "Reply with JSON only: {\"items\": [\"<one short sentence in the user's language>\", \xE2\x80\xA6]} "
    "\xE2\x80\x94 zero to two items.";

Json toJson(const MemoryItem& m) {
    Json j = Json::object();
    j["id"] = m.ID;
    j["text"] = m.Text;
    j["date"] = formatRFC3339(m.Date);
    j["learned"] = m.Learned;
    return j;
}

void readJson(JsonReader& r, MemoryItem& m) {
    r.str("id", m.ID).str("text", m.Text).boolean("learned", m.Learned);
    // A missing or null date leaves the default; a date that is not a string or does not parse is
    // reported as a mismatch.
    if (const Json* d = r.get("date"); d && !d->is_null()) {
        auto t = d->is_string() ? parseRFC3339(d->get_ref<const std::string&>()) : std::nullopt;
        if (t)
            m.Date = *t;
        else
            r.mismatch();
    }
}

// For example, "Likes tea!" and "likes  TEA" both give "likestea".
std::string memoryKey(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = decodeRune(text, i);
        if (isSpaceRune(c) || isPunctRune(c)) continue;
        appendRune(out, lowerRune(c));
    }
    return out;
}

Memory::Memory(std::string file) : file_(std::move(file)) {
    Json j;
    if (!loadStoreFile(file_, j, StoreTop::Array, StoreFile::Plain, guard_)) return;
    for (const auto& e : j) {
        if (!e.is_object()) continue;
        MemoryItem m;
        JsonReader r(e);
        readJson(r, m);
        items_.push_back(std::move(m));
    }
}

Status Memory::saveLocked() {
    // Checked before anything is written, so a load problem held by the guard leaves the file as
    // it is.
    if (auto kept = guard_.check(); !kept) return kept;
    Json arr = Json::array();
    for (const auto& m : items_) arr.push_back(toJson(m));
    // Clear leaves null in the file, while removing the last fact one by one leaves an empty
    // array, unless the list was cleared and nothing added since.
    return saveJSON(file_, cleared_ && items_.empty() ? Json(nullptr) : arr);
}

namespace {

std::string forgetNotSavedText(const StoreGuard& guard) {
    return guard.failedText(L("This could not be forgotten on this computer.", "ลบข้อมูลที่จำไว้ออกจากเครื่องนี้ไม่ได้"));
}

}  // namespace

bool Memory::addLocked(std::string_view text, bool learned) {
    std::string t(trimSpace(text));
    size_t n = runeCount(t);
    if (n < kMemoryMinChars || n > kMemoryMaxChars) return false;
    std::string key = memoryKey(t);
    // Runs before the erase below, so a refused text changes nothing. With "Likes tea with milk"
    // stored, "likes tea" is refused because its key lies inside the stored one.
    for (const auto& m : items_)
        if (memoryKey(m.Text).find(key) != std::string::npos) return false;
    // The other direction: a fuller fact replaces every stored one it contains, so "Likes tea with
    // milk" removes "Likes tea".
    std::erase_if(items_, [&](const MemoryItem& m) { return key.find(memoryKey(m.Text)) != std::string::npos; });
    items_.push_back(MemoryItem{newID(), t, Timestamp::now(), learned});
    // At 151 facts this drops the first, which is the oldest. The size test keeps the iterator
    // from going before the start.
    if (items_.size() > kMemoryMaxFacts) items_.erase(items_.begin(), items_.end() - kMemoryMaxFacts);
    cleared_ = false;
    return true;
}

bool Memory::Add(std::string_view text, bool learned) {
    std::lock_guard lk(mu_);
    if (!addLocked(text, learned)) return false;
    // Kept in memory when the disk refuses; the next change writes the whole list again.
    (void)saveLocked();
    return true;
}

std::string Memory::Remember(std::string_view text) {
    std::string refused = L("That is already remembered (or too short).", "มีข้อมูลนี้อยู่แล้ว (หรือสั้นเกินไป)");
    std::string notSaved =
        guard_.failedText(L("This could not be remembered on this computer.", "บันทึกข้อมูลนี้ลงในเครื่องนี้ไม่ได้"));
    std::lock_guard lk(mu_);
    // A full copy, because one add can also drop covered facts and the oldest one.
    auto before = items_;
    bool wasCleared = cleared_;
    if (!addLocked(text, false)) return refused;
    if (!saveLocked()) {
        items_ = std::move(before);
        cleared_ = wasCleared;
        return notSaved;
    }
    return "";
}

// An unknown id still writes the file and counts as success.
std::string Memory::Remove(const std::string& id) {
    std::string notSaved = forgetNotSavedText(guard_);
    std::lock_guard lk(mu_);
    auto before = items_;
    std::erase_if(items_, [&](const MemoryItem& m) { return m.ID == id; });
    // A fact the file still holds would be back after a restart: it stays shown.
    if (!saveLocked()) {
        items_ = std::move(before);
        return notSaved;
    }
    return "";
}

std::string Memory::Clear() {
    std::string notSaved = forgetNotSavedText(guard_);
    std::lock_guard lk(mu_);
    auto before = items_;
    // Set before the save, which reads it to choose null; the old value is kept for the undo.
    bool wasCleared = std::exchange(cleared_, true);
    items_.clear();
    if (!saveLocked()) {
        items_ = std::move(before);
        cleared_ = wasCleared;
        return notSaved;
    }
    return "";
}

std::vector<MemoryItem> Memory::List() const {
    std::lock_guard lk(mu_);
    return {items_.rbegin(), items_.rend()};
}

std::string Memory::Context() const {
    std::lock_guard lk(mu_);
    if (items_.empty()) return "";
    std::string out = "What you already know about the user (use it; do not repeat it back unless asked):\n";
    size_t total = 0;
    bool first = true;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        total += runeCount(it->Text);
        // Counts fact text only, not the heading or dashes. With 300-character facts, five fit
        // (1500) and the sixth reaches 1800 and stops the loop; older, shorter facts are not
        // tried.
        if (total >= kMemoryContextChars) break;
        if (!first) out += '\n';
        out += "- " + it->Text;
        first = false;
    }
    return out;
}

// The lock is not held during the model call; Add takes it for each fact, so other calls need not
// wait for the model.
void Memory::Learn(const Ctx& ctx, std::string_view message, const Engine& engine) {
    std::string msg(trimSpace(message));
    if (runeCount(msg) < 12) return;
    msg = cutRunes(msg, 1500);
    Reply r = engine.Complete(ctx, std::string(kLearnerSystem), "User's message:\n" + msg);
    if (!r.ok()) return;
    auto obj = parseObject(r.text);
    if (!obj || !obj->is_object()) return;
    const Json* items = jsonField(*obj, "items");
    if (!items || !items->is_array()) return;
    size_t seen = 0;
    for (const auto& e : *items) {
        // Counts entries of any type, so one that is not a string still uses up a place.
        if (seen++ == 2) break;
        if (e.is_string()) Add(e.get_ref<const std::string&>(), true);
    }
}

std::unique_ptr<Memory> newMemory() { return std::make_unique<Memory>(joinPath(dataDir(), "memory.json")); }

}  // namespace tess
