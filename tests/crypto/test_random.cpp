// The random-bytes function and its variant without zero bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/Random.h"

namespace {

TEST(CryptoRandom, FillsTheBufferAndRefusesANullOne)
{
    // 64 bytes twice: the same draw (or an untouched buffer) would be a broken generator.
    std::vector<u8> a(64, 0), b(64, 0);
    ASSERT_EQ(CryptoRandomBytes(a.data(), 64), TSR_OK);
    ASSERT_EQ(CryptoRandomBytes(b.data(), 64), TSR_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<u8>(64, 0));

    for (auto fn : {&CryptoRandomBytes, &CryptoRandomNonZeroBytes}) {
        EXPECT_EQ(fn(nullptr, 1), TSR_INVALID_PARAM);
        EXPECT_EQ(fn(nullptr, 0), TSR_OK);
        u8 byGuard = 0x5A;
        EXPECT_EQ(fn(&byGuard, 0), TSR_OK);
        EXPECT_EQ(byGuard, 0x5A) << "a length of 0 writes nothing";
    }
}

TEST(CryptoRandom, TheNonZeroVariantNeverYieldsAZeroByte)
{
    // In 1 MiB of plain draws about 4096 bytes are zero; the variant replaces every one.
    const u32 n = 1u << 20;
    std::vector<u8> v(n, 0);
    ASSERT_EQ(CryptoRandomNonZeroBytes(v.data(), n), TSR_OK);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0), 0);
    // Every other value still occurs: the bytes are not forced into a narrower range.
    std::vector<u32> counts(256, 0);
    for (u8 b : v)
        ++counts[b];
    EXPECT_EQ(std::count(counts.begin() + 1, counts.end(), 0u), 0);
}

}  // namespace
