// Drive uploads: the one-request upload for small files and the resumable session in chunks.
#include "files/gdrive_impl.h"

#include <algorithm>

#include "base/codec.h"
#include "base/strutil.h"
#include "net/url.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "os/secure.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;
using namespace gdrive;

namespace {

const char* const kUploadFields = "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName)";

}  // namespace

// Reads the whole file into memory and sends it with its metadata in one multipart request, which
// is why upload uses it for small files. size must be the length that fstat gave.
DR<Item> Drive::Impl::uploadSimple(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON,
                                   const std::string& type) {
    std::string data(static_cast<size_t>(size), '\0');
    int64_t got = 0;
    // pread may return less than asked, so it repeats until size bytes are in. A return of 0 means
    // the file has shrunk since its size was taken; that is an error, as the rest of the buffer
    // would go out as zero bytes.
    while (got < size) {
        ssize_t n = fsys::pread(fd, data.data() + got, static_cast<size_t>(size - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fault(L("That file cannot be read.", "อ่านไฟล์นี้ไม่ได้"));
        got += n;
    }
    // The boundary must not occur in the file's data. Thirty random bytes give 60 hex digits,
    // which makes a clash practically impossible and stays within the 70 characters MIME allows.
    std::string raw(30, '\0');
    randomBytes(raw.data(), raw.size());
    std::string b = hexLower(raw);
    std::string body = "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metaJSON + "\r\n--" +
                       b + "\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    auto [c, done] = Context::withTimeout(ctx, 600s);
    std::string url = driveURL(ep.upload, "/files", {{"fields", kUploadFields}, {"uploadType", "multipart"}});
    // send may call this a second time after a 401, so the body is copied into each request and
    // not moved.
    auto r = send(c, *plain, [&]() -> Result<http::Request> {
        http::Request rq;
        rq.method = "POST";
        rq.url = url;
        rq.headers = {{"Content-Type", "multipart/related; boundary=" + b}};
        rq.body = body;
        rq.maxBody = 8 * 1024 * 1024;
        return rq;
    });
    done();
    if (!r) return std::unexpected(r.error());
    auto j = driveAnswer(*r);
    if (!j) return std::unexpected(j.error());
    return itemOf(*j);
}

// Checks the address from the Location header before file data goes there: it needs a host, and
// HTTPS unless it is loopback. An address on another scheme or host than the upload endpoint may
// still be used, but the flag is then false and the user's token stays out of the requests.
std::optional<std::pair<std::string, bool>> Drive::Impl::session(const std::string& addr) const {
    auto u = parseURL(addr);
    if (!u || u->host.empty() || !loopbackOrHTTPS(u->scheme, u->hostname())) return std::nullopt;
    auto up = parseURL(ep.upload);
    bool onHost = up && up->scheme == u->scheme && asciiLower(up->host) == asciiLower(u->host);
    return std::make_pair(addr, onHost);
}

Result<Drive::Impl::Part> Drive::Impl::putPart(const Ctx& ctx, const std::string& url, const std::string& token, int fd,
                                               int64_t start, int64_t end, int64_t size, const std::string& type) {
    auto [c, done] = Context::withTimeout(ctx, 600s);
    http::Request rq;
    rq.method = "PUT";
    rq.url = url;
    if (start < end) {
        rq.headers = {{"Content-Range",
                       "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size)},
                      {"Content-Type", type}};
        // The read position is kept here and passed to pread, so the descriptor's own offset plays
        // no part and later chunks can start wherever the server says.
        auto pos = std::make_shared<int64_t>(start);
        rq.upload = [fd, pos, end](std::span<char> buf) -> Result<size_t> {
            // Capped at end so that the body matches uploadSize even when the buffer is larger
            // than what is left.
            size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - *pos));
            if (want == 0) return size_t{0};
            for (;;) {
                ssize_t n = fsys::pread(fd, buf.data(), want, *pos);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail("the file could not be read");
                *pos += n;
                return static_cast<size_t>(n);
            }
        };
        rq.uploadSize = end - start;
    } else {
        rq.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    }
    if (!token.empty()) rq.headers.emplace_back("Authorization", "Bearer " + token);
    rq.maxBody = 1024 * 1024;
    auto r = plain->send(c, std::move(rq));
    done();
    if (!r) return std::unexpected(r.error());
    Part p;
    p.status = r->status;
    p.body = r->body;
    // The header names the last byte stored, so the next one to send is one higher: "bytes=0-399"
    // gives 400. Without a usable header next stays 0, meaning nothing has arrived. The limit of
    // 18 digits keeps the number, and the 1 added to it, within int64_t.
    if (auto range = r->header("Range")) {
        size_t dash = range->rfind('-');
        std::string n(
            trimASCII(dash == std::string::npos ? std::string_view() : std::string_view(*range).substr(dash + 1)));
        if (!n.empty() && n.size() <= 18 &&
            std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            p.next = sizeOf(n) + 1;
    }
    return p;
}

// Opens a session with the metadata, then sends chunks in a loop. off is the next byte to send,
// attempts counts tries without progress, and query makes the next request ask for the server's
// position instead of sending data.
DR<Item> Drive::Impl::uploadResumable(const Ctx& ctx, int fd, int64_t size, const std::string& metaJSON,
                                      const std::string& type) {
    const std::string interrupted = L("The upload was interrupted. Try again.", "การอัปโหลดถูกขัดจังหวะ กรุณาลองใหม่");
    std::string url = driveURL(ep.upload, "/files", {{"fields", kUploadFields}, {"uploadType", "resumable"}});
    auto [c, done] = Context::withTimeout(ctx, 60s);
    auto r = send(c, *plain, [&]() -> Result<http::Request> {
        http::Request rq;
        rq.method = "POST";
        rq.url = url;
        rq.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                      {"X-Upload-Content-Type", type},
                      {"X-Upload-Content-Length", std::to_string(size)}};
        rq.body = metaJSON;
        rq.maxBody = 1024 * 1024;
        return rq;
    });
    done();
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299) return std::unexpected(faultOf(r->status, r->body));
    auto sess = session(r->header("Location").value_or(""));
    if (!sess) return fault(notAcceptedText());
    auto [addr, onHost] = *sess;

    int64_t off = 0;
    int attempts = 0;
    bool query = false;
    std::string refused;
    for (;;) {
        std::string token;
        if (onHost) {
            // Asked for again before each part, because a long upload can outlast an access token.
            auto t = accessToken(ctx, refused);
            if (!t) return std::unexpected(t.error());
            token = *t;
        }
        int64_t end = query ? off : std::min(off + driveChunk, size);
        auto p = putPart(ctx, addr, token, fd, off, end, size, type);
        // Ends the upload only if the caller's own context is over. A part that ran into its 600
        // second limit is retried like any lost connection.
        if (!p && ctx->done()) return fault(netErr(ctx, p.error()));
        int next = attempts + 1;
        int64_t to = off;
        // It is unknown how much of the chunk arrived, so the next round asks before sending
        // anything again.
        if (!p || p->status >= 500 || p->status == 408 || p->status == 429) {
            query = true;
            to = off;
        } else if (p->status == 200 || p->status == 201) {
            auto j = parseJSON(p->body);
            Item it = j ? itemOf(*j) : Item{};
            if (!it.ID.empty()) return it;
            return fault(notAcceptedText());
        } else if (p->status == 308) {
            to = p->next;
            if (to > size) return fault(notAcceptedText());
            // A chunk that moved the position forward resets the count. The answer to a question
            // keeps it, so chunks that fail over and over still reach the limit though each
            // question in between succeeds. If all bytes are there but the file is not finished,
            // the round counts as a try, otherwise the loop could go on forever.
            if (end != off)
                next = to > off ? 0 : attempts + 1;
            else
                next = to != size ? attempts : attempts + 1;
            query = false;
        } else if (p->status == 401 && !token.empty() && token != refused) {
            // Passed to accessToken in the next round, which then refreshes instead of returning
            // the same token.
            refused = token;
            to = off;
            query = false;
        } else if (p->status == 404 || p->status == 410) {
            return fault(interrupted);
        } else {
            return std::unexpected(faultOf(p->status, p->body));
        }
        if (next > 5) return fault(interrupted);
        if (query) {
            // next is between 1 and 5 here, so the waits are 1, 2, 4, 8 and 16 seconds.
            auto wait = std::chrono::milliseconds(1000LL << (next - 1));
            if (!sleep(ctx, wait)) return fault(netErr(ctx, ctx->err().value_or(Error::cancelled())));
        }
        off = to;
        attempts = next;
    }
}

// Expects a path to a regular file and puts it in the top folder of the user's Drive. The
// connection is checked first, so someone who is signed out hears that and not a complaint about
// the file.
DR<DriveFile> Drive::Impl::upload(const Ctx& ctx, const std::string& path) {
    {
        std::lock_guard lk(mu);
        if (s.Refresh.empty()) return fault(notConnectedText());
    }
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) {
        if (err == ELOOP || err == EISDIR || err == EINVAL)
            return fault(L("Only a file can be uploaded, not a folder.", "อัปโหลดได้เฉพาะไฟล์ ไม่ใช่โฟลเดอร์"));
        return fault(L("That file cannot be opened.", "เปิดไฟล์นี้ไม่ได้"));
    }
    // Closes the descriptor on each return below, including the early refusals.
    struct Closer {
        int fd;
        ~Closer() { fsys::close(fd); }
    } closer{fd};
    fsys::Info st;
    // Asks the open descriptor, not the path, so the size and type belong to the very file that is
    // read even if the path is replaced meanwhile.
    if (fsys::fstat(fd, st) != 0 || !st.isFile())
        return fault(L("Only a file can be uploaded, not a folder.", "อัปโหลดได้เฉพาะไฟล์ ไม่ใช่โฟลเดอร์"));
    int64_t size = st.size;
    if (size > driveMaxUpload)
        return fault(L("This file is too large to upload (over 200 MB).", "ไฟล์นี้ใหญ่เกินกว่าจะอัปโหลดได้ (เกิน 200 MB)"));
    size_t slash = fsys::lastSeparator(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string type = driveContentType(name, fd);
    Json m = Json::object();
    m["name"] = name;
    m["parents"] = Json::array({"root"});
    std::string metaJSON = encodeJSON(m);
    auto it = size > driveMaxSimple ? uploadResumable(ctx, fd, size, metaJSON, type)
                                    : uploadSimple(ctx, fd, size, metaJSON, type);
    if (!it) return std::unexpected(it.error());
    if (it->ID.empty()) return fault(notAcceptedText());
    // Fills in fields the upload answer lacked. If this second request fails, the upload still
    // succeeded and is returned with what is known.
    if (it->Name.empty() || it->ModifiedTime.empty())
        if (auto full = meta(ctx, it->ID)) it = *full;
    return fileOf(*it);
}

Result<DriveFile> Drive::Upload(const Ctx& ctx, const std::string& path) {
    auto r = impl_->upload(ctx, path);
    if (!r) return std::unexpected(r.error().err);
    return std::move(*r);
}

}  // namespace tess
