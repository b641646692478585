/*
 * Keeps a table of fixed-size records in named shared memory, so that several processes can look
 * up and change values by key. The mapping starts with a header holding the record count, followed
 * by equal slots that are searched in order. CreateCache builds the subclass for a kind and opens
 * its mapping and mutex; after that the public calls check the key, take the lock, find the record
 * and work on a private copy. The login cache also enciphers the value part of each record, so its
 * plain value exists only in those local copies, which are wiped after use. Record offsets handed
 * out to callers can go stale and are checked against the key again before use.
 */
#include "common/base/ByteOrder.h"
#include "cspp11/TSCache/CCache.h"

#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "crypto/KeyDerive.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "platform/PlatShm.h"
#include "platform/PlatSync.h"

namespace {

const uint32_t KEY_LEN_OFFSET = CACHE_KEY_SIZE;

// The start of a record slot of the mapping (aligned, and the record lies wholly inside).
bool IsRecordSlot(uint32_t nOffset)
{
    // This test must come first: the subtraction below is unsigned and would wrap to a large
    // number for an offset inside the header. It also rejects offset 0, which FindRecord uses for
    // a missing view.
    if (nOffset < CACHE_HEADER_SIZE)
        return false;
    const uint32_t nRel = nOffset - CACHE_HEADER_SIZE;
    // An offset of CACHE_HEADER_SIZE + 2 * CACHE_RECORD_SIZE gives remainder 0 and index 2; one
    // byte more gives remainder 1 and is refused.
    return nRel % CACHE_RECORD_SIZE == 0 && nRel / CACHE_RECORD_SIZE < CACHE_MAX_RECORDS;
}

uint32_t SlotOffset(uint32_t nIndex) { return CACHE_HEADER_SIZE + nIndex * CACHE_RECORD_SIZE; }

// A record is in use only with a key length the key field can hold; any other value
// (0, or a length another writer left out of range) makes it a free record.
bool IsFreeKeyLen(uint8_t byKeyLen) { return byKeyLen == 0 || byKeyLen > CACHE_KEY_SIZE; }

// Holds the cache lock for a scope.
class CCacheLockScope {
public:
    // Locking can fail, so users must test Locked() before touching the view. The destructor
    // unlocks only after a successful lock; otherwise it would take away a nesting level that
    // belongs to an outer scope.
    explicit CCacheLockScope(ICache* pCache) : m_pCache(pCache), m_bLocked(pCache->Lock() == TSR_OK) {}
    ~CCacheLockScope()
    {
        if (m_bLocked)
            m_pCache->Unlock();
    }
    bool Locked() const { return m_bLocked; }

private:
    CCacheLockScope(const CCacheLockScope&) = delete;
    CCacheLockScope& operator=(const CCacheLockScope&) = delete;
    ICache* m_pCache;
    bool m_bLocked;
};

}  // namespace

CCache::CCache(const char* szName, bool bEncryptValues)
    : m_hMapping(nullptr),
      m_pView(nullptr),
      m_hMutex(nullptr),
      m_dwTlsIndex(plat::TlsAllocSlot()),
      m_bEncryptValues(bEncryptValues ? 1u : 0u)
{
    std::memset(m_szName, 0, sizeof(m_szName));
    // The array is one byte longer than the copy limit and already zeroed, so a name cut at
    // CACHE_MAX_NAME_LEN still ends in a null.
    if (szName != nullptr)
        std::strncpy(m_szName, szName, CACHE_MAX_NAME_LEN);
}

CCache::~CCache()
{
    // Close takes the lock, which needs both the mutex and the thread-local slot, so those two are
    // released only after it.
    Close();
    if (m_hMutex != nullptr)
        plat::CloseHandle(m_hMutex);
    m_hMutex = nullptr;
    if (m_dwTlsIndex != plat::TLS_INVALID)
        plat::TlsFreeSlot(m_dwTlsIndex);
}

bool CCache::HasTlsSlot() const { return m_dwTlsIndex != plat::TLS_INVALID; }

bool CCache::Open()
{
    // The login cache, the only one that holds a secret, is private to its user where the
    // system can do so (POSIX); every other cache is open to all users.
    const plat::MapScope scope = m_bEncryptValues != 0 ? plat::MapScope::User : plat::MapScope::Everyone;
    bool bCreatePath = false;
    plat::HANDLE_T hMapping = nullptr;
    plat::Err err = plat::OpenMapping(m_szName, CACHE_MAPPING_SIZE, &hMapping, scope);
    if (err != plat::Err::Ok || hMapping == nullptr) {
        // Only a missing mapping leads to creation. Any other error, such as denied access, fails
        // the open instead of trying to make a new mapping under the same name.
        if (err != plat::Err::NotFound) {
            LogRefusedMapping(err, scope);
            return false;
        }
        bCreatePath = true;
        bool bCreated = false;
        hMapping = nullptr;
        err = plat::CreateMapping(m_szName, CACHE_MAPPING_SIZE, &hMapping, &bCreated, scope);
        if (err != plat::Err::Ok || hMapping == nullptr) {
            LogRefusedMapping(err, scope);
            return false;
        }
        // Another process may have created the mapping since the failed open; then bCreated is
        // false and the object's integrity label is left to its creator.
        if (bCreated)
            SetKernelObjectLowIntegrity(hMapping, TS_KERNEL_OBJECT_TYPE);
    }
    void* pView = plat::MapView(hMapping, CACHE_MAPPING_SIZE);
    if (pView == nullptr) {
        plat::CloseHandle(hMapping);
        return false;
    }
    m_hMapping = hMapping;
    m_pView = static_cast<uint8_t*>(pView);

    // If this fails, the mapping and view are already in the members and are released by Close
    // when the object is destroyed; Close copes with a null mutex.
    m_hMutex = TSCreateMutexAdv(nullptr, false, CACHE_MUTEX_NAME);
    if (m_hMutex == nullptr) {
        TS_LOG(TS_LOG_ERR, "Create ShareMemory Mutex failed:  dwLastError = 0x%08x!", plat::LastErrorCode());
        return false;
    }
    if (bCreatePath)
        TS_LOG(TS_LOG_DBG, "  Create ShareMemery %s success!", m_szName);
    else
        TS_LOG(TS_LOG_DBG, "  Open ShareMemery %s success!", m_szName);
    return true;
}

void CCache::LogRefusedMapping(plat::Err err, plat::MapScope scope) const
{
    if (scope == plat::MapScope::User && err == plat::Err::AccessDenied)
        TS_LOG(TS_LOG_ERR, "Shared memory %s refused: it is not private to this user!",
               plat::UserMappingName(m_szName).c_str());
}

void CCache::Close()
{
    // Makes a second call harmless, as when the destructor follows an explicit Close.
    if (m_pView == nullptr && m_hMapping == nullptr)
        return;
    // Unmapped even when the lock cannot be had: the object is going away.
    const bool bLocked = m_hMutex != nullptr && Lock() == TSR_OK;
    if (m_pView != nullptr)
        plat::UnmapView(m_pView, CACHE_MAPPING_SIZE);
    m_pView = nullptr;
    if (m_hMapping != nullptr)
        plat::CloseHandle(m_hMapping);
    m_hMapping = nullptr;
    if (bLocked)
        Unlock();
}

void CCache::Release() { delete this; }

// Takes the mutex once per thread and counts nested calls in a thread-local slot. SetValue called
// by a thread that already holds the lock raises the count from 1 to 2, and its scope brings it
// back to 1 without releasing the mutex. Each successful Lock needs one Unlock on the same thread
// and the same object, since the count is kept per object.
TSRV CCache::Lock()
{
    if (m_dwTlsIndex == plat::TLS_INVALID || m_hMutex == nullptr)
        return TSR_FAIL;
    const intptr_t nCount = reinterpret_cast<intptr_t>(plat::TlsGetSlot(m_dwTlsIndex));
    if (nCount > 0)
        return plat::TlsSetSlot(m_dwTlsIndex, reinterpret_cast<void*>(nCount + 1)) ? TSR_OK : TSR_FAIL;

    // An abandoned mutex still belongs to this thread after the wait, so it counts as acquired;
    // treating it as a failure would leave it held with no count to release it.
    const plat::WaitResult wr = plat::WaitMutex(m_hMutex, plat::WAIT_FOREVER);
    if (wr != plat::WaitResult::Acquired && wr != plat::WaitResult::Abandoned)
        return TSR_FAIL;
    if (!plat::TlsSetSlot(m_dwTlsIndex, reinterpret_cast<void*>(static_cast<intptr_t>(1)))) {
        // Without the count the matching Unlock could not release it: never keep it.
        plat::ReleaseMutexHandle(m_hMutex);
        return TSR_FAIL;
    }
    if (wr == plat::WaitResult::Abandoned)
        TS_LOG(TS_LOG_WRN, "Cache mutex was abandoned by its previous owner; taken over");
    return TSR_OK;
}

TSRV CCache::Unlock()
{
    if (m_dwTlsIndex == plat::TLS_INVALID)
        return TSR_FAIL;
    // The count after this call: 0 means the outermost level, where the mutex is released. An
    // Unlock without a Lock gives -1, which is stored as 0 so that the next Lock still waits for
    // the mutex.
    const intptr_t nCount = reinterpret_cast<intptr_t>(plat::TlsGetSlot(m_dwTlsIndex)) - 1;
    if (nCount == 0) {
        if (m_hMutex != nullptr)
            plat::ReleaseMutexHandle(m_hMutex);
        plat::TlsSetSlot(m_dwTlsIndex, nullptr);
    } else {
        plat::TlsSetSlot(m_dwTlsIndex, reinterpret_cast<void*>(nCount < 0 ? 0 : nCount));
    }
    return TSR_OK;
}

uint32_t CCache::RecordCount() const
{
    // The count lies in memory other processes write, so it is bounded here to keep each search
    // inside the mapping.
    const uint32_t nCount = GetLE32(m_pView);
    return nCount > CACHE_MAX_RECORDS ? CACHE_MAX_RECORDS : nCount;
}

bool CCache::IsUsableKey(const char* szKey, const uint32_t* pnKeyLen) const
{
    if (szKey == nullptr || pnKeyLen == nullptr || *pnKeyLen == 0 || *pnKeyLen > CACHE_KEY_SIZE)
        return false;
    // The enciphering cache needs a longer key, the same minimum CipherValue demands before it
    // derives a cipher key; a shorter one is refused here, before any record is searched.
    return m_bEncryptValues == 0 || *pnKeyLen >= CACHE_PIN_MIN_KEY_LEN;
}

// Bounds and slot alignment are checked before the record is read, which lets ReadRecordAt pass an
// offset kept by a caller.
bool CCache::RecordHasKey(uint32_t nOffset, const char* szKey, uint32_t nKeyLen) const
{
    if (m_pView == nullptr || !IsRecordSlot(nOffset))
        return false;
    if ((nOffset - CACHE_HEADER_SIZE) / CACHE_RECORD_SIZE >= RecordCount())
        return false;
    const uint8_t* pRecord = m_pView + nOffset;
    const uint8_t byKeyLen = pRecord[KEY_LEN_OFFSET];
    // The lengths must be equal, not just the leading bytes: a search for "AB" does not match a
    // record whose key is "ABC".
    return !IsFreeKeyLen(byKeyLen) && byKeyLen == nKeyLen && std::memcmp(pRecord, szKey, nKeyLen) == 0;
}

// Works in place on pRecord->abValue. The key text and its length stay plain, because the search
// compares them directly in the view and deciphering derives the cipher key from them again.
bool CCache::CipherValue(CacheRecord* pRecord, bool bEncrypt) const
{
    const uint32_t nKeyLen = pRecord->byKeyLen;
    if (nKeyLen < CACHE_PIN_MIN_KEY_LEN || nKeyLen > CACHE_KEY_SIZE)
        return false;
    uint8_t abKey[16];
    if (DeriveKeyFromString(reinterpret_cast<const uint8_t*>(pRecord->szKey), static_cast<i32>(nKeyLen), 0, 0,
                            KDF_SELECTOR_64, abKey, sizeof(abKey), 1) != TSR_OK) {
        SecureZero(abKey, sizeof(abKey));
        return false;
    }
    const uint32_t nAlgId = ALGID_3DES;
    // The 16-byte length makes the dispatcher use the two-key form, although the id is ALGID_3DES.
    const uint32_t nCipherKeyLen = sizeof(abKey);
    const uint32_t nLength = CACHE_VALUE_SIZE;
    // Set up anew on each call: enciphering and deciphering must start from the same chaining
    // value to give the value back.
    uint8_t abIV[8] = {0};
    const TSRV rv =
        bEncrypt ? SoftSymmEncrypt(&nAlgId, abKey, &nCipherKeyLen, pRecord->abValue, &nLength, pRecord->abValue, abIV)
                 : SoftSymmDecrypt(&nAlgId, abKey, &nCipherKeyLen, pRecord->abValue, &nLength, pRecord->abValue, abIV);
    SecureZero(abKey, sizeof(abKey));
    SecureZero(abIV, sizeof(abIV));
    return rv == TSR_OK;
}

// The copy is cleared first and wiped if deciphering fails, so a false return never leaves
// enciphered or partly deciphered bytes with the caller.
bool CCache::ReadRecord(uint32_t nOffset, CacheRecord* pRecord)
{
    std::memset(pRecord, 0, sizeof(*pRecord));
    if (m_hMapping == nullptr || m_pView == nullptr || !IsRecordSlot(nOffset))
        return false;
    std::memcpy(pRecord, m_pView + nOffset, sizeof(*pRecord));
    if (m_bEncryptValues != 0 && !CipherValue(pRecord, false)) {
        SecureZero(pRecord, sizeof(*pRecord));
        return false;
    }
    return true;
}

bool CCache::WriteRecord(uint32_t nOffset, const CacheRecord* pRecord)
{
    if (m_hMapping == nullptr || m_pView == nullptr || !IsRecordSlot(nOffset))
        return false;
    if (m_bEncryptValues == 0) {
        std::memcpy(m_pView + nOffset, pRecord, sizeof(*pRecord));
        return true;
    }
    // Enciphers a copy, so the caller's record stays plain and the mapping receives only the
    // finished result. When enciphering fails, the slot keeps its previous content.
    CacheRecord copy;
    std::memcpy(&copy, pRecord, sizeof(copy));
    const bool bOk = CipherValue(&copy, true);
    if (bOk)
        std::memcpy(m_pView + nOffset, &copy, sizeof(copy));
    SecureZeroObject(copy);
    return bOk;
}

// First looks for the key among the counted slots. If it is absent and pOut is given, a second
// pass picks a place for it. The first pass must finish before a free slot is chosen: with slot 0
// free and the key in slot 1, taking the first free slot at once would store the key twice.
CCache::FindResult CCache::FindRecord(const char* szKey, const uint32_t* pnKeyLen, CacheRecord* pOut,
                                      uint32_t* pnOffset)
{
    if (*pnKeyLen == 0)
        return FIND_ABSENT;
    if (pOut != nullptr)
        std::memset(pOut, 0, sizeof(*pOut));
    *pnOffset = 0;
    if (m_hMapping == nullptr || m_pView == nullptr)
        return FIND_ABSENT;

    const uint32_t nKeyLen = *pnKeyLen;
    const uint32_t nCount = RecordCount();
    for (uint32_t i = 0; i < nCount; ++i) {
        const uint32_t nOffset = SlotOffset(i);
        if (!RecordHasKey(nOffset, szKey, nKeyLen))
            continue;
        *pnOffset = nOffset;
        // Without pOut the value is not deciphered, so a record with an unreadable value is
        // reported as found.
        if (pOut == nullptr)
            return FIND_FOUND;
        return ReadRecord(nOffset, pOut) ? FIND_FOUND : FIND_UNREADABLE;
    }

    *pnOffset = CACHE_INVALID_OFFSET;
    if (pOut == nullptr)
        return FIND_ABSENT;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (IsFreeKeyLen(m_pView[SlotOffset(i) + KEY_LEN_OFFSET])) {
            *pnOffset = SlotOffset(i);
            return FIND_ABSENT;
        }
    }
    // A new record at the end, unless the table is full: then the count stays as it is and
    // the caller finds no place.
    if (nCount < CACHE_MAX_RECORDS) {
        const uint32_t nOffset = SlotOffset(nCount);
        // Zeroed before it is counted, so the new slot has key length 0 and reads as free until
        // WriteRecord fills it. If the caller writes nothing, a later search hands out the same
        // slot again.
        std::memset(m_pView + nOffset, 0, CACHE_RECORD_SIZE);
        PutLE32(m_pView, nCount + 1);
        PutLE32(m_pView + 4, CACHE_RECORD_SIZE);
        *pnOffset = nOffset;
    }
    return FIND_ABSENT;
}

// Returns 1 with the offset, or 0 with CACHE_INVALID_OFFSET. The lock ends with the call, so the
// offset is only a hint afterwards: the record may be removed or its slot reused.
uint32_t CCache::FindOffset(const char* szKey, uint32_t nKeyLen, uint32_t* pnOffset)
{
    if (pnOffset == nullptr)
        return 0;
    *pnOffset = CACHE_INVALID_OFFSET;
    if (!IsUsableKey(szKey, &nKeyLen))
        return 0;
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return 0;
    uint32_t nOffset = CACHE_INVALID_OFFSET;
    if (FindRecord(szKey, &nKeyLen, nullptr, &nOffset) != FIND_FOUND)
        return 0;
    *pnOffset = nOffset;
    return 1;
}

uint32_t CCache::RemoveInfo(const char* szKey, uint32_t* pnKeyLen)
{
    if (!IsUsableKey(szKey, pnKeyLen))
        return 0;
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return 0;
    CacheRecord record;
    uint32_t nOffset = 0;
    const FindResult found = FindRecord(szKey, pnKeyLen, &record, &nOffset);
    // Only the offset is needed from here on, so the deciphered copy is wiped at once.
    SecureZeroObject(record);
    // A record whose value cannot be deciphered is removed all the same.
    if (found == FIND_ABSENT || m_pView == nullptr || !IsRecordSlot(nOffset))
        return 0;
    // Zeroing makes the slot free for reuse. The count stays as it is and no other record moves,
    // so offsets held for other keys remain valid.
    std::memset(m_pView + nOffset, 0, CACHE_RECORD_SIZE);
    return 1;
}

TSRV CCache::Clear()
{
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return TSR_FAIL;
    if (m_pView == nullptr)
        return TSR_INVALID_PARAM;
    // This clears the header too, so the count becomes 0 and offsets kept from before fail the
    // range check in RecordHasKey.
    std::memset(m_pView, 0, CACHE_MAPPING_SIZE);
    return TSR_OK;
}

// The caller must keep nValueOffset + nLength within the value. pOut is written only on success.
TSRV CCache::GetValue(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t nValueOffset, uint32_t nLength)
{
    if (!IsUsableKey(szKey, pnKeyLen) || pOut == nullptr || m_hMapping == nullptr)
        return TSR_INVALID_PARAM;
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return TSR_FAIL;
    CacheRecord record;
    uint32_t nOffset = 0;
    const FindResult found = FindRecord(szKey, pnKeyLen, &record, &nOffset);
    TSRV rv = TSR_INVALID_PARAM;
    if (found == FIND_FOUND) {
        std::memcpy(pOut, record.abValue + nValueOffset, nLength);
        rv = TSR_OK;
    } else if (found == FIND_UNREADABLE) {
        // Lets the caller tell a record that exists but cannot be deciphered from an absent key,
        // which gives TSR_INVALID_PARAM.
        rv = TSR_CACHE_RECORD;
    }
    SecureZeroObject(record);
    return rv;
}

// Reads the whole record, changes one range and writes it back under a single lock, so other
// writers cannot slip in between. Writing 4 bytes at offset 8 of an existing record changes bytes
// 8 to 11 and keeps the rest; a new record has zeros there.
TSRV CCache::SetValue(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t nValueOffset, uint32_t nLength,
                      TSRV nPlaceFail)
{
    if (!IsUsableKey(szKey, pnKeyLen) || pIn == nullptr || m_hMapping == nullptr)
        return TSR_INVALID_PARAM;
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return TSR_FAIL;
    CacheRecord record;
    uint32_t nOffset = 0;
    const FindResult found = FindRecord(szKey, pnKeyLen, &record, &nOffset);
    if (found == FIND_UNREADABLE)
        std::memset(&record, 0, sizeof(record));  // rewritten from scratch
    // Offset 0 means there is no view, CACHE_INVALID_OFFSET that the table is full.
    if (nOffset == 0 || nOffset == CACHE_INVALID_OFFSET) {
        SecureZeroObject(record);
        return nPlaceFail;
    }
    std::memcpy(record.abValue + nValueOffset, pIn, nLength);
    std::memcpy(record.szKey, szKey, *pnKeyLen);
    record.byKeyLen = static_cast<uint8_t>(*pnKeyLen);
    const bool bWritten = WriteRecord(nOffset, &record);
    SecureZeroObject(record);
    return bWritten ? TSR_OK : nPlaceFail;
}

TSRV CCache::ReadRecordAt(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, CacheRecord* pRecord)
{
    if (!IsUsableKey(szKey, pnKeyLen) || m_hMapping == nullptr || nOffset == CACHE_INVALID_OFFSET)
        return TSR_INVALID_PARAM;
    CCacheLockScope lock(this);
    if (!lock.Locked())
        return TSR_FAIL;
    // The key comparison catches a stale offset whose slot has been freed or given to another key.
    if (m_bEncryptValues != 0 || m_pView == nullptr || !RecordHasKey(nOffset, szKey, *pnKeyLen))
        return TSR_INVALID_PARAM;
    return ReadRecord(nOffset, pRecord) ? TSR_OK : TSR_INVALID_PARAM;
}

// The defaults for caches without access by offset; the subclasses that support it override them.
TSRV CCache::GetInfoEx(const char*, uint32_t*, uint32_t, void*, uint32_t*) { return TSR_NOT_SUPPORTED; }

TSRV CCache::UpdateInfo(const char*, uint32_t*, uint32_t, uint32_t, const SessionKeySlotEntry*, uint32_t, uint8_t,
                        uint32_t)
{
    return TSR_NOT_SUPPORTED;
}

ICache* ICache::CreateCache(const char* szName, uint32_t* pnKind)
{
    if (szName == nullptr || pnKind == nullptr)
        return nullptr;
    CCache* pCache = nullptr;
    switch (*pnKind) {
    case CACHE_KIND_DEV: pCache = new (std::nothrow) CCacheDev(szName); break;
    case CACHE_KIND_PIN: pCache = new (std::nothrow) CCachePIN(szName); break;
    case CACHE_KIND_SESSIONKEY: pCache = new (std::nothrow) CCacheSessionKey(szName); break;
    case CACHE_KIND_FORMATINFO: pCache = new (std::nothrow) CCacheFormatInfo(szName); break;
    default: return nullptr;
    }
    if (pCache == nullptr)
        return nullptr;
    // Open is not tried without a thread-local slot, since Lock could never succeed. Release
    // deletes the object, and its destructor undoes whatever part of Open was done.
    if (!pCache->HasTlsSlot() || !pCache->Open()) {
        pCache->Release();
        return nullptr;
    }
    return pCache;
}

const char* CacheMappingName(uint32_t nKind)
{
    switch (nKind) {
    case CACHE_KIND_DEV: return CACHE_NAME_DEV;
    case CACHE_KIND_PIN: return CACHE_NAME_PIN;
    case CACHE_KIND_SESSIONKEY: return CACHE_NAME_SESSIONKEY;
    case CACHE_KIND_FORMATINFO: return CACHE_NAME_FORMATINFO;
    default: return nullptr;
    }
}

ICache* OpenCacheOnce(ICache** ppCache, uint32_t nKind)
{
    if (ppCache == nullptr)
        return nullptr;
    // A failed creation leaves *ppCache null, so the next call tries again; once set, the same
    // cache is returned and nKind is no longer looked at.
    if (*ppCache == nullptr) {
        const char* szName = CacheMappingName(nKind);
        if (szName != nullptr)
            *ppCache = ICache::CreateCache(szName, &nKind);
    }
    return *ppCache;
}
