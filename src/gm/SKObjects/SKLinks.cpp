#include "gm/SKObjects/SKLinks.h"

#include <string>

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatTime.h"

namespace {

ICache* g_pSKDevCache = nullptr;
ICache* g_pSKSessionKeyCache = nullptr;
ICache* g_pSKFormatInfoCache = nullptr;

ICache** Slot(u32 nKind)
{
    switch (nKind) {
    case CACHE_KIND_DEV: return &g_pSKDevCache;
    case CACHE_KIND_SESSIONKEY: return &g_pSKSessionKeyCache;
    case CACHE_KIND_FORMATINFO: return &g_pSKFormatInfoCache;
    default: return nullptr;
    }
}

}  // namespace

ICache* SKGetCache(u32 nKind)
{
    ICache** pp = Slot(nKind);
    if (pp == nullptr)
        return nullptr;
    CDevCSLock lock;
    return *pp;
}

ICache* SKOpenCache(u32 nKind)
{
    ICache** pp = Slot(nKind);
    if (pp == nullptr)
        return nullptr;
    CDevCSLock lock;
    return OpenCacheOnce(pp, nKind);
}

void SKReleaseCaches()
{
    CDevCSLock lock;
    for (u32 nKind : {CACHE_KIND_DEV, CACHE_KIND_SESSIONKEY, CACHE_KIND_FORMATINFO}) {
        ICache** pp = Slot(nKind);
        if (*pp != nullptr) {
            (*pp)->Release();
            *pp = nullptr;
        }
    }
}

void SKSetObjectChangeEvent(const char* szSerial)
{
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    if (pTable == nullptr || szSerial == nullptr)
        return;
    if (!pTable->IsMapped())
        pTable->Init();
    pTable->SetValue(szSerial, plat::TickCount());
}
