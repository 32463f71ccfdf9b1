#include "web/browser.h"

#include <unistd.h>

namespace tess {

// No registry here, and findBrowser already knows the program folders and the browsers on PATH.
std::string browserLookup() { return ""; }

// Chromium refuses to run as root without it, as for the app window.
std::vector<std::string> browserPlatformArgs() {
    if (::geteuid() == 0) return {"--no-sandbox"};
    return {};
}

}  // namespace tess
