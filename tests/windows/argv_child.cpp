// Writes the arguments it was started with, as the system splits its command line, each ended by a NUL, in
// UTF-8 with the program name first, to the file named by TESS_ARGV_LOG. The file appears whole. When
// TESS_CWD_LOG names a file, the folder it runs in goes there first.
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

bool writeWhole(const std::wstring& path, const std::string& text) {
    std::wstring tmp = path + L".part";
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    bool ok = ::WriteFile(h, text.data(), DWORD(text.size()), &wrote, nullptr) && wrote == text.size();
    ::CloseHandle(h);
    return ok && ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
    wchar_t cwdLog[32768];
    DWORD c = ::GetEnvironmentVariableW(L"TESS_CWD_LOG", cwdLog, 32768);
    if (c > 0 && c < 32768) {
        wchar_t dir[32768];
        DWORD d = ::GetCurrentDirectoryW(32768, dir);
        if (d == 0 || d >= 32768 || !writeWhole(cwdLog, utf8(dir))) return 6;
    }
    wchar_t log[32768];
    DWORD n = ::GetEnvironmentVariableW(L"TESS_ARGV_LOG", log, 32768);
    if (n == 0 || n >= 32768) return 2;
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 3;
    std::string text;
    for (int i = 0; i < argc; ++i) text += utf8(argv[i]) + std::string(1, '\0');
    ::LocalFree(argv);
    return writeWhole(log, text) ? 0 : 5;
}
