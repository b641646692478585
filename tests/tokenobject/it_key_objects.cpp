// RSA key objects of the PKCS#11 side on the virtual token: creation into containers, the
// record and key files as the card holds them, signing and deciphering through GetKey
// checked with OpenSSL, loading by file id, release, occupied pairs and a failed record
// write.
#include "KeyObjFixture.h"

#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatCertStore.h"

namespace tokobj {
namespace {

struct SRoundTrip {
    int nBits;
    bool bSig;
};

class KeyRoundTrip : public KeyObjTest, public ::testing::WithParamInterface<SRoundTrip> {};

TEST_P(KeyRoundTrip, PublicThenPrivateWithoutLabel)
{
    const SRoundTrip c = GetParam();
    const size_t nMod = static_cast<size_t>(c.nBits / 8);
    const int s = c.bSig ? 1 : 0;
    COsslRsa k(c.nBits);
    SAttrs pub = PubTemplate(k.m_pKey, nMod, c.bSig);
    IObject* pPub = CreateObj(pub);
    ASSERT_NE(pPub, nullptr);
    EXPECT_EQ(FidOf(pPub), 0xEF21 + s);  // container 0, pair s
    SAttrs pri = PriTemplate(k.m_pKey, nMod, c.bSig);
    IObject* pPri = CreateObj(pri);
    ASSERT_NE(pPri, nullptr);
    EXPECT_EQ(FidOf(pPri), 0xEF11 + s);

    // The record and files by our own reading.
    SRecord r = Record(0);
    EXPECT_EQ(r.Name().size(), 36u) << "a UUID names the container";
    EXPECT_EQ(r.Name()[14], '4');
    EXPECT_EQ(r.Status(), 1);
    EXPECT_EQ(r.Type(), 1);
    EXPECT_EQ(r.Alg(s), c.nBits == 2048 ? 0xA2 : 0xA1);
    EXPECT_EQ(r.Usage(s), c.bSig ? 2 : 1);
    EXPECT_EQ(r.Files(s), 0x11);
    EXPECT_EQ(r.Files(1 - s), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Block(s)), 6), "CN=key");
    EXPECT_EQ(r.Block(s)[64], 4);  // the identifier's length byte
    EXPECT_EQ(r.Block(s)[91], c.bSig ? 0 : 1);
    EXPECT_EQ(r.Block(s)[93], c.bSig ? 1 : 0);
    auto pubItems = Items(File(static_cast<u16>(0xEF21 + s)));
    ASSERT_EQ(pubItems.size(), 2u);
    EXPECT_EQ(pubItems[0].first, 'n');
    EXPECT_EQ(pubItems[0].second, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, nMod));
    EXPECT_EQ(pubItems[1].second, (Bytes{0, 1, 0, 1}));
    Bytes priFile = File(static_cast<u16>(0xEF11 + s));
    auto priItems = Items(priFile);
    ASSERT_EQ(priItems.size(), 7u);
    const char* kTags = "pqPQIne";
    const char* kNames[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    size_t nForm = 0;
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_EQ(priItems[j].first, kTags[j]);
        nForm += 2 + priItems[j].second.size();
        if (j < 5) {
            EXPECT_EQ(priItems[j].second, Bn(k.m_pKey, kNames[j], nMod / 2)) << j;
        }
    }
    EXPECT_EQ(nForm, c.nBits == 2048 ? 914u : 466u);

    // Signing and deciphering through the key behind the object, checked by OpenSSL.
    IKey* pKey = nullptr;
    ASSERT_EQ(pPri->GetKey(&pKey), CKR_OK);
    IKey* pKey2 = nullptr;
    ASSERT_EQ(pPri->GetKey(&pKey2), CKR_OK);
    EXPECT_NE(pKey, pKey2) << "each call makes its own key";
    pKey2->Release();
    Bytes digest(20, 0x5A);
    Bytes sig(nMod);
    u32 nIn = 20, nSig = static_cast<u32>(sig.size());
    ASSERT_EQ(pKey->Sign(digest.data(), &nIn, sig.data(), &nSig), TSR_OK);
    sig.resize(nSig);
    EXPECT_EQ(k.Run(false, false, sig, RSA_PKCS1_PADDING), digest);
    Bytes msg(32, 0x33);
    Bytes enc = k.Run(false, true, msg, RSA_PKCS1_PADDING);
    Bytes dec(nMod);
    u32 nEnc = static_cast<u32>(enc.size()), nDec = static_cast<u32>(dec.size());
    ASSERT_EQ(pKey->PrivateDecrypt(enc.data(), &nEnc, dec.data(), &nDec, 1), TSR_OK);
    dec.resize(nDec);
    EXPECT_EQ(dec, msg);
    pKey->Release();

    // Reloaded by file id, as the token's object loader does.
    SAttrs load;
    load.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1).Fid(static_cast<u16>(0xEF11 + s));
    load.B(CKA_VENDOR_CARD_ALG, c.nBits == 2048 ? 0xA2 : 0xA1);
    IObject* pLoaded = CreateObj(load);
    ASSERT_NE(pLoaded, nullptr);
    Bytes mod(nMod);
    u8 bSens = 0;
    CK_ATTRIBUTE q[2] = {{CKA_MODULUS, mod.data(), static_cast<u32>(nMod)}, {CKA_SENSITIVE, &bSens, 1}};
    const u32 n2 = 2;
    EXPECT_EQ(pLoaded->GetAttributeValue(q, &n2), CKR_OK);
    EXPECT_EQ(mod, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, nMod));
    EXPECT_EQ(bSens, 1);
    delete pLoaded;  // no token change

    // Release of both: the record is free (all zero) and the private key no longer signs.
    pPub->Release();
    EXPECT_EQ(Record(0).Files(s), 0x10);
    IKey* pStale = nullptr;
    ASSERT_EQ(pPri->GetKey(&pStale), CKR_OK);
    pPri->Release();
    EXPECT_TRUE(Record(0).AllZero());
    EXPECT_TRUE(Items(File(static_cast<u16>(0xEF11 + s))).empty()) << "the private key file is wiped";
    nSig = static_cast<u32>(nMod);
    sig.assign(nMod, 0);
    EXPECT_NE(pStale->Sign(digest.data(), &nIn, sig.data(), &nSig), TSR_OK);
    pStale->Release();
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyRoundTrip,
                         ::testing::Values(SRoundTrip{1024, false}, SRoundTrip{1024, true}, SRoundTrip{2048, false},
                                           SRoundTrip{2048, true}),
                         [](const ::testing::TestParamInfo<SRoundTrip>& i) {
                             return std::to_string(i.param.nBits) + (i.param.bSig ? "_signature" : "_exchange");
                         });

using KeyObjects = KeyObjTest;

// Whether the private-key object's token key signs a digest that OpenSSL's public half
// opens again.
bool SignsFor(IObject* pPri, const COsslRsa& k)
{
    IKey* pKey = nullptr;
    if (pPri->GetKey(&pKey) != CKR_OK)
        return false;
    const Bytes digest = RandomBytes(20);
    Bytes sig(128);
    u32 nIn = 20, nSig = 128;
    const TSRV rv = pKey->Sign(digest.data(), &nIn, sig.data(), &nSig);
    pKey->Release();
    return rv == TSR_OK && k.Run(false, false, sig, RSA_PKCS1_PADDING) == digest;
}

TEST_F(KeyObjects, LabelledPairIntoNamedContainer)
{
    COsslRsa k(1024);
    SAttrs pri = PriTemplate(k.m_pKey, 128, false, "named");
    IObject* pPri = CreateObj(pri);
    ASSERT_NE(pPri, nullptr);
    SRecord r = Record(0);
    EXPECT_EQ(r.Name(), "named");
    EXPECT_EQ(r.Files(0), 0x10);
    SAttrs pub = PubTemplate(k.m_pKey, 128, false, "named");
    IObject* pPub = CreateObj(pub);
    ASSERT_NE(pPub, nullptr);
    EXPECT_EQ(Record(0).Files(0), 0x11);
    // The public key goes, the private key stays: the record stays in use.
    pPub->Release();
    r = Record(0);
    EXPECT_EQ(r.Status(), 1);
    EXPECT_EQ(r.Files(0), 0x10);
    pPri->Release();
    EXPECT_TRUE(Record(0).AllZero());
}

// Generating or creating into a pair that is taken is refused with the token unchanged.
TEST_F(KeyObjects, OccupiedPairRefused)
{
    COsslRsa k1(1024), k2(1024);
    SAttrs pub1 = PubTemplate(k1.m_pKey, 128, false, "busy");
    IObject* p1 = CreateObj(pub1);
    ASSERT_NE(p1, nullptr);
    // A certificate on the signature pair of a second container; an SM2 container third.
    {
        IContainer* pC = nullptr;
        const u32 f = CRYPT_NEWKEYSET;
        ASSERT_EQ(CContainerBase::CreateContainer(m_pTok, "withcert", &f, &pC), TSR_OK);
        IKey* pKey = nullptr;
        const u32 alg = 0x201, spec = KEY_SPEC_SIGNATURE;
        ASSERT_EQ(pC->GenKeyPair(&alg, &spec, &pKey), TSR_OK);
        Der cert = MakeCert(SCertSpec());
        ASSERT_EQ(static_cast<CContainer*>(pC)->WriteCert(pKey, cert.data(), static_cast<u32>(cert.size())), TSR_OK);
        // Under Windows the store is the user's own: the entry does not outlive the test.
        std::string strId;
        if (CertKeyId(cert.data(), cert.size(), &strId) == TSR_OK)
            (void)plat::CertStoreDelete("MY", cert.data(), cert.size(), strId);
        pC->Release();
        u32 i = 0;
        ASSERT_EQ(IContainer::CreateIContainer(m_pDev, "sm2", &i), TSR_OK);
        u8 two = CONTAINER_TYPE_ECC;
        u16 fid = FID_CONTAINERINFO, off = static_cast<u16>(265 * i + 65);
        u32 n = 1, mode = 1;
        ASSERT_EQ(m_pDev->WriteFile(&fid, &off, &two, &n, &mode), TSR_OK);
    }
    struct SCase {
        const char* szWhat;
        std::function<CK_RV()> run;
    };
    std::vector<SCase> cases = {
        {"public key into a pair with another public key",
         [&] {
             SAttrs a = PubTemplate(k2.m_pKey, 128, false, "busy");
             CK_RV rv;
             CreateObj(a, &rv);
             return rv;
         }},
        {"private key whose public half is another key",
         [&] {
             SAttrs a = PriTemplate(k2.m_pKey, 128, false, "busy");
             CK_RV rv;
             CreateObj(a, &rv);
             return rv;
         }},
        {"public key into a pair with a certificate",
         [&] {
             SAttrs a = PubTemplate(k2.m_pKey, 128, true, "withcert");
             CK_RV rv;
             CreateObj(a, &rv);
             return rv;
         }},
        {"public key into an SM2 container",
         [&] {
             SAttrs a = PubTemplate(k2.m_pKey, 128, false, "sm2");
             CK_RV rv;
             CreateObj(a, &rv);
             return rv;
         }},
        {"generation into a taken pair",
         [&] {
             SAttrs a;
             a.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1).U32(CKA_MODULUS_BITS, 1024);
             a.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).B(CKA_ENCRYPT, 1).B(CKA_VERIFY, 0).S(CKA_LABEL, "busy");
             IObject* p = nullptr;
             const u32 n = a.n();
             EXPECT_EQ(IObject::CreateIObject(m_pDev, a.p(), &n, &p), CKR_OK);
             CK_RV rv = p->Generate(a.p(), &n);
             delete p;
             return rv;
         }},
    };
    for (SCase& c : cases) {
        std::vector<Bytes> before = Snapshot();
        EXPECT_EQ(c.run(), CKR_TEMPLATE_INCONSISTENT) << c.szWhat;
        EXPECT_EQ(Snapshot(), before) << c.szWhat;
    }
    p1->Release();
}

// A private key created again for the pair that holds it: without a label the object takes
// the pair's private-key file and writes nothing but its attributes; with the container's
// label the same key is written again. Both leave the key usable.
TEST_F(KeyObjects, PrivateKeyCreatedAgainForItsOwnPair)
{
    COsslRsa k(1024);
    SAttrs pub = PubTemplate(k.m_pKey, 128, true, "own"), pri = PriTemplate(k.m_pKey, 128, true, "own");
    IObject* pPub = CreateObj(pub);
    IObject* pPri = CreateObj(pri);
    ASSERT_NE(pPub, nullptr);
    ASSERT_NE(pPri, nullptr);
    ASSERT_EQ(FidOf(pPri), 0xEF12);
    const Bytes keyFile = File(0xEF12);
    for (const char* szLabel : {"", "own"}) {
        SCOPED_TRACE(szLabel);
        SAttrs again = PriTemplate(k.m_pKey, 128, true, szLabel);
        again.S(CKA_ID, "again");
        CK_RV rv = CKR_GENERAL_ERROR;
        IObject* p = CreateObj(again, &rv);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(FidOf(p), 0xEF12) << "the pair's own file";
        EXPECT_EQ(File(0xEF12), keyFile);
        EXPECT_EQ(Record(0).Files(1), 0x11);
        delete p;
    }
    EXPECT_TRUE(SignsFor(pPri, k)) << "the key still signs";
    delete pPub;
    delete pPri;
}

// Copies of private keys: a token key does not go into a session object; a token copy
// shares the source's file and writes nothing; a session key copied to the token is
// written there and signs.
TEST_F(KeyObjects, PrivateKeyCopies)
{
    COsslRsa k1(1024), k2(1024);
    SAttrs tok = PriTemplate(k1.m_pKey, 128, true, "tok");
    IObject* pTok = CreateObj(tok);
    ASSERT_NE(pTok, nullptr);
    const u16 wFid = FidOf(pTok);
    SAttrs toSession, toToken, relabel;
    toSession.B(CKA_TOKEN, 0);
    toToken.B(CKA_TOKEN, 1);
    relabel.S(CKA_LABEL, "copy");
    const u32 one = 1;
    IObject* pOut = pTok;  // the refusal sets it to null
    EXPECT_EQ(pTok->Copy(toSession.p(), &one, &pOut), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(pOut, nullptr);

    std::vector<Bytes> before = Snapshot();
    ASSERT_EQ(pTok->Copy(relabel.p(), &one, &pOut), CKR_OK);
    EXPECT_EQ(FidOf(pOut), wFid) << "the token copy names the source's file";
    EXPECT_EQ(Snapshot(), before) << "and writes nothing";
    delete pOut;

    SAttrs sess = PriTemplate(k2.m_pKey, 128, true, "");
    (*sess.store[2])[0] = 0;  // CKA_TOKEN false
    IObject* pSess = CreateObj(sess);
    ASSERT_NE(pSess, nullptr);
    EXPECT_EQ(FidOf(pSess), 0);
    before = Snapshot();
    IObject* pWritten = nullptr;
    ASSERT_EQ(pSess->Copy(toToken.p(), &one, &pWritten), CKR_OK);
    const u16 wNew = FidOf(pWritten);
    ASSERT_GE(wNew, 0xEF11);
    ASSERT_LE(wNew, 0xEF1C);
    EXPECT_NE(wNew, wFid);
    EXPECT_NE(Snapshot(), before) << "written to the token";
    const u32 i = (wNew - 0xEF11u) / 2, s = (wNew - 0xEF11u) % 2;
    EXPECT_TRUE(Record(i).Files(static_cast<int>(s)) & 0x10);
    EXPECT_TRUE(SignsFor(pWritten, k2));
    pWritten->Release();
    delete pSess;
    pTok->Release();
}

// The record write after the private-key write fails: no key stays usable, no record half
// written, and the container this call made is gone.
TEST_F(KeyObjects, RecordWriteFailureLeavesNoHalfState)
{
    COsslRsa k(1024);
    std::vector<Bytes> before = Snapshot();
    // Each record write is three UPDATE BINARY pieces: the fourth is the second write's first.
    m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, FID_CONTAINERINFO, 0x6581, 4));
    SAttrs pri = PriTemplate(k.m_pKey, 128, false, "failing");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(CreateObj(pri, &rv), nullptr);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_TRUE(Record(0).AllZero());
    Bytes f;
    if (File(0xEF11, &f)) {
        EXPECT_TRUE(Items(f).empty()) << "the private key file is wiped";
    }
    EXPECT_EQ(Snapshot()[0], before[0]);
}

TEST_F(KeyObjects, VendorFileIdsOutsideTheClassRangeRefused)
{
    struct SCase {
        u32 nClass;
        u16 wFid;
    } cases[] = {{CKO_PUBLIC_KEY, 0xEF11},  {CKO_PUBLIC_KEY, 0xEF2D},  {CKO_PUBLIC_KEY, 0xEF02},
                 {CKO_PRIVATE_KEY, 0xEF21}, {CKO_PRIVATE_KEY, 0xEF1D}, {CKO_PRIVATE_KEY, 0x5E01}};
    for (const SCase& c : cases) {
        SAttrs a;
        a.U32(CKA_CLASS, c.nClass).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1).Fid(c.wFid).B(CKA_VENDOR_CARD_ALG, 0xA1);
        CK_RV rv = CKR_OK;
        EXPECT_EQ(CreateObj(a, &rv), nullptr);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << c.nClass << " " << std::hex << c.wFid;
    }
}

TEST_F(KeyObjects, FactoryAndAttributeRules)
{
    struct SCase {
        std::vector<std::pair<u32, u32>> attrs;
        CK_RV rv;
    } cases[] = {
        {{}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{{CKA_CLASS, CKO_PUBLIC_KEY}}, CKR_TEMPLATE_INCOMPLETE},
        {{{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, 3}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{{CKA_CLASS, CKO_CERTIFICATE}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {{{CKA_CLASS, 9}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, CKR_OK},
    };
    for (const SCase& c : cases) {
        SAttrs a;
        a.U32(CKA_LABEL, 0);
        for (auto& kv : c.attrs)
            a.U32(kv.first, kv.second);
        IObject* p = nullptr;
        const u32 n = a.n();
        EXPECT_EQ(IObject::CreateIObject(m_pDev, a.p(), &n, &p), c.rv);
        if (p != nullptr) {
            EXPECT_NE(p->GetHandle(), 0u);
            delete p;
        }
    }
    // A secret-key type 0x202 is rewritten in the caller's template.
    SAttrs sk;
    sk.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, 0x202);
    IObject* p = nullptr;
    const u32 n = sk.n();
    EXPECT_EQ(IObject::CreateIObject(m_pDev, sk.p(), &n, &p), CKR_OK);
    u32 t = 0;
    std::memcpy(&t, sk.v[1].pValue, 4);
    EXPECT_EQ(t, 0x80000001u);
    delete p;

    // Fall-through order: the public key's rules, then the key base, then storage.
    COsslRsa k(1024);
    SAttrs s = PubTemplate(k.m_pKey, 128, false);
    s.v[2] = CK_ATTRIBUTE{CKA_TOKEN, s.v[2].pValue, 1};
    *static_cast<u8*>(s.v[2].pValue) = 0;  // a session object
    IObject* pObj = CreateObj(s);
    ASSERT_NE(pObj, nullptr);
    const u8 one = 1;
    u32 bits = 0;
    struct SSet {
        CK_ATTRIBUTE a;
        CK_RV rv;
    } sets[] = {{{CKA_TRUSTED, const_cast<u8*>(&one), 1}, CKR_ATTRIBUTE_READ_ONLY},
                {{CKA_MODULUS_BITS, &bits, 4}, CKR_ATTRIBUTE_READ_ONLY},
                {{CKA_KEY_TYPE, &bits, 4}, CKR_TEMPLATE_INCONSISTENT},
                {{CKA_LOCAL, const_cast<u8*>(&one), 1}, CKR_TEMPLATE_INCONSISTENT},
                {{CKA_TOKEN, const_cast<u8*>(&one), 1}, CKR_ATTRIBUTE_READ_ONLY},
                {{CKA_LABEL, const_cast<u8*>(&one), 1}, CKR_OK},
                {{0x7777, const_cast<u8*>(&one), 1}, CKR_ATTRIBUTE_TYPE_INVALID}};
    for (SSet& c : sets) {
        const u32 one1 = 1;
        EXPECT_EQ(pObj->SetAttributeValue(&c.a, &one1), c.rv) << std::hex << c.a.type;
    }
    // GetAttributeValue answers every attribute and keeps the first error.
    u8 small[2];
    u8 bEnc = 0;
    CK_ATTRIBUTE g[3] = {{CKA_CLASS, small, 2}, {0x7777, nullptr, 0}, {CKA_ENCRYPT, &bEnc, 1}};
    const u32 n3 = 3;
    EXPECT_EQ(pObj->GetAttributeValue(g, &n3), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(g[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(g[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(bEnc, 1);
    // A session key has no token key.
    IKey* pKey = nullptr;
    EXPECT_EQ(pObj->GetKey(&pKey), CKR_FUNCTION_NOT_SUPPORTED);
    // A failed change leaves the object as it was (verify-recover without verify): every
    // value the template would change keeps its old one.
    const u8 zero = 0;
    const u32 n1 = 1;
    CK_ATTRIBUTE verify{CKA_VERIFY, const_cast<u8*>(&one), 1};
    ASSERT_EQ(pObj->SetAttributeValue(&verify, &n1), CKR_OK);
    const char szNew[] = "renamed";
    CK_ATTRIBUTE bad[4] = {{CKA_LABEL, const_cast<char*>(szNew), 7},
                           {CKA_ENCRYPT, const_cast<u8*>(&zero), 1},
                           {CKA_VERIFY, const_cast<u8*>(&zero), 1},
                           {CKA_VERIFY_RECOVER, const_cast<u8*>(&one), 1}};
    const u32 n4 = 4;
    EXPECT_EQ(pObj->SetAttributeValue(bad, &n4), CKR_TEMPLATE_INCONSISTENT);
    u8 bVer = 9, bRec = 9, bEncNow = 9;
    char szLabel[16] = {};
    CK_ATTRIBUTE v[4] = {
        {CKA_VERIFY, &bVer, 1}, {CKA_VERIFY_RECOVER, &bRec, 1}, {CKA_ENCRYPT, &bEncNow, 1}, {CKA_LABEL, szLabel, 16}};
    EXPECT_EQ(pObj->GetAttributeValue(v, &n4), CKR_OK);
    EXPECT_EQ(bVer, 1) << "the template would make it 0";
    EXPECT_EQ(bRec, 0);
    EXPECT_EQ(bEncNow, 1);
    EXPECT_EQ(std::string(szLabel, v[3].ulValueLen), std::string(1, '\x01')) << "the label set above";
    pObj->Release();
}

}  // namespace
}  // namespace tokobj
