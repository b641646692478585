// Container keys, the hash with the SM2 identity hash, certificates and lost updates over
// the virtual token, with OpenSSL as the oracle.
#include "it_skkeys_util.h"

#include <openssl/rsa.h>

using namespace sktest;
using keytest::PkeyPtr;

namespace {

Bytes Sm2ZDigest(const Bytes& id, const Bytes& x, const Bytes& y, const Bytes& m)
{
    static const char* const kCurve =
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
    const Bytes entl = {static_cast<uint8_t>((id.size() * 8) >> 8), static_cast<uint8_t>(id.size() * 8)};
    const Bytes z = keytest::Sm3(Cat({entl, id, keytest::Hex(kCurve), x, y}));
    return keytest::Sm3(Cat({z, m}));
}

}  // namespace

TEST_F(SkKeyTest, GeneratedPairsSignAndOpenSslVerifiesWithTheExportedBlobs)
{
    for (const char* name : {"RSA", "RSA2K"}) {
        CSKeyContainer* p = Open(name);
        ASSERT_NE(p, nullptr);
        const RSAPUBLICKEYBLOB pub = RsaPub(p);
        PkeyPtr k = RsaKeyOf(pub);
        const Bytes msg = RandomBytes(77);
        const Bytes hash = keytest::Sha256(msg);
        // DigestInfo of SHA-256 as the data of the block.
        const Bytes info = Cat({keytest::Hex("3031300D060960864801650304020105000420"), hash});
        u32 nIn = static_cast<u32>(info.size()), nSig = 0;
        ASSERT_EQ(p->RSASignData(info.data(), &nIn, nullptr, &nSig), 0u);
        EXPECT_EQ(nSig, pub.BitLen / 8);
        Bytes sig(nSig);
        ASSERT_EQ(p->RSASignData(info.data(), &nIn, sig.data(), &nSig), 0u);
        EXPECT_TRUE(keytest::RsaVerifySha256(k.get(), msg, sig)) << name;
        u32 nShort = nSig - 1;
        EXPECT_EQ(p->RSASignData(info.data(), &nIn, sig.data(), &nShort), TSR_BUFFER_TOO_SMALL);
    }
    CSKeyContainer* s = Open("SM2");
    ASSERT_NE(s, nullptr);
    const ECCPUBLICKEYBLOB pub = Sm2Pub(s);
    PkeyPtr k = Sm2KeyOf(pub);
    // The digest from CSKeyHash with the identity, equal to OpenSSL's SM2 digest.
    CSKeyHash* pHash = new CSKeyHash(m_pDev);
    Register(pHash);
    const Bytes id = {'A', 'L', 'I', 'C', 'E', '1', '2', '3', '@', 'Y', 'A', 'H', 'O', 'O', '.', 'C'};
    const Bytes msg = RandomBytes(300);
    u32 alg = SGD_SM3;
    ASSERT_EQ(pHash->DigestInit(&alg, &pub, id.data(), static_cast<u32>(id.size())), 0u);
    u32 n1 = 100, n2 = 200;
    ASSERT_EQ(pHash->DigestUpdate(msg.data(), &n1), 0u);
    ASSERT_EQ(pHash->DigestUpdate(msg.data() + 100, &n2), 0u);
    Bytes e(32);
    u32 nE = 32;
    ASSERT_EQ(pHash->DigestFinal(e.data(), &nE), 0u);
    const Bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
    EXPECT_EQ(keytest::ToHex(e), keytest::ToHex(Sm2ZDigest(id, x, y, msg)));
    ECCSIGNATUREBLOB sig = {};
    u32 nD = 32;
    ASSERT_EQ(s->EccSignData(e.data(), &nD, &sig), 0u);
    EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0));
    const Bytes rs = Cat({Bytes(sig.r + 32, sig.r + 64), Bytes(sig.s + 32, sig.s + 64)});
    EXPECT_TRUE(keytest::Sm2VerifyDigest(k.get(), e, rs));
    // OpenSSL's own SM2 message verification with that identity agrees.
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, k.get()), 1);
    const Bytes der = keytest::SigToDer(rs);
    EXPECT_EQ(EVP_DigestVerify(mctx, der.data(), der.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
}

TEST_F(SkKeyTest, RecordAfterGenerationAndTheTypeCodes)
{
    const ContainerInfoRecord r = Record(2);
    EXPECT_EQ(r.bType, CONTAINER_TYPE_ECC);
    EXPECT_EQ(r.bySignAlg, CARD_ALG_SM2);
    EXPECT_EQ(r.bySignUsage, 2u);
    EXPECT_EQ(r.bySignKeyFiles, 0x11u);
    EXPECT_EQ(Record(1).bySignAlg, CARD_ALG_RSA2048);
    CSKeyContainer* rsa = Open("RSA");
    CSKeyContainer* sm2 = Open("SM2");
    ASSERT_TRUE(rsa && sm2);
    u32 type = 9;
    EXPECT_EQ(rsa->GetContainerType(&type), 0u);
    EXPECT_EQ(type, 1u);
    // Blocks at the edge of RSA-1024.
    Bytes d(118, 0x5A), sig(128);
    u32 n117 = 117, n118 = 118, nSig = 128;
    EXPECT_EQ(rsa->RSASignData(d.data(), &n117, sig.data(), &nSig), 0u);
    // OpenSSL's public-key operation gives back 00 01, eight FF, 00 and the 117 bytes.
    PkeyPtr rk = RsaKeyOf(RsaPub(rsa));
    const Bytes block = keytest::RsaEncrypt(rk.get(), sig, RSA_NO_PADDING);
    EXPECT_EQ(keytest::ToHex(block), keytest::ToHex(Cat({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, Bytes(117, 0x5A)})));
    nSig = 128;
    m_pToken->ClearApduLog();
    EXPECT_EQ(rsa->RSASignData(d.data(), &n118, sig.data(), &nSig), TSR_INVALID_PARAM);
    // Type mismatches are refused before the token signs.
    u32 n32 = 32, n33 = 33;
    ECCSIGNATUREBLOB es = {};
    EXPECT_EQ(rsa->EccSignData(d.data(), &n32, &es), TSR_CONTAINER_TYPE);
    EXPECT_EQ(sm2->EccSignData(d.data(), &n33, &es), TSR_INVALID_PARAM);
    u32 n31 = 31;
    EXPECT_EQ(sm2->EccSignData(d.data(), &n31, &es), TSR_INVALID_PARAM);
    EXPECT_EQ(sm2->RSASignData(d.data(), &n32, sig.data(), &nSig), TSR_CONTAINER_TYPE);
    EXPECT_EQ(m_pToken->CountCommands(0x2A), 0u);  // no private-key operation
    u32 bad = 0x204;
    Bytes blob(268);
    EXPECT_EQ(sm2->GenAsymKeyPair(&bad, blob.data()), TSR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(Record(2).bType, CONTAINER_TYPE_ECC);
    // Public keys: size query and a short buffer.
    u32 n = 0;
    EXPECT_EQ(rsa->ExportPublicKey(1, nullptr, &n), 0u);
    EXPECT_EQ(n, 268u);
    n = 267;
    EXPECT_EQ(rsa->ExportPublicKey(1, blob.data(), &n), TSR_BUFFER_TOO_SMALL);
    n = 0;
    EXPECT_EQ(sm2->ExportPublicKey(1, nullptr, &n), 0u);
    EXPECT_EQ(n, 132u);
    // SM2 decryption of an OpenSSL cipher text with the signature key; no exchange pair yet.
    PkeyPtr k = Sm2KeyOf(Sm2Pub(sm2));
    const Bytes plain = RandomBytes(24);
    keytest::SEccCipher c(keytest::Sm2Encrypt(k.get(), plain));
    Bytes out(32);
    u32 nOut = 32;
    EXPECT_EQ(sm2->ECCDecrypt(c.Get(), out.data(), &nOut, 0), TSR_NO_KEYPAIR);
    ASSERT_EQ(sm2->ECCDecrypt(c.Get(), out.data(), &nOut, 1), 0u);
    out.resize(nOut);
    EXPECT_EQ(out, plain);
    c.Get()->CipherLen = 33;
    EXPECT_EQ(sm2->ECCDecrypt(c.Get(), out.data(), &nOut, 1), TSR_INVALID_PARAM);
}

TEST_F(SkKeyTest, HashAlgorithmsIdentityLimitsAndStates)
{
    CSKeyHash* h = new CSKeyHash(m_pDev);
    Register(h);
    u32 alg3 = 3, sha1 = SGD_SHA1, sm3 = SGD_SM3;
    EXPECT_EQ(h->DigestInit(&alg3, nullptr, nullptr, 0), TSR_INVALID_PARAM);
    // SHA-1 ignores an identity; SM3 without one is plain.
    const Bytes id(16, 'i'), m = RandomBytes(50);
    ECCPUBLICKEYBLOB pub = {};
    pub.BitLen = 256;
    ASSERT_EQ(h->DigestInit(&sha1, &pub, id.data(), 16), 0u);
    Bytes out(32);
    u32 nM = static_cast<u32>(m.size()), nOut = 32;
    ASSERT_EQ(h->Digest(m.data(), &nM, out.data(), &nOut), 0u);
    EXPECT_EQ(nOut, 20u);
    unsigned char ref[20];
    unsigned int nRef = 0;
    EVP_Digest(m.data(), m.size(), ref, &nRef, EVP_sha1(), nullptr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), Bytes(ref, ref + 20));
    ASSERT_EQ(h->DigestInit(&sm3, nullptr, nullptr, 0), 0u);
    nOut = 32;
    ASSERT_EQ(h->Digest(m.data(), &nM, out.data(), &nOut), 0u);
    EXPECT_EQ(out, keytest::Sm3(m));
    // The identity's bit length must fit 16 bits and the key must be 256 bits.
    const Bytes big(8192, 'x');
    EXPECT_EQ(h->DigestInit(&sm3, &pub, big.data(), 8192), TSR_INVALID_PARAM);
    pub.BitLen = 512;
    EXPECT_EQ(h->DigestInit(&sm3, &pub, id.data(), 16), TSR_INVALID_PARAM);
    Bytes zin(194 + 8191);
    u32 nZ = 0;
    pub.BitLen = 256;
    ASSERT_EQ(CSKeyHash::BuildZInput(&pub, big.data(), 8191, zin.data(), &nZ), 0u);
    EXPECT_EQ(nZ, 194u + 8191u);
    EXPECT_EQ(zin[0], 0xFFu);
    EXPECT_EQ(zin[1], 0xF8u);
    // Digest right after an SM3 init with an identity hashes Z and the data.
    ASSERT_EQ(h->DigestInit(&sm3, &pub, id.data(), 16), 0u);
    nOut = 32;
    ASSERT_EQ(h->Digest(m.data(), &nM, out.data(), &nOut), 0u);
    EXPECT_EQ(out, Sm2ZDigest(id, Bytes(32, 0), Bytes(32, 0), m));
    // An object without a device: the algorithm is checked first.
    CSKeyHash* none = new CSKeyHash(nullptr);
    EXPECT_EQ(none->DigestInit(&alg3, nullptr, nullptr, 0), TSR_INVALID_PARAM);
    EXPECT_EQ(none->DigestInit(&sm3, nullptr, nullptr, 0), TSR_HASH_NOT_INIT);
    none->Release();
}

TEST_F(SkKeyTest, CertificatesByteForByteReplacementLimitsAndExport)
{
    CSKeyContainer* p = Open("RSA");
    ASSERT_NE(p, nullptr);
    const Bytes cert = RandomBytes(1000);
    u32 n = 1000;
    ASSERT_EQ(p->ImportCert(1, cert.data(), &n), 0u);
    const Bytes f = File(FID_CERT_SIGN);
    ASSERT_EQ(f.size(), 1018u);
    EXPECT_EQ(f[0], 0x03);
    EXPECT_EQ(f[1], 0xE8);
    EXPECT_EQ(Bytes(f.begin() + 2, f.begin() + 1002), cert);
    EXPECT_EQ(Bytes(f.begin() + 1002, f.end()), Bytes(16, 0));
    EXPECT_EQ(Record(0).bySignCert, 1u);
    EXPECT_EQ(Record(0).byStatus, 2u);
    u32 nOut = 0;
    ASSERT_EQ(p->ExportCert(1, nullptr, &nOut), 0u);
    EXPECT_EQ(nOut, 1000u);
    Bytes out(1000);
    nOut = 999;
    EXPECT_EQ(p->ExportCert(1, out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nOut, 999u);
    nOut = 1000;
    ASSERT_EQ(p->ExportCert(1, out.data(), &nOut), 0u);
    EXPECT_EQ(out, cert);
    nOut = 5;
    EXPECT_EQ(p->ExportCert(0, out.data(), &nOut), TSR_CERT_NOT_FOUND);
    EXPECT_EQ(nOut, 0u);
    // Replacement deletes the old file first.
    m_pToken->ClearApduLog();
    const Bytes cert2 = RandomBytes(300);
    n = 300;
    ASSERT_EQ(p->ImportCert(1, cert2.data(), &n), 0u);
    EXPECT_EQ(File(FID_CERT_SIGN).size(), 318u);
    // Lengths: 0 and 65518 refused before anything is touched; 65517 fits.
    m_pToken->ClearApduLog();
    const Bytes huge = RandomBytes(65518);
    for (u32 bad : {0u, 65518u}) {
        n = bad;
        EXPECT_EQ(p->ImportCert(1, huge.data(), &n), TSR_INVALID_PARAM) << bad;
    }
    EXPECT_EQ(m_pToken->CountCommands(), 0u);
    // 65517 passes the checks and reaches the token; the virtual token's application has
    // no room for a 65535-byte file, so the token's refusal comes back and no flag stays.
    n = 65517;
    const u32 rv = p->ImportCert(0, huge.data(), &n);
    EXPECT_GT(m_pToken->CountCommands(), 0u);
    if (rv == 0) {
        const Bytes g = File(FID_CERT_EXCH);
        EXPECT_EQ(g.size(), 65535u);
        EXPECT_EQ(g[0], 0xFF);
        EXPECT_EQ(g[1], 0xED);
    } else {
        EXPECT_EQ(Record(0).byExchCert, 0u);
        nOut = 0;
        EXPECT_EQ(p->ExportCert(0, nullptr, &nOut), TSR_CERT_NOT_FOUND);
    }
}

TEST_F(SkKeyTest, CertificateWriteFailingAfterTheDeleteLeavesNoFlag)
{
    CSKeyContainer* p = Open("SM2");
    ASSERT_NE(p, nullptr);
    const Bytes cert = RandomBytes(200);
    u32 n = 200;
    ASSERT_EQ(p->ImportCert(0, cert.data(), &n), 0u);
    const u16 wCert = FID_CERT_EXCH + 2 * 2;
    // The certificate's UPDATE BINARY fails after the old file was deleted.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, wCert, 0x6581));
    ASSERT_NE(p->ImportCert(0, cert.data(), &n), 0u);
    EXPECT_FALSE(Exists(*m_pToken, {FID_MASTER_FILE, m_pApp->GetAppID(), wCert}));
    EXPECT_EQ(Record(2).byExchCert, 0u);
    EXPECT_EQ(Record(2).bType, CONTAINER_TYPE_ECC);
    u32 nOut = 0;
    EXPECT_EQ(p->ExportCert(0, nullptr, &nOut), TSR_CERT_NOT_FOUND);
    // The record's write itself fails: the certificate file goes again.
    m_pToken->ClearFaults();
    m_pToken->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, FID_CONTAINERINFO, 0x6581));
    EXPECT_NE(p->ImportCert(0, cert.data(), &n), 0u);
    m_pToken->ClearFaults();
    EXPECT_FALSE(Exists(*m_pToken, {FID_MASTER_FILE, m_pApp->GetAppID(), wCert}));
    EXPECT_EQ(Record(2).byExchCert, 0u);
    ASSERT_EQ(p->ImportCert(0, cert.data(), &n), 0u);
    EXPECT_EQ(Record(2).byExchCert, 1u);
}

TEST_F(SkKeyTest, TwoHandlesOnOneContainerKeepEachOthersChanges)
{
    CSKeyContainer* a = Open("RSA");
    CSKeyContainer* b = Open("RSA");
    ASSERT_TRUE(a && b);
    const Bytes cert = RandomBytes(100);
    u32 n = 100;
    ASSERT_EQ(a->ImportCert(1, cert.data(), &n), 0u);
    Bytes blob(268);
    u32 alg = ALGID_RSA2048;
    ASSERT_EQ(b->GenAsymKeyPair(&alg, blob.data()), 0u);
    ContainerInfoRecord r = Record(0);
    EXPECT_EQ(r.bySignCert, 1u);
    EXPECT_EQ(r.byStatus, 2u);
    EXPECT_EQ(r.bySignAlg, CARD_ALG_RSA2048);
    // Delete through one application object, re-use the slot, generate through the stale one.
    ASSERT_EQ(m_pApp->DeleteContainer("RSA"), 0u);
    CSKeyContainer* fresh = CreateContainer(m_pApp, "NEW");
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->GetIndex(), 0u);
    const ContainerInfoRecord before = Record(0);
    alg = ALGID_RSA1024;
    // The deletion in this process ended the stale objects: they send nothing.
    EXPECT_EQ(a->GenAsymKeyPair(&alg, blob.data()), TSR_INVALID_HANDLE);
    EXPECT_EQ(a->ImportCert(0, cert.data(), &n), TSR_INVALID_HANDLE);
    const ContainerInfoRecord after = Record(0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(Record(0).byStatus, 1u);
}

// The scenario that the test over real pcscd runs, here over the smart-card service double.
TEST_F(SkObjTest, KeyScenarioThroughTheObjectClasses)
{
    testsupport::LoadOsslProviders();
    vtoken::SVtFormatParams params = Params();
    params.m_nAppDivisor = 3;  // as the test over pcscd formats
    AddToken(&params);
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    RunKeyScenario(pDev, "SCENARIO");
}
