// DES and triple DES (EDE) on whole 8-byte blocks.
//
// The round function works on the two halves kept rotated left by one bit: then the six
// expansion bits of every S-box lie in one byte of either the half or the half rotated
// right by four, and each S-box lookup already yields its four bits moved by the
// permutation P. The tables are built at compile time from the standard's S-boxes and P.
// The initial and final permutations are done as a short series of bit-group swaps.

#include <cstring>

#include "platform/PlatWipe.h"
#include "crypto/SoftSymm.h"
#include "crypto/SymmInternal.h"

using softsymm::Load32;
using softsymm::Store32;

namespace {

constexpr u8 kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

// Permutation P: output bit i (1-based, most significant first) is input bit kP[i-1].
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u32 Rol(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr u32 Ror(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

struct SPTable {
    u32 t[8][256];
};

// S-box s with its 6-bit input v, followed by P, in the rotated-by-one form of the halves.
constexpr SPTable MakeSPTable()
{
    SPTable r{};
    for (int s = 0; s < 8; ++s) {
        for (int b = 0; b < 256; ++b) {
            const int v = b & 0x3f;
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            const u32 pre = static_cast<u32>(kSBox[s][row * 16 + col]) << (28 - 4 * s);
            u32 post = 0;
            for (int i = 0; i < 32; ++i) {
                if ((pre >> (32 - kP[i])) & 1u)
                    post |= 1u << (31 - i);
            }
            r.t[s][b] = Rol(post, 1);
        }
    }
    return r;
}

constexpr SPTable kSP = MakeSPTable();

// Initial permutation; the halves come out rotated left by one.
inline void InitialPerm(u32& l, u32& r)
{
    u32 w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= w;
    r ^= w << 8;
    r = Rol(r, 1);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    l = Rol(l, 1);
}

// Final permutation (the inverse of the initial one) of halves rotated left by one.
inline void FinalPerm(u32& l, u32& r)
{
    u32 w;
    l = Ror(l, 1);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    r = Ror(r, 1);
    w = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= w;
    r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333u;
    l ^= w;
    r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= w;
    l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= w;
    l ^= w << 4;
}

inline u32 F(u32 r, const u32* k)
{
    u32 w = Ror(r, 4) ^ k[0];
    u32 f = kSP.t[6][w & 0xff] ^ kSP.t[4][(w >> 8) & 0xff] ^ kSP.t[2][(w >> 16) & 0xff] ^ kSP.t[0][w >> 24];
    w = r ^ k[1];
    f ^= kSP.t[7][w & 0xff] ^ kSP.t[5][(w >> 8) & 0xff] ^ kSP.t[3][(w >> 16) & 0xff] ^ kSP.t[1][w >> 24];
    return f;
}

// 16 rounds with the round keys in the order given (32 words); the halves are swapped at
// the end, as the last round of DES leaves them.
inline void Rounds16(u32& l, u32& r, const u32* k)
{
    for (int i = 0; i < 32; i += 4) {
        l ^= F(r, k + i);
        r ^= F(l, k + i + 2);
    }
    const u32 t = l;
    l = r;
    r = t;
}

// Two independent blocks at once, so that their lookups overlap.
inline void Rounds16x2(u32& l0, u32& r0, u32& l1, u32& r1, const u32* k)
{
    for (int i = 0; i < 32; i += 4) {
        l0 ^= F(r0, k + i);
        l1 ^= F(r1, k + i);
        r0 ^= F(l0, k + i + 2);
        r1 ^= F(l1, k + i + 2);
    }
    u32 t = l0;
    l0 = r0;
    r0 = t;
    t = l1;
    l1 = r1;
    r1 = t;
}

// Four independent blocks.
inline void Rounds16x4(u32* l, u32* r, const u32* k)
{
    for (int i = 0; i < 32; i += 4) {
        l[0] ^= F(r[0], k + i);
        l[1] ^= F(r[1], k + i);
        l[2] ^= F(r[2], k + i);
        l[3] ^= F(r[3], k + i);
        r[0] ^= F(l[0], k + i + 2);
        r[1] ^= F(l[1], k + i + 2);
        r[2] ^= F(l[2], k + i + 2);
        r[3] ^= F(l[3], k + i + 2);
    }
    for (int j = 0; j < 4; ++j) {
        const u32 t = l[j];
        l[j] = r[j];
        r[j] = t;
    }
}

// Round keys for one direction: encryption uses them as scheduled, decryption reversed.
void OrderedKeys(const DESSchedule* schedule, u32 direction, u32* k)
{
    if (direction == SOFT_SYMM_ENCRYPT) {
        std::memcpy(k, schedule->sk, sizeof(schedule->sk));
    } else {
        for (int i = 0; i < 16; ++i) {
            k[2 * i] = schedule->sk[30 - 2 * i];
            k[2 * i + 1] = schedule->sk[31 - 2 * i];
        }
    }
}

// A DES operation of one or three stages with its round keys in running order.
struct DESPass {
    u32 k[3][32];
    int nStages;
};

inline void PassBlock(const DESPass& p, const u8* in, u8* out)
{
    u32 l = Load32(in), r = Load32(in + 4);
    InitialPerm(l, r);
    for (int s = 0; s < p.nStages; ++s)
        Rounds16(l, r, p.k[s]);
    FinalPerm(l, r);
    Store32(out, l);
    Store32(out + 4, r);
}

inline void PassBlocks2(const DESPass& p, const u8* in, u8* out)
{
    u32 l0 = Load32(in), r0 = Load32(in + 4), l1 = Load32(in + 8), r1 = Load32(in + 12);
    InitialPerm(l0, r0);
    InitialPerm(l1, r1);
    for (int s = 0; s < p.nStages; ++s)
        Rounds16x2(l0, r0, l1, r1, p.k[s]);
    FinalPerm(l0, r0);
    FinalPerm(l1, r1);
    Store32(out, l0);
    Store32(out + 4, r0);
    Store32(out + 8, l1);
    Store32(out + 12, r1);
}

inline void PassBlocks4(const DESPass& p, const u8* in, u8* out)
{
    u32 l[4], r[4];
    for (int j = 0; j < 4; ++j) {
        l[j] = Load32(in + 8 * j);
        r[j] = Load32(in + 8 * j + 4);
        InitialPerm(l[j], r[j]);
    }
    for (int s = 0; s < p.nStages; ++s)
        Rounds16x4(l, r, p.k[s]);
    for (int j = 0; j < 4; ++j) {
        FinalPerm(l[j], r[j]);
        Store32(out + 8 * j, l[j]);
        Store32(out + 8 * j + 4, r[j]);
    }
}

void PassECB(const DESPass& p, const u8* in, u32 length, u8* out)
{
    u32 i = 0;
    for (; i + 32 <= length; i += 32)
        PassBlocks4(p, in + i, out + i);
    for (; i + 16 <= length; i += 16)
        PassBlocks2(p, in + i, out + i);
    if (i < length)
        PassBlock(p, in + i, out + i);
}

void PassCBC(const DESPass& p, const u8* in, u32 length, u8* out, u8* iv, u32 direction)
{
    softsymm::CBC<8>([&p](const u8* x, u8* y) { PassBlock(p, x, y); },
                     [&p](const u8* x, u32 n, u8* y) { PassECB(p, x, n, y); }, in, length, out, iv, direction);
}

// One-stage pass of a DES schedule.
void MakeSinglePass(const DESSchedule* schedule, u32 direction, DESPass* p)
{
    OrderedKeys(schedule, direction, p->k[0]);
    p->nStages = 1;
}

// One-stage pass of a DES key.
void MakeDESPass(const u8* key, u32 direction, DESPass* p)
{
    DESSchedule ks;
    DESKeySchedule(key, &ks);
    MakeSinglePass(&ks, direction, p);
    SecureZeroObject(ks);
}

// Three-stage pass of a 24-byte key K1 K2 K3 (EDE to encrypt, DED reversed to decrypt).
void MakeTripleDESPass(const u8* key, u32 direction, DESPass* p)
{
    DESSchedule ks[3];
    for (int i = 0; i < 3; ++i)
        DESKeySchedule(key + 8 * i, &ks[i]);
    const u32 inv = direction == SOFT_SYMM_ENCRYPT ? SOFT_SYMM_DECRYPT : SOFT_SYMM_ENCRYPT;
    const int first = direction == SOFT_SYMM_ENCRYPT ? 0 : 2;
    OrderedKeys(&ks[first], direction, p->k[0]);
    OrderedKeys(&ks[1], inv, p->k[1]);
    OrderedKeys(&ks[2 - first], direction, p->k[2]);
    p->nStages = 3;
    SecureZeroObject(ks);
}

// Runs a pass made from key by makePass over whole blocks, in ECB (iv null) or CBC.
template <typename FnMakePass>
TSRV RunPass(FnMakePass makePass, const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction)
{
    DESPass p;
    makePass(key, direction, &p);
    if (iv == nullptr)
        PassECB(p, in, length, out);
    else
        PassCBC(p, in, length, out, iv, direction);
    SecureZeroObject(p);
    return TSR_OK;
}

}  // namespace

void DESKeySchedule(const u8* key, DESSchedule* schedule)
{
    // Key bits 1..64, most significant first.
    u32 hi = Load32(key), lo = Load32(key + 4);
    auto keyBit = [&](int n) -> u32 {  // n is 1-based
        return n <= 32 ? (hi >> (32 - n)) & 1u : (lo >> (64 - n)) & 1u;
    };
    u32 c = 0, d = 0;  // 28-bit halves after PC-1, bit 1 most significant
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | keyBit(kPC1[i]);
        d = (d << 1) | keyBit(kPC1[28 + i]);
    }
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
            d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
        }
        // The six subkey bits of each S-box, most significant first.
        u32 chunk[8] = {};
        for (int i = 0; i < 48; ++i) {
            const int n = kPC2[i];  // 1..56 over C then D
            const u32 bit = n <= 28 ? (c >> (28 - n)) & 1u : (d >> (56 - n)) & 1u;
            chunk[i / 6] = (chunk[i / 6] << 1) | bit;
        }
        schedule->sk[2 * round] = (chunk[0] << 24) | (chunk[2] << 16) | (chunk[4] << 8) | chunk[6];
        schedule->sk[2 * round + 1] = (chunk[1] << 24) | (chunk[3] << 16) | (chunk[5] << 8) | chunk[7];
        SecureZeroObject(chunk);
    }
    SecureZeroObject(c);
    SecureZeroObject(d);
    SecureZeroObject(hi);
    SecureZeroObject(lo);
}

void DESBlock(const DESSchedule* schedule, const u8* in, u8* out, u32 direction)
{
    DESBlocks(schedule, in, 8, out, direction);
}

void DESBlocks(const DESSchedule* schedule, const u8* in, u32 length, u8* out, u32 direction)
{
    DESPass p;
    MakeSinglePass(schedule, direction, &p);
    PassECB(p, in, length - length % 8, out);
    SecureZeroObject(p);
}

TSRV DESEncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction)
{
    if (iv == nullptr || !softsymm::ArgsValid<8>(key, in, length, out))
        return TSR_INVALID_PARAM;
    return RunPass(MakeDESPass, key, in, length, out, iv, direction);
}

TSRV TripleDESEncryptECB(const u8* key, const u8* in, u32 length, u8* out, u32 direction)
{
    if (!softsymm::ArgsValid<8>(key, in, length, out))
        return TSR_INVALID_PARAM;
    return RunPass(MakeTripleDESPass, key, in, length, out, nullptr, direction);
}

TSRV TripleDESEncryptCBC(const u8* key, const u8* in, u32 length, u8* out, u8* iv, u32 direction)
{
    if (iv == nullptr || !softsymm::ArgsValid<8>(key, in, length, out))
        return TSR_INVALID_PARAM;
    return RunPass(MakeTripleDESPass, key, in, length, out, iv, direction);
}
