// Token digests over a scripted token that hashes what it is sent with OpenSSL: the
// pieces and their P1/P2, the stored hash id, and the digest's room.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_device_script.h"

using namespace devtest;

namespace {

const EVP_MD* MdOfP1(u8 p1)
{
    switch (p1) {
    case 0x40: return EVP_sm3();
    case 0x00: return EVP_sha1();
    case 0x10: return EVP_sha256();
    default: return nullptr;
    }
}

Bytes OsslDigest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
    out.resize(n);
    return out;
}

// A token that runs the digest commands with OpenSSL on the data it receives.
struct DigestToken {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    u8 byP1 = 0xFF;
    ~DigestToken() { EVP_MD_CTX_free(ctx); }

    Answer Handle(const Bytes& cmd)
    {
        EXPECT_EQ(cmd.size(), 5u + cmd[4]) << "Lc and data disagree";
        if (cmd[0] != 0x80 || cmd[1] != 0xC0 || MdOfP1(cmd[2]) == nullptr)
            return Answer::Sw(0x6D00);
        if (cmd[3] == 0x00) {
            byP1 = cmd[2];
            EVP_DigestInit_ex(ctx, MdOfP1(byP1), nullptr);
            return Answer::Ok();
        }
        if (cmd[2] != byP1)
            return Answer::Sw(0x6985);
        EVP_DigestUpdate(ctx, cmd.data() + 5, cmd.size() - 5);
        if (cmd[3] == 0x01)
            return Answer::Ok();
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &n);
        out.resize(n);
        return Answer::Ok(out);
    }
};

class DigestTest : public DeviceLayerTest {
protected:
    void SetUp() override
    {
        DeviceLayerTest::SetUp();
        ASSERT_EQ(m_dev.Open("digest-test-device"), TSR_OK);
        m_dev.m_handler = [this](const Bytes& cmd) { return m_token.Handle(cmd); };
    }
    CScriptDevice m_dev;
    DigestToken m_token;
};

TEST_F(DigestTest, DigestOfAnyLengthMatchesOpenSSL)
{
    struct Alg {
        u32 id;
        u8 p1;
        u32 len;
    } algs[] = {{ALGID_SM3, 0x40, 32}, {ALGID_SHA1, 0x00, 20}, {ALGID_SHA256, 0x10, 32}};
    for (const Alg& a : algs) {
        for (u32 n : {0u, 1u, 127u, 128u, 129u, 300u, 1024u}) {
            SCOPED_TRACE(::testing::Message() << a.id << " " << n);
            m_dev.m_vecSent.clear();
            const Bytes data = Fill(n, 0x31);
            Bytes out(32 + 8, 0xEE);
            u32 nAlg = a.id, nLen = n, nOut = 0;
            ASSERT_EQ(m_dev.Digest(&nAlg, data.data(), &nLen, out.data(), &nOut), TSR_OK);
            EXPECT_EQ(nOut, a.len);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + a.len), OsslDigest(MdOfP1(a.p1), data));
            EXPECT_TRUE(std::all_of(out.begin() + a.len, out.end(), [](u8 b) { return b == 0xEE; }));
            // Init, one update per whole piece, the final with the rest.
            Lines expect{ToHex({0x80, 0xC0, a.p1, 0x00, 0x00})};
            for (u32 i = 0; i < n / 128; ++i)
                expect.push_back(ToHex({0x80, 0xC0, a.p1, 0x01, 0x80}));
            expect.push_back(ToHex({0x80, 0xC0, a.p1, 0x02, static_cast<u8>(n % 128)}));
            EXPECT_EQ(Headers(m_dev), expect);
        }
    }
}

TEST_F(DigestTest, UpdatePiecesAndTheStoredHash)
{
    u32 nAlg = ALGID_SHA256;
    ASSERT_EQ(m_dev.DigestInit(&nAlg), TSR_OK);
    const Bytes data = Fill(300, 0x01);
    u32 nLen = 300;
    m_dev.m_vecSent.clear();
    ASSERT_EQ(m_dev.DigestUpdate(data.data(), &nLen), TSR_OK);
    EXPECT_EQ(Headers(m_dev), (Lines{"80 C0 10 01 80", "80 C0 10 01 80", "80 C0 10 01 2C"}));
    nLen = 64;
    m_dev.m_vecSent.clear();
    ASSERT_EQ(m_dev.DigestUpdate(data.data(), &nLen), TSR_OK);
    EXPECT_EQ(Headers(m_dev), (Lines{"80 C0 10 01 40"}));
    nLen = 0;
    EXPECT_EQ(m_dev.DigestUpdate(data.data(), &nLen), TSR_INVALID_PARAM);

    // Without out, the final answers the digest length of the stored hash only.
    nAlg = ALGID_SHA1;
    ASSERT_EQ(m_dev.DigestInit(&nAlg), TSR_OK);
    m_dev.m_vecSent.clear();
    u8 byLen = 0;
    u32 nOut = 0;
    ASSERT_EQ(m_dev.DigestFinal(nullptr, &byLen, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, 20u);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // An id the token does not hash stays stored and refuses every step, without a command.
    nAlg = ALGID_MD5;
    EXPECT_EQ(m_dev.DigestInit(&nAlg), TSR_INVALID_PARAM);
    nLen = 10;
    EXPECT_EQ(m_dev.DigestUpdate(data.data(), &nLen), TSR_INVALID_PARAM);
    Bytes out(32);
    EXPECT_EQ(m_dev.DigestFinal(data.data(), &byLen, out.data(), &nOut), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_dev.m_vecSent.empty());

    // A refusal ends the updates; a digest longer than the hash's is never copied.
    nAlg = ALGID_SM3;
    ASSERT_EQ(m_dev.DigestInit(&nAlg), TSR_OK);
    m_dev.m_script = {Answer::Ok(), Answer::Sw(0x6A80)};
    nLen = 300;
    m_dev.m_vecSent.clear();
    EXPECT_EQ(m_dev.DigestUpdate(data.data(), &nLen), 0xC0006A80u);
    EXPECT_EQ(m_dev.m_vecSent.size(), 2u);
    m_dev.m_script = {Answer::Ok(Fill(33, 1))};
    std::fill(out.begin(), out.end(), 0xEE);
    byLen = 4;
    EXPECT_EQ(m_dev.DigestFinal(data.data(), &byLen, out.data(), &nOut), TSR_DATA_ERROR);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));
}

}  // namespace
