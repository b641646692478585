// Software block ciphers: DES, triple DES (EDE) and SM4 in ECB and CBC, without padding,
// and the dispatch that picks the cipher by internal algorithm id.
//
// Every routine works on whole blocks (8 bytes for DES and triple DES, 16 for SM4). Input
// and output may be the same buffer; other overlaps are not supported. An IV is one block
// long and is rewritten in place with the last ciphertext block, so that a later call with
// the same IV buffer continues the chain. Key schedules live on the caller's stack for one
// call and are wiped before it returns; the routines keep no state and may run on any
// number of threads at once.
#pragma once

#include <cstdint>

#include "crypto/AlgId.h"
#include "common/base/TSResult.h"

// Direction argument of the block routines.
#define SOFT_SYMM_DECRYPT 0u
#define SOFT_SYMM_ENCRYPT 1u

// Dispatch by internal algorithm id (ALGID_DES, ALGID_3DES_112, ALGID_3DES, ALGID_SM4).
// A null iv selects ECB, a non-null one CBC. *length bytes of in are enciphered into out.
// keyLen is read only for triple DES: 16 bytes give K1 K2 K1, 24 bytes K1 K2 K3; DES uses
// the first 8 bytes of key and SM4 the first 16.
// Results: 0; TSR_INVALID_PARAM for a null pointer, a triple-DES key length other than 16
// or 24, or a length that is not a whole number of blocks; TSR_NOT_SUPPORTED for any other
// id. On a failure neither out nor the IV is changed. A length of 0 writes nothing.
TSRV SoftSymmEncrypt(const u32* algId, const u8* key, const u32* keyLen, const u8* in, const u32* length, u8* out,
                     u8* iv);
TSRV SoftSymmDecrypt(const u32* algId, const u8* key, const u32* keyLen, const u8* in, const u32* length, u8* out,
                     u8* iv);

// ---- DES -------------------------------------------------------------------------------

// The 16 round keys of a DES key, held in the form that DESBlock uses.
struct DESSchedule {
    u32 sk[32];
};

// The 16 subkeys of an 8-byte key (PC-1, the left shifts and PC-2).
void DESKeySchedule(const u8* key, DESSchedule* schedule);

// One 8-byte block: subkeys in order to encrypt, in reverse to decrypt.
void DESBlock(const DESSchedule* schedule, const u8* in, u8* out, u32 direction);

// DESBlock over `length` bytes (whole blocks) with one schedule: DES in ECB.
void DESBlocks(const DESSchedule* schedule, const u8* in, u32 length, u8* out, u32 direction);

// DES in CBC over `length` bytes (whole blocks) with an 8-byte key; iv updated in place.
TSRV DESEncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction);

// ---- Triple DES (EDE) ------------------------------------------------------------------

// 24-byte key K1 K2 K3: encrypt = E(K3, D(K2, E(K1, x))), decrypt = D(K1, E(K2, D(K3, y))).
TSRV TripleDESEncryptECB(const u8* key, const u8* in, u32 length, u8* out, u32 direction);
TSRV TripleDESEncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction);

// ---- SM4 -------------------------------------------------------------------------------

// The 32 round keys of a 16-byte key.
void SM4KeyExpand(const u8* key, u32* roundKeys);

// One 16-byte SM4 encryption of `in` into `out` under a 16-byte key.
void SM4EncryptBlock(const u8* in, const u8* key, u8* out);
// The same with round keys that SM4KeyExpand made (to encrypt many blocks under one key).
void SM4EncryptBlock(const u8* in, const u32* roundKeys, u8* out);

// SM4 over whole 16-byte blocks, key expanded in each call.
TSRV SM4EncryptECB(const u8* key, const u8* in, u32 length, u8* out, u32 direction);
TSRV SM4EncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction);

// ---- Processor support -----------------------------------------------------------------

// SM4 uses the processor's AES instructions where it has them (checked at run time): level
// 1 is 128-bit code (AES-NI with AVX), level 2 256-bit code (VAES with AVX2); level 0 is
// the portable code. Tests compare the levels; these switches are not meant to be changed
// while other threads encipher.
// true forces the portable code; false returns to the best level the processor offers.
void SoftSymmForcePortable(bool bForce);
// Caps the level at maxLevel (0, 1 or 2); 2 is the default.
void SoftSymmLimitAccel(u32 maxLevel);
// The level in use: the processor's best level under the cap.
u32 SoftSymmAccelLevel();
