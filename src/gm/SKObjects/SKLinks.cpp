/*
 * Maps a cache kind to the token layer's process-wide cache or its opener, with null for an
 * unknown kind, and forwards object-change stamps to the token manager.
 */
#include "gm/SKObjects/SKLinks.h"

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

ICache* SKGetCache(u32 nKind)
{
    // Held until return, so it covers reading the pointer but not the caller's use of the cache.
    CDevCSLock lock;
    switch (nKind) {
    case CACHE_KIND_DEV: return g_pDevInfoCache;
    case CACHE_KIND_SESSIONKEY: return g_pTokenSessionKeyCache;
    case CACHE_KIND_FORMATINFO: return g_pFormatInfoCache;
    default: return nullptr;
    }
}

ICache* SKOpenCache(u32 nKind)
{
    switch (nKind) {
    case CACHE_KIND_DEV: return OpenDevInfoCache();
    case CACHE_KIND_SESSIONKEY: return OpenTokenSessionKeyCache();
    case CACHE_KIND_FORMATINFO: return OpenFormatInfoCache();
    default: return nullptr;
    }
}

void SKSetObjectChangeEvent(const char* szSerial)
{
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    // Without a manager or serial nothing is stamped, and the caller is not told.
    if (pMgr != nullptr && szSerial != nullptr)
        pMgr->SetObjectChangeEvent(szSerial, 0);
}
