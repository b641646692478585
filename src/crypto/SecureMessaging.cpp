#include "crypto/SecureMessaging.h"

#include <cstring>

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "crypto/SoftSymm.h"
#include "platform/PlatWipe.h"

TSRV SmPinDigest(const char* pin, u32 length, u8 digest[SHA1_DIGEST_LEN])
{
    if (pin == nullptr || digest == nullptr)
        return TSR_INVALID_PARAM;
    const u32 nAlg = ALGID_SHA1;
    ISoftHash* pHash = nullptr;
    TSRV tsrv = CreateSoftHash(&nAlg, &pHash);
    if (tsrv != TSR_OK || pHash == nullptr)
        return tsrv != TSR_OK ? tsrv : TSR_NO_MEMORY;
    pHash->Update(reinterpret_cast<const u8*>(pin), length);
    pHash->Final(digest);
    // The hash object wipes its state when it is destroyed.
    pHash->Release();
    return TSR_OK;
}

TSRV SmCommandMac(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], const u8* data, u32 length,
                  u8 mac[SM_MAC_LEN])
{
    if (key == nullptr || challenge == nullptr || mac == nullptr || (data == nullptr && length > 0))
        return TSR_INVALID_PARAM;
    if (length > SM_MAC_INPUT_MAX)
        return TSR_INVALID_PARAM;

    // Padding is always added: 80, then zeros to the end of the block.
    u8 byBuf[SM_MAC_INPUT_MAX + SM_BLOCK_LEN];
    u32 nPadded = (length / SM_BLOCK_LEN + 1) * SM_BLOCK_LEN;
    if (length > 0)
        std::memcpy(byBuf, data, length);
    byBuf[length] = 0x80;
    std::memset(byBuf + length + 1, 0, nPadded - length - 1);

    // The chaining value ends as the last cipher block.
    u8 byChain[SM_BLOCK_LEN];
    std::memcpy(byChain, challenge, SM_BLOCK_LEN);
    const u32 nAlg = ALGID_3DES_112;
    const u32 nKeyLen = SM_KEY_LEN;
    TSRV tsrv = SoftSymmEncrypt(&nAlg, key, &nKeyLen, byBuf, &nPadded, byBuf, byChain);
    if (tsrv == TSR_OK)
        std::memcpy(mac, byChain, SM_MAC_LEN);
    SecureZero(byBuf, nPadded);
    SecureZeroObject(byChain);
    return tsrv;
}

TSRV SmTransferKey(u8 key[SM_KEY_LEN])
{
    if (key == nullptr)
        return TSR_INVALID_PARAM;
    const u8* pKeyString = CSettings::KeyString();
    if (pKeyString == nullptr)
        return TSR_KDF_INVALID_PARAM;
    return DeriveKeyFromString(pKeyString, static_cast<i32>(SETTINGS_KEY_STRING_LEN), 0, 0, KDF_SELECTOR_112, key,
                               SM_KEY_LEN, 1);
}
