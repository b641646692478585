// What identifies and describes a token: serial number, label, firmware version,
// capabilities, free room, random bytes and the configuration record.
#include <cstring>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "platform/PlatWipe.h"

namespace {

const char* const kHexDigits = "0123456789ABCDEF";
const char* const kMaker = "Tessarin";

// Copies at most nMax characters of a terminated text into a zero-filled field.
void CopyField(char* field, size_t nMax, const char* text)
{
    // No terminator is written: the text ends only because the record was zeroed before, and only
    // if nMax leaves a byte of the field free.
    size_t n = std::strlen(text);
    if (n > nMax)
        n = nMax;
    std::memcpy(field, text, n);
}

const u32 kSerialTag = 3;  // the serial-number item

}  // namespace

// Asks the token for one group of fields after another. The first required query that fails ends
// the call, with the fields filled so far in place and zeros in the rest, so the record is
// complete only on TSR_OK.
TSRV CDevice::GetDevInfo(DeviceInfoRecord* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    std::memset(out, 0, sizeof(*out));
    out->byVersionMajor = 1;
    out->byVersionMinor = 0;
    std::memcpy(out->szManufacturer, kMaker, std::strlen(kMaker));
    std::memcpy(out->szIssuer, kMaker, std::strlen(kMaker));

    char szWork[64];
    std::memset(szWork, 0, sizeof(szWork));
    TSRV tsrv = GetLabel(szWork);
    if (tsrv != TSR_OK)
        return tsrv;
    // The whole label: SetLabel accepts 32 characters, and a full field needs no terminator.
    CopyField(out->szLabel, sizeof(out->szLabel), szWork);

    std::memset(szWork, 0, sizeof(szWork));
    tsrv = GetSN(szWork);
    if (tsrv != TSR_OK)
        return tsrv;
    // One less than the field's size keeps a zero at the end, so the serial number, unlike the
    // label, is terminated even when it is cut.
    CopyField(out->szSerialNumber, sizeof(out->szSerialNumber) - 1, szWork);

    u8 byResp[DEV_RESP_LEN];
    u8 byVersion[5] = {0x80, 0x32, 0x00, 0x04, 0x07};
    u32 nLen = sizeof(byResp);
    tsrv = SendCommand(byVersion, sizeof(byVersion), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nLen < 1)
        return TSR_DATA_ERROR;
    // The high half of the byte is the major version and the low half the minor: 0x23 gives 2 and
    // 3.
    out->byFirmwareVersionMajor = static_cast<u8>(byResp[0] >> 4);
    out->byFirmwareVersionMinor = static_cast<u8>(byResp[0] & 0x0F);

    // The authentication algorithm is optional: a token that refuses the query has 0.
    u8 byAuthAlg[5] = {0x80, 0x32, 0x00, 0x06, 0x01};
    // SendCommand has put the previous answer's length into nLen, so the buffer's full size is set
    // again before it is reused.
    nLen = sizeof(byResp);
    if (SendCommand(byAuthAlg, sizeof(byAuthAlg), false, byResp, &nLen) == TSR_OK && nLen >= 1)
        out->byDevAuthAlg = byResp[0];

    // The record is packed: its words are filled from aligned locals.
    u32 nSym = 0, nAsym = 0, nHash = 0;
    tsrv = GetCapabilities(&nSym, &nAsym, &nHash);
    if (tsrv != TSR_OK)
        return tsrv;
    out->ulAlgSymCap = nSym;
    out->ulAlgAsymCap = nAsym;
    out->ulAlgHashCap = nHash;

    out->ulTotalSpace = 0x300;
    out->ulFreeSpace = 0x100;
    out->ulMaxECCBufferSize = 0x20;
    out->ulMaxBufferSize = 0x80;
    return TSR_OK;
}

// The answer's order is symmetric, hash, asymmetric, which is not the order of the parameters: 01
// 02 04 sets *symBits to 1, *hashBits to 2 and *asymBits to 4. Nothing is written on failure.
TSRV CDevice::GetCapabilities(u32* symBits, u32* asymBits, u32* hashBits)
{
    if (symBits == nullptr || asymBits == nullptr || hashBits == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x80, 0x32, 0x00, 0x07, 0x00};
    u8 byResp[DEV_RESP_LEN];
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nLen < 3)
        return TSR_DATA_ERROR;
    *symBits = byResp[0];
    *hashBits = byResp[1];
    *asymBits = byResp[2];
    return TSR_OK;
}

TSRV CDevice::SetLabel(const char* label)
{
    if (label == nullptr)
        return TSR_INVALID_PARAM;
    // The limit counts bytes, so a character encoded in several bytes uses up more of it. An empty
    // label is refused.
    const size_t nLen = std::strlen(label);
    if (nLen < 1 || nLen > DEV_LABEL_MAX_LEN)
        return TSR_INVALID_PARAM;
    u8 byCmd[5 + 2 + DEV_LABEL_MAX_LEN];
    byCmd[0] = 0x80;
    byCmd[1] = 0x30;
    byCmd[2] = 0x00;
    byCmd[3] = 0x03;
    // The data length includes the two bytes in front of the text: a label of 5 characters gives 7
    // here, 5 in byCmd[6] and 12 bytes sent.
    byCmd[4] = static_cast<u8>(nLen + 2);
    byCmd[5] = 0x06;
    byCmd[6] = static_cast<u8>(nLen);
    std::memcpy(byCmd + 7, label, nLen);
    u8 byResp[64];
    u32 nRespLen = sizeof(byResp);
    return SendCommand(byCmd, static_cast<u32>(7 + nLen), false, byResp, &nRespLen);
}

// Needs room for 33 bytes and leaves them untouched on failure. The check of the answer tests nLen
// < 2 first because nLen is unsigned and nLen - 2 would wrap for a shorter one.
TSRV CDevice::GetLabel(char* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x80, 0x32, 0x00, 0x03, 0x22};
    u8 byResp[DEV_RESP_LEN];
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    // 06, n, n characters. The length byte is checked against the answer and against the
    // caller's room of 32 characters and a terminator.
    if (nLen < 2 || byResp[1] > nLen - 2 || byResp[1] > DEV_LABEL_MAX_LEN) {
        TS_LOG(TS_LOG_ERR, "CDevice::GetLabel malformed answer of %u bytes", nLen);
        return TSR_DATA_ERROR;
    }
    const u32 n = byResp[1];
    std::memcpy(out, byResp + 2, n);
    out[n] = '\0';
    return TSR_OK;
}

TSRV CDevice::GetSN(char* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    return _GetSN(out);
}

// Gives the same result as GetSN; both go through _GetSN.
TSRV CDevice::GetSNEx(char* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    return _GetSN(out);
}

// Walks the answer's items up to the serial number and writes it as capital hex digits. 8 bytes
// become 16 digits and 16 become 32, so the caller needs room for 33 characters. An answer without
// that item is a data error.
TSRV CDevice::_GetSN(char* out)
{
    u8 byCmd[5] = {0x80, 0x32, 0x00, 0x00, 0x31};
    u8 byResp[1024];
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nLen == 0)
        return TSR_DATA_ERROR;

    // Items [tag][length][value]; tag 3 is the serial number, 8 or 16 bytes.
    u32 nOffset = 0;
    while (nOffset < nLen) {
        // A tag and a length byte must remain. This also keeps the subtraction in the next length
        // check from wrapping, and that check in turn keeps nOffset from passing nLen.
        if (nLen - nOffset < 2)
            return TSR_DATA_ERROR;
        const u32 nTag = byResp[nOffset];
        const u32 nItemLen = byResp[nOffset + 1];
        if (nItemLen > nLen - nOffset - 2)
            return TSR_DATA_ERROR;
        if (nTag == kSerialTag) {
            if (nItemLen != 8 && nItemLen != 16)
                return TSR_DATA_ERROR;
            const u8* pValue = byResp + nOffset + 2;
            for (u32 i = 0; i < nItemLen; ++i) {
                // Each byte gives two digits, high half first: 0x4A becomes '4' and 'A'.
                out[2 * i] = kHexDigits[pValue[i] >> 4];
                out[2 * i + 1] = kHexDigits[pValue[i] & 0x0F];
            }
            out[2 * nItemLen] = '\0';
            return TSR_OK;
        }
        // Skips an item of another tag: with 01 02 AA BB 03 08 and so on, the offset goes from 0
        // to 4, where tag 3 is found.
        nOffset += 2 + nItemLen;
    }
    return TSR_DATA_ERROR;
}

// *length is the number of bytes wanted; it is only read, so the caller is not told when the token
// gave fewer.
TSRV CDevice::GetChallenge(u8* out, u8* length)
{
    if (out == nullptr || length == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x00, 0x84, 0x00, 0x00, *length};
    u8 byResp[DEV_RESP_LEN];
    // Must come before the command: the copy below takes *length bytes whatever nLen says, and
    // without the zeros a short answer would pass on old stack contents.
    std::memset(byResp, 0, sizeof(byResp));
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    // Bytes beyond a shorter answer come out as zeros. The bytes may become a session key:
    // the answer's copy goes.
    std::memcpy(out, byResp, *length);
    SecureZero(byResp, sizeof(byResp));
    return TSR_OK;
}

// Accepts a number of two or four bytes, high byte first: 01 00 gives 256 and 00 01 00 00 gives
// 65536. Any other length is an error and leaves *out alone.
TSRV CDevice::GetAvailableRoom(u32* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x80, 0x26, 0x00, 0x00, 0x02};
    u8 byResp[DEV_RESP_LEN];
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nLen == 2) {
        *out = (static_cast<u32>(byResp[0]) << 8) | byResp[1];
    } else if (nLen == 4) {
        *out = (static_cast<u32>(byResp[0]) << 24) | (static_cast<u32>(byResp[1]) << 16) |
               (static_cast<u32>(byResp[2]) << 8) | byResp[3];
    } else {
        return TSR_DATA_ERROR;
    }
    return TSR_OK;
}

TSRV CDevice::SetConfigInfo(const u8* record, u32* toToken)
{
    if (record == nullptr || toToken == nullptr)
        return TSR_INVALID_PARAM;
    // Zero in *toToken changes only this object's copy, and no file is written.
    if (*toToken != 0) {
        u16 wFid = FID_CONFIGINFO;
        u16 wOffset = 0;
        u32 nLen = DEV_CONFIG_INFO_LEN;
        u32 nMode = FILE_TRANSFER_PLAIN;
        TSRV tsrv = WriteFile(&wFid, &wOffset, record, &nLen, &nMode);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    // Reached only after a successful write when one was asked for, so a failed write leaves the
    // copy as it was.
    std::memcpy(m_byConfigInfo, record, DEV_CONFIG_INFO_LEN);
    return TSR_OK;
}

// With *fromToken zero the caller gets the copy held in this object, without a read; otherwise the
// file is read first and the copy refreshed from it.
TSRV CDevice::GetConfigInfo(u8* out, u32* fromToken)
{
    if (out == nullptr || fromToken == nullptr)
        return TSR_INVALID_PARAM;
    if (*fromToken != 0) {
        // The file is read into a local record, so a read that fails midway cannot damage
        // m_byConfigInfo.
        u8 byRecord[DEV_CONFIG_INFO_LEN];
        u16 wFid = FID_CONFIGINFO;
        u16 wOffset = 0;
        u32 nLen = DEV_CONFIG_INFO_LEN;
        u32 nMode = FILE_TRANSFER_PLAIN;
        TSRV tsrv = ReadFile(&wFid, &wOffset, byRecord, &nLen, &nMode);
        if (tsrv != TSR_OK)
            return tsrv;
        // A file that ends early gives no record; the copy keeps what it held.
        if (nLen != DEV_CONFIG_INFO_LEN)
            return TSR_DATA_ERROR;
        std::memcpy(m_byConfigInfo, byRecord, DEV_CONFIG_INFO_LEN);
    }
    std::memcpy(out, m_byConfigInfo, DEV_CONFIG_INFO_LEN);
    return TSR_OK;
}
