/*
 * Pins the base64, digest and hex helpers to known answers, with binary data held in std::string.
 * The strict base64 decoder is run against the encoder in four forms, then on texts it must turn
 * down; the lenient one must return whatever bytes it can find. Digests are raw bytes, so they
 * pass through hexLower or base64Encode before the comparison. Literals with a zero byte carry an
 * explicit length, because a plain literal would end at the NUL.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tess;

namespace {

// Two digits make one byte, so "0b0c" gives 0x0b 0x0c. The i + 1 bound drops an odd last digit,
// and std::stoi throws on a pair that does not start as a number.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

struct B64Case {
    std::string plain, std, stdRaw, url, urlRaw;
};

}  // namespace

TEST(Base64, RFC4648VectorsInEveryForm) {
    // Lengths 0 to 6 meet each remainder by 3: one byte left over gives two characters and "==",
    // two give three and "=". The bytes fb ff bf split into the sextets 62, 63, 62, 63, the two
    // values on which the alphabets disagree.
    std::vector<B64Case> cases = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        // The two alphabets differ only in the last two sextets.
        {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
        {"\xff\xfe", "//4=", "//4", "__4=", "__4"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.std);
        EXPECT_EQ(base64Encode(c.plain, kBase64Std), c.std);
        EXPECT_EQ(base64Encode(c.plain, kBase64StdRaw), c.stdRaw);
        EXPECT_EQ(base64Encode(c.plain, kBase64URL), c.url);
        EXPECT_EQ(base64Encode(c.plain, kBase64URLRaw), c.urlRaw);
        EXPECT_EQ(base64Decode(c.std, kBase64Std), c.plain);
        EXPECT_EQ(base64Decode(c.stdRaw, kBase64StdRaw), c.plain);
        EXPECT_EQ(base64Decode(c.url, kBase64URL), c.plain);
        EXPECT_EQ(base64Decode(c.urlRaw, kBase64URLRaw), c.plain);
    }
}

TEST(Base64, BadInputIsRefusedNotGuessed) {
    struct Bad {
        std::string text;
        Base64 form;
    };
    // In "Zh==" h is 33 (100001), whose low four bits lie past the byte; g in "Zg==" is 100000 and
    // leaves zeros there. Accepting both would give the byte f two texts. The NUL row needs its
    // length 4, or the text would shrink to "Zm" and be refused for missing fill instead.
    std::vector<Bad> cases = {
        {"Zg", kBase64Std},         // fill missing
        {"Zg=", kBase64Std},        // fill short
        {"Zg===", kBase64Std},      // fill long
        {"Z===", kBase64Std},       // a lone sextet
        {"Zg==", kBase64StdRaw},    // fill where none belongs
        {"Zm9v=", kBase64StdRaw},   // fill after a whole group
        {"Z", kBase64StdRaw},       // a lone sextet
        {"Zm9vY", kBase64URLRaw},   // a lone sextet after whole groups
        {"Zh==", kBase64Std},       // bits set after the last byte
        {"Zm9=", kBase64Std},       // bits set after the last byte
        {"Zm=v", kBase64Std},       // fill inside
        {"Zm 9v", kBase64StdRaw},   // white space
        {"Zm9v\n", kBase64StdRaw},  // line feed
        {"-_-_", kBase64Std},       // URL alphabet in the standard form
        {"+/+/", kBase64URL},       // standard alphabet in the URL form
        {"Zm9v\xc3\xa9", kBase64StdRaw},
        {std::string("Zm\0v", 4), kBase64Std},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(base64Decode(c.text, c.form));
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    // 37 is one more than a multiple of 3, so the lengths 0, 37, 74 end with no, two and one fill
    // signs in the padded forms.
    for (size_t n = 0; n <= all.size(); n += 37)
        for (Base64 f : {kBase64Std, kBase64StdRaw, kBase64URL, kBase64URLRaw})
            EXPECT_EQ(base64Decode(base64Encode(all.substr(0, n), f), f), all.substr(0, n));
}

// Mail bodies come folded, padded in the middle (concatenated parts) and with stray bytes; the
// lenient reading takes what it can and never refuses.
TEST(Base64, LenientReadingOfMailBodies) {
    // Fill does not close a group here: the four Q of "QQ==QQ==" are 16 each and join into one
    // 24-bit group, 41 04 10, instead of giving "A" twice. A lone sextet at the end holds 6 bits,
    // less than a byte, and is dropped.
    struct Case {
        const char* what;
        std::string in, want;
    } cases[] = {
        {"clean", "aGVsbG8gd29ybGQ=", "hello world"},
        {"line breaks inside a quartet", "aGVs\r\nbG8gd29y\r\nbGQ", "hello world"},
        {"stray characters", "aGV*sb#G8=", "hello"},
        {"unpadded", "aGVsbG8x", "hello1"},
        {"a lone sextet at the end", "aGVsbG8xY", "hello1"},
        {"fill in the middle is passed over", "QQ==QQ==", "\x41\x04\x10"},
        {"set bits after the last byte", "QR", "A"},
        {"URL alphabet is not the alphabet", "-_Zm9v_-", "foo"},
        {"bytes of UTF-8 and NUL passed over",
         std::string("Zm\xc3\xa9\0"
                     "9v",
                     7),
         "foo"},
        {"empty", "", ""},
        {"nothing of the alphabet", "==\r\n*", ""},
        {"one sextet only", "Q", ""},
        {"the standard alphabet's last two", "+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64DecodeLenient(c.in), c.want) << c.what;
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    std::string encoded = base64Encode(all), folded;
    // 256 bytes encode to 344 characters: four lines of 76 and one of 40, which substr clips. 76
    // is a multiple of 4, so these breaks fall between quartets.
    for (size_t at = 0; at < encoded.size(); at += 76) folded += encoded.substr(at, 76) + "\r\n";
    EXPECT_EQ(base64DecodeLenient(folded), all);
}

TEST(Digest, KnownVectors) {
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The WebSocket accept key of RFC 6455.
    EXPECT_EQ(base64Encode(sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // 0f must keep its leading zero, and a0 and ff must not be sign-extended where char is signed.
    EXPECT_EQ(hexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Digest, StreamedSHA256MatchesOneShot) {
    std::string data;
    for (int i = 0; i < 100000; i++) data += char(i * 7);
    Sha256 h;
    // 4093 is 61 more than a multiple of SHA-256's 64-byte block, so updates begin at shifting
    // offsets and partial blocks have to be carried over.
    for (size_t at = 0; at < data.size(); at += 4093) h.update(std::string_view(data).substr(at, 4093));
    EXPECT_EQ(h.finish(), sha256(data));
}

// RFC 4231 test cases 1-7 (case 5 is a truncated MAC and is checked on its first 16 bytes).
TEST(Digest, HMACSHA256RFC4231) {
    struct Case {
        std::string key, data, mac;
    };
    // Longer than the 64-byte block, so HMAC must hash the key first.
    std::string longKey(131, '\xaa');
    std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data);
        // Cutting to the expected length leaves the 64-digit MACs whole and compares 32 digits in
        // the truncated row.
        EXPECT_EQ(hexLower(hmacSHA256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
    }
    // An empty key is a valid key.
    EXPECT_EQ(hexLower(hmacSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}
