/*
 * Bridges the program's UTF-8 strings and the wide Windows API, and starts programs that are then
 * left to run. Text passes through widen on its way in and narrow on its way out, so other
 * functions keep to UTF-8. startAndRelease brings the rest together: commandLine quotes the
 * arguments, startFolder picks the working folder, and systemErrorText words a failure.
 */
#include "os/win32.h"

#include "os/platform.h"

namespace tess {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    // Measures first, then converts. The length is passed explicitly, so n counts no terminator
    // and embedded nulls survive.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string winEnv(const char* name) {
    auto wname = widen(name);
    // The value may change between the two calls; ask again until it fits.
    std::wstring buf(256, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        // When the value fits, n leaves out the terminator; when it does not, n is the size needed
        // with it. A value of 300 characters gives 301, the buffer grows to 301, and the next call
        // gives 300, which is below the size.
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
        if (n == 0) return "";
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.assign(n, L'\0');
    }
    return "";
}

std::string winJoin(std::string base, std::string_view rest) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    return base.append(rest);
}

bool isExistingFile(const std::string& path) {
    if (path.empty()) return false;
    DWORD a = ::GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string quoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        // Held back until the next character shows whether they need doubling.
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each must be doubled.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    // The closing quote follows too.
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ' ';
        if (i == 0) {
            // The program name is parsed by simpler rules, in which a backslash never escapes a
            // quote, so quoteArg's doubling would be wrong here.
            bool plain = !argv[0].empty() && argv[0].find_first_of(" \t") == std::string::npos;
            out += plain ? argv[0] : "\"" + argv[0] + "\"";
        } else {
            out += quoteArg(argv[i]);
        }
    }
    return out;
}

std::string systemErrorText(DWORD code) {
    wchar_t* msg = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in msg, hence the cast
    // and the LocalFree below.
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text;
    if (n && msg) text = narrow(std::wstring_view(msg, n));
    if (msg) ::LocalFree(msg);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// Empty when neither folder is usable; the child then starts in our current folder.
std::wstring startFolder() {
    auto usable = [](const std::string& dir) {
        // A full path only: a relative one would be read from whatever folder we are in.
        bool full =
            dir.size() >= 3 && ((dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\"));
        if (!full) return false;
        DWORD a = ::GetFileAttributesW(widen(dir).c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    };
    if (auto env = winEnv("USERPROFILE"); usable(env)) return widen(env);
    if (auto own = platform::accountHome(); usable(own)) return widen(own);
    return {};
}

// Success means only that the process was created: its handles are closed at once, so its exit
// code is not seen, and it runs on by itself.
Status startAndRelease(const std::vector<std::string>& argv, const StartOptions& o) {
    if (argv.empty() || argv[0].empty()) return fail("no program to start");
    auto app = widen(argv[0]);
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    auto cmd = widen(commandLine(argv));
    cmd.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // wShowWindow is ignored unless this flag is set.
    if (o.hideWindow) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    auto folder = startFolder();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, o.creationFlags, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return fail(systemErrorText(::GetLastError()));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace tess
