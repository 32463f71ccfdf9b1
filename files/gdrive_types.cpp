// The media types of Drive files: the upload and reading tables, the system's table and the content sniffer.
#include "files/gdrive.h"

#include <fstream>
#include <map>

#include "files/filesread.h"
#include "shell/fsys.h"
#include "shell/strutil.h"

namespace tess {

namespace {

// ---- media types ----

const std::map<std::string, std::string, std::less<>>& uploadTypes() {
    static const std::map<std::string, std::string, std::less<>> t = {
        {".pdf", "application/pdf"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".doc", "application/msword"},
        {".xls", "application/vnd.ms-excel"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".md", "text/markdown"},
        {".json", "application/json"},
        {".html", "text/html"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".zip", "application/zip"}};
    return t;
}

const std::map<std::string, std::string, std::less<>>& readTypes() {
    static const std::map<std::string, std::string, std::less<>> t = {
        {"application/pdf", "pdf"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"text/plain", "txt"},
        {"text/csv", "csv"},
        {"text/tab-separated-values", "tsv"},
        {"text/markdown", "md"},
        {"text/x-markdown", "md"},
        {"application/json", "json"},
        {"text/html", "html"},
        {"text/xml", "xml"},
        {"application/xml", "xml"}};
    return t;
}

// The system's table (Debian's media-types package): extension without the dot to type.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
    static const auto t = [] {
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
                if (j > i) words.emplace_back(line.substr(i, j - i));
                i = j;
            }
            for (size_t k = 1; k < words.size(); k++) m.try_emplace(asciiLower(words[k]), words[0]);
        }
        return m;
    }();
    return t;
}

// The extension after the last "." that follows the last "/" or "\", lower case, dot included.
std::string extOf(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? "" : asciiLower(base.substr(dot));
}

// Content sniffing of the WHATWG rules for a resource without a type (no scriptable types).
std::string sniff(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts("%PDF-")) return "application/pdf";
    if (starts("%!PS-Adobe-")) return "application/postscript";
    if (starts("\xFE\xFF") || starts("\xFF\xFE") || starts("\xEF\xBB\xBF")) return "text/plain";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("BM")) return "image/bmp";
    if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
        return "image/x-icon";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wave";
    if (b.size() >= 12 && starts("FORM") && b.substr(8, 4) == "AIFF") return "audio/aiff";
    if (starts("ID3")) return "audio/mpeg";
    if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
    if (starts("MThd\x00\x00\x00\x06")) return "audio/midi";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
    if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
    if (starts("\x1F\x8B\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts(std::string_view("Rar \x1A\x07\x00", 7))) return "application/x-rar-compressed";
    for (unsigned char c : b)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain";
}

}  // namespace

std::string driveTextExt(std::string_view name, std::string_view mimeType) {
    std::string_view t = mimeType.substr(0, mimeType.find(';'));
    std::string type = asciiLower(trimASCII(t));
    std::string e;
    if (auto it = readTypes().find(type); it != readTypes().end()) e = it->second;
    if (e == "pdf" || e == "docx" || e == "xlsx") return e;
    std::string ext = extOf(name);
    if (!ext.empty() && readableExts().contains(std::string_view(ext).substr(1))) return ext.substr(1);
    if (e.empty() && startsWith(type, "text/")) return "txt";
    return e;
}

std::string driveContentType(std::string_view name, int fd) {
    std::string ext = extOf(name);
    if (auto it = uploadTypes().find(ext); it != uploadTypes().end()) return it->second;
    if (ext.size() > 1)
        if (auto it = systemTypes().find(std::string_view(ext).substr(1)); it != systemTypes().end() && !it->second.empty())
            return it->second;
    char buf[512];
    ssize_t n = fd >= 0 ? fsys::pread(fd, buf, sizeof buf, 0) : -1;
    return sniff(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

}  // namespace tess
