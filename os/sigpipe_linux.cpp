// The program is never ended by SIGPIPE: a write to a pipe or socket whose reader went away fails with EPIPE.
#include <signal.h>

// Set once, before main, in every program linked with os (CMakeLists.txt has the linker keep this
// file, which nothing calls): our pipes and sockets, and the TLS and HTTP libraries writing to them, then
// get an error they handle instead of a signal. Children start with every signal at its default again
// (the process starter sets POSIX_SPAWN_SETSIGDEF).
extern "C" const bool tess_broken_pipes_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();
