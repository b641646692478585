/*
 * Runs DES, 3DES, SM1, SM4 and SSF33 on a token whose key slots and cipher context are shared with
 * other objects and processes. A cache record per token serial number says who holds each slot and
 * who last used the cipher; the cache lock covers the steps that send cipher commands. The device
 * and cache are bound first, then come SetKey, an init, and either updates with a final or a
 * one-shot call. A key evicted from its slot is imported again at the next init from an encrypted
 * copy, while an update or final without its slot fails.
 */
#include "cspp11/TSSafeHelper/HardSymmBase.h"

#include <atomic>
#include <cstring>

#include "common/log/Logger.h"
#include "crypto/Random.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatTime.h"
#include "platform/PlatWipe.h"

namespace {

// Cipher for the copy of the session key held in memory, used with a random key per object. The
// key length is the 16 bytes AlgLengths gives for this id.
const u32 kWrapAlg = ALGID_3DES_112;
const u32 kWrapKeyLen = 16;

#define HS_ENTER(name) TS_LOG(TS_LOG_DBG, "Enter %s", name)
#define HS_EXIT(name, rv) TS_LOG(TS_LOG_DBG, "Exit %s. tsrv = 0x%08x", name, rv)

// Lengths by algorithm id: key, block, IV. False for an id the object does not run.
bool AlgLengths(u32 ulAlgID, u32* pulKey, u32* pulBlock)
{
    switch (ulAlgID) {
    case ALGID_DES:
        *pulKey = 8;
        *pulBlock = 8;
        return true;
    case ALGID_3DES_112:
        *pulKey = 16;
        *pulBlock = 8;
        return true;
    case ALGID_3DES:
        *pulKey = 24;
        *pulBlock = 8;
        return true;
    case ALGID_SM1:
    case ALGID_SM4:
    case ALGID_SSF33:
        *pulKey = 16;
        *pulBlock = 16;
        return true;
    default: return false;
    }
}

// The owner tag of a new object: unique within the process (an object's address can be
// reused, and its low 32 bits are not unique on a 64-bit system); never 0.
u32 NextOwnerTag()
{
    // The atomic increment returns a different value to each thread. When the counter wraps, the
    // loop skips 0, which is the tag in a cleared slot entry.
    static std::atomic<u32> s_nLast{0};
    u32 n = ++s_nLast;
    while (n == 0)
        n = ++s_nLast;
    return n;
}

// The token's answer to a destroy of a key it does not hold.
const TSRV kNoSuchKey = CARD_SW(0x6A88);
// The token's answer to an import when it holds as many keys as it can.
const TSRV kNoKeyRoom = CARD_SW(0x6A84);
// The token's answer to an update without a cipher context.
const TSRV kNoCipherContext = CARD_SW(0x6985);

}  // namespace

CHardSymmBase::CHardSymmBase()
    : m_pIDevice(nullptr),
      m_bIVPending(0),
      m_bOfbStream(0),
      m_ulStreamPos(0),
      m_ulStreamCount(0),
      m_ulProcessId(plat::ProcessId()),
      m_ulOwnerTag(NextOwnerTag()),
      m_szSerial{},
      m_byEncKey{},
      m_ulEncKeyLen(0),
      m_byWrapKey{},
      m_bRecordFound(0),
      m_pSessionKeyCache(nullptr),
      m_ulRecordOffset(HARDSYMM_NONE),
      m_ulSlotIndex(HARDSYMM_NONE),
      m_ownEntry{},
      m_byChain{},
      m_bInitPending(false),
      m_bCacheLocked(false),
      m_bOwnContext(false),
      m_bInitSkipped(false)
{
    // A new object's padding is 0 and its mode ECB (CSymmBase); the IV length reads "none".
    if (CryptoRandomBytes(m_byWrapKey, sizeof(m_byWrapKey)) != TSR_OK)
        SecureZeroObject(m_byWrapKey);
}

CHardSymmBase::~CHardSymmBase()
{
    // A key still held is taken off the token and its slot freed, so the device and the cache must
    // outlive an object that holds a key.
    if (m_usKeyHandle != SYMM_NONE)
        DestroyKey();
    UnlockCache();
    SecureZeroObject(m_byEncKey);
    SecureZeroObject(m_byWrapKey);
    SecureZeroObject(m_byChain);
}

u32 CHardSymmBase::RecordKeyLen() const { return static_cast<u32>(std::strlen(m_szSerial)); }

void CHardSymmBase::SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache)
{
    // The record counts as missing until the look-up succeeds, so a null argument, a failed serial
    // read or an unknown serial all leave an object whose key and cipher calls are refused.
    m_pIDevice = pDevice;
    m_pSessionKeyCache = pCache;
    m_bRecordFound = 0;
    m_ulRecordOffset = HARDSYMM_NONE;
    std::memset(m_szSerial, 0, sizeof(m_szSerial));
    if (pDevice != nullptr && pCache != nullptr) {
        char szSerial[DEV_SN_TEXT_LEN] = {};
        if (pDevice->GetSN(szSerial) == TSR_OK) {
            // One byte less than the field is copied into the zeroed buffer, which keeps its last
            // byte as terminator; RecordKeyLen relies on that for strlen.
            std::memcpy(m_szSerial, szSerial, HARDSYMM_SERIAL_LEN - 1);
            u32 ulOffset = CACHE_INVALID_OFFSET;
            if (RecordKeyLen() != 0 && pCache->FindOffset(m_szSerial, RecordKeyLen(), &ulOffset) == 1 &&
                ulOffset != CACHE_INVALID_OFFSET) {
                m_bRecordFound = 1;
                m_ulRecordOffset = ulOffset;
            }
        }
    }
    if (m_bRecordFound == 0)
        TS_LOG(TS_LOG_WRN, "%s:SessionKeyCache is not found.", "CHardSymmBase::SetIDeviceAndSessionKeyCache");
}

void CHardSymmBase::UnlockCache()
{
    // Does nothing unless HoldForPieces took the lock. Callers can therefore run it on every path,
    // even after HoldForPieces failed to lock.
    if (m_bCacheLocked) {
        m_bCacheLocked = false;
        m_pSessionKeyCache->Unlock();
    }
}

// Copies the token's whole slot table into pEntries, which needs room for SESSION_KEY_SLOT_COUNT
// entries. It also refreshes m_ulRecordOffset when the record has moved, so a read ahead of
// UpdateInfo makes the update go to the right place.
TSRV CHardSymmBase::ReadEntries(SessionKeySlotEntry* pEntries)
{
    u32 ulKeyLen = RecordKeyLen();
    u8 byValue[SESSION_KEY_SLOTS_LEN];
    TSRV rv = m_pSessionKeyCache->GetInfoEx(m_szSerial, &ulKeyLen, m_ulRecordOffset, byValue);
    if (rv != TSR_OK) {
        // The record moved (removed and added again, or the mapping was cleared): one
        // look-up by the serial number.
        u32 ulOffset = CACHE_INVALID_OFFSET;
        if (m_pSessionKeyCache->FindOffset(m_szSerial, RecordKeyLen(), &ulOffset) != 1 ||
            ulOffset == CACHE_INVALID_OFFSET)
            return TSR_KEY_OPERATION_NOT_INITIALIZED;
        m_ulRecordOffset = ulOffset;
        // Set again because the first call received it by pointer and may have changed it.
        ulKeyLen = RecordKeyLen();
        rv = m_pSessionKeyCache->GetInfoEx(m_szSerial, &ulKeyLen, m_ulRecordOffset, byValue);
        if (rv != TSR_OK)
            return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    std::memcpy(pEntries, byValue, SESSION_KEY_SLOTS_LEN);
    return TSR_OK;
}

// Process, tag and handle must all match. The handle alone proves nothing: the token may give the
// same number to a later key, whose entry then carries another owner's tag. A table that cannot be
// read counts as not owned.
bool CHardSymmBase::OwnsSlot()
{
    if (m_ulSlotIndex >= SESSION_KEY_SLOT_COUNT)
        return false;
    SessionKeySlotEntry entries[SESSION_KEY_SLOT_COUNT];
    if (ReadEntries(entries) != TSR_OK)
        return false;
    const SessionKeySlotEntry& e = entries[m_ulSlotIndex];
    return e.dwProcessId == m_ownEntry.dwProcessId && e.dwOwnerTag == m_ownEntry.dwOwnerTag &&
           e.dwKeyHandle == m_ownEntry.dwKeyHandle && e.byState != SESSION_KEY_STATE_FREE;
}

// Example: slot 0 is in update by a live process, slot 1 is initialised by a live one, slot 2 is
// in update by a process that ended. The first pass returns 2, although slot 1 comes earlier.
// Without slot 2 the second pass returns 1. A slot in update whose owner lives is not chosen.
u32 CHardSymmBase::ChooseVictim(const SessionKeySlotEntry* pEntries) const
{
    // One whose owner process has ended (or names none), never one of this process; else
    // one whose owner is idle or only initialised (any state that is not "in update"
    // counts as idle).
    for (u32 i = 0; i < SESSION_KEY_SLOT_COUNT; ++i) {
        const u32 pid = pEntries[i].dwProcessId;
        if (pEntries[i].byState != SESSION_KEY_STATE_FREE && pid != m_ulProcessId &&
            (pid == 0 || !plat::IsProcessAlive(pid)))
            return i;
    }
    for (u32 i = 0; i < SESSION_KEY_SLOT_COUNT; ++i) {
        if (pEntries[i].byState != SESSION_KEY_STATE_FREE && pEntries[i].byState != SESSION_KEY_STATE_UPDATE)
            return i;
    }
    // All slots are in update by live owners; ImportSessionKey turns this into
    // TSR_NO_SESSION_KEY_SLOT.
    return HARDSYMM_NONE;
}

TSRV CHardSymmBase::Evict(SessionKeySlotEntry* pEntries, u32 ulIndex)
{
    // Another object's key goes from the token before its entry is freed, so that its
    // owner can never run under the key that replaces it. An entry is freed only when the
    // key is gone (destroyed, or the token holds no such key): a refused destroy leaves the
    // key and its entry as they were, and the import does not take its place.
    u16 usOld = static_cast<u16>(pEntries[ulIndex].dwKeyHandle);
    TSRV rv = m_pIDevice->DestroySessionKey(&usOld);
    if (rv != TSR_OK && rv != kNoSuchKey)
        return rv;
    const SessionKeySlotEntry cleared = {};
    u32 ulRecLen = RecordKeyLen();
    rv = m_pSessionKeyCache->UpdateInfo(m_szSerial, &ulRecLen, m_ulRecordOffset, CACHE_UPDATE_OVERWRITE, &cleared, 0, 0,
                                        ulIndex);
    // The local table follows the cache, so a second ChooseVictim in the same import sees this
    // slot as free and picks a different one.
    if (rv == TSR_OK)
        pEntries[ulIndex] = cleared;
    return rv;
}

// Finds a slot, loads the key and records the owner, all under one cache lock so that no other
// object can claim the slot in between. BeginCipher and BeginSideRun get here through EnsureSlot
// with the lock already held, so the lock has to nest.
TSRV CHardSymmBase::ImportSessionKey(const u8* pbKey, u32 ulAlgID, u32 ulKeyLen, u32 bReimport)
{
    static const char* const kName = "CHardSymmBase::ImportSessionKey";
    HS_ENTER(kName);
    if (m_bRecordFound == 0 || m_pIDevice == nullptr) {
        HS_EXIT(kName, TSR_KEY_OPERATION_NOT_INITIALIZED);
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    if (m_pSessionKeyCache->Lock() != TSR_OK) {
        HS_EXIT(kName, TSR_FAIL);
        return TSR_FAIL;
    }
    SessionKeySlotEntry entries[SESSION_KEY_SLOT_COUNT];
    TSRV rv = ReadEntries(entries);
    u32 ulChosen = HARDSYMM_NONE;
    if (rv == TSR_OK) {
        // The lowest free slot wins; a key is evicted only when there is none.
        for (u32 i = 0; i < SESSION_KEY_SLOT_COUNT && ulChosen == HARDSYMM_NONE; ++i) {
            if (entries[i].byState == SESSION_KEY_STATE_FREE)
                ulChosen = i;
        }
        if (ulChosen == HARDSYMM_NONE)
            ulChosen = ChooseVictim(entries);
        if (ulChosen == HARDSYMM_NONE)
            rv = TSR_NO_SESSION_KEY_SLOT;
    }
    if (rv == TSR_OK && entries[ulChosen].byState != SESSION_KEY_STATE_FREE)
        rv = Evict(entries, ulChosen);
    u16 usKeyHandle = SYMM_NONE;
    if (rv == TSR_OK) {
        u16 usWrap = 0;
        // Copies, because the device takes these by pointer; the second attempt below sets them
        // again for the same reason.
        u32 ulAlg = ulAlgID, ulKeyLenCopy = ulKeyLen;
        rv = m_pIDevice->ImportSessionKey(&usWrap, &ulAlg, pbKey, &ulKeyLenCopy, &usKeyHandle);
        if (rv == kNoKeyRoom) {
            // A free entry but a full token: a key that no entry names (a process ended
            // between its import and its entry write). An idle entry's key makes room, once.
            const u32 ulVictim = ChooseVictim(entries);
            // When no victim exists or its eviction fails, rv still holds the token's "no room"
            // answer and the caller gets that. After a successful eviction the key takes the
            // victim's slot, and the slot chosen before stays free.
            if (ulVictim != HARDSYMM_NONE && Evict(entries, ulVictim) == TSR_OK) {
                ulChosen = ulVictim;
                ulAlg = ulAlgID;
                ulKeyLenCopy = ulKeyLen;
                usWrap = 0;
                rv = m_pIDevice->ImportSessionKey(&usWrap, &ulAlg, pbKey, &ulKeyLenCopy, &usKeyHandle);
            }
        }
    }
    if (rv == TSR_OK) {
        // The entry can only be written after the import, since the token assigns the handle. It
        // starts as idle, so another object may evict it until an init claims it.
        SessionKeySlotEntry own = {};
        own.dwProcessId = m_ulProcessId;
        own.dwOwnerTag = m_ulOwnerTag;
        own.dwKeyHandle = usKeyHandle;
        own.byState = SESSION_KEY_STATE_IDLE;
        u32 ulRecLen = RecordKeyLen();
        rv = m_pSessionKeyCache->UpdateInfo(m_szSerial, &ulRecLen, m_ulRecordOffset, CACHE_UPDATE_OVERWRITE, &own, 0, 0,
                                            ulChosen);
        if (rv == TSR_OK) {
            // The object's own view changes only once the cache names it as owner; OwnsSlot and
            // the state updates compare against this entry.
            m_ownEntry = own;
            m_ulSlotIndex = ulChosen;
            m_usKeyHandle = usKeyHandle;
            // A re-import brings the key out of the stored copy, so that copy is already right.
            if (bReimport == 0) {
                u8 byPlain[SYMM_MAX_KEY] = {};
                CScopedWipe wipe(byPlain, sizeof(byPlain));
                std::memcpy(byPlain, pbKey, ulKeyLen);
                // Rounds up to the wrapping cipher's 8-byte block. The lengths from AlgLengths, 8,
                // 16 and 24, come out unchanged.
                const u32 ulEncLen = (ulKeyLen + 7) / 8 * 8;
                rv = SoftSymmEncrypt(&kWrapAlg, m_byWrapKey, &kWrapKeyLen, byPlain, &ulEncLen, m_byEncKey, nullptr);
                m_ulEncKeyLen = ulKeyLen;
            }
        } else {
            // The slot could not be recorded: the key must not stay on the token unowned.
            m_pIDevice->DestroySessionKey(&usKeyHandle);
        }
    }
    m_pSessionKeyCache->Unlock();
    HS_EXIT(kName, rv);
    return rv;
}

// Changes only the state of the object's slot, and only while the entry still names this process,
// tag and handle. Success therefore also proves ownership, which HoldForPieces uses; an object
// that lost its slot gets an error and leaves the new owner's entry alone.
TSRV CHardSymmBase::SetCurrentSessionKeyFlag(u32 ulFlag, u32 bDestroy)
{
    static const char* const kName = "CHardSymmBase::SetCurrentSessionKeyFlag";
    TS_LOG(TS_LOG_DBG, "** Enter %s. dwType:%d", kName, static_cast<int>(ulFlag));
    TSRV rv;
    if (m_bRecordFound == 0) {
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    } else if (m_ulSlotIndex >= SESSION_KEY_SLOT_COUNT) {
        // The object holds no slot, for example after DestroyKey.
        rv = TSR_KEY_UNUSABLE;
    } else {
        SessionKeySlotEntry want = m_ownEntry;
        want.byState = static_cast<uint8_t>(ulFlag);
        SessionKeySlotEntry entries[SESSION_KEY_SLOT_COUNT];
        // Reading first finds a record that moved; the update then checks the owner.
        rv = ReadEntries(entries);
        if (rv == TSR_OK) {
            u32 ulRecLen = RecordKeyLen();
            rv = m_pSessionKeyCache->UpdateInfo(m_szSerial, &ulRecLen, m_ulRecordOffset, CACHE_UPDATE_COMPARE, &want,
                                                CACHE_CMP_PROCESS_ID | CACHE_CMP_OWNER_TAG | CACHE_CMP_KEY_HANDLE,
                                                CACHE_SET_STATE, m_ulSlotIndex);
        }
        // DestroyKey passes 0 here because it has already taken the key off the token.
        if (rv == TSR_OK && ulFlag == SESSION_KEY_STATE_FREE && bDestroy != 0) {
            u16 usKey = m_usKeyHandle;
            rv = m_pIDevice->DestroySessionKey(&usKey);
            m_usKeyHandle = SYMM_NONE;
        }
    }
    TS_LOG(TS_LOG_DBG, "** Exit %s. tsrv = 0x%08x", kName, rv);
    return rv;
}

// Takes the key off the token and frees the slot, but only if the slot is still this object's.
// Whatever the result, the object forgets its handle and slot, so a second call returns
// TSR_KEY_OPERATION_NOT_INITIALIZED.
TSRV CHardSymmBase::DestroyKey()
{
    static const char* const kName = "CHardSymmBase::DestroyKey";
    HS_ENTER(kName);
    TSRV rv;
    if (m_usKeyHandle == SYMM_NONE || m_bRecordFound == 0) {
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    } else {
        // An operation under way ends first, and a lock kept for its pieces is given back before
        // the lock for the destroy is taken.
        EndOperation(TSR_OK);
        UnlockCache();
        if (m_pSessionKeyCache->Lock() == TSR_OK) {
            // Only a slot still this object's is freed and its key destroyed: an evicted
            // object must not destroy the key that replaced its own. The key leaves the
            // token before the entry is freed, so no process can take a slot whose key is
            // still loaded; a key the token would not destroy leaves the slot idle, where an
            // eviction destroys it first.
            const bool bOwned = OwnsSlot();
            rv = TSR_OK;
            if (!bOwned) {
                // A record that went away gives its code; a slot another object took, "unusable".
                SessionKeySlotEntry entries[SESSION_KEY_SLOT_COUNT];
                rv = ReadEntries(entries);
                if (rv == TSR_OK)
                    rv = TSR_KEY_UNUSABLE;
            }
            if (rv == TSR_OK) {
                u16 usKey = m_usKeyHandle;
                rv = m_pIDevice->DestroySessionKey(&usKey);
                if (rv == kNoSuchKey)
                    rv = TSR_OK;  // already gone from the token
            }
            if (rv == TSR_OK)
                rv = SetCurrentSessionKeyFlag(SESSION_KEY_STATE_FREE, 0);
            else if (bOwned)
                SetCurrentSessionKeyFlag(SESSION_KEY_STATE_IDLE, 0);
            // The state update above checked the owner; this overwrite then clears the process id,
            // tag and handle as well, so the free entry names nobody.
            if (rv == TSR_OK) {
                SessionKeySlotEntry cleared = {};
                u32 ulRecLen = RecordKeyLen();
                m_pSessionKeyCache->UpdateInfo(m_szSerial, &ulRecLen, m_ulRecordOffset, CACHE_UPDATE_OVERWRITE,
                                               &cleared, 0, 0, m_ulSlotIndex);
            }
            m_pSessionKeyCache->Unlock();
        } else {
            rv = TSR_FAIL;
        }
        // The key and its length stay (GetKey still answers); the object holds no slot.
        m_usKeyHandle = SYMM_NONE;
        m_ownEntry = SessionKeySlotEntry{};
        m_ulSlotIndex = HARDSYMM_NONE;
    }
    HS_EXIT(kName, rv);
    return rv;
}

// Tells whether a key was imported, not whether its slot is still held: after an eviction the
// answer stays 1, and the next init loads the key again.
u32 CHardSymmBase::IsSymmKeyReady() { return m_usKeyHandle != SYMM_NONE ? 1u : 0u; }

// Answers from the encrypted copy, not from the token, so it works after an eviction and after
// DestroyKey. There is no size query: a null buffer is an invalid parameter, and a short one fails
// without reporting the needed length.
TSRV CHardSymmBase::GetKey(u8* pbOut, u32* pulLength)
{
    if (m_ulKeyLen == SYMM_NONE || m_ulEncKeyLen == 0 || m_ulEncKeyLen > SYMM_MAX_KEY)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (pbOut == nullptr || pulLength == nullptr)
        return TSR_INVALID_PARAM;
    if (*pulLength < m_ulKeyLen)
        return TSR_BUFFER_TOO_SMALL;
    u8 byPlain[SYMM_MAX_KEY];
    CScopedWipe wipe(byPlain, sizeof(byPlain));
    const u32 ulEncLen = (m_ulEncKeyLen + 7) / 8 * 8;
    const TSRV rv = SoftSymmDecrypt(&kWrapAlg, m_byWrapKey, &kWrapKeyLen, m_byEncKey, &ulEncLen, byPlain, nullptr);
    if (rv != TSR_OK)
        return rv;
    std::memcpy(pbOut, byPlain, m_ulKeyLen);
    *pulLength = m_ulKeyLen;
    return TSR_OK;
}

// The arguments are checked before anything changes, so a bad id or a null key leaves the current
// key in use.
TSRV CHardSymmBase::SetKey(u32 ulAlgID, const u8* pbKey)
{
    static const char* const kName = "CHardSymmBase::SetKey";
    TS_LOG(TS_LOG_DBG, "Enter %s. stdAlgID:0x%08x", kName, ulAlgID);
    TSRV rv = TSR_OK;
    u32 ulKeyLen = 0, ulBlock = 0;
    if (m_bRecordFound == 0)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    else if (pbKey == nullptr)
        rv = TSR_INVALID_PARAM;
    else if (!AlgLengths(ulAlgID, &ulKeyLen, &ulBlock))
        rv = TSR_ALG_NOT_SUPPORTED;
    if (rv == TSR_OK) {
        // A key held before goes from the token first (when the slot is still ours).
        if (m_usKeyHandle != SYMM_NONE)
            DestroyKey();
        EndOperation(TSR_OK);
        rv = ImportSessionKey(pbKey, ulAlgID, ulKeyLen, 0);
        if (rv == TSR_OK) {
            // Set only after the import succeeded. For ALGID_3DES this gives a 24-byte key with an
            // 8-byte block and IV; for ALGID_SM4 all three are 16.
            m_ulAlgID = ulAlgID;
            m_ulKeyLen = ulKeyLen;
            m_ulBlockLen = ulBlock;
            m_ulIVLen = ulBlock;
        }
    }
    HS_EXIT(kName, rv);
    return rv;
}

// A re-import gives the key a new handle, so callers read m_usKeyHandle only after this returns.
TSRV CHardSymmBase::EnsureSlot()
{
    if (OwnsSlot())
        return TSR_OK;
    u8 byKey[SYMM_MAX_KEY];
    CScopedWipe wipe(byKey, sizeof(byKey));
    u32 ulLen = sizeof(byKey);
    TSRV rv = GetKey(byKey, &ulLen);
    if (rv != TSR_OK)
        return rv;
    // The key stays "set" when the import fails, so the next init tries again.
    return ImportSessionKey(byKey, m_ulAlgID, ulLen, 1);
}

// In CBC the IV sent is m_byChain: the caller's IV at first, later the last ciphertext block. An
// init in mid-stream thus continues the chain. After blocks C1 to C3 it sends C3, and block 4
// becomes E(P4 xor C3), just as without the interruption. In the other modes no IV goes with the
// init.
TSRV CHardSymmBase::SendInit(u32 bEncrypt)
{
    u16 usKey = m_usKeyHandle;
    u32 ulMode = m_ulMode;
    u32 ulIVLen = m_ulMode == SYMM_MODE_CBC ? m_ulBlockLen : 0;
    const u8* pbIV = m_ulMode == SYMM_MODE_CBC ? m_byChain : nullptr;
    // Written before the command: a failed init leaves no context anyone may rely on.
    NoteCipherUser(false);
    const TSRV rv = bEncrypt != 0 ? m_pIDevice->SymEncryptInit(&usKey, &ulMode, pbIV, &ulIVLen)
                                  : m_pIDevice->SymDecryptInit(&usKey, &ulMode, pbIV, &ulIVLen);
    if (rv == TSR_OK)
        NoteCipherUser(true);
    return rv;
}

// Records this object as the last user of the token's cipher. With false it only announces the
// use, so that others see their context is gone and this object does not count on one either. A
// failed cache write also leaves m_bOwnContext false.
void CHardSymmBase::NoteCipherUser(bool bOwnContext)
{
    SessionKeySlotEntry user = {};
    user.dwProcessId = m_ulProcessId;
    user.dwOwnerTag = m_ulOwnerTag;
    user.dwKeyHandle = m_usKeyHandle;
    user.byState = SESSION_KEY_STATE_INIT;
    u32 ulRecLen = RecordKeyLen();
    const TSRV rv = m_pSessionKeyCache->SetCipherUser(m_szSerial, &ulRecLen, m_ulRecordOffset, &user);
    m_bOwnContext = bOwnContext && rv == TSR_OK;
}

// Both halves are needed: the local flag says that this object's last use was a successful init,
// the shared record that nobody used the cipher since. The handle is compared too, because a
// re-import changes it.
bool CHardSymmBase::OwnsCipherContext()
{
    if (!m_bOwnContext)
        return false;
    SessionKeySlotEntry user = {};
    u32 ulRecLen = RecordKeyLen();
    if (m_pSessionKeyCache->GetCipherUser(m_szSerial, &ulRecLen, m_ulRecordOffset, &user) != TSR_OK)
        return false;
    return user.dwProcessId == m_ulProcessId && user.dwOwnerTag == m_ulOwnerTag && user.dwKeyHandle == m_usKeyHandle;
}

// The lock is held from the slot claim to the init command, so no other object that takes the lock
// can evict the key or replace the context in between.
TSRV CHardSymmBase::BeginCipher(u32 bEncrypt)
{
    if (m_pSessionKeyCache->Lock() != TSR_OK)
        return TSR_FAIL;
    TSRV rv = EnsureSlot();
    if (rv == TSR_OK)
        rv = SetCurrentSessionKeyFlag(SESSION_KEY_STATE_INIT, 0);
    if (rv == TSR_OK) {
        // SM4 in OFB runs through CryptStream, whose command names the key and carries the IV
        // itself, so no init is sent for it.
        m_bOfbStream = (m_ulAlgID == ALGID_SM4 && m_ulMode == SYMM_MODE_OFB) ? 1u : 0u;
        // The chain starts from the caller's IV for every mode except ECB, where it stays zero.
        SecureZeroObject(m_byChain);
        if (m_ulMode != SYMM_MODE_ECB)
            std::memcpy(m_byChain, m_byIV, m_ulBlockLen);
        if (m_bOfbStream == 0) {
            // The token checks the key and the mode now; later calls send it again only
            // when another run used the token's cipher in between.
            rv = SendInit(bEncrypt);
            if (rv != TSR_OK)
                SetCurrentSessionKeyFlag(SESSION_KEY_STATE_IDLE, 0);
        }
        if (rv == TSR_OK) {
            // The first key-stream command carries the IV, and no key stream is left over from an
            // earlier operation.
            m_bIVPending = 1;
            m_ulStreamPos = 0;
            m_ulStreamCount = 0;
            m_bInitPending = false;
        }
    }
    m_pSessionKeyCache->Unlock();
    return rv;
}

// Needs a key that was set, but not a slot still held: BeginCipher imports an evicted key again.
TSRV CHardSymmBase::EncryptInit()
{
    static const char* const kName = "CHardSymmBase::EncryptInit";
    HS_ENTER(kName);
    TSRV rv;
    if (m_usKeyHandle == SYMM_NONE || m_bRecordFound == 0)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    else if (m_ulMode == SYMM_MODE_OFB && m_ulPaddingType != SYMM_PADDING_NONE)
        rv = TSR_INVALID_PARAM;  // refused before any slot is claimed
    else
        rv = StreamInit(1);
    HS_EXIT(kName, rv);
    return rv;
}

TSRV CHardSymmBase::DecryptInit()
{
    static const char* const kName = "CHardSymmBase::DecryptInit";
    HS_ENTER(kName);
    TSRV rv;
    if (m_usKeyHandle == SYMM_NONE || m_bRecordFound == 0)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    else if (m_ulMode == SYMM_MODE_OFB && m_ulPaddingType != SYMM_PADDING_NONE)
        rv = TSR_INVALID_PARAM;
    else
        rv = StreamInit(0);
    HS_EXIT(kName, rv);
    return rv;
}

// Sends one run of data through the token's current context. A length other than 0 must be at
// least one block, because the last block is read from the end of the input. The cache lock has to
// be held, or another run could take the context between init and data.
TSRV CHardSymmBase::CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32 bFinal)
{
    if (m_pIDevice == nullptr || m_usKeyHandle == SYMM_NONE)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    if (ulLength == 0)
        return TSR_OK;
    TSRV rv = TSR_OK;
    // HoldForPieces only notes that an init is due; it goes out here with the first data, so a
    // call with no data for the token sends nothing.
    if (m_bInitPending) {
        rv = SendInit(bEncrypt);
        if (rv != TSR_OK)
            return rv;
        m_bInitPending = false;
    }
    const u32 B = m_ulBlockLen;
    u8 byLastIn[SYMM_MAX_BLOCK];
    // In CBC decryption the last input block is the next chain value, and an in-place run
    // overwrites it.
    std::memcpy(byLastIn, pbIn + ulLength - B, B);  // pbIn and pbOut may be one buffer
    u32 ulLen = ulLength, ulOut = ulLength;
    // At most two attempts. The second happens only if this hold sent no init and the token
    // answers that it has no context; m_bInitSkipped is cleared after the first command, so it
    // cannot repeat. The chain has not moved yet, so the new init resumes exactly at this piece.
    for (int nTry = 0; nTry < 2; ++nTry) {
        ulLen = ulLength;
        ulOut = ulLength;
        if (bEncrypt != 0)
            rv = bFinal != 0 ? m_pIDevice->SymEncryptFinal(pbIn, &ulLen, pbOut, &ulOut)
                             : m_pIDevice->SymEncryptUpdate(pbIn, &ulLen, pbOut, &ulOut);
        else
            rv = m_pIDevice->SymDecryptUpdate(pbIn, &ulLen, pbOut, &ulOut);
        const bool bRetry = rv == kNoCipherContext && m_bInitSkipped;
        m_bInitSkipped = false;
        if (!bRetry)
            break;
        // The token lost the context the call relied on (reset): the init once more.
        rv = SendInit(bEncrypt);
        if (rv != TSR_OK)
            break;
    }
    // A wrong output length is an error before the chain is updated, so the chain does not take a
    // block the token did not produce.
    if (rv == TSR_OK && ulOut != ulLength)
        rv = TSR_DATA_ERROR;
    // The next chain value is ciphertext in both directions: the last output block when
    // encrypting, the saved last input block when decrypting.
    if (rv == TSR_OK && m_ulMode == SYMM_MODE_CBC)
        std::memcpy(m_byChain, bEncrypt != 0 ? pbOut + ulLength - B : byLastIn, B);
    SecureZeroObject(byLastIn);
    return rv;
}

// Ends the operation and makes the slot idle, so it can be evicted again. The flag's result is
// ignored: if the slot was lost, nothing changes there. rv comes back unchanged so that callers
// can return it directly.
TSRV CHardSymmBase::Fail(TSRV rv)
{
    EndOperation(rv);
    if (m_ulSlotIndex != HARDSYMM_NONE)
        SetCurrentSessionKeyFlag(SESSION_KEY_STATE_IDLE, 0);
    return rv;
}

// A successful call with null pbOut was a size query and leaves the operation open. Every other
// case ends it, success included: Fail with TSR_OK is the normal end.
TSRV CHardSymmBase::Finish(u8* pbOut, TSRV rv)
{
    if (pbOut != nullptr || rv != TSR_OK)
        return Fail(rv);
    return rv;
}

// Takes the cache lock and marks the slot "in update". When that mark is refused the lock is still
// held, so callers run UnlockCache after success and failure alike. The mark outlives the lock:
// between two updates the slot cannot be evicted while this process lives.
TSRV CHardSymmBase::HoldForPieces()
{
    if (m_pSessionKeyCache->Lock() != TSR_OK)
        return TSR_FAIL;
    m_bCacheLocked = true;
    // Owner check and "in update" in one cache step; a lost slot sends nothing.
    const TSRV rv = SetCurrentSessionKeyFlag(SESSION_KEY_STATE_UPDATE, 0);
    if (rv != TSR_OK)
        return rv;
    // The init goes again only when another run may have used the token's cipher since.
    m_bInitPending = !OwnsCipherContext();
    // An init left out rests on the cache alone, which does not see a token reset; this flag lets
    // CipherPiece recover from that once.
    m_bInitSkipped = !m_bInitPending;
    return TSR_OK;
}

void CHardSymmBase::XorBuffers(u8* pbOut, const u8* pbA, const u8* pbB, u32 ulLength)
{
    for (u32 i = 0; i < ulLength; ++i)
        pbOut[i] = static_cast<u8>(pbA[i] ^ pbB[i]);
}

// The SM4 OFB path: output is as long as input, whatever the length. With bStreaming set, each
// command runs a full SYMM_PIECE and the unused key stream is kept for the next call; without it,
// the last run is only rounded up to whole blocks.
TSRV CHardSymmBase::CryptStream(u32 bEncrypt, u32 bStreaming, const u8* pbIn, u32 ulLength, u8* pbOut,
                                u32* pulOutLength)
{
    if (pulOutLength == nullptr)
        return TSR_INVALID_PARAM;
    if (pbOut == nullptr) {
        *pulOutLength = ulLength;
        return TSR_OK;
    }
    if (*pulOutLength < ulLength)
        return TSR_BUFFER_TOO_SMALL;
    if (ulLength != 0 && pbIn == nullptr)
        return TSR_INVALID_PARAM;
    u32 ulDone = 0;
    // Key-stream bytes left over from the previous call.
    if (bStreaming != 0 && m_ulStreamCount != 0 && ulLength != 0) {
        // The sum of position and count must stay within the buffer; it is tested by subtraction
        // so that it cannot wrap.
        if (m_ulStreamPos > SYMM_PIECE || m_ulStreamCount > SYMM_PIECE - m_ulStreamPos)
            return TSR_DATA_ERROR;
        // Example: with position 20 and 12 bytes left, a call of 5 bytes uses 20 to 24, leaving
        // position 25 and 7 bytes. A longer call takes all 12 and gets the rest from the token.
        const u32 n = ulLength < m_ulStreamCount ? ulLength : m_ulStreamCount;
        XorBuffers(pbOut, pbIn, m_byPending + m_ulStreamPos, n);
        m_ulStreamPos += n;
        m_ulStreamCount -= n;
        ulDone = n;
        if (m_ulStreamCount == 0)
            m_ulStreamPos = 0;
    }
    TSRV rv = TSR_OK;
    u8 byWork[SYMM_PIECE];
    if (ulDone < ulLength)
        NoteCipherUser(false);  // the key stream is another use of the token's cipher
    while (rv == TSR_OK && ulDone < ulLength) {
        const u32 r = ulLength - ulDone;
        const u32 n = r >= SYMM_PIECE ? SYMM_PIECE : r;
        // A streaming run covers the whole piece even for a few bytes, so that its tail yields key
        // stream for later. For a one-shot call with 20 bytes left, fewer than a piece, the run is
        // (20 + 15) / 16 * 16 = 32.
        u32 ulRun = SYMM_PIECE;
        if (n < SYMM_PIECE && bStreaming == 0)
            ulRun = (n + 15) / 16 * 16;
        // The zeros behind the data matter: zero xor key stream is the key stream itself.
        std::memset(byWork, 0, sizeof(byWork));
        std::memcpy(byWork, pbIn + ulDone, n);
        u32 ulGot = ulRun;
        // The IV goes with the first command after an init; later ones pass none and rely on the
        // token to continue the stream.
        const bool bWithIV = m_bIVPending != 0;
        rv = m_pIDevice->SymCryptByKeyId(m_usKeyHandle, bEncrypt, bWithIV ? m_byIV : nullptr, bWithIV ? 16u : 0u,
                                         byWork, ulRun, byWork, &ulGot);
        if (rv == TSR_OK && ulGot != ulRun)
            rv = TSR_DATA_ERROR;
        if (rv != TSR_OK)
            break;
        // Only a key-stream command that carried the IV and succeeded uses it up.
        m_bIVPending = 0;
        std::memcpy(pbOut + ulDone, byWork, n);
        if (n < ulRun) {
            // The zero bytes came back as key stream: kept for the next call.
            std::memcpy(m_byPending, byWork, ulRun);
            // The first n bytes of the saved run are this call's output, so the unused key stream
            // starts at n.
            m_ulStreamPos = n;
            m_ulStreamCount = ulRun - n;
        }
        ulDone += n;
    }
    SecureZeroObject(byWork);
    if (rv == TSR_OK)
        *pulOutLength = ulLength;
    return rv;
}

// A call in the wrong state or without pulOutLength ends the operation under way; null input is
// accepted as no data and leaves the state alone.
TSRV CHardSymmBase::EncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    HS_ENTER("CHardSymmBase::EncryptUpdate");
    if (m_bRecordFound == 0 || (m_ulState != SYMM_STATE_ENCRYPT_INIT && m_ulState != SYMM_STATE_ENCRYPT_UPDATE))
        return Fail(TSR_KEY_OPERATION_NOT_INITIALIZED);
    if (pulOutLength == nullptr)
        return Fail(TSR_INVALID_PARAM);
    if (pbIn == nullptr) {
        *pulOutLength = 0;
        return TSR_OK;
    }
    TSRV rv;
    if (pbOut == nullptr) {
        // A size query sends nothing.
        rv = IsOfbStream() ? CryptStream(1, 1, pbIn, ulLength, pbOut, pulOutLength)
                           : StreamEncryptUpdate(pbIn, ulLength, pbOut, pulOutLength);
        // Even a size query moves the state on, after which the one-shot Encrypt, which wants the
        // state right after the init, is refused.
        if (rv == TSR_OK)
            m_ulState = SYMM_STATE_ENCRYPT_UPDATE;
        return rv == TSR_OK ? rv : Fail(rv);
    }
    rv = HoldForPieces();
    if (rv == TSR_OK) {
        // The state moves only once the slot is confirmed; an object that lost its slot goes
        // straight to Fail.
        m_ulState = SYMM_STATE_ENCRYPT_UPDATE;
        rv = IsOfbStream() ? CryptStream(1, 1, pbIn, ulLength, pbOut, pulOutLength)
                           : StreamEncryptUpdate(pbIn, ulLength, pbOut, pulOutLength);
    }
    // Fail runs before the unlock, so the slot goes back to idle under the same lock that covered
    // the pieces.
    if (rv != TSR_OK)
        Fail(rv);
    UnlockCache();
    return rv;
}

// Mirrors EncryptUpdate, with bHoldBack handed on to the block path; the OFB stream has no block
// to hold back and ignores it.
TSRV CHardSymmBase::DecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    static const char* const kName = "CHardSymmBase::DecryptUpdate";
    HS_ENTER(kName);
    TSRV rv;
    if (m_bRecordFound == 0 || m_usKeyHandle == SYMM_NONE ||
        (m_ulState != SYMM_STATE_DECRYPT_INIT && m_ulState != SYMM_STATE_DECRYPT_UPDATE)) {
        rv = Fail(TSR_KEY_OPERATION_NOT_INITIALIZED);
    } else if (pulOutLength == nullptr) {
        rv = Fail(TSR_INVALID_PARAM);
    } else if (pbIn == nullptr) {
        *pulOutLength = 0;
        rv = TSR_OK;
    } else if (pbOut == nullptr) {
        rv = IsOfbStream() ? CryptStream(0, 1, pbIn, ulLength, pbOut, pulOutLength)
                           : StreamDecryptUpdate(pbIn, ulLength, pbOut, pulOutLength, bHoldBack);
        if (rv == TSR_OK)
            m_ulState = SYMM_STATE_DECRYPT_UPDATE;
        else
            Fail(rv);
    } else {
        // From here to UnlockCache no early return is possible, so the lock is given back on
        // success and on error.
        rv = HoldForPieces();
        if (rv == TSR_OK) {
            m_ulState = SYMM_STATE_DECRYPT_UPDATE;
            rv = IsOfbStream() ? CryptStream(0, 1, pbIn, ulLength, pbOut, pulOutLength)
                               : StreamDecryptUpdate(pbIn, ulLength, pbOut, pulOutLength, bHoldBack);
        }
        if (rv != TSR_OK)
            Fail(rv);
        UnlockCache();
    }
    HS_EXIT(kName, rv);
    return rv;
}

// A call in the wrong state returns without Fail, so a stray EncryptFinal does not disturb a
// decryption under way.
TSRV CHardSymmBase::EncryptFinal(u8* pbOut, u32* pulOutLength)
{
    static const char* const kName = "CHardSymmBase::EncryptFinal";
    HS_ENTER(kName);
    TSRV rv;
    if (m_bRecordFound == 0 || (m_ulState != SYMM_STATE_ENCRYPT_INIT && m_ulState != SYMM_STATE_ENCRYPT_UPDATE)) {
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    } else if (pulOutLength == nullptr) {
        rv = Fail(TSR_INVALID_PARAM);
    } else if (IsOfbStream()) {
        m_bIVPending = 1;
        *pulOutLength = 0;
        // OFB updates hand out as many bytes as they take, so nothing is left to deliver and no
        // command is sent.
        rv = Finish(pbOut, TSR_OK);
    } else if (pbOut == nullptr) {
        rv = StreamEncryptFinal(pbOut, pulOutLength);
        if (rv != TSR_OK)
            Fail(rv);
    } else {
        rv = HoldForPieces();
        if (rv == TSR_OK)
            rv = StreamEncryptFinal(pbOut, pulOutLength);
        // With an output buffer the operation ends here in either case; the next data needs a new
        // init.
        Finish(pbOut, rv);
        UnlockCache();
    }
    HS_EXIT(kName, rv);
    return rv;
}

TSRV CHardSymmBase::DecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack)
{
    static const char* const kName = "CHardSymmBase::DecryptFinal";
    HS_ENTER(kName);
    TSRV rv;
    if (m_bRecordFound == 0 || (m_ulState != SYMM_STATE_DECRYPT_INIT && m_ulState != SYMM_STATE_DECRYPT_UPDATE)) {
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    } else if (pulOutLength == nullptr) {
        rv = Fail(TSR_INVALID_PARAM);
    } else if (IsOfbStream()) {
        m_bIVPending = 1;
        *pulOutLength = 0;
        rv = Finish(pbOut, TSR_OK);
    } else if (pbOut == nullptr || bHoldBack != 0) {
        // Nothing goes to the token: a size query, or the held block already deciphered.
        rv = StreamDecryptFinal(pbOut, pulOutLength, bHoldBack);
        Finish(pbOut, rv);
    } else {
        // Without hold-back the last block may still have to go through the token, so the slot and
        // context are checked as for an update.
        rv = HoldForPieces();
        if (rv == TSR_OK)
            rv = StreamDecryptFinal(pbOut, pulOutLength, bHoldBack);
        Finish(pbOut, rv);
        UnlockCache();
    }
    HS_EXIT(kName, rv);
    return rv;
}

// One update step of either direction; the caller logs entry and exit.
TSRV CHardSymmBase::CryptUpdate(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    auto step = [&]() {
        return bEncrypt ? StreamEncrypt(pbIn, ulLength, pbOut, pulOutLength)
                        : StreamDecrypt(pbIn, ulLength, pbOut, pulOutLength);
    };
    TSRV rv;
    // The one-shot call is accepted only straight after the init of the same direction; once an
    // update has run, the operation has to end with its final.
    if (m_bRecordFound == 0 || m_ulState != (bEncrypt ? SYMM_STATE_ENCRYPT_INIT : SYMM_STATE_DECRYPT_INIT)) {
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    } else if (pulOutLength == nullptr || (pbIn == nullptr && ulLength != 0)) {
        rv = Fail(TSR_INVALID_PARAM);
    } else if (IsOfbStream()) {
        // The inits check the padding only at their own time, so it is checked again here before
        // data is sent.
        if (m_ulPaddingType != SYMM_PADDING_NONE) {
            rv = Fail(TSR_INVALID_PARAM);
        } else if (pbOut == nullptr) {
            *pulOutLength = ulLength;
            rv = TSR_OK;
        } else {
            rv = HoldForPieces();
            if (rv == TSR_OK)
                rv = CryptStream(bEncrypt, 0, pbIn, ulLength, pbOut, pulOutLength);
            // A one-shot call is complete in itself, so the operation ends on success too; only
            // the size queries leave it open for the real call.
            Finish(pbOut, rv);
            UnlockCache();
        }
    } else if (pbOut == nullptr) {
        rv = step();
        if (rv != TSR_OK)
            Fail(rv);
    } else {
        rv = HoldForPieces();
        if (rv == TSR_OK)
            rv = step();
        Finish(pbOut, rv);
        UnlockCache();
    }
    return rv;
}

TSRV CHardSymmBase::Encrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    static const char* const kName = "CHardSymmBase::Encrypt";
    HS_ENTER(kName);
    const TSRV rv = CryptUpdate(1, pbIn, ulLength, pbOut, pulOutLength);
    HS_EXIT(kName, rv);
    return rv;
}

TSRV CHardSymmBase::Decrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength)
{
    static const char* const kName = "CHardSymmBase::Decrypt";
    HS_ENTER(kName);
    const TSRV rv = CryptUpdate(0, pbIn, ulLength, pbOut, pulOutLength);
    HS_EXIT(kName, rv);
    return rv;
}

// Prepares a separate cipher run under the object's key, which may happen while an operation of
// its own is open. On success the cache lock stays held and EndSideRun must follow; on failure the
// lock is already released.
TSRV CHardSymmBase::BeginSideRun()
{
    if (m_bRecordFound == 0 || m_pIDevice == nullptr || m_usKeyHandle == SYMM_NONE || m_ulBlockLen == 0 ||
        m_ulBlockLen > SYMM_MAX_BLOCK)
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    // With m_bCacheLocked set, the object is in the middle of its own pieces, and a side run would
    // replace the context they depend on.
    if (m_bCacheLocked || m_pSessionKeyCache->Lock() != TSR_OK)
        return TSR_FAIL;
    TSRV rv = EnsureSlot();
    if (rv == TSR_OK)
        rv = SetCurrentSessionKeyFlag(SESSION_KEY_STATE_UPDATE, 0);
    if (rv != TSR_OK) {
        m_pSessionKeyCache->Unlock();
        return rv;
    }
    // The run replaces the token's context: an operation under way sends its init again.
    NoteCipherUser(false);
    return TSR_OK;
}

// Must run after every successful BeginSideRun, even when the cipher commands failed, since it
// releases the lock.
void CHardSymmBase::EndSideRun()
{
    // The slot goes back to what the object's own operation needs.
    SetCurrentSessionKeyFlag(m_ulState == SYMM_STATE_IDLE ? SESSION_KEY_STATE_IDLE : SESSION_KEY_STATE_INIT, 0);
    m_bInitPending = true;
    m_pSessionKeyCache->Unlock();
}

// Encrypts one block outside the object's mode, IV and chain, so an open operation can go on
// afterwards. The init goes to the device directly because SendInit would use the object's own
// mode.
TSRV CHardSymmBase::EncryptBlockECB(const u8* pbIn, u8* pbOut)
{
    static const char* const kName = "CHardSymmBase::EncryptBlockECB";
    HS_ENTER(kName);
    TSRV rv = TSR_OK;
    if (m_bRecordFound == 0 || m_usKeyHandle == SYMM_NONE)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    else if (pbIn == nullptr || pbOut == nullptr)
        rv = TSR_INVALID_PARAM;
    else
        rv = BeginSideRun();
    if (rv != TSR_OK) {
        HS_EXIT(kName, rv);
        return rv;
    }
    u16 usKey = m_usKeyHandle;
    u32 ulMode = SYMM_MODE_ECB, ulIVLen = 0;
    rv = m_pIDevice->SymEncryptInit(&usKey, &ulMode, nullptr, &ulIVLen);
    // The result goes through a local buffer, so pbOut is written only when the token returned
    // exactly one block.
    u8 byOut[SYMM_MAX_BLOCK];
    if (rv == TSR_OK) {
        u32 ulLen = m_ulBlockLen, ulOut = m_ulBlockLen;
        rv = m_pIDevice->SymEncryptFinal(pbIn, &ulLen, byOut, &ulOut);
        if (rv == TSR_OK && ulOut != m_ulBlockLen)
            rv = TSR_DATA_ERROR;
        if (rv == TSR_OK)
            std::memcpy(pbOut, byOut, m_ulBlockLen);
    }
    SecureZeroObject(byOut);
    EndSideRun();
    HS_EXIT(kName, rv);
    return rv;
}

// CBC-encrypts head followed by data with *pbChain as the IV and keeps only the last ciphertext
// block, written back to pbChain. Passing that value to the next call continues the same chain, so
// a long message can be fed in parts, each a whole number of blocks. With 16-byte blocks, a head
// of 10 bytes and 22 bytes of data make two blocks.
TSRV CHardSymmBase::ChainCBC(u8* pbChain, const u8* pbHead, u32 ulHeadLen, const u8* pbIn, u32 ulLength)
{
    static const char* const kName = "CHardSymmBase::ChainCBC";
    HS_ENTER(kName);
    TSRV rv = TSR_OK;
    if (m_bRecordFound == 0 || m_usKeyHandle == SYMM_NONE || m_ulBlockLen == 0 || m_ulBlockLen > SYMM_MAX_BLOCK)
        rv = TSR_KEY_OPERATION_NOT_INITIALIZED;
    else if (pbChain == nullptr || (pbHead == nullptr && ulHeadLen != 0) || (pbIn == nullptr && ulLength != 0) ||
             ulHeadLen > m_ulBlockLen || ulLength > 0xFFFFFFFFu - ulHeadLen ||
             (ulHeadLen + ulLength) % m_ulBlockLen != 0)
        rv = TSR_INVALID_PARAM;
    // The length test above rules out a sum that wraps. Nothing to process is a success that
    // leaves the chain as it is and does not touch the token.
    if (rv != TSR_OK || ulHeadLen + ulLength == 0) {
        HS_EXIT(kName, rv);
        return rv;
    }
    rv = BeginSideRun();
    if (rv != TSR_OK) {
        HS_EXIT(kName, rv);
        return rv;
    }
    const u32 ulTotal = ulHeadLen + ulLength;
    u16 usKey = m_usKeyHandle;
    u32 ulMode = SYMM_MODE_CBC, ulIVLen = m_ulBlockLen;
    rv = m_pIDevice->SymEncryptInit(&usKey, &ulMode, pbChain, &ulIVLen);
    u8 byPiece[SYMM_PIECE], byOut[SYMM_PIECE];
    for (u32 off = 0; rv == TSR_OK && off < ulTotal; off += SYMM_PIECE) {
        // The piece of head || data at off.
        const u32 ulPiece = ulTotal - off < SYMM_PIECE ? ulTotal - off : SYMM_PIECE;
        // How much of this piece still comes from the head. With a 10-byte head the first piece
        // takes those 10 bytes and then data from its start; a piece at offset off beyond the head
        // reads data from off - 10.
        u32 ulFromHead = off < ulHeadLen ? ulHeadLen - off : 0;
        if (ulFromHead > ulPiece)
            ulFromHead = ulPiece;
        if (ulFromHead != 0)
            std::memcpy(byPiece, pbHead + off, ulFromHead);
        if (ulPiece > ulFromHead)
            std::memcpy(byPiece + ulFromHead, pbIn + (off + ulFromHead - ulHeadLen), ulPiece - ulFromHead);
        u32 ulLen = ulPiece, ulOut = ulPiece;
        // Only updates are sent: the token carries the chain from piece to piece, and the lock
        // held since BeginSideRun keeps other objects that take it from replacing the context.
        rv = m_pIDevice->SymEncryptUpdate(byPiece, &ulLen, byOut, &ulOut);
        if (rv == TSR_OK && ulOut != ulPiece)
            rv = TSR_DATA_ERROR;
        // pbChain changes only after the last piece succeeded, so after an error the caller still
        // has the old value.
        if (rv == TSR_OK && off + ulPiece == ulTotal)
            std::memcpy(pbChain, byOut + ulPiece - m_ulBlockLen, m_ulBlockLen);
    }
    SecureZeroObject(byPiece);
    SecureZeroObject(byOut);
    EndSideRun();
    HS_EXIT(kName, rv);
    return rv;
}
