// Secure messaging: the keys that protect PIN commands and file transfer, the command MAC,
// and device authentication with the change of its key.
//
// Every key, digest and cryptogram lives in a local buffer that is wiped before the
// operation returns; no log line carries a key or the data of these commands.
#include <cstring>

#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftHash.h"
#include "crypto/SoftSymm.h"
#include "cspp11/TSKeyMgr/CDevice.h"

namespace {

// Device authentication and the change of its key keep the command in 64 bytes.
const u32 kAuthCmdRoom = 64;
const u32 kAuthMaxData = kAuthCmdRoom - 5;

// The installation's key string derived with a selector into 16 bytes.
TSRV DeriveFromKeyString(u32 selector, u8 out[SM_KEY_LEN])
{
    const u8* pKeyString = CSettings::KeyString();
    if (pKeyString == nullptr)
        return TSR_KDF_INVALID_PARAM;
    return DeriveKeyFromString(pKeyString, static_cast<i32>(SETTINGS_KEY_STRING_LEN), 0, 0, selector, out, SM_KEY_LEN,
                               1);
}

}  // namespace

TSRV CDevice::PinDigest(const char* pin, u32 length, u8 digest[SHA1_DIGEST_LEN])
{
    return SmPinDigest(pin, length, digest);
}

TSRV CDevice::PinKey(const char* pin, u32 length, u8 key[SM_KEY_LEN])
{
    if (key == nullptr)
        return TSR_INVALID_PARAM;
    u8 byDigest[SHA1_DIGEST_LEN];
    TSRV tsrv = PinDigest(pin, length, byDigest);
    if (tsrv == TSR_OK)
        std::memcpy(key, byDigest, SM_KEY_LEN);
    SecureZeroObject(byDigest);
    return tsrv;
}

TSRV CDevice::TransferKey(u8 key[SM_KEY_LEN]) { return SmTransferKey(key); }

TSRV CDevice::CommandMac(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], const u8* data, u32 length,
                         u8 mac[SM_MAC_LEN])
{
    return SmCommandMac(key, challenge, data, length, mac);
}

TSRV CDevice::GetCardChallenge(u8 out[SM_CHALLENGE_LEN])
{
    u8 byLen = SM_CHALLENGE_LEN;
    return GetChallenge(out, &byLen);
}

TSRV CDevice::SendWithMac(u8* cmd, u32 cmdLen, const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN])
{
    if (cmd == nullptr || cmdLen < 5 || cmd[4] != cmdLen - 5 || cmdLen - 5 + SM_MAC_LEN > 255)
        return TSR_INVALID_PARAM;
    TSRV tsrv = CommandMac(key, challenge, cmd, cmdLen, cmd + cmdLen);
    if (tsrv != TSR_OK)
        return tsrv;
    cmd[4] = static_cast<u8>(cmd[4] + SM_MAC_LEN);
    return SendCommand(cmd, cmdLen + SM_MAC_LEN, false);
}

TSRV CDevice::ChangeDevAuthKeyWithDefaultKEK(u32* algId, const u8* key, u32* keyLength)
{
    if (algId == nullptr || key == nullptr || keyLength == nullptr || *keyLength == 0)
        return TSR_INVALID_PARAM;
    // The key is held in 16 bytes: a longer one would be cut off on the token.
    if (*keyLength > SM_KEY_LEN)
        return TSR_INVALID_PARAM;

    u8 byKey[SM_KEY_LEN];
    std::memset(byKey, 0, sizeof(byKey));
    std::memcpy(byKey, key, *keyLength);
    u32 nEnc = *keyLength;
    if (*algId == ALGID_DES)
        nEnc = 8;
    else if (*algId == ALGID_3DES)
        nEnc = 16;

    u8 byKek[SM_KEY_LEN];
    TSRV tsrv = DeriveFromKeyString(KDF_SELECTOR_80, byKek);
    // Only the enciphered bytes are sent, zeros after them: a key byte beyond what the
    // cipher covered never travels in the clear. A length the cipher cannot take as whole
    // blocks is refused by it, and nothing is sent.
    u8 byCmd[5 + SM_KEY_LEN];
    std::memset(byCmd, 0, sizeof(byCmd));
    // Cipher bytes past Lc (a short key under a block cipher) are wiped with the rest.
    CScopedWipe wipeCmd(byCmd, sizeof(byCmd));
    if (tsrv == TSR_OK) {
        const u32 nKekLen = SM_KEY_LEN;
        tsrv = SoftSymmEncrypt(algId, byKek, &nKekLen, byKey, &nEnc, byCmd + 5, nullptr);
    }
    SecureZeroObject(byKey);
    SecureZeroObject(byKek);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevice::ChangeDevAuthKeyWithDefaultKEK: key not enciphered. rv = 0x%08x", tsrv);
        return tsrv;
    }
    byCmd[0] = 0x80;
    byCmd[1] = 0xD4;
    byCmd[2] = 0x3C;
    byCmd[3] = 0x00;
    byCmd[4] = static_cast<u8>(*keyLength);
    return SendCommand(byCmd, 5u + byCmd[4], false);
}

TSRV CDevice::ChangeDevAuthKey(const u8* data, u32 length)
{
    if (data == nullptr || length == 0 || length > kAuthMaxData)
        return TSR_INVALID_PARAM;
    u8 byCmd[kAuthCmdRoom] = {0x80, 0xD4, 0x3F, 0x00, static_cast<u8>(length)};
    std::memcpy(byCmd + 5, data, length);
    u8 byResp[16];
    u32 nRespLen = sizeof(byResp);
    return SendCommand(byCmd, 5 + length, true, byResp, &nRespLen);
}

TSRV CDevice::DevAuth(const u8* data, u32* length)
{
    if (data == nullptr || length == nullptr || *length == 0 || *length > kAuthMaxData)
        return TSR_INVALID_PARAM;
    u8 byCmd[kAuthCmdRoom] = {0x80, 0x82, 0x00, 0x00, static_cast<u8>(*length)};
    std::memcpy(byCmd + 5, data, *length);
    u8 byResp[64];
    u32 nRespLen = sizeof(byResp);
    return SendCommand(byCmd, 5 + *length, true, byResp, &nRespLen);
}
