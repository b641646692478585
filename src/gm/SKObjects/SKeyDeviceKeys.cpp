// Device-level operations with keys the caller passes in a blob: the token does the
// arithmetic through one command with the key in its own form; RSA verification removes
// the type-1 block on the host.
#include <cstring>
#include <new>
#include <vector>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/KeyTLV.h"
#include "crypto/RsaPadding.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatWipe.h"

#define SK_ENTER(f) TS_LOG(TS_LOG_DBG, "  Enter %s", f)
#define SK_EXIT(f, rv) TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", f, static_cast<u32>(rv))

namespace {

// Internal id of a raw RSA operation by bit length.
u32 RawRsaAlg(u32 ulBits) { return ulBits == 2048 ? ALGID_RSA2048 : ALGID_RSA1024; }

// Checks the arguments of a raw RSA operation with an n-byte modulus; a null output
// buffer asks for the length only. Returns true when the call is finished (*pRv holds
// its result) and false when the operation goes on.
bool RawRsaPrologue(const char* kFunc, u32 ulBits, const u8* pbIn, u32 ulInLen, const u8* pbOut, u32* pulOutLen,
                    u32* pN, TSRV* pRv)
{
    // The modulus length in bytes is also the exact length of input and output: 2048 bits give
    // 256. The callers have already checked pulOutLen and the bit length.
    const u32 n = ulBits / 8;
    *pN = n;
    // The length query is answered before the input is looked at, so a caller may ask with pbIn
    // null.
    if (pbOut == nullptr) {
        *pulOutLen = n;
        SK_EXIT(kFunc, 0);
        *pRv = TSR_OK;
        return true;
    }
    if (*pulOutLen < n) {
        TS_LOG(TS_LOG_ERR, "The BufferLen is too small!");
        *pRv = TSR_BUFFER_TOO_SMALL;
        return true;
    }
    // No padding is added or removed in a raw operation, so the input must fill the modulus
    // exactly; a shorter value has to be padded by the caller.
    if (pbIn == nullptr || ulInLen != n) {
        *pRv = TSR_INVALID_PARAM;
        return true;
    }
    return false;
}

}  // namespace

// Asks the token twice: once without a buffer for the length, then with a buffer of that size for
// the key. The reply is parsed into the caller's blob only when both calls succeed and the lengths
// agree with the buffer.
u32 CSKeyDevice::GenExtRSAKey(u32 ulBits, RSAPRIVATEKEYBLOB* pBlob)
{
    static const char* const kFunc = "CSKeyDevice::GenExtRSAKey";
    SK_ENTER(kFunc);
    if (ulBits != 1024 && ulBits != 2048) {
        TS_LOG(TS_LOG_ERR, "Paramter ulBitsLen invalid! ulBitsLen = %d", static_cast<int>(ulBits));
        SK_EXIT(kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    if (m_pIDevice == nullptr || pBlob == nullptr)
        return m_pIDevice == nullptr ? TSR_INVALID_HANDLE : TSR_INVALID_PARAM;
    u32 nLen = 0;
    TSRV rv = m_pIDevice->GenExtRSAKey(ulBits, nullptr, &nLen);
    std::vector<u8> vecBuf;
    if (rv == TSR_OK) {
        // The length comes from outside this process, so it is bounded before it decides an
        // allocation; zero would leave nothing to parse.
        if (nLen == 0 || nLen > GENEXTRSAKEY_RSA2048_LEN)
            rv = TSR_DATA_LEN;
        else
            vecBuf.assign(nLen, 0);
    }
    if (rv == TSR_OK)
        rv = m_pIDevice->GenExtRSAKey(ulBits, vecBuf.data(), &nLen);
    // The second call reports a length of its own, and the parser is given that one. It must not
    // exceed what was allocated, or parsing would run past the buffer.
    if (rv == TSR_OK && nLen > vecBuf.size())
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GenExtRSAKey Failed. usrv = 0x%08x", rv);
    } else {
        rv = GetRSAPriKeyFromTVLData(RawRsaAlg(ulBits), vecBuf.data(), nLen, pBlob);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GetRSAPriKeyFromTVLData Failed. usrv = 0x%08x", rv);
    }
    // The buffer held a private key, so it is cleared on the failure paths of the token calls and
    // the parser as well as on success. It was sized once and never grew, so no earlier allocation
    // keeps a copy.
    SecureZero(vecBuf.data(), vecBuf.size());
    SK_EXIT(kFunc, rv);
    return rv;
}

// The token applies the public key to the signature and returns the recovered block; the host then
// checks its padding and compares the content with pbData. The data is compared as given and is
// not hashed here, so the caller passes exactly what was padded when signing.
u32 CSKeyDevice::RSAVerify(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbData, u32 ulDataLen, const u8* pbSig,
                           u32 ulSigLen)
{
    static const char* const kFunc = "CSKeyDevice::RSAVerify";
    SK_ENTER(kFunc);
    if (pPubKey == nullptr || pbData == nullptr || pbSig == nullptr || m_pIDevice == nullptr ||
        (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048)) {
        SK_EXIT(kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    const u32 n = pPubKey->BitLen / 8;
    u8 byKey[STDPUBBLOB_RSA2048_LEN];
    u32 nKey = sizeof(byKey);
    TSRV rv = _GetTLVDataFromPubKey(RawRsaAlg(pPubKey->BitLen), pPubKey, byKey, &nKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "_GetTLVDataFromPubKey Failed! usrv = 0x%08x", rv);
        SK_EXIT(kFunc, rv);
        return rv;
    }
    u8 byBlock[256];
    u32 nSig = ulSigLen, nBlock = n;
    rv = m_pIDevice->ExtRSAVerify(byKey, nKey, pbSig, &nSig, byBlock, &nBlock);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "VerfiySign Failed! usrv = 0x%08x", rv);
        SK_EXIT(kFunc, rv);
        return rv;
    }
    // A type-1 block is 00 01, FF bytes, 00, then the data: with a 128-byte modulus and 20 bytes
    // of data, 128 - 3 - 20 = 105 bytes of FF. A reported length above n is passed as n + 1, which
    // stays different from n and so cannot pass for a full block.
    switch (CheckPkcs1Type1Block(byBlock, nBlock > n ? n + 1 : nBlock, n, PKCS1_MIN_PAD_LEN, pbData, ulDataLen)) {
    case Pkcs1Type1::Ok: rv = TSR_OK; break;
    case Pkcs1Type1::WrongLength: rv = TSR_INVALID_PARAM; break;
    case Pkcs1Type1::Malformed: rv = TSR_DATA_ERROR; break;
    // Mismatch shares its branch with default, so a result not listed here is reported as a failed
    // verification and never as success.
    case Pkcs1Type1::Mismatch:
    default: rv = TSR_VERIFY_FAILED; break;
    }
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbIn, u32 ulInLen, u8* pbOut,
                                       u32* pulOutLen)
{
    static const char* const kFunc = "CSKeyDevice::ExtRSAPubKeyOperation";
    SK_ENTER(kFunc);
    if (pPubKey == nullptr || pulOutLen == nullptr || m_pIDevice == nullptr || pPubKey->BitLen == 0 ||
        pPubKey->BitLen > 2048)
        return TSR_INVALID_PARAM;
    u32 n = 0;
    TSRV rvPre = TSR_OK;
    // True means the call is already answered, either as a length query or as an argument error,
    // and no key is converted or sent.
    if (RawRsaPrologue(kFunc, pPubKey->BitLen, pbIn, ulInLen, pbOut, pulOutLen, &n, &rvPre))
        return rvPre;
    u8 byKey[STDPUBBLOB_RSA2048_LEN];
    u32 nKey = sizeof(byKey);
    TSRV rv = _GetTLVDataFromPubKey(RawRsaAlg(pPubKey->BitLen), pPubKey, byKey, &nKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetTLVDataFromPubKey Failed! usrv = 0x%08x", rv);
    } else {
        u32 nIn = ulInLen;
        // The room in pbOut goes in by value, so the token call cannot report a length through it;
        // *pulOutLen is set to n afterwards, and only on success. After a failure it still holds
        // the caller's value.
        rv = m_pIDevice->ExtRSAPubKeyOperation(byKey, nKey, pbIn, &nIn, pbOut, *pulOutLen);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ExtRSAPubKeyOperation Failed! usrv = 0x%08x", rv);
        else
            *pulOutLen = n;
    }
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pPriKey, const u8* pbIn, u32 ulInLen, u8* pbOut,
                                       u32* pulOutLen)
{
    static const char* const kFunc = "CSKeyDevice::ExtRSAPriKeyOperation";
    SK_ENTER(kFunc);
    if (pPriKey == nullptr || pulOutLen == nullptr || m_pIDevice == nullptr || pPriKey->BitLen == 0 ||
        pPriKey->BitLen > 2048)
        return TSR_INVALID_PARAM;
    u32 n = 0;
    TSRV rvPre = TSR_OK;
    if (RawRsaPrologue(kFunc, pPriKey->BitLen, pbIn, ulInLen, pbOut, pulOutLen, &n, &rvPre))
        return rvPre;
    u8 byKey[STDPRIVBLOB_RSA2048_LEN];
    // Declared before the key is converted, so the encoded private key is wiped on every way out
    // from here.
    CScopedWipe wipe(byKey, sizeof(byKey));
    u32 nKey = 0;
    // Unlike the public-key path, the conversion is first run without a buffer to learn the
    // length. A key whose encoding would not fit byKey is refused before a byte is written.
    TSRV rv = GetTLVDataFromPriKey(RawRsaAlg(pPriKey->BitLen), pPriKey, nullptr, &nKey);
    if (rv != TSR_OK || nKey > sizeof(byKey)) {
        rv = rv != TSR_OK ? rv : TSR_INVALID_PARAM;
        TS_LOG(TS_LOG_ERR, "GetRSATLVDataFromPubKey Failed! usrv = 0x%08x", rv);
    } else {
        rv = GetTLVDataFromPriKey(RawRsaAlg(pPriKey->BitLen), pPriKey, byKey, &nKey);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GetTLVDataFromPubKey Failed! usrv = 0x%08x", rv);
    }
    // Reached with an error from either conversion step as well; only a complete key goes to the
    // token.
    if (rv == TSR_OK) {
        u32 nIn = ulInLen;
        rv = m_pIDevice->ExtRSAPriKeyOperation(byKey, nKey, pbIn, &nIn, pbOut, *pulOutLen);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ExtRSAPubKeyOperation Failed! usrv = 0x%08x", rv);
        else
            *pulOutLen = n;
    }
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbData, u32 ulDataLen,
                           const ECCSIGNATUREBLOB* pSig)
{
    static const char* const kFunc = "CSKeyDevice::ECCVerify";
    SK_ENTER(kFunc);
    if (pPubKey == nullptr || pbData == nullptr || pSig == nullptr || m_pIDevice == nullptr) {
        TS_LOG(TS_LOG_ERR, "pECCPubKeyBlob == NULL || pbData == NULL || pSignature == NULL");
        return TSR_INVALID_PARAM;
    }
    // Only a 256-bit key and a 32-byte value are accepted. The value goes to the token unchanged,
    // so any hashing is the caller's work.
    if (pPubKey->BitLen != 256 || ulDataLen != 32) {
        TS_LOG(TS_LOG_ERR, "parameter error. pECCPubKeyBlob->BitLen = %d ulDataLen = %d",
               static_cast<int>(pPubKey->BitLen), static_cast<int>(ulDataLen));
        return TSR_INVALID_PARAM;
    }
    u8 byKey[SM2_TOKEN_PUBKEY_LEN];
    TSRV rv = ConvertSKFPubKeyToTLVPubKey(pPubKey, byKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ConvertSKFPubKeyToTLVPubKey Failed. usrv = 0x%08x", rv);
    } else {
        // The blob keeps r and s right-aligned in 64-byte fields, so a 256-bit number occupies
        // bytes 32 to 63. The token takes the two halves joined, r in bytes 0 to 31 and s in 32 to
        // 63.
        u8 bySig[64];
        std::memcpy(bySig, pSig->r + 32, 32);
        std::memcpy(bySig + 32, pSig->s + 32, 32);
        u32 nData = ulDataLen, nSig = sizeof(bySig);
        rv = m_pIDevice->ExtPubKeyVerify(byKey, sizeof(byKey), pbData, &nData, bySig, &nSig);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "VerfiySign Failed. usrv = 0x%08x", rv);
    }
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbPlain, u32 ulPlainLen,
                               ECCCIPHERBLOB* pCipher)
{
    static const char* const kFunc = "CSKeyDevice::ExtECCEncrypt";
    SK_ENTER(kFunc);
    if (pPubKey == nullptr || pbPlain == nullptr || pCipher == nullptr || m_pIDevice == nullptr ||
        pPubKey->BitLen != 256 || ulPlainLen > 32) {
        TS_LOG(TS_LOG_ERR, "ExtECCEncrypt:Parameter error. pECCPubKeyBlob->BitLen = %d ulPlainTextLen = %d",
               pPubKey != nullptr ? static_cast<int>(pPubKey->BitLen) : 0, static_cast<int>(ulPlainLen));
        return TSR_INVALID_PARAM;
    }
    u8 byOut[200];
    u32 nOut = sizeof(byOut);
    TSRV rv = m_pIDevice->ExtECCEncrypt(pPubKey, pbPlain, ulPlainLen, byOut, &nOut);
    // The reported length is checked against the buffer before the conversion reads that many
    // bytes from it.
    if (rv == TSR_OK && nOut > sizeof(byOut))
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "m_pIDevice->ExtECCEncrypt Failed. ulPlainTextLen = %d. usrv = 0x%08x",
               static_cast<int>(ulPlainLen), rv);
    } else {
        // The token's output is in its own form and is rearranged into the caller's blob here; the
        // plaintext length goes along with it. pCipher is not touched by this method when the
        // token call fails.
        rv = ECCCipherBlobI2O(pCipher, byOut, nOut, ulPlainLen);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "ECCCipherBlobI2O Failed. usrv = 0x%08x", rv);
    }
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher, u8* pbOut,
                               u32* pulOutLen)
{
    static const char* const kFunc = "CSKeyDevice::ExtECCDecrypt";
    SK_ENTER(kFunc);
    if (pPriKey == nullptr || pCipher == nullptr || pulOutLen == nullptr || m_pIDevice == nullptr)
        return TSR_INVALID_PARAM;
    if (pPriKey->BitLen != 256) {
        TS_LOG(TS_LOG_ERR, "Invalid Parameter. pECCPriKeyBlob->BitLen=%d", static_cast<int>(pPriKey->BitLen));
        return TSR_INVALID_PARAM;
    }
    // SM2 ciphertext carries its text part at the length of the plaintext, so CipherLen alone
    // answers a length query without a command. Values up to 32 pass, matching the limit in
    // ExtECCEncrypt.
    const u32 nC = pCipher->CipherLen;
    if (nC >= 33) {
        TS_LOG(TS_LOG_ERR, "Invalid Parameter. pCipherText->CipherLen=%d", static_cast<int>(nC));
        return TSR_INVALID_PARAM;
    }
    if (pbOut == nullptr) {
        *pulOutLen = nC;
        SK_EXIT(kFunc, 0);
        return TSR_OK;
    }
    if (*pulOutLen < nC) {
        TS_LOG(TS_LOG_ERR, "Buffer too small. *pulPlainTextLen=%d", static_cast<int>(*pulOutLen));
        return TSR_BUFFER_TOO_SMALL;
    }
    // The ciphertext's curve point as x followed by y, each taken from the low 32 bytes of its
    // 64-byte field.
    u8 byC1[64];
    std::memcpy(byC1, pCipher->XCoordinate + 32, 32);
    std::memcpy(byC1 + 32, pCipher->YCoordinate + 32, 32);
    // The private key is likewise the last 32 bytes of its field. pulOutLen is handed on directly,
    // so the room in pbOut goes in and the length after the call is whatever the token call leaves
    // there.
    const TSRV rv = m_pIDevice->ExtECCDecrypt(pPriKey->PrivateKey + 32, 32, byC1, sizeof(byC1), pCipher->Cipher, nC,
                                              pCipher->HASH, 32, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ExtECCDecrypt Failed. usrv = 0x%08x", rv);
    SK_EXIT(kFunc, rv);
    return rv;
}

u32 CSKeyDevice::ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const u8* pbData, u32 ulDataLen, ECCSIGNATUREBLOB* pSig)
{
    static const char* const kFunc = "CSKeyDevice::ExtECCSign";
    SK_ENTER(kFunc);
    if (pPriKey == nullptr || pbData == nullptr || pSig == nullptr || m_pIDevice == nullptr || pPriKey->BitLen != 256 ||
        ulDataLen != 32)
        return TSR_INVALID_PARAM;
    u8 bySig[64];
    TSRV rv = m_pIDevice->ExtEccSign(pPriKey->PrivateKey + 32, 32, pbData, 32, bySig);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ExtEccSign Failed. usrv = 0x%08x", rv);
    } else {
        // The token returns r and s joined in 64 bytes. Each half is placed at the end of its
        // field, where ECCVerify reads it at offset 32; copying to the start would make the
        // signature fail there.
        rv = RightAlignCopy(pSig->r, sizeof(pSig->r), bySig, 32);
        if (rv == TSR_OK)
            rv = RightAlignCopy(pSig->s, sizeof(pSig->s), bySig + 32, 32);
    }
    SK_EXIT(kFunc, rv);
    return rv;
}
