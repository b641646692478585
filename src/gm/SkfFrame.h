// The frame every exported function runs in: entry and exit lines, the cross-process API
// mutex before or after the entry line (or none), an exception barrier, handle values
// converted without being dereferenced, and the conversion of internal results to the
// standard's codes.
#pragma once

#include <cstdint>
#include <new>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "gm/SKObjects/SKeyObject.h"
#include "gm/SkfEntry.h"
#include "skf.h"

#if defined(_WIN32)
#define SKF_EXPORT extern "C"
#else
#define SKF_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The internal code to the standard's code: card status words, the two codes passed
// through, the table, everything else SAR_UNKNOWNERR.
u32 ConvertTsrvToSar(u32 ulTsrv);

// Where an export takes the API mutex.
enum class ESkfLock { None, Before, After };

// Time-out of the API mutex (60000 ms); a test hook sets another, 0 restores the default.
void SkfSetApiLockTimeoutForTests(u32 nTimeoutMs);
u32 SkfApiLockTimeout();
// A test hook called right before an export waits for the API mutex (null: none).
void SkfSetApiLockRequestHookForTests(void (*pfnHook)());

// Holds the API mutex taken by Take until the end of its scope, releasing it only when it
// was taken. Take: 0; SAR_TIMEOUTERR on a time-out or failed wait; SAR_FAIL without a
// token manager or mutex. A caller whose Take failed runs nothing.
class CSkfApiLock {
public:
    CSkfApiLock() = default;
    ~CSkfApiLock();
    u32 Take();
    bool Held() const { return m_bHeld; }

private:
    CSkfApiLock(const CSkfApiLock&) = delete;
    CSkfApiLock& operator=(const CSkfApiLock&) = delete;
    bool m_bHeld = false;
};

// A log argument for %s that is never null.
inline const char* SkfStr(const char* s) { return s != nullptr ? s : "(null)"; }

// A handle value as the table keys it: the pointer's bits, never dereferenced.
inline u64 SkfHandle(const void* h) { return static_cast<u64>(reinterpret_cast<uintptr_t>(h)); }
inline void* SkfHandleOut(u64 h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

// The handle table, made on first use.
inline CKeyObjectManager* SkfTable() { return CKeyObjectManager::GetInstance(); }

// Runs fn inside the frame. szArgFmt (with one %s, szArg) is a line written right after the
// entry line, before an API mutex taken after it. fn returns the export's result; nothing
// it throws leaves: allocation failure gives SAR_MEMORYERR, anything else SAR_UNKNOWNERR.
template <class Fn>
u32 SkfFrameArg(const char* szName, ESkfLock eLock, const char* szArgFmt, const char* szArg, Fn&& fn) noexcept
{
    u32 ulResult = SAR_UNKNOWNERR;
    SkfWatchProcessEnd();
    try {
        // Windows: the device-state manager starts at the first exported call.
        SkfStartDevStateManager();
        CSkfApiLock lock;
        if (eLock == ESkfLock::Before)
            ulResult = lock.Take();
        TS_LOG(TS_LOG_DBG, ">>>> Enter %s", szName);
        if (szArgFmt != nullptr)
            TS_LOG(TS_LOG_DBG, szArgFmt, SkfStr(szArg));
        if (eLock == ESkfLock::After)
            ulResult = lock.Take();
        if (eLock == ESkfLock::None || lock.Held()) {
            try {
                ulResult = fn();
            } catch (const std::bad_alloc&) {
                ulResult = SAR_MEMORYERR;
            } catch (...) {
                ulResult = SAR_UNKNOWNERR;
            }
        } else {
            TS_LOG(TS_LOG_ERR, "%s: the API mutex could not be taken. ulResult = 0x%08x", szName, ulResult);
        }
        TS_LOG(TS_LOG_DBG, "<<<< Exit %s. ulResult = 0x%08x", szName, ulResult);
    } catch (const std::bad_alloc&) {
        ulResult = SAR_MEMORYERR;
    } catch (...) {
        ulResult = SAR_UNKNOWNERR;
    }
    return ulResult;
}

template <class Fn>
u32 SkfFrame(const char* szName, ESkfLock eLock, Fn&& fn) noexcept
{
    return SkfFrameArg(szName, eLock, nullptr, nullptr, static_cast<Fn&&>(fn));
}

// Converts a failed operation's code, logging it with the operation's name.
u32 SkfConvert(const char* szOp, u32 ulTsrv);

// A caller's ULONG in/out length handed to the object layer as a u32 (the same width, but
// another type on Windows); the value is written back when the temporary goes, at the end
// of the call's full expression.
class SkfLen {
public:
    explicit SkfLen(ULONG* p) : m_p(p), m_ul(p != nullptr ? static_cast<u32>(*p) : 0) {}
    ~SkfLen()
    {
        if (m_p != nullptr)
            *m_p = m_ul;
    }
    u32* Get() { return m_p != nullptr ? &m_ul : nullptr; }

private:
    SkfLen(const SkfLen&) = delete;
    SkfLen& operator=(const SkfLen&) = delete;
    ULONG* m_p;
    u32 m_ul;
};
