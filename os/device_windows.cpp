#include "os/device.h"

#include <algorithm>

#include "os/win32.h"

namespace tess {

namespace {

struct KeyCloser {
    HKEY k;
    ~KeyCloser() { ::RegCloseKey(k); }
};

}  // namespace

std::string regString(RegRoot root, const std::string& key, const std::string& value) {
    HKEY rootKey = root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY k = nullptr;
    if (::RegOpenKeyExW(rootKey, widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return "";
    KeyCloser closer{k};
    auto name = widen(value);
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
    // The value can change between the size answer and the read, so the read is sized and checked
    // again; the text ends at the first NUL or at the bytes actually read, whichever comes first.
    for (int tries = 0; tries < 4; ++tries) {
        if (size == 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
        std::wstring buf(size / 2 + 1, L'\0');
        DWORD got = DWORD(buf.size() * sizeof(wchar_t));
        LONG rc = ::RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        if (rc == ERROR_MORE_DATA) {
            size = got;
            continue;
        }
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
        std::wstring_view text(buf.data(), std::min<size_t>(got / sizeof(wchar_t), buf.size()));
        return narrow(text.substr(0, text.find(L'\0')));
    }
    return "";
}

}  // namespace tess
