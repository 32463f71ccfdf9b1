// Saving attachments: structure first, sizes checked before any bytes travel, one section a command.
#include "mail/attach.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/filekinds.h"
#include "files/filesmake.h"
#include "mail/mailbox.h"
#include "shell/codec.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

// Turns the byte limits into the MB figures of the messages (62914560 / 1048576 = 60) and serves
// as the headroom of the literal limit in imapAttachments.
constexpr int64_t kMB = 1048576;

// The encodings handed to mailDecodeBody; an empty one means none was named. The match is exact,
// so the name must come in lower case, as imapLeaf stores it.
bool listed(std::string_view enc) {
    return enc.empty() || enc == "7bit" || enc == "8bit" || enc == "base64" || enc == "binary" ||
           enc == "quoted-printable";
}

// "<abc@host>" gives "abc@host". A string of nothing but brackets and spaces, or an empty one,
// gives "".
std::string trimAngles(std::string_view s) {
    size_t b = s.find_first_not_of("<> ");
    if (b == s.npos) return "";
    size_t e = s.find_last_not_of("<> ");
    return std::string(s.substr(b, e - b + 1));
}

MailError tooBig() {
    return MailError::user(L("That message is larger than " + std::to_string(kMailMessageLimit / kMB) +
                                 " MB. Its attachments were not fetched.",
                             "อีเมลฉบับนี้ใหญ่กว่า " + std::to_string(kMailMessageLimit / kMB) + " MB จึงไม่ได้ดึงไฟล์แนบ"));
}

// SHA-256 of a file, read in pieces; nothing when it cannot be read.
std::optional<std::string> fileDigest(const std::string& path) {
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) return std::nullopt;
    Sha256 md;
    std::string buf(1 << 20, '\0');
    bool ok = true;
    for (;;) {
        ssize_t n = fsys::read(fd, buf.data(), buf.size());
        // An interrupted read is retried before the error test below, so a signal does not make
        // the file count as unreadable.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        md.update(std::string_view(buf.data(), size_t(n)));
    }
    fsys::close(fd);
    if (!ok) return std::nullopt;
    return md.finish();
}

// bytes to fd, whole. 0, or the error number.
int writeWhole(int fd, std::string_view bytes) {
    // A write may take fewer bytes than asked, so off moves by what was taken. One call offers at
    // most 16 MiB, and empty bytes return 0 without a call.
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = fsys::write(fd, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 24));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        off += size_t(n);
    }
    return 0;
}

}  // namespace

int mailPublishFile(const std::string& part, const std::string& path, std::string_view bytes) {
    int err = fsys::linkNoReplace(part, path);
    // A taken name goes straight back to the caller; only other link errors lead to the copy
    // below.
    if (err == 0 || err == EEXIST) return err;
    // No hard links here (FAT32 and exFAT drives, many network shares; each says so with its own
    // error): the name is taken by an exclusive create instead, so a file that took it meanwhile
    // still stays as it is.
    int fd = fsys::open(path, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0644);
    if (fd < 0) return errno;
    // The mode given to open is narrowed by the process's umask, so it is set again on the open
    // file.
    err = fsys::setMode(fd, 0644);
    if (!err) err = writeWhole(fd, bytes);
    // The close runs even after a failed write, but its error counts only when there is no earlier
    // one to report.
    if (fsys::close(fd) != 0 && !err) err = errno;
    if (err) fsys::remove(path);  // ours: made by the create above
    return err;
}

// Reads one part by position: type, subtype, parameters, id, encoding at 5 and size at 6, so fewer
// than seven items are refused. False makes imapStructure give up, and imapAttachments then
// fetches the whole message.
bool imapLeaf(const ImapVal& v, const std::string& path, int depth, std::vector<MailPart>& out) {
    const auto& l = v.list;
    if (v.kind != 'l' || l.size() <= 6 || l[0].kind == 'l' || l[1].kind == 'l') return false;
    std::string type = asciiLower(l[0].s), sub = asciiLower(l[1].s);
    // An enclosed message adds its own parts instead of itself. Its structure is item 8, numbered
    // below its path: the single part of a message at "2" becomes "2.1".
    if (type == "message" && sub == "rfc822" && l.size() > 8 && l[8].kind == 'l')
        return imapStructure(l[8], path + ".", depth + 1, out);
    MailPart p;
    p.path = path;
    // Dovecot sends an empty type (or subtype) for a Content-Type it cannot read: plain text, as the
    // walk over the message's bytes takes it.
    p.media = type.empty() || sub.empty() ? "text/plain" : type + "/" + sub;
    p.cid = trimAngles(l[3].s);
    p.encoding = asciiLower(trimASCII(l[5].s));
    p.size = 0;
    std::string_view digits = l[6].s;
    // Eighteen digits fit an int64_t. A longer or unreadable size leaves 0, which is why
    // SaveAttachments measures the bytes again after decoding.
    if (digits.size() <= 18 && std::all_of(digits.begin(), digits.end(), isDigit))
        p.size = parseInt<int64_t>(digits).value_or(0);
    if (l[2].kind == 'l') p.name = imapParam(l[2], "name");
    // The disposition has no fixed place, because some types put extra fields before it. It is
    // known by its shape, a word followed by a list or nil, as in ("attachment" ("filename"
    // "a.pdf")). The first match wins, and its file name replaces the name from the type's
    // parameters unless it is empty.
    for (size_t i = 7; i < l.size(); i++) {
        const ImapVal& d = l[i];
        if (d.kind != 'l' || d.list.size() < 2 || d.list[0].kind == 'l' || d.list[0].kind == 'n') continue;
        if (d.list[1].kind != 'l' && d.list[1].kind != 'n') continue;
        p.disp = asciiLower(d.list[0].s);
        if (d.list[1].kind == 'l')
            if (std::string f = imapParam(d.list[1], "filename"); !f.empty()) p.name = f;
        break;
    }
    out.push_back(std::move(p));
    return true;
}

// Numbers the parts the way IMAP sections are addressed. A multipart starts with its children as
// lists: the second child of the first child gets "1.2", while a message of one part gets "1".
// Nesting deeper than 20 is refused, which bounds the recursion. On false, out may already hold
// some parts.
bool imapStructure(const ImapVal& v, const std::string& prefix, int depth, std::vector<MailPart>& out) {
    if (v.kind != 'l' || v.list.empty() || depth > 20) return false;
    if (v.list[0].kind != 'l') return imapLeaf(v, prefix + "1", depth, out);
    size_t k = 0;
    while (k < v.list.size() && v.list[k].kind == 'l') k++;
    if (k == v.list.size()) return false;  // children without the subtype after them
    for (size_t i = 0; i < k; i++) {
        const ImapVal& child = v.list[i];
        std::string path = prefix + std::to_string(i + 1);
        // A plain child goes directly to imapLeaf; through imapStructure it would be numbered
        // "2.1" instead of "2".
        bool ok = !child.list.empty() && child.list[0].kind == 'l' ? imapStructure(child, path + ".", depth + 1, out)
                                                                   : imapLeaf(child, path, depth, out);
        if (!ok) return false;
    }
    return true;
}

MailResult<MailAttachments> imapAttachments(ImapConn& conn, uint32_t uid) {
    // The extra 1 MB lets a message just over the limit arrive and be refused by its length, while
    // a larger literal fails in the fetch; both end as tooBig. The setting stays on conn for the
    // section fetches that follow.
    conn.maxLiteral = kMailMessageLimit + kMB;
    std::string id = std::to_string(uid);
    auto got = conn.fetch(true, id, "(UID RFC822.SIZE BODYSTRUCTURE)");
    if (!got) return std::unexpected(got.error());
    auto it = std::find_if(got->begin(), got->end(), [&](const ImapMsg& m) { return m.uid == uid; });
    if (it == got->end()) return std::unexpected(mailGone());
    if (it->size > kMailMessageLimit) return std::unexpected(tooBig());
    MailAttachments out;
    // Kept apart from out.parts, so parts from a structure that fails midway are dropped before
    // the whole message is walked.
    std::vector<MailPart> all;
    if (it->gotShape && imapStructure(it->shape, "", 0, all)) {
        for (auto& p : all)
            if (p.attached()) out.parts.push_back(std::move(p));
        return out;
    }
    // PEEK leaves the message's seen flag as it was.
    auto whole = conn.fetch(true, id, "(UID BODY.PEEK[])");
    if (!whole) {
        if (whole.error().kind == MailError::Kind::LiteralTooLarge) return std::unexpected(tooBig());
        return std::unexpected(whole.error());
    }
    auto w =
        std::find_if(whole->begin(), whole->end(), [&](const ImapMsg& m) { return m.uid == uid && !m.full.empty(); });
    if (w == whole->end()) return std::unexpected(mailGone());
    // The size checked earlier was only the server's statement; this is the length that came.
    if (int64_t(w->full.size()) > kMailMessageLimit) return std::unexpected(tooBig());
    // The text gets its final place on the heap before it is split, so the views into it stay
    // valid when out is moved to the caller.
    out.whole = std::make_shared<const std::string>(std::move(w->full));
    auto split = mailSplit(*out.whole);
    mailWalk(split.header, split.body, 0, out.walked);
    for (auto& p : out.walked.parts) {
        // A decoded part gives up its view and its encoding, so SaveAttachments takes its bytes as
        // they are. An encoding not listed stays in place, and SaveAttachments refuses the part by
        // it.
        if (listed(p.encoding)) {
            p.decoded = mailDecodeBody(p.data, p.encoding);
            p.data = {};
            p.size = int64_t(p.decoded.size());
            p.encoding.clear();
        }
        out.parts.push_back(std::move(p));
    }
    out.walked.parts.clear();
    return out;
}

MailError mailTooLarge(std::string_view name) {
    std::string n(name);
    return MailError::user(
        L("“" + n + "” is larger than " + std::to_string(kMailFileLimit / kMB) + " MB and was not saved.",
          "“" + n + "” ใหญ่กว่า " + std::to_string(kMailFileLimit / kMB) + " MB จึงไม่ได้บันทึก"));
}

MailWritten mailWriteFile(const std::string& folder, std::string_view name, std::string_view bytes) {
    std::string ext = mailExt(name);
    std::string base(name);
    size_t dot = name.rfind('.'), slash = name.find_last_of("/\\");
    // The dot counts only after the last slash: "report.pdf" gives "report", but "a.b/c" stays
    // whole.
    if (dot != name.npos && (slash == name.npos || dot > slash)) base = std::string(name.substr(0, dot));
    auto fail = [&](const std::string& why) {
        MailWritten w;
        w.error = MailError::user(L("Could not write “" + std::string(name) + "” into that folder.",
                                    "บันทึก “" + std::string(name) + "” ลงในโฟลเดอร์นั้นไม่ได้"),
                                  MailError::failed(why));
        return w;
    };
    // The digest of bytes, worked out at the first file of equal size and reused for later
    // candidates.
    std::optional<std::string> mine;
    for (int k = 1; k < 100000; k++) {
        std::string cand = freeCandidate(base, ext, k);
        std::string path = joinPath(folder, cand);
        fsys::Info st;
        // lstat does not follow links, so even a dangling link counts as a taken name.
        if (int lerr = fsys::lstat(path, st); lerr == 0) {
            // Same size alone is not enough: another file of that size must not hide this one.
            if (st.isFile() && uint64_t(st.size) == bytes.size()) {
                if (!mine) mine = sha256(bytes);
                // A file that cannot be read has no digest and so never equals mine; the next name
                // is tried.
                if (fileDigest(path) == mine) return {path, cand, cand, std::nullopt};
            }
            continue;
        } else if (lerr != ENOENT) {
            return fail(fsError("lstat", path, lerr));
        }
        std::string part = path + ".part";
        int fd = fsys::open(part, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0644);
        if (fd < 0 && errno == EEXIST) continue;  // another save is writing this name
        if (fd < 0) return fail(fsError("open", part, errno));
        auto undo = [&](std::string_view op, int err) {
            if (fd >= 0) fsys::close(fd);
            fsys::remove(part);
            return fail(fsError(op, part, err));
        };
        if (int err = fsys::setMode(fd, 0644)) return undo("chmod", err);
        if (int err = writeWhole(fd, bytes)) return undo("write", err);
        int rc = fsys::close(fd);
        // Marks the descriptor as closed, so undo does not close it a second time.
        fd = -1;
        if (rc != 0) return undo("close", errno);
        // Publishing never replaces: a name taken meanwhile is looked at again (it may hold the same bytes).
        int err = mailPublishFile(part, path, bytes);
        // Removed on success too: after a hard link the data lives on under path, and after a copy
        // path has its own.
        fsys::remove(part);
        if (err == 0) return {path, cand, "", std::nullopt};
        if (err != EEXIST) return fail(fsError("publish", path, err));
        // Cancels the loop's k++, so the same name is tried again: with k at 3, it drops to 2 and
        // returns to 3.
        k--;
    }
    return fail("no free name");
}

// Problems with one part are noted and the loop goes on; a failed fetch, a vanished message or a
// cancelled context ends it. Files saved before that stay listed in the result, so an error can
// come together with files.
MailStore::Saved MailStore::SaveAttachments(const Ctx& ctx, std::string_view key, uint32_t uid,
                                            const std::string& folder, const KeepFn& keep) {
    Saved out;
    auto acct = account(key);
    if (!acct) {
        out.error = acct.error();
        return out;
    }
    fsys::Info st;
    if (fsys::stat(folder, st) != 0 || !st.isDir()) {
        out.error = MailError::user(L("That folder does not exist.", "ไม่พบโฟลเดอร์นี้"));
        return out;
    }
    auto fail = [&](const MailError& e) { return mailFail(ctx, e, acct->IMAPHost, acct->IMAPPort, acct->Password); };
    // Call only once ctx->done() holds, since it dereferences the context's error.
    auto stopped = [&] {
        out.error = fail(MailError::fromContext(*ctx->err()));
        return out;
    };
    auto c = openChecked(ctx, *acct, true, 600s);
    if (!c) {
        out.error = fail(c.error());
        return out;
    }
    ImapConn& conn = **c;
    auto list = imapAttachments(conn, uid);
    if (!list) {
        out.error = fail(list.error());
        return out;
    }
    std::optional<MailError> first;
    // Keeps the first problem only; later ones are dropped.
    auto note = [&](MailError e) {
        if (!first) first = std::move(e);
    };
    for (auto& p : list->parts) {
        std::string name = p.fileName();
        // Programs are passed over without an error, before keep is asked. Without a keep function
        // every other part is wanted.
        if (fileKindIs(mailExt(name), kProgram)) continue;
        if (keep && !keep(name, p.decodedSize())) continue;
        if (ctx->done()) return stopped();
        if (!listed(p.encoding)) {
            std::string enc = cutRunes(p.encoding, 30);
            note(MailError::user(
                L("“" + name + "” is packed in a way this app cannot open (" + enc + ") and was not saved.",
                  "“" + name + "” ถูกเข้ารหัสในแบบที่แอปนี้เปิดไม่ได้ (" + enc + ") จึงไม่ได้บันทึก")));
            continue;
        }
        // Judged from the stated size, before anything is fetched for the part.
        if (p.decodedSize() > kMailFileLimit) {
            note(mailTooLarge(name));
            continue;
        }
        std::string bytes;
        // A path means the part came from the structure and must be fetched; otherwise its bytes
        // are already in decoded.
        if (!p.path.empty()) {
            auto got = conn.fetch(true, std::to_string(uid), "(UID BODY.PEEK[" + p.path + "])");
            if (!got) {
                out.error = fail(got.error());
                return out;
            }
            auto m =
                std::find_if(got->begin(), got->end(), [&](const ImapMsg& e) { return e.uid == uid && e.gotPart; });
            if (m == got->end()) {
                out.error = mailGone();
                return out;
            }
            // Decoding comes before the clear, because m points into got.
            bytes = mailDecodeBody(m->part, p.encoding);
            got->clear();  // the literal goes before the file is written
            if (int64_t(bytes.size()) > kMailFileLimit) {
                note(mailTooLarge(name));
                continue;
            }
        } else {
            bytes = std::move(p.decoded);
        }
        if (ctx->done()) return stopped();
        auto w = mailWriteFile(folder, name, bytes);
        if (w.error)
            note(*w.error);
        else if (!w.existing.empty())
            out.already.push_back(w.existing);
        else
            out.files.push_back({w.path, w.name});
    }
    out.error = first;
    return out;
}

}  // namespace tess
