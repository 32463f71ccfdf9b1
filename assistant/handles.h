// The per-chat lists behind the assistant's numbered handles: F1, F2 ... for files found on this PC,
// M1 ... for mails, D1 ... for Drive items. A handle is the item's position in its list counted
// from 1; items are never removed or reordered, so a handle names the same item for the life of the
// process. The chat store keeps one record per chat in memory only.
#pragma once

#include <memory>
#include <vector>

#include "files/localfiles.h"

namespace tess {

struct MailMessage;
struct DriveFile;

// No lock: a chat answers one question at a time, and a turn runs its tools one after another.
struct Handles {
    std::vector<FoundFile> Found;
    // Mail and Drive records belong to their subsystems; held by pointer so that this record does
    // not need their definitions.
    std::vector<std::shared_ptr<const MailMessage>> Mails;
    std::vector<std::shared_ptr<const DriveFile>> Drive;
};

}  // namespace tess
