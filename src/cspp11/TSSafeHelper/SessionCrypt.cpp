// The session's encryption, decryption and digest contexts, the dual-function updates and
// secret-key generation. The session checks mechanism, key and operation state; the key
// objects' keys and the hash object do the cryptography.
#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/AttributeMap.h"
#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionMech.h"
#include "cspp11/TSSafeHelper/SessionObjectUtil.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "platform/PlatWipe.h"

namespace {

// The session treats these two algorithm IDs apart from the rest: _CryptInit sets no IV, mode or
// padding on such a key, and a single-part call goes to PublicEncrypt or PrivateDecrypt instead of
// the key's Final calls.
bool IsRsaAlg(u32 nAlg) { return nAlg == 0x201u || nAlg == 0x202u; }

// A result that asked for more room: the operation goes on.
bool TooSmall(CK_RV rv) { return rv == CKR_BUFFER_TOO_SMALL || rv == TSR_BUFFER_TOO_SMALL; }

// Stack room, in bytes, that DigestKey offers for an exported key value.
const u32 kKeyExportRoom = 512;

}  // namespace

// ---- contexts -------------------------------------------------------------------------------

bool CSession::_KeyStillHeld(IObject* pObj, u32 hObj, IKey* pKey, u8 bOwn)
{
    // An owned key is held by the context itself, so it does not depend on what has become of its
    // object.
    if (bOwn)
        return true;
    // A borrowed key belongs to its object: it is usable only while that object still
    // answers to its handle with the same key.
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    // The handle is looked up afresh and pObj is only compared as a pointer until the manager has
    // confirmed it. Calling pObj before this test could reach an object that has already been
    // destroyed. Handle 0 counts as no object.
    if (pMgr == nullptr || hObj == 0 || pMgr->GetObject(hObj) != pObj)
        return false;
    IKey* pNow = nullptr;
    // The object can still be there and hold another key, so the pointer saved at init must equal
    // the one the object lends now.
    return pObj->GetKey(&pNow) == CKR_OK && pNow == pKey;
}

// Gets an object's key together with what a context needs later: whether it must release the key,
// and the handle by which _KeyStillHeld finds the object again. On failure *pbOwn and *phObj are
// not written, so callers must test the result before they read them.
CK_RV CSession::_TakeKey(IObject* pKey, IKey** ppKey, u8* pbOwn, u32* phObj)
{
    *ppKey = nullptr;
    CK_RV rv = pKey->GetKey(ppKey);
    if (rv != CKR_OK)
        return rv;
    // A success that brings no key is turned into an error, so callers can use the pointer without
    // a test of their own.
    if (*ppKey == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    // RSA key objects make a new key for every call; a secret key lends its own.
    u32 nClass = 0;
    ReadObjectU32(pKey, CKA_CLASS, &nClass);
    *pbOwn = nClass == CKO_SECRET_KEY ? 0 : 1;
    *phObj = pKey->GetHandle();
    return CKR_OK;
}

// Ends an encryption or decryption. Calling it on an idle context is harmless, because a zeroed
// pKey skips the release.
void CSession::_ResetCryptContext(SCryptContext& ctx)
{
    // A borrowed key is left alone. It belongs to its object, and the pointer can already be stale
    // when _KeyStillHeld has just refused it.
    if (ctx.pKey != nullptr && ctx.bOwnKey)
        ctx.pKey->Release();
    // This must follow the release, since it drops the pointer. It also clears bActive, so the
    // next step call answers that no operation is initialized.
    std::memset(&ctx, 0, sizeof(ctx));
}

// The hash object is made by DigestInit for one operation, so it is released along with it; the
// next DigestInit creates a new one.
void CSession::_ResetDigestContext()
{
    if (m_digest.pHash != nullptr)
        m_digest.pHash->Release();
    std::memset(&m_digest, 0, sizeof(m_digest));
}

// Drops the digest, sign, verify, encrypt and decrypt operations together, whether or not they are
// running.
void CSession::_ResetCryptContexts()
{
    _ResetDigestContext();
    _ResetSignContext(m_sign);
    _ResetSignContext(m_verify);
    _ResetCryptContext(m_encrypt);
    _ResetCryptContext(m_decrypt);
}

CK_RV CSession::_CheckMechanismAndKey(IObject* pKey, const CK_MECHANISM* pMech)
{
    return CheckMechanismAndKey(pKey, pMech);
}

// ---- encrypt and decrypt --------------------------------------------------------------------

CK_RV CSession::_CheckInitKey(const CK_MECHANISM* pMech, IObject* pKey, u32 nUsage)
{
    if (pMech == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The flag tells the mechanism test whether the operation is a signature one, which is derived
    // from the usage attribute the caller asks for.
    if (!IsInitMechanism(pMech->mechanism, nUsage == CKA_SIGN || nUsage == CKA_VERIFY))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = _CheckObjectUse(pKey);
    if (rv != CKR_OK)
        return rv;
    // The usage must be granted explicitly: an attribute that cannot be read counts as a refusal,
    // and so does a value other than 1.
    u8 bAllowed = 0;
    if (ReadObjectByte(pKey, nUsage, &bAllowed) != CKR_OK || bAllowed != 1)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return _CheckMechanismAndKey(pKey, pMech);
}

// Common start of encryption and decryption. The context is filled in only after the key has
// accepted its parameters and its own init, so a failure leaves the context inactive and another
// init can follow at once.
CK_RV CSession::_CryptInit(SCryptContext& ctx, const CK_MECHANISM* pMech, IObject* pKey, bool bEncrypt)
{
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    // A running operation is refused rather than replaced. Overwriting the fields below would lose
    // an owned key without releasing it.
    if (ctx.bActive)
        return CKR_OPERATION_ACTIVE;
    CK_RV rv = _CheckInitKey(pMech, pKey, bEncrypt ? CKA_ENCRYPT : CKA_DECRYPT);
    if (rv != CKR_OK)
        return rv;
    IKey* pIKey = nullptr;
    u8 bOwn = 0;
    u32 hObj = 0;
    rv = _TakeKey(pKey, &pIKey, &bOwn, &hObj);
    if (rv != CKR_OK) {
        if (!bEncrypt)
            TS_LOG(TS_LOG_ERR, "GetKey Error!");
        return rv;
    }
    // The two padding results go different ways: nPadType is set on the key as its KP_PADDING,
    // while nPadFlag stays in the context and is passed to the RSA calls in _CryptStep.
    u32 nMode = 0, nPadType = 0, nPadFlag = 0;
    rv = GetModeAndPadding(pMech->mechanism, &nMode, &nPadType, &nPadFlag);
    if (rv == CKR_OK && !IsRsaAlg(pIKey->GetAlgID())) {
        // An IV is set for modes 1 and 3 only, and just when the mechanism carries a parameter.
        // Without one the init goes on and sets no IV.
        if ((nMode == 1 || nMode == 3) && pMech->pParameter != nullptr) {
            const u32 nId = KP_IV;
            rv = pIKey->SetParam(&nId, static_cast<const u8*>(pMech->pParameter));
        }
        if (rv == CKR_OK) {
            const u32 nId = KP_MODE;
            rv = pIKey->SetParam(&nId, reinterpret_cast<const u8*>(&nMode));
        }
        if (rv == CKR_OK) {
            const u32 nId = KP_PADDING;
            rv = pIKey->SetParam(&nId, reinterpret_cast<const u8*>(&nPadType));
        }
    }
    if (rv == CKR_OK) {
        // The key's init comes after its parameters, and runs only if each of them was accepted.
        rv = bEncrypt ? pIKey->EncryptInit(0) : pIKey->DecryptInit();
        if (rv != CKR_OK && !bEncrypt)
            TS_LOG(TS_LOG_ERR, "DecryptInit Error!");
    }
    if (rv != CKR_OK) {
        // The context has not taken the key over yet, so an owned key would leak without this
        // release. A borrowed one stays with its object.
        if (bOwn)
            pIKey->Release();
        return rv;
    }
    ctx.bActive = 1;
    ctx.bUpdated = 0;
    // From here the context is responsible for an owned key, and _ResetCryptContext releases it.
    // The object pointer and handle are kept so that each step can check a borrowed key again.
    ctx.pKey = pIKey;
    ctx.nPadFlag = nPadFlag;
    ctx.bOwnKey = bOwn;
    ctx.pKeyObj = pKey;
    ctx.hKeyObj = hObj;
    ctx.bPrivateKeyObj = ObjectFlag(pKey, CKA_PRIVATE);
    return CKR_OK;
}

CK_RV CSession::EncryptInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    return _CryptInit(m_encrypt, pMech, pKey, true);
}

CK_RV CSession::DecryptInit(const CK_MECHANISM* pMech, IObject* pKey)
{
    return _CryptInit(m_decrypt, pMech, pKey, false);
}

// The steps of a running encryption or decryption. The single-part encryption answers in
// the internal code space, everything else in the PKCS#11 one.
CK_RV CSession::_CryptStep(SCryptContext& ctx, ECryptStep eStep, bool bEncrypt, const u8* pbIn, u32* pnInLen, u8* pbOut,
                           u32* pnOutLen)
{
    const bool bInternal = bEncrypt && eStep == CRYPT_SINGLE;
    if (!ctx.bActive)
        return bInternal ? TSR_KEY_OPERATION_NOT_INITIALIZED : CKR_OPERATION_NOT_INITIALIZED;
    // This refusal and the one above leave the context as it is, so a stray single-part call does
    // not break a multi-part operation that is under way.
    if (eStep == CRYPT_SINGLE && ctx.bUpdated)
        return bInternal ? TSR_OPERATION_ACTIVE : CKR_OPERATION_ACTIVE;
    CK_RV rv = CKR_OK;
    // A final needs at least one update before it. From this test on, a refusal ends the
    // operation, and the caller has to begin again with an init.
    if (eStep == CRYPT_FINAL && !ctx.bUpdated)
        rv = CKR_DATA_INVALID;
    else if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED)
        rv = bInternal ? TSR_DEVICE_REMOVED : CKR_DEVICE_REMOVED;
    else if (pnOutLen == nullptr || (eStep != CRYPT_FINAL && (pbIn == nullptr || pnInLen == nullptr || *pnInLen == 0)))
        rv = bInternal ? TSR_INVALID_PARAM : CKR_ARGUMENTS_BAD;
    else if (!_KeyStillHeld(ctx.pKeyObj, ctx.hKeyObj, ctx.pKey, ctx.bOwnKey))
        rv = CKR_KEY_HANDLE_INVALID;
    if (rv != CKR_OK) {
        _ResetCryptContext(ctx);
        return rv;
    }
    IKey* k = ctx.pKey;
    // A final brings no input, but the key takes the length through a pointer, so it gets a zero
    // to point at.
    u32 nNone = 0;
    switch (eStep) {
    case CRYPT_SINGLE:
        // Outside RSA one Final call takes the whole input, as no update has come before it.
        if (IsRsaAlg(k->GetAlgID()))
            rv = bEncrypt ? k->PublicEncrypt(pbIn, pnInLen, pbOut, pnOutLen, ctx.nPadFlag)
                          : k->PrivateDecrypt(pbIn, pnInLen, pbOut, pnOutLen, ctx.nPadFlag);
        else
            rv = bEncrypt ? k->EncryptFinal(pbIn, pnInLen, pbOut, pnOutLen, 0)
                          : k->DecryptFinal(pbIn, pnInLen, pbOut, pnOutLen, 0);
        break;
    case CRYPT_UPDATE:
        // Set before the call: from now on a single-part call is refused and a final is accepted.
        ctx.bUpdated = 1;
        rv = bEncrypt ? k->EncryptUpdate(pbIn, pnInLen, pbOut, pnOutLen, 0)
                      : k->DecryptUpdate(pbIn, pnInLen, pbOut, pnOutLen, 0);
        if (rv != CKR_OK)
            _ResetCryptContext(ctx);
        // Leaves before the shared ending below, which would end the operation after a good
        // update.
        return rv;
    case CRYPT_FINAL:
        rv = bEncrypt ? k->EncryptFinal(nullptr, &nNone, pbOut, pnOutLen, 0)
                      : k->DecryptFinal(nullptr, &nNone, pbOut, pnOutLen, 0);
        break;
    }
    // A successful length query keeps the operation; everything else ends it.
    if (!(pbOut == nullptr && rv == CKR_OK))
        _ResetCryptContext(ctx);
    return rv;
}

CK_RV CSession::Encrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    return _CryptStep(m_encrypt, CRYPT_SINGLE, true, pbData, pnLen, pbOut, pnOutLen);
}

CK_RV CSession::Decrypt(const u8* pbData, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    return _CryptStep(m_decrypt, CRYPT_SINGLE, false, pbData, pnLen, pbOut, pnOutLen);
}

CK_RV CSession::EncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    return _CryptStep(m_encrypt, CRYPT_UPDATE, true, pbPart, pnLen, pbOut, pnOutLen);
}

CK_RV CSession::DecryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    return _CryptStep(m_decrypt, CRYPT_UPDATE, false, pbPart, pnLen, pbOut, pnOutLen);
}

CK_RV CSession::EncryptFinal(u8* pbOut, u32* pnOutLen)
{
    // The null input pointers are allowed here because _CryptStep tests the input only for the
    // other steps.
    return _CryptStep(m_encrypt, CRYPT_FINAL, true, nullptr, nullptr, pbOut, pnOutLen);
}

CK_RV CSession::DecryptFinal(u8* pbOut, u32* pnOutLen)
{
    return _CryptStep(m_decrypt, CRYPT_FINAL, false, nullptr, nullptr, pbOut, pnOutLen);
}

// ---- digest ----------------------------------------------------------------------------------

CK_RV CSession::DigestInit(const CK_MECHANISM* pMech)
{
    if (m_digest.bActive)
        return TSR_OPERATION_ACTIVE;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetDigestContext();
        return TSR_DEVICE_REMOVED;
    }
    if (pMech == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!IsInitMechanism(pMech->mechanism, false))
        return CKR_MECHANISM_PARAM_INVALID;
    const u32 m = pMech->mechanism;
    // The general mechanism test above is not specific to digests, so the four that can be hashed
    // are picked out here.
    if (m != CKM_MD5 && m != CKM_SHA_1 && m != CKM_SHA256 && m != CKM_SM3)
        return TSR_DIGEST_MECHANISM;
    IDevice* pDev = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
    if (pDev == nullptr)
        return TSR_INVALID_PARAM;
    const u32 nHash = GetHashAlgFromMechanism(m);
    IHash* pHash = nullptr;
    TSRV rv = IHash::CreateIHash(pDev, &nHash, &pHash);
    // Success without an object is reported as TSR_NO_MEMORY. An active digest context therefore
    // has a hash object, and the other digest methods use it without testing for null.
    if (rv != TSR_OK || pHash == nullptr)
        return rv != TSR_OK ? rv : TSR_NO_MEMORY;
    m_digest.pHash = pHash;
    m_digest.bActive = 1;
    m_digest.bUpdated = 0;
    pHash->Init(&nHash);
    return CKR_OK;
}

// Single-part digest. Room is checked first, then the data is hashed and the value read, so a
// length query followed by the real call hashes the data once.
CK_RV CSession::Digest(const u8* pbData, u32 nLen, u8* pbDigest, u32* pnDigestLen)
{
    if (!m_digest.bActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Data from earlier updates would be mixed with pbData, so the call is refused. The operation
    // is kept, and DigestFinal can still finish it.
    if (m_digest.bUpdated)
        return CKR_OPERATION_ACTIVE;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetDigestContext();
        return TSR_DEVICE_REMOVED;
    }
    if (pbData == nullptr || pnDigestLen == nullptr) {
        _ResetDigestContext();
        return TSR_INVALID_PARAM;
    }
    // A length query or a short buffer: the data is hashed by the call that brings room.
    u32 nSize = 0;
    // For SHA-256 with 20 bytes of room, nSize is 32, *pnDigestLen becomes 32 and
    // CKR_BUFFER_TOO_SMALL is returned, with nothing hashed and the operation still active.
    CK_RV rv = _DigestRoom(pbDigest, pnDigestLen, &nSize);
    if (rv != CKR_OK || pbDigest == nullptr)
        return rv;
    rv = m_digest.pHash->HashData(pbData, nLen);
    if (rv != CKR_OK) {
        _ResetDigestContext();
        return rv;
    }
    const u32 nId = HP_HASHVAL;
    rv = m_digest.pHash->GetHashParam(&nId, pbDigest, pnDigestLen);
    // The value is kept by the hash: a larger buffer gets it next time.
    if (!TooSmall(rv))
        _ResetDigestContext();
    return rv;
}

CK_RV CSession::DigestUpdate(const u8* pbPart, u32 nLen)
{
    if (!m_digest.bActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetDigestContext();
        return TSR_DEVICE_REMOVED;
    }
    // An empty part is an error here and ends the operation, whereas Digest hands a zero nLen on
    // to the hash.
    if (pbPart == nullptr || nLen == 0) {
        _ResetDigestContext();
        return TSR_INVALID_PARAM;
    }
    // Makes Digest refuse to run until this operation has ended.
    m_digest.bUpdated = 1;
    CK_RV rv = m_digest.pHash->HashData(pbPart, nLen);
    if (rv != CKR_OK)
        _ResetDigestContext();
    return rv;
}

// Feeds the value of a secret key into the running digest, without handing the bytes to the
// caller. A key of another class, or one that GetKey does not deliver, leaves the digest running;
// a failed object check, export or hash step ends it.
CK_RV CSession::DigestKey(IObject* pKey)
{
    if (!m_digest.bActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetDigestContext();
        return TSR_DEVICE_REMOVED;
    }
    CK_RV rv = _CheckObjectUse(pKey);
    if (rv != CKR_OK) {
        _ResetDigestContext();
        return rv;
    }
    u32 nClass = 0;
    if (ReadObjectU32(pKey, CKA_CLASS, &nClass) != CKR_OK || nClass != CKO_SECRET_KEY)
        return CKR_KEY_INDIGESTIBLE;
    IKey* pIKey = nullptr;
    rv = pKey->GetKey(&pIKey);
    if (rv != CKR_OK)
        return rv;
    u8 abValue[kKeyExportRoom];
    CScopedWipe w(abValue, sizeof(abValue));
    // Goes in as the room and comes back as the length of the value, which is the number of bytes
    // hashed.
    u32 nValue = sizeof(abValue);
    rv = _ExportKeyValue(pIKey, abValue, &nValue);
    if (rv == CKR_OK)
        rv = m_digest.pHash->HashData(abValue, nValue);
    if (rv != CKR_OK)
        _ResetDigestContext();
    return rv;
}

CK_RV CSession::DigestFinal(u8* pbDigest, u32* pnDigestLen)
{
    if (!m_digest.bActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sessionInfo.ulDeviceError == SESSION_DEVICE_REMOVED) {
        _ResetDigestContext();
        return TSR_DEVICE_REMOVED;
    }
    if (pbDigest == nullptr || pnDigestLen == nullptr) {
        _ResetDigestContext();
        return TSR_INVALID_PARAM;
    }
    u32 nSize = 0;
    // A buffer that is too short returns below with the needed length in *pnDigestLen. The value
    // has not been read and the operation stays active, so the call can be repeated with more
    // room.
    CK_RV rv = _DigestRoom(pbDigest, pnDigestLen, &nSize);
    if (rv != CKR_OK)
        return rv;
    const u32 nId = HP_HASHVAL;
    rv = m_digest.pHash->GetHashParam(&nId, pbDigest, pnDigestLen);
    if (!TooSmall(rv))
        _ResetDigestContext();
    return rv;
}

// Settles the length question for Digest and DigestFinal by asking the hash for its size. CKR_OK
// means either that a length query was answered or that the buffer is large enough, so a caller
// that lets a null pbDigest through must tell the two apart. When there is room, *pnDigestLen is
// left unchanged.
CK_RV CSession::_DigestRoom(const u8* pbDigest, u32* pnDigestLen, u32* pnSize)
{
    u32 nSizeLen = sizeof(*pnSize);
    const u32 nId = HP_HASHSIZE;
    CK_RV rv = m_digest.pHash->GetHashParam(&nId, reinterpret_cast<u8*>(pnSize), &nSizeLen);
    if (rv != CKR_OK)
        return rv;
    if (pbDigest == nullptr) {
        *pnDigestLen = *pnSize;
        return CKR_OK;
    }
    // A buffer of exactly the digest's size passes: for a 32-byte digest 32 bytes go on, while 31
    // are refused.
    if (*pnDigestLen < *pnSize) {
        *pnDigestLen = *pnSize;
        return CKR_BUFFER_TOO_SMALL;
    }
    return CKR_OK;
}

// *pnLen is the room on entry and the value's length afterwards. DeriveKey first calls this with a
// null pbOut to learn the length.
CK_RV CSession::_ExportKeyValue(IKey* pKey, u8* pbOut, u32* pnLen)
{
    const u32 nBlob = 0;
    return pKey->Export(&nBlob, pbOut, pnLen);
}

// ---- dual-function updates ----------------------------------------------------------------

CK_RV CSession::DigestEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    // The cipher runs first. If it fails, or only answers a length query, the digest is not fed,
    // so repeating the call with a buffer does not hash the part twice.
    CK_RV rv = EncryptUpdate(pbPart, pnLen, pbOut, pnOutLen);
    if (rv != CKR_OK || pbOut == nullptr)
        return rv;
    return DigestUpdate(pbPart, *pnLen);
}

CK_RV CSession::DecryptDigestUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    CK_RV rv = DecryptUpdate(pbPart, pnLen, pbOut, pnOutLen);
    if (rv != CKR_OK || pbOut == nullptr)
        return rv;
    // The plain text has just been written to pbOut, so its length is the one in *pnOutLen and not
    // the cipher text's *pnLen.
    return DigestUpdate(pbOut, *pnOutLen);
}

CK_RV CSession::SignEncryptUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    CK_RV rv = EncryptUpdate(pbPart, pnLen, pbOut, pnOutLen);
    if (rv != CKR_OK || pbOut == nullptr)
        return rv;
    // The plain part is signed, not the cipher text. This matches DecryptVerifyUpdate, which feeds
    // the verification with what it has decrypted.
    return SignUpdate(pbPart, *pnLen);
}

CK_RV CSession::DecryptVerifyUpdate(const u8* pbPart, u32* pnLen, u8* pbOut, u32* pnOutLen)
{
    CK_RV rv = DecryptUpdate(pbPart, pnLen, pbOut, pnOutLen);
    if (rv != CKR_OK || pbOut == nullptr)
        return rv;
    // This only feeds the verification. The plain text in pbOut is not yet proven genuine when the
    // call returns.
    return VerifyUpdate(pbOut, *pnOutLen);
}

// ---- key generation ------------------------------------------------------------------------

CK_RV ExportMapTemplate(const CAttributeMap& map, CK_ATTRIBUTE** ppArr, CK_ULONG* pnCount)
{
    *ppArr = nullptr;
    *pnCount = 0;
    CK_ULONG n = 0;
    // The first pass has no array and only asks for the number of entries; the second fills the
    // array made for that number.
    CK_RV rv = map.ExportTemplate(nullptr, &n);
    if (rv != CKR_OK)
        return rv;
    // An empty map is an error rather than an empty template, so a caller never gets CKR_OK with a
    // null array.
    if (n == 0)
        return CKR_BUFFER_TOO_SMALL;
    CK_ATTRIBUTE* pArr = CAttributeMap::NewTemplate(n);
    if (pArr == nullptr)
        return CKR_HOST_MEMORY;
    rv = map.ExportTemplate(pArr, &n);
    if (rv != CKR_OK) {
        CAttributeMap::FreeTemplate(pArr, &n);
        return rv;
    }
    *ppArr = pArr;
    *pnCount = n;
    // The array now belongs to the caller, who must pass it to FreeTemplate with this count, as
    // GenerateKey and BuildObject do.
    return CKR_OK;
}

// Completes the template with class and key type, creates an object from it and lets the object
// generate its key. *phKey is set to 0 once the arguments are accepted, and gets a handle only on
// success.
CK_RV CSession::GenerateKey(const CK_MECHANISM* pMech, CK_ATTRIBUTE* pTemplate, u32* pnCount, u32* phKey)
{
    if (pMech == nullptr || phKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    *phKey = 0;
    CAttributeMap map;
    // A template entry the map refuses ends the call: going on without it could make a
    // weaker key than asked for (a dropped CKA_SENSITIVE).
    CK_RV rv = map.Insert(pTemplate, pnCount != nullptr ? *pnCount : 0);
    if (rv != CKR_OK)
        return rv;
    const u32 m = pMech->mechanism;
    const CK_ATTRIBUTE_TYPE tClass = CKA_CLASS, tKeyType = CKA_KEY_TYPE;
    // Without CKA_CLASS the mechanism itself has to imply a secret key. CKM_GENERIC_SECRET_KEY_GEN
    // is not among those listed, so its template must name the class.
    if (map.Has(&tClass) != CKR_OK) {
        if (m != CKM_SSL3_PRE_MASTER_KEY_GEN && m != CKM_DES_KEY_GEN && m != CKM_DES2_KEY_GEN &&
            m != CKM_DES3_KEY_GEN && m != CKM_SSF33_KEY_GEN && m != CKM_SM1_KEY_GEN)
            return CKR_MECHANISM_INVALID;
        const u32 nClass = CKO_SECRET_KEY;
        const CK_ATTRIBUTE a{CKA_CLASS, const_cast<u32*>(&nClass), sizeof(nClass)};
        rv = map.SetAttribute(&a);
        if (rv != CKR_OK)
            return rv;
    } else {
        u32 nClass = 0;
        rv = map.GetValue(&tClass, &nClass, sizeof(nClass));
        if (rv != CKR_OK)
            return rv;
        if (nClass != CKO_SECRET_KEY)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    if (map.Has(&tKeyType) == CKR_OK) {
        u32 nType = 0;
        rv = map.GetValue(&tKeyType, &nType, sizeof(nType));
        if (rv != CKR_OK)
            return rv;
        // Key types 0x201 and 0x202 are replaced by CKK_SSF33. The map is changed too, so the
        // object is built with the new type, and the test below then accepts it.
        if (nType == 0x201u || nType == 0x202u) {
            nType = CKK_SSF33;
            const CK_ATTRIBUTE a{CKA_KEY_TYPE, &nType, sizeof(nType)};
            rv = map.SetAttribute(&a);
            if (rv != CKR_OK)
                return rv;
        }
        if (nType != CKK_DES && nType != CKK_DES2 && nType != CKK_DES3 && nType != CKK_GENERIC_SECRET &&
            nType != CKK_SSF33 && nType != CKK_SM1 && nType != CKK_SM4)
            return CKR_TEMPLATE_INCONSISTENT;
    } else {
        // With no type in the template the mechanism decides: CKM_DES3_KEY_GEN, for example, gives
        // CKK_DES3, which is then stored as if the caller had supplied it.
        u32 nType = 0;
        switch (m) {
        case CKM_GENERIC_SECRET_KEY_GEN:
        case CKM_SSL3_PRE_MASTER_KEY_GEN: nType = CKK_GENERIC_SECRET; break;
        case CKM_DES_KEY_GEN: nType = CKK_DES; break;
        case CKM_DES2_KEY_GEN: nType = CKK_DES2; break;
        case CKM_DES3_KEY_GEN: nType = CKK_DES3; break;
        case CKM_SSF33_KEY_GEN: nType = CKK_SSF33; break;
        case CKM_SM1_KEY_GEN: nType = CKK_SM1; break;
        // A mechanism outside these cases can be used only with an explicit CKA_KEY_TYPE.
        default: return CKR_KEY_TYPE_INCONSISTENT;
        }
        const CK_ATTRIBUTE a{CKA_KEY_TYPE, &nType, sizeof(nType)};
        rv = map.SetAttribute(&a);
        if (rv != CKR_OK)
            return rv;
    }
    CK_ULONG nNew = 0;
    CK_ATTRIBUTE* pNew = nullptr;
    // The export waits until class and key type are both in the map, because the object is created
    // and generated from this array alone.
    rv = ExportMapTemplate(map, &pNew, &nNew);
    if (rv != CKR_OK)
        return rv;
    IObject* pObj = nullptr;
    const u32 n = nNew;
    if (IObject::CreateIObject(m_pToken->GetDevice(), pNew, &n, &pObj) != CKR_OK || pObj == nullptr) {
        rv = CKR_OBJECT_HANDLE_INVALID;
        pObj = nullptr;
    } else {
        // The key is generated before the object is compared with the session state; a mismatch
        // discards the new object below.
        rv = pObj->Generate(pNew, &n);
        if (rv == CKR_OK)
            rv = _IsMatchObjectAndSessionState(pObj);
    }
    // Freed here for success and failure alike, ahead of the returns that follow.
    CAttributeMap::FreeTemplate(pNew, &nNew);
    if (rv != CKR_OK) {
        // After a failed creation pObj is null, and deleting a null pointer does nothing.
        delete pObj;
        return rv;
    }
    // Only a finished object that fits the session state gets this far. From here on it is the
    // session's, and this method must not delete it.
    AddSessionObject(pObj);
    *phKey = pObj->GetHandle();
    return CKR_OK;
}
