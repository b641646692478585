// Key forms of the token and of the host.
//
// Card item (what key files on the token hold): [tag u8][length u8][value], a length
// byte 0 meaning 256.
//  - StdPubBLOB, public-key files: RSA 'n' L modulus 'e' 04 exponent (L = 0x80 for
//    RSA-1024, 0x00 = 256 for RSA-2048); SM2 'x' 20 X 'y' 20 Y.
//  - StdPrivBLOB, private-key files: RSA 'p' 'q' 'P' (d mod (p-1)) 'Q' (d mod (q-1))
//    'I' (q^-1 mod p), each bits / 16 bytes long; SM2 'd' 20 d. The private exponent
//    is never stored.
// KeyTLV, the host form: each card item becomes [tag][length u16 big-endian][value].
// All numbers and coordinates are big-endian.
#pragma once

#include <cstdint>

#include "crypto/AlgId.h"
#include "common/base/TSResult.h"

// Tags.
#define KEY_TAG_MODULUS 'n'
#define KEY_TAG_PUBLIC_EXPONENT 'e'
#define KEY_TAG_PRIVATE_EXPONENT 'd'  // RSA material from the token's external generation
#define KEY_TAG_PRIME1 'p'
#define KEY_TAG_PRIME2 'q'
#define KEY_TAG_PRIME1_EXPONENT 'P'
#define KEY_TAG_PRIME2_EXPONENT 'Q'
#define KEY_TAG_COEFFICIENT 'I'
#define KEY_TAG_SM2_X 'x'
#define KEY_TAG_SM2_Y 'y'
#define KEY_TAG_SM2_PRIVATE 'd'

#define CARD_ITEM_HEADER_LEN 2u
#define KEYTLV_HEADER_LEN 3u
#define CARD_ITEM_MAX_VALUE_LEN 256u
#define RSA_PUBLIC_EXPONENT_LEN 4u
#define SM2_COORDINATE_LEN 32u

// StdPubBLOB sizes.
#define STDPUBBLOB_RSA1024_LEN 136u
#define STDPUBBLOB_RSA2048_LEN 264u
#define STDPUBBLOB_SM2_LEN 68u
// StdPrivBLOB sizes (without the modulus and exponent that some writers append).
#define STDPRIVBLOB_RSA1024_LEN 330u
#define STDPRIVBLOB_RSA2048_LEN 650u
#define STDPRIVBLOB_SM2_LEN 34u
// KeyTLV public keys.
#define KEYTLV_RSA1024_PUB_LEN 138u
#define KEYTLV_RSA2048_PUB_LEN 266u
#define KEYTLV_SM2_PUB_LEN 70u
#define KEYTLV_PUB_MAX_LEN KEYTLV_RSA2048_PUB_LEN
// RSA key material of the token's external key generation: the card items n, d, p, q,
// P, Q, I and e, in this order.
#define GENEXTRSAKEY_RSA1024_LEN 596u
#define GENEXTRSAKEY_RSA2048_LEN 1172u

// One entry of either form; the value points into the caller's buffer.
struct KeyItem {
    u8 tag;
    u32 length;
    const u8* value;
};

enum KeyFormStep : u32 {
    KEYFORM_ITEM = 0,       // an entry was read into the item, the offset moved past it
    KEYFORM_END = 1,        // the offset is at the end of the data
    KEYFORM_TRUNCATED = 2,  // the entry's header or value runs past the data
};

// Reads the KeyTLV entry at *offset of `length` bytes at `data`. A null pointer or an
// offset beyond the data gives KEYFORM_TRUNCATED.
KeyFormStep KeyTLVNext(const u8* data, u32 length, u32* offset, KeyItem* item);

// The same for the card form (a length byte 0 is 256).
KeyFormStep CardItemNext(const u8* data, u32 length, u32* offset, KeyItem* item);

// ---- Whole key forms -------------------------------------------------------------------

// The length of the StdPubBLOB announced by its length byte (the form's second byte):
// 0x80 RSA-1024 (136), 0x00 RSA-2048 (264), 0x20 SM2 (68); 0 for any other value.
u32 StdPubBLOBLength(u8 lengthByte);

// True when the `length` bytes at `blob` are exactly one StdPubBLOB: 'n' with 128 or 256
// bytes then 'e' with 4, or 'x' then 'y' with 32 bytes each.
bool IsStdPubBLOB(const u8* blob, u32 length);

// True when the `length` bytes at `blob` are exactly one RSA StdPrivBLOB without the
// appended public part: 'p', 'q', 'P', 'Q', 'I' with 64 bytes each (330 in all) or 128
// bytes each (650 in all).
bool IsRSAStdPrivBLOB(const u8* blob, u32 length);

// Converts the StdPubBLOB of `length` bytes at `blob` to KeyTLV, length + 2 bytes. Results:
// 0 with *outLength set; TSR_KEY_BLOB when the bytes are not one StdPubBLOB (nothing
// written); TSR_BUFFER_TOO_SMALL when `room` is below length + 2; TSR_INVALID_PARAM for a
// null pointer.
TSRV StdPubBLOBToKeyTLV(const u8* blob, u32 length, u8* out, u32 room, u32* outLength);
