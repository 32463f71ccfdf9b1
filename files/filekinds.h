// The file kinds the program knows: extensions, their media types, and what each part of the program
// does with them (web downloads, mail attachments, Drive uploads and reads), in one table.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// What a kind serves; one kind may serve several. The uses differ on purpose (a Drive read knows
// "text/tab-separated-values", a web download names nothing by it), so each caller asks for its own.
enum FileUse : unsigned {
    kWebSave = 1u << 0,       // a web download may be saved as this kind
    kWebLink = 1u << 1,       // a link to it on a page is a document link
    kProgram = 1u << 2,       // a program or an installer: never downloaded, never saved from mail
    kNamedByType = 1u << 3,   // the extension a saved file of this media type gets (downloads, attachments)
    kMailDocument = 1u << 4,  // a mail attachment that is always worth keeping
    kMailPicture = 1u << 5,   // a mail attachment worth keeping unless it is a small picture or a logo
    kUploadType = 1u << 6,    // the media type a Drive upload of this extension is sent as
    kReadAs = 1u << 7,        // a Drive file of this media type is read as this extension
};

// The extension of a file name: the part after the last "." that follows the last "/" or "\", lower
// case, without the dot; "" when there is none.
std::string fileExtension(std::string_view name);

// True when the kind of ext (lower case, without the dot) has the use. Exact: "PDF" is no kind.
bool fileKindIs(std::string_view ext, FileUse use);
// The extension of the kind with the use whose media type is type (lower case, no parameters);
// "" when none has it.
std::string_view extForMediaType(std::string_view type, FileUse use);
// The media type of the kind with the use whose extension is ext; "" when none has it.
std::string_view mediaTypeForExt(std::string_view ext, FileUse use);

// The system's table (/etc/mime.types, Debian's media-types package), read once: the media type of
// ext (lower case, without the dot); "" when the table has none or there is no table.
std::string systemMediaType(std::string_view ext);
// The media type that the first bytes of a resource without a type suggest (no scriptable types);
// octet-stream for binary bytes, plain text for the rest.
std::string_view sniffMediaType(std::string_view head);

}  // namespace tess
