#include "assistant/chats_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include <simdjson.h>

#include "assistant/pages.h"
#include "shell/fsys.h"
#include "shell/json.h"
#include "shell/jsonscan.h"
#include "shell/paths.h"

namespace tess {

namespace {

namespace od = simdjson::ondemand;

// ---- the layout of a file the store wrote ----

// Bytes that end a plain run inside a string of the store's writer.
struct Special {
    std::array<bool, 256> at{};
    Special() {
        for (int c = 0; c < 0x20; c++) at[size_t(c)] = true;
        for (unsigned char c : std::string_view("\"\\<>&\xE2")) at[c] = true;
    }
};
const Special kSpecial;

// Checks that a value is written exactly as the codec's indented writer writes it (one space per
// level, ": " after keys, integers only, the codec's escapes only), and finds where each element of
// the top-level array ends. Only a file laid out this way is read fast; any other goes to the codec.
class Layout {
public:
    struct Element {
        std::string_view bytes;
        bool exact = false;  // written byte for byte as the store would write it
    };
    explicit Layout(std::string_view s) : s_(s) {}

    // "[]" or "[\n " element (",\n " element)* "\n]" and nothing after. False for any other top level,
    // or for nesting deeper than the codec reads.
    bool split(std::vector<Element>& out) {
        size_t i = 0;
        if (!eat(i, '[')) return false;
        if (eat(i, ']')) return i == s_.size();
        for (;;) {
            if (!newline(i, 1)) return false;
            size_t start = i, j = i;
            bool exact = value(j, 1, 1);
            if (!exact) {
                j = start;
                if (!skip(j)) return false;
            }
            out.push_back({s_.substr(start, j - start), exact});
            i = j;
            if (eat(i, ',')) continue;
            return newline(i, 0) && eat(i, ']') && i == s_.size();
        }
    }

private:
    // The store's records nest five levels below the array; anything deeper is not its writing.
    static constexpr int exactDepthMax = 8;

    bool eat(size_t& i, char c) const {
        if (i >= s_.size() || s_[i] != c) return false;
        i++;
        return true;
    }
    bool newline(size_t& i, int level) const {
        if (!eat(i, '\n')) return false;
        for (int k = 0; k < level; k++)
            if (!eat(i, ' ')) return false;
        return i < s_.size() && s_[i] != ' ';
    }
    bool word(size_t& i, std::string_view w) const {
        if (s_.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    static bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

    bool string(size_t& i) const {
        const size_t n = s_.size();
        if (!eat(i, '"')) return false;
        for (;;) {
            while (i < n && !kSpecial.at[static_cast<unsigned char>(s_[i])]) i++;
            if (i >= n) return false;
            unsigned char c = static_cast<unsigned char>(s_[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c == 0xE2) {
                // U+2028 and U+2029 are always escaped.
                if (i + 2 < n && s_[i + 1] == '\x80' && (s_[i + 2] == '\xA8' || s_[i + 2] == '\xA9')) return false;
                i++;
                continue;
            }
            if (c != '\\' || i + 1 >= n) return false;
            char e = s_[i + 1];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
                continue;
            }
            if (e != 'u' || i + 6 > n) return false;
            std::string_view h = s_.substr(i + 2, 4);
            bool ok = h == "003c" || h == "003e" || h == "0026" || h == "2028" || h == "2029";
            if (!ok && h[0] == '0' && h[1] == '0' && (h[2] == '0' || h[2] == '1') && lowerHex(h[3])) {
                // Other control characters; the five with a short form use it.
                ok = !(h == "0008" || h == "0009" || h == "000a" || h == "000c" || h == "000d");
            }
            if (!ok) return false;
            i += 6;
        }
    }

    bool integer(size_t& i) const {
        const size_t n = s_.size();
        if (i < n && s_[i] == '-') {
            i++;
            if (i < n && s_[i] == '0') return false;
        }
        if (i >= n || s_[i] < '0' || s_[i] > '9') return false;
        if (s_[i] == '0') {
            i++;
        } else {
            while (i < n && s_[i] >= '0' && s_[i] <= '9') i++;
        }
        return i < n && s_[i] != '.' && s_[i] != 'e' && s_[i] != 'E' && !(s_[i] >= '0' && s_[i] <= '9');
    }

    bool value(size_t& i, int level, int depth) const {
        if (i >= s_.size() || depth > exactDepthMax) return false;
        char c = s_[i];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            i++;
            if (eat(i, close)) return true;
            for (;;) {
                if (!newline(i, level + 1)) return false;
                if (c == '{' && !(string(i) && word(i, ": "))) return false;
                if (!value(i, level + 1, depth + 1)) return false;
                if (eat(i, ',')) continue;
                return newline(i, level) && eat(i, close);
            }
        }
        if (c == '"') return string(i);
        if (c == 't') return word(i, "true");
        if (c == 'f') return word(i, "false");
        return integer(i);  // null is never written by the store
    }

    // Any value, its layout not looked at; false when it is cut off or nests too deep to decode.
    bool skip(size_t& i) const {
        const size_t n = s_.size();
        int depth = 1;  // the array around the element
        size_t start = i;
        for (; i < n; i++) {
            char c = s_[i];
            if (c == '"') {
                i = jsonStringEnd(s_, i);
            } else if (c == '[' || c == '{') {
                if (++depth > jsonMaxDepth) return false;
            } else if (c == ']' || c == '}') {
                if (depth == 1) return i > start;
                if (--depth == 1) {
                    i++;
                    return true;
                }
            } else if ((c == ',' || c == '\n') && depth == 1) {
                return i > start;
            }
        }
        return false;
    }

    std::string_view s_;
};

// ---- records through simdjson ----

// What the fast reader learned of one record besides its fields.
struct Reading {
    bool odd = false;   // something the codec's reader would take differently: read it with the codec
    bool exact = true;  // written again, the record gives the same keys in the same order
};

// Keys in the order seen, checked against the order the writer uses.
struct Keys {
    std::array<std::string_view, 16> seen{};
    size_t n = 0;
    uint32_t mask = 0;
    // k is the key's place in the record's own list; a key seen twice makes the record odd.
    void add(std::string_view key, int k, Reading& r) {
        if (k < 0 || (mask & (1u << k))) r.odd = true;
        if (k >= 0) mask |= 1u << k;
        if (n < seen.size())
            seen[n++] = key;
        else
            r.exact = false;
    }
    void expect(std::initializer_list<std::string_view> keys, Reading& r) const {
        if (keys.size() != n) {
            r.exact = false;
            return;
        }
        size_t i = 0;
        for (auto k : keys)
            if (seen[i++] != k) r.exact = false;
    }
};

int keyIndex(std::string_view key, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (auto n : names) {
        if (n == key) return i;
        i++;
    }
    return -1;
}

bool isType(od::value& v, od::json_type t) { return v.type().value() == t; }

void text(od::value v, std::string& out, Reading& r) {
    if (!isType(v, od::json_type::string)) {
        r.odd = true;
        return;
    }
    std::string_view s = v.get_string();
    out.assign(s.data(), s.size());
}

void flag(od::value v, bool& out, Reading& r) {
    if (!isType(v, od::json_type::boolean)) {
        r.odd = true;
        return;
    }
    out = v.get_bool();
}

void stamp(od::value v, Timestamp& out, Reading& r) {
    if (!isType(v, od::json_type::string)) {
        r.odd = true;
        return;
    }
    std::string_view s = v.get_string();
    auto t = parseRFC3339(s);
    if (!t) {
        r.odd = true;
        return;
    }
    out = *t;
    // Written again in this machine's time zone; another offset or fraction is not the same bytes.
    if (formatRFC3339(out) != s) r.exact = false;
}

template <class T, class F>
void list(od::value v, std::vector<T>& out, Reading& r, F fill) {
    if (!isType(v, od::json_type::array)) {
        r.odd = true;
        return;
    }
    out.clear();
    for (od::value e : v.get_array()) {
        if (!isType(e, od::json_type::object)) {
            r.odd = true;
            return;
        }
        out.emplace_back();
        fill(od::object(e.get_object()), out.back(), r);
        if (r.odd) return;
    }
}

void step(od::object o, Step& s, Reading& r) {
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, {"icon", "text"});
        k.add(key, i, r);
        if (i == 0) text(f.value(), s.Icon, r);
        if (i == 1) text(f.value(), s.Text, r);
    }
    k.expect({"icon", "text"}, r);
}

void source(od::object o, Source& s, Reading& r) {
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, {"title", "url", "text"});
        k.add(key, i, r);
        if (i == 0) text(f.value(), s.Title, r);
        if (i == 1) text(f.value(), s.URL, r);
        if (i == 2) text(f.value(), s.Text, r);
    }
    if (s.URL.empty() && s.Text.empty())
        k.expect({"title"}, r);
    else if (s.Text.empty())
        k.expect({"title", "url"}, r);
    else if (s.URL.empty())
        k.expect({"title", "text"}, r);
    else
        k.expect({"title", "url", "text"}, r);
}

void madeFile(od::object o, MadeFile& m, Reading& r) {
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, {"path", "name"});
        k.add(key, i, r);
        if (i == 0) text(f.value(), m.Path, r);
        if (i == 1) text(f.value(), m.Name, r);
    }
    k.expect({"path", "name"}, r);
}

void draft(od::object o, MailDraft& d, Reading& r) {
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, {"account", "to", "subject", "body", "sent"});
        k.add(key, i, r);
        if (i == 0) text(f.value(), d.Account, r);
        if (i == 1) text(f.value(), d.To, r);
        if (i == 2) text(f.value(), d.Subject, r);
        if (i == 3) text(f.value(), d.Body, r);
        if (i == 4) flag(f.value(), d.Sent, r);
    }
    k.expect({"account", "to", "subject", "body", "sent"}, r);
}

void rating(od::value v, int& out, Reading& r) {
    if (!isType(v, od::json_type::number)) {
        r.odd = true;
        return;
    }
    std::string_view tok = v.raw_json_token();
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t'))
        tok.remove_suffix(1);
    // The three ratings as plain integers; the codec's reader decides about anything else.
    if (tok == "0" || tok == "1" || tok == "-1")
        out = tok == "0" ? 0 : tok == "1" ? 1 : -1;
    else
        r.odd = true;
}

void turn(od::object o, Turn& t, Reading& r) {
    const std::initializer_list<std::string_view> names = {"id",     "question", "answer",   "steps", "sources",
                                                           "files",  "drafts",   "attached", "error", "done",
                                                           "rating", "date",     "model"};
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, names);
        k.add(key, i, r);
        od::value v = f.value();
        switch (i) {
        case 0: text(v, t.ID, r); break;
        case 1: text(v, t.Question, r); break;
        case 2: text(v, t.Answer, r); break;
        case 3: list(v, t.Steps, r, step); break;
        case 4: list(v, t.Sources, r, source); break;
        case 5: list(v, t.Files, r, madeFile); break;
        case 6: list(v, t.Drafts, r, draft); break;
        case 7:
            if (!isType(v, od::json_type::array)) {
                r.odd = true;
                break;
            }
            t.Attached.clear();
            for (od::value e : v.get_array()) {
                t.Attached.emplace_back();
                text(e, t.Attached.back(), r);
            }
            break;
        case 8: text(v, t.Error, r); break;
        case 9:
            flag(v, t.Done, r);
            // A turn cut off by the end of the program is saved done.
            if (!t.Done) r.exact = false;
            break;
        case 10: rating(v, t.Rating, r); break;
        case 11: stamp(v, t.Date, r); break;
        case 12: text(v, t.Model, r); break;
        default: break;
        }
        if (r.odd) return;
    }
    std::array<std::string_view, 13> want{};
    size_t n = 0;
    for (std::string_view key : names) {
        if ((key == "drafts" && t.Drafts.empty()) || (key == "error" && t.Error.empty()) ||
            (key == "model" && t.Model.empty()))
            continue;
        want[n++] = key;
    }
    if (k.n != n) {
        r.exact = false;
    } else {
        for (size_t i = 0; i < n; i++)
            if (k.seen[i] != want[i]) r.exact = false;
    }
}

void chat(od::object o, Chat& c, Reading& r) {
    Keys k;
    for (od::field f : o) {
        std::string_view key = f.unescaped_key();
        int i = keyIndex(key, {"id", "title", "created_at", "updated_at", "turns"});
        k.add(key, i, r);
        od::value v = f.value();
        switch (i) {
        case 0: text(v, c.ID, r); break;
        case 1: text(v, c.Title, r); break;
        case 2: stamp(v, c.CreatedAt, r); break;
        case 3: stamp(v, c.UpdatedAt, r); break;
        case 4: list(v, c.Turns, r, turn); break;
        default: break;
        }
        if (r.odd) return;
    }
    k.expect({"id", "title", "created_at", "updated_at", "turns"}, r);
}

// One chat through the codec, as the store always read them.
std::optional<Chat> codecChat(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    Chat c;
    JsonReader r(e);
    readJson(r, c);
    // A turn that was being answered when the program stopped shows as finished.
    for (auto& t : c.Turns) t.Done = true;
    return c;
}

// The whole file in one block with the parser's padding behind it. Kept while a loaded chat's
// piece points into it. Fresh memory is costly here page by page, so a large file gets 2 MiB pages.
class FileBuffer {
public:
    static constexpr size_t kHuge = pages::kHuge;

    explicit FileBuffer(size_t size) : size_(size) {
        size_t need = size + simdjson::SIMDJSON_PADDING;
        len_ = (need + 4095) & ~size_t(4095);
        map_ = pages::mapBlock(len_, need >= 2 * kHuge);
        data_ = static_cast<char*>(map_);
    }
    ~FileBuffer() { pages::unmapBlock(map_, len_); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    char* data() { return data_; }
    size_t size() const { return size_; }
    void shrink(size_t size) { size_ = size; }
    // Readable bytes from p to the end of the padding.
    size_t room(const char* p) const { return size_t(data_ + size_ + simdjson::SIMDJSON_PADDING - p); }
    std::string_view bytes() const { return {data_, size_}; }

    // One view per kept piece; the pieces point at these, so it is filled before any is handed out.
    std::vector<std::string_view> views;

private:
    void* map_ = nullptr;
    size_t len_ = 0;
    char* data_ = nullptr;
    size_t size_ = 0;
};

// The records are the load's other large block of fresh memory, about the file's size. A block of
// that size, asked for once and given back, leaves the allocator serving the next one from its own
// heap rather than from a mapping of its own; that heap block, advised for huge pages while still
// untouched and given back too, is where the records are then carved from, in 2 MiB pages. The
// advice is taken back after the load, so what the records left unused is not filled later in
// 2 MiB steps by small allocations. Where the allocator serves these requests otherwise, this
// changes nothing.
class RecordMemory {
public:
    explicit RecordMemory(size_t fileBytes) {
        constexpr size_t kHuge = FileBuffer::kHuge;
        size_t bytes = std::min(fileBytes, size_t(48) << 20);
        if (bytes < 4 * kHuge) return;
        // Volatile, so the pair is not optimised away.
        void* volatile first = std::malloc(bytes + kHuge);
        std::free(first);
        void* p = std::malloc(bytes);
        if (!p) return;
        auto b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~uintptr_t(kHuge - 1);
        auto e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~uintptr_t(kHuge - 1);
        if (e > b && pages::adviseHuge(reinterpret_cast<void*>(b), e - b, true)) {
            begin_ = b;
            end_ = e;
        }
        std::free(p);
    }
    ~RecordMemory() {
        if (end_ > begin_) (void)pages::adviseHuge(reinterpret_cast<void*>(begin_), end_ - begin_, false);
    }
    RecordMemory(const RecordMemory&) = delete;
    RecordMemory& operator=(const RecordMemory&) = delete;

private:
    uintptr_t begin_ = 0, end_ = 0;
};

// Nothing when the fast road cannot take the bytes; then the codec reads them. Each chat is parsed
// on its own, so the parser's buffers stay the size of one chat and are reused.
// With adviseRecords, the records are carved from huge pages (see RecordMemory).
std::optional<std::vector<LoadedChat>> fastRead(const std::shared_ptr<FileBuffer>& file, bool adviseRecords) {
    std::string_view bytes = file->bytes();
    std::vector<Layout::Element> elements;
    if (!Layout(bytes).split(elements)) return std::nullopt;
    std::vector<LoadedChat> out;
    out.reserve(elements.size());
    size_t largest = 0;
    for (const auto& e : elements) largest = std::max(largest, e.bytes.size());
    od::parser parser;
    // Sized once for the largest chat before the records' memory is prepared, so the parser's
    // buffers are a mapping of their own that goes at the end, not a hole among the records.
    if (largest && parser.allocate(largest) != simdjson::SUCCESS) return std::nullopt;
    std::optional<RecordMemory> records;
    if (adviseRecords) records.emplace(bytes.size());
    // Each chat whose piece is the file's own bytes, by its place in out.
    std::vector<std::pair<size_t, std::string_view>> kept;
    try {
        for (const auto& raw : elements) {
            if (raw.bytes.empty() || raw.bytes[0] != '{') {
                // Not a chat: passed over, as long as the codec can read it.
                if (!parseJSON(raw.bytes, jsonMaxDepth - 1)) return std::nullopt;
                continue;
            }
            od::document doc = parser.iterate(raw.bytes.data(), raw.bytes.size(), file->room(raw.bytes.data()));
            LoadedChat lc;
            Reading r;
            chat(od::object(doc.get_object()), lc.chat, r);
            if (r.odd) {
                // This chat alone goes through the codec; its element is one level below the array.
                auto j = parseJSON(raw.bytes, jsonMaxDepth - 1);
                if (!j) return std::nullopt;
                auto c = codecChat(*j);
                if (!c) return std::nullopt;
                lc.chat = std::move(*c);
            } else {
                for (auto& t : lc.chat.Turns) t.Done = true;
                if (r.exact && raw.exact) kept.emplace_back(out.size(), raw.bytes);
            }
            out.push_back(std::move(lc));
        }
    } catch (const simdjson::simdjson_error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The element is preceded by its indent of one space, which the piece carries.
    file->views.reserve(kept.size());
    for (auto& [i, b] : kept) {
        file->views.emplace_back(b.data() - 1, b.size() + 1);
        out[i].piece = ChatPiece(file, &file->views.back());
    }
    return out;
}

}  // namespace

namespace {

// Nothing when the bytes do not decode as an array (or null) of JSON values.
std::optional<std::vector<LoadedChat>> slowRead(std::string_view bytes) {
    auto j = parseJSON(bytes);
    if (!j || !(j->is_array() || j->is_null())) return std::nullopt;
    std::vector<LoadedChat> out;
    for (const auto& e : *j)
        if (auto c = codecChat(e)) out.push_back({std::move(*c), {}});
    return out;
}

}  // namespace

std::vector<LoadedChat> readChatsSlow(std::string_view bytes) {
    return slowRead(bytes).value_or(std::vector<LoadedChat>{});
}

std::vector<LoadedChat> readChatsBytes(std::string_view bytes) {
    auto file = std::make_shared<FileBuffer>(bytes.size());
    if (!bytes.empty()) std::memcpy(file->data(), bytes.data(), bytes.size());
    if (auto fast = fastRead(file, false)) return std::move(*fast);
    return readChatsSlow(bytes);
}

std::optional<std::vector<LoadedChat>> readChatsFile(int fd) {
    int err = 0;
    return readChatsFile(fd, err);
}

std::optional<std::vector<LoadedChat>> readChatsFile(int fd, int& err) {
    err = 0;
    if (fd < 0) {
        err = EBADF;
        return std::nullopt;
    }
    fsys::Info st;
    if (int e = fsys::fstat(fd, st); e != 0 || st.size < 0) {
        err = e ? e : EINVAL;
        fsys::close(fd);
        return std::nullopt;
    }
    std::shared_ptr<FileBuffer> file;
    try {
        file = std::make_shared<FileBuffer>(size_t(st.size));
    } catch (...) {
        fsys::close(fd);
        throw;
    }
    size_t got = 0;
    while (got < file->size()) {
        ssize_t n = fsys::read(fd, file->data() + got, file->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Not the end of the file: what was read is part of a file that did not read whole.
            err = errno;
            fsys::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    fsys::close(fd);
    // A file that shrank meanwhile is read as far as it goes.
    file->shrink(got);
    if (auto fast = fastRead(file, true)) return std::move(*fast);
    return slowRead(file->bytes());
}

ChatPiece ownedPiece(std::string bytes) {
    struct Owned {
        std::string bytes;
        std::string_view view;
    };
    auto o = std::make_shared<Owned>();
    o->bytes = std::move(bytes);
    o->view = o->bytes;
    return ChatPiece(o, &o->view);
}

bool sameBuffer(const ChatPiece& a, const ChatPiece& b) { return !a.owner_before(b) && !b.owner_before(a); }

}  // namespace tess
