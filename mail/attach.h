// Attachments: the server's structure read into parts, the parts fetched one section at a time,
// and each file published whole under a free name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap.h"
#include "mail/mime.h"

namespace tess {

inline constexpr int64_t kMailFileLimit = 52428800;     // 50 MiB, the largest attachment saved
inline constexpr int64_t kMailMessageLimit = 62914560;  // 60 MiB, the largest message looked into

bool imapStructure(const ImapVal& v, const std::string& prefix, int depth, std::vector<MailPart>& out);
bool imapLeaf(const ImapVal& v, const std::string& path, int depth, std::vector<MailPart>& out);

// The attachment parts of one message. Parts from the structure carry a path and no bytes; parts
// from a whole-message walk carry their decoded bytes in decoded (encoding then empty), and whole
// keeps what the others view into.
struct MailAttachments {
    std::vector<MailPart> parts;
    std::shared_ptr<const std::string> whole;
    MailParts walked;
};
MailResult<MailAttachments> imapAttachments(ImapConn& conn, uint32_t uid);

// "“name” is larger than 50 MB and was not saved."
MailError mailTooLarge(std::string_view name);

struct MailWritten {
    std::string path, name;
    std::string existing;  // the name of an identical file already there (nothing written)
    std::optional<MailError> error;
};
// Writes bytes into folder under the first free form of name, through an exclusive ".part" file
// published without replacing anything. A same-size file with the same SHA-256 counts as there.
MailWritten mailWriteFile(const std::string& folder, std::string_view name, std::string_view bytes);
// Gives the finished ".part" file, which holds bytes, the name path, never replacing a file there: a
// hard link, or on a file system without them an exclusive create and a copy. 0, EEXIST when path is
// taken, or the error number.
int mailPublishFile(const std::string& part, const std::string& path, std::string_view bytes);

}  // namespace tess
