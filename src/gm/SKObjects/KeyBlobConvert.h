// Conversions between the standard's key blobs (skf.h) and the token's key forms
// (crypto/KeyTLV.h), of the token's SM2 ciphertext into the standard's cipher blob, and
// of the standard's access rights into the token's one-byte access conditions.
//
// The functions keep no state and never talk to the token. Numbers inside the blobs'
// fixed fields are big-endian and right-aligned, zero-filled on the left; an SM2 value
// (256 bits) stands in the last 32 bytes of its 64-byte field, an RSA-1024 modulus in the
// last 128 bytes of its 256-byte field.
//
// Every length read from a key form or a caller's blob is checked against the data and
// against the field it goes into; a form that does not fit is refused (TSR_KEY_BLOB for a
// token's form, TSR_DATA_ERROR for a caller's blob), never copied past a field.
//
// Private-key material: the conversions copy it straight from the source into the
// destination and keep no copy of their own. The caller wipes both buffers after use
// (SecureZero); a failing conversion of a generated key wipes the blob it was filling.
#pragma once

#include "crypto/AlgId.h"
#include "crypto/KeyTLV.h"
#include "common/base/TSResult.h"
#include "skf.h"

// The standard's access rights.
#define SKF_RIGHTS_NEVER 0x00u
#define SKF_RIGHTS_ADMIN 0x01u
#define SKF_RIGHTS_USER 0x10u
#define SKF_RIGHTS_EVERYONE 0xFFu

// The token's access conditions for those rights.
#define TOKEN_ACCESS_NEVER 0x0Fu
#define TOKEN_ACCESS_EVERYONE 0xF0u
#define TOKEN_ACCESS_ADMIN_OR_USER 0x67u
#define TOKEN_ACCESS_ADMIN 0x44u
#define TOKEN_ACCESS_USER 0x22u

// The token's SM2 ciphertext: X[32] Y[32] C[n] HASH[32].
#define SM2_TOKEN_CIPHER_OVERHEAD 96u
#define SM2_TOKEN_CIPHER_MIN_LEN 97u
#define SM2_HASH_LEN 32u

// Size of the SM2 public key as the token takes it: 'x' 20 X[32] 'y' 20 Y[32].
#define SM2_TOKEN_PUBKEY_LEN STDPUBBLOB_SM2_LEN

// Zeros the first (dstLen - srcLen) bytes of dst and copies src into the rest. A source
// longer than the destination (or a null pointer) leaves the destination zeroed and gives
// TSR_INVALID_PARAM.
TSRV RightAlignCopy(u8* dst, u32 dstLen, const u8* src, u32 srcLen);

// KeyTLV public key (what IDevice::ExportPublicKey and IDevice::GenAsymKeyPair return, of
// tlvLength bytes) to an RSAPUBLICKEYBLOB (*pAlgId 0x201 or 0x202; the id sets BitLen) or
// an ECCPUBLICKEYBLOB (0x203). pBlob points to the blob of that kind. Each value goes
// right-aligned into its field; a value longer than its field is refused.
TSRV _GetPubKeyFromTVLData(const u32* pAlgId, const u8* pTLV, u32 tlvLength, void* pBlob);

// RSA public blob to KeyTLV: 'n' L(u16) modulus 'e' 00 04 exponent, BitLen / 8 + 10 bytes.
// A null pOut stores the size in *pLength; a smaller *pLength gives TSR_BUFFER_TOO_SMALL
// and leaves *pLength as it is.
TSRV GetTLVDataFromPubKey(u32 algId, const RSAPUBLICKEYBLOB* pPubKeyBlob, u8* pOut, u32* pLength);

// RSA public blob to StdPubBLOB: 'n' L(u8, 0 for 256) modulus 'e' 04 exponent,
// BitLen / 8 + 8 bytes (136 or 264). Size query and room as GetTLVDataFromPubKey.
TSRV _GetTLVDataFromPubKey(u32 algId, const RSAPUBLICKEYBLOB* pPubKeyBlob, u8* pOut, u32* pLength);

// RSA private blob to StdPrivBLOB: 'p' 'q' 'P' 'Q' 'I', each with the length byte
// h = BitLen / 16 and h bytes, 330 or 650 bytes. Size query and room as above.
TSRV GetTLVDataFromPriKey(u32 algId, const RSAPRIVATEKEYBLOB* pPriKeyBlob, u8* pOut, u32* pLength);

// The card items n, d, p, q, P, Q, I, e of IDevice::GenExtRSAKey (dataLength bytes) to an
// RSAPRIVATEKEYBLOB; algId 0x201 or 0x202 sets BitLen. Each value has its fixed length
// (BitLen / 8 for n and d, BitLen / 16 for p to I, 4 for e), which its length byte must
// state; bytes after 'e' are ignored. On failure the blob is wiped.
TSRV GetRSAPriKeyFromTVLData(u32 algId, const u8* pData, u32 dataLength, RSAPRIVATEKEYBLOB* pBlob);

// SM2 public blob (BitLen 256) to the token's 68-byte form; pOut has room for
// SM2_TOKEN_PUBKEY_LEN bytes.
TSRV ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* pPubKeyBlob, u8* pOut);

// The token's SM2 ciphertext (X Y C HASH, cipherLength = 96 + plainLength bytes) to an
// ECCCIPHERBLOB, whose Cipher has room for plainLength bytes.
TSRV ECCCipherBlobI2O(ECCCIPHERBLOB* pBlob, const u8* pCipher, u32 cipherLength, u32 plainLength);

// The standard's access rights to the token's access byte.
TSRV ConvertOperationRights(u32 ulRights, u32* pulAccess);
