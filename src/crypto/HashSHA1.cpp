// SHA-1 (FIPS 180-4), with the x86 SHA extensions when the processor has them.
#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SOFTHASH_SHA1_NI 1
#endif

using softhash::LoadBE32;
using softhash::Rotl;
using softhash::StoreBE32;

namespace {

const u32 kSHA1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

// Message word t of the 16-word circular schedule; from t = 16 on it is expanded in place.
#define SHA1_W(t) w[(t)&15]
// The offsets are the standard distances taken mod 16: t-3 is t+13, t-8 is t+8, t-14 is t+2, and
// t-16 is the slot itself. For t = 16 this stores the rotated XOR of words 13, 8, 2 and 0 in w[0].
// Each use overwrites a slot, so t must rise by one with no repeats.
#define SHA1_X(t) (SHA1_W(t) = Rotl(SHA1_W((t) + 13) ^ SHA1_W((t) + 8) ^ SHA1_W((t) + 2) ^ SHA1_W(t), 1))

// Picks the bits of c where b is 1 and those of d where b is 0, without needing a NOT.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// The new working value lands in e and b is rotated in place, so callers shift the argument names
// by one per round and are back at the start after five. x appears only once because SHA1_X writes
// to the schedule.
#define SHA1_ROUND(a, b, c, d, e, f, k, x)        \
    do {                                          \
        e += Rotl(a, 5) + f(b, c, d) + (k) + (x); \
        b = Rotl(b, 30);                          \
    } while (0)

void SHA1BlocksPortable(u32 state[5], const u8* data, size_t nBlocks)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    u32 w[16];
    for (; nBlocks != 0; --nBlocks, data += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(data + 4 * i);
        }
        const u32 aa = a, bb = b, cc = c, dd = d, ee = e;
        int t = 0;
        // Stops at round 14 so that the loop holds only rounds whose words were loaded directly.
        // Fifteen rounds are three full turns of the five names, so round 15 starts again with a,
        // b, c, d, e.
        for (; t < 15; t += 5) {
            SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0x5a827999u, SHA1_W(t));
            SHA1_ROUND(e, a, b, c, d, SHA1_F1, 0x5a827999u, SHA1_W(t + 1));
            SHA1_ROUND(d, e, a, b, c, SHA1_F1, 0x5a827999u, SHA1_W(t + 2));
            SHA1_ROUND(c, d, e, a, b, SHA1_F1, 0x5a827999u, SHA1_W(t + 3));
            SHA1_ROUND(b, c, d, e, a, SHA1_F1, 0x5a827999u, SHA1_W(t + 4));
        }
        SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0x5a827999u, SHA1_W(15));
        // Rounds 16 to 19 still use the first function and constant, but their words must already
        // be expanded.
        SHA1_ROUND(e, a, b, c, d, SHA1_F1, 0x5a827999u, SHA1_X(16));
        SHA1_ROUND(d, e, a, b, c, SHA1_F1, 0x5a827999u, SHA1_X(17));
        SHA1_ROUND(c, d, e, a, b, SHA1_F1, 0x5a827999u, SHA1_X(18));
        SHA1_ROUND(b, c, d, e, a, SHA1_F1, 0x5a827999u, SHA1_X(19));
        // t is 15 after the first loop, so it is set explicitly here; the next two loops simply go
        // on from 40 and 60.
        for (t = 20; t < 40; t += 5) {
            SHA1_ROUND(a, b, c, d, e, SHA1_F2, 0x6ed9eba1u, SHA1_X(t));
            SHA1_ROUND(e, a, b, c, d, SHA1_F2, 0x6ed9eba1u, SHA1_X(t + 1));
            SHA1_ROUND(d, e, a, b, c, SHA1_F2, 0x6ed9eba1u, SHA1_X(t + 2));
            SHA1_ROUND(c, d, e, a, b, SHA1_F2, 0x6ed9eba1u, SHA1_X(t + 3));
            SHA1_ROUND(b, c, d, e, a, SHA1_F2, 0x6ed9eba1u, SHA1_X(t + 4));
        }
        for (; t < 60; t += 5) {
            SHA1_ROUND(a, b, c, d, e, SHA1_F3, 0x8f1bbcdcu, SHA1_X(t));
            SHA1_ROUND(e, a, b, c, d, SHA1_F3, 0x8f1bbcdcu, SHA1_X(t + 1));
            SHA1_ROUND(d, e, a, b, c, SHA1_F3, 0x8f1bbcdcu, SHA1_X(t + 2));
            SHA1_ROUND(c, d, e, a, b, SHA1_F3, 0x8f1bbcdcu, SHA1_X(t + 3));
            SHA1_ROUND(b, c, d, e, a, SHA1_F3, 0x8f1bbcdcu, SHA1_X(t + 4));
        }
        for (; t < 80; t += 5) {
            SHA1_ROUND(a, b, c, d, e, SHA1_F2, 0xca62c1d6u, SHA1_X(t));
            SHA1_ROUND(e, a, b, c, d, SHA1_F2, 0xca62c1d6u, SHA1_X(t + 1));
            SHA1_ROUND(d, e, a, b, c, SHA1_F2, 0xca62c1d6u, SHA1_X(t + 2));
            SHA1_ROUND(c, d, e, a, b, SHA1_F2, 0xca62c1d6u, SHA1_X(t + 3));
            SHA1_ROUND(b, c, d, e, a, SHA1_F2, 0xca62c1d6u, SHA1_X(t + 4));
        }
        // Adds the chaining value from before the block; the sums carry over into the next one.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        e += ee;
    }
    // The schedule holds words derived from the message, so it is cleared once after the last
    // block.
    SecureZero(w, sizeof(w));
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#ifdef SOFTHASH_SHA1_NI

// Four rounds g (0..19) with the SHA instructions. m[] holds the schedule words of
// rounds 4g..4g+3 in m[g & 3]; later schedule words are built three and two groups
// ahead (msg1/xor/msg2), as the instructions expect.
#define SHA1NI_GROUP(g, ecur, enext)                                           \
    do {                                                                       \
        if ((g) == 0) {                                                        \
            ecur = _mm_add_epi32(ecur, m[0]);                                  \
        } else {                                                               \
            ecur = _mm_sha1nexte_epu32(ecur, m[(g)&3]);                        \
        }                                                                      \
        enext = abcd;                                                          \
        if ((g) >= 3 && (g) <= 18) {                                           \
            m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g)&3]); \
        }                                                                      \
        abcd = _mm_sha1rnds4_epu32(abcd, ecur, (g) / 5);                       \
        if ((g) >= 1 && (g) <= 16) {                                           \
            m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g)&3]); \
        }                                                                      \
        if ((g) >= 2 && (g) <= 17) {                                           \
            m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g)&3]);      \
        }                                                                      \
    } while (0)

// The target attribute enables these instructions for this function alone, so it may run only
// after CpuHasShaExtensions has returned true. Loads and stores of state and data are the
// unaligned kind.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA1BlocksNI(u32 state[5], const u8* data, size_t nBlocks)
{
    // Reverses all 16 bytes, which turns the words big-endian and also puts the first word in the
    // top lane, where the SHA-1 instructions expect it.
    const __m128i kMask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    // 0x1B reverses the four words, so a moves from the lowest lane to the highest.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    // e sits in the top lane and the others must be zero, because group 0 adds this register to
    // all four message words.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    __m128i e1;
    __m128i m[4];

    for (; nBlocks != 0; --nBlocks, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kMask);
        }
        // e0 and e1 swap roles in each group: one feeds the current rounds while the other keeps
        // the old abcd, whose a, rotated by 30, is the e of four rounds later. Group 0 has a plain
        // e and therefore adds without rotating. The group numbers are literals because g / 5,
        // which selects function and constant, must be an immediate: g = 7 gives 1 for rounds 28
        // to 31.
        SHA1NI_GROUP(0, e0, e1);
        SHA1NI_GROUP(1, e1, e0);
        SHA1NI_GROUP(2, e0, e1);
        SHA1NI_GROUP(3, e1, e0);
        SHA1NI_GROUP(4, e0, e1);
        SHA1NI_GROUP(5, e1, e0);
        SHA1NI_GROUP(6, e0, e1);
        SHA1NI_GROUP(7, e1, e0);
        SHA1NI_GROUP(8, e0, e1);
        SHA1NI_GROUP(9, e1, e0);
        SHA1NI_GROUP(10, e0, e1);
        SHA1NI_GROUP(11, e1, e0);
        SHA1NI_GROUP(12, e0, e1);
        SHA1NI_GROUP(13, e1, e0);
        SHA1NI_GROUP(14, e0, e1);
        SHA1NI_GROUP(15, e1, e0);
        SHA1NI_GROUP(16, e0, e1);
        SHA1NI_GROUP(17, e1, e0);
        SHA1NI_GROUP(18, e0, e1);
        SHA1NI_GROUP(19, e1, e0);
        // e0 holds abcd from before the last group. This rotates its a by 30 and adds the saved e,
        // while the lower lanes come from e0Save and stay zero, as group 0 of the next block
        // needs.
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    // Undoes the word reversal, so the state is stored in the same order as the portable code
    // uses.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = u32(_mm_extract_epi32(e0, 3));
}

#endif  // SOFTHASH_SHA1_NI

}  // namespace

namespace softhash {

// The choice is made on each call. Both functions keep state in the same form, so consecutive
// calls for one message may take different paths.
void SHA1Blocks(u32 state[5], const u8* data, size_t nBlocks)
{
#ifdef SOFTHASH_SHA1_NI
    if (CpuHasShaExtensions() && !PortableForced()) {
        SHA1BlocksNI(state, data, nBlocks);
        return;
    }
#endif
    SHA1BlocksPortable(state, data, nBlocks);
}

}  // namespace softhash

CSHA1::CSHA1() { Init(); }

CSHA1::~CSHA1() { Wipe(); }

// Zero is not a valid starting value, so hashing again requires Init, which restores the constants
// after this call.
void CSHA1::Wipe()
{
    SecureZero(m_nState, sizeof(m_nState));
    SecureZero(&m_nBitsLo, sizeof(m_nBitsLo));
    SecureZero(&m_nBitsHi, sizeof(m_nBitsHi));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}

void CSHA1::Release() { delete this; }

void CSHA1::Init()
{
    Wipe();
    std::memcpy(m_nState, kSHA1Init, sizeof(m_nState));
}

void CSHA1::Update(const u8* data, u32 length)
{
    // An empty update must not reach BufferedUpdate, which expects at least one byte.
    if (length == 0) {
        return;
    }
    // Taken before the new bytes are counted, as it describes the buffer's present fill: 1000 bits
    // are 125 bytes, so 61 are waiting.
    const u32 nUsed = (m_nBitsLo >> 3) & 63u;
    softhash::AddBits(m_nBitsLo, m_nBitsHi, length);
    softhash::BufferedUpdate<softhash::SHA1Blocks>(m_nState, m_byBuffer, nUsed, data, length);
}

void CSHA1::Final(u8* out)
{
    // The message length is fixed as an argument before the padding passes through Update, so the
    // padding is not part of it.
    softhash::AppendPadding<softhash::LengthOrder::BigEndian>([this](const u8* p, u32 n) { Update(p, n); },
                                                              (uint64_t(m_nBitsHi) << 32) | m_nBitsLo);
    for (int i = 0; i < 5; ++i) {
        StoreBE32(out + 4 * i, m_nState[i]);
    }
    // The final chaining value stays until Init or destruction; the rest is cleared.
    SecureZero(&m_nBitsLo, sizeof(m_nBitsLo));
    // With the count at zero but the old chaining value in place, further data would not start a
    // fresh hash; Init has to come first.
    SecureZero(&m_nBitsHi, sizeof(m_nBitsHi));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}
