// The one guard that keeps C++ exceptions inside a layer: code that may throw (the
// standard library's allocations, chiefly) runs inside GuardedCall at every boundary an
// exception must not cross: thread entry points, the library's attach and detach, and
// every exported function.
#pragma once

#include <type_traits>
#include <utility>

#include "common/base/TSResult.h"

// Runs f and returns its result code (TSR_OK for an f without a result). Whatever f
// throws becomes TSR_NO_MEMORY: std::bad_alloc is what the library's own code can throw,
// and any other exception is reported the same way rather than ending the process.
template <typename F>
TSRV GuardedCall(F&& f) noexcept
{
    try {
        if constexpr (std::is_void_v<decltype(std::forward<F>(f)())>) {
            std::forward<F>(f)();
            return TSR_OK;
        } else {
            return static_cast<TSRV>(std::forward<F>(f)());
        }
    } catch (...) {
        return TSR_NO_MEMORY;
    }
}
