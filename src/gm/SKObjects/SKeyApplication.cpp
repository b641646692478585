/*
 * Keeps the session of one application on a device: which application is selected, who is logged
 * in, and a sealed copy of the user PIN. VerifyPIN records the login type and caches the PIN;
 * CheckOperationRights answers from that type alone. SwitchToCurrent makes the application the
 * selected one and, on a CCID device, logs the user in again with the cached PIN. The login state
 * ends through End or ClearSecureState, and Close gives back the device reference. The PIN methods
 * expect the application to be selected already.
 */
#include "gm/SKObjects/SKeyApplication.h"

#include <cstring>

#include "common/log/Logger.h"
#include "crypto/SecureMessaging.h"
#include "cspp11/TSCache/ICache.h"
#include "gm/SKObjects/SKLinks.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatWipe.h"

namespace {

// Converts nothing; it only tells whether the value is one of the two known PIN types.
bool ConvertPINType(u32 ulType) { return ulType == SK_PIN_ADMIN || ulType == SK_PIN_USER; }

// The retry count in a 63Cx answer.
bool IsRetryAnswer(TSRV rv, u32* pulLeft)
{
    // The low four bits carry the count, so 0x63C3 means three tries left and 0x63C0 none. Callers
    // report the latter as TSR_PIN_LOCKED.
    if ((rv & 0xFFFFFFF0u) != CARD_SW(0x63C0))
        return false;
    *pulLeft = rv & 0x0Fu;
    return true;
}

// A blocked PIN can arrive as the card status 0x6983 or as the library's own code; both have to be
// recognised.
bool IsLocked(TSRV rv) { return rv == CARD_SW(0x6983) || rv == TSR_PIN_LOCKED; }

}  // namespace

// The name may be null and is then stored as an empty string. The object starts without a login
// and without a cached PIN.
CSKeyApplication::CSKeyApplication(CSKeyDevice* pDevice, const char* szName, u16 wAppID, u32 dwCreateFileRights,
                                   u32 bNotify)
    : CSKeyObject(SK_TYPE_APPLICATION),
      m_pSKeyDevice(pDevice),
      m_strAppName(szName != nullptr ? szName : ""),
      m_wAppID(wAppID),
      m_dwCreateFileRights(dwCreateFileRights),
      m_nLoginType(SK_LOGIN_NONE),
      m_bNotify(bNotify),
      m_bPinCached(0),
      m_ulEncPinLen(0),
      m_ulPinLen(0)
{
    std::memset(m_abEncPin, 0, sizeof(m_abEncPin));
    // This reference keeps the device alive as long as the application uses it; Close gives it
    // back.
    if (m_pSKeyDevice != nullptr)
        m_pSKeyDevice->AddRef();
}

CSKeyApplication::~CSKeyApplication()
{
    // The qualified name makes plain that this class's Close runs; during destruction no override
    // of a derived class could be reached anyway.
    CSKeyApplication::Close();
    SecureZero(m_abEncPin, sizeof(m_abEncPin));
}

// Clears the flag, the sealed bytes and both lengths together. With the lengths at 0, _GetPIN
// fails instead of opening a wiped buffer. The login type is left to the caller.
void CSKeyApplication::DropCachedPin()
{
    m_bPinCached = 0;
    SecureZero(m_abEncPin, sizeof(m_abEncPin));
    m_ulEncPinLen = 0;
    m_ulPinLen = 0;
}

// May be called repeatedly: the first call clears m_pSKeyDevice, so later ones, including that of
// the destructor, return at once and the reference is released only once.
u32 CSKeyApplication::Close()
{
    if (m_pSKeyDevice == nullptr)
        return 0;
    CSKeyDevice* pDev = m_pSKeyDevice;
    m_pSKeyDevice = nullptr;
    m_wAppID = SK_APP_CLOSED;
    // The enciphered PIN is a secret too: it goes with the flag.
    DropCachedPin();
    pDev->Release();
    return 0;
}

// For an application that was deleted while this object is still held. The device reference stays
// until Close, but SwitchToCurrent refuses the object from now on.
void CSKeyApplication::End()
{
    MarkEnded();
    m_nLoginType = SK_LOGIN_NONE;
    DropCachedPin();
}

// Brings the token to this application: find out what is selected, go through the MF if another
// application is current, select this one, log in again where needed, and record the new selection
// last. If it already is the current one, nothing is selected and no PIN is sent.
u32 CSKeyApplication::SwitchToCurrent(u32 bForce)
{
    static const char* const kFunc = "CSKeyApplication::SwitchToCurrent";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (IsEnded()) {
        TS_LOG(TS_LOG_ERR, "The application was deleted. AppName : %s", m_strAppName.c_str());
        return TSR_INVALID_HANDLE;
    }
    CSKeyDevice* pDev = m_pSKeyDevice;
    if (m_wAppID == SK_APP_CLOSED || pDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "CSKeyApplication is not open.");
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    }
    IDevice* pIDev = pDev->GetIDevice();
    u32 ulType = 0;
    if (pIDev == nullptr || pIDev->GetDevType(&ulType) != TSR_OK)
        return TSR_DEVICE_ERROR;

    u16 wCur = 0;
    // The cached value saves a question to the token. A CCID device or a non-zero bForce goes to
    // the token itself.
    if (bForce == 0 && ulType != DEV_TYPE_CCID) {
        const TSRV rv = pDev->ReadDevCacheItem(DEV_CACHE_ITEM_CUR_DF, &wCur);
        if (rv != TSR_OK) {
            if (rv != TSR_INVALID_HANDLE)
                TS_LOG(TS_LOG_ERR, "SetInfo MF failed. ulResult=0x%08x", rv);
            return rv;
        }
    } else {
        const TSRV rv = pIDev->GetCurrentDFFid(&wCur);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "GetCurrentDFFid Failed! usrv = 0x%08x, AppName : %s", rv, m_strAppName.c_str());
            TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
            return TSR_SAR_APPLICATION_NOT_EXISTS;
        }
    }
    if (wCur == m_wAppID)
        return 0;
    TS_LOG(TS_LOG_INF, "Switch to 0x%04x", m_wAppID);
    // Coming from another application, the MF is selected first. With 0 or the MF as the current
    // value that step is left out.
    if (wCur != 0 && wCur != SK_FID_MF) {
        u16 wMF = SK_FID_MF;
        const TSRV rv = pIDev->SelectFile(&wMF);
        // After this failure the previous selection can no longer be relied on, so the MF is
        // recorded as current before returning.
        if (rv != TSR_OK) {
            (void)pDev->SetAppIDInShareMemory(SK_FID_MF);
            TS_LOG(TS_LOG_ERR, "SelectFile MF Failed! usrv = 0x%08x, AppName : %s", rv, m_strAppName.c_str());
            return TSR_SAR_APPLICATION_NOT_EXISTS;
        }
    }
    u16 wApp = m_wAppID;
    TSRV rv = pIDev->SelectFile(&wApp);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SelectFile %04x Failed! usrv = 0x%08x, AppName : %s", m_wAppID, rv, m_strAppName.c_str());
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    }
    // Runs only after a real selection, on a CCID device, with a user login whose PIN was cached.
    // An administrator PIN is never cached, so an administrator login is not renewed here.
    if (ulType == DEV_TYPE_CCID && m_bPinCached != 0 && m_nLoginType == static_cast<i32>(SK_PIN_USER)) {
        char szPin[SK_PIN_MAX_LEN + 1];
        CScopedWipe wipe(szPin, sizeof(szPin));
        // _GetPIN copies the characters without a terminator; the zeroed buffer, one byte longer
        // than the longest PIN, supplies it.
        std::memset(szPin, 0, sizeof(szPin));
        u32 ulLen = m_ulPinLen;
        rv = _GetPIN(szPin, &ulLen);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "%s:%d : _GetPIN failed! usrv = 0x%08x.\n", "SKeyApplication", __LINE__, rv);
            return rv;
        }
        TS_LOG(TS_LOG_DBG, "%s:%d : _GetPIN success! usrv = 0x%08x.\n", "SKeyApplication", __LINE__, rv);
        u32 ulPinType = SK_PIN_USER;
        rv = pIDev->VerifyPIN(szPin, &ulPinType);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "%s:%d : (*m_pSKeyDevice)->VerifyPIN wrong! usrv = 0x%08x.\n", "SKeyApplication",
                   __LINE__, rv);
            // A PIN changed elsewhere: one refused try is enough, the next switch must not
            // spend another one.
            u32 ulLeft = 0;
            // Applies to a wrong or locked PIN only. After other errors, such as a failed
            // transmission, the cached PIN is kept, because nothing shows it to be wrong.
            if (IsRetryAnswer(rv, &ulLeft) || IsLocked(rv)) {
                DropCachedPin();
                m_nLoginType = SK_LOGIN_NONE;
            }
            return rv;
        }
        TS_LOG(TS_LOG_DBG, "%s:%d : (*m_pSKeyDevice)->VerifyPIN success! usrv = 0x%08x.\n", "SKeyApplication", __LINE__,
               rv);
    }
    // Recorded only after selection and login have both succeeded, so a failed login is not
    // recorded as a finished switch.
    rv = pDev->SetAppIDInShareMemory(m_wAppID);
    if (rv != TSR_OK) {
        if (rv != TSR_INVALID_HANDLE)
            TS_LOG(TS_LOG_ERR, "SetInfo MF failed. ulResult=0x%08x", rv);
        return rv;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return 0;
}

// Works on the recorded login type and does not contact the token. The closed check comes first
// because Close leaves m_nLoginType as it was.
u32 CSKeyApplication::CheckOperationRights(u32 dwRights)
{
    if (m_wAppID == SK_APP_CLOSED) {
        TS_LOG(TS_LOG_ERR, "CSKeyApplication is not open.");
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    }
    // 0 means nobody, not even the administrator; 0xFF means everybody, even without a login. In
    // between, bit 0x01 admits the administrator and bit 0x10 the user, so 0x11 admits both, while
    // 0x10 turns an administrator away.
    if (dwRights == 0)
        return TSR_FILE_RIGHTS;
    if (dwRights == 0xFF)
        return 0;
    if (m_nLoginType == static_cast<i32>(SK_PIN_ADMIN)) {
        if ((dwRights & 0x01u) != 0)
            return 0;
        TS_LOG(TS_LOG_WRN, "PINType is not expected(ADMIN).");
        return TSR_SAR_USER_NOT_LOGGED_IN;
    }
    if (m_nLoginType == static_cast<i32>(SK_PIN_USER)) {
        if ((dwRights & 0x10u) != 0)
            return 0;
        TS_LOG(TS_LOG_WRN, "PINType is not expected(USER).");
        return TSR_SAR_USER_NOT_LOGGED_IN;
    }
    TS_LOG(TS_LOG_WRN, "Not Login Application\xA3\xAC Application name : %s", m_strAppName.c_str());
    return TSR_SAR_USER_NOT_LOGGED_IN;
}

// Sends the PIN to the token and translates the answer: a wrong PIN with tries left gives
// TSR_PIN_INCORRECT, none left gives a locked code, anything else TSR_DEVICE_ERROR. *pulRetry is 0
// in the last two cases. A failed attempt leaves an earlier login state as it was.
u32 CSKeyApplication::VerifyPIN(u32* pulPinType, const char* szPin, u32* pulRetry)
{
    static const char* const kFunc = "CSKeyApplication::VerifyPIN";
    if (pulPinType == nullptr || szPin == nullptr || pulRetry == nullptr)
        return TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "  Enter %s. dwPinType:%d", kFunc, *pulPinType);
    const u32 ulType = *pulPinType;
    if (!ConvertPINType(ulType)) {
        TS_LOG(TS_LOG_ERR, "ConvertPINType failed. ulPinType = %d", ulType);
        return TSR_PIN_TYPE_INVALID;
    }
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    // The device gets a copy by pointer, so the caller's *pulPinType cannot be changed by the
    // call.
    u32 ulDevType = ulType;
    TSRV rv = pIDev->VerifyPIN(szPin, &ulDevType);
    u32 ulLeft = 0;
    if (rv != TSR_OK) {
        if (IsLocked(rv)) {
            *pulRetry = 0;
            TS_LOG(TS_LOG_ERR, "VerifyPIN failed. Pin is locked! usrv = 0x%08x, ulPinType = %d", rv, ulType);
            return rv;
        }
        if (IsRetryAnswer(rv, &ulLeft)) {
            *pulRetry = ulLeft;
            if (ulLeft > 0) {
                TS_LOG(TS_LOG_ERR, "VerifyPIN failed. Pin is incorrect! ulPinType = %d", ulType);
                return TSR_PIN_INCORRECT;
            }
            TS_LOG(TS_LOG_ERR, "VerifyPIN failed. Pin is locked! ulPinType = %d", ulType);
            return TSR_PIN_LOCKED;
        }
        *pulRetry = 0;
        TS_LOG(TS_LOG_ERR, "VerifyPIN failed(UnexpectError). usrv = 0x%08x. ulPinType = %d", rv, ulType);
        return TSR_DEVICE_ERROR;
    }
    // A successful verification brings no retry count with it, so it is asked for separately. The
    // login is recorded only after this call succeeds.
    rv = pIDev->GetPinTryCounter(pulRetry);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "VerifyPIN-GetPinTryCounter failed. usrv = 0x%08x. ulPinType = %d", rv, ulType);
        return TSR_PIN_TYPE_INVALID;
    }
    m_nLoginType = static_cast<i32>(ulType);
    // Only the user PIN is kept, because SwitchToCurrent replays only that one.
    if (ulType == SK_PIN_USER) {
        rv = _SetPIN(szPin, static_cast<u32>(std::strlen(szPin)));
        if (rv != TSR_OK) {
            // Only a PIN that is really cached counts as cached.
            DropCachedPin();
            TS_LOG(TS_LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", rv, ulType);
            return rv;
        }
        m_bPinCached = 1;
        TS_LOG(TS_LOG_DBG, "_SetPIN success!ulPinType = %d", ulType);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Maps refusals as VerifyPIN does, except that an unexpected error is passed on unchanged. The
// count in *pulRetry refers to the old PIN that was presented.
u32 CSKeyApplication::ChangePIN(u32* pulPinType, const char* szOldPin, const char* szNewPin, u32* pulRetry)
{
    static const char* const kFunc = "CSKeyApplication::ChangePIN";
    if (pulPinType == nullptr || szOldPin == nullptr || szNewPin == nullptr || pulRetry == nullptr)
        return TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const u32 ulType = *pulPinType;
    if (!ConvertPINType(ulType)) {
        TS_LOG(TS_LOG_ERR, "ConvertPINType failed. ulPinType=%d", ulType);
        return TSR_PIN_TYPE_INVALID;
    }
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    u32 ulDevType = ulType;
    TSRV rv = pIDev->ChangePIN(szOldPin, szNewPin, &ulDevType);
    u32 ulLeft = 0;
    if (rv != TSR_OK) {
        if (IsLocked(rv)) {
            *pulRetry = 0;
            TS_LOG(TS_LOG_ERR, "ChangePIN failed. Pin is locked! usrv = 0x%08x", rv);
            return rv;
        }
        if (IsRetryAnswer(rv, &ulLeft)) {
            *pulRetry = ulLeft;
            if (ulLeft > 0) {
                TS_LOG(TS_LOG_ERR, "ChangePIN failed.Pin is incorrect! ulPinType = %d", ulType);
                return TSR_PIN_INCORRECT;
            }
            TS_LOG(TS_LOG_ERR, "ChangePIN failed.Pin is locked! ulPinType = %d", ulType);
            return TSR_PIN_LOCKED;
        }
        return rv;
    }
    rv = pIDev->GetPinTryCounter(pulRetry);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetPinTryCounter failed. usrv = 0x%08x ", rv);
        return TSR_PIN_TYPE_INVALID;
    }
    // The sealed copy must follow the new PIN, or the next replay in SwitchToCurrent would spend a
    // try on the old one. Neither m_bPinCached nor the login type is set here, so changing a PIN
    // does not count as logging in.
    if (ulType == SK_PIN_USER) {
        rv = _SetPIN(szNewPin, static_cast<u32>(std::strlen(szNewPin)));
        if (rv != TSR_OK) {
            DropCachedPin();
            TS_LOG(TS_LOG_ERR, "_SetPIN failed. usrv = 0x%08x. ulPinType = %d", rv, ulType);
            return rv;
        }
        TS_LOG(TS_LOG_DBG, "_SetPIN success!ulPinType = %d", ulType);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Sets a new user PIN on the strength of the administrator PIN, so on a refusal *pulRetry counts
// the administrator's tries.
u32 CSKeyApplication::UnblockPIN(const char* szAdminPin, const char* szNewUserPin, u32* pulRetry)
{
    static const char* const kFunc = "CSKeyApplication::UnblockPIN";
    if (szAdminPin == nullptr || szNewUserPin == nullptr || pulRetry == nullptr)
        return TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    TSRV rv = pIDev->UnlockPIN(szAdminPin, szNewUserPin);
    u32 ulLeft = 0;
    if (rv != TSR_OK) {
        if (IsLocked(rv)) {
            *pulRetry = 0;
            TS_LOG(TS_LOG_ERR, "UnlockPIN failed. AdminPin is locked! usrv = 0x%08x", rv);
            return rv;
        }
        if (IsRetryAnswer(rv, &ulLeft)) {
            *pulRetry = ulLeft;
            if (ulLeft > 0) {
                TS_LOG(TS_LOG_ERR, "UnlockPIN failed. AdminPin is incorrect!");
                return TSR_PIN_INCORRECT;
            }
            TS_LOG(TS_LOG_ERR, "UnlockPIN failed. AdminPin is locked!");
            return TSR_PIN_LOCKED;
        }
        // This status carries no count, unlike 0x63Cx. It is treated as a wrong administrator PIN,
        // and the remaining tries are fetched separately, with 0 reported if that fails too.
        if (rv == CARD_SW(0x6988)) {
            TS_LOG(TS_LOG_ERR, "UnlockPIN failed. AdminPin is incorrect! usrv = %08x", rv);
            PinInfo info;
            std::memset(&info, 0, sizeof(info));
            u32 ulAdmin = SK_PIN_ADMIN;
            *pulRetry = pIDev->GetPINInfo(&info, &ulAdmin) == TSR_OK ? info.byRemainingTries : 0u;
            return TSR_PIN_INCORRECT;
        }
        TS_LOG(TS_LOG_ERR, "UnlockPIN failed. usrv = %08x", rv);
        return rv;
    }
    rv = pIDev->GetPinTryCounter(pulRetry);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetPinTryCounter failed. usrv = 0x%08x ", rv);
        return TSR_PIN_TYPE_INVALID;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Needs no login. The outputs are written only on success, and *pbDefaultPin is 1 as long as the
// token reports the PIN as never changed.
u32 CSKeyApplication::GetPINInfo(u32* pulPinType, u32* pulMaxRetry, u32* pulRemainRetry, u32* pbDefaultPin)
{
    static const char* const kFunc = "CSKeyApplication::GetPINInfo";
    if (pulPinType == nullptr || pulMaxRetry == nullptr || pulRemainRetry == nullptr || pbDefaultPin == nullptr)
        return TSR_INVALID_PARAM;
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (!ConvertPINType(*pulPinType)) {
        TS_LOG(TS_LOG_ERR, "ConvertPINType failed. ulPinType = %d", *pulPinType);
        return TSR_PIN_TYPE_INVALID;
    }
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    PinInfo info;
    std::memset(&info, 0, sizeof(info));
    u32 ulType = *pulPinType;
    const TSRV rv = pIDev->GetPINInfo(&info, &ulType);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetPINInfo failed. usrv = 0x%08x, ulPinType = %d", rv, *pulPinType);
        return rv;
    }
    *pulMaxRetry = info.byMaxTries;
    *pulRemainRetry = info.byRemainingTries;
    *pbDefaultPin = info.ulChanged == 0 ? 1u : 0u;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyApplication::ClearSecureState()
{
    static const char* const kFunc = "CSKeyApplication::ClearSecureState";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_SAR_APPLICATION_NOT_EXISTS;
    const TSRV rv = pIDev->ClearSecueState();
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ClearSecueState failed. usrv = 0x%08x", rv);
        return rv;
    }
    // The local state is dropped only after the token has dropped its own; on an error the two
    // still agree. Without the wipe, SwitchToCurrent could log in again with the cached PIN.
    m_nLoginType = SK_LOGIN_NONE;
    DropCachedPin();
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return rv;
}

// Seals the PIN into m_abEncPin, so it is not kept in the clear. It does not set m_bPinCached;
// VerifyPIN does that after success, and both callers drop the cache when this fails.
u32 CSKeyApplication::_SetPIN(const char* pPin, u32 ulLen)
{
    static_assert(sizeof(m_abEncPin) == SM_PIN_MAX_LEN, "the cached PIN's room");
    if (pPin == nullptr || ulLen < SK_PIN_MIN_LEN || ulLen > SK_PIN_MAX_LEN)
        return TSR_INVALID_PARAM;
    u32 ulEnc = 0;
    TSRV rv = SmSealPin(pPin, ulLen, m_abEncPin, &ulEnc);
    if (rv != TSR_OK)
        return rv;
    // Both lengths are needed later: the sealed one to open the data, the plain one to know how
    // much of the result is the PIN.
    m_ulEncPinLen = ulEnc;
    m_ulPinLen = ulLen;
    return TSR_OK;
}

// With a null pOut it only reports the length. Otherwise *pulLen is the room on entry and the PIN
// length on return, and no terminating zero is written.
u32 CSKeyApplication::_GetPIN(char* pOut, u32* pulLen)
{
    if (pulLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pOut == nullptr) {
        *pulLen = m_ulPinLen;
        return TSR_OK;
    }
    // Catches the state after DropCachedPin, where the length is 0, and lengths that would reach
    // beyond the sealed buffer.
    if (m_ulEncPinLen == 0 || m_ulEncPinLen > sizeof(m_abEncPin) || m_ulPinLen > m_ulEncPinLen)
        return TSR_DATA_ERROR;
    char szPlain[SM_PIN_MAX_LEN];
    // Wipes the plain copy on every way out, including the error returns below.
    CScopedWipe wipePlain(szPlain, sizeof(szPlain));
    TSRV rv = SmOpenPin(m_abEncPin, m_ulEncPinLen, m_ulPinLen, szPlain);
    if (rv != TSR_OK)
        return rv;
    if (*pulLen < m_ulPinLen)
        return TSR_BUFFER_TOO_SMALL;
    std::memcpy(pOut, szPlain, m_ulPinLen);
    *pulLen = m_ulPinLen;
    return TSR_OK;
}

// Signals that the objects on the token changed, using the serial number to say which token. It
// gives no result and gives up silently, since the container has by then been created or deleted
// and the caller's success must not depend on it. Nothing is signalled for an application opened
// without bNotify.
void NotifyTokenChange(CSKeyApplication* pApp)
{
    if (pApp == nullptr || pApp->IsNotify() == 0)
        return;
    CSKeyDevice* pDev = pApp->GetDevice();
    if (pDev == nullptr)
        return;
    char szSN[SK_SN_BUF_LEN];
    u32 ulLen = 0;
    if (pDev->GetDeviceSerialNumberAndLen(szSN, &ulLen) != TSR_OK)
        return;
    SKSetObjectChangeEvent(szSN);
}
