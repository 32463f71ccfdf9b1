#include <cstdio>
#include <cstdlib>

#include "os/platform.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    tess::platform::useParentConsole();
    int rc = tess::runMain(argc, argv);
    // Threads may still run (requests past their grace, tasks of their own): leave without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(rc);
}
