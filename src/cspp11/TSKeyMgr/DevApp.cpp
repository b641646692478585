// Applications and their files: the application directory with its key file, data-object
// map and container file; the key files of a container; certificate and data-object
// files; and the loading of an application's key records.
#include <cstring>

#include "common/base/ByteOrder.h"
#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "platform/PlatWipe.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

// Sizes travel as 16 bits.
const u32 kMaxFileSize = 0xFFFF;

// The three extra bytes default to 0xFF. Of the callers here, only the private-key files in
// CreateContainer pass their own.
CreateFileInfo FileInfo(u32 nClass, u32 nSize, u8 a0, u8 a1, u8 a2, u8 a3, u8 x0 = 0xFF, u8 x1 = 0xFF, u8 x2 = 0xFF)
{
    CreateFileInfo info;
    info.ulClass = nClass;
    info.ulSize = nSize;
    info.byAccess[0] = a0;
    info.byAccess[1] = a1;
    info.byAccess[2] = a2;
    info.byAccess[3] = a3;
    info.byExtra[0] = x0;
    info.byExtra[1] = x1;
    info.byExtra[2] = x2;
    return info;
}

// Fills a record in place, so that no copy of the key is left anywhere else.
void SetRecord(KeyLoadRecord& r, u8 byId, u8 byType, u8 b2, u8 b3, u8 byRetry, u8 b5, const u8* key)
{
    r.ID = byId;
    // _WriteKey refuses a record with another length, so key must point to at least SM_KEY_LEN
    // readable bytes.
    r.byKeyLen = SM_KEY_LEN;
    r.KeyType = byType;
    r.byData2 = b2;
    r.byData3 = b3;
    r.byRetry = byRetry;
    r.byData5 = b5;
    std::memcpy(r.byKey, key, SM_KEY_LEN);
}

// Puts the same count in both nibbles: 3 gives 0x33 and 15 gives 0xFF. Above 15 the cast drops
// bits, so 16 would become 0x10; callers check the range first.
inline u8 RetryByte(u32 n) { return static_cast<u8>((n << 4) | n); }

// Runs before the first file is created, so that a null PIN or a count that is too high leaves
// nothing half built on the token. Zero retries pass, and the PIN lengths are not checked here.
bool PinArgsUsable(const char* adminPin, u32 adminRetries, const char* userPin, u32 userRetries)
{
    return adminPin != nullptr && userPin != nullptr && adminRetries <= APP_MAX_PIN_RETRIES &&
           userRetries <= APP_MAX_PIN_RETRIES;
}

}  // namespace

TSRV CDevice::_WriteKey(KeyLoadRecord* record)
{
    if (record == nullptr || record->byKeyLen != SM_KEY_LEN)
        return TSR_INVALID_PARAM;
    // 80 D4 01 ID 15, then KeyType, the four data bytes and the key.
    u8 byCmd[5 + 21] = {0x80, 0xD4, 0x01, record->ID, 21};
    byCmd[5] = record->KeyType;
    byCmd[6] = record->byData2;
    byCmd[7] = record->byData3;
    byCmd[8] = record->byRetry;
    byCmd[9] = record->byData5;
    // The key starts after five header and five attribute bytes. The 26-byte command leaves
    // exactly 16 bytes for it, so SM_KEY_LEN cannot grow without changing the array and the length
    // byte 21.
    std::memcpy(byCmd + 10, record->byKey, SM_KEY_LEN);
    const TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), true);
    // The log names the record by ID and type only; the key bytes must stay out of it.
    if (tsrv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "_WriteKey[ID:0x%02x, KeyType:0x%02x] failed. rv = 0x%08x", record->ID, record->KeyType,
               tsrv);
    return tsrv;
}

// Derives four keys (user PIN, admin PIN, settings string, transfer) and loads them as seven
// records into the current application. CreateAppFiles creates the key file before calling this.
// The lengths and counts come by pointer but are only read.
TSRV CDevice::_LoadSafeAppKeys(const char* adminPin, u32* adminPinLength, const char* userPin, u32* userPinLength,
                               u32* adminRetries, u32* userRetries)
{
    if (adminPin == nullptr || adminPinLength == nullptr || userPin == nullptr || userPinLength == nullptr ||
        adminRetries == nullptr || userRetries == nullptr)
        return TSR_INVALID_PARAM;
    // A count above 15 does not fit its nibble and would load a wrong try counter.
    if (*adminRetries > APP_MAX_PIN_RETRIES || *userRetries > APP_MAX_PIN_RETRIES)
        return TSR_INVALID_PARAM;
    const u8* pKeyString = CSettings::KeyString();
    if (pKeyString == nullptr)
        return TSR_KDF_INVALID_PARAM;

    u8 byUserKey[SM_KEY_LEN];
    u8 byAdminKey[SM_KEY_LEN];
    u8 byAppKey[SM_KEY_LEN];
    u8 byTransferKey[SM_KEY_LEN];
    // Each derivation runs only if the one before succeeded. There is no early return from here
    // on, so every path reaches the wipes at the end.
    TSRV tsrv = PinKey(userPin, *userPinLength, byUserKey);
    if (tsrv == TSR_OK)
        tsrv = PinKey(adminPin, *adminPinLength, byAdminKey);
    if (tsrv == TSR_OK)
        tsrv = DeriveKeyFromString(pKeyString, static_cast<i32>(SETTINGS_KEY_STRING_LEN), 0, 0, KDF_SELECTOR_64,
                                   byAppKey, SM_KEY_LEN, 1);
    if (tsrv == TSR_OK)
        tsrv = TransferKey(byTransferKey);

    if (tsrv == TSR_OK) {
        KeyLoadRecord records[7];
        SetRecord(records[0], 0x00, 0x39, 0xF0, 0x22, 0xFF, 0x12, byAppKey);
        // The admin PIN key has ID 0x01 and the user PIN key ID 0x00 under the same type 0x3A.
        // With 3 admin and 6 user retries, their retry bytes are 0x33 and 0x66.
        SetRecord(records[1], 0x01, 0x3A, 0xF0, 0x55, RetryByte(*adminRetries), 0x15, byAdminKey);
        SetRecord(records[2], 0x01, 0x3B, 0xF0, 0x55, 0x00, 0x05, byAdminKey);
        SetRecord(records[3], 0x00, 0x3A, 0xF0, 0x54, RetryByte(*userRetries), 0x14, byUserKey);
        SetRecord(records[4], 0x00, 0x3B, 0xF0, 0x54, 0xFF, 0x10, byUserKey);
        SetRecord(records[5], 0x00, 0x36, 0xF0, 0x22, 0xFF, 0x10, byTransferKey);
        // The admin key is loaded a third time, here under ID 0x00, so a change to how it is
        // derived affects records 1, 2 and 6 together.
        SetRecord(records[6], 0x00, 0x38, 0x33, 0x33, 0xFF, 0x10, byAdminKey);
        for (KeyLoadRecord& r : records) {
            tsrv = _WriteKey(&r);
            // Leaves the loop instead of returning, so that the records are still wiped. Records
            // already written stay on the token.
            if (tsrv != TSR_OK)
                break;
        }
        SecureZeroObject(records);
    }
    // Wiped also when a derivation failed, since the earlier keys are in their buffers by then.
    SecureZeroObject(byUserKey);
    SecureZeroObject(byAdminKey);
    SecureZeroObject(byAppKey);
    SecureZeroObject(byTransferKey);
    return tsrv;
}

// Fills the currently selected directory: first the key file, then its keys, then the two zeroed
// information files. It stops at the first failure and removes nothing, so the caller may be left
// with a partly filled application.
TSRV CDevice::CreateAppFiles(const char* adminPin, u32 adminRetries, const char* userPin, u32 userRetries)
{
    if (!PinArgsUsable(adminPin, adminRetries, userPin, userRetries))
        return TSR_INVALID_PARAM;

    u16 wFid = FID_KEYFILE;
    CreateFileInfo info = FileInfo(7, APP_KEYFILE_SIZE, 0xF0, 0xF0, 0x00, 0x00);
    TSRV tsrv = _CreateFile(&wFid, &info);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CreateAppFiles-_CreateFile 0x%04x failed(PIN). rv = 0x%08x", wFid, tsrv);
        return tsrv;
    }

    // The lengths come from strlen, so both PINs must end with a zero byte.
    u32 nAdminLen = static_cast<u32>(std::strlen(adminPin));
    u32 nUserLen = static_cast<u32>(std::strlen(userPin));
    tsrv = _LoadSafeAppKeys(adminPin, &nAdminLen, userPin, &nUserLen, &adminRetries, &userRetries);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CreateAppFiles-_LoadSafeAppKeys failed. rv = 0x%08x", tsrv);
        return tsrv;
    }

    struct {
        u16 wFid;
        u32 nSize;
        u8 byA2;
    } const kFiles[2] = {{FID_DATA_INFO, APP_DATA_INFO_SIZE, 3}, {FID_CONTAINERINFO, APP_CONTAINERINFO_SIZE, 4}};
    // Both files have class 2 and differ only in id, size and third access byte. Each is zeroed
    // right after creation, so that it starts with known contents.
    for (const auto& f : kFiles) {
        wFid = f.wFid;
        info = FileInfo(2, f.nSize, 0xF0, 0xF0, f.byA2, 0x00);
        tsrv = _CreateFile(&wFid, &info);
        if (tsrv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateAppFiles-_CreateFile 0x%04x failed(DataInfo). rv = 0x%08x", wFid, tsrv);
            return tsrv;
        }
        tsrv = _ZeroBinary(wFid, f.nSize);
        if (tsrv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateAppFiles-_ZeroBinary 0x%04x failed(DataInfo). rv = 0x%08x", wFid, tsrv);
            return tsrv;
        }
    }
    return TSR_OK;
}

// Creates the directory, selects it and fills it. The two rights arguments are ignored; access is
// fixed by the bytes below. A failure after creation leaves the directory on the token, and the
// caller has to delete it.
TSRV CDevice::CreateApp(u16* fid, u32* size, u32* readRights, u32* writeRights, const char* adminPin, u32 adminRetries,
                        const char* userPin, u32 userRetries)
{
    (void)readRights;
    (void)writeRights;
    if (fid == nullptr || size == nullptr || *size > kMaxFileSize ||
        !PinArgsUsable(adminPin, adminRetries, userPin, userRetries))
        return TSR_INVALID_PARAM;

    CreateFileInfo info = FileInfo(FILE_CLASS_DF, *size, 0xF0, 0xF0, 0x00, 0x00);
    TSRV tsrv = _CreateFile(fid, &info);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CreateApp-_CreateFile:0x%04x failed.[FILE_CLASS_DF]. rv = 0x%08x", *fid, tsrv);
    } else {
        // The files made next carry no parent id, so the new directory must be the current one
        // before CreateAppFiles runs.
        tsrv = _SelectFile(fid);
        if (tsrv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateApp-_SelectFile:0x%04x failed. [FILE_CLASS_DF]. rv = 0x%08x", *fid, tsrv);
        } else {
            tsrv = CreateAppFiles(adminPin, adminRetries, userPin, userRetries);
            if (tsrv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "CreateApp-CreateAppFiles:0x%04x failed. rv = 0x%08x", *fid, tsrv);
        }
    }
    // Reached after success and after any token failure, but not when the arguments were refused.
    ClearSecueState();
    return tsrv;
}

TSRV CDevice::DeleteApp(u16* fid)
{
    if (fid == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[7] = {0x80, 0xEE, 0x00, 0x00, 0x02, HiByte(*fid), LoByte(*fid)};
    return SendCommand(byCmd, sizeof(byCmd), false);
}

TSRV CDevice::DeleteCurrentApp()
{
    // The data length is 0 and no file id follows, unlike DeleteApp, so the caller must have
    // selected the right application beforehand.
    u8 byCmd[5] = {0x80, 0xEE, 0x00, 0x00, 0x00};
    return SendCommand(byCmd, sizeof(byCmd), false);
}

// Creates two public-key files, then two private-key files. For index 2 the ids are the base ids
// plus 4, and the third access bytes run 21, 22, 23, 24 in creation order.
TSRV CDevice::CreateContainer(u8 index, u32 deleteCertificates)
{
    // Past the sixth container the file ids run into the other files' ranges.
    if (index >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    const u32 n = index;
    // Counts up across both loops, so reordering the files would change their access bytes.
    u8 byA2 = static_cast<u8>(10 * n + 1);
    TSRV tsrv = TSR_OK;

    const u16 kPub[2] = {static_cast<u16>(FID_PUBKEY_EXCH + 2 * n), static_cast<u16>(FID_PUBKEY_SIGN + 2 * n)};
    for (u16 wFid : kPub) {
        CreateFileInfo info = FileInfo(2, APP_KEY_FILE_SIZE, 0xF0, 0xF0, byA2++, 0x00);
        tsrv = _CreateFile(&wFid, &info);
        if (tsrv == CARD_SW(0x6A89))
            tsrv = TSR_OK;  // left from before: emptied below
        if (tsrv == TSR_OK)
            tsrv = _ZeroBinary(wFid, APP_KEY_FILE_SIZE);
        if (tsrv != TSR_OK)
            break;
    }
    if (tsrv == TSR_OK) {
        const u16 kPri[2] = {static_cast<u16>(FID_PRIKEY_EXCH + 2 * n), static_cast<u16>(FID_PRIKEY_SIGN + 2 * n)};
        for (u16 wFid : kPri) {
            CreateFileInfo info = FileInfo(3, APP_KEY_FILE_SIZE, 0xEF, 0xF2, byA2++, 0xF0, 0xFF, 0xF2, 0xF2);
            tsrv = _CreateFile(&wFid, &info);
            // A private-key file that already exists is accepted as it is, without the zero fill
            // the public ones get.
            if (tsrv == CARD_SW(0x6A89))
                tsrv = TSR_OK;
            if (tsrv != TSR_OK)
                break;
        }
    }
    // Runs even if a key file failed above. The results are ignored, so a missing certificate file
    // does not fail the call.
    if (deleteCertificates != 0) {
        DeleteFileByFID(static_cast<u16>(FID_CERT_EXCH + 2 * n));
        DeleteFileByFID(static_cast<u16>(FID_CERT_SIGN + 2 * n));
    }
    // Removes all four key files, including any that existed before the call. The result is
    // dropped so that the caller sees the original error.
    if (tsrv != TSR_OK)
        DeleteContainer(index);
    return tsrv;
}

// Tries all four key files even if one fails and returns the last error. If the first and third
// fail, the third's code comes back, though the other two are gone. Certificate files are not
// touched.
TSRV CDevice::DeleteContainer(u8 index)
{
    if (index >= APP_MAX_CONTAINERS)
        return TSR_INVALID_PARAM;
    const u32 n = index;
    const u16 kFiles[4] = {static_cast<u16>(FID_PUBKEY_EXCH + 2 * n), static_cast<u16>(FID_PUBKEY_SIGN + 2 * n),
                           static_cast<u16>(FID_PRIKEY_EXCH + 2 * n), static_cast<u16>(FID_PRIKEY_SIGN + 2 * n)};
    TSRV tsrvLast = TSR_OK;
    for (u16 wFid : kFiles) {
        TSRV tsrv = DeleteFileByFID(wFid);
        if (tsrv != TSR_OK)
            tsrvLast = tsrv;
    }
    return tsrvLast;
}

// An existing file is an error here, unlike in CreateContainer. A failed zero fill is returned
// too, with the file left in place.
TSRV CDevice::CreateCert(u16 fid, u32 size)
{
    if (size > kMaxFileSize)
        return TSR_INVALID_PARAM;
    CreateFileInfo info = FileInfo(2, size, 0xF0, 0xF0, 0x01, 0x00);
    TSRV tsrv = _CreateFile(&fid, &info);
    if (tsrv != TSR_OK)
        return tsrv;
    return _ZeroBinary(fid, size);
}

TSRV CDevice::CreateDataFile(u16 fid, u32 size)
{
    if (size > kMaxFileSize)
        return TSR_INVALID_PARAM;
    CreateFileInfo info = FileInfo(2, size, 0xF0, 0xF0, 0x01, 0x00);
    TSRV tsrv = _CreateFile(&fid, &info);
    if (tsrv != TSR_OK)
        return tsrv;
    // The file exists now; a failed fill leaves it as the token made it.
    _ZeroBinary(fid, size);
    return TSR_OK;
}
