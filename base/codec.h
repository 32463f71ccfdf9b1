// Byte codecs and digests every subsystem shares: base64 in both alphabets, lower-case hex,
// SHA-1, SHA-256 and HMAC-SHA-256 over OpenSSL. Nobody writes a second copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

struct Base64 {
    bool url = false;  // "-" and "_" in place of "+" and "/"
    bool pad = true;   // "=" fill to a multiple of four
};
inline constexpr Base64 kBase64Std{false, true};
inline constexpr Base64 kBase64StdRaw{false, false};
inline constexpr Base64 kBase64URL{true, true};
inline constexpr Base64 kBase64URLRaw{true, false};

std::string base64Encode(std::string_view bytes, Base64 form = kBase64Std);
// Strict: a character outside the form's alphabet (white space included), a length the form cannot
// have, misplaced or missing fill, or set bits after the last whole byte give nothing.
std::optional<std::string> base64Decode(std::string_view text, Base64 form = kBase64Std);
// Lenient, as mail bodies need it (the standard alphabet): every character outside the alphabet is
// passed over ("=" and line breaks included, so fill in the middle does not end the text), a lone
// sextet at the end carries no byte, and set bits after the last byte are ignored. Never fails.
std::string base64DecodeLenient(std::string_view text);

std::string hexLower(std::string_view bytes);

// Raw digests (20 and 32 bytes).
std::string sha1(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string hmacSHA256(std::string_view key, std::string_view message);

// SHA-256 over data that arrives in pieces (downloads, attachments).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The raw digest; the object is spent afterwards.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace tess
