// PIN commands: verification, change and unblocking under a cryptogram and a command MAC
// over a fresh card challenge, the try counters, the login flag that every process sees
// in the PIN cache, and the reset of the token's security state.
//
// A PIN never travels: the token holds the same key derived from it. PIN keys, digests
// and command buffers are wiped before each operation returns.
#include <cstring>

#include "common/log/Logger.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

namespace {

// Key id of a PIN type: the administrator PIN (type 0) is key 1, the user PIN key 0.
inline u8 PinP2(u32 pinType) { return pinType == 0 ? 0x01 : 0x00; }

// A blocked PIN is the library's own code; every other status passes as it came.
inline TSRV MapPinResult(TSRV tsrv) { return tsrv == CARD_SW(0x6983) ? TSR_PIN_LOCKED : tsrv; }

TSRV Des3Ecb(const u8* key, const u8* in, u32 length, u8* out)
{
    const u32 nAlg = ALGID_3DES_112;
    const u32 nKeyLen = SM_KEY_LEN;
    return SoftSymmEncrypt(&nAlg, key, &nKeyLen, in, &length, out, nullptr);
}

inline bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

inline u32 TextLen(const char* text) { return static_cast<u32>(std::strlen(text)); }

}  // namespace

TSRV CDevice::GetPINInfo(PinInfo* out, u32* pinType)
{
    if (out == nullptr || pinType == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x00, 0x20, 0x00, PinP2(*pinType), 0x00};
    u8 byResp[DEV_RESP_LEN];
    u32 nRespLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nRespLen);
    if (tsrv != TSR_OK)
        return tsrv;
    if (nRespLen < 2) {
        TS_LOG(TS_LOG_ERR, "CDevice::GetPINInfo answer of %u bytes", nRespLen);
        return TSR_DATA_ERROR;
    }
    out->ulChanged = (byResp[1] & 0x80) != 0 ? 1 : 0;
    out->byMaxTries = static_cast<u8>(byResp[0] >> 4);
    out->byRemainingTries = static_cast<u8>(byResp[0] & 0x0F);
    return TSR_OK;
}

TSRV CDevice::GetPinTryCounter(u32* remaining)
{
    if (remaining == nullptr)
        return TSR_INVALID_PARAM;
    PinInfo info;
    std::memset(&info, 0, sizeof(info));
    u32 nType = 1;
    TSRV tsrv = GetPINInfo(&info, &nType);
    *remaining = tsrv == TSR_OK ? info.byRemainingTries : 0;
    return tsrv;
}

TSRV CDevice::VerifyPIN(const char* pin, u32* pinType)
{
    if (IsEmpty(pin) || pinType == nullptr)
        return TSR_INVALID_PARAM;
    const bool bUser = *pinType != 0;

    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    if (bUser && GetSN(szSN) != TSR_OK)
        return TSR_DEVICE_ERROR;

    u8 byKey[SM_KEY_LEN];
    TSRV tsrv = PinKey(pin, TextLen(pin), byKey);
    if (tsrv != TSR_OK) {
        SecureZeroObject(byKey);
        return tsrv;
    }

    // 04 20 00 P2 08 cryptogram, then the MAC.
    u8 byCmd[5 + SM_CHALLENGE_LEN + SM_MAC_LEN] = {0x04, 0x20, 0x00, PinP2(*pinType), SM_CHALLENGE_LEN};
    u8 byChallenge[SM_CHALLENGE_LEN];
    tsrv = GetCardChallenge(byChallenge);
    if (tsrv == TSR_OK)
        tsrv = Des3Ecb(byKey, byChallenge, SM_CHALLENGE_LEN, byCmd + 5);
    if (tsrv == TSR_OK)
        tsrv = SendWithMac(byCmd, 5 + SM_CHALLENGE_LEN, byKey, byChallenge);
    SecureZeroObject(byKey);
    SecureZeroObject(byCmd);
    SecureZeroObject(byChallenge);

    if (bUser && g_pPinCache != nullptr) {
        // Every attempt forgets the login; only a success sets it again. Both steps under
        // the cache lock, so that no process sees the old record between them.
        u32 nSNLen = TextLen(szSN);
        const bool bLocked = g_pPinCache->Lock() == TSR_OK;
        g_pPinCache->RemoveInfo(szSN, &nSNLen);
        if (tsrv == TSR_OK) {
            const u8 byLogin = 1;
            u32 nItem = PIN_CACHE_ITEM_LOGIN;
            g_pPinCache->SetInfo(szSN, &nSNLen, &byLogin, &nItem);
        }
        if (bLocked)
            g_pPinCache->Unlock();
    }
    return MapPinResult(tsrv);
}

u32 CDevice::GetLoginState()
{
    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    if (GetSN(szSN) != TSR_OK || g_pPinCache == nullptr)
        return 0;
    u32 nSNLen = TextLen(szSN);
    u32 nItem = PIN_CACHE_ITEM_LOGIN;
    u8 byLogin = 0;
    if (g_pPinCache->GetInfo(szSN, &nSNLen, &byLogin, &nItem) != TSR_OK)
        return 0;
    // The mapping is shared with everyone: only the value that a verification writes
    // counts as logged in.
    return byLogin == 1 ? 1 : 0;
}

TSRV CDevice::ChangePIN(const char* oldPin, const char* newPin, u32* pinType)
{
    if (IsEmpty(oldPin) || IsEmpty(newPin) || pinType == nullptr)
        return TSR_INVALID_PARAM;

    u8 byKey[SM_KEY_LEN];
    u8 byNew[SHA1_DIGEST_LEN];
    TSRV tsrv = PinKey(oldPin, TextLen(oldPin), byKey);
    if (tsrv == TSR_OK)
        tsrv = PinDigest(newPin, TextLen(newPin), byNew);
    if (tsrv != TSR_OK) {
        SecureZeroObject(byKey);
        SecureZeroObject(byNew);
        return tsrv;
    }

    // 84 5E 01 P2 18 E(challenge) E(first 16 bytes of the new PIN's digest), then the MAC.
    const u32 nData = SM_CHALLENGE_LEN + SM_KEY_LEN;
    u8 byCmd[5 + nData + SM_MAC_LEN] = {0x84, 0x5E, 0x01, PinP2(*pinType), static_cast<u8>(nData)};
    u8 byChallenge[SM_CHALLENGE_LEN];
    tsrv = GetCardChallenge(byChallenge);
    if (tsrv == TSR_OK)
        tsrv = Des3Ecb(byKey, byChallenge, SM_CHALLENGE_LEN, byCmd + 5);
    if (tsrv == TSR_OK)
        tsrv = Des3Ecb(byKey, byNew, SM_KEY_LEN, byCmd + 5 + SM_CHALLENGE_LEN);
    if (tsrv == TSR_OK)
        tsrv = SendWithMac(byCmd, 5 + nData, byKey, byChallenge);
    SecureZeroObject(byKey);
    SecureZeroObject(byNew);
    SecureZeroObject(byCmd);
    SecureZeroObject(byChallenge);
    return MapPinResult(tsrv);
}

TSRV CDevice::UnlockPIN(const char* adminPin, const char* newUserPin)
{
    if (IsEmpty(adminPin) || IsEmpty(newUserPin))
        return TSR_INVALID_PARAM;

    // 11 00, the new user PIN's whole digest, zeros, then 80 00 .. to 56 bytes.
    const u32 nBlock = 56;
    u8 byKey[SM_KEY_LEN];
    u8 byBlock[nBlock];
    std::memset(byBlock, 0, sizeof(byBlock));
    byBlock[0] = 0x11;
    byBlock[50] = 0x80;
    TSRV tsrv = PinKey(adminPin, TextLen(adminPin), byKey);
    if (tsrv == TSR_OK)
        tsrv = PinDigest(newUserPin, TextLen(newUserPin), byBlock + 2);
    if (tsrv != TSR_OK) {
        SecureZeroObject(byKey);
        SecureZeroObject(byBlock);
        return tsrv;
    }

    // 84 24 00 01 38 E(block), then the MAC; always under the administrator key.
    u8 byCmd[5 + nBlock + SM_MAC_LEN] = {0x84, 0x24, 0x00, 0x01, static_cast<u8>(nBlock)};
    u8 byChallenge[SM_CHALLENGE_LEN];
    tsrv = GetCardChallenge(byChallenge);
    if (tsrv == TSR_OK)
        tsrv = Des3Ecb(byKey, byBlock, nBlock, byCmd + 5);
    if (tsrv == TSR_OK)
        tsrv = SendWithMac(byCmd, 5 + nBlock, byKey, byChallenge);
    SecureZeroObject(byKey);
    SecureZeroObject(byBlock);
    SecureZeroObject(byCmd);
    SecureZeroObject(byChallenge);
    return MapPinResult(tsrv);
}

TSRV CDevice::ClearSecueState()
{
    u8 byCmd[5] = {0x80, 0xC2, 0x00, 0x00, 0x00};
    const TSRV r = SendCommand(byCmd, sizeof(byCmd), false);

    // The login flag goes whatever the token answered.
    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    if (GetSN(szSN) == TSR_OK && g_pPinCache != nullptr) {
        u32 nSNLen = TextLen(szSN);
        g_pPinCache->RemoveInfo(szSN, &nSNLen);
    }
    return r;
}
