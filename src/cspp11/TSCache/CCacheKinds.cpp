// The four kinds of cache record value: device information, login state, session-key
// slot owners and format information.
#include <cstddef>
#include <cstring>

#include "platform/PlatWipe.h"
#include "cspp11/TSCache/CCache.h"
#include "skf_formatinfo.h"

namespace {

// Turns the generic keyed records of the cache into typed values: each kind maps its request to a
// byte range inside the 512 value bytes and hands that range to the inherited reads and writes.
// Device and login caches first translate an item number into an offset and length, while the
// session-key and format caches use fixed ranges and ignore the item. Calls that take a record
// offset need one from FindOffset, and the key goes with it so that a stale offset is noticed. The
// in-place session-key updates work directly on the mapping view under the shared lock.
struct ItemPlace {
    uint32_t nOffset;
    uint32_t nLength;
};

ItemPlace Place(size_t nOffset, uint32_t nLength) { return ItemPlace{static_cast<uint32_t>(nOffset), nLength}; }

// Where an item of the device-information value lies; false for an item it does not have.
bool DevItemPlace(const uint32_t* pnItem, ItemPlace* pPlace)
{
    if (pnItem == nullptr)
        return false;
    switch (*pnItem) {
    case DEV_CACHE_ITEM_VALID: *pPlace = Place(offsetof(DevCacheItem, dwValid), 4); return true;
    case DEV_CACHE_ITEM_CUR_DF: *pPlace = Place(offsetof(DevCacheItem, wCurDF), 2); return true;
    case DEV_CACHE_ITEM_SESSIONS: *pPlace = Place(offsetof(DevCacheItem, dwSessions), 4); return true;
    case DEV_CACHE_ITEM_RW_SESSIONS: *pPlace = Place(offsetof(DevCacheItem, dwRWSessions), 4); return true;
    // Item numbers are not offsets: item 12 lies at 16 (4 + 2 + 2 unused + 4 + 4) and its 40 bytes
    // end at 56, where item 13 starts.
    case DEV_CACHE_ITEM_12: *pPlace = Place(offsetof(DevCacheItem, abItem12), DEV_CACHE_ITEM12_LEN); return true;
    case DEV_CACHE_ITEM_APPS: *pPlace = Place(offsetof(DevCacheItem, abApps), DEV_CACHE_APPS_LEN); return true;
    case DEV_CACHE_ITEM_APP_LIST:
        *pPlace = Place(offsetof(DevCacheItem, appList), sizeof(DevCacheAppListState));
        return true;
    default: return false;
    }
}

// Numbers are private to a kind: 8 is the completeness flag at offset 0 in a device value, but
// here it is the login byte at offset 17, right behind the 17-byte record.
bool PinItemPlace(const uint32_t* pnItem, ItemPlace* pPlace)
{
    if (pnItem == nullptr)
        return false;
    switch (*pnItem) {
    case PIN_CACHE_ITEM_RECORD:
        *pPlace = Place(offsetof(PinCacheLoginRecord, abRecord), PIN_CACHE_RECORD_LEN);
        return true;
    case PIN_CACHE_ITEM_LOGIN: *pPlace = Place(offsetof(PinCacheLoginRecord, byLoginState), 1); return true;
    default: return false;
    }
}

uint32_t ValueLE32(const CacheRecord& record, uint32_t nOffset)
{
    const uint8_t* p = record.abValue + nOffset;
    // Assembling the bytes keeps the mapping's little-endian format whatever the host's order, and
    // needs no alignment, as the value starts at byte 33 of a record. Bytes 01 00 00 00 give 1.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ---- Device information ----------------------------------------------------------------

TSRV CCacheDev::GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem)
{
    ItemPlace place;
    if (!DevItemPlace(pnItem, &place))
        return TSR_INVALID_PARAM;
    // The completeness flag is not consulted here, as it is in GetInfoEx.
    return GetValue(szKey, pnKeyLen, pOut, place.nOffset, place.nLength);
}

TSRV CCacheDev::SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem)
{
    // An item the record does not have is refused before anything is written.
    ItemPlace place;
    if (!DevItemPlace(pnItem, &place))
        return TSR_INVALID_PARAM;
    return SetValue(szKey, pnKeyLen, pIn, place.nOffset, place.nLength, TSR_CACHE_RECORD);
}

TSRV CCacheDev::GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut, uint32_t* pnItem)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    CacheRecord record;
    // The flag test and the final copy both use this one local record, so they judge and return
    // the same state even if the mapping changes meanwhile.
    TSRV rv = ReadRecordAt(szKey, pnKeyLen, nOffset, &record);
    if (rv != TSR_OK)
        return rv;
    ItemPlace place;
    if (!DevItemPlace(pnItem, &place))
        return TSR_INVALID_PARAM;
    // Items other than the completeness flag are trusted only in a completed record.
    if (*pnItem != DEV_CACHE_ITEM_VALID && ValueLE32(record, offsetof(DevCacheItem, dwValid)) == 0)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // No buffer size is passed in, so pOut must have room for the item: 2 bytes for item 9, 184
    // for item 32.
    std::memcpy(pOut, record.abValue + place.nOffset, place.nLength);
    return TSR_OK;
}

// ---- Login state -----------------------------------------------------------------------

TSRV CCachePIN::GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem)
{
    if (szKey == nullptr || pnKeyLen == nullptr || pOut == nullptr)
        return TSR_INVALID_PARAM;
    ItemPlace place;
    if (!PinItemPlace(pnItem, &place))
        return TSR_INVALID_PARAM;
    return GetValue(szKey, pnKeyLen, pOut, place.nOffset, place.nLength);
}

TSRV CCachePIN::SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem)
{
    if (szKey == nullptr || pnKeyLen == nullptr || pIn == nullptr)
        return TSR_INVALID_PARAM;
    ItemPlace place;
    if (!PinItemPlace(pnItem, &place))
        return TSR_INVALID_PARAM;
    return SetValue(szKey, pnKeyLen, pIn, place.nOffset, place.nLength, TSR_CACHE_RECORD);
}

// ---- Session-key slot owners -----------------------------------------------------------

TSRV CCacheSessionKey::GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t*)
{
    return GetValue(szKey, pnKeyLen, pOut, 0, SESSION_KEY_SLOTS_LEN);
}

TSRV CCacheSessionKey::SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t*)
{
    // The 48 bytes are the three 16-byte slots. The range stops just before the cipher user's
    // entry at 48, which has its own calls.
    return SetValue(szKey, pnKeyLen, pIn, 0, SESSION_KEY_SLOTS_LEN, TSR_CACHE_RECORD);
}

TSRV CCacheSessionKey::GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut, uint32_t*)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    CacheRecord record;
    TSRV rv = ReadRecordAt(szKey, pnKeyLen, nOffset, &record);
    if (rv != TSR_OK)
        return rv;
    std::memcpy(pOut, record.abValue, SESSION_KEY_SLOTS_LEN);
    return TSR_OK;
}

TSRV CCacheSessionKey::UpdateInfo(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, uint32_t nOp,
                                  const SessionKeySlotEntry* pEntry, uint32_t nCompareMask, uint8_t bySetMask,
                                  uint32_t nIndex)
{
    if (nOp != CACHE_UPDATE_COMPARE && nOp != CACHE_UPDATE_OVERWRITE)
        return TSR_INVALID_PARAM;
    if (m_hMapping == nullptr || nOffset == CACHE_INVALID_OFFSET || pEntry == nullptr || !IsUsableKey(szKey, pnKeyLen))
        return TSR_INVALID_PARAM;
    // The key check, the owner comparison and the write share one hold of the lock, so no other
    // process that takes it can claim the slot in between. From here on every path must reach
    // Unlock.
    if (Lock() != TSR_OK)
        return TSR_FAIL;
    // A record that no longer carries the caller's key (removed, or reused for another
    // token) is not the caller's: the same answer as an entry with another owner.
    TSRV rv = TSR_OK;
    // Entries are edited in place as plain bytes, so a cache with enciphered values is refused.
    if (m_bEncryptValues != 0 || m_pView == nullptr || !RecordHasKey(nOffset, szKey, *pnKeyLen)) {
        rv = TSR_CACHE_RECORD;
    } else if (nIndex >= SESSION_KEY_SLOT_COUNT) {
        // Index 3 would address value byte 48, the cipher user's entry, so the bound is tested
        // before the address is formed.
        rv = TSR_KEY_UNUSABLE;
    } else {
        // For the record at offset 8 and slot 2 this is 8 + 33 + 2 * 16 = byte 73 of the view.
        uint8_t* pStored = m_pView + nOffset + offsetof(CacheRecord, abValue) + nIndex * sizeof(SessionKeySlotEntry);
        if (nOp == CACHE_UPDATE_OVERWRITE) {
            std::memcpy(pStored, pEntry, sizeof(SessionKeySlotEntry));
        } else {
            SessionKeySlotEntry stored;
            std::memcpy(&stored, pStored, sizeof(stored));
            // Only fields named in the mask count. With mask 0x3, a stored process 100 and tag 7
            // refuse a caller with process 100 and tag 8; a mask of 0 matches any entry.
            if (((nCompareMask & CACHE_CMP_PROCESS_ID) != 0 && stored.dwProcessId != pEntry->dwProcessId) ||
                ((nCompareMask & CACHE_CMP_OWNER_TAG) != 0 && stored.dwOwnerTag != pEntry->dwOwnerTag) ||
                ((nCompareMask & CACHE_CMP_KEY_HANDLE) != 0 && stored.dwKeyHandle != pEntry->dwKeyHandle)) {
                rv = TSR_CACHE_RECORD;
            } else if ((bySetMask & CACHE_SET_STATE) != 0) {
                // Just the state byte changes, leaving owner and key handle alone. Without
                // CACHE_SET_STATE the call is a pure ownership check.
                pStored[offsetof(SessionKeySlotEntry, byState)] = pEntry->byState;
            }
        }
    }
    Unlock();
    return rv;
}

TSRV CCacheSessionKey::GetCipherUser(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, SessionKeySlotEntry* pOut)
{
    if (pOut == nullptr)
        return TSR_INVALID_PARAM;
    CacheRecord record;
    TSRV rv = ReadRecordAt(szKey, pnKeyLen, nOffset, &record);
    // Any failed read gets the one answer TSR_CACHE_RECORD, the code SetCipherUser gives for a
    // record that lost its key.
    if (rv != TSR_OK)
        return TSR_CACHE_RECORD;
    std::memcpy(pOut, record.abValue + SESSION_KEY_CIPHER_USER_OFFSET, sizeof(SessionKeySlotEntry));
    return TSR_OK;
}

TSRV CCacheSessionKey::SetCipherUser(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset,
                                     const SessionKeySlotEntry* pIn)
{
    if (m_hMapping == nullptr || nOffset == CACHE_INVALID_OFFSET || pIn == nullptr || !IsUsableKey(szKey, pnKeyLen))
        return TSR_INVALID_PARAM;
    if (Lock() != TSR_OK)
        return TSR_FAIL;
    TSRV rv = TSR_OK;
    // Only the record's key is checked, not the previous user, so the last writer wins. A caller
    // that must read and then write holds Lock around both calls, which nests with the one taken
    // here.
    if (m_bEncryptValues != 0 || m_pView == nullptr || !RecordHasKey(nOffset, szKey, *pnKeyLen))
        rv = TSR_CACHE_RECORD;
    else
        std::memcpy(m_pView + nOffset + offsetof(CacheRecord, abValue) + SESSION_KEY_CIPHER_USER_OFFSET, pIn,
                    sizeof(SessionKeySlotEntry));
    Unlock();
    return rv;
}

// ---- Format information ----------------------------------------------------------------

TSRV CCacheFormatInfo::GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t*)
{
    const TSRV rv = GetValue(szKey, pnKeyLen, pOut, 0, FORMATINFO_LEN);
    // All failures become TSR_INVALID_PARAM, so a caller cannot tell an absent record from another
    // error.
    return rv == TSR_OK ? TSR_OK : TSR_INVALID_PARAM;
}

TSRV CCacheFormatInfo::SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t*)
{
    const TSRV rv = SetValue(szKey, pnKeyLen, pIn, 0, FORMATINFO_LEN, TSR_INVALID_PARAM);
    return rv == TSR_OK ? TSR_OK : TSR_INVALID_PARAM;
}
