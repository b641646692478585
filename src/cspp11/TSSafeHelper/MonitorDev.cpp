// The token manager's device monitor over the shared core.
#include "cspp11/TSSafeHelper/MonitorDev.h"

#include <algorithm>
#include <mutex>

#include "common/log/Logger.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/DevMonitorEnv.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"

CMonitorDev* g_pMonitorDev = nullptr;

namespace {

const u32 kLockWaitMs = 2000;
const u32 kNameRoom = 260;

std::mutex& InstanceLock()
{
    static std::mutex s_lock;
    return s_lock;
}

// Removes the serial's record from a cache this process has; false when nothing was removed.
bool RemoveFrom(ICache* pCache, const SDevRecord& rec)
{
    if (pCache == nullptr)
        return true;
    uint32_t nLen = rec.m_nSerialLen;
    return pCache->RemoveInfo(rec.m_szSerial, &nLen) != 0;
}

}  // namespace

CMonitorDev* CMonitorDev::GetInstance()
{
    std::lock_guard<std::mutex> lock(InstanceLock());
    if (g_pMonitorDev == nullptr)
        g_pMonitorDev = new CMonitorDev();
    return g_pMonitorDev;
}

void CMonitorDev::DeleteInstance()
{
    CMonitorDev* p;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        p = g_pMonitorDev;
        g_pMonitorDev = nullptr;
    }
    if (p == nullptr)
        return;
    p->Uninit();
    // A caller or a thread that did not leave within the stop's bounds still uses it.
    if (p->m_core.IsInUse()) {
        TS_LOG(TS_LOG_ERR, "CMonitorDev::DeleteInstance. Still in use after the stop; not freed.");
        return;
    }
    delete p;
}

CMonitorDev::CMonitorDev(IDevMonitorEnv* pEnv)
    : m_pOwnEnv(pEnv == nullptr ? new CDevMonitorSystemEnv("CMonitorDev") : nullptr),
      m_core(DevMonitorParamsTokenMgr(), pEnv != nullptr ? pEnv : m_pOwnEnv.get(), this)
{
}

CMonitorDev::~CMonitorDev() { m_core.Uninit(); }

TSRV CMonitorDev::Init(void* hModule) { return m_core.Init(hModule); }

TSRV CMonitorDev::Uninit() { return m_core.Uninit(); }

TSRV CMonitorDev::GetDevListSize(void*, u32* pnSize)
{
    if (pnSize == nullptr)
        return TSR_INVALID_PARAM;
    std::vector<DevRecordPtr> list;
    if (m_core.EnumerateNow(&list)) {
        u32 nSize = 1;
        for (const DevRecordPtr& r : list)
            nSize += static_cast<u32>(r->m_strPath.size() + 1);
        *pnSize = nSize;
        m_core.EnsureDeviceList(&list);
    }
    return TSR_OK;
}

void CMonitorDev::AddListener(IDevChangeListener* pListener)
{
    if (pListener == nullptr)
        return;
    m_listenerLock.Lock(kLockWaitMs);
    m_vecListeners.push_back(pListener);
    m_listenerLock.Unlock();
}

void CMonitorDev::RemoveListener(IDevChangeListener* pListener)
{
    m_listenerLock.Lock(kLockWaitMs);
    m_vecListeners.erase(std::remove(m_vecListeners.begin(), m_vecListeners.end(), pListener), m_vecListeners.end());
    m_listenerLock.Unlock();
}

TSRV CMonitorDev::WaitForDevEvent(char* szName, u32* pnNameLen, u32* pSlotId, u32* pnKind, u32 nBlocking)
{
    return m_core.WaitForDevEvent(szName, pnNameLen, pSlotId, pnKind, nBlocking);
}

TSRV CMonitorDev::CancelWaitForDevEvent() { return m_core.CancelWaitForDevEvent(); }

TSRV CMonitorDev::WaitForSlotEvent(u32 nFlags, u32* pSlotId)
{
    CMonitorDev* p = GetInstance();
    if (!p->IsInitialized())
        return TSR_FAIL;
    char szName[kNameRoom] = {};
    u32 nLen = kNameRoom, nKind = 0;
    return p->WaitForDevEvent(szName, &nLen, pSlotId, &nKind, nFlags != 1 ? 1 : 0);
}

void CMonitorDev::OnListed(SDevRecord&, uint32_t) {}

// The slot the slot table holds for the token's path, or the first free one when the
// table was filled before; 0 when there is none.
void CMonitorDev::OnArrivalLocked(SDevRecord& rec)
{
    CSlotInfoShareMemory* pSlots = CShareMemoryBase<CSlotInfoShareMemory>::GetInstance();
    uint32_t nSlot = 0;
    if (pSlots != nullptr && pSlots->SharedMemoryRecursiveLock() == TSR_OK) {
        if (!pSlots->FindSlotByDevName(rec.m_strPath.c_str(), &nSlot)) {
            pSlots->AddSlot(rec.m_strPath.c_str());
            if (!pSlots->FindSlotByDevName(rec.m_strPath.c_str(), &nSlot))
                nSlot = 0;
        }
        pSlots->Unlock();
    }
    rec.m_nSlotId = nSlot;
}

void CMonitorDev::OnRemovalLocked(SDevRecord& rec, bool bPathListed)
{
    CPKCSObjectChangeEventShareMemory* pChanges = CShareMemoryBase<CPKCSObjectChangeEventShareMemory>::GetInstance();
    if (pChanges != nullptr && !rec.m_bSerialUnread)
        pChanges->RemoveValue(rec.m_szSerial);
    CSlotInfoShareMemory* pSlots = CShareMemoryBase<CSlotInfoShareMemory>::GetInstance();
    // The slot of a path that is listed again is the token's there now (an arrival of this
    // refresh found it by that path, or will): another process freed the old one.
    if (!bPathListed && pSlots != nullptr && pSlots->SharedMemoryRecursiveLock() == TSR_OK) {
        // A token listed by the first enumeration got no slot id then: its slot is the one
        // the table holds for its name, unless another process freed it already.
        uint32_t nSlot = 0;
        if (rec.m_nSlotId == 0 && pSlots->FindSlotByDevName(rec.m_strPath.c_str(), &nSlot))
            rec.m_nSlotId = nSlot;
        if (rec.m_nSlotId != 0)
            pSlots->RemoveSlot(rec.m_nSlotId);
        pSlots->Unlock();
    }
    if (!rec.m_bSerialUnread)
        RemoveDevFromShareMemory(rec);
}

void CMonitorDev::RemoveDevFromShareMemory(const SDevRecord& rec)
{
    if (!RemoveFrom(g_pTokenSessionKeyCache, rec))
        TS_LOG(TS_LOG_WRN, "Remove SessionKeyInfo from ShareMemory Failed.");
    if (!RemoveFrom(g_pFormatInfoCache, rec))
        TS_LOG(TS_LOG_WRN, "Remove FormatInfo from ShareMemory Failed.");
    if (!RemoveFrom(g_pDevInfoCache, rec))
        TS_LOG(TS_LOG_WRN, "Remove DevInfo from ShareMemory Failed.");
}

// Under the listener lock, after the device-list lock was released.
void CMonitorDev::Tell(const SDevRecord& rec, u32 bRemoved)
{
    for (IDevChangeListener* p : m_vecListeners)
        p->OnDevChange(rec.m_strPath.c_str(), static_cast<u32>(rec.m_strPath.size() + 1), rec.m_szSerial,
                       rec.m_nSerialLen, rec.m_nSlotId, bRemoved);
}

void CMonitorDev::AfterChanges(const std::vector<DevRecordPtr>& arrivals, const std::vector<DevRecordPtr>& removals)
{
    m_listenerLock.Lock(kLockWaitMs);
    for (const DevRecordPtr& r : arrivals)
        Tell(*r, 0);
    for (const DevRecordPtr& r : removals)
        Tell(*r, 1);
    m_listenerLock.Unlock();
}

std::string CMonitorDev::EventName(const SDevRecord& rec) { return rec.m_strPath; }

void CMonitorDev::OnUninit()
{
    m_listenerLock.Lock(kLockWaitMs);
    m_vecListeners.clear();
    m_listenerLock.Unlock();
}
