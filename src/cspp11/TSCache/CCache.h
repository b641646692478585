// The table behind every ICache: the mapping, the shared cache mutex with a per-thread
// nesting count, and the record search; one subclass per kind of record value.
#pragma once

#include <cstdint>

#include "cspp11/TSCache/ICache.h"
#include "platform/PlatShm.h"
#include "platform/PlatTypes.h"

class CCache : public ICache {
public:
    ~CCache() override;

    TSRV GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut,
                   uint32_t* pnItem = nullptr) override;
    TSRV UpdateInfo(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, uint32_t nOp,
                    const SessionKeySlotEntry* pEntry, uint32_t nCompareMask, uint8_t bySetMask,
                    uint32_t nIndex) override;
    uint32_t RemoveInfo(const char* szKey, uint32_t* pnKeyLen) override;
    TSRV Clear() override;
    void Release() override;
    uint32_t FindOffset(const char* szKey, uint32_t nKeyLen, uint32_t* pnOffset) override;
    TSRV Lock() override;
    TSRV Unlock() override;

    // Opens the mapping or creates it (a new one is zero-filled by the system before anyone
    // else sees it; an existing one is never wiped), then the cache mutex. The login cache's
    // mapping is private to the user (MapScope::User); a refused one fails the open.
    bool Open();
    // Under the lock: unmaps the view and closes the mapping.
    void Close();

    // True when a thread-local slot could be allocated (needed by Lock).
    bool HasTlsSlot() const;

protected:
    CCache(const char* szName, bool bEncryptValues);

    enum FindResult {
        FIND_ABSENT = 0,
        FIND_FOUND = 1,
        FIND_UNREADABLE = 2,  // the record has the key but its value cannot be deciphered
    };

    // Call with the lock held. Searches the key; with pOut, copies the found record (value
    // deciphered) or, for an absent key, reserves a place: the first free record, else a new
    // record counted in the header. *pnOffset: the record, the reserved place, or
    // CACHE_INVALID_OFFSET (absent without pOut, or a full table); 0 without a view. A zero
    // length leaves *pnOffset untouched.
    FindResult FindRecord(const char* szKey, const uint32_t* pnKeyLen, CacheRecord* pOut, uint32_t* pnOffset);
    // Copy of the record at the offset, the value deciphered for the login cache. False
    // without a view, for an offset that is not a record's, or when deciphering fails.
    bool ReadRecord(uint32_t nOffset, CacheRecord* pRecord);
    // Writes the record at the offset, enciphering a copy of the value for the login cache.
    bool WriteRecord(uint32_t nOffset, const CacheRecord* pRecord);

    // A key the cache can hold (and, for the login cache, derive its cipher key from).
    bool IsUsableKey(const char* szKey, const uint32_t* pnKeyLen) const;
    // Call with the lock held: the offset is a record within the count that carries the key.
    bool RecordHasKey(uint32_t nOffset, const char* szKey, uint32_t nKeyLen) const;

    // The shared bodies of GetInfo and SetInfo: nLength value bytes at nValueOffset.
    // GetValue: TSR_INVALID_PARAM for bad arguments or an absent key.
    // SetValue: TSR_INVALID_PARAM for bad arguments, nPlaceFail when no record can be placed
    // or written.
    TSRV GetValue(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t nValueOffset, uint32_t nLength);
    TSRV SetValue(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t nValueOffset, uint32_t nLength,
                  TSRV nPlaceFail);
    // The shared body of GetInfoEx: a copy of the record at the offset that carries the key.
    // TSR_INVALID_PARAM for bad arguments, an enciphering cache or a stale offset.
    TSRV ReadRecordAt(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, CacheRecord* pRecord);

    plat::HANDLE_T m_hMapping;
    uint8_t* m_pView;
    plat::HANDLE_T m_hMutex;
    char m_szName[CACHE_MAX_NAME_LEN + 1];
    uint32_t m_dwTlsIndex;
    uint32_t m_bEncryptValues;

private:
    CCache(const CCache&) = delete;
    CCache& operator=(const CCache&) = delete;

    // Logs a user mapping refused because it is not private to this user.
    void LogRefusedMapping(plat::Err err, plat::MapScope scope) const;
    // Enciphers or deciphers the 512 value bytes under the key derived from the record's key.
    bool CipherValue(CacheRecord* pRecord, bool bEncrypt) const;
    // The header's count, bounded by what fits in the mapping. Call with the lock held.
    uint32_t RecordCount() const;
};

// Device information: items 8 to 13 by key or, when the record is complete, by offset.
class CCacheDev final : public CCache {
public:
    explicit CCacheDev(const char* szName) : CCache(szName, false) {}
    TSRV GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem = nullptr) override;
    TSRV GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut,
                   uint32_t* pnItem = nullptr) override;
    TSRV SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem = nullptr) override;
};

// Login state: item 1 (17 bytes) and item 8 (the login flag); the value is kept enciphered
// under a key derived from the record's key.
class CCachePIN final : public CCache {
public:
    explicit CCachePIN(const char* szName) : CCache(szName, true) {}
    TSRV GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem = nullptr) override;
    TSRV SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem = nullptr) override;
};

// Owners of the token's three session-key slots: 48 bytes by key or offset, one entry
// changed by UpdateInfo; and the token cipher's last user after them.
class CCacheSessionKey final : public CCache {
public:
    explicit CCacheSessionKey(const char* szName) : CCache(szName, false) {}
    TSRV GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem = nullptr) override;
    TSRV GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut,
                   uint32_t* pnItem = nullptr) override;
    TSRV SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem = nullptr) override;
    TSRV UpdateInfo(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, uint32_t nOp,
                    const SessionKeySlotEntry* pEntry, uint32_t nCompareMask, uint8_t bySetMask,
                    uint32_t nIndex) override;
    TSRV GetCipherUser(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, SessionKeySlotEntry* pOut) override;
    TSRV SetCipherUser(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset,
                       const SessionKeySlotEntry* pIn) override;
};

// The token's 168-byte format information.
class CCacheFormatInfo final : public CCache {
public:
    explicit CCacheFormatInfo(const char* szName) : CCache(szName, false) {}
    TSRV GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem = nullptr) override;
    TSRV SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem = nullptr) override;
};
