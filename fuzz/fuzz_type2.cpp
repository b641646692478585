// Fuzz target: the type-2 block an RSA unwrap on the token gives back. Input: the block as
// the token gave it (its length taken as the modulus length, and once as one more).
#include <cstddef>
#include <cstdint>

#include "crypto/RsaPadding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512)
        return 0;
    const u32 n = static_cast<u32>(size);
    const u8* pKey = nullptr;
    u32 nKey = 0;
    if (ParsePkcs1Type2Block(data, n, n, &pKey, &nKey) == TSR_OK) {
        // The payload follows a zero separator at or after byte 2 and ends with the block.
        if (n < 3 || pKey < data + 3 || pKey + nKey != data + n || pKey[-1] != 0 || data[1] != 2)
            __builtin_trap();
    }
    if (ParsePkcs1Type2Block(data, n, n + 1, &pKey, &nKey) != TSR_INVALID_PARAM)
        __builtin_trap();
    return 0;
}
