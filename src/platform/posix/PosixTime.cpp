// Time, sleeps, process and thread identity, system information.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/PlatTime.h"
#include "platform/PlatTypes.h"

// The C++ runtime's exit-handler registration bound to a module (run at its unload or at the
// exit, whichever comes first), and this module's handle.
extern "C" int __cxa_atexit(void (*pfn)(void*), void* pArg, void* pDso);
extern "C" void* __dso_handle __attribute__((__visibility__("hidden")));

namespace plat {

uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicMs()); }

void SleepMs(uint32_t ms)
{
    timespec req;
    req.tv_sec = static_cast<time_t>(ms / 1000u);
    req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    if (ms == 0) {
        sched_yield();
        return;
    }
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {

// Constant-initialised and trivially destructible: it still reads true in the destructor
// functions that run after the exit handlers.
std::atomic<bool> g_bProcessEnding{false};

void OnProcessExit(void*) { g_bProcessEnding.store(true); }

}  // namespace

// A library's handler goes with the library: an unload runs it (after the library's
// destructor function) instead of leaving it to the exit.
// Registered with this module's handle explicitly: an `atexit` that a sanitizer runtime
// intercepts would lose the handle and call into an unloaded library at the exit.
void WatchProcessEnd() { (void)__cxa_atexit(&OnProcessExit, nullptr, &__dso_handle); }

void SetProcessEnding(bool bEnding) { g_bProcessEnding.store(bEnding); }

bool IsProcessEnding() { return g_bProcessEnding.load(); }

bool IsProcessAlive(uint32_t pid)
{
    if (pid == 0 || pid > 0x7FFFFFFFu)
        return false;
    // EPERM: the process exists but belongs to another user.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }

LocalTime GetLocalTime()
{
    time_t now = time(nullptr);
    struct tm tmv = {};
    localtime_r(&now, &tmv);
    LocalTime lt;
    lt.year = tmv.tm_year + 1900;
    lt.month = tmv.tm_mon + 1;
    lt.day = tmv.tm_mday;
    lt.hour = tmv.tm_hour;
    lt.minute = tmv.tm_min;
    lt.second = tmv.tm_sec;
    return lt;
}

std::string FormatLocalTime(const char* fmt, size_t maxChars)
{
    if (fmt == nullptr || maxChars == 0)
        return std::string();
    time_t now = time(nullptr);
    struct tm tmv = {};
    localtime_r(&now, &tmv);
    std::vector<char> buf(maxChars + 1);
    size_t n = strftime(buf.data(), buf.size(), fmt, &tmv);
    return std::string(buf.data(), n);
}

std::string ExecutablePath()
{
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size())
        return std::string();
    return std::string(buf.data(), static_cast<size_t>(n));
}

OsVersion GetOsVersion()
{
    OsVersion v = {2, 0, 0, 0};
    struct utsname u;
    if (uname(&u) != 0)
        return v;
    // The release begins "major.minor.build", e.g. "6.1.0-18-amd64".
    uint32_t* parts[3] = {&v.major, &v.minor, &v.build};
    const char* p = u.release;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9')
            break;
        uint64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < 0xFFFFFFFFull)
                n = n * 10u + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        *parts[i] = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
        if (*p != '.')
            break;
        ++p;
    }
    return v;
}

std::string TempPath()
{
    std::string dir = GetEnv("TMPDIR");
    if (dir.empty())
        dir = "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

char PathSeparator() { return '/'; }

std::string GetEnv(const char* name)
{
    if (name == nullptr)
        return std::string();
    const char* v = getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

}  // namespace plat
