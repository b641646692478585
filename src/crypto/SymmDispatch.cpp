// Cipher dispatch by internal algorithm id; the mode follows from the presence of an IV.

#include <cstring>

#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"

namespace {

// Checks the arguments, then picks the routine from *algId and, within it, CBC when iv is given or
// ECB when it is null. Each supported cipher refuses a length that is not a whole number of its
// blocks before it accepts an empty one, so nothing is padded here: 12 bytes under DES gives
// TSR_INVALID_PARAM, 0 bytes gives TSR_OK without touching iv.
TSRV Dispatch(const u32* algId, const u8* key, const u32* keyLen, const u8* in, const u32* length, u8* out, u8* iv,
              u32 direction)
{
    if (algId == nullptr || key == nullptr || length == nullptr)
        return TSR_INVALID_PARAM;
    const u32 ulLen = *length;
    // Null data pointers are accepted only together with a zero length.
    if (ulLen != 0 && (in == nullptr || out == nullptr))
        return TSR_INVALID_PARAM;

    switch (*algId) {
    case ALGID_DES: {
        if (ulLen % 8 != 0)
            return TSR_INVALID_PARAM;
        if (ulLen == 0)
            return TSR_OK;
        if (iv != nullptr)
            return DESEncryptCBC(key, in, ulLen, out, iv, direction);
        // The expanded schedule is as secret as the key itself, hence the wipe before returning.
        DESSchedule ks;
        DESKeySchedule(key, &ks);
        DESBlocks(&ks, in, ulLen, out, direction);
        SecureZeroObject(ks);
        return TSR_OK;
    }
    case ALGID_3DES_112:
    case ALGID_3DES: {
        // The key length alone decides between two keys (K3 = K1) and three; the key buffer
        // holds three keys, so any other length is refused.
        if (keyLen == nullptr || (*keyLen != 16 && *keyLen != 24))
            return TSR_INVALID_PARAM;
        if (ulLen % 8 != 0)
            return TSR_INVALID_PARAM;
        if (ulLen == 0)
            return TSR_OK;
        u8 k[24] = {};
        std::memcpy(k, key, *keyLen);
        // With a 16-byte key K1 K2, bytes 0 to 7 are repeated at 16 to 23, which gives the
        // three-key routine K1 K2 K1.
        if (*keyLen == 16)
            std::memcpy(k + 16, k, 8);
        const TSRV rv = iv != nullptr ? TripleDESEncryptCBC(k, in, ulLen, out, iv, direction)
                                      : TripleDESEncryptECB(k, in, ulLen, out, direction);
        SecureZeroObject(k);
        return rv;
    }
    // As for DES, keyLen is not read here: the key buffer must hold the cipher's full fixed
    // length.
    case ALGID_SM4:
        if (ulLen % 16 != 0)
            return TSR_INVALID_PARAM;
        if (ulLen == 0)
            return TSR_OK;
        return iv != nullptr ? SM4EncryptCBC(key, in, ulLen, out, iv, direction)
                             : SM4EncryptECB(key, in, ulLen, out, direction);
    default: return TSR_NOT_SUPPORTED;
    }
}

}  // namespace

TSRV SoftSymmEncrypt(const u32* algId, const u8* key, const u32* keyLen, const u8* in, const u32* length, u8* out,
                     u8* iv)
{
    return Dispatch(algId, key, keyLen, in, length, out, iv, SOFT_SYMM_ENCRYPT);
}

TSRV SoftSymmDecrypt(const u32* algId, const u8* key, const u32* keyLen, const u8* in, const u32* length, u8* out,
                     u8* iv)
{
    return Dispatch(algId, key, keyLen, in, length, out, iv, SOFT_SYMM_DECRYPT);
}
