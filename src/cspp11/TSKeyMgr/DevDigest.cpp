// Digests on the token: init, updates in 128-byte pieces and the final command with the
// last data, for SM3, SHA-1 and SHA-256. The hash in progress is the device object's.
#include <cstring>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

// Two whole 64-byte blocks of each of the three hashes, and well under the 255 data bytes
// KeyCommand accepts.
const u32 kPiece = 128;

// P1 of the digest commands and the digest length of a hash id.
bool DigestForm(u32 algId, u8* p1, u32* digestLen)
{
    switch (algId) {
    case ALGID_SM3:
        *p1 = 0x40;
        *digestLen = 32;
        return true;
    case ALGID_SHA1:
        *p1 = 0x00;
        *digestLen = 20;
        return true;
    case ALGID_SHA256:
        *p1 = 0x10;
        *digestLen = 32;
        return true;
    // Leaves both outputs unset, so callers must test the result before using them.
    default: return false;
    }
}

}  // namespace

TSRV CDevice::DigestInit(u32* algId)
{
    if (algId == nullptr)
        return TSR_INVALID_PARAM;
    // Stored before it is checked: after an unsupported id, DigestUpdate and DigestFinal refuse
    // too, until a good init.
    m_ulDigestAlgID = *algId;
    u8 byP1 = 0;
    u32 nDigestLen = 0;
    if (!DigestForm(m_ulDigestAlgID, &byP1, &nDigestLen))
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    return KeyCommand(0x80, 0xC0, byP1, 0x00, nullptr, 0, byReply, &nReply);
}

TSRV CDevice::DigestUpdate(const u8* data, u32* length)
{
    if (data == nullptr || length == nullptr || *length == 0)
        return TSR_INVALID_PARAM;
    u8 byP1 = 0;
    u32 nDigestLen = 0;
    if (!DigestForm(m_ulDigestAlgID, &byP1, &nDigestLen))
        return TSR_INVALID_PARAM;
    u8 byReply[DEV_RESP_LEN];
    // 300 bytes go as 128, 128 and 44, each with P2 0x01. If a piece fails, the earlier ones have
    // already been sent, so start again with DigestInit.
    for (u32 nPos = 0; nPos < *length; nPos += kPiece) {
        const u32 nPieceLen = *length - nPos < kPiece ? *length - nPos : kPiece;
        u32 nReply = sizeof(byReply);
        TSRV tsrv = KeyCommand(0x80, 0xC0, byP1, 0x01, data + nPos, nPieceLen, byReply, &nReply);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    return TSR_OK;
}

// The length is a single byte, so at most 255 last bytes fit. The incoming *outLength is not read:
// out must have room for the full digest.
TSRV CDevice::DigestFinal(const u8* data, u8* length, u8* out, u32* outLength)
{
    if (length == nullptr || outLength == nullptr || (data == nullptr && *length != 0))
        return TSR_INVALID_PARAM;
    u8 byP1 = 0;
    u32 nDigestLen = 0;
    if (!DigestForm(m_ulDigestAlgID, &byP1, &nDigestLen))
        return TSR_INVALID_PARAM;
    *outLength = nDigestLen;
    // A length query sends no command, so the hash in progress can still be finished afterwards.
    if (out == nullptr)
        return TSR_OK;
    u8 byReply[DEV_RESP_LEN];
    u32 nReply = sizeof(byReply);
    TSRV tsrv = KeyCommand(0x80, 0xC0, byP1, 0x02, data, *length, byReply, &nReply);
    if (tsrv != TSR_OK)
        return tsrv;
    // The caller's room is one digest of the hash.
    if (nReply > nDigestLen) {
        TS_LOG(TS_LOG_ERR, "CDevice::DigestFinal digest of %u bytes refused", nReply);
        return TSR_DATA_ERROR;
    }
    std::memcpy(out, byReply, nReply);
    *outLength = nReply;
    return TSR_OK;
}

// Splits the data at the last multiple of 128: 300 bytes give an update of 256 and a final of 44,
// while 256 leave an empty final. With a null out, the init and updates are still sent.
TSRV CDevice::Digest(u32* algId, const u8* data, u32* length, u8* out, u32* outLength)
{
    if (algId == nullptr || length == nullptr || (data == nullptr && *length != 0))
        return TSR_INVALID_PARAM;
    TSRV tsrv = DigestInit(algId);
    if (tsrv != TSR_OK)
        return tsrv;
    const u32 nWhole = *length / kPiece * kPiece;
    // DigestUpdate refuses a zero length, so data under 128 bytes go with the final command alone.
    if (nWhole != 0) {
        u32 nUpdate = nWhole;
        tsrv = DigestUpdate(data, &nUpdate);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    // At most 127, so the cast loses nothing.
    u8 byRest = static_cast<u8>(*length - nWhole);
    return DigestFinal(data == nullptr ? nullptr : data + nWhole, &byRest, out, outLength);
}
