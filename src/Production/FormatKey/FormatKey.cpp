// Token formatting over the device interface: the commands in their fixed order, the
// master-file keys from the installation settings, and the clean-up of the token's cache
// records.
#include "Production/FormatKey/FormatKey.h"

// The public header first: on Windows it brings the system's headers (see IDevice.h).
#include "skf_formatinfo.h"

#include <cstddef>
#include <cstring>

#include "common/base/ByteOrder.h"
#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatWipe.h"

namespace {

const u32 kLabelField = sizeof(FormatInfo::szLabel);
const u32 kMFKeyField = sizeof(FormatInfo::byMFKey);
// Bytes of the copy written to the token that are cleared first: the retry value, length
// and key material of master-file record 3F, and the tail.
const size_t kClearFrom1 = offsetof(FormatInfo, ulMFKeyRetry);
const size_t kClearTo1 = offsetof(FormatInfo, szLabel);
const size_t kClearFrom2 = offsetof(FormatInfo, byReserved98);
// The application size is the room per application less this.
const u32 kAppSizeReserve = 32;

// The keys that formatting loads or authenticates with.
struct SFormatKeys {
    u8 byK64[SM_KEY_LEN];
    u8 byK96[SM_KEY_LEN];  // also the external-authentication key
    u8 byK112[SM_KEY_LEN];
    u8 byPin1[SM_KEY_LEN];  // the first 16 bytes of the SHA-1 digest of each default PIN
    u8 byPin2[SM_KEY_LEN];

    ~SFormatKeys() { SecureZeroObject(*this); }
};

TSRV PinDigestKey(const char* szPin, u8 out[SM_KEY_LEN])
{
    if (szPin == nullptr)
        return TSR_FAIL;
    u8 byDigest[SHA1_DIGEST_LEN];
    TSRV rv = CDevice::PinDigest(szPin, static_cast<u32>(std::strlen(szPin)), byDigest);
    if (rv == TSR_OK)
        std::memcpy(out, byDigest, SM_KEY_LEN);
    SecureZeroObject(byDigest);
    return rv;
}

TSRV DeriveFormatKeys(SFormatKeys* pKeys)
{
    const u8* pKeyString = CSettings::KeyString();
    if (pKeyString == nullptr)
        return TSR_KDF_INVALID_PARAM;
    const i32 nPass = static_cast<i32>(SETTINGS_KEY_STRING_LEN);
    TSRV rv = DeriveKeyFromString(pKeyString, nPass, 0, 0, KDF_SELECTOR_64, pKeys->byK64, SM_KEY_LEN, 1);
    if (rv == TSR_OK)
        rv = DeriveKeyFromString(pKeyString, nPass, 0, 0, KDF_SELECTOR_96, pKeys->byK96, SM_KEY_LEN, 1);
    if (rv == TSR_OK)
        rv = DeriveKeyFromString(pKeyString, nPass, 0, 0, KDF_SELECTOR_112, pKeys->byK112, SM_KEY_LEN, 1);
    if (rv == TSR_OK)
        rv = PinDigestKey(CSettings::DefaultPin1(), pKeys->byPin1);
    if (rv == TSR_OK)
        rv = PinDigestKey(CSettings::DefaultPin2(), pKeys->byPin2);
    return rv;
}

// One command whose answer data are not needed.
TSRV Send(IDevice* pDev, const u8* pCmd, u32 nLen)
{
    u8 byResp[DEV_RESP_LEN];
    u32 nRespLen = sizeof(byResp);
    return pDev->SendAPDU(pCmd, &nLen, byResp, &nRespLen);
}

// The two-key triple-DES cryptogram of an 8-byte challenge.
TSRV Cryptogram(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], u8 out[SM_CHALLENGE_LEN])
{
    const u32 nAlg = ALGID_3DES_112;
    const u32 nKeyLen = SM_KEY_LEN;
    const u32 nLen = SM_CHALLENGE_LEN;
    return SoftSymmEncrypt(&nAlg, key, &nKeyLen, challenge, &nLen, out, nullptr);
}

TSRV Challenge(IDevice* pDev, u8 out[SM_CHALLENGE_LEN])
{
    u8 byLen = SM_CHALLENGE_LEN;
    return pDev->GetChallenge(out, &byLen);
}

// The clearing authentication: the cryptogram of a fresh challenge and 8 zero bytes,
// without a MAC. Without a challenge it is skipped; a refusal is only logged.
void ClearingAuth(IDevice* pDev, const u8 key[SM_KEY_LEN])
{
    u8 byChallenge[SM_CHALLENGE_LEN];
    if (Challenge(pDev, byChallenge) != TSR_OK)
        return;
    u8 byCmd[5 + 16] = {0x00, 0x82, 0x00, 0x01, 0x10};
    TSRV rv = Cryptogram(key, byChallenge, byCmd + 5);
    if (rv == TSR_OK)
        rv = Send(pDev, byCmd, sizeof(byCmd));
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_WRN, "ExAuth to clear failed! usrv = 0x%08x", rv);
}

// External authentication on the master file: the cryptogram of a fresh challenge and
// the MAC of 00 82 00 01 08 and the cryptogram, with the challenge as initial value.
TSRV ExAuth(IDevice* pDev, const u8 key[SM_KEY_LEN])
{
    u8 byChallenge[SM_CHALLENGE_LEN];
    TSRV rv = Challenge(pDev, byChallenge);
    if (rv != TSR_OK)
        return rv;
    u8 byCmd[5 + SM_CHALLENGE_LEN + SM_MAC_LEN] = {0x00, 0x82, 0x00, 0x01, SM_CHALLENGE_LEN};
    rv = Cryptogram(key, byChallenge, byCmd + 5);
    if (rv == TSR_OK)
        rv = CDevice::CommandMac(key, byChallenge, byCmd, 5 + SM_CHALLENGE_LEN, byCmd + 5 + SM_CHALLENGE_LEN);
    if (rv != TSR_OK)
        return rv;
    byCmd[4] = SM_CHALLENGE_LEN + SM_MAC_LEN;
    return Send(pDev, byCmd, sizeof(byCmd));
}

const u8 kErase[5] = {0x80, 0x0E, 0x00, 0x00, 0x00};

TSRV EraseMF(IDevice* pDev, const u8 key[SM_KEY_LEN])
{
    u16 wMF = FORMAT_FID_MF;
    TSRV rv = pDev->SelectFile(&wMF);
    if (rv == TSR_OK)
        rv = ExAuth(pDev, key);
    if (rv == TSR_OK)
        rv = Send(pDev, kErase, sizeof(kErase));
    return rv;
}

// The preparation command (its answer does not matter) and CREATE FILE of the master
// file with its directory name; the second command's result.
TSRV CreateMF(IDevice* pDev, u16 wFid, u8 byParam)
{
    u8 byPrep[5 + 8] = {0x80, 0x2A, 0x00, 0x00, 0x08};
    std::memset(byPrep + 5, 0xFF, 8);
    Send(pDev, byPrep, sizeof(byPrep));

    static const char kName[] = "1PAY.SYS.DDF01";
    u8 byCmd[5 + 24] = {0x80,         0xE0,         0x00, 0x00, 0x18,    0x3F, 0x00,
                        HiByte(wFid), LoByte(wFid), 0xF1, 0xF1, byParam, 0x00, 0x00};
    std::memcpy(byCmd + 14, kName, 14);
    byCmd[28] = 0x00;
    return Send(pDev, byCmd, sizeof(byCmd));
}

// CREATE FILE of an elementary file: kind 2 (binary file) or 7 (key file), the size and
// the attribute bytes b8 to b12.
TSRV CreateFileByTemplate(IDevice* pDev, u16 wFid, u32 nKind, u16 wSize, const u8 byAttr[5])
{
    u8 byCmd[16] = {
        0x80,         0xE0,         0x02,          0x00,         0x0B, static_cast<u8>(nKind == 7 ? 0x1E : 0x00),
        HiByte(wFid), LoByte(wFid), HiByte(wSize), LoByte(wSize)};
    std::memcpy(byCmd + 10, byAttr, 5);
    byCmd[15] = 0x00;
    return Send(pDev, byCmd, sizeof(byCmd));
}

// One WRITE KEY of the master file: 80 D4 01 P2, the key id, four attribute bytes and the
// key. The command buffer is wiped.
TSRV WriteMFKey(IDevice* pDev, u8 byP2, const u8 byRecord[5], const u8* pKey, u32 nKeyLen)
{
    u8 byCmd[5 + 5 + kMFKeyField] = {0x80, 0xD4, 0x01, byP2, static_cast<u8>(5 + nKeyLen)};
    std::memcpy(byCmd + 5, byRecord, 5);
    std::memcpy(byCmd + 10, pKey, nKeyLen);
    TSRV rv = Send(pDev, byCmd, 10 + nKeyLen);
    SecureZeroObject(byCmd);
    return rv;
}

// The six master-file key records in their order; the first refusal ends it.
TSRV LoadMFKeys(IDevice* pDev, const SFormatKeys& keys, const FormatInfo& info)
{
    const u8 byRetry = static_cast<u8>(info.ulMFKeyRetry & 0xFF);
    const u8 kRecord1[5] = {0xF9, 0xF0, 0x16, 0xFF, 0x12};
    const u8 kRecord2[5] = {0xF9, 0xF0, 0x32, 0xAA, 0x13};
    const u8 kRecord3[5] = {0xF7, 0xF0, 0x22, 0x00, 0x10};
    const u8 kRecord4[5] = {0xF8, 0xF0, 0x22, 0x00, 0x10};
    const u8 byRecord5[5] = {0x3F, 0xF0, 0x32, 0xFF, static_cast<u8>(16 * byRetry + 3)};
    const u8 kRecord6[5] = {0xF6, 0xF0, 0x32, 0x00, 0x10};
    TSRV rv = WriteMFKey(pDev, 0x00, kRecord1, keys.byK64, SM_KEY_LEN);
    if (rv == TSR_OK)
        rv = WriteMFKey(pDev, 0x01, kRecord2, keys.byK96, SM_KEY_LEN);
    if (rv == TSR_OK)
        rv = WriteMFKey(pDev, 0x01, kRecord3, keys.byPin1, SM_KEY_LEN);
    if (rv == TSR_OK)
        rv = WriteMFKey(pDev, 0x01, kRecord4, keys.byPin2, SM_KEY_LEN);
    if (rv == TSR_OK)
        rv = WriteMFKey(pDev, 0x00, byRecord5, info.byMFKey, info.ulMFKeyLen);
    if (rv == TSR_OK)
        rv = WriteMFKey(pDev, 0x00, kRecord6, keys.byK112, SM_KEY_LEN);
    return rv;
}

TSRV WritePlain(IDevice* pDev, u16 wFid, const u8* pData, u32 nLen)
{
    u16 wOffset = 0;
    u32 nMode = FILE_TRANSFER_PLAIN;
    return pDev->WriteFile(&wFid, &wOffset, pData, &nLen, &nMode);
}

TSRV Fail(const char* szStep, TSRV rv)
{
    TS_LOG(TS_LOG_ERR, "%s usrv = 0x%08x", szStep, rv);
    return rv;
}

// Steps 10 to 14: the master file's files and keys and the format information; the first
// failure ends them.
TSRV BuildMasterFile(IDevice* pDev, const SFormatKeys& keys, FormatInfo* pInfo)
{
    u16 wFid = FORMAT_FID_MF;
    TSRV rv = pDev->SelectFile(&wFid);
    if (rv != TSR_OK)
        return Fail("SelectFile Failed.", rv);
    const u8 kKeyFileAttr[5] = {0xF0, 0xF0, 0x00, 0x00, 0xFF};
    rv = CreateFileByTemplate(pDev, FORMAT_FID_KEYFILE, 7, FORMAT_KEYFILE_SIZE, kKeyFileAttr);
    if (rv != TSR_OK)
        return Fail("Create ClassKey Failed.", rv);
    rv = LoadMFKeys(pDev, keys, *pInfo);
    if (rv != TSR_OK)
        return Fail("LoadMFKeys Failed.", rv);

    const u8 kAppInfoAttr[5] = {0xF0, 0x33, 0x02, 0x00, 0xFF};
    rv = CreateFileByTemplate(pDev, FORMAT_FID_APPINFO, 2, FORMAT_APPINFO_SIZE, kAppInfoAttr);
    if (rv != TSR_OK)
        return Fail("Create AppInfo Failed.", rv);
    wFid = FORMAT_FID_APPINFO;
    rv = pDev->SelectFile(&wFid);
    if (rv != TSR_OK)
        return Fail("Select AppInfo Failed.", rv);
    static const u8 kZeroAppInfo[FORMAT_APPINFO_SIZE] = {};
    rv = WritePlain(pDev, FORMAT_FID_APPINFO, kZeroAppInfo, FORMAT_APPINFO_SIZE);
    if (rv != TSR_OK)
        return Fail("Write AppInfo Failed.", rv);

    const u8 kFormatInfoAttr[5] = {0xF0, 0x33, 0x03, 0x00, 0xFF};
    rv = CreateFileByTemplate(pDev, FORMAT_FID_FORMATINFO, 2, FORMATINFO_FILE_LEN, kFormatInfoAttr);
    if (rv != TSR_OK)
        return Fail("Create FomatInfo Failed.", rv);
    wFid = FORMAT_FID_FORMATINFO;
    rv = pDev->SelectFile(&wFid);
    if (rv != TSR_OK)
        return Fail("Select FomatInfo Failed.", rv);
    u32 nRoom = 0;
    rv = pDev->GetAvailableRoom(&nRoom);
    if (rv != TSR_OK)
        return Fail("GetAvailableRoom Failed.", rv);
    // The divisor was checked to be non-zero; a room that leaves no more than the reserve
    // per application would make the size wrap around.
    const u32 nDivisor = pInfo->ulAppSize;
    if (nRoom / nDivisor <= kAppSizeReserve) {
        TS_LOG(TS_LOG_ERR, "FormatKey room %u too small for the divisor %u.", nRoom, nDivisor);
        return TSR_INVALID_PARAM;
    }
    pInfo->ulAppSize = nRoom / nDivisor - kAppSizeReserve;

    u8 byFile[FORMATINFO_FILE_LEN];
    std::memset(byFile, 0, sizeof(byFile));
    std::memcpy(byFile, pInfo, sizeof(FormatInfo));
    SecureZero(byFile + kClearFrom1, kClearTo1 - kClearFrom1);
    std::memset(byFile + kClearFrom2, 0, sizeof(FormatInfo) - kClearFrom2);
    rv = WritePlain(pDev, FORMAT_FID_FORMATINFO, byFile, sizeof(byFile));
    SecureZeroObject(byFile);
    if (rv != TSR_OK)
        return Fail("Write FomatInfo Failed.", rv);
    return TSR_OK;
}

// Drops the token's records from the session-key, format-information and
// device-information caches, in that order; a cache that cannot be opened is skipped.
void CleanCaches(const char* szSerial)
{
    u32 nKeyLen = static_cast<u32>(strnlen(szSerial, CACHE_KEY_SIZE + 1));
    if (nKeyLen == 0 || nKeyLen > CACHE_KEY_SIZE) {
        TS_LOG(TS_LOG_WRN, "FormatKey: no serial number; the cache records are kept.");
        return;
    }
    const u32 kKinds[3] = {CACHE_KIND_SESSIONKEY, CACHE_KIND_FORMATINFO, CACHE_KIND_DEV};
    for (u32 nKind : kKinds) {
        ICache* pCache = ICache::CreateCache(CacheMappingName(nKind), &nKind);
        if (pCache == nullptr)
            continue;
        u32 nLen = nKeyLen;
        pCache->RemoveInfo(szSerial, &nLen);
        pCache->Release();
    }
}

}  // namespace

TSRV CheckFormatInfo(const FormatInfo* pInfo)
{
    if (pInfo == nullptr)
        return TSR_INVALID_PARAM;
    // That application model is not made by formatting.
    if (pInfo->byCommonAppModel == 1 && pInfo->bySafeApp == 1)
        return TSR_INVALID_PARAM;
    // The label is counted within its field: one that fills it has no terminator there.
    if (strnlen(pInfo->szLabel, kLabelField) == 0)
        return TSR_INVALID_PARAM;
    const u32 nKeyLen = pInfo->ulMFKeyLen;
    if (nKeyLen == 0 || nKeyLen > kMFKeyField)
        return TSR_INVALID_PARAM;
    if (pInfo->ulAppSize == 0)
        return TSR_INVALID_PARAM;
    return TSR_OK;
}

TSRV FormatKey(IDevice* pDevice, FormatInfo* pInfo, const char* szDeviceSerial)
{
    if (pDevice == nullptr)
        return TSR_INVALID_PARAM;
    TSRV rv = CheckFormatInfo(pInfo);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "FormatKey: format information refused. usrv = 0x%08x", rv);
        return rv;
    }
    SFormatKeys keys;
    rv = DeriveFormatKeys(&keys);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "FormatKey: key derivation failed. usrv = 0x%08x", rv);
        return rv;
    }
    // The label as a terminated text, whether or not it fills its field.
    char szLabel[kLabelField + 1];
    std::memset(szLabel, 0, sizeof(szLabel));
    std::memcpy(szLabel, pInfo->szLabel, strnlen(pInfo->szLabel, kLabelField));

    char szATR[DEV_ATR_TEXT_LEN];
    rv = pDevice->GetATR(szATR);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetATR failed! usrv = 0x%08x", rv);
        return rv;
    }
    ClearingAuth(pDevice, keys.byK96);
    rv = Send(pDevice, kErase, sizeof(kErase));
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_WRN, "First Erase MF failed! usrv = 0x%08x", rv);

    // From here on the token may have lost its files: every exit drops its cache records.
    char szSerial[DEV_SN_TEXT_LEN];
    std::memset(szSerial, 0, sizeof(szSerial));
    if (pDevice->GetSN(szSerial) != TSR_OK || szSerial[0] == '\0') {
        std::memset(szSerial, 0, sizeof(szSerial));
        if (szDeviceSerial != nullptr)
            std::memcpy(szSerial, szDeviceSerial, strnlen(szDeviceSerial, sizeof(szSerial) - 1));
    }

    rv = pDevice->SetLabel(szLabel);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SetLabel failed! usrv = 0x%08x", rv);
    } else {
        rv = pDevice->GetATR(szATR);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GetATR failed! usrv = 0x%08x", rv);
    }
    if (rv == TSR_OK) {
        TSRV rvStep = EraseMF(pDevice, keys.byK96);
        if (rvStep != TSR_OK)
            TS_LOG(TS_LOG_WRN, "EraseMF Failed. usrv = 0x%08x", rvStep);
        rvStep = CreateMF(pDevice, FORMAT_FID_MF, 0x01);
        if (rvStep != TSR_OK)
            TS_LOG(TS_LOG_ERR, "CreateMF Failed. usrv = 0x%08x", rvStep);
        rv = BuildMasterFile(pDevice, keys, pInfo);
    }
    CleanCaches(szSerial);
    return rv;
}
