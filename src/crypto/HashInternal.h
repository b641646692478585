// Internals shared by the software hash sources and their tests.
#pragma once

#include <cstddef>
#include <cstring>

#include "crypto/AlgId.h"
#include "crypto/SecureZero.h"

// Makes every hash use its portable code (true) or the processor's extensions where
// present (false, the default). For tests and benchmarks; not thread-safe with hashing.
void SoftHashForcePortable(bool bForce);

// True when the SHA-1/SHA-256 instructions are present and not switched off.
bool SoftHashUsesShaExtensions();
// True when the SM3 code built for BMI2 and AVX2 is present and not switched off.
bool SoftHashUsesAvx2Bmi2();

namespace softhash {

// Clears state and buffers in a way the compiler cannot drop.
inline void Wipe(void* p, size_t n) { SecureZero(p, n); }

inline u32 Rotl(u32 x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline u32 LoadBE32(const u8* p)
{
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

inline u32 LoadLE32(const u8* p)
{
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

inline void StoreBE32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

inline void StoreLE32(u8* p, u32 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

// Compression of nBlocks consecutive 64-byte blocks; each picks its fastest code.
void MD5Blocks(u32 state[4], const u8* data, size_t nBlocks);
void SHA1Blocks(u32 state[5], const u8* data, size_t nBlocks);
void SHA256Blocks(u32 state[8], const u8* data, size_t nBlocks);
void SM3Blocks(u32 state[8], const u8* data, size_t nBlocks);

// Processor feature checks, evaluated once.
bool CpuHasShaExtensions();
bool CpuHasAvx2Bmi2();
bool PortableForced();

}  // namespace softhash
