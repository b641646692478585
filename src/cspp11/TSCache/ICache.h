// Cross-process caches: what every process and module must agree on about a token, kept
// in named 1 MiB page-file mappings. Each mapping is a table of 545-byte records keyed by
// the token's serial number (upper-case hexadecimal); the kind of cache gives the record's
// 512 value bytes their meaning. One named mutex guards every cache mapping of every
// process; a thread may take it repeatedly.
//
// Mapping format (little-endian):
//   0     u32 record count: records ever allocated (never decreases)
//   4     u32 record size: 545 (0 in a new mapping until the first record is added)
//   8+545*i  record i (CacheRecord), at most CACHE_MAX_RECORDS of them
//
// Anyone can write a mapping, so everything read from it is checked before use: the count
// is bounded by what fits, records always lie at 8 + 545*i whatever the stored size says,
// key lengths outside 1..32 never match, and an offset handed back by FindOffset is used
// only while the record there still carries the caller's key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/TSResult.h"

// Kinds of cache (the argument of ICache::CreateCache).
#define CACHE_KIND_DEV 1u         // device information (CCacheDev)
#define CACHE_KIND_PIN 2u         // login state, values enciphered (CCachePIN)
#define CACHE_KIND_SESSIONKEY 3u  // owners of the token's session-key slots (CCacheSessionKey)
#define CACHE_KIND_FORMATINFO 4u  // the token's format information (CCacheFormatInfo)

// Mapping names, opened without a "Global\" prefix. Each kind goes with its own name.
#define CACHE_NAME_DEV "TSRN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemory"
#define CACHE_NAME_PIN "TSRN7E3C86A3-6752-4ef1-85C1-BF6CFDD36438TS_CACHE_PIN"
#define CACHE_NAME_SESSIONKEY "TSRN7E3C86A3-D242-4dd3-A4C2-8C7D3095DD38SessionKey"
#define CACHE_NAME_FORMATINFO "TSRN7E3C86A3-E318-4526-8258-9045FD25C3D8FormatInfo"

// The one mutex of all cache mappings: "Global\" in front, the bare name on access denied.
#define CACHE_MUTEX_NAME "TSRN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemoryMutexMutex"

#define CACHE_MAPPING_SIZE 0x100000u
#define CACHE_HEADER_SIZE 8u
#define CACHE_KEY_SIZE 32u
#define CACHE_VALUE_SIZE 512u
#define CACHE_RECORD_SIZE 545u
#define CACHE_MAX_RECORDS ((CACHE_MAPPING_SIZE - CACHE_HEADER_SIZE) / CACHE_RECORD_SIZE)  // 1923
#define CACHE_INVALID_OFFSET 0xFFFFFFFFu
#define CACHE_MAX_NAME_LEN 259u  // characters of a mapping name that are kept

// Keys of the enciphered (login) cache feed the key derivation, which takes 8 to 32 bytes.
#define CACHE_PIN_MIN_KEY_LEN 8u

#pragma pack(push, 1)

struct CacheRecord {
    char szKey[CACHE_KEY_SIZE];         // the serial number, no terminator when it fills the field
    uint8_t byKeyLen;                   // 1..32; 0 marks a free record
    uint8_t abValue[CACHE_VALUE_SIZE];  // meaning by kind
};

// Device-information value (kind 1), addressed by item number.
#define DEV_CACHE_ITEM_VALID 8u         // u32: 1 once the record is complete, 0 while it is rebuilt
#define DEV_CACHE_ITEM_CUR_DF 9u        // u16: file id of the token's current directory
#define DEV_CACHE_ITEM_SESSIONS 10u     // u32: open sessions of the token object model
#define DEV_CACHE_ITEM_RW_SESSIONS 11u  // u32: its read-write sessions
#define DEV_CACHE_ITEM_12 12u           // 40 bytes, not written by this library
#define DEV_CACHE_ITEM_APPS 13u         // 176 bytes: the first four 44-byte application records
#define DEV_CACHE_ITEM12_LEN 40u
#define DEV_CACHE_APPS_LEN 176u
// This library's own item in the room the value leaves free (bytes 232-415): the state of
// the application list when the library last read it whole from the token, so that the
// four cached records can be known to be the whole list.
#define DEV_CACHE_ITEM_APP_LIST 32u
#define DEV_CACHE_APP_LIST_MARK 0x4C505041u  // "APPL"

struct DevCacheAppListState {
    uint32_t dwMark;                     // DEV_CACHE_APP_LIST_MARK once written
    uint32_t dwTailApps;                 // applications in records 4 to 15
    uint8_t abHead[DEV_CACHE_APPS_LEN];  // item 13 as it was written with this state
};

struct DevCacheItem {
    uint32_t dwValid;  // item 8
    uint16_t wCurDF;   // item 9
    uint8_t abUnused6[2];
    uint32_t dwSessions;                     // item 10
    uint32_t dwRWSessions;                   // item 11
    uint8_t abItem12[DEV_CACHE_ITEM12_LEN];  // item 12
    uint8_t abApps[DEV_CACHE_APPS_LEN];      // item 13
    DevCacheAppListState appList;            // this library's item 32
    uint8_t abUnused416[96];
};

// Login value (kind 2), addressed by item number; stored enciphered.
#define PIN_CACHE_ITEM_RECORD 1u  // 17 bytes, read and written whole
#define PIN_CACHE_ITEM_LOGIN 8u   // u8: 1 after a successful user-PIN verification
#define PIN_CACHE_RECORD_LEN 17u

struct PinCacheLoginRecord {
    uint8_t abRecord[PIN_CACHE_RECORD_LEN];  // item 1
    uint8_t byLoginState;                    // item 8
    uint8_t abUnused18[494];
};

// One session-key slot of a token (kind 3 holds three, slots 0, 1 and 2).
#define SESSION_KEY_SLOT_COUNT 3u
#define SESSION_KEY_SLOTS_LEN 48u
#define SESSION_KEY_CIPHER_USER_OFFSET 48u  // value bytes 48-63: the token cipher's last user
#define SESSION_KEY_STATE_FREE 0u
#define SESSION_KEY_STATE_INIT 1u
#define SESSION_KEY_STATE_UPDATE 2u
#define SESSION_KEY_STATE_IDLE 3u

struct SessionKeySlotEntry {
    uint32_t dwProcessId;   // owner process
    uint32_t dwOwnerTag;    // the owning cipher object, unique within its process
    uint32_t dwKeyHandle;   // handle the token gave the imported key
    uint8_t byState;        // SESSION_KEY_STATE_*
    uint8_t abReserved[3];  // written with the entry, not interpreted
};

#pragma pack(pop)

static_assert(sizeof(CacheRecord) == CACHE_RECORD_SIZE, "cache record layout");
static_assert(sizeof(DevCacheItem) == CACHE_VALUE_SIZE, "device-information value layout");
static_assert(offsetof(DevCacheItem, abApps) == 56, "device-information value layout");
static_assert(offsetof(DevCacheItem, appList) == 232, "device-information value layout");
static_assert(sizeof(PinCacheLoginRecord) == CACHE_VALUE_SIZE, "login value layout");
static_assert(sizeof(SessionKeySlotEntry) == 16, "session-key slot entry layout");
static_assert(CACHE_MAX_RECORDS == 1923, "records of a cache mapping");

// UpdateInfo operations and masks (session-key cache).
#define CACHE_UPDATE_COMPARE 2u    // compare the named fields, then maybe set the state
#define CACHE_UPDATE_OVERWRITE 3u  // overwrite the whole entry
#define CACHE_CMP_PROCESS_ID 0x1u
#define CACHE_CMP_OWNER_TAG 0x2u
#define CACHE_CMP_KEY_HANDLE 0x4u
#define CACHE_SET_STATE 0x8u

// Key arguments: a key pointer and its length in bytes (1 to 32; 8 to 32 for the login
// cache). A null key or an unusable length is a bad argument.
class ICache {
public:
    virtual ~ICache() {}

    // Reads the value, or one item of it (kinds 1 and 2), of the record with the key.
    // TSR_INVALID_PARAM for bad arguments, an absent key or an item the kind does not have.
    virtual TSRV GetInfo(const char* szKey, uint32_t* pnKeyLen, void* pOut, uint32_t* pnItem = nullptr) = 0;
    // Reads by the record offset that FindOffset gave (kinds 1 and 3). The record there must
    // still carry the key; a record since removed or reused for another token gives
    // TSR_INVALID_PARAM, as does an offset that is not a record's.
    virtual TSRV GetInfoEx(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, void* pOut,
                           uint32_t* pnItem = nullptr) = 0;
    // Writes the value, or one item of it, adding the record when absent.
    virtual TSRV SetInfo(const char* szKey, uint32_t* pnKeyLen, const void* pIn, uint32_t* pnItem = nullptr) = 0;
    // Session-key cache only: changes entry nIndex of the record at nOffset, which must still
    // carry the key (else TSR_CACHE_RECORD, as for another owner).
    virtual TSRV UpdateInfo(const char* szKey, uint32_t* pnKeyLen, uint32_t nOffset, uint32_t nOp,
                            const SessionKeySlotEntry* pEntry, uint32_t nCompareMask, uint8_t bySetMask,
                            uint32_t nIndex) = 0;
    // 1 when the key's record was cleared, else 0.
    virtual uint32_t RemoveInfo(const char* szKey, uint32_t* pnKeyLen) = 0;
    // Zeroes the whole mapping.
    virtual TSRV Clear() = 0;
    // Deletes the object.
    virtual void Release() = 0;
    // 1 with the record's offset when a record has the key, else 0 with CACHE_INVALID_OFFSET.
    virtual uint32_t FindOffset(const char* szKey, uint32_t nKeyLen, uint32_t* pnOffset) = 0;
    // The cache lock around a read-modify-write sequence; nests per thread. TSR_FAIL when
    // the wait fails.
    virtual TSRV Lock() = 0;
    virtual TSRV Unlock() = 0;
    // Session-key cache only (after the operations every cache has, in their order): the
    // token cipher's last user, an entry kept in value bytes 48 to 63 of the record at
    // nOffset (room the three slot entries leave free), which must still carry the key
    // (else TSR_CACHE_RECORD). A cache without it answers TSR_NOT_SUPPORTED.
    virtual TSRV GetCipherUser(const char*, uint32_t*, uint32_t, SessionKeySlotEntry*) { return TSR_NOT_SUPPORTED; }
    virtual TSRV SetCipherUser(const char*, uint32_t*, uint32_t, const SessionKeySlotEntry*)
    {
        return TSR_NOT_SUPPORTED;
    }

    // Makes and opens the cache of the kind on the named mapping (the first 259 characters
    // are kept). Null for an unknown kind, a null name, lack of memory or a failed open.
    static ICache* CreateCache(const char* szName, uint32_t* pnKind);
};

// The mapping name of a kind; null for an unknown kind.
const char* CacheMappingName(uint32_t nKind);

// Lazy opening of a process-wide cache pointer: returns *ppCache, first creating the cache
// of the kind on its own mapping when *ppCache is null (it stays null when that fails, and
// the next call tries again). The caller serialises the calls for one pointer.
ICache* OpenCacheOnce(ICache** ppCache, uint32_t nKind);
