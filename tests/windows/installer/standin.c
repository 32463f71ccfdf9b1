/* Stands in for tessarine.exe and tessarine-pdftext.exe in the installer's test. Each start appends one
   line to the file named by TESS_STANDIN_LOG: the build's tag, the program's own file name and its
   arguments, tab-separated. With TESS_STANDIN_HOLD=1 it keeps running (and so keeps its file locked) until
   the file named by TESS_STANDIN_RELEASE exists; "--quit" makes that file, as the real program's "--quit"
   ends the running instance. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifndef STANDIN_TAG
#define STANDIN_TAG "standin"
#endif

static void put(FILE* f, const wchar_t* s) {
    char buf[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, NULL, NULL);
    if (n > 0) fputs(buf, f);
}

int wmain(int argc, wchar_t** argv) {
    const wchar_t* log = _wgetenv(L"TESS_STANDIN_LOG");
    const wchar_t* release = _wgetenv(L"TESS_STANDIN_RELEASE");
    const wchar_t* hold = _wgetenv(L"TESS_STANDIN_HOLD");
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(NULL, self, MAX_PATH);
    const wchar_t* name = self;
    for (DWORD i = 0; i < len; i++)
        if (self[i] == L'\\') name = self + i + 1;

    if (log && *log) {
        FILE* f = _wfopen(log, L"ab");
        if (f) {
            fputs(STANDIN_TAG "\t", f);
            put(f, name);
            for (int i = 1; i < argc; i++) {
                fputc('\t', f);
                put(f, argv[i]);
            }
            fputc('\n', f);
            fclose(f);
        }
    }
    if (release && *release && argc == 2 && wcscmp(argv[1], L"--quit") == 0) {
        FILE* f = _wfopen(release, L"wb");
        if (f) fclose(f);
        return 0;
    }
    if (release && *release && hold && wcscmp(hold, L"1") == 0) {
        /* Bounded, so a broken test never leaves it behind for long. */
        for (int i = 0; i < 1200 && GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES; i++) Sleep(100);
    }
    return 0;
}
