#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "shell/win32.h"
#include "tools/pdfsys.h"

namespace pdfsys {

namespace {

constexpr SIZE_T memoryLimit = SIZE_T(1) << 30;  // committed memory
constexpr LONGLONG cpuSeconds = 30;
HANDLE job = nullptr;

// User-mode CPU time used so far, in the job's 100 ns steps.
LONGLONG cpuUsed() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return (LONGLONG(user.dwHighDateTime) << 32) | user.dwLowDateTime;
}

void setCpuLimit(LONGLONG limit) {
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = limit;
    info.ProcessMemoryLimit = memoryLimit;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

std::wstring widen(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

}  // namespace

void limitProcess(bool) {
    // No error box for a crash: the caller sees the helper end and says the file could not be read.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    job = ::CreateJobObjectW(nullptr, nullptr);
    if (job && !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        ::CloseHandle(job);
        job = nullptr;
    }
    // The job ends the helper when its user time passes the limit, as the CPU rlimit's signal does.
    setCpuLimit(cpuSeconds * 10000000);
}

void freshCpuBudget() { setCpuLimit(cpuUsed() + cpuSeconds * 10000000); }

void roomyOutput() {}

long readIn(char* buf, size_t n) { return long(::_read(0, buf, unsigned(n > INT_MAX ? INT_MAX : n))); }

bool writeOut(const char* p, size_t n) {
    while (n > 0) {
        int w = ::_write(1, p, unsigned(n > INT_MAX ? INT_MAX : n));
        if (w < 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

Loaded::~Loaded() { doc.reset(); }

bool load(const std::string& path, Loaded& out) {
    // A link is refused; a cloud file's placeholder is read as the file.
    HANDLE h = tess::openNoFollow(widen(path), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return false;
    struct Closer {
        HANDLE h;
        ~Closer() { ::CloseHandle(h); }
    } closer{h};
    BY_HANDLE_FILE_INFORMATION fi{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &fi) ||
        (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    uint64_t size = (uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    if (size > uint64_t(INT_MAX)) return false;  // poppler takes the length as an int
    out.bytes.resize(size_t(size));
    size_t got = 0;
    while (got < out.bytes.size()) {
        DWORD n = 0;
        if (!::ReadFile(h, out.bytes.data() + got, DWORD(std::min<size_t>(out.bytes.size() - got, 1u << 30)), &n,
                        nullptr) ||
            n == 0)
            break;
        got += n;
    }
    out.bytes.resize(got);
    if (out.bytes.empty()) return false;
    out.doc.reset(poppler::document::load_from_raw_data(out.bytes.data(), int(out.bytes.size())));
    return out.doc != nullptr;
}

}  // namespace pdfsys
