// The token manager's lifecycle with the device monitor, the listener and notification
// forwarders, the session and object handle maps, and the removal of a token it is told of.
#include <atomic>
#include <new>

#include "common/devnotify/DevNotify.h"
#include "common/log/Logger.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/IToken.h"
#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

using CCSGuard = plat::CsGuard;

// Candidates a handle allocation examines after the counter wrapped, the first included.
const u32 kHandleTries = 101;

std::atomic<void (*)(ETokenMgrLifePoint)> g_pfnLifeHook{nullptr};

void CallLifeHook(ETokenMgrLifePoint ePoint)
{
    // The pointer is read once into a local, so a store of null on another thread cannot fall
    // between the test and the call.
    void (*pfn)(ETokenMgrLifePoint) = g_pfnLifeHook.load();
    if (pfn != nullptr)
        pfn(ePoint);
}

}  // namespace

void CTokenMgr::SetLifeHookForTests(void (*pfnHook)(ETokenMgrLifePoint)) { g_pfnLifeHook.store(pfnHook); }

// Counts one more user. Only the step from 0 to 1 starts the monitor and registers this manager as
// a listener; later calls just raise the count, and each needs its own Finalize. Without a monitor
// instance the call still succeeds.
u32 CTokenMgr::Initialize()
{
    // The lock is tried first only so that the hook can report that this call is about to wait;
    // the blocking lock follows at once.
    std::unique_lock<std::mutex> life(m_mtxLife, std::try_to_lock);
    if (!life.owns_lock()) {
        CallLifeHook(ETokenMgrLifePoint::InitializeWaits);
        life.lock();
    }
    CCSGuard g(m_cs);
    if (++m_nRefCount == 1) {
        CMonitorDev* pMon = CMonitorDev::GetInstance();
        if (pMon != nullptr) {
            pMon->Init(g_hSafeHelperModule);
            u32 nSize = 0;
            pMon->GetDevListSize(nullptr, &nSize);
            pMon->AddListener(this);
        }
    }
    m_bInit = 1;
    return 0;
}

// Takes back one Initialize. After two calls of Initialize, the first Finalize only lowers the
// count to 1, and the second stops the monitor and releases the tokens. With the count already at
// 0 nothing changes and the caller gets an error code.
u32 CTokenMgr::Finalize()
{
    std::lock_guard<std::mutex> life(m_mtxLife);
    bool bLast = false;
    {
        CCSGuard g(m_cs);
        if (m_nRefCount.load() <= 0)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        const i32 n = --m_nRefCount;
        if (n == 0) {
            m_bInit = 0;
            bLast = true;
        } else if (n < 0) {
            TS_LOG(TS_LOG_ERR, "CTokenMgr::Finalize reference count is incorrect. lRefCount:%d", n);
        }
    }
    if (bLast) {
        CallLifeHook(ETokenMgrLifePoint::FinalizeStopsMonitor);
        // The monitor's thread calls OnDevChange, which takes the manager's lock: the
        // monitor is stopped outside it (but inside the life lock, which that thread never
        // takes, so no Initialize can come in between).
        if (g_pMonitorDev != nullptr) {
            g_pMonitorDev->RemoveListener(this);
            g_pMonitorDev->Uninit();
        }
        // The manager's lock was given up while the monitor stopped, and ReleaseAllTokens takes
        // none itself, so it is taken again here.
        CCSGuard g(m_cs);
        ReleaseAllTokens();
    }
    return 0;
}

u32 CTokenMgr::IsInitialized()
{
    CCSGuard g(m_cs);
    return m_bInit;
}

void CTokenMgr::Destroy()
{
    {
        // The guard has its own scope because the lock is a member of this object: it must be
        // unlocked before the object is deleted below.
        CCSGuard g(m_cs);
        ReleaseAllTokens();
    }
    // The process's manager when it exists: a manager destroyed here is never built anew.
    if (this == ExistingInstance())
        DestroyInstance();
    else
        delete this;
}

u32 CTokenMgr::IsOwnDevice(const char* szPath, u32 nDevType) { return IsOwnDevicePath(szPath, nDevType) ? 1u : 0u; }

u32 CTokenMgr::AddDevChangeListener(IDevChangeListener* pListener)
{
    CMonitorDev* pMon = CMonitorDev::GetInstance();
    if (pMon != nullptr && pListener != nullptr)
        pMon->AddListener(pListener);
    return 0;
}

u32 CTokenMgr::RemoveDevChangeListener(IDevChangeListener* pListener)
{
    CMonitorDev* pMon = CMonitorDev::GetInstance();
    if (pMon != nullptr)
        pMon->RemoveListener(pListener);
    return 0;
}

TSRV CTokenMgr::RegisterDevNotification(void* hWnd, WatchRecord** ppRecords, u32* pnCount)
{
    return RegisterDeviceNotifications(static_cast<plat::HWND_T>(hWnd), ppRecords, pnCount);
}

TSRV CTokenMgr::UnregisterDevNotification(WatchRecord** ppRecords, const u32* pnCount)
{
    if (ppRecords == nullptr)
        return TSR_INVALID_HANDLE;
    return UnregisterDeviceNotifications(ppRecords, pnCount != nullptr ? *pnCount : 0);
}

TSRV CTokenMgr::WaitForSlotEvent(u32 nFlags, u32* pSlotId) { return CMonitorDev::WaitForSlotEvent(nFlags, pSlotId); }

// Reacts to removals only; an arrival is just logged. For a removal the cached PIN entry of the
// serial is dropped first, then the token of the slot is closed.
u32 CTokenMgr::OnDevChange(const char* szDevName, u32, const char* szSerial, u32 nSerialLen, u32 nSlotId, u32 bRemoved)
{
    TS_LOG(TS_LOG_DBG, "TokenMgr. devRemoved:%d, DevName:%s, slotID:%d", bRemoved, szDevName ? szDevName : "", nSlotId);
    Lock(60000);
    if (bRemoved != 0) {
        if (g_pPinCache != nullptr && szSerial != nullptr && nSerialLen > 0) {
            u32 n = nSerialLen;
            g_pPinCache->RemoveInfo(szSerial, &n);
        }
        // A token that was present when the monitor started has no slot id in its record:
        // its token is found by device name instead.
        if (nSlotId != 0 || CloseTokenByDevName(szDevName) != TSR_OK)
            CloseToken(nSlotId);
    }
    return Unlock();
}

// ---- handles -------------------------------------------------------------------------

void CTokenMgr::SetHandleCounterForTests(u32 nValue)
{
    CCSGuard g(m_csHandles);
    m_nHandleCounter = nValue;
    m_bHandleWrapped = false;
}

// Sessions and objects draw from this one counter, so one number does not stand for both. Both
// callers hold m_csHandles. Until the counter wraps, every new value is unused and needs no
// lookup. At 0xFFFFFFFF the next step gives 0, which means failure to callers, so the loop passes
// over it and tries 1 next.
u32 CTokenMgr::AllocHandle()
{
    u32 h = ++m_nHandleCounter;
    if (!m_bHandleWrapped) {
        if (h != 0)
            return h;
        m_bHandleWrapped = true;
    }
    for (u32 i = 0; i < kHandleTries; ++i) {
        if (h != 0 && m_mapSessions.count(h) == 0 && m_mapObjects.count(h) == 0)
            return h;
        h = ++m_nHandleCounter;
    }
    // Every candidate was taken; the callers pass this 0 on as their own failure.
    return 0;
}

u32 CTokenMgr::AddSession(ISession* pSession)
{
    CCSGuard g(m_csHandles);
    u32 h = AllocHandle();
    if (h == 0)
        return 0;
    // The map may have to allocate a node. If that fails, nothing is stored, and the handle number
    // is simply skipped.
    try {
        m_mapSessions[h] = pSession;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return h;
}

ISession* CTokenMgr::GetSession(u32 hSession)
{
    CCSGuard g(m_csHandles);
    auto it = m_mapSessions.find(hSession);
    return it != m_mapSessions.end() ? it->second : nullptr;
}

// Erases the map entry only; the session object itself is not touched. A handle that is unknown or
// already removed gives TSR_FAIL.
TSRV CTokenMgr::RemoveSession(u32 hSession)
{
    CCSGuard g(m_csHandles);
    return m_mapSessions.erase(hSession) != 0 ? TSR_OK : TSR_FAIL;
}

u32 CTokenMgr::AddObject(IObject* pObject)
{
    CCSGuard g(m_csHandles);
    u32 h = AllocHandle();
    if (h == 0)
        return 0;
    try {
        m_mapObjects[h] = pObject;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return h;
}

IObject* CTokenMgr::GetObject(u32 hObject)
{
    CCSGuard g(m_csHandles);
    auto it = m_mapObjects.find(hObject);
    return it != m_mapObjects.end() ? it->second : nullptr;
}

// The callback runs with the handle lock held and while the map is being walked, so it must not
// remove the entry it was called for.
void CTokenMgr::ForEachObject(const std::function<void(IObject*)>& fn)
{
    CCSGuard g(m_csHandles);
    for (const auto& e : m_mapObjects)
        fn(e.second);
}

TSRV CTokenMgr::RemoveObject(u32 hObject)
{
    CCSGuard g(m_csHandles);
    return m_mapObjects.erase(hObject) != 0 ? TSR_OK : TSR_FAIL;
}
