/*
 * Turns a pass string and a selector into 8 to 32 bytes of key material. The selector picks a
 * constant T from the installation's settings; an SM3 hash over pass, selector and T becomes the
 * plaintext, and T XOR pass becomes the SM4 key that enciphers it in two chained blocks. The tail
 * of the ciphertext is the result.
 */
#include "crypto/KeyDerive.h"

#include <cstring>

#include "common/settings/Settings.h"
#include "platform/PlatWipe.h"
#include "crypto/SoftHash.h"
#include "crypto/SoftSymm.h"

namespace {

const u32 kChainingBlockOffset = 7 * SETTINGS_KDF_CONSTANT_LEN;

bool IsSelector(u32 selector)
{
    // The lower bound rejects 0, so selector / 16 - 1 cannot wrap and stays within 0..6.
    return selector >= KDF_SELECTOR_16 && selector <= KDF_SELECTOR_112 && selector % 16 == 0;
}

}  // namespace

TSRV DeriveKeyFromString(const u8* pass, i32 passLength, u32 /*reserved1*/, u32 /*reserved2*/, u32 selector, u8* out,
                         u32 outLength, u32 /*reserved3*/)
{
    // The length is checked while still signed, so a negative one fails before the cast; the
    // minimum also keeps i % nPassLen from dividing by zero.
    if (pass == nullptr || passLength < KDF_PASS_MIN_LEN || passLength > KDF_PASS_MAX_LEN || out == nullptr ||
        outLength < KDF_OUT_MIN_LEN || outLength > KDF_OUT_MAX_LEN || !IsSelector(selector))
        return TSR_KDF_INVALID_PARAM;

    const u8* constants = CSettings::KdfConstants();
    if (constants == nullptr)
        return TSR_KDF_INVALID_PARAM;
    const u8* table = constants + (selector / 16 - 1) * SETTINGS_KDF_CONSTANT_LEN;
    const u8* chaining = constants + kChainingBlockOffset;
    const u32 nPassLen = static_cast<u32>(passLength);

    // H = SM3(pass || selector as 4 bytes, least significant first || T).
    SM3Context ctx;
    // Zero counts matter: SM3Update derives the buffer fill from them.
    std::memset(&ctx, 0, sizeof(ctx));
    std::memcpy(ctx.state, SM3_IV, sizeof(ctx.state));
    const u8 bySelector[4] = {static_cast<u8>(selector), static_cast<u8>(selector >> 8),
                              static_cast<u8>(selector >> 16), static_cast<u8>(selector >> 24)};
    u8 hash[SM3_DIGEST_LEN];
    SM3Update(&ctx, pass, nPassLen);
    SM3Update(&ctx, bySelector, sizeof(bySelector));
    SM3Update(&ctx, table, SETTINGS_KDF_CONSTANT_LEN);
    SM3Final(&ctx, hash);

    // K = T XOR the pass string repeated over 16 bytes.
    u8 key[16];
    for (u32 i = 0; i < sizeof(key); ++i)
        key[i] = static_cast<u8>(table[i] ^ pass[i % nPassLen]);

    // SM4-CBC under K over H, with the chaining block as the initial value.
    u32 roundKeys[32];
    SM4KeyExpand(key, roundKeys);
    u8 block[16];
    u8 enc[32];
    for (u32 i = 0; i < 16; ++i)
        block[i] = static_cast<u8>(hash[i] ^ chaining[i]);
    SM4EncryptBlock(block, roundKeys, enc);
    for (u32 i = 0; i < 16; ++i)
        block[i] = static_cast<u8>(hash[16 + i] ^ enc[i]);
    SM4EncryptBlock(block, roundKeys, enc + 16);

    // For 16 bytes this copies enc[16..31], the second block alone; for 32, both blocks.
    std::memcpy(out, enc + sizeof(enc) - outLength, outLength);

    SecureZeroObject(ctx);
    SecureZero(hash, sizeof(hash));
    SecureZero(key, sizeof(key));
    SecureZero(roundKeys, sizeof(roundKeys));
    SecureZero(block, sizeof(block));
    SecureZero(enc, sizeof(enc));
    return TSR_OK;
}
