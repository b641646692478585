// Asymmetric operations with a key the caller holds: the key goes to the token in its card
// form as part of the operation (raw RSA with a public or private key, RSA and SM2
// verification, SM2 encryption, signing and decryption). Also the verification with a
// public-key file, which shares the RSA block transfer and the check of its result.
//
// Private keys and plaintext pass through here: every buffer that held them is wiped, and
// no log line shows command or reply data.
#include <cstring>

#include "skf.h"

#include "common/base/ByteOrder.h"
#include "platform/PlatWipe.h"
#include "common/log/Logger.h"
#include "crypto/KeyTLV.h"
#include "crypto/RsaPadding.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

const u32 kPiece = 128;
const u32 kMaxShortData = 255;
// A PKCS#1 type-1 block carries its data after at least 00 01, eight FF bytes and 00.
const u32 kType1Prefix = 3 + PKCS1_MIN_PAD_LEN;

inline TSRV Map6985(TSRV tsrv, TSRV to) { return tsrv == CARD_SW(0x6985) ? to : tsrv; }

bool IsRSAStdPubBLOB(const u8* key, u32 length)
{
    return (length == STDPUBBLOB_RSA1024_LEN || length == STDPUBBLOB_RSA2048_LEN) && IsStdPubBLOB(key, length);
}

// The verdict on the block the public key made of a signature: exactly the type-1 block
// of the data, as long as the signature, or no verification.
TSRV VerifiedBlockResult(const u8* block, u32 blockLen, u32 sigLen, const u8* data, u32 dataLen)
{
    return CheckPkcs1Type1Block(block, blockLen, sigLen, PKCS1_MIN_PAD_LEN, data, dataLen) == Pkcs1Type1::Ok
               ? TSR_OK
               : TSR_VERIFY_FAILED;
}

// The data length an RSA verification can compare for a signature of sigLen bytes.
inline bool IsType1DataLen(u32 dataLen, u32 sigLen)
{
    return dataLen != 0 && sigLen >= kType1Prefix && dataLen <= sigLen - kType1Prefix;
}

}  // namespace

// One RSA block after the key: 128 bytes as P2 00 and an empty closing P2 02, 256 bytes as
// P2 00 and P2 02 with 128 bytes each. resp receives the closing command's reply.
TSRV CDevice::SendRSABlock(u8 cla, u8 ins, u8 p1, const u8* block, u32 length, u8* resp, u32* respLen)
{
    if (length != 128 && length != 256)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(cla, ins, p1, 0x00, block, kPiece, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return KeyCommand(cla, ins, p1, 0x02, block + kPiece, length - kPiece, resp, respLen);
}

// A caller's RSA key sent in pieces (P1 80), then one block run with it; resp receives
// the block's result.
TSRV CDevice::RunBlockWithKey(u8 ins, const u8* key, u32 keyLength, u8 blockP1, const u8* block, u32 length, u8* resp,
                              u32* respLen)
{
    const u32 nRoom = *respLen;
    TSRV tsrv = SendChained(0x80, ins, 0x80, key, keyLength, resp, respLen);
    if (tsrv != TSR_OK)
        return tsrv;
    *respLen = nRoom;
    return SendRSABlock(0x80, ins, blockP1, block, length, resp, respLen);
}

TSRV CDevice::ExtRSAPubKeyOperation(const u8* pubKey, u32 pubKeyLength, const u8* in, u32* inLength, u8* out,
                                    u32 outRoom)
{
    if (pubKey == nullptr || in == nullptr || inLength == nullptr || out == nullptr)
        return TSR_INVALID_PARAM;
    if (!IsRSAStdPubBLOB(pubKey, pubKeyLength))
        return TSR_KEY_BLOB;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = RunBlockWithKey(0xC6, pubKey, pubKeyLength, 0x01, in, *inLength, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    u32 nRoom = outRoom;
    return CopyReply(byReply, nReply, out, &nRoom);
}

TSRV CDevice::ExtRSAPriKeyOperation(const u8* priKey, u32 priKeyLength, const u8* in, u32* inLength, u8* out,
                                    u32 outRoom)
{
    if (priKey == nullptr || in == nullptr || inLength == nullptr || out == nullptr)
        return TSR_INVALID_PARAM;
    if (!IsRSAStdPrivBLOB(priKey, priKeyLength))
        return TSR_KEY_BLOB;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = RunBlockWithKey(0xCA, priKey, priKeyLength, 0x00, in, *inLength, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    u32 nRoom = outRoom;
    return CopyReply(byReply, nReply, out, &nRoom);
}

TSRV CDevice::ExtRSAVerify(const u8* pubKey, u32 pubKeyLength, const u8* sig, u32* sigLength, u8* out, u32* outLength)
{
    if (sigLength == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    if (out == nullptr) {
        *outLength = *sigLength;
        return TSR_OK;
    }
    if (pubKey == nullptr || sig == nullptr)
        return TSR_INVALID_PARAM;
    if (!IsRSAStdPubBLOB(pubKey, pubKeyLength))
        return TSR_KEY_BLOB;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv = RunBlockWithKey(0xC6, pubKey, pubKeyLength, 0x01, sig, *sigLength, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::ExtPubKeyVerify(const u8* pubKey, u32 pubKeyLength, const u8* data, u32* dataLength, const u8* sig,
                              u32* sigLength)
{
    if (pubKey == nullptr || data == nullptr || dataLength == nullptr || sig == nullptr || sigLength == nullptr)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);

    if (*sigLength < 128) {
        // SM2: the key, the digest and the signature in one command; the token's status
        // is the verdict.
        if (*sigLength != 64 || *dataLength != 32 || pubKeyLength != STDPUBBLOB_SM2_LEN)
            return TSR_INVALID_PARAM;
        if (!IsStdPubBLOB(pubKey, pubKeyLength))
            return TSR_KEY_BLOB;
        u8 byData[STDPUBBLOB_SM2_LEN + 32 + 64];
        std::memcpy(byData, pubKey, STDPUBBLOB_SM2_LEN);
        std::memcpy(byData + STDPUBBLOB_SM2_LEN, data, 32);
        std::memcpy(byData + STDPUBBLOB_SM2_LEN + 32, sig, 64);
        return KeyCommand(0x80, 0xE6, 0x80, 0x00, byData, sizeof(byData), byReply, &nReply);
    }

    if (!IsRSAStdPubBLOB(pubKey, pubKeyLength))
        return TSR_KEY_BLOB;
    if (!IsType1DataLen(*dataLength, *sigLength))
        return TSR_INVALID_PARAM;
    TSRV tsrv = RunBlockWithKey(0xC6, pubKey, pubKeyLength, 0x01, sig, *sigLength, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return VerifiedBlockResult(byReply, nReply, *sigLength, data, *dataLength);
}

TSRV CDevice::VerifyByKeyFid(u16* fid, const u8* data, u32* dataLength, const u8* sig, u32* sigLength)
{
    if (fid == nullptr || data == nullptr || dataLength == nullptr || sig == nullptr || sigLength == nullptr)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);

    if (*sigLength >= 128) {
        // RSA: the token applies the file's public key to the signature; the result is
        // compared here, so that success always means the data matched.
        if (*sigLength != 128 && *sigLength != 256)
            return TSR_NOT_SUPPORTED;
        if (!IsType1DataLen(*dataLength, *sigLength))
            return TSR_INVALID_PARAM;
        const u8 byFid[2] = {HiByte(*fid), LoByte(*fid)};
        TSRV tsrv = KeyCommand(0x80, 0xC6, 0x00, 0x00, byFid, 2, byReply, &nReply);
        if (tsrv != TSR_OK)
            return Map6985(tsrv, TSR_KEY_UNUSABLE);
        nReply = sizeof(byReply);
        tsrv = SendRSABlock(0x8C, 0xC6, 0x01, sig, *sigLength, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
        return VerifiedBlockResult(byReply, nReply, *sigLength, data, *dataLength);
    }

    // SM2: the key form of the file, the data and the signature in one command; the
    // token's status is the verdict.
    TSRV tsrv = _SelectFile(fid);
    if (tsrv != TSR_OK)
        return tsrv;
    u8* pFile = nullptr;
    u32 nFileLen = 0;
    tsrv = _ReadWholeFile(&pFile, &nFileLen);
    if (tsrv != TSR_OK)
        return tsrv;
    const u32 nKeyLen = STDPUBBLOB_SM2_LEN;
    if (nFileLen < nKeyLen || !IsStdPubBLOB(pFile, nKeyLen)) {
        TS_LOG(TS_LOG_ERR, "CDevice::VerifyByKeyFid file 0x%04x holds no SM2 key form", *fid);
        tsrv = TSR_KEY_BLOB;
    } else if (static_cast<uint64_t>(nKeyLen) + *dataLength + *sigLength > kMaxShortData) {
        tsrv = TSR_INVALID_PARAM;
    } else {
        u8 byData[kMaxShortData];
        std::memcpy(byData, pFile, nKeyLen);
        std::memcpy(byData + nKeyLen, data, *dataLength);
        std::memcpy(byData + nKeyLen + *dataLength, sig, *sigLength);
        tsrv = KeyCommand(0x80, 0xE6, 0x80, 0x00, byData, nKeyLen + *dataLength + *sigLength, byReply, &nReply);
    }
    FreeBuffer(pFile);
    return tsrv;
}

TSRV CDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* pubKey, const u8* data, u32 dataLength, u8* out, u32* outLength)
{
    if (pubKey == nullptr || data == nullptr || outLength == nullptr || pubKey->BitLen != 256)
        return TSR_INVALID_PARAM;
    // The data go in one short command.
    if (dataLength > kMaxShortData)
        return TSR_INVALID_PARAM;

    u8 byKey[STDPUBBLOB_SM2_LEN];
    byKey[0] = KEY_TAG_SM2_X;
    byKey[1] = SM2_COORDINATE_LEN;
    std::memcpy(byKey + 2, pubKey->XCoordinate + 32, SM2_COORDINATE_LEN);
    byKey[2 + SM2_COORDINATE_LEN] = KEY_TAG_SM2_Y;
    byKey[3 + SM2_COORDINATE_LEN] = SM2_COORDINATE_LEN;
    std::memcpy(byKey + 4 + SM2_COORDINATE_LEN, pubKey->YCoordinate + 32, SM2_COORDINATE_LEN);

    u8 byFirst[DEV_RESP_LEN];
    u32 nFirst = sizeof(byFirst);
    TSRV tsrv = KeyCommand(0x80, 0xEA, 0x00, 0x00, byKey, sizeof(byKey), byFirst, &nFirst);
    if (tsrv != TSR_OK)
        return tsrv;
    u8 bySecond[200];
    u32 nSecond = sizeof(bySecond);
    tsrv = KeyCommand(0x80, 0xEA, 0x00, 0x02, data, dataLength, bySecond, &nSecond);
    if (tsrv != TSR_OK)
        return tsrv;

    const u32 nTotal = nFirst + nSecond;
    if (out == nullptr) {
        *outLength = nTotal;
        return TSR_OK;
    }
    if (*outLength < nTotal)
        return TSR_BUFFER_TOO_SMALL;
    std::memcpy(out, byFirst, nFirst);
    std::memcpy(out + nFirst, bySecond, nSecond);
    *outLength = nTotal;
    return TSR_OK;
}

TSRV CDevice::ExtEccSign(const u8* priKey, u32 priKeyLength, const u8* digest, u32 digestLength, u8* sig)
{
    if (priKey == nullptr || digest == nullptr || sig == nullptr || priKeyLength != 32 || digestLength != 32)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xCA, 0x82, 0x00, nullptr, 0, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;

    u8 byKey[2 + 32];
    CScopedWipe wipeKey(byKey, sizeof(byKey));
    byKey[0] = KEY_TAG_SM2_PRIVATE;
    byKey[1] = 32;
    std::memcpy(byKey + 2, priKey, 32);
    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xCA, 0x82, 0x02, byKey, sizeof(byKey), byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xCA, 0x00, 0x00, digest, 32, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xCA, 0x00, 0x02, nullptr, 0, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    // The caller's room is one signature r || s.
    if (nReply != 64) {
        TS_LOG(TS_LOG_ERR, "CDevice::ExtEccSign signature of %u bytes refused", nReply);
        return TSR_DATA_ERROR;
    }
    std::memcpy(sig, byReply, 64);
    return TSR_OK;
}

TSRV CDevice::ExtECCDecrypt(const u8* priKey, u32 priKeyLength, const u8* c1, u32 c1Length, const u8* c2, u32 c2Length,
                            const u8* c3, u32 c3Length, u8* out, u32* outLength)
{
    if (priKey == nullptr || c1 == nullptr || c2 == nullptr || c3 == nullptr || out == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    if (priKeyLength != 32 || c1Length != 64 || c3Length != 32 || c2Length > 32)
        return TSR_INVALID_PARAM;
    if (*outLength < c2Length)
        return TSR_BUFFER_TOO_SMALL;

    // 'd' 20 key, C1 (x and y) and C3.
    u8 byData[2 + 32 + 64 + 32];
    CScopedWipe wipeData(byData, sizeof(byData));
    byData[0] = KEY_TAG_SM2_PRIVATE;
    byData[1] = 32;
    std::memcpy(byData + 2, priKey, 32);
    std::memcpy(byData + 34, c1, 64);
    std::memcpy(byData + 98, c3, 32);
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xE8, 0x81, 0x00, byData, sizeof(byData), byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xE8, 0x00, 0x02, c2, c2Length, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}
