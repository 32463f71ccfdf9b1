// The media types of Drive files: the kind a file is read as, and the type an upload is sent with.
#include "files/gdrive.h"

#include "base/strutil.h"
#include "files/filekinds.h"
#include "files/filesread.h"
#include "os/fsys.h"

namespace tess {

std::string driveTextExt(std::string_view name, std::string_view mimeType) {
    std::string_view t = mimeType.substr(0, mimeType.find(';'));
    std::string type = asciiLower(trimASCII(t));
    std::string e(extForMediaType(type, kReadAs));
    if (e == "pdf" || e == "docx" || e == "xlsx") return e;
    std::string ext = fileExtension(name);
    if (readableExts().contains(ext)) return ext;
    if (e.empty() && startsWith(type, "text/")) return "txt";
    return e;
}

std::string driveContentType(std::string_view name, int fd) {
    std::string ext = fileExtension(name);
    if (auto t = mediaTypeForExt(ext, kUploadType); !t.empty()) return std::string(t);
    if (!ext.empty())
        if (std::string t = systemMediaType(ext); !t.empty()) return t;
    char buf[512];
    ssize_t n = fd >= 0 ? fsys::pread(fd, buf, sizeof buf, 0) : -1;
    return std::string(sniffMediaType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
}

}  // namespace tess
