// The token manager's interface: the process-wide manager of the shared token layer. The
// exported functions serialise their token sequences across processes with its API mutex;
// the SKF object layer signals object changes of a token through it.
//
// The operations appear in this order; the token map, the slot list, the handle maps and the
// device monitor's operations join in their places as those components are built.
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"

// Told by the device monitor about every arrival and removal it detects.
class IDevChangeListener {
public:
    // devNameLen counts the name's terminator; serialLen does not count one; removed is 1
    // for a removal, 0 for an arrival.
    virtual u32 OnDevChange(const char* szDevName, u32 nDevNameLen, const char* szSerial, u32 nSerialLen, u32 nSlotId,
                            u32 bRemoved) = 0;

protected:
    ~IDevChangeListener() = default;
};

class ITokenMgr {
public:
    virtual ~ITokenMgr() {}

    // Takes the cross-process API mutex, waiting up to nTimeoutMs (0 is a try). 0 when the
    // caller now holds it (also when its previous owner ended without releasing it: that is
    // logged as a warning); TSR_FAIL on a time-out or failure, the caller then does not hold
    // it; TSR_INVALID_HANDLE when the manager has no mutex. The owner may take it again;
    // each Lock that returned 0 needs its own Unlock.
    virtual TSRV Lock(u32 nTimeoutMs) = 0;
    // Releases one level of the API mutex. TSR_FAIL when the calling thread does not hold
    // it (nothing is released then); TSR_INVALID_HANDLE without a mutex.
    virtual TSRV Unlock() = 0;

    // Stamps the token's record (named by its serial number) in the machine-wide
    // object-change table; a stamp of 0 means "now" (see
    // CPKCSObjectChangeEventShareMemory::StampChange).
    virtual void SetObjectChangeEvent(const char* szName, u32 nStamp) = 0;
    // Clears the token's record: 1 when the table is mapped, 0 when it is not.
    virtual u32 ClearObjectChangeEvent(const char* szName) = 0;
};

// Holds the API mutex for a scope: Held() tells whether it was taken, and only a taken
// mutex is released. A caller whose Lock failed (time-out) must not run its token sequence.
class CTokenMgrLock {
public:
    CTokenMgrLock(ITokenMgr* pMgr, u32 nTimeoutMs)
        : m_pMgr(pMgr), m_bHeld(pMgr != nullptr && pMgr->Lock(nTimeoutMs) == TSR_OK)
    {
    }
    ~CTokenMgrLock()
    {
        if (m_bHeld)
            m_pMgr->Unlock();
    }
    bool Held() const { return m_bHeld; }

private:
    CTokenMgrLock(const CTokenMgrLock&) = delete;
    CTokenMgrLock& operator=(const CTokenMgrLock&) = delete;
    ITokenMgr* m_pMgr;
    bool m_bHeld;
};

// The manager through which the exported functions and the SKF object layer reach it; null
// until the library's attach built it, and again after its detach.
extern ITokenMgr* g_pTokenMgr;
