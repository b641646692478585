// SM4 on whole 16-byte blocks.
//
// Portable code: the round's S-box and linear map are one table lookup per byte (four
// tables built at compile time from the standard's S-box), four blocks interleaved.
// Where the processor has AES instructions, several blocks run at once in vector
// registers: the SM4 S-box equals an affine map, the AES S-box and another affine map, so
// AESENCLAST does the non-linear part of 16 S-boxes at once. That code is compiled with
// function-level target attributes and chosen at run time.

#include <atomic>
#include <cstring>

#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "crypto/SymmInternal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SM4_HAVE_X86_ACCEL 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SM4_HAVE_X86_ACCEL 0
#endif

using softsymm::Load32;
using softsymm::Store32;

namespace {

constexpr u8 kSBox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05, 0x2b, 0x67, 0x9a,
    0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef,
    0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62, 0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80,
    0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6, 0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19,
    0xe6, 0x85, 0x4f, 0xa8, 0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d,
    0x35, 0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87, 0xd4, 0x00,
    0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e, 0xea, 0xbf, 0x8a, 0xd2, 0x40,
    0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1, 0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55,
    0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3, 0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23,
    0xab, 0x0d, 0x53, 0x4e, 0x6f, 0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c,
    0x5b, 0x51, 0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8, 0x0a,
    0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0, 0x89, 0x69, 0x97, 0x4a,
    0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84, 0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d,
    0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr u32 kFK[4] = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};

constexpr u32 Rol(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// CK[i] has the bytes (4i + j) * 7 mod 256, j = 0..3.
constexpr u32 CK(int i)
{
    u32 w = 0;
    for (int j = 0; j < 4; ++j)
        w = (w << 8) | static_cast<u32>(((4 * i + j) * 7) & 0xff);
    return w;
}

constexpr u32 LinearEnc(u32 b) { return b ^ Rol(b, 2) ^ Rol(b, 10) ^ Rol(b, 18) ^ Rol(b, 24); }
constexpr u32 LinearKey(u32 b) { return b ^ Rol(b, 13) ^ Rol(b, 23); }

constexpr u32 Tau(u32 a)
{
    return (static_cast<u32>(kSBox[a >> 24]) << 24) | (static_cast<u32>(kSBox[(a >> 16) & 0xff]) << 16) |
           (static_cast<u32>(kSBox[(a >> 8) & 0xff]) << 8) | static_cast<u32>(kSBox[a & 0xff]);
}

// T(x) = L(S(x)) split by input byte: kT[k][b] is the contribution of byte b at position k
// (0 most significant).
struct TTables {
    u32 t[4][256];
};

constexpr TTables MakeTTables()
{
    TTables r{};
    for (int b = 0; b < 256; ++b) {
        for (int k = 0; k < 4; ++k)
            r.t[k][b] = LinearEnc(static_cast<u32>(kSBox[b]) << (24 - 8 * k));
    }
    return r;
}

constexpr TTables kT = MakeTTables();

inline u32 T(u32 x)
{
    return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xff] ^ kT.t[2][(x >> 8) & 0xff] ^ kT.t[3][x & 0xff];
}

// The round keys in running order: as expanded to encrypt, reversed to decrypt.
void OrderedRoundKeys(const u8* key, u32 direction, u32* rk)
{
    SM4KeyExpand(key, rk);
    if (direction != SOFT_SYMM_ENCRYPT) {
        for (int i = 0; i < 16; ++i) {
            const u32 t = rk[i];
            rk[i] = rk[31 - i];
            rk[31 - i] = t;
        }
    }
}

void BlockPortable(const u32* rk, const u8* in, u8* out)
{
    u32 x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
    for (int i = 0; i < 32; i += 4) {
        x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    Store32(out, x3);
    Store32(out + 4, x2);
    Store32(out + 8, x1);
    Store32(out + 12, x0);
}

// Four blocks interleaved: their table lookups overlap instead of waiting on one chain.
void Blocks4Portable(const u32* rk, const u8* in, u8* out)
{
    u32 x[4][4];
    for (int b = 0; b < 4; ++b)
        for (int w = 0; w < 4; ++w)
            x[b][w] = Load32(in + 16 * b + 4 * w);
    for (int i = 0; i < 32; ++i) {
        const int a = i & 3, p = (i + 1) & 3, q = (i + 2) & 3, s = (i + 3) & 3;
        for (int b = 0; b < 4; ++b)
            x[b][a] ^= T(x[b][p] ^ x[b][q] ^ x[b][s] ^ rk[i]);
    }
    for (int b = 0; b < 4; ++b)
        for (int w = 0; w < 4; ++w)
            Store32(out + 16 * b + 4 * w, x[b][3 - w]);
    SecureZeroObject(x);
}

void ECBPortable(const u32* rk, const u8* in, u32 length, u8* out)
{
    u32 i = 0;
    for (; i + 64 <= length; i += 64)
        Blocks4Portable(rk, in + i, out + i);
    for (; i < length; i += 16)
        BlockPortable(rk, in + i, out + i);
}

#if SM4_HAVE_X86_ACCEL

// 128-bit code: AES instructions with VEX-encoded SSE. 256-bit code: VAES and AVX2; not on
// Windows, where the compiler cannot keep 32-byte stack slots aligned.
#define SM4_ACCEL_TARGET __attribute__((target("aes,avx")))
#if !defined(_WIN32)
#define SM4_HAVE_WIDE 1
#define SM4_WIDE_TARGET __attribute__((target("aes,avx2,vaes")))
#else
#define SM4_HAVE_WIDE 0
#endif

// Affine maps around the AES S-box: S_sm4(x) = Out(S_aes(In(x))), each map as two
// 16-entry tables indexed by the low and high nibble (the constant folded into the first).
alignas(16) constexpr u8 kInLo[16] = {0x3E, 0xB2, 0x0E, 0x82, 0xBB, 0x37, 0x8B, 0x07,
                                      0xA1, 0x2D, 0x91, 0x1D, 0x24, 0xA8, 0x14, 0x98};
alignas(16) constexpr u8 kInHi[16] = {0x00, 0xDC, 0x2E, 0xF2, 0xC5, 0x19, 0xEB, 0x37,
                                      0x08, 0xD4, 0x26, 0xFA, 0xCD, 0x11, 0xE3, 0x3F};
alignas(16) constexpr u8 kOutLo[16] = {0x6C, 0xD4, 0xA6, 0x1E, 0x52, 0xEA, 0x98, 0x20,
                                       0x0B, 0xB3, 0xC1, 0x79, 0x35, 0x8D, 0xFF, 0x47};
alignas(16) constexpr u8 kOutHi[16] = {0x00, 0xE0, 0x50, 0xB0, 0x9D, 0x7D, 0xCD, 0x2D,
                                       0xC0, 0x20, 0x90, 0x70, 0x5D, 0xBD, 0x0D, 0xED};
// AESENCLAST shifts the rows after substituting: move the bytes back beforehand.
alignas(16) constexpr u8 kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
// Byte order of each 32-bit lane reversed (big-endian words to lanes and back).
alignas(16) constexpr u8 kBswap32[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
alignas(16) constexpr u8 kRol8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr u8 kRol16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr u8 kRol24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

SM4_ACCEL_TARGET inline __m128i Load128(const u8* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

struct Consts128 {
    __m128i inLo, inHi, outLo, outHi, invSR, bswap, rol8, rol16, rol24, nib;
};

SM4_ACCEL_TARGET inline void LoadConsts(Consts128& c)
{
    c.inLo = Load128(kInLo);
    c.inHi = Load128(kInHi);
    c.outLo = Load128(kOutLo);
    c.outHi = Load128(kOutHi);
    c.invSR = Load128(kInvShiftRows);
    c.bswap = Load128(kBswap32);
    c.rol8 = Load128(kRol8);
    c.rol16 = Load128(kRol16);
    c.rol24 = Load128(kRol24);
    c.nib = _mm_set1_epi8(0x0f);
}

// T(x) on four 32-bit lanes.
SM4_ACCEL_TARGET inline __m128i TVec(__m128i x, const Consts128& c)
{
    __m128i lo = _mm_and_si128(x, c.nib);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), c.nib);
    __m128i y = _mm_xor_si128(_mm_shuffle_epi8(c.inLo, lo), _mm_shuffle_epi8(c.inHi, hi));
    y = _mm_aesenclast_si128(_mm_shuffle_epi8(y, c.invSR), _mm_setzero_si128());
    lo = _mm_and_si128(y, c.nib);
    hi = _mm_and_si128(_mm_srli_epi16(y, 4), c.nib);
    y = _mm_xor_si128(_mm_shuffle_epi8(c.outLo, lo), _mm_shuffle_epi8(c.outHi, hi));
    // L(y) = y ^ rol(y ^ rol8(y) ^ rol16(y), 2) ^ rol24(y)
    __m128i a = _mm_xor_si128(_mm_xor_si128(y, _mm_shuffle_epi8(y, c.rol8)), _mm_shuffle_epi8(y, c.rol16));
    a = _mm_or_si128(_mm_slli_epi32(a, 2), _mm_srli_epi32(a, 30));
    return _mm_xor_si128(_mm_xor_si128(y, a), _mm_shuffle_epi8(y, c.rol24));
}

// 4x4 transpose of 32-bit lanes (within each 128-bit half of wider registers too).
SM4_ACCEL_TARGET inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d)
{
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

// G groups of four blocks; in each group, lane j of register w is word w of block j. The
// groups' round chains are independent and overlap in the processor.
template <int G>
SM4_ACCEL_TARGET inline void Groups128(const u32* rk, const u8* in, u8* out, const Consts128& c)
{
    __m128i x[G][4];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        for (int w = 0; w < 4; ++w)
            x[g][w] =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * g + 16 * w)), c.bswap);
        Transpose(x[g][0], x[g][1], x[g][2], x[g][3]);
    }
    for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m128i k = _mm_set1_epi32(static_cast<int>(rk[i + r]));
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const __m128i t = _mm_xor_si128(_mm_xor_si128(x[g][(r + 1) & 3], x[g][(r + 2) & 3]),
                                                _mm_xor_si128(x[g][(r + 3) & 3], k));
                x[g][r] = _mm_xor_si128(x[g][r], TVec(t, c));
            }
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        // The output block is X35 X34 X33 X32: the words in reverse order.
        Transpose(x[g][3], x[g][2], x[g][1], x[g][0]);
        for (int w = 0; w < 4; ++w)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * g + 16 * w), _mm_shuffle_epi8(x[g][3 - w], c.bswap));
    }
}

// Whole blocks; a tail of fewer than four blocks goes through a zero-padded group.
SM4_ACCEL_TARGET void ECB128(const u32* rk, const u8* in, u32 length, u8* out)
{
    Consts128 c;
    LoadConsts(c);
    u32 i = 0;
    for (; i + 256 <= length; i += 256)
        Groups128<4>(rk, in + i, out + i, c);
    for (; i + 64 <= length; i += 64)
        Groups128<1>(rk, in + i, out + i, c);
    if (i < length) {
        alignas(16) u8 buf[64] = {};
        std::memcpy(buf, in + i, length - i);
        Groups128<1>(rk, buf, buf, c);
        std::memcpy(out + i, buf, length - i);
        SecureZeroObject(buf);
    }
}

#if SM4_HAVE_WIDE

struct Consts256 {
    __m256i inLo, inHi, outLo, outHi, invSR, bswap, rol8, rol16, rol24, nib;
};

SM4_WIDE_TARGET inline __m256i Bcast(const u8* p)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

SM4_WIDE_TARGET inline void LoadConsts(Consts256& c)
{
    c.inLo = Bcast(kInLo);
    c.inHi = Bcast(kInHi);
    c.outLo = Bcast(kOutLo);
    c.outHi = Bcast(kOutHi);
    c.invSR = Bcast(kInvShiftRows);
    c.bswap = Bcast(kBswap32);
    c.rol8 = Bcast(kRol8);
    c.rol16 = Bcast(kRol16);
    c.rol24 = Bcast(kRol24);
    c.nib = _mm256_set1_epi8(0x0f);
}

SM4_WIDE_TARGET inline __m256i TVec(__m256i x, const Consts256& c)
{
    __m256i lo = _mm256_and_si256(x, c.nib);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), c.nib);
    __m256i y = _mm256_xor_si256(_mm256_shuffle_epi8(c.inLo, lo), _mm256_shuffle_epi8(c.inHi, hi));
    y = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(y, c.invSR), _mm256_setzero_si256());
    lo = _mm256_and_si256(y, c.nib);
    hi = _mm256_and_si256(_mm256_srli_epi16(y, 4), c.nib);
    y = _mm256_xor_si256(_mm256_shuffle_epi8(c.outLo, lo), _mm256_shuffle_epi8(c.outHi, hi));
    __m256i a = _mm256_xor_si256(_mm256_xor_si256(y, _mm256_shuffle_epi8(y, c.rol8)), _mm256_shuffle_epi8(y, c.rol16));
    a = _mm256_or_si256(_mm256_slli_epi32(a, 2), _mm256_srli_epi32(a, 30));
    return _mm256_xor_si256(_mm256_xor_si256(y, a), _mm256_shuffle_epi8(y, c.rol24));
}

SM4_WIDE_TARGET inline void Transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpackhi_epi32(a, b);
    const __m256i t2 = _mm256_unpacklo_epi32(c, d), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2);
    b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3);
    d = _mm256_unpackhi_epi64(t1, t3);
}

// G groups of eight blocks: the low half of each register carries blocks 0-3 of the group,
// the high half blocks 4-7.
template <int G>
SM4_WIDE_TARGET inline void Groups256(const u32* rk, const u8* in, u8* out, const Consts256& c)
{
    __m256i x[G][4];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        const u8* p = in + 128 * g;
        for (int w = 0; w < 4; ++w) {
            const __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * w))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 + 16 * w)), 1);
            x[g][w] = _mm256_shuffle_epi8(v, c.bswap);
        }
        Transpose(x[g][0], x[g][1], x[g][2], x[g][3]);
    }
    for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m256i k = _mm256_set1_epi32(static_cast<int>(rk[i + r]));
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const __m256i t = _mm256_xor_si256(_mm256_xor_si256(x[g][(r + 1) & 3], x[g][(r + 2) & 3]),
                                                   _mm256_xor_si256(x[g][(r + 3) & 3], k));
                x[g][r] = _mm256_xor_si256(x[g][r], TVec(t, c));
            }
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        u8* p = out + 128 * g;
        Transpose(x[g][3], x[g][2], x[g][1], x[g][0]);
        for (int w = 0; w < 4; ++w) {
            const __m256i v = _mm256_shuffle_epi8(x[g][3 - w], c.bswap);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * w), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 64 + 16 * w), _mm256_extracti128_si256(v, 1));
        }
    }
}

SM4_WIDE_TARGET void ECB256(const u32* rk, const u8* in, u32 length, u8* out)
{
    Consts256 c;
    LoadConsts(c);
    u32 i = 0;
    for (; i + 256 <= length; i += 256)
        Groups256<2>(rk, in + i, out + i, c);
    for (; i + 128 <= length; i += 128)
        Groups256<1>(rk, in + i, out + i, c);
    _mm256_zeroupper();
    if (i < length)
        ECB128(rk, in + i, length - i, out + i);
}

#endif  // SM4_HAVE_WIDE

// 0 none, 1 the 128-bit code, 2 the 256-bit code.
int DetectAccel()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("avx"))
        return 0;
#if SM4_HAVE_WIDE
    // VAES: leaf 7, ECX bit 9 (not every compiler's feature test knows it).
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__builtin_cpu_supports("avx2") && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && ((c >> 9) & 1u) != 0)
        return 2;
#endif
    return 1;
}

#endif  // SM4_HAVE_X86_ACCEL

std::atomic<int> g_nMaxLevel{2};

// The vector code in use: 0 portable, 1 128-bit, 2 256-bit.
int AccelLevel()
{
#if SM4_HAVE_X86_ACCEL
    static const int s_nLevel = DetectAccel();
    const int nMax = g_nMaxLevel.load(std::memory_order_relaxed);
    return s_nLevel < nMax ? s_nLevel : nMax;
#else
    return 0;
#endif
}

// ECB over whole blocks with round keys in running order.
void ECBBlocks(const u32* rk, const u8* in, u32 length, u8* out)
{
#if SM4_HAVE_X86_ACCEL
    if (length >= 32) {
        const int nLevel = AccelLevel();
#if SM4_HAVE_WIDE
        if (nLevel == 2) {
            ECB256(rk, in, length, out);
            return;
        }
#endif
        if (nLevel != 0) {
            ECB128(rk, in, length, out);
            return;
        }
    }
#endif
    ECBPortable(rk, in, length, out);
}

}  // namespace

void SoftSymmForcePortable(bool bForce) { g_nMaxLevel.store(bForce ? 0 : 2, std::memory_order_relaxed); }

void SoftSymmLimitAccel(u32 maxLevel)
{
    g_nMaxLevel.store(maxLevel > 2 ? 2 : static_cast<int>(maxLevel), std::memory_order_relaxed);
}

u32 SoftSymmAccelLevel() { return static_cast<u32>(AccelLevel()); }

void SM4KeyExpand(const u8* key, u32* roundKeys)
{
    u32 k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = Load32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        const u32 n = k[0] ^ LinearKey(Tau(k[1] ^ k[2] ^ k[3] ^ CK(i)));
        roundKeys[i] = n;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = n;
    }
    SecureZeroObject(k);
}

void SM4EncryptBlock(const u8* in, const u32* roundKeys, u8* out) { BlockPortable(roundKeys, in, out); }

void SM4EncryptBlock(const u8* in, const u8* key, u8* out)
{
    u32 rk[32];
    SM4KeyExpand(key, rk);
    BlockPortable(rk, in, out);
    SecureZeroObject(rk);
}

TSRV SM4EncryptECB(const u8* key, const u8* in, u32 length, u8* out, u32 direction)
{
    if (!softsymm::ArgsValid<16>(key, in, length, out))
        return TSR_INVALID_PARAM;
    if (length == 0)
        return TSR_OK;
    u32 rk[32];
    OrderedRoundKeys(key, direction, rk);
    ECBBlocks(rk, in, length, out);
    SecureZeroObject(rk);
    return TSR_OK;
}

TSRV SM4EncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction)
{
    if (iv == nullptr || !softsymm::ArgsValid<16>(key, in, length, out))
        return TSR_INVALID_PARAM;
    if (length == 0)
        return TSR_OK;
    u32 rk[32];
    OrderedRoundKeys(key, direction, rk);
    softsymm::CBC<16>([&rk](const u8* x, u8* y) { BlockPortable(rk, x, y); },
                      [&rk](const u8* x, u32 n, u8* y) { ECBBlocks(rk, x, n, y); }, in, length, out, iv, direction);
    SecureZeroObject(rk);
    return TSR_OK;
}
