// The container's own key pairs: the key file ids, generation of the signature pair, the
// public keys as the standard's blobs, RSA signing with the type-1 block built on the
// host, SM2 signing and SM2 decryption with the container's private keys.
#include <cstring>

#include "common/base/TSResult.h"
#include "common/log/Logger.h"
#include "crypto/AlgId.h"
#include "crypto/KeyTLV.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatWipe.h"

// Room for a public key read from the token and, in RSASignData, for the signature. Lengths
// reported by the device are compared with it before the bytes are used.
#define SK_PUBKEY_BUF_LEN 1024u
// One size serves both RSA lengths, so a caller's buffer of 268 bytes takes a 1024-bit or a
// 2048-bit key.
#define SK_RSA_BLOB_LEN 268u
#define SK_ECC_BLOB_LEN 132u

// Tells the algorithm from the key bytes alone, without the container record, so that callers can
// hold one against the other. *pulAlg is written only on success. Empty input fails both length
// tests and gives TSR_KEY_UNUSABLE.
TSRV CSKeyContainer::PubKeyFormAlg(const u8* p, u32 n, u32* pulAlg)
{
    if (n >= KEYTLV_HEADER_LEN && p[0] == KEY_TAG_MODULUS) {
        // The length is big-endian: bytes 00 80 give 128 and 01 00 give 256. Another modulus size
        // gets an error code of its own, apart from bytes that are no key at all.
        const u32 nMod = static_cast<u32>(p[1]) << 8 | p[2];
        if (nMod != 128 && nMod != 256)
            return TSR_ALG_NOT_SUPPORTED;
        // Refuses a modulus that is cut short. What follows the modulus is not measured here.
        if (n < KEYTLV_HEADER_LEN + nMod)
            return TSR_KEY_UNUSABLE;
        *pulAlg = nMod == 128 ? ALGID_RSA1024 : ALGID_RSA2048;
        return TSR_OK;
    }
    // The length test stands first because bytes up to p[37] are read. X takes three header bytes
    // and 32 value bytes, so the tag of Y is at 3 + 32 = 35.
    if (n >= KEYTLV_SM2_PUB_LEN && p[0] == KEY_TAG_SM2_X && p[1] == 0 && p[2] == SM2_COORDINATE_LEN &&
        p[35] == KEY_TAG_SM2_Y && p[36] == 0 && p[37] == SM2_COORDINATE_LEN) {
        *pulAlg = ALGID_SM2;
        return TSR_OK;
    }
    return TSR_KEY_UNUSABLE;
}

namespace {

// Sets the whole usage block in one go, so no flag of an earlier pair survives.
void SetKeyBlockFlags(ContainerKeyBlock* pBlock, u8 bDerive, u8 bWrap, u8 bUnwrap, u8 bEnc, u8 bDec, u8 bSign,
                      u8 bVerify)
{
    pBlock->bySubject[0] = 0;
    pBlock->byId[0] = 0;
    pBlock->bDerive = bDerive;
    pBlock->bWrap = bWrap;
    pBlock->bUnwrap = bUnwrap;
    pBlock->bEncrypt = bEnc;
    pBlock->bDecrypt = bDec;
    pBlock->bSign = bSign;
    pBlock->bVerify = bVerify;
}

}  // namespace

u16 CSKeyContainer::GetPriKeyFileID(u32 bSignFlag) const
{
    // Ids advance by 2 for each container, so index 3 adds 6 to the base id. Any nonzero bSignFlag
    // selects the signature file.
    return static_cast<u16>((bSignFlag != 0 ? FID_PRIKEY_SIGN : FID_PRIKEY_EXCH) + 2 * m_bContainerIndex);
}

u16 CSKeyContainer::GetPubKeyFileID(u32 bSignFlag) const
{
    // The step must stay equal to that of GetPriKeyFileID, so that one index and one flag lead to
    // both halves of a pair.
    return static_cast<u16>((bSignFlag != 0 ? FID_PUBKEY_SIGN : FID_PUBKEY_EXCH) + 2 * m_bContainerIndex);
}

// Has the token generate the signature pair and returns the public half as a blob. After the
// device call there is no early return: each later step runs only while rv is TSR_OK, and the
// common exit frees the device's buffer. A return added in between would leak it. The record is
// updated only once the returned key has been checked and converted.
u32 CSKeyContainer::GenAsymKeyPair(const u32* pulAlgID, void* pBlob)
{
    static const char* const kFunc = "CSKeyContainer::GenAsymKeyPair";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const char* szName = reinterpret_cast<const char*>(m_containerInfo.byName);
    u8 byCode = 0, byType = 0;
    u32 nBlob = 0;
    // A null pointer is switched as 0 and ends in the default branch, so the later reads of
    // *pulAlgID need no test of their own.
    switch (pulAlgID != nullptr ? *pulAlgID : 0) {
    case ALGID_RSA1024:
        byCode = CARD_ALG_RSA1024;
        byType = CONTAINER_TYPE_RSA;
        nBlob = SK_RSA_BLOB_LEN;
        break;
    case ALGID_RSA2048:
        byCode = CARD_ALG_RSA2048;
        byType = CONTAINER_TYPE_RSA;
        nBlob = SK_RSA_BLOB_LEN;
        break;
    case ALGID_SM2:
        byCode = CARD_ALG_SM2;
        byType = CONTAINER_TYPE_ECC;
        nBlob = SK_ECC_BLOB_LEN;
        break;
    default:
        TS_LOG(TS_LOG_ERR, "AlgID not support! Container : %.64s", szName);
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, TSR_ALG_NOT_SUPPORTED);
        return TSR_ALG_NOT_SUPPORTED;
    }
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr || pBlob == nullptr)
        return pIDev == nullptr ? TSR_INVALID_HANDLE : TSR_INVALID_PARAM;
    TSRV rv = ReloadForWrite();
    // The earlier type is not examined: the new pair sets it. Only an exchange pair of the
    // other family refuses, because it would be left under a type that no longer fits it.
    if (rv == TSR_OK) {
        // An algorithm code of 0 means there is no exchange pair, and nothing can conflict. With
        // an RSA exchange pair and a request for SM2, the comparison is false != true, and the
        // request is refused before the token generates anything.
        const bool bExchOther = m_containerInfo.byExchAlg != 0 &&
                                ((m_containerInfo.byExchAlg == CARD_ALG_SM2) != (byType == CONTAINER_TYPE_ECC));
        if (bExchOther) {
            TS_LOG(TS_LOG_ERR, "Container type Dosen't match! Container : %.64s", szName);
            rv = TSR_CONTAINER_TYPE;
        }
    }
    u8* pKey = nullptr;
    u32 nKey = 0;
    if (rv == TSR_OK) {
        u32 ulAlg = *pulAlgID;
        u16 wPub = GetPubKeyFileID(1), wPri = GetPriKeyFileID(1);
        rv = pIDev->GenAsymKeyPair(&ulAlg, &wPub, &wPri, &pKey, &nKey);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GenAsymKeyPair failed! usrv = 0x%08x, Container : %.64s", rv, szName);
    }
    if (rv == TSR_OK) {
        u32 ulGot = 0;
        rv = PubKeyFormAlg(pKey, nKey, &ulGot);
        // nBlob was chosen from the algorithm asked for, so a key of another kind must not reach
        // the conversion: its blob could have a different size.
        if (rv == TSR_OK && ulGot != *pulAlgID)
            rv = TSR_KEY_UNUSABLE;
        if (rv == TSR_OK) {
            // Cleared only after the key has passed the check, so a refused key leaves the
            // caller's blob as it was.
            std::memset(pBlob, 0, nBlob);
            rv = _GetPubKeyFromTVLData(pulAlgID, pKey, nKey, pBlob);
        }
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "_GetPubKeyFromTVLData failed! usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        m_containerInfo.bType = byType;
        m_containerInfo.bySignAlg = byCode;
        m_containerInfo.bySignUsage = KEY_USAGE_SIGNATURE;
        m_containerInfo.bySignKeyFiles = KEY_FILE_PAIR;
        // In the order of the parameters: derive on, wrap and unwrap off, then encrypt, decrypt,
        // sign and verify on.
        if (m_pSKeyApplication != nullptr && m_pSKeyApplication->IsNotify() != 0)
            SetKeyBlockFlags(&m_containerInfo.signKey, 1, 0, 0, 1, 1, 1, 1);
        rv = _UpdateContainerInfo(&m_containerInfo);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %.64s", rv, szName);
    }
    if (rv == TSR_OK)
        NotifyTokenChange(m_pSKeyApplication);
    // The buffer came from the device and goes back through FreeBuffer. pKey is still null if the
    // device was not asked.
    if (pKey != nullptr)
        pIDev->FreeBuffer(pKey);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// With a null pBlob only the size is returned, but the key is still read and checked, so a size
// query fails too when there is no usable key. *pulLen is the capacity on entry and the blob size
// on success; after an error it keeps the caller's value.
u32 CSKeyContainer::ExportPublicKey(u32 bSignFlag, void* pBlob, u32* pulLen)
{
    static const char* const kFunc = "CSKeyContainer::ExportPublicKey";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const char* szName = reinterpret_cast<const char*>(m_containerInfo.byName);
    TS_LOG(TS_LOG_INF, "ExportPublicKey-bSignFlag:%d", static_cast<int>(bSignFlag));
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr || pulLen == nullptr)
        return pIDev == nullptr ? TSR_INVALID_HANDLE : TSR_INVALID_PARAM;
    if (m_containerInfo.bType != CONTAINER_TYPE_RSA && m_containerInfo.bType != CONTAINER_TYPE_ECC) {
        TS_LOG(TS_LOG_ERR, "Container type invalid! Container : %.64s", szName);
        return TSR_KEY_UNUSABLE;
    }
    u8 byKey[SK_PUBKEY_BUF_LEN] = {};
    u32 nKey = sizeof(byKey);
    u16 wFid = GetPubKeyFileID(bSignFlag);
    TSRV rv = pIDev->ExportPublicKey(&wFid, byKey, &nKey);
    if (rv == TSR_OK && nKey > sizeof(byKey))
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ExportPublicKey failed! usrv = 0x%08x, PubKeyID : 0x%4x", rv, wFid);
        return rv;
    }
    u32 ulAlg = 0;
    rv = PubKeyFormAlg(byKey, nKey, &ulAlg);
    // The form of the key and the record must agree. An SM2 key in an RSA container gives true !=
    // false and is refused.
    if (rv == TSR_OK && (ulAlg == ALGID_SM2) != (m_containerInfo.bType == CONTAINER_TYPE_ECC))
        rv = TSR_KEY_UNUSABLE;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "The Key is not exist! Container : %.64s, The PubKeyID is 0x%04x", szName, wFid);
        return rv;
    }
    const u32 nBlob = ulAlg == ALGID_SM2 ? SK_ECC_BLOB_LEN : SK_RSA_BLOB_LEN;
    if (pBlob == nullptr) {
        *pulLen = nBlob;
    } else if (*pulLen < nBlob) {
        TS_LOG(TS_LOG_ERR, "The buffer is too small!");
        rv = TSR_BUFFER_TOO_SMALL;
    } else {
        std::memset(pBlob, 0, nBlob);
        rv = _GetPubKeyFromTVLData(&ulAlg, byKey, nKey, pBlob);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GetPubKeyFromSourceData failed! usrv = 0x%08x", rv);
        else
            *pulLen = nBlob;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// Pads on the host and lets the token do only the private-key operation. pbData enters the block
// unchanged: nothing is hashed and no DigestInfo is added, so the caller must supply the complete
// content. The public key is read first because its modulus, not the record, fixes the block
// length.
u32 CSKeyContainer::RSASignData(const u8* pbData, const u32* pulLen, u8* pbSig, u32* pulSigLen)
{
    static const char* const kFunc = "CSKeyContainer::RSASignData";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    const char* szName = reinterpret_cast<const char*>(m_containerInfo.byName);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr || pbData == nullptr || pulLen == nullptr || pulSigLen == nullptr)
        return pIDev == nullptr ? TSR_INVALID_HANDLE : TSR_INVALID_PARAM;
    if (m_containerInfo.bType == CONTAINER_TYPE_NONE) {
        TS_LOG(TS_LOG_ERR, "The key is not found! Container : %.64s", szName);
        return TSR_KEY_UNUSABLE;
    }
    // Only an RSA container signs here, with a key whose modulus gives the block length.
    if (m_containerInfo.bType != CONTAINER_TYPE_RSA) {
        TS_LOG(TS_LOG_ERR, "Container type Dosen't match PubKey! Container : %.64s", szName);
        return TSR_CONTAINER_TYPE;
    }
    u8 byKey[SK_PUBKEY_BUF_LEN] = {};
    u32 nKey = sizeof(byKey);
    u16 wPub = GetPubKeyFileID(1);
    TSRV rv = pIDev->ExportPublicKey(&wPub, byKey, &nKey);
    if (rv == TSR_OK && nKey > sizeof(byKey))
        rv = TSR_DATA_LEN;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Container:%.64s ExportPublicKey failed! usrv = 0x%08x, PubKeyID : 0x%4x", szName, rv, wPub);
        return rv;
    }
    u32 ulAlg = 0;
    rv = PubKeyFormAlg(byKey, nKey, &ulAlg);
    if (rv == TSR_OK && ulAlg == ALGID_SM2)
        rv = TSR_CONTAINER_TYPE;
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Container type Dosen't match PubKey! Container : %.64s", szName);
        return rv;
    }
    // Only the two RSA sizes can arrive here, SM2 having been refused above. They allow at most
    // 117 bytes of data for k = 128 and 245 for k = 256.
    const u32 k = ulAlg == ALGID_RSA1024 ? 128u : 256u;
    const u32 L = *pulLen;
    // Written so that no length wraps: the block holds 00 01, eight FF at least, 00, data.
    if (L > k - 11) {
        TS_LOG(TS_LOG_ERR, "The InputDataLen is invalid! Container : %.64s", szName);
        return TSR_INVALID_PARAM;
    }
    u8 byBlock[256];
    byBlock[0] = 0x00;
    byBlock[1] = 0x01;
    // With k = 128 and L = 35 there are 90 bytes of FF at offsets 2 to 91, the zero at 92 and the
    // data at 93 to 127. At the limit of L = 117 the run of FF shrinks to 8 bytes.
    std::memset(byBlock + 2, 0xFF, k - L - 3);
    byBlock[k - L - 1] = 0x00;
    std::memcpy(byBlock + k - L, pbData, L);
    u8 byOut[SK_PUBKEY_BUF_LEN];
    // The input length is k, not the size of the array: for a 1024-bit key only the first 128
    // bytes of byBlock are set.
    u32 nIn = k, nOut = sizeof(byOut);
    u16 wPri = GetPriKeyFileID(1);
    rv = pIDev->RSAPriKeyOperation(&wPri, byBlock, &nIn, byOut, &nOut);
    // Cleared before rv is examined, so success and failure are both covered.
    SecureZeroObject(byBlock);
    if (rv == TSR_OK && nOut > sizeof(byOut))
        rv = TSR_DATA_LEN;
    // The signature is already made at this point, even for a size query with a null pbSig, so the
    // length reported is that of an actual result. A buffer that is too small leaves *pulSigLen
    // unchanged.
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Container: %.64s RSASignData failed! usrv = 0x%08x", szName, rv);
    } else if (pbSig == nullptr) {
        *pulSigLen = nOut;
    } else if (*pulSigLen < nOut) {
        TS_LOG(TS_LOG_ERR, "The buffer is too small!");
        rv = TSR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(pbSig, byOut, nOut);
        *pulSigLen = nOut;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// The digest is signed as given, so hashing the message is up to the caller. *pSig is written only
// on success.
u32 CSKeyContainer::EccSignData(const u8* pbDigest, const u32* pulLen, ECCSIGNATUREBLOB* pSig)
{
    static const char* const kFunc = "CSKeyContainer::EccSignData";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    // An SM2 signature is over a 32-byte digest.
    if (pbDigest == nullptr || pulLen == nullptr || pSig == nullptr || *pulLen != 32)
        return TSR_INVALID_PARAM;
    if (m_containerInfo.bType != CONTAINER_TYPE_ECC) {
        TS_LOG(TS_LOG_ERR, "ContainerType Not Match. m_containerInfo.bType = %d",
               static_cast<int>(m_containerInfo.bType));
        return TSR_CONTAINER_TYPE;
    }
    u8 bySig[64];
    u32 nLen = *pulLen;
    TSRV rv = pIDev->EccSignData(GetPriKeyFileID(1), pbDigest, &nLen, bySig);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "EccSignData Failed. usrv = 0x%08x", rv);
    } else {
        // The device returns r and s as 32 bytes each, one after the other. In the blob each value
        // is right-aligned, so it goes to offset 32 with zero bytes in front.
        std::memset(pSig, 0, sizeof(*pSig));
        std::memcpy(pSig->r + 32, bySig, 32);
        std::memcpy(pSig->s + 32, bySig + 32, 32);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// bSignFlag selects both the record's file flag and the key file, and the two must stay matched.
// pbOut and pulOutLen go to the device call as the caller gave them.
u32 CSKeyContainer::ECCDecrypt(const ECCCIPHERBLOB* pCipher, u8* pbOut, u32* pulOutLen, u32 bSignFlag)
{
    static const char* const kFunc = "CSKeyContainer::ECCDecrypt";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    IDevice* pIDev = LiveIDevice();
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    if (pCipher == nullptr || pCipher->CipherLen > 32) {
        TS_LOG(TS_LOG_ERR, "pbEncData too Long. Len = 0x%08x",
               pCipher != nullptr ? static_cast<unsigned>(pCipher->CipherLen) : 0u);
        return TSR_INVALID_PARAM;
    }
    if (pulOutLen == nullptr) {
        TS_LOG(TS_LOG_ERR, "pulPlainTextLen == NULL");
        return TSR_INVALID_PARAM;
    }
    const u8 byFiles = bSignFlag != 0 ? m_containerInfo.bySignKeyFiles : m_containerInfo.byExchKeyFiles;
    // A pair counts as present only when the record says that both files exist. A missing pair
    // gets its own error code before the device is asked.
    if (byFiles != KEY_FILE_PAIR) {
        TS_LOG(TS_LOG_ERR, "Encrpty Pirvate Not Exist.");
        return TSR_NO_KEYPAIR;
    }
    const TSRV rv = pIDev->EccDecrypt(GetPriKeyFileID(bSignFlag), pCipher, pbOut, pulOutLen);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "EccDecrypt Failed. usrv = 0x%08x", rv);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}
