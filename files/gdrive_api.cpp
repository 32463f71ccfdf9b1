// The Drive API calls: the authorised send, listing and search, metadata, downloads and reading as text.
#include "files/gdrive_impl.h"

#include <algorithm>

#include "base/strutil.h"
#include "base/utf8.h"
#include "files/filesread.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "os/secure.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;
using namespace gdrive;

namespace {

// Types with this prefix are Google's own formats. They have no stored bytes to fetch, so readText
// exports the ones it knows and refuses the rest.
const char* const kGooglePrefix = "application/vnd.google-apps.";
// Drive sends only the fields named here. A new field read by itemOf must be added to these lists
// too, or it stays empty.
const char* const kListFields =
    "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))";
const char* const kMetaFields =
    "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName),shortcutDetails(targetId)";

}  // namespace

// ---- API calls ----

DR<http::Response> Drive::Impl::send(const Ctx& ctx, const http::Client& cl, const Build& build) {
    // At most two attempts are made. The first asks for any valid token; after a 401 that token is
    // passed back as refused, so accessToken supplies another. A second 401 is returned as an
    // ordinary answer, which keeps the loop finite.
    std::string refused;
    for (;;) {
        auto tok = accessToken(ctx, refused);
        if (!tok) return std::unexpected(tok.error());
        // The request is built anew for each attempt, since sending moves it away. Callbacks
        // inside it may keep state, so build must also reset that state, as download does.
        auto rq = build();
        if (!rq) return fault(rq.error());
        http::setHeader(rq->headers, "Authorization", "Bearer " + *tok);
        auto r = cl.send(ctx, std::move(*rq));
        if (!r) return fault(netErr(ctx, r.error()));
        if (r->status != 401 || !refused.empty()) return std::move(*r);
        refused = *tok;
    }
}

DR<Json> Drive::Impl::getJSON(const Ctx& ctx, const std::string& path, Values values) {
    // The 60 seconds cover the token refresh and a repeated attempt together, not each one.
    auto [c, done] = Context::withTimeout(ctx, 60s);
    std::string url = driveURL(ep.api, path, std::move(values));
    auto r = send(c, *client, [&]() -> Result<http::Request> {
        http::Request rq;
        rq.url = url;
        // A longer answer is cut, and driveAnswer then reports it as unreadable.
        rq.maxBody = 8 * 1024 * 1024;
        return rq;
    });
    done();
    if (!r) return std::unexpected(r.error());
    return driveAnswer(*r);
}

DR<std::string> Drive::Impl::aboutEmail(const Ctx& ctx, const std::string& token) {
    // The token comes from the caller and send is bypassed, so this works with a token that is not
    // stored yet. A 401 is therefore final here.
    auto [c, done] = Context::withTimeout(ctx, 30s);
    http::Request rq;
    rq.url = driveURL(ep.api, "/about", {{"fields", "user(emailAddress)"}});
    rq.headers = {{"Authorization", "Bearer " + token}};
    rq.maxBody = 8 * 1024 * 1024;
    auto r = client->send(c, std::move(rq));
    if (!r) {
        // The error is put into words before done() ends the context; netErr reads the context and
        // could otherwise take the failure for a cancellation.
        Error e = netErr(c, r.error());
        done();
        return fault(std::move(e));
    }
    done();
    auto j = driveAnswer(*r);
    if (!j) return std::unexpected(j.error());
    const Json* u = jsonField(*j, "user");
    // An answer without an address is a success with an empty string, which loadEmail treats as
    // nothing to store.
    return u && u->is_object() ? strField(*u, "emailAddress") : std::string();
}

void Drive::Impl::loadEmail(const Ctx& ctx) {
    uint64_t noted;
    {
        std::lock_guard lk(mu);
        if (s.Refresh.empty() || !s.Email.empty()) return;
        // The generation is noted because the lock is released during the network calls. If the
        // account changes meanwhile, the numbers differ below and the address is dropped instead
        // of being saved for the wrong account.
        noted = gen;
    }
    auto tok = accessToken(ctx, "");
    // Failures are silent, as the address is only an extra. It stays empty, so the next successful
    // listing tries again.
    if (!tok) return;
    auto email = aboutEmail(ctx, *tok);
    if (!email || email->empty()) return;
    std::lock_guard lk(mu);
    if (gen != noted || s.Refresh.empty()) return;
    s.Email = *email;
    saveLocked();
}

DR<Item> Drive::Impl::meta(const Ctx& ctx, const std::string& id) {
    auto j = getJSON(ctx, "/files/" + pathEscape(id), {{"fields", kMetaFields}});
    if (!j) return std::unexpected(j.error());
    return itemOf(*j);
}

DR<std::vector<DriveFile>> Drive::Impl::listFiles(const Ctx& ctx, Values values, int count) {
    values.emplace_back("fields", kListFields);
    values.emplace_back("includeItemsFromAllDrives", "true");
    std::vector<DriveFile> out;
    std::string pageToken;
    // Each page asks only for what is still missing, at most 100: a count of 250 asks for 100, 100
    // and 50 if the pages come back full. The limit of 20 pages ends the loop when Google keeps
    // sending short or empty pages with a next token.
    for (int page = 0; static_cast<int>(out.size()) < count && page < 20; page++) {
        Values v = values;
        v.emplace_back("pageSize", std::to_string(std::min(count - static_cast<int>(out.size()), 100)));
        if (!pageToken.empty()) v.emplace_back("pageToken", pageToken);
        auto j = getJSON(ctx, "/files", std::move(v));
        // A failure on a later page discards the entries already collected, so a caller does not
        // take a partial list for a full one.
        if (!j) return std::unexpected(j.error());
        if (const Json* files = jsonField(*j, "files"); files && files->is_array()) {
            for (const auto& e : *files) {
                Item it = itemOf(e);
                // Entries without an ID are skipped and do not count towards the limit.
                if (it.ID.empty()) continue;
                if (static_cast<int>(out.size()) >= count) break;
                out.push_back(fileOf(it));
            }
        }
        pageToken = strField(*j, "nextPageToken");
        if (pageToken.empty()) break;
    }
    // This comes after the listing succeeded, and its outcome does not affect the result.
    loadEmail(ctx);
    return out;
}

// ---- reading ----

DR<std::string> Drive::Impl::download(const Ctx& ctx, const std::string& path, Values values, const std::string& ext) {
    auto [c, done] = Context::withTimeout(ctx, 300s);
    // State shared by the two callbacks and the code after the send. An fd of -1 means no open
    // file and an empty path means no file to delete; drop restores both, so it can be called
    // repeatedly. It closes before deleting because Windows can refuse to delete an open file.
    struct Copy {
        int status = 0;
        int fd = -1;
        std::string path;
        int64_t bytes = 0;
        bool tooLarge = false, makeFailed = false, writeFailed = false;
        std::string errBody;
        void drop() {
            if (fd >= 0) fsys::close(fd);
            fd = -1;
            if (!path.empty()) fsys::remove(path);
            path.clear();
        }
    };
    auto cp = std::make_shared<Copy>();
    std::string url = driveURL(ep.api, path, std::move(values));
    std::string dir = tempDir;
    auto r = send(c, *client, [&]() -> Result<http::Request> {
        // After a 401 the request is built a second time. Clearing the copy keeps the first
        // answer's status and error body out of the second one.
        cp->drop();
        *cp = Copy{};
        http::Request rq;
        rq.url = url;
        rq.check = [cp, dir, ext](const http::Response& head) -> std::string {
            cp->status = head.status;
            // An error answer gets no file; its body goes to errBody in the sink.
            if (head.status < 200 || head.status > 299) return "";
            // A declared size over the limit stops the transfer before a file is made. A missing
            // or malformed length counts as 0 and passes, which leaves the decision to the byte
            // count in the sink.
            if (auto len = head.header("Content-Length")) {
                if (sizeOf(std::string(trimASCII(*len))) > driveMaxRead) {
                    cp->tooLarge = true;
                    return "too large";
                }
            }
            makeDirs(dir, 0700);
            // Only a name that already exists is worth another try with a new number; any other
            // error, such as a full disk, would just repeat. Exclusive creation makes sure that an
            // existing file is not overwritten.
            for (int tries = 0; tries < 8 && cp->fd < 0; tries++) {
                uint64_t n = 0;
                randomBytes(&n, sizeof n);
                std::string p = joinPath(dir, "read-" + std::to_string(n) + "." + ext);
                int fd = fsys::open(p, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0600);
                if (fd >= 0) {
                    cp->fd = fd;
                    cp->path = p;
                } else if (errno != EEXIST) {
                    break;
                }
            }
            if (cp->fd < 0) {
                cp->makeFailed = true;
                return "no temporary file";
            }
            return "";
        };
        rq.sink = [cp](std::string_view chunk) {
            if (cp->status < 200 || cp->status > 299) {
                // Chunks are taken while fewer than 64 KB are held, each cut to 64 KB, so the
                // total stays below 128 KB. Returning true lets the rest of the answer pass by
                // unread.
                if (cp->errBody.size() < 64 * 1024) cp->errBody.append(chunk.substr(0, 64 * 1024));
                return true;
            }
            // One byte beyond the limit is allowed, to tell a full file from an oversized one.
            // With 26214390 bytes written, a chunk of 20 is cut to 11; the total of 26214401
            // exceeds 26214400 and the sink stops. A file of exactly 26214400 bytes goes through.
            int64_t room = driveMaxRead + 1 - cp->bytes;
            std::string_view part = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
            size_t off = 0;
            // A write may take only part of the data, so the loop goes on from off. A result of 0
            // counts as a failure, which keeps the loop from spinning.
            while (off < part.size()) {
                ssize_t w = fsys::write(cp->fd, part.data() + off, part.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    cp->writeFailed = true;
                    return false;
                }
                off += static_cast<size_t>(w);
            }
            cp->bytes += static_cast<int64_t>(part.size());
            return cp->bytes <= driveMaxRead;
        };
        return rq;
    });
    auto failWith = [&](Fault f) -> DR<std::string> {
        cp->drop();
        done();
        return std::unexpected(std::move(f));
    };
    // The flags come before the result of the send: a transfer stopped by the check would
    // otherwise be reported as a connection problem.
    if (cp->tooLarge) return failWith(Fault{Error::failed(tooLargeText())});
    if (cp->makeFailed) return failWith(Fault{Error::failed(downloadFailedText())});
    if (!r) {
        Fault f = r.error();
        // A body cut off by a failed write or the deadline: the error says which.
        if (cp->fd >= 0 && !c->done() && f.err.kind == Error::Kind::Failed)
            f = Fault{Error::failed(downloadFailedText())};
        return failWith(std::move(f));
    }
    // The error body is taken from the copy, because the sink received it.
    if (r->status < 200 || r->status > 299) return failWith(faultOf(r->status, cp->errBody));
    if (cp->writeFailed) return failWith(Fault{Error::failed(downloadFailedText())});
    if (cp->bytes > driveMaxRead) return failWith(Fault{Error::failed(tooLargeText())});
    // Closing can report a write error that was held back, so its result decides whether the file
    // is complete. fd is reset on both paths, so drop cannot close the same descriptor twice.
    if (cp->fd >= 0 && fsys::close(cp->fd) != 0) {
        cp->fd = -1;
        return failWith(Fault{Error::failed(downloadFailedText())});
    }
    cp->fd = -1;
    done();
    // An empty path here means that no file was made, and it must not be returned as a success.
    // Otherwise the file now belongs to the caller, who has to delete it.
    if (cp->path.empty()) return fault(downloadFailedText());
    return cp->path;
}

DR<Drive::ReadResult> Drive::Impl::readText(const Ctx& ctx, const std::string& rawID, int64_t limit) {
    std::string id(trimSpace(rawID));
    if (!idOK(id)) return fault(L("That is not a Google Drive file.", "นี่ไม่ใช่ไฟล์ใน Google Drive"));
    auto it = meta(ctx, id);
    if (!it) return std::unexpected(it.error());
    // A shortcut is followed once. If its target is another shortcut, or its target ID is
    // unusable, the type still has Google's prefix and ends as unreadable below.
    if (it->MimeType == "application/vnd.google-apps.shortcut" && idOK(it->ShortcutTarget)) {
        id = it->ShortcutTarget;
        it = meta(ctx, id);
        if (!it) return std::unexpected(it.error());
    }
    if (limit < 1) limit = 60000;
    std::string path = "/files/" + pathEscape(id);
    Values values;
    std::string ext;
    // This refers into the metadata, so it must not be assigned again after this line.
    const std::string& type = it->MimeType;
    // The exact types are tested before the general prefix, which folders, documents and sheets
    // share and which would refuse them all.
    if (type == kFolderType) return fault(L("This is a folder, not a file.", "นี่คือโฟลเดอร์ ไม่ใช่ไฟล์"));
    if (type == "application/vnd.google-apps.document" || type == "application/vnd.google-apps.presentation") {
        path += "/export";
        values = {{"mimeType", "text/plain"}};
        ext = "txt";
    } else if (type == "application/vnd.google-apps.spreadsheet") {
        path += "/export";
        values = {{"mimeType", "text/csv"}};
        ext = "csv";
    } else if (startsWith(type, kGooglePrefix)) {
        return fault(cannotReadText());
    } else {
        ext = driveTextExt(it->Name, type);
        if (ext.empty()) return fault(cannotReadText());
        // This saves a pointless download when Drive states the size. An unknown size is 0 and
        // passes; download applies the same limit again.
        if (sizeOf(it->Size) > driveMaxRead) return fault(tooLargeText());
        values = {{"alt", "media"}};
    }
    auto tmp = download(ctx, path, std::move(values), ext);
    if (!tmp) return std::unexpected(tmp.error());
    auto text = fileText(*tmp, static_cast<size_t>(limit), ctx);
    // Removed before the result is looked at, so the temporary copy goes away after a failed read
    // too.
    fsys::remove(*tmp);
    if (!text) return fault(text.error());
    std::string_view t = *text;
    // Text exported by Google can start with a byte order mark, which would otherwise reach the
    // reader as an invisible character and make an empty document look filled.
    if (startsWith(t, "\xEF\xBB\xBF")) t.remove_prefix(3);
    t = trimSpace(t);
    if (t.empty()) return fault(L("No readable text in this file.", "ไม่พบข้อความในไฟล์นี้"));
    return ReadResult{it->Name, std::string(t)};
}

Result<std::vector<DriveFile>> Drive::Search(const Ctx& ctx, const std::string& words, int limit) {
    std::string_view rest = words;
    std::string joined;
    {
        // Runs of white space become single spaces and the ends are trimmed: "  q1   report "
        // gives "q1 report". Words are copied as their original bytes, not encoded again from the
        // decoded characters.
        size_t i = 0;
        std::string cur;
        auto flush = [&] {
            if (!cur.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += cur;
                cur.clear();
            }
        };
        while (i < rest.size()) {
            size_t before = i;
            char32_t c = decodeRune(rest, i);
            if (isSpaceRune(c))
                flush();
            else
                cur.append(rest.substr(before, i - before));
        }
        flush();
    }
    // The cut comes before the quoting, so it cannot fall between a backslash and the character it
    // escapes.
    joined = cutRunes(joined, 300);
    if (joined.empty()) return fail(L("Say what to look for in Google Drive.", "บอกคำที่ต้องการค้นหาใน Google Drive"));
    std::string w = driveQuote(joined);
    if (limit <= 0) limit = 30;
    limit = std::min(limit, 100);
    auto r = impl_->listFiles(
        ctx, {{"q", "(name contains '" + w + "' or fullText contains '" + w + "') and trashed = false"}}, limit);
    if (!r) return std::unexpected(r.error().err);
    // Newest first, with unknown times at the end; equal times keep Google's order. Only the
    // fetched entries are sorted, so this does not change which ones were found.
    std::stable_sort(r->begin(), r->end(), [](const DriveFile& a, const DriveFile& b) {
        if (a.Modified.isZero() != b.Modified.isZero()) return b.Modified.isZero();
        return a.Modified > b.Modified;
    });
    return std::move(*r);
}

Result<std::vector<DriveFile>> Drive::List(const Ctx& ctx, const std::string& folder, int limit) {
    std::string id(trimSpace(folder));
    // "root" is Drive's alias for the top folder of the user's own drive.
    if (id.empty()) id = "root";
    if (!idOK(id)) return fail(L("That is not a Google Drive folder.", "นี่ไม่ใช่โฟลเดอร์ใน Google Drive"));
    if (limit <= 0) limit = 100;
    // 1000 entries need ten full pages, which leaves room under the limit of 20 pages in
    // listFiles.
    limit = std::min(limit, 1000);
    auto r = impl_->listFiles(
        ctx, {{"q", "'" + driveQuote(id) + "' in parents and trashed = false"}, {"orderBy", "folder,name_natural"}},
        limit);
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

Result<Drive::ReadResult> Drive::ReadText(const Ctx& ctx, const std::string& id, int64_t limit) {
    auto r = impl_->readText(ctx, id, limit);
    // Only the user's error leaves the class; the fault's source, status and code stay internal.
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

}  // namespace tess
