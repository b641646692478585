// MD5 (RFC 1321).
#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"

using softhash::LoadLE32;
using softhash::Rotl;
using softhash::StoreLE32;

namespace {

const u32 kMD5Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// F and I in their usual reduced forms; G as a sum of two terms without common bits,
// which lets the additions start before both terms are known.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step changes only the register passed as a. Callers rotate the argument names (a b c d, then
// d a b c) instead of moving values, so after four steps each name is back in its place.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                 \
        a += f(b, c, d) + (x) + (t);     \
        a = Rotl(a, s) + (b);            \
    } while (0)

// The sum equals the usual OR because d selects b where its bits are 1 and c where they are 0.
// With b = 0xAB, c = 0xCD, d = 0xF0 the terms are 0x0D and 0xA0, together 0xAD.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
    do {                                \
        a += (x) + (t) + ((c) & ~(d));  \
        a += ((b) & (d));               \
        a = Rotl(a, s) + (b);           \
    } while (0)

// Message words are read straight from the block, never copied.
#define MD5_X(i) LoadLE32(data + 4 * (i))

}  // namespace

namespace softhash {

// The chaining value stays in locals across all blocks and is written back once at the end;
// nBlocks = 0 leaves it unchanged. The data needs no alignment, since LoadLE32 assembles each word
// from bytes.
void MD5Blocks(u32 state[4], const u8* data, size_t nBlocks)
{
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (; nBlocks != 0; --nBlocks, data += 64) {
        // Kept for the addition that closes the block.
        const u32 aa = a, bb = b, cc = c, dd = d;

        // First round: the message words are taken in order, with rotations 7, 12, 17 and 22
        // repeating.
        MD5_STEP(MD5_F, a, b, c, d, MD5_X(0), 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, MD5_X(1), 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, MD5_X(2), 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, MD5_X(3), 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, MD5_X(4), 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, MD5_X(5), 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, MD5_X(6), 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, MD5_X(7), 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, MD5_X(8), 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, MD5_X(9), 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, MD5_X(10), 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, MD5_X(11), 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, MD5_X(12), 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, MD5_X(13), 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, MD5_X(14), 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, MD5_X(15), 0x49b40821u, 22);

        // Second round: step i (from 0) takes word (5i + 1) mod 16, giving 1, 6, 11 and then 16,
        // which wraps to 0.
        MD5_STEP_G(a, b, c, d, MD5_X(1), 0xf61e2562u, 5);
        MD5_STEP_G(d, a, b, c, MD5_X(6), 0xc040b340u, 9);
        MD5_STEP_G(c, d, a, b, MD5_X(11), 0x265e5a51u, 14);
        MD5_STEP_G(b, c, d, a, MD5_X(0), 0xe9b6c7aau, 20);
        MD5_STEP_G(a, b, c, d, MD5_X(5), 0xd62f105du, 5);
        MD5_STEP_G(d, a, b, c, MD5_X(10), 0x02441453u, 9);
        MD5_STEP_G(c, d, a, b, MD5_X(15), 0xd8a1e681u, 14);
        MD5_STEP_G(b, c, d, a, MD5_X(4), 0xe7d3fbc8u, 20);
        MD5_STEP_G(a, b, c, d, MD5_X(9), 0x21e1cde6u, 5);
        MD5_STEP_G(d, a, b, c, MD5_X(14), 0xc33707d6u, 9);
        MD5_STEP_G(c, d, a, b, MD5_X(3), 0xf4d50d87u, 14);
        MD5_STEP_G(b, c, d, a, MD5_X(8), 0x455a14edu, 20);
        MD5_STEP_G(a, b, c, d, MD5_X(13), 0xa9e3e905u, 5);
        MD5_STEP_G(d, a, b, c, MD5_X(2), 0xfcefa3f8u, 9);
        MD5_STEP_G(c, d, a, b, MD5_X(7), 0x676f02d9u, 14);
        MD5_STEP_G(b, c, d, a, MD5_X(12), 0x8d2a4c8au, 20);

        // Third round: step i takes word (3i + 5) mod 16, so 5, 8, 11, 14 and then 17, which wraps
        // to 1.
        MD5_STEP(MD5_H, a, b, c, d, MD5_X(5), 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, MD5_X(8), 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, MD5_X(11), 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, MD5_X(14), 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, MD5_X(1), 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, MD5_X(4), 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, MD5_X(7), 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, MD5_X(10), 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, MD5_X(13), 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, MD5_X(0), 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, MD5_X(3), 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, MD5_X(6), 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, MD5_X(9), 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, MD5_X(12), 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, MD5_X(15), 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, MD5_X(2), 0xc4ac5665u, 23);

        // Fourth round: step i takes word 7i mod 16, so 0, 7, 14 and then 21, which wraps to 5.
        MD5_STEP(MD5_I, a, b, c, d, MD5_X(0), 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, MD5_X(7), 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, MD5_X(14), 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, MD5_X(5), 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, MD5_X(12), 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, MD5_X(3), 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, MD5_X(10), 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, MD5_X(1), 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, MD5_X(8), 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, MD5_X(15), 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, MD5_X(6), 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, MD5_X(13), 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, MD5_X(4), 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, MD5_X(11), 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, MD5_X(2), 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, MD5_X(9), 0xeb86d391u, 21);

        // Adding the value from before the block keeps the compression from being run backwards,
        // and the sums are the input of the next block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace softhash

CMD5::CMD5() { Init(); }

CMD5::~CMD5() { Wipe(); }

// Leaves the chaining value at zero, which is not a valid MD5 start, so Init must run before the
// object hashes again.
void CMD5::Wipe()
{
    SecureZero(m_nState, sizeof(m_nState));
    SecureZero(&m_nBitsLo, sizeof(m_nBitsLo));
    SecureZero(&m_nBitsHi, sizeof(m_nBitsHi));
    SecureZero(m_byBuffer, sizeof(m_byBuffer));
}

void CMD5::Release() { delete this; }

void CMD5::Init()
{
    // Clearing the bit count also marks the buffer as empty, because Update derives the fill level
    // from it.
    Wipe();
    std::memcpy(m_nState, kMD5Init, sizeof(m_nState));
}

void CMD5::Update(const u8* data, u32 length)
{
    // BufferedUpdate requires a length above 0; returning here also means data is not touched for
    // an empty update.
    if (length == 0) {
        return;
    }
    // Must be read before AddBits changes the count. After 70 bytes the count is 560 bits, and 560
    // >> 3 = 70 leaves 6 bytes in the buffer. The low half is enough, since only the value mod 64
    // matters.
    const u32 nUsed = (m_nBitsLo >> 3) & 63u;
    softhash::AddBits(m_nBitsLo, m_nBitsHi, length);
    // With 6 bytes buffered and 200 new ones, 58 complete the buffered block, 128 are compressed
    // straight from data and 14 are kept.
    softhash::BufferedUpdate<softhash::MD5Blocks>(m_nState, m_byBuffer, nUsed, data, length);
}

void CMD5::Final(u8* out)
{
    // The bit count is passed by value before the padding goes through Update and raises it. A
    // 3-byte message gets 53 padding bytes and 8 length bytes, one block; a 60-byte message gets
    // 60 and 8, which makes two blocks.
    softhash::AppendPadding<softhash::LengthOrder::LittleEndian>([this](const u8* p, u32 n) { Update(p, n); },
                                                                 (uint64_t(m_nBitsHi) << 32) | m_nBitsLo);
    for (int i = 0; i < 4; ++i) {
        StoreLE32(out + 4 * i, m_nState[i]);
    }
    // The state goes too, so the digest can be taken only once per Init.
    Wipe();
}
