// The cache mappings as anyone may have written them: the input's first byte picks the
// kind of cache, the rest is laid over the start of the mapping (header, then records).
// Every operation then runs on the keys and offsets the mapping itself offers, and the
// table's rules are checked: nothing is read or written outside the mapping, a table that
// claims to be full does not grow, and what was written is read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cspp11/TSCache/ICache.h"
#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"

namespace {

struct CTarget {
    ICache* pCache;
    plat::HANDLE_T hMapping;
    uint8_t* pView;  // a second view of the same mapping
};

CTarget g_targets[4];

uint32_t LE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void Check(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

void Exercise(ICache* pCache, uint32_t nKind, const uint8_t* pView, const char* szKey, uint32_t nKeyLen,
              uint32_t nProbe)
{
    uint8_t abOut[CACHE_VALUE_SIZE];
    uint8_t abIn[CACHE_VALUE_SIZE];
    for (uint32_t i = 0; i < sizeof(abIn); ++i)
        abIn[i] = static_cast<uint8_t>(nProbe + i * 13);

    uint32_t nOffset = 0;
    const uint32_t nFound = pCache->FindOffset(szKey, nKeyLen, &nOffset);
    Check(nFound == 0 ? nOffset == CACHE_INVALID_OFFSET : nOffset + CACHE_RECORD_SIZE <= CACHE_MAPPING_SIZE);

    uint32_t nLen = nKeyLen;
    for (uint32_t nItem : {1u, 8u, 9u, 10u, 11u, 12u, 13u, nProbe}) {
        pCache->GetInfo(szKey, &nLen, abOut, &nItem);
        pCache->GetInfoEx(szKey, &nLen, nOffset, abOut, &nItem);
        pCache->GetInfoEx(szKey, &nLen, nProbe, abOut, &nItem);
    }
    const SessionKeySlotEntry entry = {nProbe, nProbe >> 8, nProbe >> 16, static_cast<uint8_t>(nProbe), {1, 2, 3}};
    for (uint32_t nIndex = 0; nIndex < 4; ++nIndex) {
        pCache->UpdateInfo(szKey, &nLen, nOffset, CACHE_UPDATE_COMPARE, &entry, nProbe & 7, CACHE_SET_STATE, nIndex);
        pCache->UpdateInfo(szKey, &nLen, nProbe, CACHE_UPDATE_OVERWRITE, &entry, 0, 0, nIndex);
    }

    // A value written is read back (kinds without items write their whole value).
    const uint32_t nCountBefore = LE32(pView);
    uint32_t nItem = nKind == CACHE_KIND_PIN ? PIN_CACHE_ITEM_LOGIN : DEV_CACHE_ITEM_CUR_DF;
    const TSRV rvSet = pCache->SetInfo(szKey, &nLen, abIn, &nItem);
    const uint32_t nCountAfter = LE32(pView);
    if (nCountBefore >= CACHE_MAX_RECORDS)
        Check(nCountAfter == nCountBefore);
    else
        Check(nCountAfter == nCountBefore || nCountAfter == nCountBefore + 1);
    if (rvSet == TSR_OK) {
        std::memset(abOut, 0, sizeof(abOut));
        Check(pCache->GetInfo(szKey, &nLen, abOut, &nItem) == TSR_OK);
        const uint32_t nCompare = nKind == CACHE_KIND_PIN          ? 1
                                  : nKind == CACHE_KIND_DEV        ? 2
                                  : nKind == CACHE_KIND_SESSIONKEY ? SESSION_KEY_SLOTS_LEN
                                                                   : 168;
        Check(std::memcmp(abOut, abIn, nCompare) == 0);
        Check(pCache->FindOffset(szKey, nKeyLen, &nOffset) == 1);
    }
    if ((nProbe & 1) != 0)
        pCache->RemoveInfo(szKey, &nLen);
}

// Closes everything and removes the run's named objects.
void RemoveObjects()
{
    for (uint32_t i = 0; i < 4; ++i) {
        if (g_targets[i].pCache != nullptr)
            g_targets[i].pCache->Release();
        if (g_targets[i].pView != nullptr)
            plat::UnmapView(g_targets[i].pView, CACHE_MAPPING_SIZE);
        if (g_targets[i].hMapping != nullptr)
            plat::CloseHandle(g_targets[i].hMapping);
        g_targets[i] = CTarget{};
        plat::UnlinkNamedObjects(CacheMappingName(i + 1));
    }
    plat::UnlinkNamedObjects(plat::UserMappingName(CacheMappingName(CACHE_KIND_PIN)));
    plat::UnlinkNamedObjects(CACHE_MUTEX_NAME);
    plat::UnlinkNamedObjects("LogMutex");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Objects of this run only.
    static std::string s_strPrefix = "fzcache" + std::to_string(plat::ProcessId()) + "_";
    setenv("ZMT300_IPC_PREFIX", s_strPrefix.c_str(), 1);
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t nKind = i + 1;
        g_targets[i].pCache = ICache::CreateCache(CacheMappingName(nKind), &nKind);
        // The login cache is private to the user, the others are shared.
        const plat::MapScope scope = nKind == CACHE_KIND_PIN ? plat::MapScope::User : plat::MapScope::Everyone;
        if (plat::OpenMapping(CacheMappingName(nKind), CACHE_MAPPING_SIZE, &g_targets[i].hMapping, scope) ==
            plat::Err::Ok)
            g_targets[i].pView = static_cast<uint8_t*>(plat::MapView(g_targets[i].hMapping, CACHE_MAPPING_SIZE));
        if (g_targets[i].pCache == nullptr || g_targets[i].pView == nullptr)
            std::abort();
    }
    std::atexit(RemoveObjects);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    const uint32_t nKind = pData[0] % 4 + 1;
    CTarget& target = g_targets[nKind - 1];
    uint8_t* pView = target.pView;
    std::memset(pView, 0, CACHE_MAPPING_SIZE);
    const size_t nBody = nSize - 1 > CACHE_MAPPING_SIZE ? CACHE_MAPPING_SIZE : nSize - 1;
    std::memcpy(pView, pData + 1, nBody);
    const uint32_t nProbe = nSize >= 5 ? LE32(pData + 1) ^ static_cast<uint32_t>(nSize) : 0;

    // The keys of the first records the input lays out, as their key length bytes say
    // (whatever those are), then a key of a token that has no record.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t nOffset = CACHE_HEADER_SIZE + i * CACHE_RECORD_SIZE;
        if (nOffset >= nBody)
            break;
        char szKey[CACHE_KEY_SIZE];
        std::memcpy(szKey, pView + nOffset, sizeof(szKey));
        const uint32_t nKeyLen = pView[nOffset + CACHE_KEY_SIZE];
        Exercise(target.pCache, nKind, pView, szKey, nKeyLen > CACHE_KEY_SIZE ? CACHE_KEY_SIZE : nKeyLen, nProbe + i);
        Exercise(target.pCache, nKind, pView, szKey, nKeyLen, nProbe);
    }
    Exercise(target.pCache, nKind, pView, "0123456789ABCDEF", 16, nProbe);
    return 0;
}
