// The Google Drive connector. Until it is built no client is set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/json.h"
#include "shell/timestamp.h"

namespace tess {

struct DriveView {
    bool HasClient = false;
    std::string ClientID;
    bool Connected = false, Connecting = false;
    std::string Email, Message;
};

inline Json toJson(const DriveView& v) {
    Json j = Json::object();
    j["has_client"] = v.HasClient;
    j["client_id"] = v.ClientID;
    j["connected"] = v.Connected;
    j["connecting"] = v.Connecting;
    j["email"] = v.Email;
    j["message"] = v.Message;
    return j;
}

// One Drive file or folder.
struct DriveFile {
    std::string ID, Name, MimeType;
    bool Folder = false;
    int64_t Size = 0;
    Timestamp Modified;  // zero when unknown
    std::string Owner, Link;
    bool Starred = false;
};

class Drive {
public:
    DriveView View() const { return {}; }
    // A refresh token is stored.
    bool Connected() const { return false; }
};

inline std::unique_ptr<Drive> newDrive() { return std::make_unique<Drive>(); }

}  // namespace tess
