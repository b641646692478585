// Operations with a key the caller holds, on the virtual token, with keys made by OpenSSL
// and every result checked by OpenSSL in both directions: RSA blocks with a public and a
// private key, RSA verification (the result block and the compared form), SM2
// encryption, signing, decryption and verification.
#include "it_keys_util.h"

using namespace keytest;

namespace {

bool IsCardStatus(TSRV rv) { return (rv & 0xFFFF0000u) == 0xC0000000u && rv != 0xC0009000u; }

class ExtRsaVtTest : public KeyVtTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        KeyVtTest::SetUp();
        m_pKey = NewRsa(GetParam(), &m_parts);
        m_nMod = static_cast<size_t>(GetParam()) / 8;
        m_vecPub = RsaCardPub(m_parts);
        m_vecPri = RsaCardPri(m_parts);
        ASSERT_EQ(m_vecPub.size(), m_nMod == 128 ? 136u : 264u);
        ASSERT_EQ(m_vecPri.size(), m_nMod == 128 ? 330u : 650u);
    }
    void TearDown() override
    {
        OPENSSL_cleanse(m_vecPri.data(), m_vecPri.size());
        KeyVtTest::TearDown();
    }
    u32 PubLen() const { return static_cast<u32>(m_vecPub.size()); }
    u32 PriLen() const { return static_cast<u32>(m_vecPri.size()); }

    SRsaParts m_parts;
    PkeyPtr m_pKey;
    size_t m_nMod = 0;
    Bytes m_vecPub, m_vecPri;
};

TEST_P(ExtRsaVtTest, PublicAndPrivateBlocksAgreeWithOpenSsl)
{
    // Host encrypts with the caller's public key, OpenSSL decrypts.
    Bytes vecPlain = Random(m_nMod);
    vecPlain[0] = 0;
    Bytes vecOut(m_nMod, 0xEE);
    u32 nIn = static_cast<u32>(m_nMod);
    ASSERT_EQ(m_pDev->ExtRSAPubKeyOperation(m_vecPub.data(), PubLen(), vecPlain.data(), &nIn, vecOut.data(),
                                            static_cast<u32>(vecOut.size())),
              TSR_OK);
    EXPECT_EQ(ToHex(RsaDecrypt(m_pKey.get(), vecOut, RSA_NO_PADDING)), ToHex(vecPlain));
    EXPECT_EQ(ToHex(vecOut), ToHex(RsaEncrypt(m_pKey.get(), vecPlain, RSA_NO_PADDING)));

    // OpenSSL encrypts (PKCS #1 v1.5), the host decrypts with the caller's private key.
    const Bytes vecSecret = Random(32);
    Bytes vecCipher = RsaEncrypt(m_pKey.get(), vecSecret, RSA_PKCS1_PADDING);
    std::fill(vecOut.begin(), vecOut.end(), 0xEE);
    nIn = static_cast<u32>(m_nMod);
    ASSERT_EQ(m_pDev->ExtRSAPriKeyOperation(m_vecPri.data(), PriLen(), vecCipher.data(), &nIn, vecOut.data(),
                                            static_cast<u32>(vecOut.size())),
              TSR_OK);
    EXPECT_EQ(vecOut[0], 0x00);
    EXPECT_EQ(vecOut[1], 0x02);
    EXPECT_EQ(vecOut[m_nMod - vecSecret.size() - 1], 0x00);
    EXPECT_EQ(ToHex(Sub(vecOut, m_nMod - vecSecret.size(), vecSecret.size())), ToHex(vecSecret));

    // The host signs a PKCS #1 block with the caller's private key, OpenSSL verifies.
    const Bytes vecMsg = Random(61);
    const Bytes vecBlock = Pkcs1Sha256Block(vecMsg, m_nMod);
    Bytes vecSig(m_nMod);
    nIn = static_cast<u32>(m_nMod);
    ASSERT_EQ(m_pDev->ExtRSAPriKeyOperation(m_vecPri.data(), PriLen(), vecBlock.data(), &nIn, vecSig.data(),
                                            static_cast<u32>(vecSig.size())),
              TSR_OK);
    EXPECT_TRUE(RsaVerifySha256(m_pKey.get(), vecMsg, vecSig));
    EXPECT_EQ(ToHex(vecSig), ToHex(RsaSignSha256(m_pKey.get(), vecMsg)));

    // Too little room for the result: refused after the token has answered.
    nIn = static_cast<u32>(m_nMod);
    EXPECT_EQ(m_pDev->ExtRSAPubKeyOperation(m_vecPub.data(), PubLen(), vecPlain.data(), &nIn, vecOut.data(),
                                            static_cast<u32>(m_nMod - 1)),
              TSR_BUFFER_TOO_SMALL);
    // A block that is not of the modulus length is refused.
    nIn = 64;
    EXPECT_EQ(m_pDev->ExtRSAPubKeyOperation(m_vecPub.data(), PubLen(), vecPlain.data(), &nIn, vecOut.data(),
                                            static_cast<u32>(vecOut.size())),
              TSR_INVALID_PARAM);
}

TEST_P(ExtRsaVtTest, VerificationOfOpenSslSignatures)
{
    // The result block of an OpenSSL signature is the PKCS #1 block of its digest.
    const Bytes vecMsg = Random(90);
    Bytes vecSig = RsaSignSha256(m_pKey.get(), vecMsg);
    ASSERT_EQ(vecSig.size(), m_nMod);
    u32 nSig = static_cast<u32>(vecSig.size()), nOut = 0;
    m_pToken->ClearApduLog();
    ASSERT_EQ(m_pDev->ExtRSAVerify(m_vecPub.data(), PubLen(), vecSig.data(), &nSig, nullptr, &nOut), TSR_OK);
    EXPECT_EQ(nOut, m_nMod);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());
    Bytes vecOut(m_nMod + 8, 0xEE);
    nOut = static_cast<u32>(vecOut.size());
    ASSERT_EQ(m_pDev->ExtRSAVerify(m_vecPub.data(), PubLen(), vecSig.data(), &nSig, vecOut.data(), &nOut), TSR_OK);
    ASSERT_EQ(nOut, m_nMod);
    vecOut.resize(nOut);
    EXPECT_EQ(ToHex(vecOut), ToHex(Pkcs1Sha256Block(vecMsg, m_nMod)));

    // The compared form: data filling the block after its eleven-byte head, signed by
    // OpenSSL without a digest.
    const Bytes vecData = Random(m_nMod - 11);
    EVP_PKEY_CTX* pCtx = EVP_PKEY_CTX_new(m_pKey.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(pCtx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_PADDING));
    size_t n = vecSig.size();
    ASSERT_EQ(1, EVP_PKEY_sign(pCtx, vecSig.data(), &n, vecData.data(), vecData.size()));
    EVP_PKEY_CTX_free(pCtx);
    ASSERT_EQ(n, m_nMod);

    // A 32-byte digest signed by OpenSSL (PKCS #1 v1.5 without a digest algorithm): the
    // block holds the digest after a long FF run and verifies against exactly that digest.
    const Bytes vecDigest = Random(32);
    Bytes vecDigestSig(m_nMod);
    pCtx = EVP_PKEY_CTX_new(m_pKey.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(pCtx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_PADDING));
    n = vecDigestSig.size();
    ASSERT_EQ(1, EVP_PKEY_sign(pCtx, vecDigestSig.data(), &n, vecDigest.data(), vecDigest.size()));
    EVP_PKEY_CTX_free(pCtx);
    u32 nDigest = 32;
    nSig = static_cast<u32>(m_nMod);
    EXPECT_EQ(
        m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecDigest.data(), &nDigest, vecDigestSig.data(), &nSig),
        TSR_OK);
    Bytes vecOtherDigest = vecDigest;
    vecOtherDigest[0] ^= 0x01;
    EXPECT_EQ(
        m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecOtherDigest.data(), &nDigest, vecDigestSig.data(), &nSig),
        TSR_VERIFY_FAILED);
    nDigest = 31;
    EXPECT_EQ(
        m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecDigest.data() + 1, &nDigest, vecDigestSig.data(), &nSig),
        TSR_VERIFY_FAILED);

    u32 nData = static_cast<u32>(vecData.size());
    nSig = static_cast<u32>(m_nMod);
    EXPECT_EQ(m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecData.data(), &nData, vecSig.data(), &nSig), TSR_OK);
    Bytes vecOther = vecData;
    vecOther.back() ^= 0x01;
    EXPECT_EQ(m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecOther.data(), &nData, vecSig.data(), &nSig),
              TSR_VERIFY_FAILED);
    Bytes vecBadSig = vecSig;
    vecBadSig[m_nMod / 2] ^= 0x01;
    EXPECT_EQ(m_pDev->ExtPubKeyVerify(m_vecPub.data(), PubLen(), vecData.data(), &nData, vecBadSig.data(), &nSig),
              TSR_VERIFY_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtRsaVtTest, ::testing::Values(1024, 2048),
                         [](const ::testing::TestParamInfo<int>& i) { return "RSA" + std::to_string(i.param); });

class ExtSm2VtTest : public KeyVtTest {
protected:
    void SetUp() override
    {
        KeyVtTest::SetUp();
        m_pKey = NewSm2(&m_d, &m_x, &m_y);
        memset(&m_blob, 0, sizeof(m_blob));
        m_blob.BitLen = 256;
        std::copy(m_x.begin(), m_x.end(), m_blob.XCoordinate + 32);
        std::copy(m_y.begin(), m_y.end(), m_blob.YCoordinate + 32);
    }
    void TearDown() override
    {
        OPENSSL_cleanse(m_d.data(), m_d.size());
        KeyVtTest::TearDown();
    }

    PkeyPtr m_pKey;
    Bytes m_d, m_x, m_y;
    ECCPUBLICKEYBLOB m_blob;
};

TEST_F(ExtSm2VtTest, EncryptionBothWays)
{
    // The host encrypts with the caller's key; OpenSSL decrypts. (Messages of at least 8
    // bytes: for shorter ones an all-zero key stream, which the token answers with a
    // failure, is too likely for a test that must not flicker.)
    for (size_t nLen : {8u, 32u, 150u}) {
        SCOPED_TRACE(nLen);
        const Bytes vecMsg = Random(nLen);
        u32 nOut = 0;
        ASSERT_EQ(m_pDev->ExtECCEncrypt(&m_blob, vecMsg.data(), static_cast<u32>(nLen), nullptr, &nOut), TSR_OK);
        EXPECT_EQ(nOut, 64 + nLen + 32);
        Bytes vecOut(nOut + 4, 0xEE);
        nOut = static_cast<u32>(vecOut.size());
        ASSERT_EQ(m_pDev->ExtECCEncrypt(&m_blob, vecMsg.data(), static_cast<u32>(nLen), vecOut.data(), &nOut), TSR_OK);
        ASSERT_EQ(nOut, 64 + nLen + 32);
        SSm2Cipher c;
        c.x = Sub(vecOut, 0, 32);
        c.y = Sub(vecOut, 32, 32);
        c.c2 = Sub(vecOut, 64, nLen);
        c.c3 = Sub(vecOut, 64 + nLen, 32);
        EXPECT_EQ(ToHex(Sm2Decrypt(m_pKey.get(), c)), ToHex(vecMsg));
        nOut = static_cast<u32>(64 + nLen + 31);
        EXPECT_EQ(m_pDev->ExtECCEncrypt(&m_blob, vecMsg.data(), static_cast<u32>(nLen), vecOut.data(), &nOut),
                  TSR_BUFFER_TOO_SMALL);
    }

    // OpenSSL encrypts; the host decrypts with the caller's key.
    for (size_t nLen : {9u, 16u, 32u}) {
        SCOPED_TRACE(nLen);
        const Bytes vecMsg = Random(nLen);
        SSm2Cipher c = Sm2Encrypt(m_pKey.get(), vecMsg);
        const Bytes vecC1 = Cat({c.x, c.y});
        Bytes vecOut(32, 0xEE);
        u32 nOut = static_cast<u32>(vecOut.size());
        ASSERT_EQ(m_pDev->ExtECCDecrypt(m_d.data(), 32, vecC1.data(), 64, c.c2.data(), static_cast<u32>(nLen),
                                        c.c3.data(), 32, vecOut.data(), &nOut),
                  TSR_OK);
        ASSERT_EQ(nOut, nLen);
        EXPECT_EQ(ToHex(Sub(vecOut, 0, nLen)), ToHex(vecMsg));

        // A changed hash is the token's refusal, passed up.
        Bytes vecC3 = c.c3;
        vecC3[0] ^= 1;
        nOut = static_cast<u32>(vecOut.size());
        TSRV rv = m_pDev->ExtECCDecrypt(m_d.data(), 32, vecC1.data(), 64, c.c2.data(), static_cast<u32>(nLen),
                                        vecC3.data(), 32, vecOut.data(), &nOut);
        EXPECT_TRUE(IsCardStatus(rv)) << std::hex << rv;
    }
}

TEST_F(ExtSm2VtTest, SigningAndVerificationBothWays)
{
    const Bytes vecMsg = Random(50);
    const Bytes vecE = Sm2Digest(m_x, m_y, vecMsg);

    // The host signs with the caller's key; OpenSSL verifies the digest and the message.
    Bytes vecSig(64, 0xEE);
    ASSERT_EQ(m_pDev->ExtEccSign(m_d.data(), 32, vecE.data(), 32, vecSig.data()), TSR_OK);
    EXPECT_TRUE(Sm2VerifyDigest(m_pKey.get(), vecE, vecSig));
    EXPECT_TRUE(Sm2VerifyMessage(m_pKey.get(), vecMsg, vecSig));

    // OpenSSL signs; the host verifies with the caller's public key.
    const Bytes vecPub = Cat({{'x', 0x20}, m_x, {'y', 0x20}, m_y});
    Bytes vecOsslSig = Sm2SignDigest(m_pKey.get(), vecE);
    u32 nData = 32, nSig = 64;
    EXPECT_EQ(m_pDev->ExtPubKeyVerify(vecPub.data(), 68, vecE.data(), &nData, vecOsslSig.data(), &nSig), TSR_OK);
    // And the host's own signature.
    EXPECT_EQ(m_pDev->ExtPubKeyVerify(vecPub.data(), 68, vecE.data(), &nData, vecSig.data(), &nSig), TSR_OK);

    // Wrong value or signature: the token's status is the verdict.
    Bytes vecOther = vecE;
    vecOther[5] ^= 0x40;
    TSRV rv = m_pDev->ExtPubKeyVerify(vecPub.data(), 68, vecOther.data(), &nData, vecOsslSig.data(), &nSig);
    EXPECT_TRUE(IsCardStatus(rv)) << std::hex << rv;
    vecOsslSig[40] ^= 0x01;
    rv = m_pDev->ExtPubKeyVerify(vecPub.data(), 68, vecE.data(), &nData, vecOsslSig.data(), &nSig);
    EXPECT_TRUE(IsCardStatus(rv)) << std::hex << rv;
}

}  // namespace
