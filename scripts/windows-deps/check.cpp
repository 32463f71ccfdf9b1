// Links one call of each library in the Windows prefix and prints the versions; run under Wine by
// scripts/windows-deps-check.sh. Exits non-zero where a library answers wrongly.
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <utf8proc.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

static int failures = 0;

// Counts a failure and goes on, so one run reports every wrong answer and main turns the count
// into the exit code.
static void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main() {
    std::printf("zlib %s\n", zlibVersion());

    // A digest through the assembly the mingw64 target builds.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest("abc", 3, md, &mdlen, EVP_sha256(), nullptr);
    // Checks the length and the first and last bytes of the well-known digest, enough to show up a
    // miscompiled routine.
    expect(mdlen == 32 && md[0] == 0xba && md[31] == 0xad, "OpenSSL SHA-256 of \"abc\"");
    std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
    std::printf("  %s\n", OpenSSL_version(OPENSSL_DIR));

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const curl_version_info_data* cv = curl_version_info(CURLVERSION_NOW);
    std::string protocols;
    // The list ends with a null pointer; joined with single spaces for the comparison below.
    for (const char* const* p = cv->protocols; *p; ++p) protocols += std::string(protocols.empty() ? "" : " ") + *p;
    std::printf("curl %s (%s, zlib %s), protocols: %s\n", cv->version, cv->ssl_version,
                cv->libz_version ? cv->libz_version : "none", protocols.c_str());
    // An exact match, so an extra protocol fails as surely as a missing one.
    expect(protocols == "http https", "curl speaks HTTP and HTTPS only");
    // The version is null when curl was built without zlib.
    expect(cv->libz_version != nullptr, "curl decodes gzip bodies");
    expect(std::strncmp(cv->ssl_version, "OpenSSL/", 8) == 0, "curl's TLS is OpenSSL");
    curl_global_cleanup();

    int n = 0;
    // FullMatch must cover the whole string; its one group is parsed as a number into n.
    expect(RE2::FullMatch("tessarine-42", R"(\w+-(\d+))", &n) && n == 42, "RE2 match");
    std::printf("RE2 matched %d\n", n);

    std::printf("libzip %s\n", zip_libzip_version());

    simdjson::dom::parser parser;
    // The parser may read past the end of its input, so the text needs simdjson's padding.
    simdjson::padded_string doc(std::string(R"({"a":[1,2,3]})"));
    int64_t last = 0;
    // An error in parsing or in either lookup is carried along the chain and comes out of get;
    // index 2 of [1,2,3] is 3.
    auto err = parser.parse(doc)["a"].at(2).get(last);
    expect(!err && last == 3, "simdjson parse");
    std::printf("simdjson %d.%d.%d (%s)\n", simdjson::SIMDJSON_VERSION_MAJOR, simdjson::SIMDJSON_VERSION_MINOR,
                simdjson::SIMDJSON_VERSION_REVISION, simdjson::get_active_implementation()->name().c_str());

    // Capital A with diaeresis lowers to its small form, and Thai digit one counts as a decimal
    // digit.
    expect(utf8proc_tolower(0xC4) == 0xE4 && utf8proc_category(0x0E51) == UTF8PROC_CATEGORY_ND, "utf8proc properties");
    std::printf("utf8proc %s (Unicode %s)\n", utf8proc_version(), utf8proc_unicode_version());

    auto j = nlohmann::json::parse(R"({"k":"v"})");
    expect(j.value("k", "") == "v", "nlohmann-json parse");
    std::printf("nlohmann-json %d.%d.%d\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                NLOHMANN_JSON_VERSION_PATCH);

    // Made, never connected: no packet leaves.
    httplib::SSLClient client("localhost", 1);
    // Valid means that the TLS context could be set up, which needs no server.
    expect(client.is_valid(), "cpp-httplib TLS client");
    std::printf("cpp-httplib %s with OpenSSL\n", CPPHTTPLIB_VERSION);

    // The success text has no placeholder, so the extra argument is ignored.
    std::printf(failures ? "%d failed\n" : "all libraries answered\n", failures);
    return failures ? 1 : 0;
}
