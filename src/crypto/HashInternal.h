// Internals shared by the software hash sources and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/AlgId.h"
#include "platform/PlatWipe.h"

// Makes every hash use its portable code (true) or the processor's extensions where
// present (false, the default). For tests and benchmarks; not thread-safe with hashing.
void SoftHashForcePortable(bool bForce);

// True when the SHA-1/SHA-256 instructions are present and not switched off.
bool SoftHashUsesShaExtensions();
// True when the SM3 code built for BMI2 and AVX2 is present and not switched off.
bool SoftHashUsesAvx2Bmi2();

namespace softhash {

inline u32 Rotl(u32 x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline u32 LoadBE32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }

inline u32 LoadLE32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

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

// Block function of a hash: compresses nBlocks consecutive 64-byte blocks into state.
typedef void (*BlockFunc)(u32* state, const u8* data, size_t nBlocks);

// Adds nBytes to a message length in bits held as two 32-bit halves.
inline void AddBits(u32& nLo, u32& nHi, u32 nBytes)
{
    const u32 n = nLo + (nBytes << 3);
    if (n < nLo) {
        ++nHi;
    }
    nLo = n;
    nHi += nBytes >> 29;
}

// Adds nBytes to a message length in bytes held as two 32-bit halves.
inline void AddBytes(u32& nLo, u32& nHi, u32 nBytes)
{
    nLo += nBytes;
    if (nLo < nBytes) {
        ++nHi;
    }
}

// Feeds length (> 0) bytes to a hash whose 64-byte buffer holds nUsed (< 64) bytes of an
// incomplete block: completes and compresses the buffered block, compresses whole blocks
// straight from the data and keeps the rest in the buffer. The caller counts the length.
template <BlockFunc Blocks>
inline void BufferedUpdate(u32* state, u8* buffer, u32 nUsed, const u8* data, u32 length)
{
    if (nUsed != 0) {
        const u32 nFree = 64u - nUsed;
        if (length < nFree) {
            std::memcpy(buffer + nUsed, data, length);
            return;
        }
        std::memcpy(buffer + nUsed, data, nFree);
        Blocks(state, buffer, 1);
        data += nFree;
        length -= nFree;
    }
    if (length >= 64u) {
        Blocks(state, data, length / 64u);
        data += length & ~63u;
        length &= 63u;
    }
    if (length != 0) {
        std::memcpy(buffer, data, length);
    }
}

enum class LengthOrder { BigEndian, LittleEndian };

inline constexpr u8 kPadding[64] = {0x80};

// Ends a message of nBits bits: 0x80, zeros up to 56 bytes mod 64 and the 64-bit bit
// count (MD5 little-endian, the others big-endian) go through update(data, length), the
// hash's own update, which counts them like message bytes.
template <LengthOrder Order, typename UpdateFn>
inline void AppendPadding(UpdateFn update, uint64_t nBits)
{
    u8 byLen[8];
    if (Order == LengthOrder::BigEndian) {
        StoreBE32(byLen, u32(nBits >> 32));
        StoreBE32(byLen + 4, u32(nBits));
    } else {
        StoreLE32(byLen, u32(nBits));
        StoreLE32(byLen + 4, u32(nBits >> 32));
    }
    const u32 nUsed = u32(nBits >> 3) & 63u;
    update(kPadding, (nUsed < 56u) ? (56u - nUsed) : (120u - nUsed));
    update(byLen, 8);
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
