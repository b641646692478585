// Key pairs in key files of the virtual token, checked with OpenSSL: generation and the
// public key read back against the key file itself, signatures (RSA over a PKCS #1 block,
// SM2 over SM3(Z || M) with the default identity) verified by OpenSSL, and decryption of
// OpenSSL's cipher texts; the SM2 signing form a device object learns from 6D00 and keeps;
// the exportable RSA pair with and without the private exponent from the token.
#include "it_keys_util.h"

using namespace keytest;

namespace {

struct SAsymCase {
    const char* m_pszName;
    u32 m_nAlg;
    size_t m_nBits;     // RSA modulus bits; 0 for SM2
    size_t m_nHostLen;  // public key in the host form
};

const SAsymCase kAsymCases[] = {
    {"RSA1024", ALGID_RSA1024, 1024, 138},
    {"RSA2048", ALGID_RSA2048, 2048, 266},
    {"SM2", ALGID_SM2, 0, 70},
};

class AsymVtTest : public KeyVtTest, public ::testing::WithParamInterface<SAsymCase> {};

TEST_P(AsymVtTest, GenerateExportSignAndDecrypt)
{
    const SAsymCase& c = GetParam();
    const bool bRsa = c.m_nBits != 0;
    const size_t nMod = c.m_nBits / 8;

    // Generation: the public key handed back is the key file's content in the host form.
    u32 nAlg = c.m_nAlg, nPubLen = 0;
    u16 wPub = kPubExch, wPri = kPriExch;
    u8* pPub = nullptr;
    ASSERT_EQ(m_pDev->GenAsymKeyPair(&nAlg, &wPub, &wPri, &pPub, &nPubLen), TSR_OK);
    ASSERT_NE(pPub, nullptr);
    const Bytes vecFile = FileContent(kPubExch);
    const Bytes vecHost = CardToHostForm(vecFile);
    EXPECT_EQ(nPubLen, c.m_nHostLen);
    EXPECT_EQ(vecHost.size(), c.m_nHostLen);
    EXPECT_EQ(ToHex(Bytes(pPub, pPub + nPubLen)), ToHex(vecHost));
    m_pDev->FreeBuffer(pPub);
    ASSERT_FALSE(CardItems(FileContent(kPriExch)).empty()) << "the private key went into its file";

    // Export reads the same back.
    u8 byOut[300] = {0};
    u32 nOut = sizeof(byOut);
    u16 wFid = kPubExch;
    ASSERT_EQ(m_pDev->ExportPublicKey(&wFid, byOut, &nOut), TSR_OK);
    EXPECT_EQ(ToHex(Bytes(byOut, byOut + nOut)), ToHex(vecHost));

    std::map<uint8_t, Bytes> items = CardItems(vecFile);
    const Bytes vecMsg = Random(77);
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        if (bRsa) {
            ASSERT_EQ(items['n'].size(), nMod);
            SRsaParts parts;
            parts.n = items['n'];
            parts.e = items['e'];
            PkeyPtr pKey = RsaFromParts(parts);

            // Signature: the private block over a PKCS #1 block of SHA-256.
            const Bytes vecBlock = Pkcs1Sha256Block(vecMsg, nMod);
            Bytes vecSig(nMod);
            u32 nIn = static_cast<u32>(nMod), nSig = static_cast<u32>(vecSig.size());
            wFid = kPriExch;
            ASSERT_EQ(m_pDev->RSAPriKeyOperation(&wFid, vecBlock.data(), &nIn, vecSig.data(), &nSig), TSR_OK);
            ASSERT_EQ(nSig, nMod);
            EXPECT_TRUE(RsaVerifySha256(pKey.get(), vecMsg, vecSig));

            // Verification with the key file: a 32-byte digest in OpenSSL's type-1 block,
            // signed by the token, checked by OpenSSL and then by the key file.
            const Bytes vecDigest = Random(32);
            Bytes vecDigestBlock(nMod);
            ASSERT_EQ(1, RSA_padding_add_PKCS1_type_1(vecDigestBlock.data(), static_cast<int>(nMod), vecDigest.data(),
                                                      static_cast<int>(vecDigest.size())));
            Bytes vecDigestSig(nMod);
            nIn = static_cast<u32>(nMod);
            nSig = static_cast<u32>(vecDigestSig.size());
            ASSERT_EQ(m_pDev->RSAPriKeyOperation(&wFid, vecDigestBlock.data(), &nIn, vecDigestSig.data(), &nSig),
                      TSR_OK);
            EVP_PKEY_CTX* pCtx = EVP_PKEY_CTX_new(pKey.get(), nullptr);
            ASSERT_EQ(1, EVP_PKEY_verify_init(pCtx));
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pCtx, RSA_PKCS1_PADDING));
            EXPECT_EQ(
                1, EVP_PKEY_verify(pCtx, vecDigestSig.data(), vecDigestSig.size(), vecDigest.data(), vecDigest.size()));
            EVP_PKEY_CTX_free(pCtx);
            u16 wPubFid = kPubExch;
            u32 nDigest = 32;
            nSig = static_cast<u32>(nMod);
            EXPECT_EQ(m_pDev->VerifyByKeyFid(&wPubFid, vecDigest.data(), &nDigest, vecDigestSig.data(), &nSig), TSR_OK);
            Bytes vecOtherDigest = vecDigest;
            vecOtherDigest[31] ^= 0x01;
            EXPECT_EQ(m_pDev->VerifyByKeyFid(&wPubFid, vecOtherDigest.data(), &nDigest, vecDigestSig.data(), &nSig),
                      TSR_VERIFY_FAILED);

            // Decryption of a raw block.
            Bytes vecPlain = Random(nMod);
            vecPlain[0] = 0;
            Bytes vecCipher = RsaEncrypt(pKey.get(), vecPlain, RSA_NO_PADDING);
            Bytes vecOut(nMod);
            u32 nIsRsa = 1;
            nIn = static_cast<u32>(nMod);
            nOut = static_cast<u32>(vecOut.size());
            wFid = kPriExch;
            ASSERT_EQ(m_pDev->AsymDecrypt(&wFid, vecCipher.data(), &nIn, vecOut.data(), &nOut, &nIsRsa), TSR_OK);
            EXPECT_EQ(nOut, nMod);
            EXPECT_EQ(ToHex(vecOut), ToHex(vecPlain));

            // Decryption of a PKCS #1 v1.5 cipher text: the block 00 02 PS 00 M comes back.
            const Bytes vecSecret = Random(24);
            vecCipher = RsaEncrypt(pKey.get(), vecSecret, RSA_PKCS1_PADDING);
            std::fill(vecOut.begin(), vecOut.end(), 0xEE);
            nIn = static_cast<u32>(nMod);
            nOut = static_cast<u32>(vecOut.size());
            ASSERT_EQ(m_pDev->AsymDecrypt(&wFid, vecCipher.data(), &nIn, vecOut.data(), &nOut, &nIsRsa), TSR_OK);
            ASSERT_EQ(nOut, nMod);
            EXPECT_EQ(vecOut[0], 0x00);
            EXPECT_EQ(vecOut[1], 0x02);
            EXPECT_EQ(vecOut[nMod - vecSecret.size() - 1], 0x00);
            for (size_t i = 2; i < nMod - vecSecret.size() - 1; ++i)
                EXPECT_NE(vecOut[i], 0x00) << i;
            EXPECT_EQ(ToHex(Sub(vecOut, nMod - vecSecret.size(), vecSecret.size())), ToHex(vecSecret));
        } else {
            ASSERT_EQ(items['x'].size(), 32u);
            ASSERT_EQ(items['y'].size(), 32u);
            PkeyPtr pKey = Sm2Key(items['x'], items['y']);

            // Signature over e = SM3(Z || M); OpenSSL computes Z itself from the identity.
            const Bytes vecE = Sm2Digest(items['x'], items['y'], vecMsg);
            Bytes vecSig(64);
            u32 nE = 32;
            ASSERT_EQ(m_pDev->EccSignData(kPriExch, vecE.data(), &nE, vecSig.data()), TSR_OK);
            EXPECT_TRUE(Sm2VerifyMessage(pKey.get(), vecMsg, vecSig));
            Bytes vecOther = vecMsg;
            vecOther[0] ^= 1;
            EXPECT_FALSE(Sm2VerifyMessage(pKey.get(), vecOther, vecSig));

            // Decryption of OpenSSL's cipher texts, short and of the largest length (at least
            // 8 bytes, so that an all-zero key stream, which the token refuses, cannot occur).
            for (size_t nLen : {8u, 17u, 32u}) {
                SCOPED_TRACE(nLen);
                const Bytes vecSecret = Random(nLen);
                SEccCipher blob(Sm2Encrypt(pKey.get(), vecSecret));
                Bytes vecOut(64, 0xEE);
                nOut = static_cast<u32>(vecOut.size());
                ASSERT_EQ(m_pDev->EccDecrypt(kPriExch, blob.Get(), vecOut.data(), &nOut), TSR_OK);
                ASSERT_EQ(nOut, nLen);
                EXPECT_EQ(ToHex(Sub(vecOut, 0, nLen)), ToHex(vecSecret));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, AsymVtTest, ::testing::ValuesIn(kAsymCases),
                         [](const ::testing::TestParamInfo<SAsymCase>& i) { return std::string(i.param.m_pszName); });

class AsymFormVtTest : public KeyVtTest {
protected:
    Bytes SignWith(IDevice* pDev, const Bytes& vecE)
    {
        Bytes vecSig(64);
        u32 nE = 32;
        EXPECT_EQ(pDev->EccSignData(kPriSign, vecE.data(), &nE, vecSig.data()), TSR_OK);
        return vecSig;
    }
};

TEST_F(AsymFormVtTest, TheFallbackFrom6D00StaysWithTheDeviceObject)
{
    vtoken::SVtOptions opt = m_pToken->GetOptions();
    opt.m_bSm2SignOneCommand = false;
    m_pToken->SetOptions(opt);

    u32 nAlg = ALGID_SM2, nPubLen = 0;
    u16 wPub = kPubSign, wPri = kPriSign;
    u8* pPub = nullptr;
    ASSERT_EQ(m_pDev->GenAsymKeyPair(&nAlg, &wPub, &wPri, &pPub, &nPubLen), TSR_OK);
    m_pDev->FreeBuffer(pPub);
    std::map<uint8_t, Bytes> items = CardItems(FileContent(kPubSign));
    PkeyPtr pKey = Sm2Key(items['x'], items['y']);
    const Bytes vecMsg = Random(40);
    const Bytes vecE = Sm2Digest(items['x'], items['y'], vecMsg);
    const std::vector<std::string> kThree = {"80 CA 02 00", "80 CA 00 00", "80 CA 00 02"};

    // The first signature meets 6D00 and falls back at once.
    m_pToken->ClearApduLog();
    Bytes vecSig = SignWith(m_pDev, vecE);
    EXPECT_TRUE(Sm2VerifyMessage(pKey.get(), vecMsg, vecSig));
    std::vector<std::string> want = {"00 CB 01 00"};
    want.insert(want.end(), kThree.begin(), kThree.end());
    EXPECT_EQ(LoggedHeaders(), want);
    EXPECT_EQ(m_pToken->GetApduLog()[0].m_response.m_wSW, 0x6D00);

    // Later ones start with the three-command form.
    for (int i = 0; i < 2; ++i) {
        m_pToken->ClearApduLog();
        vecSig = SignWith(m_pDev, vecE);
        EXPECT_TRUE(Sm2VerifyMessage(pKey.get(), vecMsg, vecSig));
        EXPECT_EQ(LoggedHeaders(), kThree);
    }

    // A new device object learns again; the first keeps what it learnt.
    IDevice* pOther = Reopen();
    ASSERT_NE(pOther, nullptr);
    m_pToken->ClearApduLog();
    vecSig = SignWith(pOther, vecE);
    EXPECT_TRUE(Sm2VerifyMessage(pKey.get(), vecMsg, vecSig));
    EXPECT_EQ(LoggedHeaders(), want);
    m_pToken->ClearApduLog();
    vecSig = SignWith(m_pDev, vecE);
    EXPECT_EQ(LoggedHeaders(), kThree);

    // With the one-command form answered, a fresh object uses it alone, every time.
    opt.m_bSm2SignOneCommand = true;
    m_pToken->SetOptions(opt);
    IDevice* pThird = Reopen();
    ASSERT_NE(pThird, nullptr);
    for (int i = 0; i < 2; ++i) {
        m_pToken->ClearApduLog();
        vecSig = SignWith(pThird, vecE);
        EXPECT_TRUE(Sm2VerifyMessage(pKey.get(), vecMsg, vecSig));
        EXPECT_EQ(LoggedHeaders(), std::vector<std::string>{"00 CB 01 00"});
    }
}

struct SExportCase {
    u32 m_nBits;
    bool m_bWithholdD;
};

class ExportRsaVtTest : public KeyVtTest, public ::testing::WithParamInterface<SExportCase> {};

TEST_P(ExportRsaVtTest, TheKeyIsOneOpenSslAccepts)
{
    const SExportCase& c = GetParam();
    vtoken::SVtOptions opt = m_pToken->GetOptions();
    opt.m_bWithholdExportD = c.m_bWithholdD;
    m_pToken->SetOptions(opt);
    const size_t nMod = c.m_nBits / 8, nHalf = nMod / 2;
    const u32 nWant = c.m_nBits == 1024 ? 596u : 1172u;

    u32 nLen = 0;
    ASSERT_EQ(m_pDev->GenExtRSAKey(c.m_nBits, nullptr, &nLen), TSR_OK);
    EXPECT_EQ(nLen, nWant);
    EXPECT_TRUE(m_pToken->GetApduLog().empty());

    Bytes vecOut(nWant + 16, 0xEE);
    nLen = static_cast<u32>(vecOut.size());
    ASSERT_EQ(m_pDev->GenExtRSAKey(c.m_nBits, vecOut.data(), &nLen), TSR_OK);
    ASSERT_EQ(nLen, nWant);
    vecOut.resize(nLen);
    std::vector<uint8_t> order;
    std::map<uint8_t, Bytes> it = CardItems(vecOut, &order);
    EXPECT_EQ(std::string(order.begin(), order.end()), "ndpqPQIe");
    ASSERT_EQ(it['n'].size(), nMod);
    ASSERT_EQ(it['d'].size(), nMod);
    for (uint8_t t : {'p', 'q', 'P', 'Q', 'I'})
        ASSERT_EQ(it[t].size(), nHalf) << t;
    EXPECT_EQ(ToHex(it['e']), "00 01 00 01");

    SRsaParts parts{it['n'], it['e'], it['d'], it['p'], it['q'], it['P'], it['Q'], it['I']};
    PkeyPtr pKey = RsaFromParts(parts);
    ASSERT_NE(pKey, nullptr);
    EVP_PKEY_CTX* pCtx = EVP_PKEY_CTX_new(pKey.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(pCtx), 1);
    EVP_PKEY_CTX_free(pCtx);
    RSA* pRsa = EVP_PKEY_get1_RSA(pKey.get());
    ASSERT_NE(pRsa, nullptr);
    EXPECT_EQ(RSA_check_key(pRsa), 1);
    RSA_free(pRsa);

    // d itself (not only the CRT values) undoes e.
    BN_CTX* bc = BN_CTX_new();
    BIGNUM *n = Bn(it['n']), *e = Bn(it['e']), *d = Bn(it['d']), *p = Bn(it['p']), *q = Bn(it['q']);
    BIGNUM *m = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(1, BN_rand_range(m, n));
    BN_mod_exp(x, m, e, n, bc);
    BN_mod_exp(y, x, d, n, bc);
    EXPECT_EQ(0, BN_cmp(y, m));
    if (c.m_bWithholdD) {
        // The host's d: e^-1 mod (p - 1)(q - 1).
        BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *phi = BN_new(), *want = BN_new();
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mul(phi, p1, q1, bc);
        ASSERT_NE(BN_mod_inverse(want, e, phi, bc), nullptr);
        EXPECT_EQ(ToHex(BnBytes(want, nMod)), ToHex(it['d']));
        for (BIGNUM* b : {p1, q1, phi, want})
            BN_free(b);
    }
    for (BIGNUM* b : {n, e, d, p, q, m, x, y})
        BN_clear_free(b);
    BN_CTX_free(bc);

    // The items asked for one by one; the 6A86 answer only with the option.
    std::vector<vtoken::SVtApduLogEntry> log = m_pToken->GetApduLog();
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(log[i].m_response.m_wSW, i == 1 && c.m_bWithholdD ? 0x6A86 : 0x9000) << i;

    // Too little room, after the commands.
    nLen = nWant - 1;
    EXPECT_EQ(m_pDev->GenExtRSAKey(c.m_nBits, vecOut.data(), &nLen), TSR_BUFFER_TOO_SMALL);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExportRsaVtTest,
                         ::testing::Values(SExportCase{1024, false}, SExportCase{1024, true}, SExportCase{2048, false},
                                           SExportCase{2048, true}),
                         [](const ::testing::TestParamInfo<SExportCase>& i) {
                             return std::to_string(i.param.m_nBits) + (i.param.m_bWithholdD ? "_WithheldD" : "_TokenD");
                         });

}  // namespace
