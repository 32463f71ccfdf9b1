/*
 * Looks for a newer build in a signed manifest and stages its installer on disk. Check fetches the
 * manifest and its signature, verifies them, picks the entry for this platform and keeps it as the
 * pending offer. Download takes that offer, writes the file and compares its size and SHA-256 with
 * the entry; since the signature covers the entry, this ties the installer to the key. The view's
 * state, under mu_, decides which call may go ahead, while network and disk work runs with the
 * lock released.
 */
#include "shell/updater.h"

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include "base/buildinfo.h"
#include "base/codec.h"
#include "base/startup.h"
#include "base/strutil.h"
#include "base/timestamp.h"
#include "net/url.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "shell/settings.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

constexpr size_t kManifestLimit = 1048576;
constexpr size_t kSignatureLimit = 4096;
// The largest size, inclusive, that pickUpdate accepts from an entry; the two limits above cap the
// HTTP bodies that fetch reads.
constexpr int64_t kMaxInstaller = 1073741824;

const char* const kNotValid = "the update manifest is not valid";
const char* const kBadSignature = "the update manifest's signature is not valid";

// A function and not a constant, so the language is the one set at the time of the call.
std::string noUpdateText() { return L("There is no update to install.", "ไม่มีรุ่นใหม่ให้ติดตั้ง"); }
std::string downloadFailedText() { return L("The download failed. Try again.", "ดาวน์โหลดไม่สำเร็จ ลองใหม่อีกครั้ง"); }

// Pure Ed25519: no digest is named, the whole message goes in at once.
bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // OpenSSL reports failure as 0 or as a negative number, so only an exact 1 counts as success.
    bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    // Freeing a null context does nothing, so the failed allocation needs no branch of its own.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return ok;
}

void readEntry(JsonReader& r, ManifestFile& f) { r.str("url", f.URL).str("sha256", f.SHA256).integer("size", f.Size); }

}  // namespace

UpdaterSetup::UpdaterSetup()
    : version(appVersion),
      build(appBuild),
      devFlag(tess::devFlag),
      manifestURL(updateManifestURL),
      publicKey(updatePublicKey),
      env(envVar),
      dataDir(tess::dataDir) {}

// Zero means that this build takes no updates: Check returns at once and pickUpdate offers
// nothing. Build text that does not parse as a number gives zero too.
uint64_t ownBuildNumber(std::string_view version, std::string_view build) {
    if (version.empty() || version == "dev" || build.empty()) return 0;
    return parseInt<uint64_t>(build).value_or(0);
}

// The signature is checked over the exact bytes received before they are parsed, so unsigned text
// never reaches the JSON code. With an empty key list nothing verifies and the manifest is
// refused.
Result<Manifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                const std::vector<std::string>& keys) {
    // The signature arrives as base64 text, so a line feed at its end is trimmed; decoded, an
    // Ed25519 signature is 64 bytes.
    auto sig = base64Decode(trimASCII(signature), kBase64Std);
    if (!sig || sig->size() != 64) return fail(kBadSignature);
    bool verified = false;
    for (const auto& k : keys) {
        // One matching key is enough, and a key that is not 32 bytes long is passed over.
        if (k.size() == 32 && ed25519Verify(k, *sig, manifest)) {
            verified = true;
            break;
        }
    }
    if (!verified) return fail(kBadSignature);

    auto j = parseJSON(manifest);
    if (!j || !j->is_object()) return fail(kNotValid);
    Manifest m;
    JsonReader r(*j);
    r.str("version", m.Version).integer("build", m.Build).str("notes", m.Notes);
    // A manifest without files, or with null there, still passes; pickUpdate then finds no entry
    // and reports no update.
    if (const Json* files = r.get("files"); files && !files->is_null()) {
        if (!files->is_object()) return fail(kNotValid);
        for (const auto& [name, entry] : files->items()) {
            ManifestFile f;
            if (!entry.is_null()) {
                if (!entry.is_object()) return fail(kNotValid);
                JsonReader fr(entry);
                readEntry(fr, f);
                if (!fr.ok()) return fail(kNotValid);
            }
            m.Files[name] = std::move(f);
        }
    }
    if (!r.ok() || !RE2::PartialMatch(m.Version, shellTables().version) || m.Build == 0) return fail(kNotValid);
    return m;
}

// Has three outcomes: an empty optional when there is nothing to install, an error when this
// platform's entry is unusable, or the entry itself.
Result<std::optional<ManifestFile>> pickUpdate(const Manifest& m, std::string_view platform, uint64_t ownBuild,
                                               bool testMode) {
    // Only a higher build number is an update: with ownBuild 41, a manifest of build 41 or 40
    // offers nothing and 42 goes on. A signed but older manifest therefore cannot bring about a
    // downgrade.
    if (ownBuild == 0 || ownBuild >= m.Build) return std::nullopt;
    auto it = m.Files.find(std::string(platform));
    if (it == m.Files.end()) return std::nullopt;
    ManifestFile f = it->second;
    auto u = parseURL(f.URL);
    bool fileScheme = testMode && u && u->scheme == "file";
    // A file address has no host, so it passes only in test mode.
    if (!u || (u->hostname().empty() && !fileScheme)) return fail(kNotValid);
    if (u->scheme != "https" && !(testMode && (fileScheme || loopbackOrHTTPS(u->scheme, u->host))))
        return fail("the update is not served over https");
    // verifyDownload compares the digest as text with lower-case output, so an upper-case one from
    // the manifest must be folded first.
    f.SHA256 = asciiLower(f.SHA256);
    if (!RE2::PartialMatch(f.SHA256, shellTables().digest) || f.Size < 1 || f.Size > kMaxInstaller)
        return fail(kNotValid);
    return f;
}

// Reads the file back in pieces, so memory use does not grow with the installer. The entry must
// come from pickUpdate, which has put the digest in lower case.
Status verifyDownload(const std::string& path, const ManifestFile& file) {
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) return fail(fsError("open", path, err));
    Sha256 digest;
    std::vector<char> buf(1 << 20);
    int64_t count = 0;
    for (;;) {
        ssize_t n = fsys::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int e = errno;
            fsys::close(fd);
            return fail(fsError("read", path, e));
        }
        if (n == 0) break;
        count += n;
        digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    fsys::close(fd);
    if (count != file.Size || hexLower(digest.finish()) != file.SHA256)
        return fail(L("The update failed its integrity check and was not installed.",
                      "ไฟล์อัปเดตไม่ผ่านการตรวจสอบความถูกต้อง จึงไม่ได้ติดตั้ง"));
    return {};
}

Updater::Updater(UpdaterSetup setup)
    : setup_(std::move(setup)),
      build_(ownBuildNumber(setup_.version, setup_.build)),
      client_([&] {
          http::ClientOptions o;
          // Long enough for the installer; fetch sets a shorter limit of its own for the small
          // files.
          o.timeout = 600s;
          o.userAgent = "TessarineAI-Windows/" + setup_.version;
          return o;
      }()) {
    // This view lasts, since Check leaves it alone and Download finds no offer.
    if (build_ == 0) view_.State = "dev";
}

UpdateView Updater::View() const {
    std::lock_guard lk(mu_);
    return view_;
}

std::string Updater::Staged() const {
    std::lock_guard lk(mu_);
    return view_.State == "ready" ? staged_ : "";
}

// Replaces the whole view, so a field the caller leaves out is cleared, and stamps the time. It
// takes mu_ itself and must not be called with that lock held.
void Updater::set(UpdateView v) {
    v.Checked = formatRFC3339(Timestamp::now(), false);
    std::lock_guard lk(mu_);
    view_ = std::move(v);
}

UpdateConfig Updater::updateConfig() const {
    UpdateConfig c;
    // Both the build's flag and the variable must be "1" before the environment can replace the
    // address or the key.
    c.testMode = setup_.devFlag == "1" && setup_.env("TESSARINE_TEST_UPDATE") == "1";
    c.manifestURL = setup_.manifestURL;
    std::string keyText = setup_.publicKey;
    if (c.testMode) {
        if (auto v = setup_.env("TESSARINE_UPDATE_MANIFEST"); !v.empty()) c.manifestURL = v;
        if (auto v = setup_.env("TESSARINE_UPDATE_PUBKEY"); !v.empty()) keyText = v;
    }
    // A key that does not decode to 32 bytes leaves the list empty, and every manifest is then
    // refused.
    if (auto k = base64Decode(keyText, kBase64Std); k && k->size() == 32) c.keys.push_back(std::move(*k));
    return c;
}

Result<std::string> Updater::fetch(const Ctx& ctx, const std::string& address, size_t limit, bool testMode) const {
    auto u = parseURL(address);
    if (!u) return fail(kNotValid);
    if (testMode && u->scheme == "file") return readFile(u->path);
    if (u->scheme != "https" && !(testMode && loopbackOrHTTPS(u->scheme, u->host)))
        return fail("the update address is not https");
    // The limit is nested in the caller's context, so cancelling that one ends the request early
    // as well.
    auto [c, cancel] = Context::withTimeout(ctx, 20s);
    http::Request req;
    req.url = address;
    req.headers = {{"Cache-Control", "no-cache"}};
    req.maxBody = limit;
    // An error page's body is never read.
    req.check = [](const http::Response& head) {
        return head.status == 200 ? std::string() : "HTTP " + std::to_string(head.status);
    };
    auto r = client_.send(c, std::move(req));
    cancel();
    if (!r) return std::unexpected(r.error());
    return std::move(r->body);
}

UpdateView Updater::Check(const Ctx& ctx) {
    if (build_ == 0) return View();
    {
        std::lock_guard lk(mu_);
        // Claiming "checking" under the same lock as the test lets one check run at a time. A
        // download in progress or a staged installer is not disturbed either.
        if (view_.State == "downloading" || view_.State == "ready" || view_.State == "checking") return view_;
        view_.State = "checking";
    }
    auto cfg = updateConfig();
    auto manifest = fetch(ctx, cfg.manifestURL, kManifestLimit, cfg.testMode);
    // The signature sits at the manifest's address with ".sig" added, and is requested only once
    // the manifest has arrived.
    Result<std::string> sig = manifest ? fetch(ctx, cfg.manifestURL + ".sig", kSignatureLimit, cfg.testMode)
                                       : std::unexpected(manifest.error());
    if (!manifest || !sig) {
        set({"failed", "", "",
             L("Could not check for updates. It will be tried again later.", "ตรวจหารุ่นใหม่ไม่ได้ จะลองใหม่ภายหลัง")});
        return View();
    }
    auto m = verifyManifest(*manifest, *sig, cfg.keys);
    if (!m) {
        set({"failed", "", "",
             L("The update information failed its signature check and was ignored.",
               "ข้อมูลอัปเดตไม่ผ่านการตรวจลายเซ็น จึงไม่ใช้ข้อมูลนี้")});
        return View();
    }
    auto entry = pickUpdate(*m, "windows", build_, cfg.testMode);
    if (!entry) {
        set({"failed", "", "",
             L("The update information is not valid and was ignored.", "ข้อมูลอัปเดตไม่ถูกต้อง จึงไม่ใช้ข้อมูลนี้")});
        return View();
    }
    {
        // A signed answer without an update withdraws any earlier offer; only a failed check keeps it.
        std::lock_guard lk(mu_);
        // The offer is stored before the view says "available", so a Download that sees that state
        // finds the matching file.
        if (*entry) {
            pending_ = *m;
            file_ = **entry;
        } else {
            pending_.reset();
            file_.reset();
        }
    }
    if (*entry)
        set({"available", m->Version, m->Notes});
    else
        set({"uptodate"});
    return View();
}

// Gives an empty string on success, else the message for the user. Calling it again once the
// installer is staged also counts as success.
std::string Updater::Download(const Ctx& ctx) {
    ManifestFile file;
    std::string version, notes;
    {
        std::lock_guard lk(mu_);
        // "failed" is accepted so that a broken download can be retried, or an earlier offer used
        // after a failed check.
        if (!pending_ || !file_ || (view_.State != "available" && view_.State != "failed"))
            return view_.State == "ready" ? "" : noUpdateText();
        file = *file_;
        version = pending_->Version;
        notes = pending_->Notes;
        // Set under the lock that tested the state, this keeps a second Download or a Check out
        // while the file is being written.
        view_ = {"downloading", version, notes};
    }
    std::string msg = download(ctx, file, version, updateConfig().testMode);
    if (!msg.empty()) {
        set({"failed", version, "", msg});
        return msg;
    }
    return "";
}

// Steps of Download that touch the disk and the network, outside the lock. Stages the file and moves
// the view to "ready" on success; otherwise gives the message.
std::string Updater::download(const Ctx& ctx, const ManifestFile& file, const std::string& version, bool testMode) {
    std::string dir = joinPath(setup_.dataDir(), "update");
    // Clears whatever an earlier attempt left, so the folder holds just the installer written
    // below.
    if (int e = fsys::removeTree(dir)) return std::error_code(e, std::generic_category()).message();
    if (int e = fsys::makeDir(dir, 0700)) return fsError("mkdir", dir, e);
    std::string path = joinPath(dir, "Tessarine-AI-Setup-" + version + ".exe");

    auto u = parseURL(file.URL);
    if (testMode && u && u->scheme == "file") {
        auto bytes = readFile(u->path);
        if (!bytes) return downloadFailedText();
        if (auto w = writeFileAtomic(path, *bytes, 0600); !w) return w.error().text;
    } else {
        int fd = -1;
        std::string openError;
        bool writeFailed = false;
        http::Request req;
        req.url = file.URL;
        // One byte past the declared size is enough to prove the file wrong.
        req.maxBody = static_cast<size_t>(file.Size) + 1;
        req.check = [&](const http::Response& head) -> std::string {
            if (head.status != 200) return "HTTP " + std::to_string(head.status);
            // Opened only after a 200 reply, so a refused request leaves no file behind.
            fd = fsys::open(path, fsys::kWrite | fsys::kCreate | fsys::kTruncate | fsys::kNoFollow, 0600);
            if (fd < 0) openError = fsError("open", path, errno);
            return openError;
        };
        req.sink = [&](std::string_view chunk) {
            if (fsys::writeAll(fd, std::span<const std::string_view>(&chunk, 1)) != 0) writeFailed = true;
            // Returning false ends the transfer at the first failed write.
            return !writeFailed;
        };
        auto r = client_.send(ctx, std::move(req));
        // Some write errors show up only at close, so a failed close counts as a failed write.
        if (fd >= 0 && fsys::close(fd) != 0) writeFailed = true;
        // Comes before the general failure because it names the real cause; no file was opened, so
        // there is none to remove.
        if (!openError.empty()) return openError;
        if (!r || writeFailed) {
            fsys::remove(path);
            return downloadFailedText();
        }
    }

    // Both branches meet here, and the check reads from disk, so it covers what was stored and not
    // just what was received.
    if (auto v = verifyDownload(path, file); !v) {
        fsys::remove(path);
        return v.error().text;
    }
    std::lock_guard lk(mu_);
    // The path and the state change under one lock, so Staged never sees "ready" with an old path.
    // Version and notes stay as Download set them.
    staged_ = path;
    view_.State = "ready";
    return "";
}

std::unique_ptr<Updater> newUpdater(UpdaterSetup setup) { return std::make_unique<Updater>(std::move(setup)); }

}  // namespace tess
