// Time, sleeps, process and thread identity, system information.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount semantics).
uint32_t TickCount();
// Monotonic milliseconds, never wrapping in practice.
uint64_t MonotonicMs();
void SleepMs(uint32_t ms);

uint32_t ProcessId();
// True while a process with this id exists (also when this process may not open it); false
// for 0 and for an id no process has.
bool IsProcessAlive(uint32_t pid);
uint32_t ThreadId();

// The end of the process. Once it has begun (POSIX: exit() or a return from main ran the
// handler that WatchProcessEnd registered; Win32: the loader's detach said so), stop paths
// wait for no thread and free nothing that another thread may still be using.
// WatchProcessEnd registers that handler (POSIX; nothing on Win32). A handler registered
// while the program is still starting runs only after the destructors of the libraries it
// was linked with, so a library registers it once more when the program runs.
void WatchProcessEnd();
void SetProcessEnding(bool bEnding);
bool IsProcessEnding();

// Broken-down local time.
struct LocalTime {
    int year, month, day, hour, minute, second;  // month 1..12
};
LocalTime GetLocalTime();
// strftime of the local time into at most maxChars characters.
std::string FormatLocalTime(const char* fmt, size_t maxChars);

// Full path of the running executable ("" on failure), native separators.
std::string ExecutablePath();

struct OsVersion {
    uint32_t platformId;  // 2 = NT family (POSIX reports 2 as well)
    uint32_t major, minor, build;
};
OsVersion GetOsVersion();

// Temporary-files folder, ending with the native separator ('\\' on Win32, '/' on POSIX).
std::string TempPath();
// The native path separator.
char PathSeparator();

// Environment variable, empty when absent.
std::string GetEnv(const char* name);

}  // namespace plat
