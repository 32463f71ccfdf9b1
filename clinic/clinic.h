// The clinic platform link. Until the link is built it loads nothing and is never connected.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.h"
#include "shell/error.h"
#include "shell/json.h"
#include "shell/settings.h"

namespace tess {

struct ClinicShop {
    std::string Name, Code;
    bool Current = false;
};

struct ClinicView {
    std::string Status = "off";
    std::string Message;
    bool Linked = false, Ready = false;
    std::string Email;
    std::vector<ClinicShop> Shops;
    int Tools = 0;
    std::string Server;
};

inline Json toJson(const ClinicView& v) {
    Json j = Json::object();
    j["status"] = v.Status;
    j["message"] = v.Message;
    j["linked"] = v.Linked;
    j["ready"] = v.Ready;
    j["email"] = v.Email;
    j["shops"] = Json::array();
    j["tools"] = v.Tools;
    j["server"] = v.Server;
    return j;
}

class ClinicLink {
public:
    using Opener = std::function<Status(const std::string&)>;
    explicit ClinicLink(Opener open) : open_(std::move(open)) {}
    void Start(const Ctx&) {}
    std::string Verify(const Ctx&, bool) { return L("The clinic is not connected.", "ยังไม่ได้เชื่อมต่อคลินิก"); }
    bool Ready() const { return false; }
    bool HasTools() const { return false; }
    std::string Catalog() const { return ""; }
    std::pair<std::string, std::string> ShopLabel() const { return {}; }
    Result<std::string> Call(const Ctx&, const std::string&, const Json&) {
        return fail(L("The clinic is not connected.", "ยังไม่ได้เชื่อมต่อคลินิก"));
    }
    ClinicView View() const { return {}; }

private:
    Opener open_;
};

inline std::unique_ptr<ClinicLink> newClinicLink(ClinicLink::Opener open) {
    return std::make_unique<ClinicLink>(std::move(open));
}

}  // namespace tess
