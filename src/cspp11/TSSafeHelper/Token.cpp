/*
 * Implements a token object that joins one device with its sessions, containers, objects, login
 * state and sealed user PIN. Opening the first session loads the token's objects; a login verifies
 * the PIN on the device, passes the new state to the sessions and seals a user PIN so that ReLogin
 * can present it again after a card reset. The critical section m_cs guards the session list, the
 * container list and the login state, while session counts and the current directory live in a
 * cache shared between processes. Where both locks are needed, m_cs is taken before the cache
 * lock. A removed token refuses most work but can still free its sessions.
 */
#include "cspp11/TSSafeHelper/Token.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "crypto/AlgId.h"
#include "crypto/SecureMessaging.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSUtility/Certificate/CertCache.h"
#include "platform/PlatTime.h"
#include "platform/PlatWipe.h"

namespace {

using CCSGuard = plat::CsGuard;

// Keeps the token alive across an operation that may delete its last session (whose
// reference may be the last one).
class CRefGuard {
public:
    explicit CRefGuard(IToken* p) : m_p(p) { m_p->AddRef(); }
    ~CRefGuard() { m_p->Release(); }

private:
    IToken* m_p;
};

// The mask drops the low four bits, which hold the number of tries left: 63C3 means three. 63C0
// matches too, so callers that tell a locked PIN from a wrong one test 63C0 first.
bool IsRetryAnswer(TSRV rv) { return (rv & 0xFFFFFFF0u) == CARD_SW(0x63C0); }

// A PIN answer in PKCS#11 terms: 63C0 locked, 63Cx incorrect.
CK_RV PinAnswerToCkr(TSRV rv)
{
    if (rv == CARD_SW(0x63C0))
        return CKR_PIN_LOCKED;
    if (IsRetryAnswer(rv))
        return CKR_PIN_INCORRECT;
    // Other answers, success included, pass through unchanged.
    return rv;
}

u32 TextLen(const char* s, u32 nMax)
{
    // Tests n before reading s[n], so at most nMax characters are read even when there is no
    // terminator.
    u32 n = 0;
    while (n < nMax && s[n] != '\0')
        ++n;
    return n;
}

}  // namespace

IToken* IToken::CreateIToken(IDevice* pDevice, const char* szSerial, u32 nSerialLen, u8 byAppFlag, u32 bAppSwitch,
                             u16 wAppDirId, u32 bTokenInit)
{
    // The new token starts with one reference, which belongs to the caller; null means memory ran
    // out. The constructor stores pDevice without AddRef and the destructor releases it, so the
    // token takes over the caller's device reference.
    return new (std::nothrow) CToken(pDevice, szSerial, nSerialLen, byAppFlag, bAppSwitch, wAppDirId, bTokenInit);
}

CToken::CToken(IDevice* pDevice, const char* szSerial, u32 nSerialLen, u8 byAppFlag, u32 bAppSwitch, u16 wAppDirId,
               u32 bTokenInit)
    : m_nSerialLen(0),
      m_pIDevice(pDevice),
      m_nLoginState(TOKEN_LOGIN_NONE),
      m_nObjectStamp(0),
      m_bObjectsLoaded(0),
      m_nRefCount(1),
      m_bRemoved(0),
      m_bTokenInit(bTokenInit),
      m_bAppSwitch(bAppSwitch),
      m_wAppDirId(wAppDirId),
      m_byAppFlag(byAppFlag),
      m_nDevCacheOffset(CACHE_INVALID_OFFSET),
      m_bUserPinCached(0),
      m_nEncPinLen(0),
      m_nPinLen(0)
{
    std::memset(m_szSerial, 0, sizeof(m_szSerial));
    std::memset(m_abEncPin, 0, sizeof(m_abEncPin));
    if (szSerial != nullptr) {
        // A serial number is at most 32 characters; a longer length is cut to the field.
        u32 n = nSerialLen < sizeof(m_szSerial) - 1 ? nSerialLen : static_cast<u32>(sizeof(m_szSerial) - 1);
        // The text may end before the given length: a length of 32 with "ABC" and a NUL gives 3.
        n = TextLen(szSerial, n);
        std::memcpy(m_szSerial, szSerial, n);
        m_nSerialLen = n;
    } else if (m_pIDevice != nullptr) {
        char sz[DEV_SN_TEXT_LEN];
        std::memset(sz, 0, sizeof(sz));
        // If this fails the serial stays empty. OpenSession, CloseAllSessions, HasSession,
        // GetTokenInfo and InitToken answer such a token as removed.
        if (m_pIDevice->GetSN(sz) == TSR_OK) {
            m_nSerialLen = TextLen(sz, DEV_SN_TEXT_LEN - 1);
            std::memcpy(m_szSerial, sz, m_nSerialLen);
        }
    }
    ICache* pCache = OpenDevInfoCache();
    if (m_nSerialLen != 0 && pCache != nullptr)
        pCache->FindOffset(m_szSerial, m_nSerialLen, &m_nDevCacheOffset);
}

CToken::~CToken()
{
    // The token's objects end with it (they use its device).
    DeleteObjects(m_vecObjects);
    m_vecObjects.clear();
    // Wipes the sealed PIN before the object's memory goes back to the heap.
    DropCachedPin();
    if (m_pIDevice != nullptr)
        m_pIDevice->Release();
    m_pIDevice = nullptr;
    m_nDevCacheOffset = CACHE_INVALID_OFFSET;
}

i32 CToken::AddRef() { return ++m_nRefCount; }

i32 CToken::Release()
{
    // The count is kept in a local because the member no longer exists after delete this.
    i32 n = --m_nRefCount;
    if (n == 0)
        delete this;
    return n;
}

void CToken::SetRemoved()
{
    // The lock keeps the session list steady while each session is told. Nothing is freed here;
    // the sessions stay until they are closed.
    CCSGuard g(m_cs);
    m_bRemoved = 1;
    for (CSession* p : m_lstSessions)
        p->SetRemoved();
}

// Reads an atomic flag without m_cs, so methods can ask before taking the lock or while holding
// it.
u32 CToken::IsRemoved() { return m_bRemoved.load(); }

u32 CToken::GetLoginState()
{
    CCSGuard g(m_cs);
    return m_nLoginState;
}

// ---- containers ----------------------------------------------------------------------

TSRV CToken::EnumContainer(u8* pbNames, u32* pnCount)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    return CContainerBase::EnumContainer(this, pbNames, pnCount);
}

TSRV CToken::KeepContainer(IContainer** ppContainer)
{
    try {
        CCSGuard g(m_cs);
        // The list adds no reference of its own: it shares the one the caller received, which
        // CloseContainer later releases. If the list cannot grow, the container is released and
        // the caller's pointer set to null.
        m_lstContainers.push_back(*ppContainer);
        return TSR_OK;
    } catch (const std::bad_alloc&) {
    }
    (*ppContainer)->Release();
    *ppContainer = nullptr;
    return TSR_NO_MEMORY;
}

TSRV CToken::CreateContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    TSRV rv = CContainerBase::CreateContainer(this, szName, pnFlags, ppContainer);
    return rv == TSR_OK ? KeepContainer(ppContainer) : rv;
}

TSRV CToken::OpenContainer(const char* szName, const u32* pnFlags, IContainer** ppContainer)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    TSRV rv = CContainerBase::OpenContainer(this, szName, pnFlags, ppContainer);
    return rv == TSR_OK ? KeepContainer(ppContainer) : rv;
}

TSRV CToken::CloseContainer(IContainer* pContainer)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    bool bFound = false;
    {
        CCSGuard g(m_cs);
        // Compares addresses only, so a pointer that is not in the list is not dereferenced, and
        // the call still answers TSR_OK.
        for (auto it = m_lstContainers.begin(); it != m_lstContainers.end(); ++it) {
            if (*it == pContainer) {
                m_lstContainers.erase(it);
                bFound = true;
                break;
            }
        }
    }
    // Released outside the lock: the container's end drops its token reference.
    if (bFound)
        pContainer->Release();
    return TSR_OK;
}

TSRV CToken::DeleteContainer(const char* szName)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    return CContainerBase::DeleteContainer(this, szName);
}

TSRV CToken::DeleteAllContainers()
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    return CContainerBase::DeleteAllContainers(this);
}

TSRV CToken::IsContainerExist(const char* szName)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    // FindContainer needs somewhere to put the index; only its result matters here.
    u8 byIndex = 0;
    return CContainerBase::FindContainer(this, szName, &byIndex);
}

// ---- device-information cache --------------------------------------------------------

TSRV CToken::ReadDevItem(u32 nItem, void* pOut)
{
    ICache* pCache = OpenDevInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    // The cache call takes the length by pointer, so it gets a copy and m_nSerialLen cannot
    // change.
    u32 nLen = m_nSerialLen;
    TSRV rv = pCache->GetInfoEx(m_szSerial, &nLen, m_nDevCacheOffset, pOut, &nItem);
    // A failed read is repeated once with a fresh offset. When the serial is not found at all, the
    // first error is returned.
    if (rv != TSR_OK) {
        // The record may have moved (removed and added again by another process).
        if (pCache->FindOffset(m_szSerial, m_nSerialLen, &m_nDevCacheOffset) == 0)
            return rv;
        nLen = m_nSerialLen;
        rv = pCache->GetInfoEx(m_szSerial, &nLen, m_nDevCacheOffset, pOut, &nItem);
    }
    return rv;
}

TSRV CToken::WriteDevItem(u32 nItem, const void* pIn)
{
    ICache* pCache = OpenDevInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    u32 nLen = m_nSerialLen;
    // Writes by serial number, without the remembered offset that ReadDevItem uses.
    return pCache->SetInfo(m_szSerial, &nLen, pIn, &nItem);
}

// Publishes the selected directory to other processes, so that an unforced ReLogin can compare it
// without asking the card.
TSRV CToken::WriteCurDF(u16 wFid) { return WriteDevItem(DEV_CACHE_ITEM_CUR_DF, &wFid); }

TSRV CToken::ReadSessionCounts(u32* pnSessions, u32* pnRwSessions)
{
    ICache* pCache = OpenDevInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    // One lock spans both reads, so the two numbers belong to the same moment; AdjustSessionCounts
    // writes them under the same lock.
    if (pCache->Lock() != TSR_OK)
        return TSR_FAIL;
    TSRV rv = ReadDevItem(DEV_CACHE_ITEM_SESSIONS, pnSessions);
    if (rv == TSR_OK)
        rv = ReadDevItem(DEV_CACHE_ITEM_RW_SESSIONS, pnRwSessions);
    pCache->Unlock();
    return rv;
}

TSRV CToken::AdjustSessionCounts(int nDelta, int nRwDelta)
{
    ICache* pCache = OpenDevInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    // Held from the first read to the last write. Otherwise two processes could read the same
    // count, and one of the changes would be lost.
    if (pCache->Lock() != TSR_OK)
        return TSR_FAIL;
    u32 nAll = 0, nRw = 0;
    TSRV rv = ReadDevItem(DEV_CACHE_ITEM_SESSIONS, &nAll);
    if (rv == TSR_OK)
        rv = ReadDevItem(DEV_CACHE_ITEM_RW_SESSIONS, &nRw);
    if (rv == TSR_OK) {
        // Clamps at both ends: 1 with -3 gives 0 instead of wrapping to about four billion, and
        // 0xFFFFFFFF with +1 stays as it is.
        auto apply = [](u32 v, int d) -> u32 {
            if (d < 0)
                return v >= static_cast<u32>(-d) ? v - static_cast<u32>(-d) : 0u;
            return v <= 0xFFFFFFFFu - static_cast<u32>(d) ? v + static_cast<u32>(d) : 0xFFFFFFFFu;
        };
        nAll = apply(nAll, nDelta);
        nRw = apply(nRw, nRwDelta);
        rv = WriteDevItem(DEV_CACHE_ITEM_SESSIONS, &nAll);
        if (rv == TSR_OK)
            rv = WriteDevItem(DEV_CACHE_ITEM_RW_SESSIONS, &nRw);
    }
    pCache->Unlock();
    return rv;
}

// ---- sessions ------------------------------------------------------------------------

CK_RV CToken::OpenSession(u32 nFlags, void* pApplication, void* pNotify, ISession** ppSession)
{
    if (ppSession == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppSession = nullptr;
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    if ((nFlags & CKF_SERIAL_SESSION) == 0)
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const bool bRw = (nFlags & CKF_RW_SESSION) != 0;

    CCSGuard g(m_cs);
    // An SO login admits read-write sessions only. Login keeps the same rule from the other side
    // by refusing the SO while a read-only session exists.
    if (!bRw && m_nLoginState == TOKEN_LOGIN_SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    CSession* pSession = new (std::nothrow) CSession(this);
    if (pSession == nullptr)
        return CKR_HOST_MEMORY;
    CK_RV rv = pSession->Open(nFlags, pApplication, pNotify);
    // The new session starts in the token's current login state.
    if (rv == CKR_OK)
        rv = pSession->SetSessionState(m_nLoginState);
    if (rv == CKR_OK && m_nSerialLen == 0)
        rv = TSR_DEVICE_REMOVED;
    // Last step of the chain, so the failure branch below deletes the session without having a
    // count to take back.
    if (rv == CKR_OK)
        rv = AdjustSessionCounts(1, bRw ? 1 : 0);
    if (rv != CKR_OK) {
        delete pSession;
        return rv;
    }
    if (m_bObjectsLoaded == 0) {
        // The stamp is taken before the objects are read, so that a change made meanwhile
        // is seen by the next look.
        // The object-change stamp of this token: the table's value, or a new one.
        CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
        // Under the table's lock an existing stamp is adopted; if there is none, one is made and
        // read back. The tick count stands in when the table is not mapped or still has no value.
        if (pTable->IsMapped()) {
            pTable->SharedMemoryRecursiveLock();
            u32 v = 0;
            if (pTable->GetValue(m_szSerial, &v)) {
                m_nObjectStamp = v;
            } else {
                pTable->StampChange(m_szSerial, 0);
                if (!pTable->GetValue(m_szSerial, &m_nObjectStamp))
                    m_nObjectStamp = plat::TickCount();
            }
            pTable->Unlock();
        } else {
            m_nObjectStamp = plat::TickCount();
        }
        // Undoes what was done so far, including the raised counts. m_bObjectsLoaded stays 0, so
        // the next OpenSession loads again.
        if (LoadObjects() != TSR_OK) {
            ClearObjects();
            delete pSession;
            AdjustSessionCounts(-1, bRw ? -1 : 0);
            return CKR_GENERAL_ERROR;
        }
        m_bObjectsLoaded = 1;
    }
    // Listed only after everything has succeeded, so the list holds no half-opened session.
    m_lstSessions.push_back(pSession);
    *ppSession = pSession;
    return CKR_OK;
}

TSRV CToken::CloseSession(ISession* pSession)
{
    // Must be declared before the lock guard. Locals end in reverse order, so m_cs is left first
    // and the reference that may delete the token, m_cs included, is dropped afterwards.
    CRefGuard keep(this);
    CCSGuard g(m_cs);
    CSession* pFound = nullptr;
    for (auto it = m_lstSessions.begin(); it != m_lstSessions.end(); ++it) {
        if (static_cast<ISession*>(*it) == pSession) {
            pFound = *it;
            m_lstSessions.erase(it);
            break;
        }
    }
    // Only a session of this token is closed here.
    if (pFound == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    // Read before the session is deleted, because the count correction below needs it.
    const bool bRw = (pFound->GetFlags() & CKF_RW_SESSION) != 0;
    delete pFound;
    // The login lasts no longer than the token's last session in this process.
    if (m_lstSessions.empty())
        m_nLoginState = TOKEN_LOGIN_NONE;
    // The session is already freed at this point; only the shared counts are skipped for a removed
    // token.
    if (IsRemoved() || m_pIDevice == nullptr)
        return TSR_DEVICE_REMOVED;
    return AdjustSessionCounts(-1, bRw ? -1 : 0);
}

// The caller must hold m_cs and a reference to the token, as CloseAllSessions does, because
// deleting sessions may drop the other references.
TSRV CToken::DeleteAllSessionsLocked(bool bCount)
{
    int nAll = 0, nRw = 0;
    while (!m_lstSessions.empty()) {
        CSession* p = m_lstSessions.front();
        // Taken off the list before deletion, so the list does not point at a freed session.
        m_lstSessions.pop_front();
        --nAll;
        if ((p->GetFlags() & CKF_RW_SESSION) != 0)
            --nRw;
        delete p;
    }
    m_nLoginState = TOKEN_LOGIN_NONE;
    if (!bCount || nAll == 0)
        return TSR_OK;
    // The totals are already negative: three sessions, one of them read-write, give -3 and -1.
    return AdjustSessionCounts(nAll, nRw);
}

TSRV CToken::CloseAllSessions()
{
    CRefGuard keep(this);
    CCSGuard g(m_cs);
    // A removed token still frees its sessions; only the shared counts are left alone.
    if (IsRemoved() || m_nSerialLen == 0) {
        DeleteAllSessionsLocked(false);
        return TSR_DEVICE_REMOVED;
    }
    return DeleteAllSessionsLocked(true);
}

TSRV CToken::HasSession(u8* pbOut)
{
    if (pbOut == nullptr)
        return TSR_INVALID_PARAM;
    *pbOut = 0;
    if (IsRemoved() || m_nSerialLen == 0)
        return TSR_DEVICE_REMOVED;
    u32 nAll = 0, nRw = 0;
    // Asks the shared counts, so sessions opened by other processes are included.
    TSRV rv = ReadSessionCounts(&nAll, &nRw);
    if (rv != TSR_OK)
        return rv;
    *pbOut = nAll > 0 ? 1 : 0;
    return TSR_OK;
}

bool CToken::HasReadOnlySession()
{
    if (IsRemoved())
        return false;
    // Looks at this token object's own list only, unlike HasSession.
    CCSGuard g(m_cs);
    for (CSession* p : m_lstSessions)
        if ((p->GetFlags() & CKF_RW_SESSION) == 0)
            return true;
    return false;
}

TSRV CToken::SetLoginStateToSessions(u32 nState)
{
    CCSGuard g(m_cs);
    // Storing the state in the token as well lets sessions opened later start with it.
    m_nLoginState = nState;
    for (CSession* p : m_lstSessions)
        p->SetSessionState(nState);
    return TSR_OK;
}

// ---- login ---------------------------------------------------------------------------

CK_RV CToken::Login(ISession* pSession, u32 nUserType, const u8* pbPin, u32 nPinLen)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    if (pSession == nullptr || pbPin == nullptr || nPinLen == 0)
        return CKR_ARGUMENTS_BAD;
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof(info));
    CK_RV rv = pSession->GetSessionInfo(&info);
    if (rv != CKR_OK)
        return rv;
    const bool bUserState = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    const bool bSoState = info.state == CKS_RW_SO_FUNCTIONS;
    // Decides from the session's state before the PIN is sent, so a refused request costs no PIN
    // try. The same user type gives "already logged in", the other type "another already logged
    // in".
    if (nUserType == CKU_USER) {
        if (bUserState)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (bSoState)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    } else if (nUserType == CKU_SO) {
        if (bUserState)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (bSoState)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (HasReadOnlySession())
            return CKR_SESSION_READ_ONLY_EXISTS;
    } else {
        return CKR_USER_TYPE_INVALID;
    }
    CK_TOKEN_INFO ti;
    if (GetTokenInfo(&ti) != TSR_OK)
        return CKR_DEVICE_ERROR;
    // GetTokenInfo sets this flag from m_bTokenInit, so a user login is refused until the token
    // has been initialised.
    if (nUserType == CKU_USER && (ti.flags & CKF_USER_PIN_INITIALIZED) == 0)
        return CKR_USER_PIN_NOT_INITIALIZED;
    // Has to come before the copy into szPin, which takes nPinLen bytes without a further check.
    if (nPinLen < TOKEN_PIN_MIN_LEN || nPinLen > TOKEN_PIN_MAX_LEN)
        return CKR_PIN_LEN_RANGE;

    char szPin[128];
    // Clears the plain PIN on each way out of the function, early returns included.
    CScopedWipe wipePin(szPin, sizeof(szPin));
    std::memset(szPin, 0, sizeof(szPin));
    std::memcpy(szPin, pbPin, nPinLen);
    u32 nType = nUserType;
    TSRV tsrv = m_pIDevice->VerifyPIN(szPin, &nType);
    if (tsrv == TSR_OK) {
        if (nUserType == CKU_USER) {
            SetLoginStateToSessions(TOKEN_LOGIN_USER);
            // The PIN is sealed only after the device accepted it. An SO PIN is not kept, so
            // ReLogin can restore a user login only.
            TSRV r = _SetPIN(szPin, nPinLen);
            if (r != TSR_OK) {
                // Without the cached PIN the login could not survive a card reset: undo it.
                TS_LOG(TS_LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", r, nType);
                LogoutAfterFailedSave();
                return r;
            }
            m_bUserPinCached = 1;
        } else {
            SetLoginStateToSessions(TOKEN_LOGIN_SO);
        }
        return CKR_OK;
    }
    // Tested before IsRetryAnswer, which would also accept 63C0 and report a wrong PIN instead of
    // a locked one.
    if (tsrv == CARD_SW(0x63C0) || tsrv == TSR_PIN_LOCKED)
        return CKR_PIN_LOCKED;
    if (IsRetryAnswer(tsrv))
        return CKR_PIN_INCORRECT;
    if (tsrv == TSR_DEVICE_ERROR)
        return CKR_DEVICE_ERROR;
    return CKR_GENERAL_ERROR;
}

// Takes back a login that the device had already accepted: the cached PIN, the sessions' state and
// then the device's own state.
void CToken::LogoutAfterFailedSave()
{
    DropCachedPin();
    SetLoginStateToSessions(TOKEN_LOGIN_NONE);
    if (m_pIDevice != nullptr)
        m_pIDevice->ClearSecueState();
}

CK_RV CToken::Logout(ISession* pSession)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    if (pSession == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof(info));
    // A session that cannot report its state is treated like one whose device is gone.
    if (pSession->GetSessionInfo(&info) != CKR_OK || info.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    if (GetLoginState() == TOKEN_LOGIN_NONE)
        return CKR_USER_NOT_LOGGED_IN;
    DropCachedPin();
    return SetLoginStateToSessions(TOKEN_LOGIN_NONE);
}

CK_RV CToken::SetPIN(const char* szOldPin, const char* szNewPin, u32* pnPinType)
{
    if (szOldPin == nullptr || szNewPin == nullptr || pnPinType == nullptr)
        return CKR_ARGUMENTS_BAD;
    TSRV rv = m_pIDevice->ChangePIN(szOldPin, szNewPin, pnPinType);
    if (rv != TSR_OK)
        return PinAnswerToCkr(rv);
    // Type 1 is the user PIN, the only one kept in the cache, so a change of another PIN ends
    // here.
    if (*pnPinType != 1)
        return CKR_OK;
    // The limit is one above the maximum on purpose: a PIN that is too long measures as
    // TOKEN_PIN_MAX_LEN + 1 and is refused by _SetPIN, instead of being cut and stored wrongly.
    rv = _SetPIN(szNewPin, TextLen(szNewPin, TOKEN_PIN_MAX_LEN + 1));
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", rv, *pnPinType);
    return rv;
}

// ---- token information ---------------------------------------------------------------

TSRV CToken::GetTokenInfo(CK_TOKEN_INFO* pInfo)
{
    if (pInfo == nullptr)
        return TSR_INVALID_PARAM;
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    char szLabel[33];
    std::memset(szLabel, 0, sizeof(szLabel));
    TSRV rv = m_pIDevice->GetLabel(szLabel);
    if (rv != TSR_OK)
        return rv;
    szLabel[32] = '\0';
    // Built in a local and copied out at the end, so a failure on the way leaves *pInfo untouched.
    CK_TOKEN_INFO ti;
    std::memset(&ti, 0, sizeof(ti));
    // The field is filled with blanks first because it has no terminator. The label is at most 32
    // characters, since szLabel[32] was set to zero, so the copy fits.
    std::memset(ti.label, ' ', sizeof(ti.label));
    std::memcpy(ti.label, szLabel, std::strlen(szLabel));
    std::memset(ti.manufacturerID, ' ', sizeof(ti.manufacturerID));
    std::memcpy(ti.manufacturerID, "Tessarin", 8);
    // A 16-character serial fits as it is. Any other length is read as hexadecimal: "4A42" becomes
    // the bytes 4A and 42, a last odd digit is ignored, and a pair that does not parse leaves a
    // zero.
    if (m_nSerialLen == 16) {
        std::memcpy(ti.serialNumber, m_szSerial, 16);
    } else {
        // Two hexadecimal digits to a byte, at most 16 bytes.
        for (u32 i = 0; i + 1 < m_nSerialLen && i / 2 < sizeof(ti.serialNumber); i += 2) {
            char pair[3] = {m_szSerial[i], m_szSerial[i + 1], '\0'};
            unsigned v = 0;
            if (std::sscanf(pair, "%x", &v) == 1)
                ti.serialNumber[i / 2] = static_cast<CK_CHAR>(v);
        }
    }
    ti.flags =
        m_bTokenInit ? (CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED) : CKF_RNG;
    if (m_nSerialLen == 0)
        return TSR_DEVICE_REMOVED;
    rv = ReadSessionCounts(&ti.ulSessionCount, &ti.ulRwSessionCount);
    if (rv != TSR_OK)
        return rv;
    ti.ulMaxPinLen = TOKEN_PIN_MAX_LEN;
    ti.ulMinPinLen = TOKEN_PIN_MIN_LEN;
    // The two totals are fixed figures, not read from the token.
    ti.ulTotalPublicMemory = 0x4444;
    ti.ulTotalPrivateMemory = 0x3333;
    if (m_bTokenInit) {
        u32 nLeft = 0;
        rv = m_pIDevice->GetPinTryCounter(&nLeft);
        if (rv != TSR_OK)
            return rv;
        // Carries the PIN tries left, although the field's name speaks of memory.
        ti.ulFreePrivateMemory = nLeft;
    }
    ti.hardwareVersion.major = 1;
    ti.firmwareVersion.major = 1;
    std::memcpy(pInfo, &ti, sizeof(ti));
    return TSR_OK;
}

// ---- initialisation ------------------------------------------------------------------

TSRV CToken::InitToken(const char* szSoPin, const u32* pnPinLen, const char* szLabel)
{
    if (IsRemoved())
        return TSR_DEVICE_REMOVED;
    if (szSoPin == nullptr || pnPinLen == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnPinLen < TOKEN_PIN_MIN_LEN || *pnPinLen > TOKEN_PIN_MAX_LEN)
        return TSR_PIN_LEN_RANGE;
    if (m_nSerialLen == 0)
        return TSR_DEVICE_REMOVED;
    ICache* pFormat = OpenFormatInfoCache();
    if (pFormat == nullptr)
        return TSR_FAIL;
    u8 abFormat[CACHE_VALUE_SIZE];
    std::memset(abFormat, 0, sizeof(abFormat));
    u32 nLen = m_nSerialLen;
    if (pFormat->GetInfo(m_szSerial, &nLen, abFormat) != TSR_OK)
        return TSR_FAIL;
    // Bit 0 of the third byte of the format record must be set, or the token is refused before the
    // card is touched.
    if ((abFormat[2] & 0x01) == 0)
        return TSR_NOT_SUPPORTED;
    if (m_wAppDirId == 0)
        return TSR_NOT_FORMATTED;
    // Forced, so the card itself is asked which directory is selected. DeleteCurrentApp below acts
    // on the current application, so the right one has to be selected first.
    TSRV rv = ReLogin(1);
    if (rv != TSR_OK)
        return rv;
    if (szLabel == nullptr)
        return TSR_INVALID_PARAM;
    const size_t nLabel = std::strlen(szLabel);
    if (nLabel < 1 || nLabel > 32)
        return TSR_INVALID_PARAM;
    char szLab[33];
    std::memset(szLab, 0, sizeof(szLab));
    std::memcpy(szLab, szLabel, nLabel);

    char szPin[TOKEN_PIN_MAX_LEN + 1];
    CScopedWipe wipePin(szPin, sizeof(szPin));
    std::memset(szPin, 0, sizeof(szPin));
    // Copies up to the given length or an earlier terminator. The length was checked against
    // TOKEN_PIN_MAX_LEN above, so the last byte of szPin stays zero.
    std::memcpy(szPin, szSoPin, TextLen(szSoPin, *pnPinLen));
    u32 nType = 0;
    // The SO PIN must be accepted before anything is deleted; a refusal leaves the application as
    // it was.
    rv = m_pIDevice->VerifyPIN(szPin, &nType);
    if (rv != TSR_OK) {
        if (rv == CARD_SW(0x63C0))
            return TSR_PIN_LOCKED;
        if (IsRetryAnswer(rv))
            return TSR_PIN_INCORRECT;
        return rv;
    }
    rv = m_pIDevice->DeleteCurrentApp();
    if (rv == TSR_OK) {
        // The application and everything in it are gone: so are its objects, the login
        // and the cached user PIN.
        ClearObjects();
        SetLoginStateToSessions(TOKEN_LOGIN_NONE);
        DropCachedPin();
        const char* szUserPin = CSettings::DefaultPin2();
        rv = szUserPin != nullptr ? m_pIDevice->CreateAppFiles(szPin, 8, szUserPin, 8) : TSR_FAIL;
    }
    if (rv == TSR_OK)
        rv = m_pIDevice->SetLabel(szLab);
    // Done whether or not the steps above succeeded, because the application may already be
    // deleted and its certificates with it.
    ClearCertCache(m_szSerial);
    if (rv == TSR_OK)
        m_bTokenInit = 1;
    return rv;
}

// ---- re-selection after a reset ------------------------------------------------------

TSRV CToken::ReLogin(u32 bForce)
{
    // Nothing to select on a token without an application directory.
    if (IsRemoved() || m_bAppSwitch == 0 || m_wAppDirId == 0)
        return TSR_OK;
    u32 nType = 0;
    if (m_pIDevice->GetDevType(&nType) != TSR_OK)
        return TSR_DEVICE_ERROR;
    const bool bPcsc = nType == DEV_TYPE_CCID;
    // On this device type the card is asked each time instead of relying on the directory noted in
    // the shared cache.
    if (bPcsc)
        bForce = 1;
    u16 wCur = 0;
    TSRV rv = bForce ? m_pIDevice->GetCurrentDFFid(&wCur) : ReadDevItem(DEV_CACHE_ITEM_CUR_DF, &wCur);
    if (rv != TSR_OK)
        return rv;
    // The right directory is still selected, so nothing is done, and the cached PIN is not
    // presented either.
    if (wCur == m_wAppDirId)
        return TSR_OK;
    // Another application's directory is left by way of the master file before this token's own is
    // selected.
    if (wCur != 0 && wCur != FID_MASTER_FILE) {
        u16 wMf = FID_MASTER_FILE;
        rv = m_pIDevice->SelectFile(&wMf);
        if (rv != TSR_OK) {
            // Notes the master file in the cache, so the next unforced call finds a mismatch and
            // selects again instead of trusting the old entry.
            WriteCurDF(FID_MASTER_FILE);
            return rv;
        }
    }
    u16 wApp = m_wAppDirId;
    rv = m_pIDevice->SelectFile(&wApp);
    if (rv != TSR_OK)
        return rv;
    rv = WriteCurDF(m_wAppDirId);
    // The PIN is presented again only on a device of the forced type and only if Login cached one;
    // otherwise selecting the directory was enough.
    if (!bPcsc || m_bUserPinCached == 0)
        return rv;
    // The reset dropped the verified state: verify the cached PIN again, unless nobody is
    // logged in any more.
    if (GetLoginState() != TOKEN_LOGIN_USER) {
        DropCachedPin();
        return rv;
    }
    char szPin[128];
    CScopedWipe wipePin(szPin, sizeof(szPin));
    std::memset(szPin, 0, sizeof(szPin));
    // Gives _GetPIN exactly the room it asks for. The rest of szPin is zero, so the PIN ends with
    // a terminator.
    u32 nLen = m_nPinLen;
    rv = _GetPIN(szPin, &nLen);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReLogin: _GetPIN failed. rv = 0x%08x", rv);
        return rv;
    }
    u32 nPinType = 1;
    // A wrong PIN uses up a try on the card, so a stale cached PIN presented at each reset could
    // lock it; the refusals tested below therefore drop it.
    rv = m_pIDevice->VerifyPIN(szPin, &nPinType);
    // A PIN the token refuses (changed elsewhere, or blocked) is not tried again.
    if (IsRetryAnswer(rv) || rv == CARD_SW(0x6983))
        DropCachedPin();
    return rv;
}

// ---- cached user PIN -----------------------------------------------------------------

void CToken::DropCachedPin()
{
    // SecureZero is used because a plain memset on data that is not read again may be removed by
    // the optimiser.
    SecureZero(m_abEncPin, sizeof(m_abEncPin));
    m_nEncPinLen = 0;
    m_nPinLen = 0;
    m_bUserPinCached = 0;
}

TSRV CToken::_SetPIN(const char* szPin, u32 nLen)
{
    static_assert(sizeof(m_abEncPin) == SM_PIN_MAX_LEN, "the cached PIN's room");
    if (szPin == nullptr || nLen < TOKEN_PIN_MIN_LEN || nLen > TOKEN_PIN_MAX_LEN)
        return TSR_INVALID_PARAM;
    u32 nEnc = 0;
    TSRV rv = SmSealPin(szPin, nLen, m_abEncPin, &nEnc);
    if (rv != TSR_OK)
        return rv;
    // Both lengths are kept because the sealed form may be longer than the PIN, and SmOpenPin
    // needs each of them.
    m_nEncPinLen = nEnc;
    m_nPinLen = nLen;
    return TSR_OK;
}

TSRV CToken::_GetPIN(char* pOut, u32* pnLen)
{
    if (pnLen == nullptr)
        return TSR_INVALID_PARAM;
    // With no buffer the call only reports the PIN's length.
    if (pOut == nullptr) {
        *pnLen = m_nPinLen;
        return TSR_OK;
    }
    // A sealed length of 0 means no PIN is cached. A PIN longer than its sealed form cannot be
    // right, so the lengths are checked before opening.
    if (m_nEncPinLen == 0 || m_nEncPinLen > sizeof(m_abEncPin) || m_nPinLen > m_nEncPinLen)
        return TSR_DATA_ERROR;
    if (*pnLen < m_nPinLen)
        return TSR_BUFFER_TOO_SMALL;
    TSRV rv = SmOpenPin(m_abEncPin, m_nEncPinLen, m_nPinLen, pOut);
    if (rv != TSR_OK)
        return rv;
    *pnLen = m_nPinLen;
    return TSR_OK;
}
