// Key pairs and public keys in the key files of the current application, the RSA and SM2
// private-key operations with those files, SM2 signing in its two command forms, and the
// RSA key material of the token's exportable key generation. Also the command helpers
// that the key, cipher and digest commands share.
//
// These commands carry keys, key material and plaintext: every buffer that held any of
// them is wiped before it is given up, and no log line shows command or reply data.
#include <cstring>
#include <new>

#include "skf.h"

#include "common/base/ByteOrder.h"
#include "common/log/Logger.h"
#include "crypto/AsymCrypt.h"
#include "crypto/KeyTLV.h"
#include "platform/PlatWipe.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

const u32 kPiece = 128;
const u32 kMaxShortData = 255;

inline TSRV Map6985(TSRV tsrv, TSRV to) { return tsrv == CARD_SW(0x6985) ? to : tsrv; }

inline bool IsRSABlockLen(u32 n) { return n == 128 || n == 256; }

// The key-generation byte of an asymmetric algorithm.
bool KeyGenByte(u32 algId, u8* out)
{
    switch (algId) {
    case ALGID_RSA1024: *out = 0x00; return true;
    case ALGID_RSA2048: *out = 0x01; return true;
    case ALGID_SM2: *out = 0x80; return true;
    default: return false;
    }
}

// Reads the public-key file fid and converts its StdPubBLOB to KeyTLV into out. The file
// is larger than the key; its second byte says how much of it the key takes, and those
// bytes must be exactly one key form.
TSRV ReadPublicKeyFile(CDevice* pDev, u16 fid, u8* out, u32 room, u32* outLength)
{
    TSRV tsrv = pDev->_SelectFile(&fid);
    if (tsrv != TSR_OK)
        return tsrv;
    u8* pFile = nullptr;
    u32 nFileLen = 0;
    tsrv = pDev->_ReadWholeFile(&pFile, &nFileLen);
    if (tsrv != TSR_OK)
        return tsrv;
    const u32 nFormLen = nFileLen >= 2 ? StdPubBLOBLength(pFile[1]) : 0;
    if (nFormLen == 0 || nFormLen > nFileLen) {
        TS_LOG(TS_LOG_ERR, "CDevice public-key file 0x%04x: no key form in %u bytes", fid, nFileLen);
        tsrv = TSR_KEY_BLOB;
    } else {
        tsrv = StdPubBLOBToKeyTLV(pFile, nFormLen, out, room, outLength);
        if (tsrv == TSR_KEY_BLOB)
            TS_LOG(TS_LOG_ERR, "CDevice public-key file 0x%04x: malformed key form", fid);
    }
    pDev->FreeBuffer(pFile);
    return tsrv;
}

// The two forms of the private-key operations with a key file: they differ in their
// instruction bytes and in what 6985 means.
struct FidCipherForm {
    u8 byRsaIns;       // C6 encryption, CA decryption
    u8 byRsaSelectP1;  // P1 of the command that chooses the key
    u8 bySm2Ins;       // EA encryption, E8 decryption
    TSRV rvSm2Single;  // 6985 to the single SM2 command
};

const FidCipherForm kEncryptForm = {0xC6, 0x00, 0xEA, TSR_DATA_ERROR};
const FidCipherForm kDecryptForm = {0xCA, 0x02, 0xE8, TSR_KEY_UNUSABLE};

}  // namespace

TSRV CDevice::FidCipher(bool bDecrypt, const u16* fid, const u8* in, const u32* inLength, u8* out, u32* outLength,
                        const u32* isRSA)
{
    const FidCipherForm& form = bDecrypt ? kDecryptForm : kEncryptForm;
    if (in == nullptr || out == nullptr || inLength == nullptr || *inLength == 0)
        return TSR_INVALID_HANDLE;
    if (fid == nullptr || outLength == nullptr || isRSA == nullptr)
        return TSR_INVALID_PARAM;
    const u8 byFid[2] = {HiByte(*fid), LoByte(*fid)};
    const u32 nInLen = *inLength;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv;

    if (*isRSA != 0) {
        // One block of the modulus length: anything else would be read past its end.
        if (!IsRSABlockLen(nInLen))
            return TSR_INVALID_PARAM;
        tsrv = KeyCommand(0x80, form.byRsaIns, form.byRsaSelectP1, 0x00, byFid, 2, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, TSR_KEY_UNUSABLE);
        nReply = sizeof(byReply);
        tsrv = SendChained(0x80, form.byRsaIns, 0x00, in, nInLen, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, TSR_DATA_ERROR);
    } else if (nInLen % kPiece <= 2 && nInLen + 2 <= kMaxShortData) {
        // Short SM2 data go in one command after the file id.
        u8 byData[kMaxShortData];
        CScopedWipe wipeData(byData, sizeof(byData));
        std::memcpy(byData, byFid, 2);
        std::memcpy(byData + 2, in, nInLen);
        tsrv = KeyCommand(0x80, form.bySm2Ins, 0x00, 0x00, byData, nInLen + 2, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, form.rvSm2Single);
    } else {
        // Longer SM2 data: the file id alone, then pieces with P2 01 and the last with 02.
        tsrv = KeyCommand(0x80, form.bySm2Ins, 0x00, 0x00, byFid, 2, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, TSR_KEY_UNUSABLE);
        for (u32 nPos = 0; nPos < nInLen; nPos += kPiece) {
            const u32 nPieceLen = nInLen - nPos < kPiece ? nInLen - nPos : kPiece;
            const bool bLast = nPos + nPieceLen == nInLen;
            nReply = sizeof(byReply);
            tsrv = KeyCommand(0x80, form.bySm2Ins, 0x00, bLast ? 0x02 : 0x01, in + nPos, nPieceLen, byReply, &nReply);
            if (tsrv != TSR_OK)
                return bLast ? Map6985(tsrv, TSR_DATA_ERROR) : tsrv;
        }
    }
    // The result goes to the caller's room, which *outLength gives.
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::KeyCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 dataLen, u8* resp, u32* respLen)
{
    if (dataLen > kMaxShortData || (data == nullptr && dataLen != 0) || respLen == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5 + kMaxShortData];
    byCmd[0] = cla;
    byCmd[1] = ins;
    byCmd[2] = p1;
    byCmd[3] = p2;
    byCmd[4] = static_cast<u8>(dataLen);
    if (dataLen != 0)
        std::memcpy(byCmd + 5, data, dataLen);
    return SendCommand(byCmd, 5 + dataLen, true, resp, respLen);
}

TSRV CDevice::SendChained(u8 cla, u8 ins, u8 p1, const u8* data, u32 length, u8* resp, u32* respLen)
{
    if (data == nullptr || length == 0 || respLen == nullptr)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    const u32 nWhole = length / kPiece;
    u32 nPos = 0;
    TSRV tsrv;
    if (nWhole == 0) {
        u32 nReply = sizeof(byReply);
        tsrv = KeyCommand(cla, ins, p1, 0x00, data, length, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
        nPos = length;
    }
    for (u32 i = 0; i < nWhole; ++i) {
        u32 nReply = sizeof(byReply);
        tsrv = KeyCommand(cla, ins, p1, i == 0 ? 0x00 : 0x01, data + nPos, kPiece, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
        nPos += kPiece;
    }
    return KeyCommand(cla, ins, p1, 0x02, data + nPos, length - nPos, resp, respLen);
}

TSRV CDevice::GenAsymKeyPair(u32* algId, u16* pubFid, u16* priFid, u8** pubKey, u32* pubKeyLength)
{
    if (algId == nullptr || pubFid == nullptr || priFid == nullptr || pubKey == nullptr || pubKeyLength == nullptr)
        return TSR_INVALID_PARAM;
    u8 byGen = 0;
    if (!KeyGenByte(*algId, &byGen))
        return TSR_INVALID_PARAM;
    *pubKey = nullptr;

    const u8 byData[5] = {byGen, HiByte(*priFid), LoByte(*priFid), HiByte(*pubFid), LoByte(*pubFid)};
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xCE, 0x01, 0x00, byData, sizeof(byData), byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;

    // The key goes to a buffer of its own size: the file it came from may be shorter
    // than the longer host form.
    u8* pKey = new (std::nothrow) u8[KEYTLV_PUB_MAX_LEN];
    if (pKey == nullptr)
        return TSR_NO_MEMORY;
    u32 nKeyLen = 0;
    tsrv = ReadPublicKeyFile(this, *pubFid, pKey, KEYTLV_PUB_MAX_LEN, &nKeyLen);
    if (tsrv != TSR_OK) {
        FreeBuffer(pKey);
        return tsrv;
    }
    *pubKey = pKey;
    *pubKeyLength = nKeyLen;
    return TSR_OK;
}

TSRV CDevice::ExportPublicKey(u16* fid, u8* out, u32* outLength)
{
    if (fid == nullptr || out == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    // The caller's room holds the longest host form.
    return ReadPublicKeyFile(this, *fid, out, KEYTLV_PUB_MAX_LEN, outLength);
}

TSRV CDevice::SendAsymKeyCommand(u32* isPublic, u32* algId, u16* fid, const u8* data, u32* length)
{
    if (isPublic == nullptr || algId == nullptr || fid == nullptr || data == nullptr || length == nullptr ||
        *length == 0)
        return TSR_INVALID_PARAM;
    if (*algId != ALGID_RSA1024 && *algId != ALGID_RSA2048 && *algId != ALGID_SM2)
        return TSR_INVALID_PARAM;
    // The file id and the data share one short command.
    if (*length > kMaxShortData - 2)
        return TSR_INVALID_PARAM;
    u8 byIns, byP1;
    if (*algId == ALGID_SM2) {
        byIns = *isPublic != 0 ? 0xEA : 0xE8;
        byP1 = *isPublic != 0 ? 0x00 : 0x81;
    } else {
        byIns = *isPublic != 0 ? 0xC6 : 0xCA;
        byP1 = *isPublic != 0 ? 0x80 : 0x81;
    }
    u8 byData[kMaxShortData];
    CScopedWipe wipe(byData, sizeof(byData));
    byData[0] = HiByte(*fid);
    byData[1] = LoByte(*fid);
    std::memcpy(byData + 2, data, *length);
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    return KeyCommand(0x80, byIns, byP1, 0x00, byData, *length + 2, byReply, &nReply);
}

TSRV CDevice::RSAPriKeyOperation(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength)
{
    if (fid == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    // One block of the modulus length.
    if (in != nullptr && (inLength == nullptr || !IsRSABlockLen(*inLength)))
        return TSR_INVALID_PARAM;
    const u8 byFid[2] = {HiByte(*fid), LoByte(*fid)};
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xCA, 0x02, 0x00, byFid, 2, byReply, &nReply);
    if (tsrv != TSR_OK)
        return Map6985(tsrv, TSR_KEY_UNUSABLE);
    nReply = sizeof(byReply);
    if (in != nullptr)
        tsrv = SendChained(0x80, 0xCA, 0x00, in, *inLength, byReply, &nReply);
    else
        tsrv = KeyCommand(0x80, 0xCA, 0x03, 0x00, nullptr, 0, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::PubKeyEncryptByFid(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA)
{
    return FidCipher(false, fid, in, inLength, out, outLength, isRSA);
}

TSRV CDevice::AsymDecrypt(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA)
{
    return FidCipher(true, fid, in, inLength, out, outLength, isRSA);
}

TSRV CDevice::EccDecrypt(u16 fid, const ECCCIPHERBLOB* cipher, u8* out, u32* outLength)
{
    if (cipher == nullptr || out == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    const u32 nCipherLen = cipher->CipherLen;
    if (nCipherLen >= 33)
        return TSR_INVALID_PARAM;

    // The file id, the 32-byte coordinates of C1 (the last 32 bytes of each field) and
    // the hash; then the cipher bytes.
    u8 byData[2 + 3 * SM2_COORDINATE_LEN];
    byData[0] = HiByte(fid);
    byData[1] = LoByte(fid);
    std::memcpy(byData + 2, cipher->XCoordinate + 32, SM2_COORDINATE_LEN);
    std::memcpy(byData + 2 + SM2_COORDINATE_LEN, cipher->YCoordinate + 32, SM2_COORDINATE_LEN);
    std::memcpy(byData + 2 + 2 * SM2_COORDINATE_LEN, cipher->HASH, SM2_COORDINATE_LEN);
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xE8, 0x00, 0x00, byData, sizeof(byData), byReply, &nReply);
    if (tsrv != TSR_OK)
        return Map6985(tsrv, TSR_KEY_UNUSABLE);
    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xE8, 0x00, 0x02, cipher->Cipher, nCipherLen, byReply, &nReply);
    if (tsrv != TSR_OK)
        return Map6985(tsrv, TSR_DATA_ERROR);
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::EccSignData(u16 fid, const u8* digest, u32* digestLength, u8* sig)
{
    if (digest == nullptr || sig == nullptr || digestLength == nullptr || *digestLength != 32)
        return TSR_INVALID_PARAM;
    const u32 kSigLen = 2 * SM2_COORDINATE_LEN;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv;

    if (m_ulEccSignForm != 2) {
        // The one-command form: the file id and the digest.
        u8 byData[2 + 32];
        byData[0] = HiByte(fid);
        byData[1] = LoByte(fid);
        std::memcpy(byData + 2, digest, 32);
        tsrv = KeyCommand(0x00, 0xCB, 0x01, 0x00, byData, sizeof(byData), byReply, &nReply);
        if (tsrv != CARD_SW(0x6D00)) {
            m_ulEccSignForm = 1;
            if (tsrv != TSR_OK)
                return tsrv;
        } else {
            // The token does not know it: the three-command form from now on.
            m_ulEccSignForm = 2;
        }
    }
    if (m_ulEccSignForm == 2) {
        const u8 byFid[2] = {HiByte(fid), LoByte(fid)};
        nReply = sizeof(byReply);
        tsrv = KeyCommand(0x80, 0xCA, 0x02, 0x00, byFid, 2, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, TSR_KEY_UNUSABLE);
        nReply = sizeof(byReply);
        tsrv = KeyCommand(0x80, 0xCA, 0x00, 0x00, nullptr, 0, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
        nReply = sizeof(byReply);
        tsrv = KeyCommand(0x80, 0xCA, 0x00, 0x02, digest, 32, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    // The caller's room is one signature r || s.
    if (nReply != kSigLen) {
        TS_LOG(TS_LOG_ERR, "CDevice::EccSignData signature of %u bytes refused", nReply);
        return TSR_DATA_ERROR;
    }
    std::memcpy(sig, byReply, kSigLen);
    return TSR_OK;
}

TSRV CDevice::GenExtRSAKey(u32 bits, u8* out, u32* outLength)
{
    if (outLength == nullptr || (bits != 1024 && bits != 2048))
        return TSR_INVALID_PARAM;
    const u32 nTotal = bits == 1024 ? GENEXTRSAKEY_RSA1024_LEN : GENEXTRSAKEY_RSA2048_LEN;
    if (out == nullptr) {
        *outLength = nTotal;
        return TSR_OK;
    }
    // The size is fixed, so a short room is refused before the token makes a key.
    if (*outLength < nTotal)
        return TSR_BUFFER_TOO_SMALL;

    const u32 nFull = bits / 8;
    const u32 nHalf = bits / 16;
    static const u8 kTags[8] = {KEY_TAG_MODULUS,     KEY_TAG_PRIVATE_EXPONENT, KEY_TAG_PRIME1,
                                KEY_TAG_PRIME2,      KEY_TAG_PRIME1_EXPONENT,  KEY_TAG_PRIME2_EXPONENT,
                                KEY_TAG_COEFFICIENT, KEY_TAG_PUBLIC_EXPONENT};
    const u32 nValueLen[8] = {nFull, nFull, nHalf, nHalf, nHalf, nHalf, nHalf, RSA_PUBLIC_EXPONENT_LEN};
    u32 nItemPos[8];
    u8 byKey[GENEXTRSAKEY_RSA2048_LEN];
    CScopedWipe wipeKey(byKey, sizeof(byKey));
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    const u8 bySize = bits == 1024 ? 0x00 : 0x01;
    bool bNoD = false;
    u32 nPos = 0;

    for (u32 i = 0; i < 8; ++i) {
        nItemPos[i] = nPos;
        u32 nReply = sizeof(byReply);
        TSRV tsrv = KeyCommand(0x80, 0xCE, 0x00, static_cast<u8>(i), &bySize, 1, byReply, &nReply);
        if (tsrv == CARD_SW(0x6A86) && i == 1) {
            // The token keeps the private exponent to itself: a zero item now, computed
            // from the primes at the end.
            byKey[nPos] = KEY_TAG_PRIVATE_EXPONENT;
            byKey[nPos + 1] = static_cast<u8>(nFull & 0xFF);
            std::memset(byKey + nPos + 2, 0, nFull);
            nPos += 2 + nFull;
            bNoD = true;
            continue;
        }
        if (tsrv != TSR_OK)
            return tsrv;
        // Each answer is exactly the item of its place, as long as its field.
        const u32 nItemLen = nReply >= 2 ? (byReply[1] == 0 ? 256u : byReply[1]) : 0;
        if (nReply != 2 + nValueLen[i] || byReply[0] != kTags[i] || nItemLen != nValueLen[i]) {
            TS_LOG(TS_LOG_ERR, "CDevice::GenExtRSAKey component %u: malformed answer of %u bytes", i, nReply);
            return TSR_KEY_BLOB;
        }
        std::memcpy(byKey + nPos, byReply, nReply);
        nPos += nReply;
    }

    if (bNoD) {
        TSRV tsrv = BuildRSAPrivateExponent(byKey + nItemPos[1] + 2, byKey + nItemPos[2] + 2, byKey + nItemPos[3] + 2,
                                            byKey + nItemPos[7] + 2, static_cast<int32_t>(bits));
        if (tsrv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CDevice::GenExtRSAKey private exponent not computed. tsrv = 0x%08x", tsrv);
            return tsrv;
        }
    }
    std::memcpy(out, byKey, nTotal);
    *outLength = nTotal;
    return TSR_OK;
}
