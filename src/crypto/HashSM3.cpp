// SM3 (GB/T 32905-2016): the hash object and the standalone context functions.
// With AVX2 and BMI2 the message expansion runs four words at a time in vector registers
// beside the rounds, and the rounds use the non-destructive rotate.
#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SOFTHASH_SM3_AVX2 1
#endif

using softhash::LoadBE32;
using softhash::Rotl;
using softhash::StoreBE32;

const u32 SM3_IV[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                       0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};

namespace {

// Round constants T_j rotated left by j mod 32.
struct CSM3Constants {
    u32 t[64];
    constexpr CSM3Constants() : t()
    {
        for (unsigned j = 0; j < 64; ++j) {
            const u32 tj = (j < 16) ? 0x79cc4519u : 0x7a879d8au;
            const unsigned r = j % 32;
            t[j] = (r == 0) ? tj : ((tj << r) | (tj >> (32 - r)));
        }
    }
};
constexpr CSM3Constants kSM3Const;
#define SM3_T(j) (kSM3Const.t[j])

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SM3_P0(x) ((x) ^ Rotl((x), 9) ^ Rotl((x), 17))
#define SM3_P1(x) ((x) ^ Rotl((x), 15) ^ Rotl((x), 23))

// One round; the caller renames the registers instead of moving them: after the round
// the new (A..H) are (D, A, B, C, H, E, F, G). Wj is the message word, W1j = Wj ^ Wj+4.
// In the accelerated code SM3_OPAQUE keeps a12 + Tj apart, so that the new E of one
// round enters the next through one plain addition, not a slower three-operand one.
#define SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j, Wj, W1j) \
    do {                                                      \
        const u32 a12 = Rotl(A, 12);                          \
        u32 a12t = a12 + SM3_T(j);                            \
        SM3_OPAQUE(a12t);                                     \
        const u32 ss1 = Rotl(a12t + E, 7);                    \
        const u32 ss2 = ss1 ^ a12;                            \
        D += FF(A, B, C) + ss2 + (W1j);                       \
        H += GG(E, F, G) + ss1 + (Wj);                        \
        H = SM3_P0(H);                                        \
        B = Rotl(B, 9);                                       \
        F = Rotl(F, 19);                                      \
    } while (0)

#define SM3_ROUND4(j, FF, GG, WJ, W1J)                                                 \
    do {                                                                               \
        SM3_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j), WJ(j), W1J(j));                 \
        SM3_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1, WJ((j) + 1), W1J((j) + 1)); \
        SM3_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2, WJ((j) + 2), W1J((j) + 2)); \
        SM3_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3, WJ((j) + 3), W1J((j) + 3)); \
    } while (0)

#define SM3_ROUNDS_64(GROUP)         \
    do {                             \
        GROUP(0, SM3_FF0, SM3_GG0);  \
        GROUP(4, SM3_FF0, SM3_GG0);  \
        GROUP(8, SM3_FF0, SM3_GG0);  \
        GROUP(12, SM3_FF0, SM3_GG0); \
        GROUP(16, SM3_FF1, SM3_GG1); \
        GROUP(20, SM3_FF1, SM3_GG1); \
        GROUP(24, SM3_FF1, SM3_GG1); \
        GROUP(28, SM3_FF1, SM3_GG1); \
        GROUP(32, SM3_FF1, SM3_GG1); \
        GROUP(36, SM3_FF1, SM3_GG1); \
        GROUP(40, SM3_FF1, SM3_GG1); \
        GROUP(44, SM3_FF1, SM3_GG1); \
        GROUP(48, SM3_FF1, SM3_GG1); \
        GROUP(52, SM3_FF1, SM3_GG1); \
        GROUP(56, SM3_FF1, SM3_GG1); \
        GROUP(60, SM3_FF1, SM3_GG1); \
    } while (0)

// Portable code: a 16-word circular message schedule, each word expanded four rounds
// before it is first needed (as Wj+4).
#define SM3_OPAQUE(x) ((void)0)
#define SM3P_W(k) w[(k)&15]
#define SM3P_W1(k) (SM3P_W(k) ^ SM3P_W((k) + 4))
#define SM3P_EXPAND(k) \
    (SM3P_W(k) = SM3_P1(SM3P_W(k) ^ SM3P_W((k)-9) ^ Rotl(SM3P_W((k)-3), 15)) ^ Rotl(SM3P_W((k)-13), 7) ^ SM3P_W((k)-6))
#define SM3P_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)                          \
    do {                                                                       \
        if ((j) + 4 >= 16 && (j) + 4 < 68) {                                   \
            SM3P_EXPAND((j) + 4);                                              \
        }                                                                      \
        SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, (j), SM3P_W(j), SM3P_W1(j)); \
    } while (0)
#define SM3P_GROUP(j, FF, GG)                                \
    do {                                                     \
        SM3P_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j));     \
        SM3P_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1); \
        SM3P_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2); \
        SM3P_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3); \
    } while (0)

void SM3BlocksPortable(u32 state[8], const u8* data, size_t nBlocks)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    u32 w[16];
    for (; nBlocks != 0; --nBlocks, data += 64) {
        for (int j = 0; j < 16; ++j) {
            w[j] = LoadBE32(data + 4 * j);
        }
        SM3_ROUNDS_64(SM3P_GROUP);
        a = (state[0] ^= a);
        b = (state[1] ^= b);
        c = (state[2] ^= c);
        d = (state[3] ^= d);
        e = (state[4] ^= e);
        f = (state[5] ^= f);
        g = (state[6] ^= g);
        h = (state[7] ^= h);
    }
    SecureZero(w, sizeof(w));
}

#undef SM3_OPAQUE

#ifdef SOFTHASH_SM3_AVX2

// Keeps the compiler from folding a value into a wider instruction.
#define SM3_OPAQUE(x) __asm__("" : "+r"(x))

#define SM3V_ROTL(x, n) _mm_or_si128(_mm_slli_epi32((x), (n)), _mm_srli_epi32((x), 32 - (n)))
#define SM3V_P1(x) _mm_xor_si128(_mm_xor_si128((x), SM3V_ROTL((x), 15)), SM3V_ROTL((x), 23))
#define SM3V_STORE(p, x) _mm_store_si128(reinterpret_cast<__m128i*>(p), (x))

// Expands W[k..k+3] from v0..v3 = W[k-16..k-1] and stores it, with W'[k-4..k-1]; the
// new words replace v0. Lane 3 needs W[k] itself, so it is computed without it first
// and then corrected, P1 being linear.
#define SM3V_EXPAND(k, v0, v1, v2, v3)                                            \
    do {                                                                          \
        const __m128i w3 = _mm_srli_si128((v3), 4);          /* W[k-3..k-1], 0 */ \
        const __m128i w9 = _mm_alignr_epi8((v2), (v1), 12);  /* W[k-9..k-6] */    \
        const __m128i w13 = _mm_alignr_epi8((v1), (v0), 12); /* W[k-13..k-10] */  \
        const __m128i w6 = _mm_alignr_epi8((v3), (v2), 8);   /* W[k-6..k-3] */    \
        __m128i x = _mm_xor_si128(_mm_xor_si128((v0), w9), SM3V_ROTL(w3, 15));    \
        x = SM3V_P1(x);                                                           \
        x = _mm_xor_si128(_mm_xor_si128(x, SM3V_ROTL(w13, 7)), w6);               \
        __m128i fix = _mm_slli_si128(x, 12);                                      \
        fix = SM3V_ROTL(fix, 15);                                                 \
        x = _mm_xor_si128(x, SM3V_P1(fix));                                       \
        SM3V_STORE(w + (k), x);                                                   \
        if ((k)-4 < 64) {                                                         \
            SM3V_STORE(w1 + (k)-4, _mm_xor_si128((v3), x));                       \
        }                                                                         \
        (v0) = x;                                                                 \
    } while (0)

// The rounds read the schedule back through pointers the compiler cannot trace, so it
// loads the words from memory instead of extracting them from vector registers.
#define SM3V_W(j) rw[j]
#define SM3V_W1(j) rw1[j]

// Rounds j..j+3, with the expansion of W[j+16..j+19] beside them.
#define SM3V_GROUP_R(j, FF, GG, v0, v1, v2, v3)    \
    do {                                           \
        if ((j) + 16 < 68) {                       \
            SM3V_EXPAND((j) + 16, v0, v1, v2, v3); \
        }                                          \
        SM3_ROUND4((j), FF, GG, SM3V_W, SM3V_W1);  \
    } while (0)
#define SM3V_GROUP(j, FF, GG)                        \
    do {                                             \
        if (((j) / 4) % 4 == 0) {                    \
            SM3V_GROUP_R(j, FF, GG, v0, v1, v2, v3); \
        } else if (((j) / 4) % 4 == 1) {             \
            SM3V_GROUP_R(j, FF, GG, v1, v2, v3, v0); \
        } else if (((j) / 4) % 4 == 2) {             \
            SM3V_GROUP_R(j, FF, GG, v2, v3, v0, v1); \
        } else {                                     \
            SM3V_GROUP_R(j, FF, GG, v3, v0, v1, v2); \
        }                                            \
    } while (0)

// w (68 words) and w1 (64 words) are 16-byte aligned scratch buffers of the caller.
__attribute__((target("avx2,bmi,bmi2"))) void SM3BlocksAvx2(u32 state[8], const u8* data, size_t nBlocks, u32* w,
                                                            u32* w1)
{
    const __m128i kSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const u32* rw = w;
    const u32* rw1 = w1;
    __asm__("" : "+r"(rw), "+r"(rw1));
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (; nBlocks != 0; --nBlocks, data += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data);
        __m128i v0 = _mm_shuffle_epi8(_mm_loadu_si128(p), kSwap);
        __m128i v1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), kSwap);
        __m128i v2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), kSwap);
        __m128i v3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), kSwap);
        SM3V_STORE(w, v0);
        SM3V_STORE(w + 4, v1);
        SM3V_STORE(w + 8, v2);
        SM3V_STORE(w + 12, v3);
        SM3V_STORE(w1, _mm_xor_si128(v0, v1));
        SM3V_STORE(w1 + 4, _mm_xor_si128(v1, v2));
        SM3V_STORE(w1 + 8, _mm_xor_si128(v2, v3));
        SM3_ROUNDS_64(SM3V_GROUP);
        a = (state[0] ^= a);
        b = (state[1] ^= b);
        c = (state[2] ^= c);
        d = (state[3] ^= d);
        e = (state[4] ^= e);
        f = (state[5] ^= f);
        g = (state[6] ^= g);
        h = (state[7] ^= h);
    }
}

#endif  // SOFTHASH_SM3_AVX2

}  // namespace

namespace softhash {

void SM3Blocks(u32 state[8], const u8* data, size_t nBlocks)
{
#ifdef SOFTHASH_SM3_AVX2
    if (CpuHasAvx2Bmi2() && !PortableForced()) {
        // The schedule lives here, outside the AVX2 code, which then needs no stack
        // alignment beyond 16 bytes; it is wiped after use.
        alignas(16) u32 w[68];
        alignas(16) u32 w1[64];
        SM3BlocksAvx2(state, data, nBlocks, w, w1);
        SecureZero(w, sizeof(w));
        SecureZero(w1, sizeof(w1));
        return;
    }
#endif
    SM3BlocksPortable(state, data, nBlocks);
}

}  // namespace softhash

namespace {

// The bit count of a byte count held as two 32-bit halves (modulo 2^64, as padded).
uint64_t ByteCountInBits(u32 nLo, u32 nHi) { return ((uint64_t(nHi) << 32) | nLo) << 3; }

}  // namespace

// ---- standalone context ----

void SM3Compress(SM3Context* ctx, const u8 block[64]) { softhash::SM3Blocks(ctx->state, block, 1); }

void SM3Update(SM3Context* ctx, const u8* data, u32 length)
{
    if (length == 0) {
        return;
    }
    const u32 nUsed = ctx->nCountLo & 63u;
    softhash::AddBytes(ctx->nCountLo, ctx->nCountHi, length);
    softhash::BufferedUpdate<softhash::SM3Blocks>(ctx->state, ctx->buffer, nUsed, data, length);
}

void SM3Final(SM3Context* ctx, u8 out[32])
{
    softhash::AppendPadding<softhash::LengthOrder::BigEndian>([ctx](const u8* p, u32 n) { SM3Update(ctx, p, n); },
                                                              ByteCountInBits(ctx->nCountLo, ctx->nCountHi));
    for (int i = 0; i < 8; ++i) {
        StoreBE32(out + 4 * i, ctx->state[i]);
    }
    // The final chaining value stays in the context; the buffered block is cleared.
    SecureZero(ctx->buffer, sizeof(ctx->buffer));
}

// ---- hash object ----

CSM3::CSM3() { Init(); }

CSM3::~CSM3() { Wipe(); }

void CSM3::Wipe()
{
    SecureZero(m_nState, sizeof(m_nState));
    SecureZero(&m_nBytesLo, sizeof(m_nBytesLo));
    SecureZero(&m_nBytesHi, sizeof(m_nBytesHi));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}

void CSM3::Release() { delete this; }

void CSM3::Init()
{
    Wipe();
    std::memcpy(m_nState, SM3_IV, sizeof(m_nState));
}

void CSM3::Update(const u8* data, u32 length)
{
    if (length == 0) {
        return;
    }
    const u32 nUsed = m_nBytesLo & 63u;
    softhash::AddBytes(m_nBytesLo, m_nBytesHi, length);
    softhash::BufferedUpdate<softhash::SM3Blocks>(m_nState, m_byBuffer, nUsed, data, length);
}

void CSM3::Final(u8* out)
{
    softhash::AppendPadding<softhash::LengthOrder::BigEndian>([this](const u8* p, u32 n) { Update(p, n); },
                                                              ByteCountInBits(m_nBytesLo, m_nBytesHi));
    for (int i = 0; i < 8; ++i) {
        StoreBE32(out + 4 * i, m_nState[i]);
    }
    // The final chaining value stays until Init or destruction; the rest is cleared.
    SecureZero(&m_nBytesLo, sizeof(m_nBytesLo));
    SecureZero(&m_nBytesHi, sizeof(m_nBytesHi));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}
