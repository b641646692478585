#include "cspp11/TSSafeHelper/SafeHelper.h"

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"

void* g_hSafeHelperModule = nullptr;
ICache* g_pDevInfoCache = nullptr;
ICache* g_pTokenSessionKeyCache = nullptr;
ICache* g_pFormatInfoCache = nullptr;

namespace {

ICache* OpenUnderDevCS(ICache** ppCache, uint32_t nKind)
{
    CDevCSLock lock;
    return OpenCacheOnce(ppCache, nKind);
}

// The pointer is taken under the device lock, the cache released after it: a thread that
// holds the cache's mutex takes the device lock to open the cache, so releasing (which
// takes the cache's mutex) under the device lock could deadlock with it.
void ReleaseUnderDevCS(ICache** ppCache)
{
    ICache* pCache = nullptr;
    {
        CDevCSLock lock;
        pCache = *ppCache;
        *ppCache = nullptr;
    }
    if (pCache != nullptr)
        pCache->Release();
}

}  // namespace

ICache* OpenDevInfoCache() { return OpenUnderDevCS(&g_pDevInfoCache, CACHE_KIND_DEV); }

ICache* OpenTokenSessionKeyCache() { return OpenUnderDevCS(&g_pTokenSessionKeyCache, CACHE_KIND_SESSIONKEY); }

ICache* OpenFormatInfoCache() { return OpenUnderDevCS(&g_pFormatInfoCache, CACHE_KIND_FORMATINFO); }

uint32_t SafeHelperDllMain(void* hModule, uint32_t nReason, void*)
{
    if (nReason == SAFEHELPER_PROCESS_ATTACH) {
        CSlotInfoShareMemory::GetInstance()->Init();
        CPKCSObjectChangeEventShareMemory::GetInstance()->Init();
        g_hSafeHelperModule = hModule;
    } else if (nReason == SAFEHELPER_PROCESS_DETACH) {
        // The manager of this process, when it was made: a detach builds none.
        CTokenMgr* pMgr = CTokenMgr::ExistingInstance();
        if (pMgr != nullptr)
            pMgr->Finalize();
        // A monitor left running by unbalanced Initialize calls is stopped before it goes.
        if (g_pMonitorDev != nullptr)
            CMonitorDev::DeleteInstance();
        ReleaseUnderDevCS(&g_pDevInfoCache);
        ReleaseUnderDevCS(&g_pTokenSessionKeyCache);
        ReleaseUnderDevCS(&g_pFormatInfoCache);
    }
    return 1;
}
