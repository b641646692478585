/*
 * Computes PIN digests and command MACs, and seals and opens short PINs with triple DES. Sealing
 * and opening each derive the transfer key afresh from the settings' key string, so a sealed PIN
 * opens only while that string is unchanged. The sealed form does not record the PIN's true
 * length; the caller must keep it and pass it back to open.
 */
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
    // Success without an object becomes TSR_NO_MEMORY, so a caller never sees TSR_OK with the
    // digest unwritten.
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
    // 8 input bytes give 16, and the longest input, 260, gives 264, which fits the 268-byte
    // buffer.
    u32 nPadded = (length / SM_BLOCK_LEN + 1) * SM_BLOCK_LEN;
    if (length > 0)
        std::memcpy(byBuf, data, length);
    byBuf[length] = 0x80;
    std::memset(byBuf + length + 1, 0, nPadded - length - 1);

    // The chaining value ends as the last cipher block.
    u8 byChain[SM_BLOCK_LEN];
    // The cipher updates the chaining value in place, so it works on a copy and the caller's
    // challenge stays intact.
    std::memcpy(byChain, challenge, SM_BLOCK_LEN);
    const u32 nAlg = ALGID_3DES_112;
    const u32 nKeyLen = SM_KEY_LEN;
    TSRV tsrv = SoftSymmEncrypt(&nAlg, key, &nKeyLen, byBuf, &nPadded, byBuf, byChain);
    if (tsrv == TSR_OK)
        std::memcpy(mac, byChain, SM_MAC_LEN);
    // Reached on failure too, so the padded input and the chaining value are wiped either way.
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

TSRV SmSealPin(const char* pin, u32 length, u8 sealed[SM_PIN_MAX_LEN], u32* pnSealedLen)
{
    if (pin == nullptr || sealed == nullptr || pnSealedLen == nullptr || length == 0 || length > SM_PIN_MAX_LEN)
        return TSR_INVALID_PARAM;
    u8 abPlain[SM_PIN_MAX_LEN] = {};
    u8 abOut[SM_PIN_MAX_LEN] = {};
    u8 abKey[SM_KEY_LEN];
    // The guards stand before the first secret is written, so the early returns below need no
    // wiping of their own.
    CScopedWipe w1(abPlain, sizeof(abPlain));
    CScopedWipe w2(abOut, sizeof(abOut));
    CScopedWipe w3(abKey, sizeof(abKey));
    std::memcpy(abPlain, pin, length);
    // Rounds up to whole blocks: 6 gives 8 and 9 gives 16, but 8 stays 8, since no block is added
    // as it is for the MAC.
    const u32 nEnc = (length + SM_BLOCK_LEN - 1) / SM_BLOCK_LEN * SM_BLOCK_LEN;
    TSRV rv = SmTransferKey(abKey);
    if (rv != TSR_OK)
        return rv;
    const u32 nAlg = ALGID_3DES_112, nKeyLen = SM_KEY_LEN;
    rv = SoftSymmEncrypt(&nAlg, abKey, &nKeyLen, abPlain, &nEnc, abOut, nullptr);
    if (rv != TSR_OK)
        return rv;
    // All 16 bytes are copied even when nEnc is 8, so sealed must have room for them.
    std::memcpy(sealed, abOut, SM_PIN_MAX_LEN);
    *pnSealedLen = nEnc;
    return TSR_OK;
}

TSRV SmOpenPin(const u8* sealed, u32 nSealedLen, u32 length, char* pin)
{
    if (sealed == nullptr || pin == nullptr || nSealedLen == 0 || nSealedLen > SM_PIN_MAX_LEN ||
        nSealedLen % SM_BLOCK_LEN != 0 || length > nSealedLen)
        return TSR_DATA_ERROR;
    u8 abPlain[SM_PIN_MAX_LEN];
    u8 abKey[SM_KEY_LEN];
    CScopedWipe w1(abPlain, sizeof(abPlain));
    CScopedWipe w2(abKey, sizeof(abKey));
    TSRV rv = SmTransferKey(abKey);
    if (rv != TSR_OK)
        return rv;
    const u32 nAlg = ALGID_3DES_112, nKeyLen = SM_KEY_LEN;
    rv = SoftSymmDecrypt(&nAlg, abKey, &nKeyLen, sealed, &nSealedLen, abPlain, nullptr);
    if (rv != TSR_OK)
        return rv;
    // Copies exactly length bytes and adds no terminator; a length above the PIN's own brings
    // padding zeros along.
    std::memcpy(pin, abPlain, length);
    return TSR_OK;
}
