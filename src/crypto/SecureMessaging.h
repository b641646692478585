// The computations of the tokens' secure messaging that the device core and formatting
// share: the digest a PIN key comes from and the MAC of a command or a reply.
#pragma once

#include "common/base/TSResult.h"
#include "crypto/SoftHash.h"

// PIN keys and the transfer key are two-key triple-DES keys, challenges are 8 bytes and
// the MAC of a command is 4.
#define SM_KEY_LEN 16u
#define SM_CHALLENGE_LEN 8u
#define SM_MAC_LEN 4u
#define SM_BLOCK_LEN 8u
// The longest MAC input: a short command with its full data field.
#define SM_MAC_INPUT_MAX (5u + 255u)

// The SHA-1 digest of a PIN's characters; its first 16 bytes are the PIN key. The digest
// is the caller's to wipe.
TSRV SmPinDigest(const char* pin, u32 length, u8 digest[SHA1_DIGEST_LEN]);

// The MAC of a command or a reply: the input padded with 80 and zero bytes to a whole
// number of blocks (always at least one byte), triple-DES CBC under the key with the
// challenge as initial value; the first 4 bytes of the last block. At most
// SM_MAC_INPUT_MAX input bytes.
TSRV SmCommandMac(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], const u8* data, u32 length,
                  u8 mac[SM_MAC_LEN]);

// The transfer key that protects PIN transfers and cached PINs: the installation's key
// string derived with selector 112. The key is the caller's to wipe.
TSRV SmTransferKey(u8 key[SM_KEY_LEN]);

// The longest PIN a cached copy holds.
#define SM_PIN_MAX_LEN 16u

// A cached PIN: the PIN's 1 to SM_PIN_MAX_LEN bytes padded with zero bytes to whole blocks,
// triple-DES ECB under the transfer key. *pnSealedLen receives the padded length.
TSRV SmSealPin(const char* pin, u32 length, u8 sealed[SM_PIN_MAX_LEN], u32* pnSealedLen);
// The PIN's first `length` bytes back from a sealed copy of nSealedLen bytes (a whole
// number of blocks, at most SM_PIN_MAX_LEN, not below length).
TSRV SmOpenPin(const u8* sealed, u32 nSealedLen, u32 length, char* pin);
