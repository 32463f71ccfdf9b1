/*
 * Writes registry values in many shapes under one test key and checks what regString gives back
 * for each. The helpers set up the data: one takes exact bytes and a registry view, the other
 * takes text and adds its NUL. The fixture then removes the key from both roots and both views, so
 * each test starts without values left by the one before.
 */
#include <gtest/gtest.h>

#include "os/device.h"
#include "os/win32.h"

namespace tess {
namespace {

// TearDown spells the last part of this path itself, so the two must change together or the values
// stay in the registry.
const std::string base = "Software\\TessarineWineTest";

// Writes one value with exact bytes, so that values without their NUL or of odd length can be made.
void setRaw(HKEY root, REGSAM view, const std::string& key, const std::string& name, DWORD type, const void* data,
            DWORD size) {
    HKEY k = nullptr;
    // Missing parent keys are created along the way. A failed ASSERT here leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(::RegCreateKeyExW(root, widen(key).c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(k, widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    ::RegCloseKey(k);
}

void setText(HKEY root, const std::string& key, const std::string& name, DWORD type, const std::wstring& text) {
    // The size is in bytes and takes in the NUL: "user" is stored as (4 + 1) * 2 = 10 bytes.
    setRaw(root, KEY_WOW64_64KEY, key, name, type, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t)));
}

class WineRegistry : public testing::Test {
protected:
    void TearDown() override {
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
            for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
                HKEY parent = nullptr;
                // A root this account may not open with full access is skipped, so the others are
                // still cleaned.
                if (::RegOpenKeyExW(root, L"Software", 0, KEY_ALL_ACCESS | view, &parent) != ERROR_SUCCESS) continue;
                ::RegDeleteTreeW(parent, L"TessarineWineTest");
                ::RegCloseKey(parent);
            }
    }
};

TEST_F(WineRegistry, ReadsStringValuesAndNothingElse) {
    // With its NUL this takes 200002 bytes, so a reader with a small fixed buffer would fail or
    // cut it.
    const std::wstring longText(100000, L'p');
    const DWORD dword = 42;
    const wchar_t noNul[] = {L'a', L'b', L'c'};
    const wchar_t inner[] = L"ab\0cd";
    // Three bytes make one whole UTF-16 unit, 'a', and half of another. The half must be dropped,
    // which leaves "a".
    const BYTE odd[] = {'a', 0, 'b'};
    setText(HKEY_CURRENT_USER, base + "\\App", "", REG_SZ, L"C:\\Apps\\app.exe");
    setText(HKEY_CURRENT_USER, base + "\\App", "Named", REG_SZ, L"named value");
    setText(HKEY_CURRENT_USER, base + "\\App", "Expand", REG_EXPAND_SZ, L"%SystemRoot%\\x.exe");
    setText(HKEY_CURRENT_USER, base + "\\App", "Thai", REG_SZ, widen("C:\\โปรแกรม\\แอป.exe"));
    setText(HKEY_CURRENT_USER, base + "\\App", "Empty", REG_SZ, L"");
    setText(HKEY_CURRENT_USER, base + "\\App", "Long", REG_SZ, longText);
    // The length is given because the constructor would otherwise stop at the first NUL. The NUL
    // that setText adds makes the double NUL that ends a REG_MULTI_SZ list.
    setText(HKEY_CURRENT_USER, base + "\\App", "Multi", REG_MULTI_SZ, std::wstring(L"a\0b\0", 4));
    setRaw(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + "\\App", "Number", REG_DWORD, &dword, sizeof dword);
    // Four bytes would pass for two UTF-16 units, so only the value's type tells the reader to
    // refuse them.
    setRaw(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + "\\App", "Binary", REG_BINARY, "abcd", 4);
    setRaw(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + "\\App", "NoNul", REG_SZ, noNul, sizeof noNul);
    setRaw(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + "\\App", "Inner", REG_SZ, inner, sizeof inner);
    setRaw(HKEY_CURRENT_USER, KEY_WOW64_64KEY, base + "\\App", "Odd", REG_SZ, odd, sizeof odd);

    // An empty want covers an empty string, a value of another type, a missing value and a missing
    // key: regString gives the same result for all four.
    struct Case {
        const char* key;
        const char* value;
        std::string want;
    } cases[] = {
        {"\\App", "", "C:\\Apps\\app.exe"},
        {"\\App", "Named", "named value"},
        {"\\App", "named", "named value"},  // value names are not case-sensitive
        {"\\App", "Expand", "%SystemRoot%\\x.exe"},
        {"\\App", "Thai", "C:\\โปรแกรม\\แอป.exe"},
        {"\\App", "Long", std::string(100000, 'p')},
        {"\\App", "NoNul", "abc"},
        {"\\App", "Inner", "ab"},
        {"\\App", "Odd", "a"},
        {"\\App", "Empty", ""},
        {"\\App", "Multi", ""},
        {"\\App", "Number", ""},
        {"\\App", "Binary", ""},
        {"\\App", "Missing", ""},
        {"\\Nowhere", "", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(regString(RegRoot::CurrentUser, base + c.key, c.value), c.want) << c.key << " " << c.value;
}

TEST_F(WineRegistry, ReadsTheRootItIsGiven) {
    // Both roots hold the same key path with different text, so a lookup that ignored its root
    // argument would fail one of the checks.
    setText(HKEY_LOCAL_MACHINE, base + "\\Root", "", REG_SZ, L"machine");
    setText(HKEY_CURRENT_USER, base + "\\Root", "", REG_SZ, L"user");
    EXPECT_EQ(regString(RegRoot::LocalMachine, base + "\\Root", ""), "machine");
    EXPECT_EQ(regString(RegRoot::CurrentUser, base + "\\Root", ""), "user");
}

// A value that only the 32-bit programs' view holds is not read: the lookup uses the 64-bit view.
TEST_F(WineRegistry, ReadsThe64BitView) {
    const std::wstring only32 = L"C:\\x86\\app.exe";
    setRaw(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, base + "\\View", "", REG_SZ, only32.c_str(),
           DWORD((only32.size() + 1) * sizeof(wchar_t)));
    // This check must come before the 64-bit value is written, while only the 32-bit view has one.
    EXPECT_EQ(regString(RegRoot::LocalMachine, base + "\\View", ""), "");
    setText(HKEY_LOCAL_MACHINE, base + "\\View", "", REG_SZ, L"C:\\x64\\app.exe");
    EXPECT_EQ(regString(RegRoot::LocalMachine, base + "\\View", ""), "C:\\x64\\app.exe");
}

}  // namespace
}  // namespace tess
