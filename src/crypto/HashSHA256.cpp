// SHA-256 (FIPS 180-4), with the x86 SHA extensions when the processor has them.
#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SOFTHASH_SHA256_NI 1
#endif

using softhash::LoadBE32;
using softhash::StoreBE32;

namespace {

const u32 kSHA256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The alignment is required by _mm_load_si128 in SHA256NI_GROUP, which faults on an address that
// is not a multiple of 16. Group g reads four constants at byte offset 16g.
alignas(16) const u32 kSHA256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// n must be from 1 to 31, as 0 would shift by 32, which is undefined; the callers here use 2 to
// 25.
inline u32 Rotr(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority of the three inputs, bit by bit.
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SHA256_S0(x) (Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22))
#define SHA256_S1(x) (Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25))
// The last term here and in SHA256_s1 is a plain shift, not a rotation, so the bits moved out are
// dropped.
#define SHA256_s0(x) (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))

// Schedule word t in the 16-word circular schedule, expanded in place from t = 16 on.
#define SHA256_W(t) w[(t)&15]
// Mod 16, t-2 is t+14, t-7 is t+9 and t-15 is t+1; t-16 is the slot itself, hence the +=. For t =
// 16, w[0] gains s1(w[14]) + w[9] + s0(w[1]). Evaluating it twice for one t would spoil the
// schedule.
#define SHA256_X(t) (SHA256_W(t) += SHA256_s1(SHA256_W((t) + 14)) + SHA256_W((t) + 9) + SHA256_s0(SHA256_W((t) + 1)))

// Only d and h change: h receives the new a and d the new e, and the next round passes the names
// shifted by one. x is evaluated once, so it may be SHA256_X.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, t, x)                                \
    do {                                                                          \
        const u32 t1 = h + SHA256_S1(e) + SHA256_CH(e, f, g) + kSHA256K[t] + (x); \
        d += t1;                                                                  \
        h = t1 + SHA256_S0(a) + SHA256_MAJ(a, b, c);                              \
    } while (0)

// Eight rounds bring the shifted names back to their starting order, so this can be repeated
// without moving registers. X is the name of the word macro, SHA256_W or SHA256_X.
#define SHA256_EIGHT(t, X)                                         \
    do {                                                           \
        SHA256_ROUND(a, b, c, d, e, f, g, h, (t), X(t));           \
        SHA256_ROUND(h, a, b, c, d, e, f, g, (t) + 1, X((t) + 1)); \
        SHA256_ROUND(g, h, a, b, c, d, e, f, (t) + 2, X((t) + 2)); \
        SHA256_ROUND(f, g, h, a, b, c, d, e, (t) + 3, X((t) + 3)); \
        SHA256_ROUND(e, f, g, h, a, b, c, d, (t) + 4, X((t) + 4)); \
        SHA256_ROUND(d, e, f, g, h, a, b, c, (t) + 5, X((t) + 5)); \
        SHA256_ROUND(c, d, e, f, g, h, a, b, (t) + 6, X((t) + 6)); \
        SHA256_ROUND(b, c, d, e, f, g, h, a, (t) + 7, X((t) + 7)); \
    } while (0)

void SHA256BlocksPortable(u32 state[8], const u8* data, size_t nBlocks)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    u32 w[16];
    for (; nBlocks != 0; --nBlocks, data += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(data + 4 * i);
        }
        // The first 16 rounds use the loaded words; from round 16 on each word is expanded just
        // before use.
        SHA256_EIGHT(0, SHA256_W);
        SHA256_EIGHT(8, SHA256_W);
        for (int t = 16; t < 64; t += 8) {
            SHA256_EIGHT(t, SHA256_X);
        }
        // state still holds the value from before the block, so no saved copies are needed. Each
        // sum goes to both state and the local, ready for the next block.
        a = (state[0] += a);
        b = (state[1] += b);
        c = (state[2] += c);
        d = (state[3] += d);
        e = (state[4] += e);
        f = (state[5] += f);
        g = (state[6] += g);
        h = (state[7] += h);
    }
    // Clears the expanded message words left on the stack.
    SecureZero(w, sizeof(w));
}

#ifdef SOFTHASH_SHA256_NI

// Four rounds g (0..15) with the SHA instructions: m[g & 3] holds the schedule words
// of rounds 4g..4g+3; msg1 and msg2 build the later words one and two groups ahead.
#define SHA256NI_GROUP(g)                                                                                            \
    do {                                                                                                             \
        __m128i msg = _mm_add_epi32(m[(g)&3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSHA256K + 4 * (g)))); \
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                                                                     \
        if ((g) >= 3 && (g) <= 14) {                                                                                 \
            const __m128i tmp = _mm_alignr_epi8(m[(g)&3], m[((g) + 3) & 3], 4);                                      \
            m[((g) + 1) & 3] = _mm_add_epi32(m[((g) + 1) & 3], tmp);                                                 \
            m[((g) + 1) & 3] = _mm_sha256msg2_epu32(m[((g) + 1) & 3], m[(g)&3]);                                     \
        }                                                                                                            \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                                          \
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);                                                                     \
        if ((g) >= 1 && (g) <= 12) {                                                                                 \
            m[((g) + 3) & 3] = _mm_sha256msg1_epu32(m[((g) + 3) & 3], m[(g)&3]);                                     \
        }                                                                                                            \
    } while (0)

// Compiled for the SHA instructions regardless of the file's build options, so the caller must
// have checked the processor first. Neither state nor data has to be aligned.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA256BlocksNI(u32 state[8], const u8* data, size_t nBlocks)
{
    // Reverses the bytes within each word but keeps the word order, so the first word stays in the
    // lowest lane, in line with the constants in kSHA256K.
    const __m128i kMask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // State words as the instructions want them: s0 = ABEF, s1 = CDGH.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Listed from the lowest lane, a b c d becomes b a d c and e f g h becomes h g f e. The alignr
    // then joins f e with b a, and the blend joins h g with d c, which gives the two layouts named
    // above.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    s1 = _mm_shuffle_epi32(s1, 0x1B);
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);
    __m128i m[4];

    for (; nBlocks != 0; --nBlocks, data += 64) {
        const __m128i s0Save = s0;
        const __m128i s1Save = s1;
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kMask);
        }
        // Each sha256rnds2 runs two rounds on the low two words of msg, so a group shuffles the
        // upper pair down between its two calls. The first call leaves the new ABEF in s1, while
        // the old one in s0 now serves as CDGH; the second call swaps them back. Words 16 to 19
        // start with msg1 in group 1 and are finished in group 3, where the alignr supplies words
        // 9 to 12, the t-7 terms.
        SHA256NI_GROUP(0);
        SHA256NI_GROUP(1);
        SHA256NI_GROUP(2);
        SHA256NI_GROUP(3);
        SHA256NI_GROUP(4);
        SHA256NI_GROUP(5);
        SHA256NI_GROUP(6);
        SHA256NI_GROUP(7);
        SHA256NI_GROUP(8);
        SHA256NI_GROUP(9);
        SHA256NI_GROUP(10);
        SHA256NI_GROUP(11);
        SHA256NI_GROUP(12);
        SHA256NI_GROUP(13);
        SHA256NI_GROUP(14);
        SHA256NI_GROUP(15);
        // Adds the chaining value lane by lane, which works because both registers are in the same
        // layout as when saved.
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    // Back to memory order: the shuffles give a b e f and g h c d from the lowest lane. The blend
    // makes a b c d and must come before the alignr, which overwrites s1 with e f g h.
    tmp = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);
    s1 = _mm_alignr_epi8(s1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

#endif  // SOFTHASH_SHA256_NI

}  // namespace

namespace softhash {

// Callers see no difference between the two paths: both read and leave state as eight words in
// order from a to h.
void SHA256Blocks(u32 state[8], const u8* data, size_t nBlocks)
{
#ifdef SOFTHASH_SHA256_NI
    if (CpuHasShaExtensions() && !PortableForced()) {
        SHA256BlocksNI(state, data, nBlocks);
        return;
    }
#endif
    SHA256BlocksPortable(state, data, nBlocks);
}

}  // namespace softhash

CSHA256::CSHA256() { Init(); }

CSHA256::~CSHA256() { Wipe(); }

// Covers buffered message bytes as well as the state. The object can't hash again until Init
// reloads the starting value.
void CSHA256::Wipe()
{
    SecureZero(m_nState, sizeof(m_nState));
    SecureZero(&m_nBitCount, sizeof(m_nBitCount));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}

void CSHA256::Release() { delete this; }

void CSHA256::Init()
{
    // A zero bit count makes the next Update treat the buffer as empty, so an unfinished message
    // is discarded.
    Wipe();
    std::memcpy(m_nState, kSHA256Init, sizeof(m_nState));
}

void CSHA256::Update(const u8* data, u32 length)
{
    // Leaves the count and buffer alone for empty input, and data is not read.
    if (length == 0) {
        return;
    }
    // Computed before the count grows, since BufferedUpdate needs the fill level from before this
    // call.
    const u32 nUsed = u32(m_nBitCount >> 3) & 63u;
    // Widened before the shift: a length of 0x20000000 bytes is 2^32 bits, which would become 0 in
    // 32 bits.
    m_nBitCount += uint64_t(length) << 3;
    softhash::BufferedUpdate<softhash::SHA256Blocks>(m_nState, m_byBuffer, nUsed, data, length);
}

void CSHA256::Final(u8* out)
{
    // The lambda sends the padding through Update, which always ends on a block boundary. A
    // 55-byte message needs 1 padding byte and 8 length bytes, one block; at 56 bytes the padding
    // grows to 64 and a second block is needed.
    softhash::AppendPadding<softhash::LengthOrder::BigEndian>([this](const u8* p, u32 n) { Update(p, n); },
                                                              m_nBitCount);
    for (int i = 0; i < 8; ++i) {
        StoreBE32(out + 4 * i, m_nState[i]);
    }
    // Runs after the digest has been written, as it clears the chaining value too; CSHA1::Final
    // keeps its own.
    Wipe();
}
