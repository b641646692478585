// The token manager's interface: the process-wide manager of the shared token layer. The
// exported functions serialise their token sequences across processes with its API mutex;
// the SKF object layer signals object changes of a token through it; the token object
// model gets its tokens and session and object handles from it.
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"

// The Windows headers name GetObject as a macro for their own function; in code that sees
// this interface the name is the manager's. Include this header after those headers.
#ifdef GetObject
#undef GetObject
#endif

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

class IToken;
class ISession;
class IObject;
struct WatchRecord;

// Room of one entry of a name list (a slot description or a device name).
#define TOKEN_NAME_ENTRY_LEN 260u
// Kinds of GetTokenNameList, identifier types of GetToken.
#define TOKEN_NAME_KIND_DESCRIPTION 2u
#define TOKEN_NAME_KIND_DEVNAME 3u
#define TOKEN_ID_SLOT 1u
#define TOKEN_ID_DESCRIPTION 2u
#define TOKEN_ID_DEVNAME 3u
// Slot list flags: tokens that offer PKCS#11 (bit 0) or CSP (bit 1).
#define TOKEN_SLOTS_PKCS11 1u
#define TOKEN_SLOTS_CSP 2u
// GetSlotState answers.
#define TOKEN_SLOT_PRESENT 1u
#define TOKEN_SLOT_ABSENT 2u

class ITokenMgr {
public:
    virtual ~ITokenMgr() {}

    // Counts a user; the first starts the device monitor and listens to it. Always 0.
    virtual u32 Initialize() = 0;
    // Drops a user; the last stops the monitor (outside the manager's lock) and releases
    // every token. 0x190 when there is no user.
    virtual u32 Finalize() = 0;
    // Refreshes the slot list, then fills pNames (entries of TOKEN_NAME_ENTRY_LEN bytes)
    // with the used slots' descriptions (kind 2) or device names (kind 3).
    virtual TSRV GetTokenNameList(const u32* pnKind, u32 nFlags, void* pReserved, char* pNames, u32* pnCount) = 0;
    // *pbTokenPresent 0: all twelve slot ids; else the used slots after bringing the slot
    // table in step with the suitable tokens present.
    virtual TSRV GetSlotList(u32 nFlags, const u32* pbTokenPresent, u32* pSlotIds, u32* pnCount) = 0;
    // The token of a slot id, description or device name; the caller holds one reference
    // and gives it back with ReleaseToken.
    virtual TSRV GetToken(const void* pId, const u32* pnIdType, IToken** ppToken) = 0;
    virtual TSRV GetSlotState(const u32* pnSlotId, u32* pnState) = 0;
    // Marks the slot's token removed and drops the manager's reference.
    virtual TSRV CloseToken(u32 nSlotId) = 0;
    virtual TSRV ReleaseToken(IToken* pToken) = 0;
    virtual u32 IsOwnDevice(const char* szPath, u32 nDevType) = 0;

    // Takes the cross-process API mutex, waiting up to nTimeoutMs (0 is a try). 0 when the
    // caller now holds it (also when its previous owner ended without releasing it: that is
    // logged as a warning); TSR_FAIL on a time-out or failure, the caller then does not hold
    // it; TSR_INVALID_HANDLE when the manager has no mutex. The owner may take it again;
    // each Lock that returned 0 needs its own Unlock.
    virtual TSRV Lock(u32 nTimeoutMs) = 0;
    // Releases one level of the API mutex. TSR_FAIL when the calling thread does not hold
    // it (nothing is released then); TSR_INVALID_HANDLE without a mutex.
    virtual TSRV Unlock() = 0;

    virtual u32 AddDevChangeListener(IDevChangeListener* pListener) = 0;
    virtual u32 RemoveDevChangeListener(IDevChangeListener* pListener) = 0;
    virtual TSRV RegisterDevNotification(void* hWnd, WatchRecord** ppRecords, u32* pnCount) = 0;
    virtual TSRV UnregisterDevNotification(WatchRecord** ppRecords, const u32* pnCount) = 0;
    virtual TSRV WaitForSlotEvent(u32 nFlags, u32* pSlotId) = 0;
    // 0 when the token is in the token map, TSR_INVALID_HANDLE otherwise.
    virtual TSRV CheckToken(IToken* pToken) = 0;
    virtual u32 IsInitialized() = 0;

    // Sessions and objects share one handle sequence; 0 when no handle is free.
    virtual u32 AddSession(ISession* pSession) = 0;
    virtual ISession* GetSession(u32 hSession) = 0;
    virtual TSRV RemoveSession(u32 hSession) = 0;
    virtual u32 AddObject(IObject* pObject) = 0;
    virtual IObject* GetObject(u32 hObject) = 0;
    virtual TSRV RemoveObject(u32 hObject) = 0;

    // Stamps the token's record (named by its serial number) in the machine-wide
    // object-change table; a stamp of 0 means "now" (see
    // CPKCSObjectChangeEventShareMemory::StampChange).
    virtual void SetObjectChangeEvent(const char* szName, u32 nStamp) = 0;
    // Clears the token's record: 1 when the table is mapped, 0 when it is not.
    virtual u32 ClearObjectChangeEvent(const char* szName) = 0;
    // Releases every token and deletes a manager made on the heap.
    virtual void Destroy() = 0;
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
