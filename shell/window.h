// Showing the window, opening addresses and files with the default program, the start-up error box,
// starting a downloaded installer. On Linux: a Chromium-family browser in app mode and xdg-open.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tess {

using Opener = std::function<Status(const std::string&)>;

// A function variable read at the moment of each call, so tests and callers can swap it.
class OpenerVar {
public:
    explicit OpenerVar(Opener fn) : fn_(std::move(fn)) {}
    Status operator()(const std::string& target) const {
        Opener fn;
        {
            std::lock_guard lk(mu_);
            fn = fn_;
        }
        return fn(target);
    }
    void set(Opener fn) {
        std::lock_guard lk(mu_);
        fn_ = std::move(fn);
    }

private:
    mutable std::mutex mu_;
    Opener fn_;
};

// Shows the front end (set to openAppWindow).
extern OpenerVar windowOpener;
// Opens an address or a file with its default program (set to openExternal).
extern OpenerVar externalOpener;

// The first existing browser candidate that is not a folder; "" when there is none.
std::string findBrowser();
Status openAppWindow(const std::string& url);
Status openExternal(const std::string& target);
// The one error box: standard error, and a desktop dialog when a display is there.
void fatalBox(const std::string& text);
// Starts the installer detached with "/S" and "/RELAUNCH=1"; gives a message, "" on success.
std::string runInstaller(const std::string& path);

}  // namespace tess
