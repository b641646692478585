// Handle helpers shared by the Win32 backend's sources.
#pragma once

#include <windows.h>

#include "platform/PlatSync.h"

namespace plat {
namespace win {

inline WaitResult MapWaitResult(DWORD dwWait)
{
    switch (dwWait) {
    case WAIT_OBJECT_0: return WaitResult::Acquired;
    case WAIT_ABANDONED: return WaitResult::Abandoned;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    default: return WaitResult::Failed;
    }
}

// Waits for a mutex, thread or event; a null handle fails at once.
inline WaitResult WaitObject(HANDLE_T handle, uint32_t timeoutMs)
{
    if (handle == nullptr) {
        return WaitResult::Failed;
    }
    return MapWaitResult(::WaitForSingleObject(handle, timeoutMs));
}

}  // namespace win
}  // namespace plat
