#include "crypto/Random.h"

#include <openssl/rand.h>

#include "platform/PlatWipe.h"

namespace {

// RAND_priv_bytes takes an int: large requests go in pieces.
const u32 kMaxPiece = 1u << 20;

}  // namespace

TSRV CryptoRandomBytes(u8* out, u32 length)
{
    if (length == 0)
        return TSR_OK;
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    for (u32 done = 0; done < length;) {
        u32 n = length - done < kMaxPiece ? length - done : kMaxPiece;
        if (RAND_priv_bytes(out + done, static_cast<int>(n)) != 1) {
            SecureZero(out, length);
            return TSR_FAIL;
        }
        done += n;
    }
    return TSR_OK;
}

TSRV CryptoRandomNonZeroBytes(u8* out, u32 length)
{
    TSRV tsrv = CryptoRandomBytes(out, length);
    if (tsrv != TSR_OK)
        return tsrv;
    // Each zero byte is drawn again until it is not zero; the others stay as drawn.
    for (u32 i = 0; i < length; ++i) {
        while (out[i] == 0) {
            if (RAND_priv_bytes(&out[i], 1) != 1) {
                SecureZero(out, length);
                return TSR_FAIL;
            }
        }
    }
    return TSR_OK;
}
