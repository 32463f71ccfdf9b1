#include "web/browser.h"

#include <sys/stat.h>

#include <cstdlib>

#include "shell/buildinfo.h"
#include "shell/window.h"

namespace tess {

std::string browserExecutable() {
    if (devBuild()) {
        if (const char* p = std::getenv("TESSARINE_BROWSER"); p && *p) {
            struct stat st {};
            if (::stat(p, &st) == 0 && !S_ISDIR(st.st_mode)) return p;
        }
    }
    return findBrowser();
}

}  // namespace tess
