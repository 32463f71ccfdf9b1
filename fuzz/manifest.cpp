// The update manifest from any bytes. A first byte with the low bit set: the rest is the manifest,
// signed here with the target's own key, so the mutations reach the JSON and the entry rules. Clear:
// the rest split at the first NUL into manifest and signature text, which must never verify.
// Whatever verifies and is picked names an https (or, in test mode, loopback or file) address, a
// lower-case 64-digit digest and a size within the limit.
#include <openssl/evp.h>

#include <memory>

#include "base/codec.h"
#include "base/strutil.h"
#include "fuzz/fuzz.h"
#include "shell/updater.h"

namespace {

struct Key {
    std::string pub;
    EVP_PKEY* pkey = nullptr;
    Key() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        fuzzCheck(c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_keygen(c, &pkey) == 1, "an Ed25519 key");
        EVP_PKEY_CTX_free(c);
        size_t n = 32;
        pub.resize(n);
        fuzzCheck(EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &n) == 1 && n == 32,
                  "the raw public key");
    }
    std::string sign(std::string_view msg) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        size_t n = sig.size();
        fuzzCheck(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
                      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1,
                  "signing the manifest");
        return tess::base64Encode(sig, tess::kBase64Std);
    }
};

void checkPicked(const tess::Manifest& m, bool testMode) {
    auto f = tess::pickUpdate(m, "windows", 1, testMode);
    if (!f || !*f) return;
    const auto& e = **f;
    fuzzCheck(m.Build > 1, "an update that is not newer");
    fuzzCheck(e.Size >= 1, "an update without a size");
    fuzzCheck(e.SHA256.size() == 64 && e.SHA256.find_first_not_of("0123456789abcdef") == std::string::npos,
              "a digest that is not 64 lower-case hexadecimal digits");
    bool https = tess::asciiLower(std::string_view(e.URL).substr(0, 8)) == "https://";
    fuzzCheck(https || testMode, "an update address that is not https outside test mode");
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    static const Key key;
    if (size == 0) return 0;
    std::string_view rest = fuzzText(data + 1, size - 1);
    if (data[0] & 1) {
        auto m = tess::verifyManifest(rest, key.sign(rest), {key.pub});
        if (!m) return 0;
        fuzzCheck(m->Build > 0, "a verified manifest without a build");
        checkPicked(*m, false);
        checkPicked(*m, true);
        return 0;
    }
    size_t nul = rest.find('\0');
    std::string_view manifest = rest.substr(0, nul);
    std::string_view sig = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    fuzzCheck(!tess::verifyManifest(manifest, sig, {key.pub}), "a manifest verified without our signature");
    return 0;
}
