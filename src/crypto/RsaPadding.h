// The PKCS #1 v1.5 type-1 (signature) block: 00 01, a run of FF bytes, 00, then the
// payload up to the end of the block. The parser tells a block of the wrong length, a
// malformed block and a payload other than the expected one apart, so that each caller
// can give its own result for each.
#pragma once

#include "common/base/TSResult.h"

// The fewest FF bytes a well-formed block carries.
#define PKCS1_MIN_PAD_LEN 8u

enum class Pkcs1Type1 {
    Ok,           // well formed (and, for the check, the payload is the data)
    WrongLength,  // the block is not as long as the modulus
    Malformed,    // not 00 01, a byte other than FF in the run, a run shorter than minPad, or no 00
    Mismatch,     // well formed, but the payload is not the data (CheckPkcs1Type1Block only)
};

// Parses blockLen bytes as a type-1 block of modLen bytes with at least minPad FF bytes;
// on Ok, *payload points into block and *payloadLen is the payload's length (possibly 0).
Pkcs1Type1 ParsePkcs1Type1Block(const u8* block, u32 blockLen, u32 modLen, u32 minPad, const u8** payload,
                                u32* payloadLen);

// Parses the block as above and compares its payload with the dataLen bytes of data:
// the same length and the same bytes.
Pkcs1Type1 CheckPkcs1Type1Block(const u8* block, u32 blockLen, u32 modLen, u32 minPad, const u8* data, u32 dataLen);

// The PKCS #1 v1.5 type-2 (encryption) block: 00 02, padding, 00, then the payload.
// blockLen must equal modLen (else TSR_INVALID_PARAM); a block not starting 00 02 or
// without a 00 after the padding gives TSR_DATA_ERROR. The padding is not examined
// otherwise (a separator right after 00 02 is accepted). On success *payload points into
// block.
TSRV ParsePkcs1Type2Block(const u8* block, u32 blockLen, u32 modLen, const u8** payload, u32* payloadLen);
