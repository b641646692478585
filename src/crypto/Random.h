// Random bytes for every layer: challenges, padding, wrapping keys, key material.
#pragma once

#include "common/base/TSResult.h"

// Fills out[0..length) from the system's cryptographic generator. TSR_FAIL when the
// generator cannot deliver (nothing usable is left in out); TSR_INVALID_PARAM for a null
// buffer with a nonzero length.
TSRV CryptoRandomBytes(u8* out, u32 length);

// The same with no zero byte anywhere, for the padding string of a PKCS #1 type-2 block.
TSRV CryptoRandomNonZeroBytes(u8* out, u32 length);
