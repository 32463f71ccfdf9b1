#include "os/certs.h"

#include <openssl/ssl.h>

namespace tess {

void addSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

// libcurl's bundle as Debian built it, untouched.
void curlSystemRoots(void*) {}

}  // namespace tess
