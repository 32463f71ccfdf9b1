// The updater. Until it is built it only shows its idle state and never goes to the network.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shell/context.h"
#include "shell/json.h"

namespace tess {

struct UpdateView {
    std::string State = "idle";
    std::string Version, Notes, Message, Checked;
};

inline Json toJson(const UpdateView& v) {
    Json j = Json::object();
    j["state"] = v.State;
    if (!v.Version.empty()) j["version"] = v.Version;
    if (!v.Notes.empty()) j["notes"] = v.Notes;
    if (!v.Message.empty()) j["message"] = v.Message;
    if (!v.Checked.empty()) j["checked"] = v.Checked;
    return j;
}

class Updater {
public:
    void Check(const Ctx&) {}
    UpdateView View() const {
        std::lock_guard lk(mu_);
        return view_;
    }

private:
    mutable std::mutex mu_;
    UpdateView view_;
};

inline std::unique_ptr<Updater> newUpdater() { return std::make_unique<Updater>(); }

}  // namespace tess
