// The one table of file kinds: every use's answers, where the uses differ, the system's table and
// the sniffer.
#include "files/filekinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace tess;

namespace {

// Includes kNamedByType and kReadAs, which have no extension list below. A new use must be added
// here as well, or the check that programs are nothing else passes it by.
constexpr FileUse kUses[] = {kWebSave,      kWebLink,     kProgram,    kNamedByType,
                             kMailDocument, kMailPicture, kUploadType, kReadAs};

// The extensions of each use, as the web downloads, the page links, the mail store and Drive had them.
struct UseCase {
    // The list is meant to be complete: the test expects fileKindIs to refuse any extension it
    // tries that is absent here. Order within a list does not matter.
    FileUse use;
    std::vector<std::string> exts;
};
// The lists also supply each other's negative cases. For example, "gif" stands under kWebSave but
// not under kMailPicture, so the test expects yes for the first and no for the second.
const std::vector<UseCase> kExtsOfUse = {
    {kWebSave, {"pdf", "doc",  "docx", "xls",  "xlsx", "xlsm", "csv", "tsv", "ppt", "pptx", "txt",  "md",  "rtf",
                "odt", "ods",  "odp",  "json", "xml",  "html", "htm", "zip", "png", "jpg",  "jpeg", "gif", "webp",
                "svg", "heic", "tif",  "tiff", "mp3",  "m4a",  "wav", "mp4", "mov", "epub", "ics",  "vcf"}},
    {kWebLink, {"pdf", "doc", "docx", "xls", "xlsx", "xlsm", "csv", "ppt", "pptx", "zip", "odt", "ods", "rtf", "txt"}},
    {kProgram,
     {"exe", "msi", "msix", "appx", "bat", "cmd", "com", "scr",     "ps1", "vbs", "js",  "jar", "dll", "sys",
      "lnk", "reg", "hta",  "cpl",  "dmg", "pkg", "app", "command", "sh",  "deb", "rpm", "apk", "iso", "img"}},
    {kMailDocument,
     {"csv", "doc", "docx", "ods", "odt", "pdf", "ppt", "pptx", "rtf", "txt", "xls", "xlsm", "xlsx", "zip"}},
    {kMailPicture, {"jpg", "jpeg", "png", "tif", "tiff", "webp", "heic"}},
    {kUploadType,
     {"pdf", "docx", "xlsx", "pptx", "doc", "xls", "ppt", "txt", "csv", "md", "json", "html", "png", "jpg", "jpeg",
      "zip"}},
};

// The extension is what follows the last dot of the last path component, in lower case. Both kinds
// of slash end a component, so the dot in "dir.v2/file" does not count. A leading dot does count,
// which makes ".bashrc" give "bashrc", and bytes outside ASCII pass through unchanged.
TEST(FileKinds, ExtensionOfAName) {
    struct Case {
        std::string name, ext;
    } cases[] = {
        {"Report.PDF", "pdf"},
        {"a.tar.GZ", "gz"},
        {"dir.v2/file", ""},
        {"dir\\sub.d\\notes", ""},
        {"c:\\x\\y.Docx", "docx"},
        {"file.", ""},
        {".bashrc", "bashrc"},
        {"", ""},
        {"noext", ""},
        {"a/b/.", ""},
        {"x.\xe0\xb8\x81", "\xe0\xb8\x81"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
}

// Tries the extensions of all the lists against each listed use, so an extension added to the
// wrong use fails as surely as a missing one.
TEST(FileKinds, EachUseHasExactlyItsExtensions) {
    std::vector<std::string> all;
    // Extensions shared by several uses appear here more than once, which only repeats a check.
    for (const auto& c : kExtsOfUse) all.insert(all.end(), c.exts.begin(), c.exts.end());
    // Near misses: case, the dot, the empty name, a kind nobody lists.
    all.insert(all.end(), {"", "PDF", ".pdf", "pdf ", "bin", "exe.", "Jpg", "7z"});
    for (const auto& c : kExtsOfUse)
        for (const auto& e : all) {
            // The match is exact: "PDF", ".pdf" and "pdf " are in no list, so each must be
            // refused. Callers have to pass the form that fileExtension returns.
            bool listed = std::find(c.exts.begin(), c.exts.end(), e) != c.exts.end();
            EXPECT_EQ(fileKindIs(e, c.use), listed) << "\"" << e << "\" use " << c.use;
        }
    // A program is never anything else.
    for (const auto& c : kExtsOfUse) {
        if (c.use != kProgram) continue;
        // Loops over kUses rather than the table, so that "exe" and the rest are also refused for
        // the two uses that have no list.
        for (const auto& e : c.exts)
            for (FileUse u : kUses) {
                if (u != kProgram) {
                    EXPECT_FALSE(fileKindIs(e, u)) << e << " use " << u;
                }
            }
    }
}

TEST(FileKinds, TypesToExtensionsPerUse) {
    // Downloads and attachments name a file by its type; Drive reads a file of a type as an extension.
    // The two lists overlap and differ: each caller keeps its own answers.
    struct Case {
        // Here named is the answer for kNamedByType and read the one for kReadAs. An empty string
        // means that use has no extension for the type.
        std::string type, named, read;
    } cases[] = {
        {"application/pdf", "pdf", "pdf"},
        {"application/msword", "doc", ""},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", "docx"},
        {"application/vnd.ms-excel", "xls", ""},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", "xlsx"},
        {"text/csv", "csv", "csv"},
        {"text/tab-separated-values", "", "tsv"},
        {"application/vnd.ms-powerpoint", "ppt", ""},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx", ""},
        {"text/plain", "txt", "txt"},
        {"text/markdown", "md", "md"},
        {"text/x-markdown", "", "md"},
        {"application/rtf", "rtf", ""},
        {"application/json", "json", "json"},
        {"application/xml", "xml", "xml"},
        {"text/xml", "xml", "xml"},
        {"text/html", "html", "html"},
        {"application/zip", "zip", ""},
        {"image/png", "png", ""},
        {"image/jpeg", "jpg", ""},  // not "jpeg"
        {"image/gif", "gif", ""},
        {"image/webp", "webp", ""},
        {"image/svg+xml", "svg", ""},
        {"text/calendar", "ics", ""},
        {"", "", ""},
        {"Application/PDF", "", ""},
        {"application/octet-stream", "", ""},
    };
    // Both uses are asked about each type, so merging their tables fails on rows such as
    // "text/tab-separated-values", which has only a read answer, or "image/png", which has only a
    // name. "Application/PDF" gets neither, so the type must arrive in lower case.
    for (const auto& c : cases) {
        EXPECT_EQ(extForMediaType(c.type, kNamedByType), c.named) << c.type;
        EXPECT_EQ(extForMediaType(c.type, kReadAs), c.read) << c.type;
    }
}

// The opposite direction, and not a strict inverse: "jpg" and "jpeg" both upload as image/jpeg,
// while that type names a file "jpg". A round trip can therefore change the extension.
TEST(FileKinds, UploadTypesOfExtensions) {
    struct Case {
        std::string ext, type;
    } cases[] = {
        {"pdf", "application/pdf"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"md", "text/markdown"},  // not the x- form Drive also reads
        {"json", "application/json"},
        {"html", "text/html"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"zip", "application/zip"},
        {"gif", ""},  // left to the system's table
        {"xml", ""},
        {"tsv", ""},
        {"", ""},
        {"PDF", ""},
    };
    // An empty answer means no upload type is listed, even when the extension is known elsewhere:
    // "xml" belongs to kWebSave yet has none here.
    for (const auto& c : cases) EXPECT_EQ(mediaTypeForExt(c.ext, kUploadType), c.type) << c.ext;
}

// The answers depend on the machine, so the test is skipped where the table is absent and
// otherwise expects it to list gif and pdf.
TEST(FileKinds, TheSystemsTable) {
    if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
    EXPECT_EQ(systemMediaType("gif"), "image/gif");
    EXPECT_EQ(systemMediaType("pdf"), "application/pdf");
    // The lookup does not fold case, and both an unknown and an empty extension give an empty type
    // rather than an error.
    EXPECT_EQ(systemMediaType("GIF"), "");
    EXPECT_EQ(systemMediaType("no-such-extension"), "");
    EXPECT_EQ(systemMediaType(""), "");
}

TEST(FileKinds, Sniffing) {
    struct Case {
        // Heads with a zero byte are built with an explicit length, since a plain literal would
        // end at the first zero. Some literals are split after an escape because a following
        // letter such as "f" or "c" would be read as another hex digit.
        std::string head, type;
    } cases[] = {
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xEF\xBB\xBFtext", "text/plain"},
        {"GIF89a...", "image/gif"},
        {"\x89PNG\r\n\x1A\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("\x00\x00\x01\x00\x01", 5), "image/x-icon"},
        {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
        {"RIFF\x10\x20\x30\x40WAVE", "audio/wave"},
        {"RIFFWEBP", "text/plain"},  // too short for the form
        {std::string("\x00\x00\x00\x18"
                     "ftypmp42",
                     12),
         "video/mp4"},
        {"PK\x03\x04rest", "application/zip"},
        {std::string("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
        {"MThd is how a note begins", "text/plain"},  // the signature is eight bytes, not the four letters
        {"\x1F\x8B\x08\x00", "application/x-gzip"},
        {"plain words\r\n\twith tabs", "text/plain"},
        {std::string("ab\x00"
                     "cd",
                     5),
         "application/octet-stream"},
        {"", "text/plain"},
    };
    // RIFF files are told apart by the form name after four size bytes, whatever those bytes are.
    // Input that matches no signature is text/plain, including an empty head, but a zero byte
    // among the letters makes it application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(sniffMediaType(c.head), c.type) << c.head;
}

}  // namespace
