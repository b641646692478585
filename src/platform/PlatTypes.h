// Basic types shared by every service of the platform layer.
// Nothing above src/platform includes system headers; it includes these instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Opaque handle of a kernel object (mutex, mapping, thread, event). Null is "none".
typedef void* HANDLE_T;

// Outcome classes of a failing system call that callers above the platform layer act on.
enum class Err : uint32_t {
    Ok = 0,
    NotFound = 1,      // file, path, key, value or object absent
    AccessDenied = 2,  // the system refused access (EACCES / ERROR_ACCESS_DENIED)
    Exists = 3,        // target already exists
    NoSpace = 4,       // buffer or medium too small
    Other = 5,
};

// The system's numeric error code of the last failing call of this thread
// (errno on POSIX, GetLastError on Win32), for log lines.
uint32_t LastErrorCode();

}  // namespace plat
