// Keys brought into a container: a session key wrapped under one of its public keys, an
// RSA key pair as a DER private key enciphered under a wrapped session key, and an SM2 key
// pair in the standard's enveloped key blob. The imported pair is always the exchange pair.
#include <cstring>
#include <new>
#include <vector>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/DerReader.h"
#include "crypto/KeyTLV.h"
#include "crypto/RsaPadding.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "platform/PlatWipe.h"

// Both unwrap paths decrypt into a buffer of this size. The block of a 2048-bit RSA key is 256
// bytes, so it fits exactly.
#define SK_UNWRAP_BUF_LEN 256u
// In bytes. SetSymKey is given only a pointer to the key, so the length has to be tested against
// this minimum before the call.
#define SK_MIN_SESSION_KEY_LEN 16u
// An ECCCIPHERBLOB without its cipher bytes.
#define SK_ECC_CIPHER_BLOB_HEAD 164u

namespace {

// Writes a key file in the given transfer mode.
TSRV WriteKeyFile(IDevice* pIDev, u16 wFid, const u8* pData, u32 nLen, u32 nMode)
{
    // WriteFile takes the file id, offset, length and mode by pointer, so each goes in as a local
    // copy. The offset is 0: the key form is written from the start of the file.
    u16 wFile = wFid, wOff = 0;
    u32 nLength = nLen, nTransfer = nMode;
    return pIDev->WriteFile(&wFile, &wOff, pData, &nLength, &nTransfer);
}

// The exchange pair's bytes of the record after a key-pair import.
void MarkExchangePair(ContainerInfoRecord* pRec, u8 byAlg, bool bNotify)
{
    // To be called only after both key files are written. Only the record in memory changes here;
    // the caller passes it on to _UpdateContainerInfo.
    pRec->byExchAlg = byAlg;
    pRec->byExchUsage = KEY_USAGE_EXCHANGE;
    pRec->byExchKeyFiles = KEY_FILE_PAIR;
    if (bNotify) {
        ContainerKeyBlock& b = pRec->exchKey;
        // A zero first byte empties each text field; the bytes behind it are left as they are.
        b.bySubject[0] = 0;
        b.byId[0] = 0;
        // The exchange pair gets all seven uses, whereas GenAsymKeyPair leaves wrap and unwrap off
        // for the signature pair.
        b.bDerive = b.bWrap = b.bUnwrap = b.bEncrypt = b.bDecrypt = b.bSign = b.bVerify = 1;
    }
}

}  // namespace

// Unwraps the key with the container's own private key, chosen by bSignFlag, and loads it into a
// new CSKeySymmKey. The container type picks the path: ECC decryption yields the key bytes
// themselves, while the RSA result still carries its type-2 padding and has to be parsed. On
// success the caller takes over the object in *ppKey; on a failure after the pointer checks *ppKey
// is null.
u32 CSKeyContainer::ImportSessionKey(u32 ulAlgID, u32 bSignFlag, const u8* pbWrapped, u32 ulWrappedLen,
                                     CSKeySymmKey** ppKey)
{
    static const char* const kFunc = "CSKeyContainer::ImportSessionKey";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (ppKey == nullptr || pbWrapped == nullptr)
        return TSR_INVALID_PARAM;
    *ppKey = nullptr;
    u32 ulType = 0;
    TSRV rv = GetContainerType(&ulType);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ImportSessionKey Failed. usrv = 0x%08x", rv);
        return rv;
    }
    const u16 wFid = GetPriKeyFileID(bSignFlag);
    u8 byPlain[SK_UNWRAP_BUF_LEN];
    // The wiper acts when the scope ends, so the early return in the ECC branch is covered as well
    // as the common exit.
    CScopedWipe wipePlain(byPlain, sizeof(byPlain));
    const u8* pKey = nullptr;
    u32 nKey = 0;
    if (ulType == CONTAINER_TYPE_ECC) {
        // The cipher blob must lie whole within the bytes given.
        const ECCCIPHERBLOB* pCipher = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapped);
        // The minimum of 165 bytes is tested first, so that CipherLen lies inside the input when
        // it is read and the subtraction below cannot wrap. With CipherLen 16 the caller must pass
        // at least 180 bytes, as 180 - 164 = 16.
        if (ulWrappedLen < SK_ECC_CIPHER_BLOB_HEAD + 1 || pCipher->CipherLen == 0 ||
            pCipher->CipherLen > ulWrappedLen - SK_ECC_CIPHER_BLOB_HEAD) {
            TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_INVALID_PARAM);
            return TSR_INVALID_PARAM;
        }
        nKey = sizeof(byPlain);
        rv = pIDev->EccDecrypt(wFid, pCipher, byPlain, &nKey);
        // A reported length above the buffer size becomes an error, since nKey counts the valid
        // bytes of byPlain from here on.
        if (rv == TSR_OK && nKey > sizeof(byPlain))
            rv = TSR_DATA_LEN;
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "EccDecrypt Failed. usrv = 0x%08x", rv);
        pKey = byPlain;
    } else if (ulType == CONTAINER_TYPE_RSA) {
        u32 nIn = ulWrappedLen, nOut = sizeof(byPlain), bRSA = 1;
        rv = pIDev->AsymDecrypt(const_cast<u16*>(&wFid), pbWrapped, &nIn, byPlain, &nOut, &bRSA);
        if (rv == TSR_OK && nOut > sizeof(byPlain))
            rv = TSR_DATA_LEN;
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "AsymDecrypt Failed. usrv = 0x%08x", rv);
        } else {
            // The expected block length follows the key that did the decrypting: 128 bytes when
            // the record names RSA-1024, 256 for any other code.
            const u8 byAlg = bSignFlag != 0 ? m_containerInfo.bySignAlg : m_containerInfo.byExchAlg;
            rv = ParsePkcs1Type2Block(byPlain, nOut, byAlg == CARD_ALG_RSA1024 ? 128u : 256u, &pKey, &nKey);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "Pkcs1V15Decode failed! usrv = 0x%08x", rv);
        }
    } else {
        rv = TSR_KEY_UNUSABLE;
    }
    // Both paths meet here. A result of 8 bytes, for example, ends as TSR_KEY_LEN before a key
    // object is created.
    if (rv == TSR_OK && nKey < SK_MIN_SESSION_KEY_LEN)
        rv = TSR_KEY_LEN;
    CSKeySymmKey* pNew = nullptr;
    if (rv == TSR_OK) {
        pNew = new (std::nothrow) CSKeySymmKey(m_pSKeyDevice);
        if (pNew == nullptr)
            rv = TSR_NO_MEMORY;
    }
    if (rv == TSR_OK) {
        rv = pNew->SetSymKey(&ulAlgID, pKey);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "SetSymKey Failed. usrv = 0x%08x", rv);
            // The object has not been handed out yet, so it is released here and the caller gets
            // null.
            pNew->Release();
            pNew = nullptr;
        }
    }
    *ppKey = pNew;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// The signature private key opens pbWrapped and gives a session key, that key deciphers pbEncKey
// to a DER private key, and its parts are rebuilt as the two files of the exchange pair. An RSA
// signature pair must therefore exist first. The record is marked only after both files are
// written, so a failed write does not announce the new pair.
u32 CSKeyContainer::ImportRSAKeyPair(u32 ulSymAlgID, const u8* pbWrapped, u32 ulWrappedLen, const u8* pbEncKey,
                                     u32 ulEncLen)
{
    static const char* const kFunc = "CSKeyContainer::ImportRSAKeyPair";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const char* szName = reinterpret_cast<const char*>(m_containerInfo.byName);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (pbWrapped == nullptr || pbEncKey == nullptr || ulEncLen == 0)
        return TSR_INVALID_PARAM;
    TSRV rv = ReloadForWrite();
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
    u32 k = 0;
    // k is the modulus length of the signature key, which the padding parser needs. Any other
    // algorithm code, SM2 included, ends the import before the token is asked to decrypt.
    if (m_containerInfo.bySignAlg == CARD_ALG_RSA1024) {
        k = 128;
    } else if (m_containerInfo.bySignAlg == CARD_ALG_RSA2048) {
        k = 256;
    } else {
        TS_LOG(TS_LOG_ERR, "The SignKey's algID is wrong!");
        return TSR_CACHE_RECORD;
    }
    u8 byPlain[SK_UNWRAP_BUF_LEN];
    CScopedWipe wipePlain(byPlain, sizeof(byPlain));
    u32 nIn = ulWrappedLen, nOut = sizeof(byPlain), bRSA = 1;
    u16 wSignPri = GetPriKeyFileID(1);
    rv = pIDev->AsymDecrypt(&wSignPri, pbWrapped, &nIn, byPlain, &nOut, &bRSA);
    if (rv == TSR_OK && nOut > sizeof(byPlain))
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "AsymDecrypt failed! usrv = 0x%08x", rv);
        return rv;
    }
    const u8* pKey = nullptr;
    u32 nKey = 0;
    rv = ParsePkcs1Type2Block(byPlain, nOut, k, &pKey, &nKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Pkcs1V15Decode failed! usrv = 0x%08x", rv);
        return rv;
    }
    if (nKey < SK_MIN_SESSION_KEY_LEN)
        return TSR_KEY_LEN;
    // CSKeyRef holds the object, so the returns below need no Release of their own.
    CSKeyRef<CSKeySymmKey> key(new (std::nothrow) CSKeySymmKey(m_pSKeyDevice));
    if (!key)
        return TSR_NO_MEMORY;
    rv = key->SetSymKey(&ulSymAlgID, pKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SetSymKey failed! usrv = 0x%08x", rv);
        return rv;
    }
    // A DER key has no fixed length that fills whole blocks, so padding type 1 is set, with an IV
    // length of 16. ImportECCPrivateKey leaves both at 0 for its fixed 32 or 64 bytes.
    BLOCKCIPHERPARAM param = {};
    param.IVLen = 16;
    param.PaddingType = 1;
    rv = key->DecryptInit(&param);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "DecryptInit failed! usrv = 0x%08x", rv);
        return rv;
    }
    std::vector<u8> vecDer;
    u32 nDer = 0;
    // The call with a null output asks for the size, and the second one deciphers into a buffer of
    // that size. The parser later gets nDer as the second call left it, not the size of the
    // vector.
    rv = key->Decrypt(pbEncKey, ulEncLen, nullptr, &nDer);
    if (rv == TSR_OK) {
        vecDer.assign(nDer, 0);
        rv = key->Decrypt(pbEncKey, ulEncLen, vecDer.data(), &nDer);
    }
    // The wiper is given an address and a size, so it must come after assign; built earlier it
    // would cover an empty vector. Declared after vecDer, it is destroyed first, while the memory
    // still belongs to the vector. Do not resize vecDer below this line.
    CScopedWipe wipeDer(vecDer.data(), static_cast<u32>(vecDer.size()));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Decrypt failed! usrv = 0x%08x", rv);
        return rv;
    }
    RSAPRIVATEKEYBLOB blob;
    CScopedWipe wipeBlob(&blob, sizeof(blob));
    u32 nBits = 0;
    rv = GetRsaPriKeyFromAsn1(vecDer.data(), nDer, &blob, &nBits);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetRsaPriKeyFromAsn1 failed.");
        return rv;
    }
    if (blob.AlgID != SGD_RSA) {
        TS_LOG(TS_LOG_ERR, "Privatekey's algID error! algID = %d", static_cast<int>(blob.AlgID));
        return TSR_ALG_NOT_SUPPORTED;
    }
    // Must precede the use of L: the copies and the array sizes below hold only for a modulus of
    // 128 or 256 bytes.
    if (blob.BitLen != 1024 && blob.BitLen != 2048) {
        TS_LOG(TS_LOG_ERR, "Privatekey's Module error! BitLen = %d", static_cast<int>(blob.BitLen));
        return TSR_MODULUS_LEN;
    }
    // The key forms take the imported key's own size, not the signature key's.
    const u32 ulKeyAlg = blob.BitLen == 1024 ? ALGID_RSA1024 : ALGID_RSA2048;
    const u32 L = blob.BitLen / 8;
    u8 byPub[STDPUBBLOB_RSA2048_LEN];
    byPub[0] = KEY_TAG_MODULUS;
    byPub[1] = static_cast<u8>(L);
    // The modulus sits at the end of its fixed field, so the copy starts L bytes before the
    // field's end. In a 256-byte field a 1024-bit modulus starts at offset 128.
    std::memcpy(byPub + 2, blob.Modulus + sizeof(blob.Modulus) - L, L);
    byPub[2 + L] = KEY_TAG_PUBLIC_EXPONENT;
    byPub[3 + L] = RSA_PUBLIC_EXPONENT_LEN;
    std::memcpy(byPub + 4 + L, blob.PublicExponent, RSA_PUBLIC_EXPONENT_LEN);
    const u32 nPub = L + 8;
    u8 byPri[STDPRIVBLOB_RSA2048_LEN + 16];
    CScopedWipe wipePri(byPri, sizeof(byPri));
    // Goes in as the capacity of byPri and afterwards gives the number of bytes to write.
    u32 nPri = sizeof(byPri);
    rv = GetTLVDataFromPriKey(ulKeyAlg, &blob, byPri, &nPri);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetTLVDataFromPriKey Failed! usrv = 0x%08x", rv);
        return rv;
    }
    // The public half is sent in plain transfer, the private half below in protected transfer. The
    // argument 0 selects the exchange files, so the signature pair that opened the envelope stays
    // in place.
    rv = WriteKeyFile(pIDev, GetPubKeyFileID(0), byPub, nPub, FILE_TRANSFER_PLAIN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile PublicKey failed! usrv = 0x%08x", rv);
        return rv;
    }
    rv = WriteKeyFile(pIDev, GetPriKeyFileID(0), byPri, nPri, FILE_TRANSFER_PROTECTED);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile PrivateKey failed! usrv = 0x%08x", rv);
        return rv;
    }
    MarkExchangePair(&m_containerInfo, blob.BitLen == 1024 ? CARD_ALG_RSA1024 : CARD_ALG_RSA2048,
                     m_pSKeyApplication != nullptr && m_pSKeyApplication->IsNotify() != 0);
    rv = _UpdateContainerInfo(&m_containerInfo);
    if (rv != TSR_OK) {
        // The precision of 64 bounds how far the log reads szName, which is only a cast of the
        // record's byte field.
        TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %.64s", rv, szName);
        return rv;
    }
    NotifyTokenChange(m_pSKeyApplication);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Puts the plain key behind a tag and a length byte and writes it to the exchange private-key
// file. The exact length test also catches a decryption that gave too few bytes. The record is
// left to the caller.
u32 CSKeyContainer::_ImportEccPriKey(const u8* pbKey, u32 ulLen)
{
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (pbKey == nullptr || ulLen != SM2_COORDINATE_LEN)
        return TSR_INVALID_PARAM;
    u8 byForm[STDPRIVBLOB_SM2_LEN];
    CScopedWipe wipe(byForm, sizeof(byForm));
    byForm[0] = KEY_TAG_SM2_PRIVATE;
    byForm[1] = SM2_COORDINATE_LEN;
    std::memcpy(byForm + 2, pbKey, SM2_COORDINATE_LEN);
    return WriteKeyFile(pIDev, GetPriKeyFileID(0), byForm, sizeof(byForm), FILE_TRANSFER_PROTECTED);
}

// Converts the blob to the token's form before writing, so a key that cannot be converted leaves
// the file untouched.
u32 CSKeyContainer::_ImportEccPublicKey(const ECCPUBLICKEYBLOB* pPubKey)
{
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (pPubKey == nullptr || pPubKey->BitLen != 256) {
        TS_LOG(TS_LOG_ERR, "The PubKey's BitLen is wrong! PubKey.BitLen = %d",
               pPubKey != nullptr ? static_cast<int>(pPubKey->BitLen) : 0);
        return TSR_INVALID_PARAM;
    }
    u8 byForm[SM2_TOKEN_PUBKEY_LEN];
    const TSRV rv = ConvertSKFPubKeyToTLVPubKey(pPubKey, byForm);
    if (rv != TSR_OK)
        return rv;
    return WriteKeyFile(pIDev, GetPubKeyFileID(0), byForm, sizeof(byForm), FILE_TRANSFER_PLAIN);
}

// The signature key unwraps the session key through ImportSessionKey, and that key deciphers the
// private half; the public half lies in the envelope in clear. The private file is written first,
// then the public one, and the record is updated last.
u32 CSKeyContainer::ImportECCPrivateKey(const ENVELOPEDKEYBLOB* pEnvelope)
{
    static const char* const kFunc = "CSKeyContainer::ImportECCPrivateKey";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const char* szName = reinterpret_cast<const char*>(m_containerInfo.byName);
    if (pEnvelope == nullptr)
        return TSR_INVALID_PARAM;
    // Only 256-bit SM2 keys: the sizes below come from these fields.
    if (pEnvelope->ulBits != 256 || pEnvelope->PubKey.BitLen != 256 || pEnvelope->ECCCipherBlob.CipherLen == 0 ||
        pEnvelope->ECCCipherBlob.CipherLen > 32) {
        TS_LOG(TS_LOG_ERR, "Invalid Param. ulBits = %u", static_cast<unsigned>(pEnvelope->ulBits));
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    TSRV rv = ReloadForWrite();
    if (rv != TSR_OK)
        return rv;
    CSKeySymmKey* pRaw = nullptr;
    // The total length is rebuilt from CipherLen: 16 cipher bytes give 16 + 164 = 180, which just
    // meets the bounds test in ImportSessionKey.
    rv = ImportSessionKey(pEnvelope->ulSymmAlgID, 1, reinterpret_cast<const u8*>(&pEnvelope->ECCCipherBlob),
                          pEnvelope->ECCCipherBlob.CipherLen + SK_ECC_CIPHER_BLOB_HEAD, &pRaw);
    // Taken over before rv is tested; after a failure pRaw is null and there is nothing to hold.
    CSKeyRef<CSKeySymmKey> key(pRaw);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ImportSessionKey failed. usrv = 0x%08x", rv);
        return rv;
    }
    BLOCKCIPHERPARAM param = {};
    rv = key->DecryptInit(&param);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "DecryptInit Failed. usrv = 0x%08x", rv);
        return rv;
    }
    const u32 n = 32;
    const u8* pEnc = pEnvelope->cbEncryptedPriKey;
    // The 32-byte key travels in a 64-byte field, and two layouts are accepted. If the first 32
    // bytes are zero, only the last 32 are ciphertext. Otherwise all 64 were enciphered together,
    // and the place of the key is settled after decryption.
    bool bFirstZero = true;
    for (u32 i = 0; i < 32; ++i)
        bFirstZero = bFirstZero && pEnc[i] == 0;
    u8 byPlain[64];
    CScopedWipe wipe(byPlain, sizeof(byPlain));
    u32 nPlain = sizeof(byPlain);
    const u8* pPri = byPlain;
    u32 nPri = n;
    if (bFirstZero) {
        rv = key->Decrypt(pEnc + n, n, byPlain, &nPlain);
        // The length reported by Decrypt is passed on, so _ImportEccPriKey refuses anything but a
        // full key.
        nPri = nPlain;
    } else {
        rv = key->Decrypt(pEnc, 64, byPlain, &nPlain);
        bool bPlainZero = true;
        for (u32 i = 0; i < 32; ++i)
            bPlainZero = bPlainZero && byPlain[i] == 0;
        // Zeros in plain bytes 0 to 31 mean that the key is right-aligned and starts at offset 32;
        // otherwise the first 32 bytes are the key. nPri stays 32 in both cases.
        if (bPlainZero)
            pPri = byPlain + 32;
    }
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Ecc Decrypt failed. usrv = 0x%08x", rv);
        return rv;
    }
    rv = _ImportEccPriKey(pPri, nPri);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "_ImportEccPriKey Failed. usrv = 0x%08x", rv);
        return rv;
    }
    rv = _ImportEccPublicKey(&pEnvelope->PubKey);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "_ImportEccPublicKey Failed. usrv = 0x%08x", rv);
        return rv;
    }
    MarkExchangePair(&m_containerInfo, CARD_ALG_SM2,
                     m_pSKeyApplication != nullptr && m_pSKeyApplication->IsNotify() != 0);
    rv = _UpdateContainerInfo(&m_containerInfo);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %.64s", rv, szName);
        return rv;
    }
    NotifyTokenChange(m_pSKeyApplication);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
