/*
 * Splits RSA blocks into padding and payload without copying: the payload pointers handed back
 * point into the caller's block and are good only as long as it is. The type-1 check runs the
 * type-1 parser first and compares bytes only when that succeeds, so a wrong structure is reported
 * ahead of a mismatch. The type-2 parser stands alone and answers with TSRV codes.
 */
#include "crypto/RsaPadding.h"

#include <cstring>

Pkcs1Type1 ParsePkcs1Type1Block(const u8* block, u32 blockLen, u32 modLen, u32 minPad, const u8** payload,
                                u32* payloadLen)
{
    if (blockLen != modLen || (block == nullptr && blockLen != 0))
        return Pkcs1Type1::WrongLength;
    // With minPad 8, fewer than 11 bytes cannot hold the header, the run and the separator; the
    // length is tested before any byte is read.
    if (blockLen < 3 + minPad || block[0] != 0x00 || block[1] != 0x01)
        return Pkcs1Type1::Malformed;
    u32 i = 2;
    while (i < blockLen && block[i] == 0xFF)
        ++i;
    // The run ends at the separator: any other byte, or the end of the block, is no block.
    if (i == blockLen || block[i] != 0x00 || i - 2 < minPad)
        return Pkcs1Type1::Malformed;
    if (payload != nullptr)
        *payload = block + i + 1;
    if (payloadLen != nullptr)
        *payloadLen = blockLen - i - 1;
    return Pkcs1Type1::Ok;
}

Pkcs1Type1 CheckPkcs1Type1Block(const u8* block, u32 blockLen, u32 modLen, u32 minPad, const u8* data, u32 dataLen)
{
    const u8* pPayload = nullptr;
    u32 nPayload = 0;
    const Pkcs1Type1 r = ParsePkcs1Type1Block(block, blockLen, modLen, minPad, &pPayload, &nPayload);
    if (r != Pkcs1Type1::Ok)
        return r;
    if (nPayload != dataLen || (dataLen != 0 && (data == nullptr || std::memcmp(pPayload, data, dataLen) != 0)))
        return Pkcs1Type1::Mismatch;
    return Pkcs1Type1::Ok;
}

TSRV ParsePkcs1Type2Block(const u8* block, u32 blockLen, u32 modLen, const u8** payload, u32* payloadLen)
{
    if (block == nullptr || payload == nullptr || payloadLen == nullptr || blockLen != modLen)
        return TSR_INVALID_PARAM;
    if (blockLen < 3 || block[0] != 0x00 || block[1] != 0x02)
        return TSR_DATA_ERROR;
    // The first 00 from offset 2 on ends the padding, and later zeros belong to the payload: 00 02
    // A1 B2 00 00 05 gives the two bytes 00 05.
    for (u32 s = 2; s < blockLen; ++s) {
        if (block[s] == 0x00) {
            *payload = block + s + 1;
            *payloadLen = blockLen - s - 1;
            return TSR_OK;
        }
    }
    return TSR_DATA_ERROR;
}
