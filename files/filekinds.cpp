// The one table of file kinds, its lookups, the system's media-type table and the content sniffer.
#include "files/filekinds.h"

#include <cctype>
#include <fstream>
#include <map>
#include <vector>

#include "base/strutil.h"

namespace tess {

namespace {

// One row ties an extension to at most one media type and a set of uses. The lookups below scan
// the rows from the top and answer from the first that matches both the key and the use, so the
// order of rows sharing an extension or type matters.
struct FileKind {
    std::string_view ext;   // lower case, without the dot
    std::string_view type;  // its media type, where a lookup by type or for a type needs one
    // FileUse bits joined with "|"; a lookup tests its one use against them with "&".
    unsigned uses;
};

// Short names for the header's flags, no new bits. kProgram has none and stands in the table as it
// is.
constexpr unsigned kSave = kWebSave, kLink = kWebLink, kNamed = kNamedByType, kDoc = kMailDocument,
                   kPicture = kMailPicture, kUpload = kUploadType, kRead = kReadAs;

// A media type with two extensions (image/jpeg) names a saved file by the one marked kNamedByType;
// an extension with two types (md, xml) is read from either.
constexpr FileKind kKinds[] = {
    {"pdf", "application/pdf", kSave | kLink | kNamed | kDoc | kUpload | kRead},
    {"doc", "application/msword", kSave | kLink | kNamed | kDoc | kUpload},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     kSave | kLink | kNamed | kDoc | kUpload | kRead},
    {"xls", "application/vnd.ms-excel", kSave | kLink | kNamed | kDoc | kUpload},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     kSave | kLink | kNamed | kDoc | kUpload | kRead},
    {"xlsm", "", kSave | kLink | kDoc},
    {"csv", "text/csv", kSave | kLink | kNamed | kDoc | kUpload | kRead},
    {"tsv", "text/tab-separated-values", kSave | kRead},
    {"ppt", "application/vnd.ms-powerpoint", kSave | kLink | kNamed | kDoc | kUpload},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     kSave | kLink | kNamed | kDoc | kUpload},
    {"txt", "text/plain", kSave | kLink | kNamed | kDoc | kUpload | kRead},
    {"md", "text/markdown", kSave | kNamed | kUpload | kRead},
    {"md", "text/x-markdown", kRead},
    {"rtf", "application/rtf", kSave | kLink | kNamed | kDoc},
    {"odt", "", kSave | kLink | kDoc},
    {"ods", "", kSave | kLink | kDoc},
    {"odp", "", kSave},
    {"json", "application/json", kSave | kNamed | kUpload | kRead},
    {"xml", "application/xml", kSave | kNamed | kRead},
    {"xml", "text/xml", kNamed | kRead},
    {"html", "text/html", kSave | kNamed | kUpload | kRead},
    {"htm", "", kSave},
    {"zip", "application/zip", kSave | kLink | kNamed | kDoc | kUpload},
    {"png", "image/png", kSave | kNamed | kPicture | kUpload},
    {"jpg", "image/jpeg", kSave | kNamed | kPicture | kUpload},
    {"jpeg", "image/jpeg", kSave | kPicture | kUpload},
    {"gif", "image/gif", kSave | kNamed},
    {"webp", "image/webp", kSave | kNamed | kPicture},
    {"svg", "image/svg+xml", kSave | kNamed},
    {"heic", "", kSave | kPicture},
    {"tif", "", kSave | kPicture},
    {"tiff", "", kSave | kPicture},
    {"mp3", "", kSave},
    {"m4a", "", kSave},
    {"wav", "", kSave},
    {"mp4", "", kSave},
    {"mov", "", kSave},
    {"epub", "", kSave},
    {"ics", "text/calendar", kSave | kNamed},
    {"vcf", "", kSave},
    // Programs and installers.
    {"exe", "", kProgram},
    {"msi", "", kProgram},
    {"msix", "", kProgram},
    {"appx", "", kProgram},
    {"bat", "", kProgram},
    {"cmd", "", kProgram},
    {"com", "", kProgram},
    {"scr", "", kProgram},
    {"ps1", "", kProgram},
    {"vbs", "", kProgram},
    {"js", "", kProgram},
    {"jar", "", kProgram},
    {"dll", "", kProgram},
    {"sys", "", kProgram},
    {"lnk", "", kProgram},
    {"reg", "", kProgram},
    {"hta", "", kProgram},
    {"cpl", "", kProgram},
    {"dmg", "", kProgram},
    {"pkg", "", kProgram},
    {"app", "", kProgram},
    {"command", "", kProgram},
    {"sh", "", kProgram},
    {"deb", "", kProgram},
    {"rpm", "", kProgram},
    {"apk", "", kProgram},
    {"iso", "", kProgram},
    {"img", "", kProgram},
};

}  // namespace

// "Archive.tar.GZ" gives "gz", ".profile" gives "profile", and "report." gives "" because nothing
// follows its dot.
std::string fileExtension(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    // The folder part must go before the dot is searched, or "v1.2/readme" would give "2/readme".
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    return asciiLower(name.substr(dot + 1));
}

// An extension may have several rows, so a row without the use does not end the search. An
// extension that is not in the table is false for every use, kProgram included.
bool fileKindIs(std::string_view ext, FileUse use) {
    for (const auto& k : kKinds)
        if (k.ext == ext && (k.uses & use)) return true;
    return false;
}

// With kNamedByType "image/jpeg" gives "jpg", as the "jpeg" row lacks that flag. With kMailPicture
// both rows qualify and the earlier one, again "jpg", wins. The view points at the table's
// literals, so it stays valid.
std::string_view extForMediaType(std::string_view type, FileUse use) {
    // Rows without a media type hold "", so an empty type would otherwise match one of them: with
    // kWebSave it would come out as "xlsm".
    if (type.empty()) return "";
    for (const auto& k : kKinds)
        if (k.type == type && (k.uses & use)) return k.ext;
    return "";
}

// "md" with kReadAs has two matching rows and gives the first, "text/markdown". A row that has the
// use but no type also gives "", so an empty answer does not prove that the kind lacks the use.
std::string_view mediaTypeForExt(std::string_view ext, FileUse use) {
    for (const auto& k : kKinds)
        if (k.ext == ext && (k.uses & use)) return k.type;
    return "";
}

// The first call builds the table, so a later change to the file is not seen while the program
// runs. Without the file the read loop ends at once and the table stays empty.
std::string systemMediaType(std::string_view ext) {
    static const auto table = [] {
        // std::less<> lets find take the string_view directly, without building a string for each
        // lookup.
        std::map<std::string, std::string, std::less<>> m;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> words;
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
                size_t j = i;
                while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
                // White space at the end of a line leaves an empty last word, which is not kept.
                if (j > i) words.emplace_back(line.substr(i, j - i));
                i = j;
            }
            // The first word is the type and the rest are its extensions: "image/jpeg jpeg jpg"
            // makes two entries, and a type alone makes none. try_emplace keeps the first type
            // when an extension is listed again.
            for (size_t k = 1; k < words.size(); k++) m.try_emplace(asciiLower(words[k]), words[0]);
        }
        return m;
    }();
    auto it = table.find(ext);
    return it == table.end() ? "" : it->second;
}

// The content sniffing of the WHATWG rules, without the scriptable types.
std::string_view sniffMediaType(std::string_view b) {
    // substr clamps its length, so input shorter than the prefix simply does not match and needs
    // no size check.
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("%PDF-")) return "application/pdf";
    if (starts("%!PS-Adobe-")) return "application/postscript";
    // Byte order marks must be tested before the binary scan at the end, since UTF-16 text usually
    // holds zero bytes that would make it octet-stream.
    if (starts("\xFE\xFF") || starts("\xFF\xFE") || starts("\xEF\xBB\xBF")) return "text/plain";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("BM")) return "image/bmp";
    // The explicit length is needed: built from the bare literal, the view would end at the first
    // zero byte, and an empty prefix matches every input.
    if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
        return "image/x-icon";
    // Bytes 4 to 7 hold the chunk's size and are skipped. The size test comes first because substr
    // throws when its start lies past the end.
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wave";
    if (b.size() >= 12 && starts("FORM") && b.substr(8, 4) == "AIFF") return "audio/aiff";
    if (starts("ID3")) return "audio/mpeg";
    if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
    if (starts(std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
    if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
    if (starts("\x1F\x8B\x08")) return "application/x-gzip";
    // Office files such as docx and xlsx are ZIP packages too, so they also give this type; only
    // the name tells them apart.
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts(std::string_view("Rar \x1A\x07\x00", 7))) return "application/x-rar-compressed";
    // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from
    // 0x80 up. The loop variable must be unsigned: as negative chars those high bytes would meet
    // "c <= 0x08" and turn UTF-8 text binary. Empty input ends as plain text.
    for (unsigned char c : b)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain";
}

}  // namespace tess
