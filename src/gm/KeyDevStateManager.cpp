// The SKF interface's device-state manager over the shared monitor core.
#include "gm/KeyDevStateManager.h"

#include <cstring>
#include <mutex>

#include "common/log/Logger.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/DevMonitorEnv.h"
#include "cspp11/TSSafeHelper/ITokenMgr.h"
#include "gm/SKObjects/SKLinks.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyObject.h"
#include "platform/PlatTime.h"
#include "skf.h"

CKeyDevStateManager* g_pKeyDevStateManager = nullptr;

namespace {

std::mutex& InstanceLock()
{
    static std::mutex s_lock;
    return s_lock;
}

// Init and Uninit: two first callers of the exports (Windows starts the manager there) must
// not both start a monitor thread, nor reset the waiter the other registered.
std::mutex& StartLock()
{
    static std::mutex s_lock;
    return s_lock;
}

const uint32_t kReadyPollMs = 5;

std::string NameOf(const SDevRecord& rec) { return rec.m_strShortName.empty() ? rec.m_strPath : rec.m_strShortName; }

}  // namespace

CKeyDevStateManager* CKeyDevStateManager::GetInstance()
{
    std::lock_guard<std::mutex> lock(InstanceLock());
    if (g_pKeyDevStateManager == nullptr)
        g_pKeyDevStateManager = new CKeyDevStateManager();
    return g_pKeyDevStateManager;
}

void CKeyDevStateManager::DeleteInstance()
{
    CKeyDevStateManager* p;
    {
        std::lock_guard<std::mutex> lock(InstanceLock());
        p = g_pKeyDevStateManager;
        g_pKeyDevStateManager = nullptr;
    }
    if (p == nullptr)
        return;
    p->Uninit();
    // A caller or a thread that did not leave within the stop's bounds still uses it.
    if (p->m_core.IsInUse()) {
        TS_LOG(TS_LOG_ERR, "CKeyDevStateManager::DeleteInstance. Still in use after the stop; not freed.");
        return;
    }
    delete p;
}

CKeyDevStateManager::CKeyDevStateManager(IDevMonitorEnv* pEnv)
    : m_pOwnEnv(pEnv == nullptr ? new CDevMonitorSystemEnv("CKeyDevStateManager") : nullptr),
      m_core(DevMonitorParamsSkf(), pEnv != nullptr ? pEnv : m_pOwnEnv.get(), this)
{
}

CKeyDevStateManager::~CKeyDevStateManager() { m_core.Uninit(); }

u32 CKeyDevStateManager::Init(void* hModule)
{
    std::lock_guard<std::mutex> lock(StartLock());
    return m_core.Init(hModule);
}

u32 CKeyDevStateManager::StartIfStopped(void* hModule, uint32_t nReadyWaitMs)
{
    std::lock_guard<std::mutex> lock(StartLock());
    if (m_core.IsInitialized())
        return 0;
    const u32 rv = m_core.Init(hModule);
    // The thread's start-up (window class and window, the first enumeration, the
    // notification registrations and their watcher thread) may need the loader lock, which
    // a detach holds: it is over before the caller goes on, so a detach only ever finds a
    // thread that can stop.
    const uint64_t nEnd = plat::MonotonicMs() + nReadyWaitMs;
    while (rv == 0 && m_core.Window() == nullptr && m_core.IsThreadRunning() && plat::MonotonicMs() < nEnd)
        plat::SleepMs(kReadyPollMs);
    return rv;
}

u32 CKeyDevStateManager::Uninit()
{
    std::lock_guard<std::mutex> lock(StartLock());
    return m_core.Uninit();
}

u32 CKeyDevStateManager::WaitForDevEvent(char* szDevName, u32* pulDevNameLen, u32* pulEvent)
{
    return m_core.WaitForDevEvent(szDevName, pulDevNameLen, nullptr, pulEvent, 1);
}

u32 CKeyDevStateManager::CancelWaitForDevEvent() { return m_core.CancelWaitForDevEvent(); }

u32 CKeyDevStateManager::EnumDev(char* szNameList, u32* pulSize)
{
    if (pulSize == nullptr)
        return SAR_INVALIDPARAMERR;
    std::vector<DevRecordPtr> list;
    if (!m_core.EnumerateNow(&list))
        return SAR_FAIL;
    std::vector<std::string> names;
    u32 nNeeded = 1;
    for (const DevRecordPtr& r : list) {
        names.push_back(NameOf(*r));
        nNeeded += static_cast<u32>(names.back().size() + 1);
    }
    u32 rv = SAR_OK;
    if (szNameList == nullptr) {
        *pulSize = nNeeded;
    } else if (*pulSize >= nNeeded) {
        char* p = szNameList;
        for (const std::string& n : names) {
            std::memcpy(p, n.c_str(), n.size() + 1);
            p += n.size() + 1;
        }
        *p = '\0';
        *pulSize = nNeeded;
        TS_LOG(TS_LOG_DBG, "CKeyDevStateManager::EnumDev. DevCount:%d. size:%d", static_cast<int>(names.size()),
               static_cast<int>(nNeeded));
    } else {
        rv = SAR_BUFFER_TOO_SMALL;
    }
    m_core.EnsureDeviceList(&list);
    return rv;
}

void CKeyDevStateManager::RemoveDeviceResources(const SDevRecord& rec)
{
    struct {
        u32 nKind;
        const char* szFailed;
    } const caches[] = {
        {CACHE_KIND_DEV, "Remove DeviceInfo from ShareMemory Failed."},
        {CACHE_KIND_SESSIONKEY, "Remove SessionKeyInfo from ShareMemory Failed."},
        {CACHE_KIND_FORMATINFO, "Remove FormatInfo from ShareMemory Failed."},
    };
    for (const auto& c : caches) {
        ICache* pCache = SKGetCache(c.nKind);
        uint32_t nLen = rec.m_nSerialLen;
        if (pCache != nullptr && pCache->RemoveInfo(rec.m_szSerial, &nLen) == 0)
            TS_LOG(TS_LOG_WRN, "%s", c.szFailed);
    }
    // A token busy at the first enumeration and gone before its serial was read has no
    // records keyed by its serial.
    if (rec.m_bSerialUnread)
        return;
    std::vector<CSKeyDevice*> devices;
    CKeyObjectManager::GetInstance()->GetDeviceObjectsBySN(rec.m_szSerial, rec.m_nSerialLen, &devices);
    for (CSKeyDevice* p : devices)
        p->SetState(-1);
    CKeyObjectManager::ReleaseDeviceList(&devices);
    if (g_pTokenMgr != nullptr)
        g_pTokenMgr->ClearObjectChangeEvent(rec.m_szSerial);
}

void CKeyDevStateManager::OnListed(SDevRecord& rec, uint32_t nIndex)
{
    std::string strShort;
    if (CShortDevNameManager::GetInstance()->GetShortDevName(rec.m_strPath, &strShort))
        rec.m_strShortName = strShort;
    TS_LOG(TS_LOG_DBG, "   ##%d: EnumDev:[%s]", static_cast<int>(nIndex), NameOf(rec).c_str());
}

void CKeyDevStateManager::OnArrivalLocked(SDevRecord&) {}

void CKeyDevStateManager::OnRemovalLocked(SDevRecord& rec, bool bPathListed)
{
    RemoveDeviceResources(rec);
    // The entry of a path that is listed again belongs to the token there now: another
    // process that saw the removal first has freed the old entry and given one to it.
    if (!rec.m_strShortName.empty() && !bPathListed)
        CShortDevNameManager::GetInstance()->RemoveShortDevName(rec.m_strPath, rec.m_strShortName);
}

void CKeyDevStateManager::AfterChanges(const std::vector<DevRecordPtr>&, const std::vector<DevRecordPtr>&) {}

std::string CKeyDevStateManager::EventName(const SDevRecord& rec) { return NameOf(rec); }

void CKeyDevStateManager::OnUninit() {}
