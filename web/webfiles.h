// Documents on web pages and guarded downloads: the file-kind tables, a page read with its
// document links, and one document saved from the public web into a folder.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"

namespace tess {

namespace http {
class Client;
}

// A document link found on a page.
struct FileLink {
    std::string Title;  // the link's text as plain text, at most 90 characters; may be empty
    std::string URL;    // absolute
};

using ExtSet = std::set<std::string, std::less<>>;

// The four web tables and the link pattern, built once and shared read-only (mail attachments read
// the tables too). Extensions are lower case without the dot. main touches webFileTables() at
// start-up; a pattern that does not compile ends the program.
struct WebFileTables {
    ExtSet downloadExts{"pdf",  "doc",  "docx", "xls", "xlsx", "xlsm", "csv", "tsv", "ppt", "pptx",
                        "txt",  "md",   "rtf",  "odt", "ods",  "odp",  "json", "xml", "html", "htm",
                        "zip",  "png",  "jpg",  "jpeg", "gif", "webp", "svg", "heic", "tif", "tiff",
                        "mp3",  "m4a",  "wav",  "mp4", "mov",  "epub", "ics", "vcf"};
    ExtSet docLinkExts{"pdf", "doc", "docx", "xls", "xlsx", "xlsm", "csv",
                       "ppt", "pptx", "zip", "odt", "ods", "rtf", "txt"};
    std::map<std::string, std::string, std::less<>> mediaTypeExts{
        {"application/pdf", "pdf"},
        {"application/msword", "doc"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.ms-excel", "xls"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"text/csv", "csv"},
        {"application/vnd.ms-powerpoint", "ppt"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
        {"text/plain", "txt"},
        {"text/markdown", "md"},
        {"application/rtf", "rtf"},
        {"application/json", "json"},
        {"application/xml", "xml"},
        {"text/xml", "xml"},
        {"text/html", "html"},
        {"application/zip", "zip"},
        {"image/png", "png"},
        {"image/jpeg", "jpg"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/svg+xml", "svg"},
        {"text/calendar", "ics"},
    };
    ExtSet blockedExts{"exe", "msi", "msix", "appx", "bat", "cmd", "com", "scr", "ps1", "vbs",
                       "js",  "jar", "dll",  "sys",  "lnk", "reg", "hta", "cpl", "dmg", "pkg",
                       "app", "command", "sh", "deb", "rpm", "apk", "iso", "img"};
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
