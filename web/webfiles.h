// Documents on web pages and guarded downloads: a page read with its document links, and one
// document saved from the public web into a folder.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tess {

namespace http {
class Client;
}

// A document link found on a page.
struct FileLink {
    std::string Title;  // the link's text as plain text, at most 90 characters; may be empty
    std::string URL;    // absolute
};

// The page-link pattern, built once and shared read-only. main touches webFileTables() at start-up;
// a pattern that does not compile ends the program. (The file kinds are files/filekinds.h's.)
struct WebFileTables {
    RE2 pageLink{R"re((?is)<a\b[^>]*?href\s*=\s*["']([^"'#]+)["'][^>]*>(.*?)</a>)re"};
};
const WebFileTables& webFileTables();

// The guarded client of downloads: every address dialled (each redirect hop and the proxy
// included) must be public ("address is not on the public internet"); connect and TLS 15 s each,
// response headers 30 s, no overall limit; at most 7 redirects, each to http or https.
const http::Client& downloadClient();

// True when the 4- or 16-byte address must not be connected to (anything else counts as private).
// IPv4-mapped and IPv4-compatible IPv6 addresses are judged by their IPv4 part.
bool privateIP(std::span<const uint8_t> address);

// The document links of a page (at most 40 of its first 3000 anchors, each address once), resolved
// against base, the page's final address.
std::vector<FileLink> documentLinks(std::string_view html, std::string_view base);

struct PageWithFiles {
    std::string text;  // untrusted page text, for the caller's untrusted-content frame
    std::vector<FileLink> links;
};
// A public HTML page's text and its document links; both empty when the address is refused or
// unreachable, the answer is an error or is not HTML.
PageWithFiles pageWithFiles(const Ctx& ctx, std::string_view address);

struct DownloadedFile {
    std::string path;  // full path of the saved file
    std::string name;  // its file name
};
// Saves one document, table, picture, audio, video or archive from the public web into folder,
// under a free name that no existing file loses. Errors are finished English sentences for the
// assistant (the tool puts "FAILED: " in front). No partial file survives a failure, and an answer
// that its headers refuse (status, declared size, kind) never makes a file at all.
Result<DownloadedFile> downloadFile(const Ctx& ctx, std::string_view address, std::string_view wantedName,
                                    const std::string& folder);

// The file name that a Content-Disposition value carries ("filename*" before "filename"), only
// its last path element; "" when there is none or the value does not parse.
std::string dispositionName(std::string_view value);
// The media type of a Content-Type value, lower case, without parameters; "" when it does not parse.
std::string mediaTypeOf(std::string_view value);

}  // namespace tess
