/*
 * Carries a session from its registration with the token manager to its teardown, and handles its
 * login and PIN calls. Open records the slot and the flags; SetSessionState combines those flags
 * with a login kind into the PKCS#11 state that InitPIN and SetPIN test before they reach the
 * token, so Open has to come first. An SO login enciphers its PIN into the session's saved record
 * through SavePin. InitPIN recovers it with LoadPin to unlock the user PIN, SetPIN saves the new
 * one after an SO change, and Logout wipes it.
 */
#include "cspp11/TSSafeHelper/Session.h"

#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "platform/PlatWipe.h"

namespace {

// Both bounds are inclusive. InitPIN and SetPIN rely on the upper one before copying a PIN into
// buffers of TOKEN_PIN_MAX_LEN + 1 bytes, where the extra byte keeps the terminating zero.
bool PinLenOk(u32 n) { return n >= TOKEN_PIN_MIN_LEN && n <= TOKEN_PIN_MAX_LEN; }

}  // namespace

// ---- saved SO PIN --------------------------------------------------------------------

void WipeSavedPin(SSavedPin* pRecord)
{
    SecureZero(pRecord->abKey, sizeof(pRecord->abKey));
    SecureZero(pRecord->abCipher, sizeof(pRecord->abCipher));
    // A zero length is what LoadPin takes as "nothing saved".
    pRecord->nPinLen = 0;
    pRecord->nCipherLen = 0;
    pRecord->nBlockLen = 8;
    // SavePin refuses a record without a device, so a caller must set pDevice again after a wipe
    // and before the next save.
    pRecord->pDevice = nullptr;
}

TSRV SavePin(SSavedPin* pRecord, const u8* pbPin, u32 nLen)
{
    if (pRecord == nullptr || pRecord->pDevice == nullptr || pbPin == nullptr || nLen > TOKEN_PIN_MAX_LEN)
        return TSR_DATA_ERROR;
    // Rounds up to the next multiple of 8 and always adds at least one byte: a 6-byte PIN gives 8
    // with two bytes of 2, an 8-byte PIN gives 16 with eight bytes of 8.
    const u32 nPadded = (8u + nLen) / 8u * 8u;
    u8 abPlain[SESSION_SAVED_PIN_CIPHER_LEN];
    u8 abKey[SESSION_SAVED_PIN_KEY_LEN];
    u8 abCipher[SESSION_SAVED_PIN_CIPHER_LEN];
    CScopedWipe w1(abPlain, sizeof(abPlain));
    CScopedWipe w2(abKey, sizeof(abKey));
    CScopedWipe w3(abCipher, sizeof(abCipher));
    std::memcpy(abPlain, pbPin, nLen);
    const u8 byPad = static_cast<u8>(nPadded - nLen);
    std::memset(abPlain + nLen, byPad, byPad);
    u8 byKeyLen = SESSION_SAVED_PIN_KEY_LEN;
    TSRV rv = pRecord->pDevice->GetChallenge(abKey, &byKeyLen);
    if (rv != TSR_OK)
        return rv;
    const u32 nAlg = ALGID_3DES_112, nKeyLen = SESSION_SAVED_PIN_KEY_LEN;
    rv = SoftSymmEncrypt(&nAlg, abKey, &nKeyLen, abPlain, &nPadded, abCipher, nullptr);
    if (rv != TSR_OK)
        return rv;
    // The record's key, cipher text and lengths change together, and not before both the random
    // key and the encryption have succeeded; a failure above leaves them as they were.
    std::memcpy(pRecord->abKey, abKey, sizeof(abKey));
    std::memcpy(pRecord->abCipher, abCipher, sizeof(abCipher));
    pRecord->nCipherLen = nPadded;
    pRecord->nPinLen = nLen;
    return TSR_OK;
}

TSRV LoadPin(const SSavedPin* pRecord, u8* pOut, u32* pnLen)
{
    if (pRecord == nullptr || pnLen == nullptr)
        return TSR_DATA_ERROR;
    if (pRecord->pDevice == nullptr || pRecord->nPinLen == 0)
        return TSR_DATA_ERROR;
    if (pOut == nullptr) {
        *pnLen = pRecord->nPinLen;
        return TSR_OK;
    }
    const u32 nEnc = pRecord->nCipherLen;
    // Padding adds at least one byte, so a sound record has a PIN shorter than its cipher text;
    // this also bounds the decryption to abPlain.
    if (nEnc == 0 || nEnc > SESSION_SAVED_PIN_CIPHER_LEN || nEnc % 8 != 0 || pRecord->nPinLen >= nEnc)
        return TSR_FAIL;
    if (*pnLen < pRecord->nPinLen)
        return TSR_BUFFER_TOO_SMALL;
    u8 abPlain[SESSION_SAVED_PIN_CIPHER_LEN];
    CScopedWipe w(abPlain, sizeof(abPlain));
    const u32 nAlg = ALGID_3DES_112, nKeyLen = SESSION_SAVED_PIN_KEY_LEN;
    TSRV rv = SoftSymmDecrypt(&nAlg, pRecord->abKey, &nKeyLen, pRecord->abCipher, &nEnc, abPlain, nullptr);
    if (rv != TSR_OK)
        return rv;
    // The last byte is the pad count and must agree with the stored length: for a 6-byte PIN in 8
    // bytes it is 2. After this check nEnc - p equals the PIN length, so the loop below cannot
    // start out of range.
    const u8 p = abPlain[nEnc - 1];
    if (p != nEnc - pRecord->nPinLen)
        return TSR_FAIL;
    for (u32 i = nEnc - p; i < nEnc; ++i)
        if (abPlain[i] != p)
            return TSR_FAIL;
    std::memcpy(pOut, abPlain, pRecord->nPinLen);
    *pnLen = pRecord->nPinLen;
    return TSR_OK;
}

// ---- the session ---------------------------------------------------------------------

CSession::CSession(CToken* pToken) : m_pToken(pToken), m_nUserType(CKU_USER), m_nHandle(0)
{
    std::memset(&m_digest, 0, sizeof(m_digest));
    std::memset(&m_sign, 0, sizeof(m_sign));
    std::memset(&m_verify, 0, sizeof(m_verify));
    std::memset(&m_encrypt, 0, sizeof(m_encrypt));
    std::memset(&m_decrypt, 0, sizeof(m_decrypt));
    std::memset(&m_sessionInfo, 0, sizeof(m_sessionInfo));
    std::memset(&m_savedPin, 0, sizeof(m_savedPin));
    // The zeroed record still needs its block length of 8, which the wipe sets.
    WipeSavedPin(&m_savedPin);
    if (m_pToken != nullptr)
        m_pToken->AddRef();
    // Registration comes after the members are cleared. The handle stays 0 when there is no
    // manager, and the destructor then skips the removal.
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pMgr != nullptr)
        m_nHandle = pMgr->AddSession(this);
}

CSession::~CSession()
{
    // The contexts let go of their keys and hashes before any object goes.
    _ResetCryptContexts();
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pMgr != nullptr && m_nHandle != 0)
        pMgr->RemoveSession(m_nHandle);
    WipeSavedPin(&m_savedPin);
    // Session objects end before the token: they hold its device.
    DestroySessionObjects();
    // The token goes last: everything above may still use it.
    if (m_pToken != nullptr)
        m_pToken->Release();
    m_pToken = nullptr;
}

IToken* CSession::GetIToken() { return m_pToken; }

CK_RV CSession::Open(u32 nFlags, void* pApplication, void* pNotify)
{
    u32 nSlot = 0;
    IDevice* pDev = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
    // Without a device the slot is reported as 0.
    if (pDev != nullptr)
        pDev->GetSlotID(&nSlot);
    m_sessionInfo.slotID = nSlot;
    m_sessionInfo.flags = nFlags;
    m_sessionInfo.ulDeviceError = 0;
    return CKR_OK;
}

CK_RV CSession::SetSessionState(u32 nLoginKind)
{
    const bool bRw = (m_sessionInfo.flags & CKF_RW_SESSION) != 0;
    if (bRw) {
        // Indexed by the login kind, so the entries must stay in the order of the TOKEN_LOGIN_
        // values, with TOKEN_LOGIN_SO as the last valid index.
        static const u32 kRw[] = {CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS};
        if (nLoginKind > TOKEN_LOGIN_SO)
            return CKR_ARGUMENTS_BAD;
        m_sessionInfo.state = kRw[nLoginKind];
    } else if (nLoginKind == TOKEN_LOGIN_NONE) {
        m_sessionInfo.state = CKS_RO_PUBLIC_SESSION;
    } else if (nLoginKind == TOKEN_LOGIN_USER) {
        m_sessionInfo.state = CKS_RO_USER_FUNCTIONS;
    } else {
        // A read-only session has no SO state in PKCS#11, so an SO login kind ends here with the
        // old state kept and no object dropped.
        return CKR_ARGUMENTS_BAD;
    }
    // The user's private session objects end with the login, as PKCS#11 has it.
    if (!UserLoggedIn())
        DropPrivateObjects();
    return CKR_OK;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* pInfo)
{
    if (m_pToken == nullptr || m_pToken->IsRemoved())
        return TSR_DEVICE_REMOVED;
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The session's own mark, set by SetRemoved, is tested apart from the token's and answers with
    // the PKCS#11 code.
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    std::memcpy(pInfo, &m_sessionInfo, sizeof(m_sessionInfo));
    return CKR_OK;
}

CK_RV CSession::GetOperationState(u8*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::SetOperationState(const u8*, u32, u32, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::Login(u32 nUserType, const u8* pbPin, u32 nPinLen)
{
    static const char kFunc[] = "CSession::Login";
    TS_LOG(TS_LOG_DBG, "Enter %s. userType = 0x%08x", kFunc, nUserType);
    CK_RV rv = m_pToken->Login(this, nUserType, pbPin, nPinLen);
    if (rv != CKR_OK) {
        TS_LOG(TS_LOG_ERR, "m_pIToken->Login Failed. rv = 0x%08x", rv);
        TS_LOG(TS_LOG_DBG, "Exit %s. rv = 0x%08x", kFunc, rv);
        return rv;
    }
    // The user type is the session's only once the token took the login.
    m_nUserType = nUserType;
    if (nUserType == CKU_SO) {
        // SavePin draws its key from this device, so it is set first.
        m_savedPin.pDevice = m_pToken->GetDevice();
        rv = SavePin(&m_savedPin, pbPin, nPinLen);
        if (rv != CKR_OK) {
            // Without the saved PIN this SO session could not reset the user PIN: undo
            // the login rather than leave a half-working one.
            TS_LOG(TS_LOG_ERR, "SavePin Failed. rv = 0x%08x", rv);
            WipeSavedPin(&m_savedPin);
            m_nUserType = CKU_USER;
            // The result is not kept: the caller gets the SavePin error, which is what made the
            // login fail.
            m_pToken->Logout(this);
            if (m_pToken->GetDevice() != nullptr)
                m_pToken->GetDevice()->ClearSecueState();
        }
    }
    TS_LOG(TS_LOG_DBG, "Exit %s. rv = 0x%08x", kFunc, rv);
    return rv;
}

CK_RV CSession::Logout()
{
    static const char kFunc[] = "CSession::Logout";
    TS_LOG(TS_LOG_DBG, "Enter %s. ", kFunc);
    // Wiped before the token is asked, so the SO PIN is gone from the session even when the
    // token's logout fails.
    WipeSavedPin(&m_savedPin);
    m_nUserType = CKU_USER;
    CK_RV rv = m_pToken->Logout(this);
    if (rv != CKR_OK)
        TS_LOG(TS_LOG_ERR, "m_pIToken->Logout Failed. rv = 0x%08x", rv);
    TS_LOG(TS_LOG_DBG, "Exit %s. rv = 0x%08x", kFunc, rv);
    return rv;
}

CK_RV CSession::InitPIN(const u8* pbPin, u32 nLen)
{
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    if (m_sessionInfo.state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (pbPin == nullptr || !PinLenOk(nLen))
        return CKR_PIN_LEN_RANGE;
    char szNew[TOKEN_PIN_MAX_LEN + 1];
    char szSo[TOKEN_PIN_MAX_LEN + 1];
    CScopedWipe w1(szNew, sizeof(szNew));
    CScopedWipe w2(szSo, sizeof(szSo));
    std::memset(szNew, 0, sizeof(szNew));
    std::memset(szSo, 0, sizeof(szSo));
    std::memcpy(szNew, pbPin, nLen);
    u32 nSoLen = 0;
    // A length query first, which fails early when no PIN is saved.
    TSRV rv = LoadPin(&m_savedPin, nullptr, &nSoLen);
    if (rv != TSR_OK)
        return rv;
    // The room offered leaves out the last byte of szSo, which stays zero and ends the string.
    nSoLen = TOKEN_PIN_MAX_LEN;
    rv = LoadPin(&m_savedPin, reinterpret_cast<u8*>(szSo), &nSoLen);
    if (rv != TSR_OK)
        return rv;
    rv = m_pToken->GetDevice()->UnlockPIN(szSo, szNew);
    // The low four bits of a 63Cx status count the tries left. 63C0 means none and must be tested
    // first, because the masked test below matches it too; 63C2 fails here and is reported there
    // as an incorrect PIN.
    if (rv == CARD_SW(0x63C0))
        return TSR_PIN_LOCKED;
    if ((rv & 0xFFFFFFF0u) == CARD_SW(0x63C0))
        return TSR_PIN_INCORRECT;
    return rv;
}

CK_RV CSession::SetPIN(const u8* pbOldPin, u32 nOldLen, const u8* pbNewPin, u32 nNewLen)
{
    if (pbOldPin == nullptr || pbNewPin == nullptr || !PinLenOk(nOldLen) || !PinLenOk(nNewLen))
        return CKR_PIN_LEN_RANGE;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    if (m_sessionInfo.state != CKS_RW_PUBLIC_SESSION && m_sessionInfo.state != CKS_RW_USER_FUNCTIONS &&
        m_sessionInfo.state != CKS_RW_SO_FUNCTIONS)
        return CKR_SESSION_READ_ONLY;
    // A session without a login also holds CKU_USER, so in the public read-write state it is the
    // user PIN that changes.
    u32 nType = m_nUserType == CKU_SO ? 0u : 1u;
    char szOld[TOKEN_PIN_MAX_LEN + 1];
    char szNew[TOKEN_PIN_MAX_LEN + 1];
    CScopedWipe w1(szOld, sizeof(szOld));
    CScopedWipe w2(szNew, sizeof(szNew));
    std::memset(szOld, 0, sizeof(szOld));
    std::memset(szNew, 0, sizeof(szNew));
    std::memcpy(szOld, pbOldPin, nOldLen);
    std::memcpy(szNew, pbNewPin, nNewLen);
    CK_RV rv = m_pToken->SetPIN(szOld, szNew, &nType);
    if (rv != CKR_OK)
        return rv;
    // The saved copy must follow the change, or a later InitPIN in this login would present the
    // old SO PIN.
    if (m_nUserType == CKU_SO) {
        m_savedPin.pDevice = m_pToken->GetDevice();
        rv = SavePin(&m_savedPin, reinterpret_cast<const u8*>(szNew), static_cast<u32>(std::strlen(szNew)));
    }
    return rv;
}

TSRV CSession::ReLogin(u32 bForce) { return m_pToken != nullptr ? m_pToken->ReLogin(bForce) : TSR_OK; }
