// Writes the arguments it was started with, as the system splits its command line, each ended by a NUL, in
// UTF-8 with the program name first, to the file named by TESS_ARGV_LOG. The file appears whole.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* s) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n - 1) : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    wchar_t log[32768];
    DWORD n = ::GetEnvironmentVariableW(L"TESS_ARGV_LOG", log, 32768);
    if (n == 0 || n >= 32768) return 2;
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 3;
    std::string text;
    for (int i = 0; i < argc; ++i) text += utf8(argv[i]) + std::string(1, '\0');
    ::LocalFree(argv);
    std::wstring tmp = std::wstring(log) + L".part";
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 4;
    DWORD wrote = 0;
    bool ok = ::WriteFile(h, text.data(), DWORD(text.size()), &wrote, nullptr) && wrote == text.size();
    ::CloseHandle(h);
    if (!ok || !::MoveFileExW(tmp.c_str(), log, MOVEFILE_REPLACE_EXISTING)) return 5;
    return 0;
}
