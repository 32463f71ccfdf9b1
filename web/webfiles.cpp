/*
 * Finds document links in web pages and saves files from the public web. A page is fetched, its
 * links are resolved against the address it came from, and those whose path ends in a wanted
 * extension are listed beside the page's text. A download is judged on its headers first, then
 * streamed into a hidden part file, checked for size and finally renamed to a free name. The
 * header parsing at the top supplies the type and file name for that judgement. Links are told by
 * their extension alone, while a download may also be told by its media type.
 */
#include "web/webfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "files/filekinds.h"
#include "files/filesmake.h"
#include "shell/fsys.h"
#include "shell/http.h"
#include "shell/net.h"
#include "shell/paths.h"
#include "shell/strutil.h"
#include "shell/text.h"
#include "shell/url.h"
#include "shell/utf8.h"
#include "web/websearch.h"
#include "shell/startup.h"

namespace tess {

namespace {

constexpr int64_t kMaxDownload = 104857600;  // 100 MiB
constexpr size_t kMaxLinks = 40;
constexpr size_t kMaxAnchors = 3000;

// ---- media types (the usual MIME parser's rules) ---------------------------------------------------

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// Printable ASCII from 0x21 to 0x7E without the separators. Bytes above 0x7F fail whether char is
// signed or not.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::pair<std::string, std::string_view> consumeToken(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && isTokenChar(v[i])) i++;
    return {std::string(v.substr(0, i)), v.substr(i)};
}

// Failure is an empty value with the input handed back unmoved. A quoted empty string also gives
// an empty value, but its rest has moved past the two quotes, which is how consumeParam tells them
// apart.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
    if (v.empty()) return {"", v};
    if (v[0] != '"') return consumeToken(v);
    std::string buf;
    for (size_t i = 1; i < v.size(); i++) {
        char r = v[i];
        if (r == '"') return {buf, v.substr(i + 1)};
        // A backslash escapes only a separator. In "a\"b" it vanishes and the quote stays, while
        // in "C:\dir\a.pdf" the backslashes are kept as text for dispositionName to cut at.
        if (r == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            buf += v[++i];
            continue;
        }
        if (r == '\r' || r == '\n') return {"", v};
        buf += r;
    }
    return {"", v};  // no closing quote
}

struct Param {
    std::string key, value;
    // A view into the header being parsed, valid only as long as that text.
    std::string_view rest;
};

// Reads one "; key = value" with blanks allowed around each part. Keys are lowered so that lookups
// ignore case; values keep theirs.
std::optional<Param> consumeParam(std::string_view v) {
    std::string_view rest = trimLeft(v);
    if (rest.empty() || rest[0] != ';') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto [key, r1] = consumeToken(rest);
    if (key.empty()) return std::nullopt;
    rest = trimLeft(r1);
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto [value, r2] = consumeValue(rest);
    if (value.empty() && r2 == rest) return std::nullopt;
    return Param{asciiLower(key), value, r2};
}

// A lone token passes as well as type/subtype, because the same parser reads dispositions such as
// "attachment". "text/" and "text/html x" both fail.
bool validMediaType(std::string_view t) {
    auto [typ, rest] = consumeToken(t);
    if (typ.empty()) return false;
    if (rest.empty()) return true;
    if (rest[0] != '/') return false;
    auto [sub, rest2] = consumeToken(rest.substr(1));
    return !sub.empty() && rest2.empty();
}

bool percentDecode(std::string_view s, std::string& out) { return pathUnescape(s, out); }

// charset'language'percent-encoded, for us-ascii and utf-8 only.
std::optional<std::string> decode2231(std::string_view v) {
    // For example, utf-8'en'a%20b.pdf splits into three parts and gives "a b.pdf". A further quote
    // in the value makes a fourth part and the whole is refused.
    auto parts = split(v, "'");
    if (parts.size() != 3) return std::nullopt;
    std::string cs = asciiLower(parts[0]);
    if (cs != "us-ascii" && cs != "utf-8") return std::nullopt;
    if (parts[2].empty()) return std::nullopt;
    std::string out;
    if (!percentDecode(parts[2], out)) return std::nullopt;
    return out;
}

struct MediaType {
    std::string type;
    // typeOk without paramsOk means the type can be used but the parameters broke off; params is
    // then empty, not half filled.
    bool typeOk = false, paramsOk = false;
    std::map<std::string, std::string> params;
};

// Works in two passes: the first sorts parameters into plain and starred ones, the second joins
// and decodes the starred ones into plain. An early return in the first pass keeps the type and
// gives up the parameters.
MediaType parseMediaType(std::string_view v) {
    MediaType m;
    auto semi = v.find(';');
    std::string_view base = v.substr(0, semi);
    m.type = std::string(trimASCII(asciiLower(base)));
    if (!validMediaType(m.type)) {
        m.type.clear();
        return m;
    }
    m.typeOk = true;
    std::map<std::string, std::string> plain;
    std::map<std::string, std::map<std::string, std::string>> starred;  // base name -> key -> value
    std::string_view rest = v.substr(base.size());
    while (!rest.empty()) {
        rest = trimLeft(rest);
        if (rest.empty()) break;
        auto p = consumeParam(rest);
        if (!p) {
            if (trimASCII(rest) == ";") break;  // a trailing ";" is allowed
            return m;
        }
        auto* map = &plain;
        // Pieces are grouped by the name before the star, so filename*0 and filename*1* both land
        // under "filename" with their full keys.
        if (auto star = p->key.find('*'); star != std::string::npos) map = &starred[p->key.substr(0, star)];
        // Repeating a key with the same value is harmless; a different value leaves no way to
        // choose, so the parameters are given up.
        if (auto it = map->find(p->key); it != map->end() && it->second != p->value) return m;  // a duplicate
        (*map)[p->key] = p->value;
        rest = p->rest;
    }
    for (auto& [key, pieces] : starred) {
        // The single extended form beats both the numbered pieces and a plain parameter of the
        // same name. If it does not decode, the plain one, if present, stands.
        if (auto it = pieces.find(key + "*"); it != pieces.end()) {
            if (auto d = decode2231(it->second)) plain[key] = *d;
            continue;
        }
        std::string buf;
        bool valid = false;
        // Pieces are joined by number from 0 up to the first gap: filename*0="re" and
        // filename*1="port.pdf" give "report.pdf", but with only *0 and *2 the result is "re".
        for (int n = 0;; n++) {
            std::string simple = key + "*" + std::to_string(n);
            if (auto it = pieces.find(simple); it != pieces.end()) {
                valid = true;
                buf += it->second;
                continue;
            }
            auto it = pieces.find(simple + "*");
            if (it == pieces.end()) break;
            valid = true;
            // Only piece 0 carries the charset prefix; later starred pieces are bare
            // percent-encoding. A piece that does not decode adds nothing, yet does not end the
            // run.
            if (n == 0) {
                if (auto d = decode2231(it->second)) buf += *d;
            } else {
                std::string d;
                if (percentDecode(it->second, d)) buf += d;
            }
        }
        if (valid) plain[key] = buf;
    }
    m.params = std::move(plain);
    m.paramsOk = true;
    return m;
}

// ---- names -------------------------------------------------------------------------------------------

// A path with its escapes decoded, or as it is when they do not decode.
std::string decodedPath(std::string_view path) {
    std::string out;
    return pathUnescape(path, out) ? out : std::string(path);
}

// The last element of a path the way the usual path helpers give it: trailing "/" ignored, "/" for
// slashes only, "." for nothing.
std::string baseOfPath(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// ---- address resolution (RFC 3986, section 5.2) ------------------------------------------------------

std::string removeDots(std::string_view in) {
    // Segments are views into the input, stacked so that ".." pops the one before it and does
    // nothing at the root: "/a/b/../c" gives "/a/c" and "/../x" gives "/x". The result starts with
    // "/" even if the input did not.
    std::vector<std::string_view> out;
    bool trailing = false;
    size_t i = 0;
    bool abs = !in.empty() && in[0] == '/';
    if (abs) i = 1;
    // The bound includes in.size() so that a path ending in "/" yields one last empty segment,
    // which puts that slash back when the parts are joined.
    while (i <= in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string_view::npos) j = in.size();
        std::string_view seg = in.substr(i, j - i);
        bool last = j == in.size();
        // Only a final "." or ".." needs the flag: "/a/b/.." names a folder and must become "/a/",
        // though no empty segment was pushed for it.
        trailing = false;
        if (seg == ".") {
            trailing = last;
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(seg);
        }
        i = j + 1;
    }
    std::string r = "/";
    for (size_t k = 0; k < out.size(); k++) {
        if (k) r += '/';
        r.append(out[k]);
    }
    if (trailing && r.back() != '/') r += '/';
    return r;
}

URL resolve(const URL& base, const URL& ref) {
    URL u = ref;
    if (ref.scheme.empty()) u.scheme = base.scheme;
    // A reference with its own scheme or host takes nothing from the base but a missing scheme.
    if (!ref.scheme.empty() || ref.hasAuthority) {
        if (!u.opaque.empty()) return u;
        u.path = u.path.empty() ? "" : removeDots(u.path);
        return u;
    }
    if (!ref.opaque.empty()) return u;
    if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
        u.rawQuery = base.rawQuery;
        u.forceQuery = base.forceQuery;
    }
    u.hasAuthority = base.hasAuthority;
    u.host = base.host;
    u.userinfo = base.userinfo;
    std::string full;
    if (ref.path.empty()) {
        full = base.path;
    } else if (ref.path[0] != '/') {
        auto slash = base.path.rfind('/');
        // Everything after the base's last slash is dropped. A base with no path gives just
        // "a.pdf" here, and removeDots adds the leading slash.
        full = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    } else {
        full = ref.path;
    }
    u.path = full.empty() ? "" : removeDots(full);
    return u;
}

// The parsed address when it is an http or https address with a host whose name is not private.
std::optional<URL> publicAddress(std::string_view address) {
    auto u = parseURL(trimSpace(address));
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty()) return std::nullopt;
    // This judges the host as written. downloadFile makes the same tests separately so that it can
    // word each refusal.
    if (isPrivateHost(u->hostname())) return std::nullopt;
    return u;
}

// ---- the part file -----------------------------------------------------------------------------------

// The body lands in a hidden file of a name nobody else has; it gets its real name only once it is
// whole, and never over an existing file. It is created only once the answer's headers are accepted.
struct PartFile {
    // A non-empty path means this object owns a file on disk and its destructor will remove it.
    // Clearing path hands the file over.
    std::string folder, path;
    int fd = -1;
    int64_t written = 0;
    std::optional<std::string> writeError;

    bool open() {
        // Only a name clash or an interrupted call is worth another random name; any other error
        // would repeat, so it ends the attempts.
        for (int i = 0; i < 8; i++) {
            std::string p = joinPath(folder, ".tessarine-" + randomToken(12) + ".part");
            fd = fsys::open(p, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0666);
            if (fd >= 0) {
                path = std::move(p);
                return true;
            }
            if (errno != EEXIST && errno != EINTR) break;
        }
        return false;
    }
    bool write(std::string_view chunk) {
        if (fd < 0) return false;
        while (!chunk.empty()) {
            // A write may take only part of the chunk, so the view moves on by what was taken and
            // the loop continues. written counts just those bytes.
            ssize_t n = fsys::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // The sink can only answer false, so the reason is kept here for downloadFile to
                // read.
                writeError = fsError("write", path, errno);
                return false;
            }
            chunk.remove_prefix(size_t(n));
            written += n;
        }
        return true;
    }
    std::optional<std::string> close() {
        if (fd < 0) return std::nullopt;
        int rc = fsys::close(fd);
        // Forgotten before the result is looked at, so the destructor cannot close the same
        // descriptor twice after a failed close.
        fd = -1;
        if (rc != 0) return fsError("close", path, errno);
        return std::nullopt;
    }
    // Every early return in downloadFile relies on this to leave no partial file behind.
    ~PartFile() {
        if (fd >= 0) fsys::close(fd);
        if (!path.empty()) fsys::remove(path);
    }
};

// Moves the part file to the first free name for base and kind; a name taken meanwhile moves on.
Result<std::string> moveToFreeName(PartFile& part, const std::string& base, const std::string& kind) {
    // freePath only proposes a name, and another program can take it before the rename. Each clash
    // asks for a new proposal, and the bound stops an endless race.
    for (int tries = 0; tries < 1000; tries++) {
        std::string target = freePath(base, kind, part.folder);
        // Never over a file: a no-replace rename, else a hard link.
        int err = fsys::renameNoReplace(part.path, target);
        if (err == 0) {
            // The file now lives under its real name; with path left set, the destructor would try
            // to remove the old one.
            part.path.clear();
            return target;
        }
        if (err == EEXIST) continue;
        // Only these two errors lead to the fallback below; any other is a real failure and is
        // reported.
        if (err != EPERM && err != ENOTSUP) return fail(fsError("rename", part.path, err));
        // Neither (some removable drives): claim the name first, then replace only our claim.
        int fd = fsys::open(target, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(fsError("open", target, errno));
        }
        fsys::close(fd);
        if (int rerr = fsys::renameOver(part.path, target); rerr != 0) {
            // Takes back the empty claim, which would otherwise stay in the folder looking like a
            // saved file.
            fsys::remove(target);
            return fail(fsError("rename", part.path, rerr));
        }
        part.path.clear();
        return target;
    }
    return fail("no free file name in " + part.folder);
}

struct DownloadPlan {
    std::string kind;  // the saved file's extension
    std::string base;  // its name before safeName and the kind
};

// Judges a download's answer by its status, declared length and the names and type that tell its
// kind, before any of its body is read: "" with the plan filled in, or the refusal.
std::string judgeDownload(const http::Response& head, const URL& requested, std::string_view wantedName,
                          DownloadPlan& plan) {
    if (head.status < 200 || head.status > 299)
        return "the site answered HTTP " + std::to_string(head.status) + " for that address";
    if (auto cl = head.header("Content-Length")) {
        std::string_view digits = *cl;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        // A missing or unreadable length is no refusal, since downloadFile checks the bytes
        // actually written.
        if (auto n = parseInt<long long>(digits); n && *n > kMaxDownload) return "the file is larger than 100 MB";
    }

    auto finalURL = parseURL(head.url);
    // The address after redirects is preferred; the requested path serves when that address does
    // not parse.
    std::string finalPath = finalURL ? finalURL->path : requested.path;
    std::string disposition = dispositionName(head.header("Content-Disposition").value_or(""));
    std::string extN = fileExtension(wantedName), extF = fileExtension(decodedPath(finalPath)),
                extO = fileExtension(decodedPath(requested.path)), extD = fileExtension(disposition);
    std::string kind;
    // The first savable extension wins, in this order: the caller's name, the final address, the
    // requested address, the disposition.
    for (auto* e : {&extN, &extF, &extO, &extD}) {
        if (fileKindIs(*e, kWebSave)) {
            kind = *e;
            break;
        }
    }
    // Runs even when a kind was found, so asking for "x.pdf" does not let through an address that
    // ends in a program's extension. The caller's own name is left out, as it says nothing about
    // the file.
    for (auto* e : {&extF, &extO, &extD}) {
        if (fileKindIs(*e, kProgram))
            return "that address is a program or an installer (." + *e +
                   "). Only documents, tables, pictures and archives are downloaded";
    }
    std::string media = mediaTypeOf(head.header("Content-Type").value_or(""));
    // The media type decides only when none of the names gave a savable extension.
    if (kind.empty()) {
        kind = extForMediaType(media, kNamedByType);
    }
    if (!fileKindIs(kind, kWebSave))
        return "that address is not a document, table, picture or archive (type: " +
               (media.empty() ? std::string("unknown") : media) + "). Programs and installers are not downloaded";

    std::string base(trimSpace(wantedName));
    if (base.empty()) base = disposition;
    if (base.empty()) {
        std::string seg = baseOfPath(finalPath);
        if (!pathUnescape(seg, base)) base.clear();
    }
    // The kind is added again at saving, so "report.pdf" of kind pdf is cut to 10 - 3 - 1 = 6
    // characters, "report", the 1 being the dot. Another savable extension goes too, lest the name
    // carry two; an unknown one stays part of the name.
    if (std::string e = fileExtension(base); !e.empty() && (e == kind || fileKindIs(e, kWebSave)))
        base.resize(base.size() - e.size() - 1);
    // With no usable name left, the file is called after the site.
    if (base.empty() || base == "/" || base == ".") base = requested.hostname();
    plan = {std::move(kind), std::move(base)};
    return "";
}

}  // namespace

// ---- tables and clients ----------------------------------------------------------------------------

const WebFileTables& webFileTables() {
    // A function-local static is built once, even if several threads come first together, so the
    // pattern is compiled a single time.
    static const WebFileTables* t = [] {
        auto* x = new WebFileTables();  // never freed: shared for the program's whole life
        mustCompile(x->pageLink);
        return x;
    }();
    return *t;
}

const http::Client& downloadClient() {
    static const http::Client* c = [] {
        http::ClientOptions o;
        o.connectTimeout = std::chrono::seconds(15);
        o.tlsTimeout = std::chrono::seconds(15);
        o.headerTimeout = std::chrono::seconds(30);
        // The guard judges socket addresses, whereas isPrivateHost sees only the host in the link.
        // A public-looking name can still lead to a local address.
        o.guard = http::isPublicAddress;
        o.maxRedirects = 7;
        o.userAgent = std::string(kWebUserAgent);
        o.acceptEncoding = false;               // the size limit counts the file's own bytes
        return new http::Client(std::move(o));  // never freed: downloads may run until the process ends
    }();
    return *c;
}

// Takes the raw bytes in network order, 4 for IPv4 or 16 for IPv6, and wraps them in a socket
// address so that the download client's own test decides. Any other length counts as private.
bool privateIP(std::span<const uint8_t> a) {
    sockaddr_storage ss{};
    if (a.size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, a.data(), 4);
    } else if (a.size() == 16) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, a.data(), 16);
    } else {
        return true;
    }
    return !http::isPublicAddress(reinterpret_cast<const sockaddr*>(&ss));
}

std::string dispositionName(std::string_view value) {
    auto m = parseMediaType(value);
    if (!m.typeOk || !m.paramsOk) return "";
    auto it = m.params.find("filename");
    if (it == m.params.end()) return "";
    // Only the last element is kept, with either slash as separator: both "C:\dir\a.pdf" and
    // "../a.pdf" give "a.pdf". A value ending in a slash gives "".
    std::string name = replaceAll(it->second, "\\", "/");
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Broken parameters do not lose the type: "text/html; charset" still gives "text/html".
std::string mediaTypeOf(std::string_view value) { return parseMediaType(value).type; }

// ---- pages -------------------------------------------------------------------------------------------

std::vector<FileLink> documentLinks(std::string_view html, std::string_view baseText) {
    std::vector<FileLink> out;
    auto base = parseURL(baseText);
    if (!base) return out;
    const auto& t = webFileTables();
    std::vector<std::string> seen;
    re2::StringPiece m[3];
    size_t pos = 0;
    // anchors counts every match, including those skipped below, so a page with thousands of
    // useless links still ends the scan.
    for (size_t anchors = 0; anchors < kMaxAnchors && out.size() < kMaxLinks && pos <= html.size(); anchors++) {
        if (!t.pageLink.Match(re2::StringPiece(html.data(), html.size()), pos, html.size(), RE2::UNANCHORED, m, 3))
            break;
        // The match points into html, so the pointer difference is its offset. Moving on by at
        // least one byte keeps an empty match from being found forever.
        pos = size_t(m[0].data() - html.data()) + std::max<size_t>(m[0].size(), 1);
        std::string href(trimSpace(htmlDecode(std::string_view(m[1].data(), m[1].size()))));
        auto ref = parseURL(href);
        if (!ref) continue;
        URL abs = resolve(*base, *ref);
        if (abs.scheme != "http" && abs.scheme != "https") continue;
        // Judged on the decoded path of the resolved address, so an extension that appears only in
        // the query does not count.
        if (!fileKindIs(fileExtension(decodedPath(abs.path)), kWebLink)) continue;
        std::string url = wireAddress(abs.str());
        bool dup = false;
        // Compared after resolving, so a relative and a full link to one file are listed once,
        // with the first link's text. The list holds at most kMaxLinks entries, which keeps a
        // plain scan cheap.
        for (auto& s : seen) dup = dup || s == url;
        if (dup) continue;
        seen.push_back(url);
        out.push_back({cutRunes(htmlPlain(std::string_view(m[2].data(), m[2].size())), 90), std::move(url)});
    }
    return out;
}

PageWithFiles pageWithFiles(const Ctx& ctx, std::string_view address) {
    auto u = publicAddress(address);
    if (!u) return {};
    auto page = httpGetText(ctx, wireAddress(u->str()), kPageReadLimit, "", kWebPageCap);
    // A failed fetch and a page that is not HTML both give the same empty result as a refused
    // address.
    if (!page || asciiLower(page->contentType).find("html") == std::string::npos) return {};
    PageWithFiles out;
    // Links first, on the raw page: navigation, footers and forms hold documents too. Relative
    // links belong to the address the page really came from.
    out.links = documentLinks(page->text, page->url.empty() ? u->str() : page->url);
    out.text = pageTextOf(page->text);
    return out;
}

// ---- downloads ---------------------------------------------------------------------------------------

Result<DownloadedFile> downloadFile(const Ctx& ctxIn, std::string_view address, std::string_view wantedName,
                                    const std::string& folder) {
    auto u = parseURL(trimSpace(address));
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty())
        return fail("the address must be a full http:// or https:// link to the file");
    if (isPrivateHost(u->hostname()))
        return fail(
            "that address is on this computer or the local network; only files on the public web can be downloaded");

    auto [ctx, cancel] = Context::withTimeout(ctxIn ? ctxIn : Context::background(), std::chrono::minutes(10));
    struct Release {
        CancelFn& f;
        // Cancels the context on every way out, not just when the ten minutes run out.
        ~Release() { f(); }
    } release{cancel};

    // These locals are captured by reference in the callbacks below, so they must be declared
    // before the request and outlive send().
    PartFile part;
    part.folder = folder;
    DownloadPlan plan;
    std::string refusal;
    bool bodyStarted = false;
    http::Request req;
    req.url = wireAddress(u->str());
    // The extra byte makes an oversized body visible: 104857600 bytes are accepted, while
    // 104857601 fail the check on part.written.
    req.maxBody = size_t(kMaxDownload) + 1;
    // Everything the headers can refuse is refused before the folder sees a file.
    req.check = [&](const http::Response& head) {
        refusal = judgeDownload(head, *u, wantedName, plan);
        if (refusal.empty() && !part.open()) refusal = "could not write into " + folder;
        return refusal;
    };
    req.sink = [&](std::string_view chunk) {
        // Set before the write, so a failure on the very first chunk is not reported as an
        // unreachable site.
        bodyStarted = true;
        return part.write(chunk);
    };
    auto r = downloadClient().send(ctx, std::move(req));
    if (!r) {
        // A refusal made in check comes first, since the client's error would only say that the
        // request was stopped.
        if (!refusal.empty()) return fail(refusal);
        // Once the body flows, an error is the copy's own and goes back as it is.
        if (bodyStarted) return fail(r.error().text);
        return fail("could not reach the site: " + r.error().text);
    }
    if (part.writeError) return fail(*part.writeError);
    // Closed before the size checks and the rename, because a close can still report that data was
    // not stored.
    if (auto e = part.close()) return fail(*e);
    if (part.written > kMaxDownload) return fail("the file is larger than 100 MB");
    if (part.written == 0) return fail("the site sent an empty file");
    // From here the part file is either renamed or, on failure, removed when part goes out of
    // scope.
    auto saved = moveToFreeName(part, safeName(plan.base), plan.kind);
    if (!saved) return std::unexpected(saved.error());
    return DownloadedFile{*saved, pathName(*saved)};
}

}  // namespace tess
