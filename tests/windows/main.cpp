// The Windows layers' tests. "--protect-to=FILE" instead writes a protected file and exits: the
// suite's set-up runs it in a second Wine prefix, another user's, to make a blob that must not open here.
// "--child MODE ..." makes it the child of the process tests (see childMain).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/tasks.h"
#include "os/secure.h"
#include "os/win32.h"
#include "support.h"

namespace {

std::string readAll(HANDLE h) {
    std::string all;
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
    return all;
}

void writeAll(HANDLE h, const std::string& s) {
    DWORD wrote = 0;
    for (size_t at = 0; at < s.size(); at += wrote)
        if (!::WriteFile(h, s.data() + at, DWORD(s.size() - at), &wrote, nullptr)) return;
}

//   echo          stdin to stdout, "err" to stderr, exit code 3
//   sleep         sleeps a minute
//   answer        each line of stdin answered by "got LINE" on stdout, until stdin ends
//   handle VALUE  prints the path of the file that handle VALUE of this process has open, "" when none
//   cwd           prints the folder it runs in
int childMain(const std::string& mode, const char* arg) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (mode == "echo") {
        writeAll(out, readAll(in));
        writeAll(::GetStdHandle(STD_ERROR_HANDLE), "err");
        return 3;
    }
    if (mode == "sleep") {
        ::Sleep(60000);
        return 0;
    }
    if (mode == "answer") {
        std::string line;
        char c;
        DWORD got = 0;
        while (::ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            writeAll(out, "got " + line + "\n");
            line.clear();
        }
        return 0;
    }
    if (mode == "cwd") {
        wchar_t dir[MAX_PATH * 2];
        DWORD n = ::GetCurrentDirectoryW(DWORD(std::size(dir)), dir);
        writeAll(out, n > 0 && n < std::size(dir) ? tess::narrow(std::wstring_view(dir, n)) : "");
        return 0;
    }
    if (mode == "handle" && arg) {
        // A value that is some other handle of this process names another file or none.
        auto h = reinterpret_cast<HANDLE>(std::strtoull(arg, nullptr, 10));
        wchar_t path[MAX_PATH * 2];
        DWORD n = ::GetFinalPathNameByHandleW(h, path, DWORD(std::size(path)), FILE_NAME_NORMALIZED);
        writeAll(out, n > 0 && n < std::size(path) ? tess::narrow(std::wstring_view(path, n)) : "");
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argc > 3 ? argv[3] : nullptr);
    const std::string flag = "--protect-to=";
    if (argc == 2 && std::string(argv[1]).starts_with(flag)) {
        auto blob = tess::protect(R"({"secret":"another user's"})");
        return blob && tess::wintest::writeWhole(std::string(argv[1]).substr(flag.size()), *blob) ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // As the program does: the shared executor's workers are ended here, bounded, not by a static
    // destructor while the process is already exiting (the process tests' waiters are not waited for:
    // their children have ended or been killed by then).
    (void)tess::Executor::shared().shutdown(std::chrono::seconds(10));
    return rc;
}
