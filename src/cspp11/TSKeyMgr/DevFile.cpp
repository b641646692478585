// File commands: create from the CREATE FILE templates, select, delete, and read and write
// binary files in pieces of at most 128 bytes.
#include <cstring>
#include <new>

#include "common/base/ByteOrder.h"
#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

namespace {

// The DF name of an application directory and the master file's name.
const u8 kAppDFName[5] = {0x51, 0x58, 0x4B, 0x45, 0x59};  // "QXKEY"
const char* const kMFName = "1PAY.SYS.DDF01";

// The size of the selected file from GET FILE INFO.
TSRV SelectedFileSize(CDevice* pDevice, u32* size)
{
    FileInfoRecord info;
    u32 nSelector = 1;
    TSRV tsrv = pDevice->GetFileInfo(&info, &nSelector);
    if (tsrv == TSR_OK)
        *size = info.wFileSize;
    return tsrv;
}

// Zero bytes for the fill of the largest file of the token's own application layout.
const u8 kZeroFill[0xC00] = {};

// The binary files of the token's own application layout: each created, then filled
// with zeros over its whole size. a2 of the first file of a row; it grows by one per file.
struct OwnLayoutRow {
    u16 wFirst;
    u32 nCount;
    u32 nSize;
    u8 byA2;
};
// A row {0xEF31, 12, 0x800, 3} gives the files EF31 to EF3C with a2 from 3 to 14, and the next row
// goes on at 15. No nSize may exceed the 0xC00 bytes of kZeroFill, since the fill reads that many
// bytes from it.
const OwnLayoutRow kOwnLayout[] = {
    {0xEF01, 1, 0x200, 1},  {0xEF02, 1, 0x424, 1},   {0xEF31, 12, 0x800, 3},
    {0xEF41, 6, 0xC00, 15}, {0xEF61, 24, 0x100, 21}, {0xEF21, 12, 0x400, 45},
};
// Then the private-key files, not filled.
const u16 kOwnLayoutPriFirst = 0xEF11;
const u32 kOwnLayoutPriCount = 12;
// Follows on from the last filled row, which runs from 45 to 56; the twelve private-key files take
// 57 to 68.
const u8 kOwnLayoutPriA2 = 57;
const u32 kOwnLayoutTries = 14;

// A protected block: the length byte, the data, and 80 00 .. to a whole number of
// blocks unless the length byte and data already fill one.
inline u32 ProtectedBlockLen(u32 n) { return (n + 1 + SM_BLOCK_LEN - 1) / SM_BLOCK_LEN * SM_BLOCK_LEN; }

}  // namespace

// Builds one CREATE FILE command from a template chosen by ulClass: 0 is the master file, 1 an
// application directory, 3 the form used for private-key files, the others elementary files with a
// shorter tail. The size is sent as two bytes, so the caller must keep ulSize within 0xFFFF.
TSRV CDevice::_CreateFile(u16* fid, CreateFileInfo* info)
{
    if (fid == nullptr || info == nullptr)
        return TSR_INVALID_PARAM;
    if (info->ulClass > 7)
        return TSR_INVALID_HANDLE;

    const u16 wFid = *fid;
    const u8* a = info->byAccess;
    const u8* x = info->byExtra;
    u8 byCmd[5 + 32];
    u32 n = 0;
    byCmd[n++] = 0x80;
    byCmd[n++] = 0xE0;
    switch (info->ulClass) {
    case 0:
    case 1:
        byCmd[n++] = static_cast<u8>(info->ulClass);
        byCmd[n++] = 0x00;
        // Lc counts what follows it: file identifier 2, size 2, access 4, FF 1, then the name of
        // 14 or 5 bytes, which makes 23 (0x17) or 14 (0x0E).
        byCmd[n++] = info->ulClass == 0 ? 0x17 : 0x0E;
        byCmd[n++] = HiByte(wFid);
        byCmd[n++] = LoByte(wFid);
        byCmd[n++] = HiByte(info->ulSize);
        byCmd[n++] = LoByte(info->ulSize);
        std::memcpy(byCmd + n, a, 4);
        n += 4;
        byCmd[n++] = 0xFF;
        if (info->ulClass == 0) {
            std::memcpy(byCmd + n, kMFName, 14);
            n += 14;
        } else {
            std::memcpy(byCmd + n, kAppDFName, sizeof(kAppDFName));
            n += sizeof(kAppDFName);
        }
        break;
    case 3:
        byCmd[n++] = 0x02;
        byCmd[n++] = 0x00;
        // One type byte, 2 of identifier, 2 of size, 4 of access and the 5 bytes from FF to x[2]
        // make 14. x[0] is not sent for this class.
        byCmd[n++] = 0x0E;
        byCmd[n++] = 0x04;
        byCmd[n++] = HiByte(wFid);
        byCmd[n++] = LoByte(wFid);
        byCmd[n++] = HiByte(info->ulSize);
        byCmd[n++] = LoByte(info->ulSize);
        std::memcpy(byCmd + n, a, 4);
        n += 4;
        byCmd[n++] = 0xFF;
        byCmd[n++] = 0x00;
        byCmd[n++] = x[1];
        byCmd[n++] = 0x00;
        byCmd[n++] = x[2];
        break;
    default: {
        // Classes 2 and 4 to 7: an elementary file of one type byte.
        static const u8 kType[8] = {0, 0, 0x00, 0, 0x01, 0x02, 0x03, 0x1E};
        byCmd[n++] = 0x02;
        byCmd[n++] = 0x00;
        byCmd[n++] = 0x0B;
        byCmd[n++] = kType[info->ulClass];
        byCmd[n++] = HiByte(wFid);
        byCmd[n++] = LoByte(wFid);
        byCmd[n++] = HiByte(info->ulSize);
        byCmd[n++] = LoByte(info->ulSize);
        std::memcpy(byCmd + n, a, 4);
        n += 4;
        byCmd[n++] = info->ulClass == 7 ? 0xFF : x[0];
        byCmd[n++] = 0x00;
        break;
    }
    }

    return SendCommand(byCmd, n, false);
}

// Kind 0 builds a whole application with its files, where size is that of the directory; kind 1
// creates one class 2 file. The access bytes are fixed in both cases, so the rights passed in have
// no effect.
TSRV CDevice::CreateFile(u32* kind, u16* fid, u32* size, u32* readRights, u32* writeRights)
{
    (void)readRights;
    (void)writeRights;
    if (kind == nullptr || fid == nullptr || size == nullptr)
        return TSR_INVALID_PARAM;
    if (*kind != 0 && *kind != 1)
        return TSR_INVALID_PARAM;
    // The size travels as 16 bits: a larger one would silently make a smaller file.
    if (*size > 0xFFFF)
        return TSR_INVALID_PARAM;
    if (*kind == 0)
        return CreateOwnLayoutApp(fid, *size);

    CreateFileInfo info;
    info.ulClass = 2;
    info.ulSize = *size;
    const u8 kAccess[4] = {0xF0, 0xF0, 0x00, 0x00};
    std::memcpy(info.byAccess, kAccess, 4);
    std::memset(info.byExtra, 0xFF, sizeof(info.byExtra));
    return _CreateFile(fid, &info);
}

// An application directory of the token's own layout with its whole file set; the first
// failure ends it.
TSRV CDevice::CreateOwnLayoutApp(u16* fid, u32 size)
{
    CreateFileInfo info;
    info.ulClass = FILE_CLASS_DF;
    info.ulSize = size;
    const u8 kAccess[4] = {0xF0, 0xF0, 0x00, 0x00};
    std::memcpy(info.byAccess, kAccess, 4);
    std::memset(info.byExtra, 0xFF, sizeof(info.byExtra));
    // The directory must exist and be selected before the rest, because the files that follow are
    // created in the current directory. Nothing is undone on a later failure: what was created
    // until then stays on the token.
    TSRV tsrv = _CreateFile(fid, &info);
    if (tsrv == TSR_OK)
        tsrv = _SelectFile(fid);
    if (tsrv != TSR_OK)
        return tsrv;

    u16 wFid = FID_KEYFILE;
    info.ulClass = 7;
    info.ulSize = APP_KEYFILE_SIZE;
    tsrv = _CreateFile(&wFid, &info);
    if (tsrv != TSR_OK)
        return tsrv;
    const char* pAdminPin = CSettings::DefaultPin1();
    const char* pUserPin = CSettings::DefaultPin2();
    if (pAdminPin == nullptr || pUserPin == nullptr)
        return TSR_FAIL;
    u32 nAdminLen = SETTINGS_DEFAULT_PIN_LEN;
    u32 nUserLen = SETTINGS_DEFAULT_PIN_LEN;
    u32 nAdminTries = kOwnLayoutTries;
    u32 nUserTries = kOwnLayoutTries;
    tsrv = _LoadSafeAppKeys(pAdminPin, &nAdminLen, pUserPin, &nUserLen, &nAdminTries, &nUserTries);
    if (tsrv != TSR_OK)
        return tsrv;

    info.ulClass = 2;
    for (const OwnLayoutRow& row : kOwnLayout) {
        for (u32 i = 0; i < row.nCount; ++i) {
            wFid = static_cast<u16>(row.wFirst + i);
            info.ulSize = row.nSize;
            info.byAccess[2] = static_cast<u8>(row.byA2 + i);
            tsrv = _CreateFile(&wFid, &info);
            if (tsrv != TSR_OK)
                return tsrv;
            // Offset, length and mode are passed by pointer, so they are set anew for each file.
            // _WriteFile selects the new file itself and checks the length against the size the
            // token reports.
            u16 wOffset = 0;
            u32 nLen = row.nSize;
            u32 nMode = FILE_TRANSFER_PLAIN;
            tsrv = _WriteFile(&wFid, &wOffset, kZeroFill, &nLen, &nMode);
            if (tsrv != TSR_OK)
                return tsrv;
        }
    }

    info.ulClass = 3;
    info.ulSize = APP_KEY_FILE_SIZE;
    const u8 kPriAccess[4] = {0xEF, 0xF2, 0x00, 0x30};
    const u8 kPriExtra[3] = {0xFF, 0xF0, 0xFF};
    std::memcpy(info.byAccess, kPriAccess, 4);
    std::memcpy(info.byExtra, kPriExtra, 3);
    for (u32 i = 0; i < kOwnLayoutPriCount; ++i) {
        wFid = static_cast<u16>(kOwnLayoutPriFirst + i);
        info.byAccess[2] = static_cast<u8>(kOwnLayoutPriA2 + i);
        tsrv = _CreateFile(&wFid, &info);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    return TSR_OK;
}

TSRV CDevice::DeleteFile(u16* fid)
{
    if (fid == nullptr)
        return TSR_INVALID_PARAM;
    return DeleteFileByFID(*fid);
}

TSRV CDevice::DeleteFileByFID(u16 fid)
{
    u8 byCmd[7] = {0x80, 0xEE, 0x00, 0x01, 0x02, HiByte(fid), LoByte(fid)};
    return SendCommand(byCmd, sizeof(byCmd), false);
}

// Selects without touching the PIN cache, unlike SelectFile. The reads and writes here use this
// one, so their selections do not clear a login flag. The reply is received but not looked at.
TSRV CDevice::_SelectFile(u16* fid)
{
    if (fid == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, HiByte(*fid), LoByte(*fid)};
    u8 byResp[128];
    u32 nRespLen = sizeof(byResp);
    return SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
}

TSRV CDevice::SelectFile(u16* fid)
{
    if (fid == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, HiByte(*fid), LoByte(*fid)};
    u8 byResp[128];
    u32 nRespLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    // 0x6F is the ISO 7816-4 tag of file control information; an answer without it, or one under
    // three bytes, leaves the login flags alone.
    if (tsrv == TSR_OK && nRespLen >= 3 && byResp[0] == 0x6F) {
        // A directory answered with its control information: the token's security state
        // is new, so the login flag of every process is forgotten.
        char szSN[DEV_SN_TEXT_LEN];
        if (GetSN(szSN) == TSR_OK && g_pPinCache != nullptr) {
            u32 nSNLen = static_cast<u32>(std::strlen(szSN));
            g_pPinCache->RemoveInfo(szSN, &nSNLen);
        }
    }
    return tsrv;
}

TSRV CDevice::GetCurrentDFFid(u16* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x80, 0xA6, 0x00, 0x00, 0x02};
    u8 byResp[32];
    u32 nRespLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nRespLen < 2)
        return TSR_DATA_ERROR;
    *out = static_cast<u16>(byResp[0] * 256 + byResp[1]);
    return TSR_OK;
}

// The selector goes out as P1 when it is 0 to 2; a larger value is sent as 0 and not refused.
TSRV CDevice::GetFileInfo(FileInfoRecord* out, u32* selector)
{
    if (out == nullptr || selector == nullptr)
        return TSR_INVALID_PARAM;
    const u8 byP1 = *selector <= 2 ? static_cast<u8>(*selector) : 0;
    u8 byCmd[5] = {0x80, 0x34, byP1, 0x00, 0x0A};
    u8 byResp[DEV_RESP_LEN];
    u32 nRespLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nRespLen < sizeof(FileInfoRecord))
        return TSR_DATA_ERROR;
    // The reply is three 16-bit numbers, high byte first, and four bytes as they are, 10 in all
    // like the Le of 0x0A. Assembling the numbers by hand keeps the result independent of the
    // host's byte order: 08 00 gives 2048.
    out->wFirst = static_cast<u16>(byResp[0] << 8 | byResp[1]);
    out->wFileSize = static_cast<u16>(byResp[2] << 8 | byResp[3]);
    out->wThird = static_cast<u16>(byResp[4] << 8 | byResp[5]);
    std::memcpy(out->byRest, byResp + 6, 4);
    return TSR_OK;
}

// Reads one piece of the selected file. length carries the number of bytes wanted in and the
// number received out, and out must have room for the wanted number. Fewer bytes than wanted are a
// success, so callers have to go by length.
TSRV CDevice::_ReadBinary(u8 offset[2], u8* out, u8* length, u32* mode)
{
    if (offset == nullptr || out == nullptr || length == nullptr || mode == nullptr)
        return TSR_INVALID_PARAM;
    if (*mode == FILE_TRANSFER_PROTECTED)
        return ReadBinaryProtected(offset, out, length);
    if (*mode != FILE_TRANSFER_PLAIN)
        return TSR_FAIL;

    u8 byCmd[5] = {0x00, 0xB0, offset[0], offset[1], *length};
    u8 byResp[DEV_RESP_LEN];
    u32 nRespLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    if (tsrv != TSR_OK)
        return tsrv;
    // More than was asked for does not fit the caller's piece.
    const u32 nWanted = *length == 0 ? 256u : *length;
    if (nRespLen > nWanted) {
        TS_LOG(TS_LOG_ERR, "CDevice::_ReadBinary answer of %u bytes for %u", nRespLen, nWanted);
        return TSR_DATA_ERROR;
    }
    std::memcpy(out, byResp, nRespLen);
    *length = static_cast<u8>(nRespLen);
    return TSR_OK;
}

// One protected piece: the reply is the enciphered block and a MAC over it under the
// transfer key with the challenge as initial value. The block is checked and only its
// data bytes, at most the piece asked for, reach the caller.
TSRV CDevice::ReadBinaryProtected(const u8 offset[2], u8* out, u8* length)
{
    u8 byChallenge[SM_CHALLENGE_LEN];
    // The challenge has to be drawn before the read, because the MAC of the reply starts from it.
    TSRV tsrv = GetCardChallenge(byChallenge);
    if (tsrv != TSR_OK)
        return tsrv;
    u8 byCmd[5] = {0x04, 0xB0, offset[0], offset[1], *length};
    u8 byResp[DEV_RESP_LEN];
    u32 nRespLen = sizeof(byResp);
    tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    if (tsrv != TSR_OK)
        return tsrv;

    const u32 nWanted = *length == 0 ? 256u : *length;
    // The test for the minimum comes first because nRespLen - SM_MAC_LEN is unsigned and would
    // wrap on a short reply. With 8-byte blocks, a piece of 128 allows at most (128 + 8) / 8 * 8 =
    // 136 enciphered bytes.
    if (nRespLen < SM_BLOCK_LEN + SM_MAC_LEN || (nRespLen - SM_MAC_LEN) % SM_BLOCK_LEN != 0 ||
        nRespLen - SM_MAC_LEN > ProtectedBlockLen(nWanted)) {
        TS_LOG(TS_LOG_ERR, "CDevice::_ReadBinary protected answer of %u bytes for %u", nRespLen, nWanted);
        return TSR_DATA_ERROR;
    }
    const u32 nBlock = nRespLen - SM_MAC_LEN;

    u8 byKey[SM_KEY_LEN];
    u8 byMac[SM_MAC_LEN];
    u8 byPlain[DEV_RESP_LEN];
    tsrv = TransferKey(byKey);
    if (tsrv == TSR_OK)
        tsrv = CommandMac(byKey, byChallenge, byResp, nBlock, byMac);
    if (tsrv == TSR_OK) {
        // Differences are collected over the whole MAC instead of stopping at the first, so the
        // number of steps does not depend on where a wrong byte lies.
        u8 byDiff = 0;
        for (u32 i = 0; i < SM_MAC_LEN; ++i)
            byDiff = static_cast<u8>(byDiff | (byMac[i] ^ byResp[nBlock + i]));
        if (byDiff != 0) {
            TS_LOG(TS_LOG_ERR, "CDevice::_ReadBinary protected answer with a wrong MAC");
            tsrv = TSR_DATA_ERROR;
        }
    }
    if (tsrv == TSR_OK) {
        const u32 nAlg = ALGID_3DES_112;
        const u32 nKeyLen = SM_KEY_LEN;
        u32 nLen = nBlock;
        tsrv = SoftSymmDecrypt(&nAlg, byKey, &nKeyLen, byResp, &nLen, byPlain, nullptr);
    }
    if (tsrv == TSR_OK) {
        // Length byte, data, then 80 00 .. exactly up to the end of the block.
        const u32 n = byPlain[0];
        // The second condition also puts n + 1 within nBlock, so the checks and the copy stay
        // inside the deciphered bytes. With 8-byte blocks and n = 10, nBlock must be 16, byte 11
        // is 80 and bytes 12 to 15 are 0; with n = 7 the block is full and has no padding.
        bool bGood = n <= nWanted && ProtectedBlockLen(n) == nBlock;
        if (bGood && n + 1 < nBlock) {
            bGood = byPlain[n + 1] == 0x80;
            for (u32 i = n + 2; i < nBlock; ++i)
                bGood = bGood && byPlain[i] == 0;
        }
        if (!bGood) {
            TS_LOG(TS_LOG_ERR, "CDevice::_ReadBinary protected block malformed");
            tsrv = TSR_DATA_ERROR;
        } else {
            std::memcpy(out, byPlain + 1, n);
            *length = static_cast<u8>(n);
        }
    }
    // Failures after the length check fall through to here instead of returning, so that key and
    // plaintext are wiped on those paths too. The earlier returns happen before the key is
    // fetched.
    SecureZeroObject(byKey);
    SecureZeroObject(byMac);
    SecureZero(byPlain, nBlock);
    SecureZero(byResp, nRespLen);
    SecureZeroObject(byChallenge);
    return tsrv;
}

TSRV CDevice::ReadFile(u16* fid, u16* offset, u8* out, u32* length, u32* mode)
{
    if (offset == nullptr)
        return TSR_INVALID_PARAM;
    // A copy keeps the caller's offset as it is; length is handed on directly and comes back as
    // the number of bytes read.
    u16 wOffset = *offset;
    return _ReadFile(fid, &wOffset, out, length, mode);
}

// Selects the file and reads up to length bytes from offset, piece by piece. A failure to select
// leaves length as it was; once reading begins, length counts the bytes stored, even when the
// status is an error. Fewer bytes than asked for can come with success.
TSRV CDevice::_ReadFile(u16* fid, u16* offset, u8* out, u32* length, u32* mode)
{
    if (fid == nullptr || offset == nullptr || length == nullptr || mode == nullptr)
        return TSR_INVALID_PARAM;
    if (out == nullptr && *length != 0)
        return TSR_INVALID_PARAM;
    // Offsets are 16 bits: a read past 0xFFFF would wrap to the start of the file.
    if (static_cast<uint64_t>(*offset) + *length > 0x10000u)
        return TSR_DATA_LEN;

    TSRV tsrv = _SelectFile(fid);
    if (tsrv == TSR_OK) {
        FileInfoRecord info;
        u32 nSelector = 1;
        tsrv = GetFileInfo(&info, &nSelector);
    }
    if (tsrv != TSR_OK)
        return tsrv;

    const u32 nWanted = *length;
    u32 nRead = 0;
    u32 nPos = *offset;
    *length = 0;
    // Pieces are stored one after the other, so a short answer leaves no gap.
    while (nRead < nWanted) {
        const u32 nPiece = nWanted - nRead < FILE_PIECE_LEN ? nWanted - nRead : FILE_PIECE_LEN;
        u8 byOffset[2] = {HiByte(nPos), LoByte(nPos)};
        u8 byLen = static_cast<u8>(nPiece);
        tsrv = _ReadBinary(byOffset, out + nRead, &byLen, mode);
        if (tsrv != TSR_OK) {
            // The end of the file on a whole piece ends the read with what was read; on
            // the last, shorter piece it is a failure.
            if (tsrv == CARD_SW(0x6B00) && nPiece == FILE_PIECE_LEN)
                tsrv = TSR_OK;
            break;
        }
        // An empty answer does not move nRead on, so without this the loop could go on asking for
        // the same piece.
        if (byLen == 0)
            break;
        nRead += byLen;
        nPos += byLen;
        *length = nRead;
    }
    return tsrv;
}

// Writes one piece into the file selected last, so callers select first and keep offset + length
// within the file; neither is checked here.
TSRV CDevice::_UpdateBinary(u16 offset, const u8* data, u32 length, u32 mode)
{
    if (length > 255)
        return TSR_INVALID_PARAM;
    if (mode != FILE_TRANSFER_PLAIN && mode != FILE_TRANSFER_PROTECTED)
        return TSR_FAIL;
    if (data == nullptr && length > 0)
        return TSR_INVALID_PARAM;
    if (mode == FILE_TRANSFER_PROTECTED)
        return UpdateBinaryProtected(offset, data, length);

    u8 byCmd[5 + 255];
    byCmd[0] = 0x00;
    byCmd[1] = 0xD6;
    byCmd[2] = HiByte(offset);
    byCmd[3] = LoByte(offset);
    byCmd[4] = static_cast<u8>(length);
    if (length > 0)
        std::memcpy(byCmd + 5, data, length);
    return SendCommand(byCmd, 5 + length, false);
}

// One protected piece: the length byte and the data enciphered under the transfer key,
// and the command's MAC under the same key with the challenge as initial value.
TSRV CDevice::UpdateBinaryProtected(u16 offset, const u8* data, u32 length)
{
    // 255 bytes of data make a block of 256 and are refused below, so the protected limit is lower
    // than the 255 that _UpdateBinary accepts.
    const u32 nBlock = ProtectedBlockLen(length);
    // The block and the MAC must fit the one-byte Lc.
    if (nBlock + SM_MAC_LEN > 255)
        return TSR_INVALID_PARAM;

    u8 byPlain[256];
    byPlain[0] = static_cast<u8>(length);
    if (length > 0)
        std::memcpy(byPlain + 1, data, length);
    // When the length byte and the data fill the block, as 7 bytes do with blocks of 8, there is
    // no padding, and nBlock - length - 2 would wrap to a huge unsigned count. With 6 bytes, 80 is
    // the last byte and the count is 0.
    if (length + 1 < nBlock) {
        byPlain[length + 1] = 0x80;
        std::memset(byPlain + length + 2, 0, nBlock - length - 2);
    }

    u8 byChallenge[SM_CHALLENGE_LEN];
    u8 byKey[SM_KEY_LEN];
    u8 byCmd[5 + 255];
    TSRV tsrv = GetCardChallenge(byChallenge);
    if (tsrv == TSR_OK)
        tsrv = TransferKey(byKey);
    if (tsrv == TSR_OK) {
        const u32 nAlg = ALGID_3DES_112;
        const u32 nKeyLen = SM_KEY_LEN;
        u32 nLen = nBlock;
        tsrv = SoftSymmEncrypt(&nAlg, byKey, &nKeyLen, byPlain, &nLen, byCmd + 5, nullptr);
    }
    if (tsrv == TSR_OK) {
        byCmd[0] = 0x04;
        byCmd[1] = 0xD6;
        byCmd[2] = HiByte(offset);
        byCmd[3] = LoByte(offset);
        // Lc counts the enciphered block without the MAC at this point. It is the padded length;
        // the true length is inside the block as its first byte.
        byCmd[4] = static_cast<u8>(nBlock);
        tsrv = SendWithMac(byCmd, 5 + nBlock, byKey, byChallenge);
    }
    SecureZero(byPlain, nBlock);
    SecureZeroObject(byKey);
    SecureZeroObject(byChallenge);
    return tsrv;
}

TSRV CDevice::WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode)
{
    if (offset == nullptr || length == nullptr)
        return TSR_INVALID_PARAM;
    u16 wOffset = *offset;
    u32 nLength = *length;
    return _WriteFile(fid, &wOffset, data, &nLength, mode);
}

// Selects the file, checks the whole range against its size and then writes. A range that does not
// fit is refused before the first piece, but a failure in the middle leaves the earlier pieces
// written.
TSRV CDevice::_WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode)
{
    if (fid == nullptr || offset == nullptr || length == nullptr || mode == nullptr)
        return TSR_INVALID_PARAM;
    if (data == nullptr && *length != 0)
        return TSR_INVALID_PARAM;

    TSRV tsrv = _SelectFile(fid);
    if (tsrv != TSR_OK)
        return tsrv;
    u32 nSize = 0;
    tsrv = SelectedFileSize(this, &nSize);
    if (tsrv != TSR_OK)
        return tsrv;
    // Summed in 64 bits: offset 16 with length 0xFFFFFFF8 would wrap to 8 in 32 bits and pass. As
    // the size is a 16-bit value, the casts of the offsets below lose nothing.
    if (static_cast<uint64_t>(*offset) + *length > nSize)
        return TSR_DATA_LEN;

    const u32 nWhole = *length / FILE_PIECE_LEN;
    for (u32 i = 0; i < nWhole; ++i) {
        tsrv = _UpdateBinary(static_cast<u16>(*offset + FILE_PIECE_LEN * i), data + FILE_PIECE_LEN * i, FILE_PIECE_LEN,
                             *mode);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    const u32 nRest = *length % FILE_PIECE_LEN;
    if (nRest != 0)
        tsrv = _UpdateBinary(static_cast<u16>(*offset + FILE_PIECE_LEN * nWhole), data + FILE_PIECE_LEN * nWhole, nRest,
                             *mode);
    return tsrv;
}

// Reads the file selected last into a new buffer, so a selection has to come first, as in
// VerifyByKeyFid. On success the caller owns the buffer and returns it with FreeBuffer; when the
// size query, the allocation or a read fails, out is null and length 0.
TSRV CDevice::_ReadWholeFile(u8** out, u32* length)
{
    if (out == nullptr || length == nullptr)
        return TSR_INVALID_PARAM;
    *out = nullptr;
    *length = 0;
    u32 nSize = 0;
    TSRV tsrv = SelectedFileSize(this, &nSize);
    if (tsrv != TSR_OK)
        return tsrv;
    u8* pBuf = new (std::nothrow) u8[nSize == 0 ? 1 : nSize];
    if (pBuf == nullptr)
        return TSR_NO_MEMORY;
    std::memset(pBuf, 0, nSize == 0 ? 1 : nSize);

    u32 nRead = 0;
    u32 nMode = FILE_TRANSFER_PLAIN;
    while (nRead < nSize) {
        const u32 nPiece = nSize - nRead < FILE_PIECE_LEN ? nSize - nRead : FILE_PIECE_LEN;
        u8 byOffset[2] = {HiByte(nRead), LoByte(nRead)};
        u8 byLen = static_cast<u8>(nPiece);
        tsrv = _ReadBinary(byOffset, pBuf + nRead, &byLen, &nMode);
        if (tsrv != TSR_OK)
            break;
        // The token may stop before the reported size. This ends the loop, and length then tells
        // what was read while the rest of the buffer stays zero.
        if (byLen == 0)
            break;
        nRead += byLen;
    }
    if (tsrv != TSR_OK) {
        delete[] pBuf;
        return tsrv;
    }
    *out = pBuf;
    *length = nRead;
    return TSR_OK;
}

// Overwrites the first length bytes of a file with zeros and leaves the rest alone. A length of 0
// selects the file and writes nothing.
TSRV CDevice::_ZeroBinary(u16 fid, u32 length)
{
    TSRV tsrv = _SelectFile(&fid);
    if (tsrv != TSR_OK)
        return tsrv;
    u32 nSize = 0;
    tsrv = SelectedFileSize(this, &nSize);
    if (tsrv != TSR_OK)
        return tsrv;
    // Refused before the first write; the test also keeps nPos within 16 bits for the cast below.
    if (length > nSize)
        return TSR_DATA_LEN;

    static const u8 kZeros[FILE_PIECE_LEN] = {};
    for (u32 nPos = 0; nPos < length; nPos += FILE_PIECE_LEN) {
        const u32 nPiece = length - nPos < FILE_PIECE_LEN ? length - nPos : FILE_PIECE_LEN;
        tsrv = _UpdateBinary(static_cast<u16>(nPos), kZeros, nPiece, FILE_TRANSFER_PLAIN);
        if (tsrv != TSR_OK)
            return tsrv;
    }
    return TSR_OK;
}
