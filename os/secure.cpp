// Protected store files, the same on every platform; protect and unprotect are the platform's layer.
#include "os/secure.h"

#include "os/paths.h"

namespace tess {

Status saveSecret(const std::string& path, const Json& v) {
    auto blob = protect(encodeJSON(v));
    if (!blob) return fail(blob.error());
    return writeFileAtomic(path, *blob, 0600);
}

bool loadSecret(const std::string& path, Json& out) {
    auto file = readFile(path);
    if (!file) return false;
    auto plain = unprotect(*file);
    if (!plain) return false;
    auto v = parseJSON(*plain);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

}  // namespace tess
