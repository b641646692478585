// Key derivation, checked against an independent computation with OpenSSL's SM3 and
// SM4-CBC on constants set through the settings component.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"

namespace {

// Every accepted selector: multiples of 16 from 16 to 112, each picking one of seven 16-byte
// constants.
const u32 kSelectors[] = {16, 32, 48, 64, 80, 96, 112};

// SM3 always gives 32 bytes, so the result is sized beforehand.
std::vector<u8> EvpSm3(const std::vector<u8>& data)
{
    std::vector<u8> out(32);
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestInit_ex(ctx, EVP_sm3(), nullptr));
    EXPECT_EQ(1, EVP_DigestUpdate(ctx, data.data(), data.size()));
    EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out.data(), &len));
    EVP_MD_CTX_free(ctx);
    return out;
}

// Padding is switched off, so the input must be a multiple of 16 bytes and the output has the same
// length. The 32-byte SM3 digest passed in by Reference gives two blocks.
std::vector<u8> EvpSm4Cbc(const u8 key[16], const u8 iv[16], const std::vector<u8>& in)
{
    std::vector<u8> out(in.size() + 16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + len, &fin));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// The derivation written out from its definition.
std::vector<u8> Reference(const u8* constants, const std::vector<u8>& pass, u32 selector, u32 outLen)
{
    // Selector 16 starts at offset 0, 48 at 32 and 112 at 96. The seven constants take up 112
    // bytes, and the 16 after them are the chaining value for CBC.
    const u8* table = constants + (selector / 16 - 1) * 16;
    const u8* chaining = constants + 112;
    // The hash input is the pass, the selector as four bytes with the lowest first, and the chosen
    // constant. Selector 112 adds 70 00 00 00.
    std::vector<u8> hin(pass);
    for (int i = 0; i < 4; ++i)
        hin.push_back(static_cast<u8>(selector >> (8 * i)));
    hin.insert(hin.end(), table, table + 16);
    std::vector<u8> h = EvpSm3(hin);
    u8 key[16];
    // The pass is repeated or cut to 16 bytes. With 10 bytes, key bytes 10 to 15 use pass bytes 0
    // to 5 again; an empty pass would divide by zero.
    for (size_t i = 0; i < 16; ++i)
        key[i] = static_cast<u8>(table[i] ^ pass[i % pass.size()]);
    std::vector<u8> e = EvpSm4Cbc(key, chaining, h);
    // The result is taken from the end of the 32 encrypted bytes, so outLen may be at most 32. For
    // 24 it starts at byte 8.
    return std::vector<u8>(e.end() - outLen, e.end());
}

// Produces decimal digits that repeat after ten characters, because 7 and 10 have no common
// factor. Seed 8 starts with 8, 5, 2.
std::vector<u8> Pass(size_t n, u8 seed)
{
    std::vector<u8> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<u8>('0' + (seed + 7 * i) % 10);
    return p;
}

class KdfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The factor 37 is odd, so all 128 bytes differ. Reading a constant from the wrong offset
        // therefore changes the result.
        for (u32 i = 0; i < sizeof(m_byConstants); ++i)
            m_byConstants[i] = static_cast<u8>(i * 37 + 11);
        ASSERT_TRUE(CSettings::SetForTest(SETTING_KDF_CONSTANTS, m_byConstants, sizeof(m_byConstants)));
    }
    // Releasing the settings drops the test constants, so they do not reach a later test.
    void TearDown() override { CSettings::Release(); }

    u8 m_byConstants[128];
};

TEST_F(KdfTest, MatchesIndependentComputation)
{
    // Pass lengths: the shortest (repeated twice over T), one that wraps after its tenth
    // byte, the key string's 16, and longer ones that add to H but not to K.
    const size_t passLens[] = {8, 10, 16, 17, 32};
    const u32 outLens[] = {8, 16, 24, 32};
    for (size_t pl : passLens) {
        std::vector<u8> pass = Pass(pl, static_cast<u8>(pl));
        for (u32 sel : kSelectors) {
            for (u32 ol : outLens) {
                u8 out[32];
                std::memset(out, 0xEE, sizeof(out));
                ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), static_cast<i32>(pl), 0, 0, sel, out, ol, 1))
                    << "pass " << pl << " selector " << sel << " out " << ol;
                EXPECT_EQ(Reference(m_byConstants, pass, sel, ol), std::vector<u8>(out, out + ol))
                    << "pass " << pl << " selector " << sel << " out " << ol;
                // Only ol bytes may be written; the rest of the 32 must keep the fill value.
                for (u32 i = ol; i < sizeof(out); ++i)
                    ASSERT_EQ(0xEE, out[i]) << "wrote past the output length";
            }
        }
    }
}

TEST_F(KdfTest, OutputLengthsTakeTheTailOfBothBlocks)
{
    // All four calls differ only in the output length. The shorter keys must be the ends of the
    // longest one, so they are not independent of each other.
    std::vector<u8> pass = Pass(16, 3);
    u8 k32[32], k16[16], k24[24], k8[8];
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, k32, 32, 1));
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, k16, 16, 1));
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, k24, 24, 1));
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, k8, 8, 1));
    EXPECT_EQ(0, std::memcmp(k16, k32 + 16, 16));  // the second block
    EXPECT_EQ(0, std::memcmp(k24, k32 + 8, 24));   // last 8 of the first, then the second
    EXPECT_EQ(0, std::memcmp(k8, k32 + 24, 8));
}

TEST_F(KdfTest, SelectorsAndConstantsGiveIndependentKeys)
{
    std::vector<u8> pass = Pass(16, 5);
    std::vector<std::vector<u8>> keys;
    for (u32 sel : kSelectors) {
        u8 out[16];
        ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, sel, out, 16, 1));
        std::vector<u8> k(out, out + 16);
        // Each new key is compared with all earlier ones, which covers every pair of selectors.
        for (const auto& other : keys)
            EXPECT_NE(other, k);
        keys.push_back(k);
    }
    // The same inputs again give the same bytes; other constants other bytes.
    u8 again[16];
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, again, 16, 1));
    // 112 is the last selector in kSelectors, so its key is the last one stored.
    EXPECT_EQ(keys.back(), std::vector<u8>(again, again + 16));
    m_byConstants[6 * 16] ^= 1;  // the selector-112 constant
    ASSERT_TRUE(CSettings::SetForTest(SETTING_KDF_CONSTANTS, m_byConstants, sizeof(m_byConstants)));
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 112, again, 16, 1));
    EXPECT_NE(keys.back(), std::vector<u8>(again, again + 16));
    // keys[5] belongs to selector 96. Its constant was not touched, so the changed bit may affect
    // only selector 112.
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 96, again, 16, 1));
    EXPECT_EQ(keys[5], std::vector<u8>(again, again + 16));
}

TEST_F(KdfTest, BadArgumentsWriteNothing)
{
    // The buffer really has 33 bytes, so the case with length 33 is refused for its length and not
    // because the data is short.
    std::vector<u8> pass = Pass(33, 1);
    struct Case {
        const char* what;
        bool nullPass;
        // The length is signed, so -1 must be refused as it is and not be taken for a huge size.
        i32 passLen;
        u32 selector;
        bool nullOut;
        u32 outLen;
    } cases[] = {
        {"pass length 7", false, 7, 112, false, 16},
        {"pass length 33", false, 33, 112, false, 16},
        {"pass length negative", false, -1, 112, false, 16},
        {"output length 7", false, 16, 112, false, 7},
        {"output length 33", false, 16, 112, false, 33},
        {"selector 0", false, 16, 0, false, 16},
        {"selector 17", false, 16, 17, false, 16},
        {"selector 128", false, 16, 128, false, 16},
        {"null pass", true, 16, 112, false, 16},
        {"null output", false, 16, 112, true, 16},
    };
    for (const Case& c : cases) {
        // 40 bytes leave room even for the refused output length of 33, so a wrong write would be
        // seen in the pattern.
        u8 out[40];
        std::memset(out, 0x5A, sizeof(out));
        EXPECT_EQ(TSR_KDF_INVALID_PARAM, DeriveKeyFromString(c.nullPass ? nullptr : pass.data(), c.passLen, 0, 0,
                                                             c.selector, c.nullOut ? nullptr : out, c.outLen, 1))
            << c.what;
        for (u8 b : out)
            ASSERT_EQ(0x5A, b) << c.what;
    }
}

TEST(KdfSettings, UsesTheInstallationConstants)
{
    // Drops whatever an earlier test set, so the constants come from the installation.
    CSettings::Release();
    const u8* constants = CSettings::KdfConstants();
    // Without installed constants there is nothing to compare, so the test is skipped and not
    // failed.
    if (constants == nullptr)
        GTEST_SKIP() << "this build and installation have no KdfConstants";
    std::vector<u8> pass = Pass(16, 9);
    u8 out[16];
    ASSERT_EQ(0u, DeriveKeyFromString(pass.data(), 16, 0, 0, 64, out, 16, 1));
    EXPECT_EQ(Reference(constants, pass, 64, 16), std::vector<u8>(out, out + 16));
    CSettings::Release();
}

}  // namespace
