// The per-user protection on Windows: the system's data protection for the current user, no prompt,
// no description and no extra entropy. crypt32 and LocalFree are bound by name on first use.
#include <windows.h>

#include <wincrypt.h>

#include <mutex>

#include "os/secure.h"

namespace tess {

namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                  DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

constexpr DWORD uiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN: never show a dialog

struct Calls {
    ProtectFn protect = nullptr;
    UnprotectFn unprotect = nullptr;
    LocalFreeFn localFree = nullptr;
};

// GetProcAddress gives a generic function pointer; going through void(*)() keeps the cast explicit.
template <class Fn>
Fn bind(HMODULE lib, const char* name) {
    if (!lib) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(lib, name)));
}

const Calls& calls() {
    static Calls c;
    static std::once_flag once;
    std::call_once(once, [] {
        // Loaded from the system folder only, never from the program's or the current folder.
        HMODULE crypt = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        c.protect = bind<ProtectFn>(crypt, "CryptProtectData");
        c.unprotect = bind<UnprotectFn>(crypt, "CryptUnprotectData");
        c.localFree = bind<LocalFreeFn>(kernel, "LocalFree");
    });
    return c;
}

std::unexpected<Error> protectFailed() { return fail(std::string(protectError)); }

DATA_BLOB inputBlob(std::string_view bytes) {
    DATA_BLOB b{};
    b.cbData = DWORD(bytes.size());
    b.pbData = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return b;
}

// The bytes of a system-owned blob, copied before it is freed.
std::string bytes(const DATA_BLOB& b) {
    if (!b.pbData || b.cbData == 0) return {};
    return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

}  // namespace

Result<std::string> protect(std::string_view plain) {
    auto& c = calls();
    if (!c.protect || !c.localFree) return protectFailed();
    // The system's blob counts its bytes in 32 bits.
    if (plain.size() > MAXDWORD) return protectFailed();
    DATA_BLOB in = inputBlob(plain), out{};
    if (!c.protect(&in, nullptr, nullptr, nullptr, nullptr, uiForbidden, &out)) return protectFailed();
    std::string file(protectMagic);
    file += bytes(out);
    c.localFree(out.pbData);
    return file;
}

Result<std::string> unprotect(std::string_view file) {
    if (file.size() < protectMagic.size() || file.substr(0, protectMagic.size()) != protectMagic)
        return protectFailed();
    auto blob = file.substr(protectMagic.size());
    auto& c = calls();
    if (!c.unprotect || !c.localFree || blob.size() > MAXDWORD) return protectFailed();
    DATA_BLOB in = inputBlob(blob), out{};
    if (!c.unprotect(&in, nullptr, nullptr, nullptr, nullptr, uiForbidden, &out)) return protectFailed();
    std::string plain = bytes(out);
    c.localFree(out.pbData);
    return plain;
}

}  // namespace tess
