/*
 * Connects the local HTTP API to the chat and memory stores and to the uploads and documents
 * folders, answering in JSON with an "ok" field. Handlers are registered by chatRoutes; most read
 * a few fields leniently, call one store method and pass its problem text back as "message". An
 * attachment takes two requests: upload stores the file in a folder of its own and returns an id
 * and name, and /api/chat/send turns that pair back into a path. Opening a file works from stored
 * turns or the folder listing, not from a path in the request.
 */
#include "assistant/routes.h"

#include <cerrno>
#include <functional>

#include "assistant/chats.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "files/filesread.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/window.h"

namespace tess {

namespace {

Json okReply() { return Json{{"ok", true}}; }
Json failReply(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

// The request's JSON object; a missing or broken body leaves every field unset.
Json bodyOf(Req& req) {
    Json b;
    (void)readBody(req, b);
    // Valid JSON of another kind, such as an array or a number, is treated like an empty body, so
    // the field lookups that follow have an object to work on.
    if (!b.is_object()) return Json::object();
    return b;  // moved, never copied
}

// A missing field and one of the wrong type both give "", so {"text": 5} reads like no text at
// all. Callers cannot tell these cases from an empty string.
std::string textField(const Json& b, std::string_view key) {
    const Json* v = jsonField(b, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Any failure of stat counts as not there, not just a missing file. A folder counts as existing.
bool exists(const std::string& path) {
    fsys::Info st;
    return fsys::stat(path, st) == 0;
}

// Letters, digits, "_" and "-", 16 or more: no separator or dot can lead out of the uploads folder.
bool attachmentID(std::string_view id) {
    // The id comes back from the client and becomes a folder name under uploadsDir(), so it is
    // checked before any path is built. ".." fails on length alone, and a longer string with a dot
    // or slash fails in the loop.
    if (id.size() < 16) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// A stable merge sort: any comparator gives some order, even one that is not a strict weak order
// (entries without details compare with nothing).
void stableSort(std::vector<DocEntry>& v, const std::function<bool(const DocEntry&, const DocEntry&)>& less) {
    if (v.size() < 2) return;
    std::vector<DocEntry> tmp(v.size());
    // Runs of 1, 2, 4 and so on are merged in pairs. With 5 entries and width 2, the last pair
    // starts at 4 and both mid and hi are clamped to 5, so the lone entry is simply moved across.
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
            // The right-hand entry goes first only when less says so; otherwise the left one does.
            // That keeps equal or incomparable entries in their earlier order.
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = less(v[j], v[i]) ? std::move(v[j++]) : std::move(v[i++]);
            while (i < mid) tmp[k++] = std::move(v[i++]);
            while (j < hi) tmp[k++] = std::move(v[j++]);
        }
        // v now holds the merged runs. tmp is left with moved-from entries, which is harmless
        // because the next pass overwrites every slot.
        v.swap(tmp);
    }
}

// Meant for entries with HasInfo set, since docFiles fills Size and Modified only for those.
Json rowJson(const DocEntry& e) {
    Json j = Json::object();
    j["name"] = e.Name;
    j["size"] = e.Size;
    j["modified"] = formatRFC3339(e.Modified);
    return j;
}

// ---- /api/upload ----

// Past the limit the rest of the body is read and dropped up to this much more, so that the client
// still gets the answer rather than a reset connection.
constexpr size_t kUploadDrain = 64u * 1024 * 1024;

// State shared by the two callbacks of the multipart reader and the checks after it. It has no
// destructor, so upload() itself closes fd and calls removeFolder on the paths that drop the file.
struct Upload {
    bool found = false;   // the part "file" with a file name
    bool inFile = false;  // the part now being read is that one
    bool readable = false;
    std::string name;    // safe name
    std::string folder;  // made for this upload; "" when none
    std::string openError;
    bool writeFailed = false;
    int fd = -1;

    void removeFolder() {
        // The file is closed first because Windows does not normally delete a file that is still
        // open. Resetting fd and folder makes repeated calls harmless, which matters because every
        // chunk past the limit calls this again.
        if (fd >= 0) fsys::close(fd), fd = -1;
        if (folder.empty()) return;
        fsys::removeTree(folder);
        folder.clear();
    }

    void open() {
        std::string id = randomToken(16);
        std::string dir = joinPath(uploadsDir(), id);
        // Made here, never reused: a fresh random name, created exclusively.
        if (int err = fsys::makeDir(dir, 0700)) {
            openError = fsError("mkdir", dir, err);
            return;
        }
        // Set only once makeDir has succeeded, so removeFolder can never delete a folder that this
        // upload did not create.
        folder = dir;
        std::string path = joinPath(dir, name);
        // No link is followed and a FIFO planted there cannot block the request.
        fd =
            fsys::open(path, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow | fsys::kNonBlock, 0600);
        if (fd < 0) openError = fsError("open", path, errno);
    }

    void append(const char* data, size_t len) {
        while (len > 0 && !writeFailed) {
            ssize_t n = fsys::write(fd, data, len);
            if (n < 0 && errno == EINTR) continue;
            // A write may take only part of the data, so the loop goes on with the rest. A result
            // of 0 counts as failure because retrying it could loop forever; after a failure,
            // later chunks are ignored.
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            data += n;
            len -= size_t(n);
        }
    }
};

// "Report.PDF" gives "pdf", "data.tar.gz" gives "gz", and a name without a dot gives "". The lower
// case is needed for the lookup in readableExts().
std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : asciiLower(name.substr(dot + 1));
}

void upload(Req& req, httplib::Response& res) {
    auto tooLarge = [&] {
        writeJSON(res, failReply(L("The file is too large (25 MB at most).", "ไฟล์ใหญ่เกินไป (ไม่เกิน 25 MB)")));
    };
    if (!req.reader || !req.raw.is_multipart_form_data()) {
        req.body(kUploadLimit);  // read and dropped, so the answer reaches the client
        return tooLarge();
    }
    bool over = false;
    // A declared length over the limit, or one that does not parse, marks the upload as too large
    // before any folder is made. Without the header, the limit is enforced by counting the data as
    // it arrives.
    if (auto cl = req.header("Content-Length"); !cl.empty()) {
        auto n = parseInt<uint64_t>(cl);
        if (!n || *n > kUploadLimit) over = true;
    }
    Upload up;
    size_t seen = 0;
    req.markBodyRead();
    bool ok = (*req.reader)(
        [&](const httplib::MultipartFormData& part) {
            // Reset for every part, so that data of later form fields is not appended to the file.
            // Only the first part called "file" with a file name is taken.
            up.inFile = false;
            if (up.found || part.name != "file" || part.filename.empty()) return true;
            up.found = up.inFile = true;
            up.name = safeName(part.filename);
            // For an unreadable type nothing is opened, yet the callback returns true and the body
            // is read on, so the client can still receive the explanation.
            up.readable = readableExts().contains(extensionOf(up.name));
            if (up.readable && !over) up.open();
            return true;
        },
        [&](const char* data, size_t len) {
            seen += len;
            if (seen > kUploadLimit) over = true;
            // Once over the limit, what was already written is deleted at once while the rest of
            // the body is only counted.
            if (over) {
                up.removeFolder();
            } else if (up.inFile && up.fd >= 0) {
                up.append(data, len);
            }
            // Returning false stops the reader and makes ok false; up to that point the excess is
            // read and dropped.
            return seen <= kUploadLimit + kUploadDrain;
        });
    if (up.fd >= 0) {
        // close can report a write error that write itself did not, so its result counts as well.
        // fd is reset so that removeFolder does not close the same descriptor twice.
        if (fsys::close(up.fd) != 0) up.writeFailed = true;
        up.fd = -1;
    }
    if (!ok || over || !up.found) {
        up.removeFolder();
        return tooLarge();
    }
    // No clean-up is needed here: open() runs only for readable types, so no folder was made.
    if (!up.readable)
        return writeJSON(res, failReply(L("This kind of file cannot be read. Use PDF, Word (.docx), Excel (.xlsx), "
                                          "CSV, text or HTML.",
                                          "อ่านไฟล์ชนิดนี้ไม่ได้ ใช้ได้กับ PDF, Word (.docx), Excel (.xlsx), CSV, "
                                          "ข้อความ และ HTML")));
    // The empty folder stays for the start-up clean-up.
    if (!up.openError.empty()) return writeJSON(res, failReply(up.openError));
    if (up.writeFailed) {
        up.removeFolder();
        return writeJSON(res, failReply(L("The file could not be saved.", "บันทึกไฟล์ไม่ได้")));
    }
    // The folder's random name is the upload's id. /api/chat/send applies safeName to the returned
    // name again, so safeName must leave an already safe name unchanged for the file to be found.
    std::string id = pathName(up.folder);
    writeJSON(res, Json{{"ok", true}, {"id", id}, {"name", up.name}});
}

// ---- /api/files/open ----

std::string noLongerThere() { return L("The file is no longer there.", "ไม่พบไฟล์นี้แล้ว"); }

// Three kinds of request, tried in this order: a file from a chat turn, a file in the documents
// folder by name, or the folder itself when neither is given. If both chat and name are sent, chat
// wins.
void openFile(AppStores& app, Req& req, httplib::Response& res) {
    Json b = bodyOf(req);
    std::string chat = textField(b, "chat"), turn = textField(b, "turn"), name = textField(b, "name");
    bool folder = false;
    if (const Json* f = jsonField(b, "folder"); f && f->is_boolean()) folder = f->get<bool>();
    // A missing index is 0; one that is no integer or out of range names no file.
    int64_t index = 0;
    if (const Json* i = jsonField(b, "index"); i && !i->is_null()) index = jsonInteger<int64_t>(*i).value_or(-1);

    if (!chat.empty()) {
        std::string path;
        if (auto v = app.chats->Get(chat)) {
            for (const auto& t : v->chat.Turns) {
                if (t.ID != turn) continue;
                if (index >= 0 && index < int64_t(t.Files.size())) path = t.Files[size_t(index)].Path;
                break;
            }
        }
        // An unknown chat, an unknown turn and an index outside the turn's files all leave path
        // empty, so they get the same answer as a file deleted since.
        if (path.empty() || !exists(path)) return writeJSON(res, failReply(noLongerThere()));
        (void)externalOpener(folder ? pathFolder(path) : path);
        return writeJSON(res, okReply());
    }
    if (!name.empty()) {
        // The name is compared with the actual listing rather than joined to the folder, so one
        // with separators or ".." matches nothing.
        for (const auto& e : docFiles()) {
            if (e.Name != name) continue;
            (void)externalOpener(joinPath(docsDir(), e.Name));
            return writeJSON(res, okReply());
        }
        return writeJSON(res, failReply(noLongerThere()));
    }
    (void)externalOpener(docsDir());
    writeJSON(res, okReply());
}

Json memoryList(AppStores& app) {
    Json items = Json::array();
    for (const auto& m : app.memory->List()) items.push_back(toJson(m));
    return Json{{"ok", true}, {"items", items}};
}

}  // namespace

// Lists the documents folder, newest first. A folder that cannot be listed gives an empty result,
// not an error.
std::vector<DocEntry> docFiles() {
    std::vector<DocEntry> out;
    std::string dir = docsDir();
    std::vector<std::string> names;
    if (fsys::listDir(dir, names) != 0) return out;
    for (auto& name : names) {
        // Skips dot files and the "~$" owner files that Office keeps beside a document while it is
        // open.
        if (name.empty() || name[0] == '.' || startsWith(name, "~$")) continue;
        DocEntry e;
        e.Name = name;
        // Details are read once here, never while sorting: a file deleted meanwhile cannot upset the order.
        fsys::Info st;
        int32_t ns = 0;
        bool info = fsys::statNs(joinPath(dir, name), false, st, ns) == 0;
        // Folders are left out, but an entry whose details could not be read stays with HasInfo
        // false: /api/files hides it, while openFile can still find it by name.
        if (info && st.isDir()) continue;
        if (info) {
            e.HasInfo = true;
            e.Size = st.size;
            e.Modified = Timestamp::local(st.mtime, ns);
        }
        out.push_back(std::move(e));
    }
    stableSort(out,
               [](const DocEntry& a, const DocEntry& b) { return a.HasInfo && b.HasInfo && a.Modified > b.Modified; });
    return out;
}

void chatRoutes(AppStores& app, Routes& mux) {
    // The handlers run long after this function returns, so they capture this pointer by value.
    // The AppStores object must therefore outlive the routes.
    AppStores* a = &app;
    mux.add("/api/chats", [a](Req& req, httplib::Response& res) {
        Json list = Json::array();
        for (const auto& s : a->chats->List(req.query("q"))) list.push_back(toJson(s));
        writeJSON(res, Json{{"ok", true}, {"chats", list}});
    });
    mux.add("/api/chat", [a](Req& req, httplib::Response& res) {
        std::string id = req.query("id");
        // Only DELETE is told apart; any other method that reaches this handler reads the chat.
        if (req.method() == "DELETE") {
            if (auto problem = a->chats->Delete(id); !problem.empty()) return writeJSON(res, failReply(problem));
            return writeJSON(res, okReply());
        }
        // Polled every 450 ms while a turn runs: the store keeps the encoded answer per revision.
        auto body = a->chats->viewReply(id);
        if (!body) return writeJSON(res, failReply("not found"));
        // The body is already encoded JSON, so it bypasses writeJSON, and status and content type
        // are set by hand.
        res.status = 200;
        res.set_content(*body, "application/json; charset=utf-8");
    });
    mux.post("/api/chat/send", [a](Req& req, httplib::Response& res) {
        Json b = bodyOf(req);
        std::vector<std::string> paths;
        if (const Json* list = jsonField(b, "attachments"); list && list->is_array()) {
            for (const auto& at : *list) {
                if (!at.is_object()) continue;
                std::string id = textField(at, "id"), name = textField(at, "name");
                // A malformed attachment is skipped and the message is still sent with the
                // remaining ones.
                if (!attachmentID(id)) continue;
                // Both parts come from the client: the id has just been checked and the name goes
                // through safeName, as it did when the file was stored.
                std::string path = joinPath(joinPath(uploadsDir(), id), safeName(name));
                // Uploads older than 7 days are gone: such an attachment is dropped without a word.
                if (exists(path)) paths.push_back(path);
            }
        }
        auto r = a->chats->Send(textField(b, "text"), textField(b, "chat"), paths, "");
        if (!r.ok()) return writeJSON(res, failReply(r.err->text));
        writeJSON(res, Json{{"ok", true}, {"chat", r.chat}});
    });
    mux.post("/api/chat/stop", [a](Req& req, httplib::Response& res) {
        a->chats->Stop(req.query("id"));
        writeJSON(res, okReply());
    });
    mux.post("/api/chat/rename", [a](Req& req, httplib::Response& res) {
        Json b = bodyOf(req);
        if (auto problem = a->chats->Rename(req.query("id"), textField(b, "title")); !problem.empty())
            return writeJSON(res, failReply(problem));
        writeJSON(res, okReply());
    });
    mux.post("/api/chat/rate", [a](Req& req, httplib::Response& res) {
        Json b = bodyOf(req);
        const Json* v = jsonField(b, "value");
        auto value = v ? jsonInteger<int64_t>(*v) : std::nullopt;
        // Only 1 and -1 reach the store, which also makes the narrowing to int lossless. A missing
        // value, 0 or 5 changes nothing and is still answered with ok.
        if (value && (*value == 1 || *value == -1)) a->chats->Rate(req.query("id"), textField(b, "turn"), int(*value));
        writeJSON(res, okReply());
    });
    mux.post("/api/chat/retry", [a](Req& req, httplib::Response& res) {
        Json b = bodyOf(req);
        auto r = a->chats->Retry(req.query("id"), textField(b, "turn"));
        if (!r.ok()) return writeJSON(res, failReply(r.err->text));
        writeJSON(res, Json{{"ok", true}, {"chat", r.chat}});
    });
    mux.post("/api/upload", upload);
    mux.add("/api/files", [](Req&, httplib::Response& res) {
        Json rows = Json::array();
        for (const auto& e : docFiles())
            if (e.HasInfo) rows.push_back(rowJson(e));
        writeJSON(res, Json{{"ok", true}, {"files", rows}, {"folder", docsDir()}});
    });
    mux.post("/api/files/open", [a](Req& req, httplib::Response& res) { openFile(*a, req, res); });
    mux.add("/api/memory", [a](Req& req, httplib::Response& res) {
        if (req.method() == "POST") {
            Json b = bodyOf(req);
            if (auto problem = a->memory->Remember(textField(b, "text")); !problem.empty())
                return writeJSON(res, failReply(problem));
        } else if (req.method() == "DELETE") {
            std::string id = req.query("id");
            // "all" is a reserved id that clears the whole memory, so no single item may carry it.
            std::string problem = id == "all" ? a->memory->Clear() : a->memory->Remove(id);
            if (!problem.empty()) return writeJSON(res, failReply(problem));
        }
        // Reading, adding and removing all end here, so after a change the client gets the current
        // list without a second request.
        writeJSON(res, memoryList(*a));
    });
}

}  // namespace tess
