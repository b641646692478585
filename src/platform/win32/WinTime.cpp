// Time, process identity and system information over Win32.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/PlatTime.h"

namespace plat {

uint32_t LastErrorCode() { return static_cast<uint32_t>(::GetLastError()); }

uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

uint64_t MonotonicMs() { return static_cast<uint64_t>(::GetTickCount64()); }

void SleepMs(uint32_t ms) { ::Sleep(ms); }

uint32_t ProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

namespace {

std::atomic<bool> g_bProcessEnding{false};

}  // namespace

// The DLL's detach learns it from the loader (ExitProcess has ended every other thread).
void WatchProcessEnd() {}

void SetProcessEnding(bool bEnding) { g_bProcessEnding.store(bEnding); }

bool IsProcessEnding() { return g_bProcessEnding.load(); }

bool IsProcessAlive(uint32_t pid)
{
    if (pid == 0)
        return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED;  // it exists, we may not open it
    const DWORD w = ::WaitForSingleObject(h, 0);
    ::CloseHandle(h);
    return w == WAIT_TIMEOUT;
}

uint32_t ThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

LocalTime GetLocalTime()
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    LocalTime lt;
    lt.year = st.wYear;
    lt.month = st.wMonth;
    lt.day = st.wDay;
    lt.hour = st.wHour;
    lt.minute = st.wMinute;
    lt.second = st.wSecond;
    return lt;
}

namespace {

// The system C runtime's strftime ends the process on a conversion it does not know:
// accept only the ones it does (with the optional '#' flag).
bool IsKnownTimeFormat(const char* fmt)
{
    static const char kKnown[] = "aAbBcdHIjmMpSUwWxXyYzZ%";
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '#') {
            ++p;
        }
        if (*p == '\0' || strchr(kKnown, *p) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string FormatLocalTime(const char* fmt, size_t maxChars)
{
    if (fmt == nullptr || maxChars == 0 || !IsKnownTimeFormat(fmt)) {
        return std::string();
    }
    time_t now = ::time(nullptr);
    struct tm tmNow;
    if (::localtime_s(&tmNow, &now) != 0) {
        return std::string();
    }
    std::vector<char> buf(maxChars + 1, '\0');
    size_t n = ::strftime(buf.data(), buf.size(), fmt, &tmNow);
    return std::string(buf.data(), n);
}

std::string ExecutablePath()
{
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return std::string();
        }
        // A full buffer means the path may have been cut: try a larger one.
        if (n < buf.size()) {
            return std::string(buf.data(), n);
        }
        if (buf.size() >= 32768) {
            return std::string();
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

// RtlGetVersion reports the real version; GetVersionExA answers what the
// executable's manifest allows it to see.
typedef LONG(WINAPI* PFN_RtlGetVersion)(OSVERSIONINFOW*);

}  // namespace

OsVersion GetOsVersion()
{
    OsVersion v = {0, 0, 0, 0};
    HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
    if (hNtdll != nullptr) {
        FARPROC p = ::GetProcAddress(hNtdll, "RtlGetVersion");
        if (p != nullptr) {
            PFN_RtlGetVersion pfn;
            static_assert(sizeof(pfn) == sizeof(p), "function pointer sizes");
            memcpy(&pfn, &p, sizeof(pfn));
            OSVERSIONINFOW vi;
            memset(&vi, 0, sizeof(vi));
            vi.dwOSVersionInfoSize = sizeof(vi);
            if (pfn(&vi) == 0) {
                v.platformId = vi.dwPlatformId;
                v.major = vi.dwMajorVersion;
                v.minor = vi.dwMinorVersion;
                v.build = vi.dwBuildNumber;
                return v;
            }
        }
    }
    OSVERSIONINFOA va;
    memset(&va, 0, sizeof(va));
    va.dwOSVersionInfoSize = sizeof(va);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    BOOL ok = ::GetVersionExA(&va);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (ok) {
        v.platformId = va.dwPlatformId;
        v.major = va.dwMajorVersion;
        v.minor = va.dwMinorVersion;
        v.build = va.dwBuildNumber;
    }
    return v;
}

std::string TempPath()
{
    char buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathA(sizeof(buf), buf);
    if (n == 0 || n >= sizeof(buf)) {
        return std::string(".\\");
    }
    std::string path(buf, n);
    if (path.back() != '\\' && path.back() != '/') {
        path += '\\';
    }
    return path;
}

char PathSeparator() { return '\\'; }

std::string GetEnv(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return std::string();
    }
    // The process environment block, which both SetEnvironmentVariable and the
    // C runtime's _putenv update and which children inherit.
    std::vector<char> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return std::string();
        }
        if (n < buf.size()) {
            return std::string(buf.data(), n);
        }
        // n is the size needed, including the terminating NUL.
        buf.resize(n + 1);
    }
}

}  // namespace plat
