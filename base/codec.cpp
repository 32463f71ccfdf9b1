/*
 * Turns bytes into base64 or hex text, reads base64 back, and computes digests through OpenSSL.
 * The encoder and the strict decoder follow the given form, while the lenient decoder works with
 * the standard alphabet alone. One-shot digests share a helper, and Sha256 keeps an OpenSSL
 * context between calls: any number of updates, then one finish. A failing OpenSSL call ends the
 * program, so digest callers get no error to handle.
 */
#include "base/codec.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tess {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 63, or -1 for a character outside the alphabet; the two alphabets differ only in the
// values 62 and 63.
int sextet(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// OpenSSL failing on an in-memory digest means the library is broken: nothing sensible can go on.
[[noreturn]] void cryptoBroken(const char* what) {
    std::fprintf(stderr, "Tessarine AI: %s failed in OpenSSL\n", what);
    std::abort();
}

std::string digest(const EVP_MD* md, std::string_view bytes, const char* what) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) cryptoBroken(what);
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string base64Encode(std::string_view bytes, Base64 form) {
    const char* abc = form.url ? kURL : kStd;
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Without fill this is an upper bound.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts matter: a signed char above 127 would spread its sign bit upwards and
        // push the table index past 63.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One byte left gives two characters and two give three. "M" is 0x4D, so v is 0x4D0000 and the
    // sextets are 19 and 16: "TQ", then "==" when fill is wanted.
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        if (rest == 2) out += abc[(v >> 6) & 63];
        if (form.pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64 form) {
    size_t body = text.size();
    if (form.pad) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') body--;
    }
    // A lone sextet cannot carry a byte.
    if (body % 4 == 1) return std::nullopt;
    // The fill must be exactly what the body lacks: 6 characters need 2, 7 need 1, and 8 need
    // none.
    if (form.pad && text.size() - body != (4 - body % 4) % 4) return std::nullopt;
    std::string out;
    out.reserve(body / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body; i++) {
        int v = sextet(text[i], form.url);
        if (v < 0) return std::nullopt;
        // Old bits may run off the top of acc without harm: at most 12 bits are pending at a time,
        // and only those are read.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // The bits left over must be zero, so each text has one decoding and each decoding one text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64DecodeLenient(std::string_view text) {
    // A first pass counts the usable characters, so the second knows where to stop before it
    // decodes anything.
    size_t count = 0;
    for (char c : text)
        if (sextet(c, false) >= 0) count++;
    // A lone sextet after the last whole quartet carries no byte.
    size_t use = count % 4 == 1 ? count - 1 : count;
    std::string out;
    out.reserve(use / 4 * 3 + 2);
    uint32_t acc = 0;
    int have = 0;
    size_t used = 0;
    for (char c : text) {
        int v = sextet(c, false);
        if (v < 0) continue;
        // Reached only with a lone sextet left over: of 5 usable characters, 4 are decoded and the
        // fifth ends the loop.
        if (used++ == use) break;
        acc = (acc << 6) | uint32_t(v);
        if (++have == 4) {
            out += char(acc >> 16);
            out += char(acc >> 8);
            out += char(acc);
            acc = 0;
            have = 0;
        }
    }
    // Two sextets hold 12 bits, so the byte sits above 4 spare ones; three hold 18, giving two
    // bytes above 2 spare ones.
    if (have == 2) {
        out += char(acc >> 4);
    } else if (have == 3) {
        out += char(acc >> 10);
        out += char(acc >> 2);
    }
    return out;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha1(std::string_view bytes) { return digest(EVP_sha1(), bytes, "SHA-1"); }
std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes, "SHA-256"); }

std::string hmacSHA256(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // An empty key still needs a valid pointer.
    static const unsigned char none = 0;
    const void* k = key.empty() ? static_cast<const void*>(&none) : key.data();
    // EVP_Q_mac returns the output pointer, or null on failure, hence the negated test.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, sizeof out, &len))
        cryptoBroken("HMAC-SHA-256");
    return std::string(reinterpret_cast<char*>(out), len);
}

// Owns the OpenSSL context; EVP_MD_CTX_free accepts null, so a failed allocation needs no special
// case here.
struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
    if (!st_->ctx || EVP_DigestInit_ex(st_->ctx, EVP_sha256(), nullptr) != 1) cryptoBroken("SHA-256");
}
// Defined here because unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(st_->ctx, bytes.data(), bytes.size()) != 1) cryptoBroken("SHA-256");
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(st_->ctx, out, &len) != 1) cryptoBroken("SHA-256");
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace tess
