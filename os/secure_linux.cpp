// The per-user protection on Linux: AES-256-GCM with a random key kept in a 0600 file of the user's
// own, the user id bound in as associated data. There is no plaintext fallback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "os/paths.h"
#include "os/secure.h"

namespace tess {

namespace {

constexpr size_t keyLen = 32, nonceLen = 12, tagLen = 16;

// Authenticated but not stored in the file, so protect and unprotect must build the same text: a
// file made under uid 1000 fails the tag check under uid 1001 even with the same key.
std::string aad() { return "tessarine-protect:uid=" + std::to_string(::geteuid()); }

std::unexpected<Error> protectFailed() { return fail(std::string(protectError)); }

// The key file is accepted only when it is ours, regular, exactly 32 bytes and private.
Result<std::string> readKey(const std::string& path) {
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, not ENOENT, so it is not
    // taken for a missing key. O_NONBLOCK keeps the open from hanging on a FIFO before its type is
    // checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // The errno travels as the error's text; loadOrCreateKey compares it with ENOENT to tell a
    // missing file from an unusable one.
    if (fd < 0) return fail(Error{Error::Kind::Failed, std::to_string(errno)});
    struct stat st {};
    std::string key(keyLen, '\0');
    // fstat looks at the open descriptor, so the checks and the read concern the same file even if
    // the path is replaced meanwhile. Mode 0640 & 077 leaves 040 and is refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(keyLen) &&
              ::read(fd, key.data(), keyLen) == static_cast<ssize_t>(keyLen);
    ::close(fd);
    if (!ok) return protectFailed();
    return key;
}

// Creates a key only on ENOENT: a file that fails readKey's checks is reported and left alone,
// since a new key could not open what the old one protected.
Result<std::string> loadOrCreateKey() {
    static std::mutex mu;
    // Keyed by path, because the environment can change what protectKeyPath returns; never
    // deleted, so it stays usable during static destruction.
    static auto* cache = new std::map<std::string, std::string>();
    auto path = protectKeyPath();
    std::lock_guard lk(mu);
    if (auto it = cache->find(path); it != cache->end()) return it->second;

    auto key = readKey(path);
    if (!key && key.error().text == std::to_string(ENOENT)) {
        auto slash = path.rfind('/');
        makeDirs(path.substr(0, slash), 0700);
        // Write the whole key under a unique name, then link it into place: a racing process
        // either wins or reads the winner's complete key.
        std::string fresh(keyLen, '\0');
        randomBytes(fresh.data(), keyLen);
        // In the key's own folder, because link cannot cross file systems.
        std::string tmp = path + "." + randomToken(8) + ".new";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return protectFailed();
        // Flushed before it gets its final name; a short write counts as failure.
        bool wrote = ::write(fd, fresh.data(), keyLen) == static_cast<ssize_t>(keyLen) && ::fsync(fd) == 0;
        ::close(fd);
        if (wrote) ::link(tmp.c_str(), path.c_str());  // EEXIST: another process won
        ::unlink(tmp.c_str());
        // Read back rather than use fresh: if link lost the race, the file holds the other
        // process's key.
        key = readKey(path);
    }
    if (!key) return protectFailed();
    cache->emplace(path, *key);
    return *key;
}

// Frees the context on every return path. p may be null, so both ok chains test it first.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string protectKeyPath() {
    std::string base = envVar("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(homeDir(), ".local/share");
    return joinPath(joinPath(base, "tessarine"), "protect.key");
}

Result<std::string> protect(std::string_view plain) {
    auto key = loadOrCreateKey();
    if (!key) return protectFailed();
    // New for each call: GCM loses its protection when one key meets the same nonce twice.
    unsigned char nonce[nonceLen];
    randomBytes(nonce, nonceLen);
    CipherCtx c;
    // Layout: magic 5, nonce 12, ciphertext as long as the plaintext, tag 16; 10 bytes of
    // plaintext make a file of 43.
    std::string out(protectMagic);
    out.append(reinterpret_cast<const char*>(nonce), nonceLen);
    std::string body(plain.size() + tagLen, '\0');
    int len = 0, fin = 0;
    auto a = aad();
    // The order matters: cipher, nonce length, key and nonce, associated data (null output), then
    // the text. The second update overwrites len, which the first set for the associated data.
    bool ok =
        c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, nonceLen, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
        EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(a.data()), int(a.size())) == 1 &&
        EVP_EncryptUpdate(c.p, reinterpret_cast<unsigned char*>(body.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(body.data()) + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, tagLen, body.data() + len + fin) == 1;
    if (!ok) return protectFailed();
    body.resize(size_t(len + fin) + tagLen);
    out += body;
    return out;
}

Result<std::string> unprotect(std::string_view file) {
    if (file.size() < protectMagic.size() || file.substr(0, protectMagic.size()) != protectMagic)
        return protectFailed();
    auto blob = file.substr(protectMagic.size());
    // An empty blob is refused, as the system's protection refuses it.
    if (blob.size() < nonceLen + tagLen) return protectFailed();
    auto key = loadOrCreateKey();
    if (!key) return protectFailed();
    auto nonce = blob.substr(0, nonceLen);
    auto tag = blob.substr(blob.size() - tagLen);
    auto cipher = blob.substr(nonceLen, blob.size() - nonceLen - tagLen);
    CipherCtx c;
    std::string plain(cipher.size() + 16, '\0');
    int len = 0, fin = 0;
    auto a = aad();
    std::string tagCopy(tag);
    // Decrypted bytes land in plain before they are verified. EVP_DecryptFinal_ex compares the
    // tag, which must be set before it, and only its success lets plain be returned.
    bool ok =
        c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, nonceLen, nullptr) == 1 &&
        EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(a.data()), int(a.size())) == 1 &&
        EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, tagLen, tagCopy.data()) == 1 &&
        EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    if (!ok) return protectFailed();
    plain.resize(size_t(len + fin));
    return plain;
}

}  // namespace tess
