// Session keys in the token's slots (import under the transfer key or a key file,
// generation wrapped under a caller's public key, destruction) and the token ciphers that
// use them: init, updates in 128-byte pieces and the last update, and the one-command
// form that serves the host's key stream.
//
// Session keys and plaintext pass through here: every buffer that held them is wiped, and
// no log line shows command or reply data.
#include <cstring>
#include <new>

#include "common/base/ByteOrder.h"
#include "common/log/Logger.h"
#include "crypto/KeyTLV.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

const u32 kPiece = 128;
const u32 kMaxShortData = 255;
const u32 kMaxIVLen = 32;
// The one-command cipher takes 16 to 192 bytes, a whole number of 16-byte blocks.
const u32 kKeyIdCryptMin = 16;
const u32 kKeyIdCryptMax = 192;

// The algorithm byte and the key length of a session-key algorithm.
struct SessionKeyAlg {
    u32 ulAlgId;
    u8 byAlg;
    u32 ulKeyLen;
};

const SessionKeyAlg kSessionKeyAlgs[] = {
    {ALGID_DES, 0x00, 8},  {ALGID_3DES_112, 0x01, 16}, {ALGID_3DES, 0x02, 24},    {ALGID_SM1, 0x05, 16},
    {ALGID_SM4, 0x06, 16}, {ALGID_SSF33, 0x03, 16},    {ALGID_SYM_10C, 0x04, 16},
};

const SessionKeyAlg* SessionKeyAlgByte(u32 algId)
{
    for (const SessionKeyAlg& a : kSessionKeyAlgs) {
        if (a.ulAlgId == algId)
            return &a;
    }
    return nullptr;
}

// The key id at the start of a reply.
TSRV ReplyKeyId(const u8* reply, u32 length, u16* keyId)
{
    if (length < 2) {
        TS_LOG(TS_LOG_ERR, "CDevice session key: answer of %u bytes without a key id", length);
        return TSR_DATA_ERROR;
    }
    *keyId = static_cast<u16>(reply[0] * 256 + reply[1]);
    return TSR_OK;
}

// Data lengths of the update commands: whole 8-byte blocks.
inline bool IsUpdateLen(const u8* in, const u32* length)
{
    return in != nullptr && length != nullptr && *length != 0 && *length % 8 == 0;
}

}  // namespace

TSRV CDevice::ImportSessionKey(u16* wrapFid, u32* algId, const u8* key, u32* keyLength, u16* keyId)
{
    if (wrapFid == nullptr || algId == nullptr || key == nullptr || keyLength == nullptr || *keyLength == 0 ||
        keyId == nullptr)
        return TSR_INVALID_PARAM;
    const SessionKeyAlg* pAlg = SessionKeyAlgByte(*algId);
    if (pAlg == nullptr)
        return TSR_INVALID_PARAM;
    if (*keyLength != pAlg->ulKeyLen)
        return TSR_KEY_LEN;
    const u32 nKeyLen = *keyLength;

    u8 byData[kMaxShortData];
    CScopedWipe wipeData(byData, sizeof(byData));
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv;

    if (*wrapFid == 0) {
        // The key with its length in front, padded with 80 and zeros to whole 8-byte
        // blocks, enciphered under the transfer key (two-key triple DES, ECB).
        u8 byPlain[32];
        CScopedWipe wipePlain(byPlain, sizeof(byPlain));
        u32 nPlainLen = 0;
        byPlain[nPlainLen++] = static_cast<u8>(nKeyLen);
        std::memcpy(byPlain + nPlainLen, key, nKeyLen);
        nPlainLen += nKeyLen;
        if (nPlainLen % 8 != 0) {
            byPlain[nPlainLen++] = 0x80;
            while (nPlainLen % 8 != 0)
                byPlain[nPlainLen++] = 0x00;
        }
        u8 byTransferKey[SM_KEY_LEN];
        CScopedWipe wipeKey(byTransferKey, sizeof(byTransferKey));
        tsrv = TransferKey(byTransferKey);
        if (tsrv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CDevice::ImportSessionKey transfer key not derived. tsrv = 0x%08x", tsrv);
            return tsrv;
        }
        const u32 nAlg = ALGID_3DES;
        const u32 nTransferKeyLen = SM_KEY_LEN;
        byData[0] = pAlg->byAlg;
        tsrv = SoftSymmEncrypt(&nAlg, byTransferKey, &nTransferKeyLen, byPlain, &nPlainLen, byData + 1, nullptr);
        if (tsrv != TSR_OK)
            return tsrv;
        tsrv = KeyCommand(0x80, 0xA0, 0x01, 0x00, byData, nPlainLen + 1, byReply, &nReply);
    } else {
        // The token unwraps the key with the private key of the file.
        byData[0] = HiByte(*wrapFid);
        byData[1] = LoByte(*wrapFid);
        std::memcpy(byData + 2, key, nKeyLen);
        byData[2 + nKeyLen] = pAlg->byAlg;
        tsrv = KeyCommand(0x80, 0xE8, 0x00, 0x00, byData, nKeyLen + 3, byReply, &nReply);
    }
    if (tsrv != TSR_OK)
        return tsrv;
    return ReplyKeyId(byReply, nReply, keyId);
}

TSRV CDevice::GenSessionKeyWrapped(u32* algId, const u8* pubKey, u8* wrappedKey, u32* keyLength, u16* keyId)
{
    if (algId == nullptr || pubKey == nullptr || keyLength == nullptr || keyId == nullptr)
        return TSR_INVALID_PARAM;
    const SessionKeyAlg* pAlg = SessionKeyAlgByte(*algId);
    if (pAlg == nullptr)
        return TSR_INVALID_PARAM;
    *keyLength = pAlg->ulKeyLen;

    // The whole public key in its card form, as long as its length byte says; the bytes
    // must be exactly one key form.
    const u32 nKeyLen = StdPubBLOBLength(pubKey[1]);
    if (nKeyLen == 0)
        return TSR_KEY_LEN;
    if (!IsStdPubBLOB(pubKey, nKeyLen))
        return TSR_KEY_BLOB;

    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv;
    u32 nPos = 0;
    if (nKeyLen < kPiece) {
        tsrv = KeyCommand(0x80, 0xC6, 0x80, 0x00, pubKey, nKeyLen, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
    } else {
        for (; nKeyLen - nPos >= kPiece; nPos += kPiece) {
            nReply = sizeof(byReply);
            tsrv = KeyCommand(0x80, 0xC6, 0x80, nPos == 0 ? 0x00 : 0x01, pubKey + nPos, kPiece, byReply, &nReply);
            if (tsrv != TSR_OK)
                return tsrv;
        }
        if (nPos < nKeyLen) {
            nReply = sizeof(byReply);
            tsrv = KeyCommand(0x80, 0xC6, 0x80, 0x02, pubKey + nPos, nKeyLen - nPos, byReply, &nReply);
            if (tsrv != TSR_OK)
                return tsrv;
        }
    }

    nReply = sizeof(byReply);
    tsrv = KeyCommand(0x80, 0xC6, 0x81, 0x01, &pAlg->byAlg, 1, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    tsrv = ReplyKeyId(byReply, nReply, keyId);
    if (tsrv != TSR_OK)
        return tsrv;
    // The wrapped key is at most one RSA block of the key's modulus, or an SM2 cipher of
    // the key (the point, the hash and the key's length).
    const u32 nWrapped = nReply - 2;
    const u32 nMaxWrapped = nKeyLen == STDPUBBLOB_SM2_LEN ? 3 * SM2_COORDINATE_LEN + pAlg->ulKeyLen : nKeyLen - 2 - 6;
    if (nWrapped > nMaxWrapped) {
        TS_LOG(TS_LOG_ERR, "CDevice::GenSessionKeyWrapped wrapped key of %u bytes refused", nWrapped);
        return TSR_DATA_ERROR;
    }
    if (wrappedKey != nullptr && nWrapped != 0)
        std::memcpy(wrappedKey, byReply + 2, nWrapped);
    return TSR_OK;
}

TSRV CDevice::DestroySessionKey(u16* keyId)
{
    if (keyId == nullptr)
        return TSR_INVALID_PARAM;
    const u8 byId[2] = {HiByte(*keyId), LoByte(*keyId)};
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    return KeyCommand(0x80, 0xA0, 0x80, 0x00, byId, 2, byReply, &nReply);
}

// The init command of both directions: the key id, the direction, whether an initial
// value follows, the initial value in CBC, and one byte 00.
TSRV CDevice::SymInit(u8 direction, const u16* keyId, const u32* mode, const u8* iv, const u32* ivLength)
{
    if (keyId == nullptr || mode == nullptr)
        return TSR_INVALID_PARAM;
    const bool bCBC = *mode == 1;
    if (!bCBC && *mode != 2)
        return TSR_INVALID_PARAM;
    if (bCBC && (iv == nullptr || ivLength == nullptr || *ivLength > kMaxIVLen))
        return TSR_INVALID_PARAM;
    u8 byData[5 + kMaxIVLen];
    u32 n = 0;
    byData[n++] = HiByte(*keyId);
    byData[n++] = LoByte(*keyId);
    byData[n++] = direction;
    byData[n++] = bCBC ? 0x01 : 0x00;
    if (bCBC) {
        std::memcpy(byData + n, iv, *ivLength);
        n += *ivLength;
    }
    byData[n++] = 0x00;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    return KeyCommand(0x80, 0xA2, 0x80, 0x00, byData, n, byReply, &nReply);
}

TSRV CDevice::SymEncryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength)
{
    return SymInit(0x00, keyId, mode, iv, ivLength);
}

TSRV CDevice::SymDecryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength)
{
    return SymInit(0x01, keyId, mode, iv, ivLength);
}

TSRV CDevice::SymCryptUpdateBlock(const u8* in, u32* length, u8* out, u32* outLength)
{
    if (in == nullptr || length == nullptr || outLength == nullptr || *length == 0 || *length > kMaxShortData)
        return TSR_INVALID_PARAM;
    u8 byReply[1024];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xA2, 0x01, 0x00, in, *length, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::SymEncryptUpdate(const u8* in, u32* length, u8* out, u32* outLength)
{
    if (!IsUpdateLen(in, length) || outLength == nullptr)
        return TSR_INVALID_PARAM;
    if (out == nullptr) {
        *outLength = *length;
        return TSR_OK;
    }
    const u32 nLen = *length;
    const u32 nRoom = nLen + 16;
    u8* pWork = new (std::nothrow) u8[nRoom];
    if (pWork == nullptr)
        return TSR_NO_MEMORY;
    std::memset(pWork, 0, nRoom);
    u32 nFill = 0;
    TSRV tsrv = TSR_OK;
    for (u32 nPos = 0; nPos < nLen && tsrv == TSR_OK; nPos += kPiece) {
        u32 nPieceLen = nLen - nPos < kPiece ? nLen - nPos : kPiece;
        u32 nGot = nRoom - nFill;
        tsrv = SymCryptUpdateBlock(in + nPos, &nPieceLen, pWork + nFill, &nGot);
        if (tsrv == TSR_OK)
            nFill += nGot;
    }
    if (tsrv == TSR_OK)
        tsrv = CopyReply(pWork, nFill, out, outLength);
    SecureZero(pWork, nRoom);
    delete[] pWork;
    return tsrv;
}

TSRV CDevice::SymDecryptUpdate(const u8* in, u32* length, u8* out, u32* outLength)
{
    return SymEncryptUpdate(in, length, out, outLength);
}

TSRV CDevice::SymEncryptFinal(const u8* in, u32* length, u8* out, u32* outLength)
{
    if (!IsUpdateLen(in, length) || outLength == nullptr)
        return TSR_INVALID_PARAM;
    if (out == nullptr) {
        *outLength = *length;
        return TSR_OK;
    }
    // The last update is one short command.
    if (*length > kMaxShortData)
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    CScopedWipe wipe(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xA2, 0x01, 0x00, in, *length, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}

TSRV CDevice::SymDecryptFinal(const u8* in, u32* length, u8* out, u32* outLength)
{
    return SymEncryptFinal(in, length, out, outLength);
}

TSRV CDevice::SymCryptByKeyId(u16 keyId, u32 encrypt, const u8* iv, u32 ivLength, const u8* in, u32 length, u8* out,
                              u32* outLength)
{
    if (ivLength != 0 && ivLength != 16)
        return TSR_INVALID_PARAM;
    if (length < kKeyIdCryptMin || length > kKeyIdCryptMax || length % 16 != 0)
        return TSR_INVALID_PARAM;
    if ((ivLength != 0 && iv == nullptr) || in == nullptr || outLength == nullptr)
        return TSR_INVALID_PARAM;
    u8 byData[2 + 16 + kKeyIdCryptMax];
    CScopedWipe wipeData(byData, sizeof(byData));
    byData[0] = HiByte(keyId);
    byData[1] = LoByte(keyId);
    if (ivLength != 0)
        std::memcpy(byData + 2, iv, ivLength);
    std::memcpy(byData + 2 + ivLength, in, length);
    u8 byReply[512];
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xBC, encrypt != 0 ? 0x20 : 0x21, ivLength != 0 ? 0x00 : 0x01, byData,
                           2 + ivLength + length, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    return CopyReply(byReply, nReply, out, outLength);
}
