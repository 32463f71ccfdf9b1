// The certificate authorities that TLS connections trust. Linux: OpenSSL's default locations (libcurl
// keeps its own built-in bundle). Windows: the certificate store, the user's and the machine's trusted
// roots with the intermediate authorities beside them, plus the file SSL_CERT_FILE names when it is set.
#pragma once

#include <openssl/types.h>

namespace tess {

// Adds the system's roots to a context before its first connection.
void addSystemRoots(SSL_CTX* ctx);

// Makes a libcurl easy handle (a CURL*) verify against the same roots as addSystemRoots, for a handle
// that is given no bundle of its own.
void curlSystemRoots(void* easy);

}  // namespace tess
