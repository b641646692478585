// Asymmetric commands of the virtual token, checked with OpenSSL: key generation into key
// files, RSA blocks with key files and uploaded keys, SM2 signing, verification,
// encryption and decryption in the X || Y || C2 || C3 form, the exportable RSA pair, the
// signing-form option and the user-PIN rule.
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "VtAsymTestUtil.h"

using namespace vttest;

namespace {

Bytes FileContent(CVirtualToken& t, uint16_t fid) { return View(t, {0x3F00, kDF, fid}).m_vecContent; }

// The private-key file's items for an RSA key: n, d (from p, q and e) and the CRT values.
struct SRsaFromFiles {
    Bytes n, e, p, q, dp, dq, qi;
};

SRsaFromFiles ReadRsa(CVirtualToken& t)
{
    CardItemMap pub = CardItems(FileContent(t, kPub)), pri = CardItems(FileContent(t, kPri));
    return {pub['n'], pub['e'], pri['p'], pri['q'], pri['P'], pri['Q'], pri['I']};
}

// n = p * q, e = 65537, dP * e = 1 mod (p - 1), dQ * e = 1 mod (q - 1), qInv * q = 1 mod p.
void ExpectConsistentRsa(const SRsaFromFiles& k, size_t nBits)
{
    ASSERT_EQ(nBits / 8, k.n.size());
    ASSERT_EQ(nBits / 16, k.p.size());
    EXPECT_EQ(Hex("00 01 00 01"), k.e);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *n = Bn(k.n), *e = Bn(k.e), *p = Bn(k.p), *q = Bn(k.q), *dp = Bn(k.dp), *dq = Bn(k.dq), *qi = Bn(k.qi);
    BIGNUM* r = BN_new();
    BIGNUM* m = BN_new();
    BN_mul(r, p, q, ctx);
    EXPECT_EQ(0, BN_cmp(r, n));
    BN_sub(m, p, BN_value_one());
    BN_mod_mul(r, dp, e, m, ctx);
    EXPECT_TRUE(BN_is_one(r));
    BN_sub(m, q, BN_value_one());
    BN_mod_mul(r, dq, e, m, ctx);
    EXPECT_TRUE(BN_is_one(r));
    BN_mod_mul(r, qi, q, p, ctx);
    EXPECT_TRUE(BN_is_one(r));
    for (BIGNUM* b : {n, e, p, q, dp, dq, qi, r, m})
        BN_free(b);
    BN_CTX_free(ctx);
}

}  // namespace

TEST(VtAsym, RsaGenerationDecryptAndSignAgainstOpenSsl)
{
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        CVirtualToken t;
        MakeApp(t);
        ASSERT_EQ(0x9000, Sw(t, bits == 1024 ? "80 CE 01 00 05 00 EF 02 EF 01" : "80 CE 01 00 05 01 EF 02 EF 01"));
        SRsaFromFiles k = ReadRsa(t);
        ExpectConsistentRsa(k, static_cast<size_t>(bits));
        Bytes pubFile = FileContent(t, kPub);
        EXPECT_EQ(bits == 1024 ? 0x80 : 0x00, pubFile[1]);
        EXPECT_EQ('e', pubFile[2 + bits / 8]);
        EXPECT_EQ(5 * (2 + bits / 16), static_cast<int>(CardItems(FileContent(t, kPri)).size() * (2 + bits / 16)));

        // OpenSSL's raw ciphertext, deciphered by the card: 80 CA 02 00 then the pieces.
        PkeyPtr pk = RsaKey(k.n, k.e);
        Bytes m = RandomBytes(static_cast<size_t>(bits / 8));
        m[0] = 0x01;
        Bytes c = RsaEncrypt(pk.get(), m, RSA_NO_PADDING);
        ASSERT_EQ(0x9000, Sw(t, "80 CA 02 00 02 EF 02"));
        SVtResponse r = Chain(t, 0x80, 0xCA, 0x00, c);
        ASSERT_EQ(0x9000, r.m_wSW);
        EXPECT_EQ(m, r.m_vecData);

        // The card's private block is an RSA signature that OpenSSL's public block undoes.
        ASSERT_EQ(0x9000, Sw(t, "80 CA 02 00 02 EF 02"));
        r = Chain(t, 0x80, 0xCA, 0x00, m);
        ASSERT_EQ(0x9000, r.m_wSW);
        EXPECT_EQ(m, RsaEncrypt(pk.get(), r.m_vecData, RSA_NO_PADDING));

        // Public block with the key file (the host's verification with a key file).
        ASSERT_EQ(0x9000, Sw(t, "80 C6 00 00 02 EF 01"));
        r = Chain(t, 0x8C, 0xC6, 0x01, r.m_vecData);
        ASSERT_EQ(0x9000, r.m_wSW);
        EXPECT_EQ(m, r.m_vecData);

        // A block of the wrong length is refused.
        ASSERT_EQ(0x9000, Sw(t, "80 CA 02 00 02 EF 02"));
        EXPECT_EQ(0x6700, Chain(t, 0x80, 0xCA, 0x00, RandomBytes(64)).m_wSW);
    }
}

TEST(VtAsym, ExternalRsaKeys)
{
    CVirtualToken t;
    MakeApp(t);
    ASSERT_EQ(0x9000, Sw(t, "80 CE 01 00 05 00 EF 02 EF 01"));
    SRsaFromFiles k = ReadRsa(t);
    PkeyPtr pk = RsaKey(k.n, k.e);
    Bytes m = RandomBytes(128);
    m[0] = 0x00;
    Bytes c = RsaEncrypt(pk.get(), m, RSA_NO_PADDING);

    // Private key uploaded as p q P Q I (330 bytes), then the block.
    Bytes pri = FileContent(t, kPri);
    pri.resize(330);
    ASSERT_EQ(0x9000, Chain(t, 0x80, 0xCA, 0x80, pri).m_wSW);
    SVtResponse r = Chain(t, 0x80, 0xCA, 0x00, c);
    ASSERT_EQ(0x9000, r.m_wSW);
    EXPECT_EQ(m, r.m_vecData);

    // Public key uploaded as 'n' 80 n 'e' 04 e (136 bytes: pieces of 128 and 8).
    Bytes pub = FileContent(t, kPub);
    pub.resize(136);
    ASSERT_EQ(0x9000, Chain(t, 0x80, 0xC6, 0x80, pub).m_wSW);
    r = Chain(t, 0x80, 0xC6, 0x01, m);
    ASSERT_EQ(0x9000, r.m_wSW);
    EXPECT_EQ(c, r.m_vecData);

    // A broken uploaded private key is refused.
    Bytes bad = pri;
    bad[0] = 'z';
    EXPECT_EQ(0x6A80, Chain(t, 0x80, 0xCA, 0x80, bad).m_wSW);
    // Data before any key.
    CVirtualToken t2;
    MakeApp(t2);
    EXPECT_EQ(0x6985, Sw(t2, "80 CA 00 00 02 01 02"));
}

TEST(VtAsym, Sm2GenerateSignVerifyWithOpenSsl)
{
    CVirtualToken t;
    MakeApp(t);
    ASSERT_EQ(0x9000, Sw(t, "80 CE 01 00 05 80 EF 02 EF 01"));
    Bytes pubFile = FileContent(t, kPub);
    EXPECT_EQ(Hex("78 20"), Bytes(pubFile.begin(), pubFile.begin() + 2));
    CardItemMap pub = CardItems(pubFile), pri = CardItems(FileContent(t, kPri));
    ASSERT_EQ(32u, pub['x'].size());
    ASSERT_EQ(32u, pri['d'].size());
    PkeyPtr pk = Sm2Key(pub['x'], pub['y'], pri['d']);  // OpenSSL checks d matches the point
    ASSERT_TRUE(pk);

    Bytes e = RandomBytes(32);
    // One-command form.
    SVtResponse r = t.Transmit(Cat({Hex("00 CB 01 00 22 EF 02"), e}));
    ASSERT_EQ(0x9000, r.m_wSW);
    ASSERT_EQ(64u, r.m_vecData.size());
    EXPECT_TRUE(Sm2VerifyDigest(pk.get(), e, r.m_vecData));
    // Three-command form.
    ASSERT_EQ(0x9000, Sw(t, "80 CA 02 00 02 EF 02"));
    ASSERT_EQ(0x9000, Sw(t, "80 CA 00 00 00"));
    r = t.Transmit(Cat({Hex("80 CA 00 02 20"), e}));
    ASSERT_EQ(0x9000, r.m_wSW);
    EXPECT_TRUE(Sm2VerifyDigest(pk.get(), e, r.m_vecData));

    // Card verification: key ‖ value ‖ signature; a changed value fails.
    Bytes key(pubFile.begin(), pubFile.begin() + 68);
    EXPECT_EQ(0x9000, t.Transmit(Cat({Hex("80 E6 80 00 A4"), key, e, r.m_vecData})).m_wSW);
    Bytes e2 = e;
    e2[5] ^= 1;
    EXPECT_NE(0x9000, t.Transmit(Cat({Hex("80 E6 80 00 A4"), key, e2, r.m_vecData})).m_wSW);

    // External SM2 signing key: 80 CA 82 00, 82 02 'd' 20 d, then the value.
    ASSERT_EQ(0x9000, Sw(t, "80 CA 82 00 00"));
    ASSERT_EQ(0x9000, t.Transmit(Cat({Hex("80 CA 82 02 22 64 20"), pri['d']})).m_wSW);
    ASSERT_EQ(0x9000, t.Transmit(Cat({Hex("80 CA 00 00 20"), e})).m_wSW);
    r = t.Transmit(Hex("80 CA 00 02 00"));
    ASSERT_EQ(0x9000, r.m_wSW);
    EXPECT_TRUE(Sm2VerifyDigest(pk.get(), e, r.m_vecData));

    // The signing-form option: the one-command form answers 6D00, the other still works.
    SVtOptions opt = t.GetOptions();
    opt.m_bSm2SignOneCommand = false;
    t.SetOptions(opt);
    EXPECT_EQ(0x6D00, t.Transmit(Cat({Hex("00 CB 01 00 22 EF 02"), e})).m_wSW);
    ASSERT_EQ(0x9000, Sw(t, "80 CA 02 00 02 EF 02"));
    ASSERT_EQ(0x9000, Sw(t, "80 CA 00 00 00"));
    EXPECT_EQ(0x9000, t.Transmit(Cat({Hex("80 CA 00 02 20"), e})).m_wSW);
}

TEST(VtAsym, Sm2EncryptionAndDecryptionAgainstOpenSsl)
{
    CVirtualToken t;
    MakeApp(t);
    ASSERT_EQ(0x9000, Sw(t, "80 CE 01 00 05 80 EF 02 EF 01"));
    Bytes pubFile = FileContent(t, kPub);
    CardItemMap pub = CardItems(pubFile), pri = CardItems(FileContent(t, kPri));
    PkeyPtr pk = Sm2Key(pub['x'], pub['y'], pri['d']);

    for (size_t n : {1u, 16u, 32u, 200u}) {
        SCOPED_TRACE(n);
        Bytes m = RandomBytes(n);
        Bytes c = Sm2Encrypt(pk.get(), m).Card();
        ASSERT_EQ(n + 96, c.size());
        // Chained form with the key file: fid alone, then X || Y || C2 || C3.
        ASSERT_EQ(0x9000, Sw(t, "80 E8 00 00 02 EF 02"));
        SVtResponse r;
        size_t off = 0;
        while (c.size() - off > 128) {
            ASSERT_EQ(0x9000,
                      t.Transmit(Cat({Hex("80 E8 00 01 80"), Bytes(c.begin() + off, c.begin() + off + 128)})).m_wSW);
            off += 128;
        }
        Bytes last(c.begin() + static_cast<std::ptrdiff_t>(off), c.end());
        r = t.Transmit(Cat({Hex("80 E8 00 02"), Bytes{static_cast<uint8_t>(last.size())}, last}));
        ASSERT_EQ(0x9000, r.m_wSW);
        EXPECT_EQ(m, r.m_vecData);

        if (n <= 32) {
            Bytes x(c.begin(), c.begin() + 32), y(c.begin() + 32, c.begin() + 64);
            Bytes c2(c.begin() + 64, c.end() - 32), c3(c.end() - 32, c.end());
            // Key file: fid X Y HASH, then C2.
            ASSERT_EQ(0x9000, t.Transmit(Cat({Hex("80 E8 00 00 62 EF 02"), x, y, c3})).m_wSW);
            r = t.Transmit(Cat({Hex("80 E8 00 02"), Bytes{static_cast<uint8_t>(n)}, c2}));
            ASSERT_EQ(0x9000, r.m_wSW);
            EXPECT_EQ(m, r.m_vecData);
            // Caller's key: 'd' 20 d C1 C3, then C2.
            ASSERT_EQ(0x9000, t.Transmit(Cat({Hex("80 E8 81 00 82 64 20"), pri['d'], x, y, c3})).m_wSW);
            r = t.Transmit(Cat({Hex("80 E8 00 02"), Bytes{static_cast<uint8_t>(n)}, c2}));
            ASSERT_EQ(0x9000, r.m_wSW);
            EXPECT_EQ(m, r.m_vecData);
            // A changed C3 fails the check.
            c3[0] ^= 1;
            ASSERT_EQ(0x9000, t.Transmit(Cat({Hex("80 E8 00 00 62 EF 02"), x, y, c3})).m_wSW);
            EXPECT_EQ(0x6A80, t.Transmit(Cat({Hex("80 E8 00 02"), Bytes{static_cast<uint8_t>(n)}, c2})).m_wSW);
        }
    }

    // Card encryption with a caller's key (C1 first, then C2 || C3), deciphered by OpenSSL.
    Bytes m = RandomBytes(48);
    SVtResponse a = t.Transmit(Cat({Hex("80 EA 00 00 44"), Bytes(pubFile.begin(), pubFile.begin() + 68)}));
    ASSERT_EQ(0x9000, a.m_wSW);
    ASSERT_EQ(64u, a.m_vecData.size());
    SVtResponse b = t.Transmit(Cat({Hex("80 EA 00 02 30"), m}));
    ASSERT_EQ(0x9000, b.m_wSW);
    EXPECT_EQ(m, Sm2Decrypt(pk.get(), SSm2Cipher::FromCard(Cat({a.m_vecData, b.m_vecData}))));
    // And with the key file in one command.
    SVtResponse w = t.Transmit(Cat({Hex("80 EA 00 00 32 EF 01"), m}));
    ASSERT_EQ(0x9000, w.m_wSW);
    EXPECT_EQ(m, Sm2Decrypt(pk.get(), SSm2Cipher::FromCard(w.m_vecData)));
}

TEST(VtAsym, ExportableRsaPairWithAndWithoutTheExponent)
{
    for (bool bWithhold : {false, true}) {
        SCOPED_TRACE(bWithhold);
        CVirtualToken t;
        MakeApp(t);
        SVtOptions opt = t.GetOptions();
        opt.m_bWithholdExportD = bWithhold;
        t.SetOptions(opt);
        Bytes all;
        for (int i = 0; i < 8; ++i) {
            SVtResponse r = t.Transmit(Bytes{0x80, 0xCE, 0x00, static_cast<uint8_t>(i), 0x01, 0x00});
            if (i == 1 && bWithhold) {
                EXPECT_EQ(0x6A86, r.m_wSW);
                continue;
            }
            ASSERT_EQ(0x9000, r.m_wSW) << i;
            all.insert(all.end(), r.m_vecData.begin(), r.m_vecData.end());
        }
        EXPECT_EQ(bWithhold ? 596u - 130u : 596u, all.size());
        CardItemMap it = CardItems(all);
        EXPECT_EQ(Hex("6E 80"), Bytes(all.begin(), all.begin() + 2));
        ExpectConsistentRsa({it['n'], it['e'], it['p'], it['q'], it['P'], it['Q'], it['I']}, 1024);
        if (!bWithhold) {
            // d * e = 1 modulo p - 1 and q - 1.
            BN_CTX* ctx = BN_CTX_new();
            BIGNUM *d = Bn(it['d']), *e = Bn(it['e']), *p = Bn(it['p']), *r = BN_new();
            BN_sub_word(p, 1);
            BN_mod_mul(r, d, e, p, ctx);
            EXPECT_TRUE(BN_is_one(r));
            for (BIGNUM* x : {d, e, p, r})
                BN_free(x);
            BN_CTX_free(ctx);
        }
    }
    // A later item without item 0 first.
    CVirtualToken t;
    MakeApp(t);
    EXPECT_EQ(0x6985, Sw(t, "80 CE 00 03 01 00"));
}

TEST(VtAsym, KeyUseAndGenerationNeedTheUserPin)
{
    CVirtualToken t;
    MakeApp(t);
    ASSERT_EQ(0x9000, Sw(t, "80 CE 01 00 05 80 EF 02 EF 01"));
    SVtSecurityState sec = t.GetSecurityState();
    sec.m_bUserPin = false;
    t.SetSecurityState(sec);
    Bytes before = FileContent(t, kPri);
    EXPECT_EQ(0x6982, Sw(t, "80 CE 01 00 05 80 EF 02 EF 01"));
    EXPECT_EQ(before, FileContent(t, kPri));
    EXPECT_EQ(0x6982, Sw(t, "80 CA 02 00 02 EF 02"));
    EXPECT_EQ(0x6982, t.Transmit(Cat({Hex("00 CB 01 00 22 EF 02"), RandomBytes(32)})).m_wSW);
    EXPECT_EQ(0x6982, t.Transmit(Cat({Hex("80 E8 00 00 62 EF 02"), RandomBytes(96)})).m_wSW);
    // Public-key operations need nothing; a missing file is 6A82, the wrong kind 6985.
    EXPECT_EQ(0x9000, t.Transmit(Cat({Hex("80 EA 00 00 12 EF 01"), RandomBytes(16)})).m_wSW);
    EXPECT_EQ(0x6A82, Sw(t, "80 C6 00 00 02 EF 09"));
    sec.m_bUserPin = true;
    t.SetSecurityState(sec);
    EXPECT_EQ(0x6985, Sw(t, "80 CA 02 00 02 EF 01"));
    // The private-key file stays unreadable.
    EXPECT_EQ(0x9000, Sw(t, "00 A4 00 00 02 EF 02"));
    EXPECT_NE(0x9000, Sw(t, "00 B0 00 00 10"));
}
