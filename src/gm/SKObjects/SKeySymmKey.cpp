// The session-key object: the standard's algorithm ids and cipher parameters turned into
// the token cipher's, the forwarders, and a new key handed back wrapped under a caller's
// RSA public key.
#include "gm/SKObjects/SKeySymmKey.h"

#include <cstring>
#include <new>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/AsymCrypt.h"
#include "crypto/Random.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/HardSymmBase.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKLinks.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatWipe.h"

// SM1, SSF33 and SM4, the ciphers ConvertSKFAlgToSTDAlg can yield, all take 128-bit keys, so one
// length serves every accepted id. An algorithm with another key size would need the length chosen
// per id.
#define SK_SESSION_KEY_LEN 16u

// Returns from the function that uses it, so it belongs in functions that return a u32 result
// code, ahead of anything that would need releasing.
#define SK_NEED_CIPHER()                                \
    do {                                                \
        if (m_pISymmBase == nullptr) {                  \
            TS_LOG(TS_LOG_ERR, "m_pISymmBase is NULL"); \
            return TSR_KEY_OPERATION_NOT_INITIALIZED;   \
        }                                               \
    } while (false)

// Reports no failure: without a device or memory no cipher is set, and the caller learns of it
// from the first operation, through SK_NEED_CIPHER.
void CSKeySymmKey::BindCipher()
{
    if (m_pSKeyDevice == nullptr)
        return;
    CHardSymmBase* p = new (std::nothrow) CHardSymmBase();
    if (p == nullptr)
        return;
    p->SetIDeviceAndSessionKeyCache(m_pSKeyDevice->GetIDevice(), SKOpenCache(CACHE_KIND_SESSIONKEY));
    m_pISymmBase = p;
}

// The member is cleared before the cipher is torn down, so a second call does nothing, and later
// operations get TSR_KEY_OPERATION_NOT_INITIALIZED.
void CSKeySymmKey::DropCipher()
{
    if (m_pISymmBase == nullptr)
        return;
    CHardSymmBase* p = m_pISymmBase;
    m_pISymmBase = nullptr;
    // The key leaves the token while the cache lock is held and before the slot's entry is
    // cleared, so no other process can take a slot whose key is still loaded.
    if (p->IsSymmKeyReady() != 0)
        (void)p->DestroyKey();
    // Reached whether or not DestroyKey succeeded; its result is dropped because the object gives
    // up the cipher in either case.
    p->Release();
}

// Matches whole ids, not bit masks: SGD_SMS4_OFB gives ALGID_SM4 with SYMM_MODE_OFB, while OFB for
// the other two ciphers is refused. The outputs are written only when the result is true.
bool CSKeySymmKey::ConvertSKFAlgToSTDAlg(u32 ulAlgID, u32* pulInternal, u32* pulMode)
{
    switch (ulAlgID) {
    case SGD_SM1_ECB:
        *pulInternal = ALGID_SM1;
        *pulMode = SYMM_MODE_ECB;
        return true;
    case SGD_SM1_CBC:
        *pulInternal = ALGID_SM1;
        *pulMode = SYMM_MODE_CBC;
        return true;
    case SGD_SSF33_ECB:
        *pulInternal = ALGID_SSF33;
        *pulMode = SYMM_MODE_ECB;
        return true;
    case SGD_SSF33_CBC:
        *pulInternal = ALGID_SSF33;
        *pulMode = SYMM_MODE_CBC;
        return true;
    case SGD_SMS4_ECB:
        *pulInternal = ALGID_SM4;
        *pulMode = SYMM_MODE_ECB;
        return true;
    case SGD_SMS4_CBC:
        *pulInternal = ALGID_SM4;
        *pulMode = SYMM_MODE_CBC;
        return true;
    case SGD_SMS4_OFB:
        *pulInternal = ALGID_SM4;
        *pulMode = SYMM_MODE_OFB;
        return true;
    default: return false;
    }
}

// pbKey carries no length, so the caller must supply SK_SESSION_KEY_LEN bytes. The mode fixed here
// is the one later used by EncryptInit and DecryptInit, whose parameter block has no field for it.
u32 CSKeySymmKey::SetSymKey(const u32* pulAlgID, const u8* pbKey)
{
    static const char* const kFunc = "CSKeySymmKey::SetSymKey";
    SK_NEED_CIPHER();
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    u32 ulInternal = 0, ulMode = 0;
    TSRV rv = TSR_OK;
    // A null id is reported as an unsupported algorithm, not as an invalid parameter; the null
    // test must stay first because the conversion dereferences the pointer.
    if (pulAlgID == nullptr || !ConvertSKFAlgToSTDAlg(*pulAlgID, &ulInternal, &ulMode)) {
        rv = TSR_ALG_NOT_SUPPORTED;
        TS_LOG(TS_LOG_ERR, "ConvertSKFAlgToSTDAlg Failed. usrv = 0x%08x", rv);
    } else if (pbKey == nullptr) {
        rv = TSR_INVALID_PARAM;
    } else {
        rv = m_pISymmBase->SetMode(ulMode);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ISymmBase SetMode Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        // Runs only once the mode was accepted. If it fails, the mode already set is not put back.
        rv = m_pISymmBase->SetKey(ulInternal, pbKey);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ISymmBase SetKey Failed. usrv = 0x%08x", rv);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// Common body of both init calls: IV, then padding, then the init itself, with the first failure
// skipping the rest. The direction matters only for the last step and the log texts.
u32 CSKeySymmKey::StartCipher(const BLOCKCIPHERPARAM* pParam, bool bEncrypt)
{
    const char* const kFunc = bEncrypt ? "CSKeySymmKey::EncryptInit" : "CSKeySymmKey::DecryptInit";
    SK_NEED_CIPHER();
    // A bound cipher is not enough; a key must have been installed by SetSymKey or RSAGenSymmKey
    // before a cipher run can start.
    if (m_pISymmBase->IsSymmKeyReady() == 0) {
        TS_LOG(TS_LOG_ERR, "ISymmBase IsSymmKeyReady Failed.");
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    TSRV rv = TSR_OK;
    // IVLen comes from the caller and sets how much of the fixed IV array is read, so it is
    // bounded before SetIV sees it. A length of 0 is valid and skips SetIV, as ECB needs no IV.
    if (pParam == nullptr || pParam->IVLen > MAX_IV_LEN) {
        rv = TSR_INVALID_PARAM;
    } else if (pParam->IVLen != 0) {
        rv = m_pISymmBase->SetIV(pParam->IV, pParam->IVLen);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ISymmBase SetIV Failed. usrv = 0x%08x", rv);
    }
    // Only 0 and 1 are accepted. Testing rv first also keeps a null pParam from being dereferenced
    // here and below.
    if (rv == TSR_OK && pParam->PaddingType > 1) {
        rv = TSR_INVALID_PARAM;
        TS_LOG(TS_LOG_ERR, "ConvertPaddingType Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        rv = m_pISymmBase->SetPaddingType(pParam->PaddingType);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ISymmBase SetPaddingType Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        rv = bEncrypt ? m_pISymmBase->EncryptInit() : m_pISymmBase->DecryptInit();
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR,
                   bEncrypt ? "ISymmBase EncryptInit Failed. usrv = 0x%08x"
                            : "ISymmBase DecryptInit Failed. usrv = 0x%08x",
                   rv);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

u32 CSKeySymmKey::EncryptInit(const BLOCKCIPHERPARAM* pParam) { return StartCipher(pParam, true); }
u32 CSKeySymmKey::DecryptInit(const BLOCKCIPHERPARAM* pParam) { return StartCipher(pParam, false); }

u32 CSKeySymmKey::EncryptUpdate(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->EncryptUpdate(pbIn, ulInLen, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "pISymmBase EncryptUpdate Fialed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeySymmKey::EncryptFinal(u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->EncryptFinal(pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ISymmBase EncryptFinal Failed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeySymmKey::Encrypt(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->Encrypt(pbIn, ulInLen, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ISymmBase Encrypt Failed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeySymmKey::DecryptUpdate(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->DecryptUpdate(pbIn, ulInLen, pbOut, pulOutLen, 1);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ISymmBase DecryptUpdate Failed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeySymmKey::DecryptFinal(u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->DecryptFinal(pbOut, pulOutLen, 1);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ISymmBase DecryptFinal Failed. usrv = 0x%08x", rv);
    return rv;
}

u32 CSKeySymmKey::Decrypt(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen)
{
    SK_NEED_CIPHER();
    const TSRV rv = m_pISymmBase->Decrypt(pbIn, ulInLen, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ISymmBase Decrypt Failed. usrv = 0x%08x", rv);
    return rv;
}

// Neither buffer has a length, so each must cover one block of the cipher, 16 bytes for SM4.
u32 CSKeySymmKey::EncryptBlock(const u8* pbIn, u8* pbOut)
{
    SK_NEED_CIPHER();
    return m_pISymmBase->EncryptBlockECB(pbIn, pbOut);
}

// The lengths are passed on unchecked. With 16-byte blocks, a head of 5 bytes and an input of 27
// make 32 bytes, which is two blocks.
u32 CSKeySymmKey::ChainBlocks(u8* pbChain, const u8* pbHead, u32 ulHeadLen, const u8* pbIn, u32 ulLen)
{
    SK_NEED_CIPHER();
    return m_pISymmBase->ChainCBC(pbChain, pbHead, ulHeadLen, pbIn, ulLen);
}

// Avoids SK_NEED_CIPHER because its error code would be read as a length.
u32 CSKeySymmKey::GetBlockLen() const
{
    return m_pISymmBase != nullptr && m_pISymmBase->IsSymmKeyReady() != 0 ? m_pISymmBase->GetBlockLen() : 0;
}

u32 CSKeySymmKey::GetKeyValue(u8* pbOut, u32* pulLen)
{
    SK_NEED_CIPHER();
    return m_pISymmBase->GetKey(pbOut, pulLen);
}

// Works without the token or any object state. The pointers are not checked, so the caller must
// pass valid ones, as RSAGenSymmKey does.
u32 CSKeySymmKey::WrapKeyRSA(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbKey, u32 ulKeyLen, u8* pbOut, u32* pulK)
{
    u32 k = 0, ulRsaAlg = 0;
    if (pPubKey->BitLen == 1024) {
        k = 128;
        ulRsaAlg = ALGID_RSA1024;
    } else if (pPubKey->BitLen == 2048) {
        k = 256;
        ulRsaAlg = ALGID_RSA2048;
    } else {
        return TSR_INVALID_PARAM;
    }
    // The 11 bytes are the leading 00 02, the 00 separator and at least 8 of padding, so a key may
    // have up to 117 bytes for k = 128 and 245 for k = 256. The check also keeps the unsigned
    // subtractions below from wrapping.
    if (ulKeyLen == 0 || ulKeyLen > k - 11)
        return TSR_INVALID_PARAM;
    // Holds the key in clear, hence the scoped wipe that covers every return from here on. It is
    // sized for the larger modulus; a 1024-bit key uses the first 128 bytes.
    u8 byBlock[256];
    CScopedWipe wipeBlock(byBlock, sizeof(byBlock));
    u8 byTLV[KEYTLV_PUB_MAX_LEN];
    u32 nTLV = sizeof(byTLV);
    TSRV rv = GetTLVDataFromPubKey(ulRsaAlg, pPubKey, byTLV, &nTLV);
    if (rv == TSR_OK) {
        // 00 02, k - m - 3 non-zero padding bytes, 00, the key.
        byBlock[0] = 0x00;
        byBlock[1] = 0x02;
        // The padding must contain no zero, since the receiver takes the first 00 after it as the
        // separator. For k = 128 and a 16-byte key, 109 padding bytes fill offsets 2 to 110, the
        // 00 sits at 111 and the key at 112 to 127.
        rv = CryptoRandomNonZeroBytes(byBlock + 2, k - 3 - ulKeyLen);
        byBlock[k - 1 - ulKeyLen] = 0x00;
        std::memcpy(byBlock + k - ulKeyLen, pbKey, ulKeyLen);
    }
    ISoftAsymCrypt* pRsa = nullptr;
    // Any failure to create the cipher, whatever its own code, is returned as TSR_NO_MEMORY.
    if (rv == TSR_OK && (CreateIAsymCrypt(&ulRsaAlg, &pRsa) != TSR_OK || pRsa == nullptr)) {
        rv = TSR_NO_MEMORY;
        TS_LOG(TS_LOG_ERR, "CreateIAsymCrypt Failed! usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        rv = pRsa->ImportKey(byTLV, &nTLV);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ImportKey Failed! usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        rv = pRsa->Encrypt(byBlock, &k, pbOut);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "Encrypt Failed! usrv = 0x%08x", rv);
    }
    // Reached on success and failure alike, so a failed import or encryption does not leak the
    // cipher.
    if (pRsa != nullptr)
        pRsa->Release();
    if (rv == TSR_OK)
        *pulK = k;
    return rv;
}

// Draws a key, wraps it, installs it, and only then writes to the caller, so a failure at any step
// leaves pbOut and *pulOutLen as they were.
u32 CSKeySymmKey::RSAGenSymmKey(const u32* pulAlgID, const RSAPUBLICKEYBLOB* pPubKey, u8* pbOut, u32* pulOutLen)
{
    static const char* const kFunc = "CSKeySymmKey::RSAGenSymmKey";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pulAlgID == nullptr || pPubKey == nullptr || pulOutLen == nullptr)
        return TSR_INVALID_PARAM;
    if (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048)
        return TSR_INVALID_PARAM;
    const u32 k = pPubKey->BitLen / 8;
    u32 ulInternal = 0, ulMode = 0;
    // Converted here only to refuse an unknown id before the token is asked for random bytes;
    // SetSymKey repeats the conversion for its own use.
    if (!ConvertSKFAlgToSTDAlg(*pulAlgID, &ulInternal, &ulMode)) {
        TS_LOG(TS_LOG_ERR, "GetSymmAlgLen Failed! usrv = 0x%08x", TSR_ALG_NOT_SUPPORTED);
        return TSR_ALG_NOT_SUPPORTED;
    }
    // A buffer shorter than the wrapped block is refused before a key is made.
    if (pbOut != nullptr && *pulOutLen < k) {
        TS_LOG(TS_LOG_ERR, "The buffer is too small!");
        return TSR_BUFFER_TOO_SMALL;
    }
    u8 byKey[SK_SESSION_KEY_LEN];
    // Collects the wrapped key until installation has succeeded. It needs no wipe, as it only ever
    // receives ciphertext.
    u8 byWrapped[256];
    CScopedWipe wipeKey(byKey, sizeof(byKey));
    // The key bytes come from the token's random generator.
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    u8 bLen = static_cast<u8>(sizeof(byKey));
    // Without a device the result is TSR_INVALID_HANDLE, and the steps below are skipped.
    TSRV rv = pIDev != nullptr ? pIDev->GetChallenge(byKey, &bLen) : TSR_INVALID_HANDLE;
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "GetChallenge failed. usrv = 0x%08x", rv);
    u32 ulK = 0;
    if (rv == TSR_OK)
        rv = WrapKeyRSA(pPubKey, byKey, sizeof(byKey), byWrapped, &ulK);
    // Installing comes after wrapping, so a public key that cannot be used leaves the cipher's
    // present key in place.
    if (rv == TSR_OK) {
        rv = SetSymKey(pulAlgID, byKey);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "SetSymKey Failed. usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        // A null pbOut yields only the length, 128 or 256, though the key has been made and
        // installed by then.
        if (pbOut != nullptr)
            std::memcpy(pbOut, byWrapped, ulK);
        *pulOutLen = ulK;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}
