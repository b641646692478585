// CSP containers on the virtual token: creation, pair generation, a certificate attached
// (file, record, key block, store entry with the container path), deletion; the
// certificate writer's inputs; the provider parameters.
#include "KeyObjFixture.h"
#include "ObjListFixture.h"

#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatCertStore.h"

namespace tokobj {
namespace {

// A certificate over 2048 bytes: the good one with a long list of alternative names.
Der LargeCert(const Der& good)
{
    // d2i_X509 advances p, so a separate pointer is used and the good certificate stays untouched.
    const unsigned char* p = good.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(good.size()));
    std::string strNames;
    // Each name takes 52 bytes in DER, a tag, a length and 50 letters, so 40 of them make 2080
    // bytes and pass 2048 before the rest of the certificate is counted.
    for (int k = 0; k < 40; ++k)
        strNames += (k ? ",DNS:" : "DNS:") + std::string(50, static_cast<char>('a' + k % 26));
    // The extension is built from text without a configuration database, so the context is told
    // there is none. x serves as both issuer and subject.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, strNames.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    // The added extension changes the signed content, so the old signature no longer fits and the
    // certificate is signed again before it is encoded.
    X509_sign(x, TestKey(), EVP_sha256());
    unsigned char* q = nullptr;
    const int n = i2d_X509(x, &q);
    Der out(q, q + (n > 0 ? n : 0));
    OPENSSL_free(q);
    X509_free(x);
    return out;
}

// Shortcuts for the container tests. New and Gen report a failure through EXPECT and then return
// the pointer as it is, so each test still checks it for null before use.
class ContainerTest : public KeyObjTest {
protected:
    // Creates a container and returns the concrete class, since the tests also call GetIndex and
    // WriteCert. The caller releases it; the key objects it hands out end with it.
    CContainer* New(const char* szName)
    {
        IContainer* p = nullptr;
        const u32 f = CRYPT_NEWKEYSET;
        EXPECT_EQ(CContainerBase::CreateContainer(m_pTok, szName, &f, &p), TSR_OK);
        return static_cast<CContainer*>(p);
    }
    // The parameters are taken by value because GenKeyPair wants their addresses. The default
    // 0x201 is the id the tests use for RSA pairs.
    IKey* Gen(CContainer* p, u32 nSpec, u32 nAlg = 0x201)
    {
        IKey* k = nullptr;
        EXPECT_EQ(p->GenKeyPair(&nAlg, &nSpec, &k), TSR_OK);
        return k;
    }
    // The object-change value that is kept in shared memory under the token's serial number. Tests
    // compare it before and after an operation and rely only on its being different, not on a step
    // size.
    u32 Stamp()
    {
        u32 n = 0;
        CPKCSObjectChangeEventShareMemory::GetInstance()->GetValue(Serial(*m_pVt), &n);
        return n;
    }
};

// Takes one container through its whole life: record, pair, certificate, a new pair that displaces
// the certificate, and deletion. Each stage is checked on the card as well as through the
// interface.
TEST_F(ContainerTest, NewKeySetPairCertificateAndDeletion)
{
    CContainer* pC = New("csp-set");
    ASSERT_NE(pC, nullptr);
    // Kept in a variable because the record is still read by index after the container object is
    // released and the container deleted.
    const u8 i = pC->GetIndex();
    EXPECT_EQ(Record(i).Name(), "csp-set");
    IKey* pKey = Gen(pC, KEY_SPEC_EXCHANGE);
    ASSERT_NE(pKey, nullptr);
    SRecord r = Record(i);
    EXPECT_EQ(r.Files(0), 0x11);
    EXPECT_EQ(r.Alg(0), 0xA1);
    for (int b = 91; b <= 94; ++b)
        EXPECT_EQ(r.Block(0)[b], 1);

    SCertSpec spec;
    spec.strSubjectCN = "Csp Holder";
    Der cert = MakeCert(spec);
    // These two checks make sure the certificate starts with 30 82 and a two-byte length.
    // SetKeyParam gets a pointer without a length, so the size has to come from that header: 30 82
    // 02 BC means 700 bytes of content and 704 in all.
    ASSERT_GT(cert.size(), 256u);
    ASSERT_EQ(cert[1], 0x82);
    const u32 nParam = KP_CERTIFICATE;
    {
        // Under Windows the store is the user's own and may hold this certificate's key
        // from an earlier run: start without it.
        std::string strOld;
        if (CertKeyId(cert.data(), cert.size(), &strOld) == TSR_OK)
            (void)plat::CertStoreDelete("MY", cert.data(), cert.size(), strOld);
    }
    ASSERT_EQ(pC->SetKeyParam(pKey, &nParam, cert.data()), TSR_OK);
    // The file: [L][DER], created 16 bytes larger than the certificate.
    vtoken::SVtFileView v;
    // The exchange certificate of container i lies in EF31 + 2i. The size is 16 above that of the
    // DER; two of those bytes are the length prefix, which leaves 14 after the certificate.
    ASSERT_TRUE(m_pVt->InspectFile({FID_MASTER_FILE, kApp, static_cast<u16>(0xEF31 + 2 * i)}, &v));
    EXPECT_EQ(v.m_nSize, cert.size() + 16);
    EXPECT_EQ(v.m_vecContent[0], cert.size() >> 8);
    EXPECT_EQ(v.m_vecContent[1], cert.size() & 0xFF);
    EXPECT_EQ(Bytes(v.m_vecContent.begin() + 2, v.m_vecContent.begin() + 2 + static_cast<long>(cert.size())), cert);
    r = Record(i);
    EXPECT_EQ(r.Status(), 2);
    EXPECT_EQ(r.Usage(0), 1);
    EXPECT_EQ(r.Cert(0), 1);
    // The key block starts with a 64-byte subject field, so the comparison reads up to its
    // terminator, and byte 64 is the first one after the name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Block(0))), "Csp Holder");
    EXPECT_GT(r.Block(0)[64], 0) << "the subject key identifier";
    // The store entry names the container path and the provider.
    std::string strId;
    ASSERT_EQ(CertKeyId(cert.data(), cert.size(), &strId), TSR_OK);
    Der stored;
    plat::CertProvInfo info;
    ASSERT_EQ(plat::CertStoreRead("MY", cert.data(), cert.size(), strId, &stored, &info), plat::Err::Ok);
    EXPECT_EQ(info.strContainer, "\\\\@1\\csp-set");
    EXPECT_EQ(info.strProvider, "Tessarin Base CSP V1.0");
    EXPECT_EQ(info.nKeySpec, 1u);
    // Read back through the key parameter and the export.
    Bytes out(4096);
    // n goes in as the room in the buffer and comes back as the certificate's length.
    u32 n = static_cast<u32>(out.size());
    ASSERT_EQ(pC->GetKeyParam(pKey, &nParam, out.data(), &n), TSR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), cert);
    // A null buffer asks only for the size. The export needs four bytes more than the certificate
    // itself.
    const u32 kind = 1, ks = 1;
    n = 0;
    ASSERT_EQ(pC->ExportCert(&kind, &ks, nullptr, &n), TSR_OK);
    EXPECT_EQ(n, cert.size() + 4);
    // A new pair over it takes the certificate away with it.
    IKey* pKey2 = Gen(pC, KEY_SPEC_EXCHANGE);
    // Generating again into the same slot clears the certificate flag, takes the status from 2
    // back to 1 and removes the store entry. strId was computed from the certificate, so the old
    // entry can still be looked for.
    ASSERT_NE(pKey2, nullptr);
    EXPECT_EQ(Record(i).Cert(0), 0);
    EXPECT_EQ(Record(i).Status(), 1);
    EXPECT_EQ(plat::CertStoreFind("MY", cert.data(), cert.size(), strId), plat::Err::NotFound);
    pC->Release();

    // Read before the deletion, so that the change can be put down to that one call.
    const u32 nBefore = Stamp();
    ASSERT_EQ(CContainerBase::DeleteContainer(m_pTok, "csp-set"), TSR_OK);
    EXPECT_NE(Stamp(), nBefore) << "deletion stamps the object change";
    EXPECT_TRUE(Record(i).AllZero());
    // The exchange files of container i, one from each range. The ranges step by two per
    // container, so index 3 would mean EF17, EF27 and EF37. None may be left once the record is
    // zero.
    for (u16 f :
         {static_cast<u16>(0xEF11 + 2 * i), static_cast<u16>(0xEF21 + 2 * i), static_cast<u16>(0xEF31 + 2 * i)}) {
        Bytes b;
        EXPECT_FALSE(File(f, &b)) << std::hex << f;
    }
    u8 idx = 0;
    EXPECT_EQ(CContainerBase::FindContainer(m_pTok, "csp-set", &idx), TSR_CONTAINER_NOT_FOUND);
}

// Runs the certificate writer over good and bad inputs. A refused input must leave the container's
// record exactly as it was, including the certificate an earlier row has written.
TEST_F(ContainerTest, WriteCertInputs)
{
    CContainer* pC = New("certs");
    CContainer* pOther = New("other");
    ASSERT_NE(pC, nullptr);
    ASSERT_NE(pOther, nullptr);
    // A signature pair, so the certificate goes to slot 1; the other container gets an exchange
    // pair and uses slot 0.
    IKey* pKey = Gen(pC, KEY_SPEC_SIGNATURE);
    IKey* pOtherKey = Gen(pOther, KEY_SPEC_EXCHANGE);
    ASSERT_NE(pKey, nullptr);
    SCertSpec noCn;
    noCn.strSubjectCN = "";
    Der good = MakeCert(SCertSpec());
    Der noName = MakeCert(noCn);
    Der large = LargeCert(good);
    ASSERT_GT(large.size(), 2048u);
    // Well-formed DER, but a sequence with a single integer: 81 03 gives the length 3 in one extra
    // byte, and 02 01 05 is the integer. The length form can be read, yet the content is no
    // certificate.
    Bytes shortForm = {0x30, 0x81, 0x03, 0x02, 0x01, 0x05};
    // The header still announces the full length while only 40 bytes are passed, so the writer has
    // to compare the two.
    Bytes truncated(good.begin(), good.begin() + 40);
    const u8 i = pC->GetIndex();
    // The rows share one container and run in order: the second writes over what the first has
    // left, and the refused rows meet a record that already has a certificate. The lambdas capture
    // by reference and run while those locals are alive.
    struct SCase {
        const char* szWhat;
        std::function<TSRV()> run;
        TSRV rv;
    } cases[] = {
        {"long length form", [&] { return pC->WriteCert(pKey, good.data(), static_cast<u32>(good.size())); }, TSR_OK},
        {"again over it", [&] { return pC->WriteCert(pKey, good.data(), static_cast<u32>(good.size())); }, TSR_OK},
        {"short length form, no certificate",
         [&] { return pC->WriteCert(pKey, shortForm.data(), static_cast<u32>(shortForm.size())); }, TSR_CERT_DATA},
        {"length beyond the bytes",
         [&] { return pC->WriteCert(pKey, truncated.data(), static_cast<u32>(truncated.size())); }, TSR_CERT_DATA},
        {"over 2048 bytes", [&] { return pC->WriteCert(pKey, large.data(), static_cast<u32>(large.size())); },
         TSR_CERT_DATA},
        {"no common name", [&] { return pC->WriteCert(pKey, noName.data(), static_cast<u32>(noName.size())); },
         TSR_CERT_DATA},
        {"key of another container",
         [&] { return pC->WriteCert(pOtherKey, good.data(), static_cast<u32>(good.size())); }, TSR_KEY_UNUSABLE},
    };
    for (SCase& c : cases) {
        // Taken again for each row, so a change is reported under the row that caused it.
        Bytes recBefore = Record(i).b;
        TSRV rv = c.run();
        EXPECT_EQ(rv, c.rv) << c.szWhat;
        if (c.rv != TSR_OK) {
            EXPECT_EQ(Record(i).b, recBefore) << c.szWhat;
        }
    }
    SRecord r = Record(i);
    EXPECT_EQ(r.Cert(1), 1);
    EXPECT_EQ(r.Usage(1), 2);
    // A leftover certificate file from an earlier write is replaced.
    const u16 wOtherCert = static_cast<u16>(0xEF31 + 2 * pOther->GetIndex());
    ASSERT_EQ(m_pDev->CreateCert(wOtherCert, 100), TSR_OK);
    EXPECT_EQ(pOther->WriteCert(pOtherKey, good.data(), static_cast<u32>(good.size())), TSR_OK);
    // Reads the two-byte big-endian prefix back. It must give the new certificate's length, which
    // shows that the 100-byte file was replaced.
    EXPECT_EQ(File(wOtherCert)[0] << 8 | File(wOtherCert)[1], static_cast<int>(good.size()));
    // A root certificate is written in the framed form the export reads.
    const u32 nRoot = static_cast<u32>(good.size());
    EXPECT_EQ(pC->WriteRootCertFile(good.data(), &nRoot), TSR_CERT_EXISTS) << "no root flag";
    // One byte over the limit. The container is the same as in the call before, yet the answer is
    // now TSR_DATA_ERROR, so the size is judged before the root flag.
    const u32 nBig = 2049;
    EXPECT_EQ(pC->WriteRootCertFile(good.data(), &nBig), TSR_DATA_ERROR);
    pC->Release();
    pOther->Release();
}

// Checks the provider queries against fixed tables: the byte layout of each row, where an
// enumeration starts and ends, how sizes are reported, and what a container without a device
// answers.
TEST_F(ContainerTest, ProviderParameters)
{
    CContainer* pA = New("abc");
    // 64 characters fill the name field of a record completely, so no terminator is stored and a
    // reader has to add one.
    const std::string strLong(64, 'L');
    CContainer* pL = New(strLong.c_str());
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pL, nullptr);
    // The algorithm enumerations as the provider lists them, twice from the start.
    struct SAlg {
        u32 id, bits;
        const char* name;
    };
    // The order is part of the expectation: row n of the table is compared with the nth answer.
    const SAlg kAlgs[11] = {{0x2400, 2048, "RSA_SIGN"}, {0xA400, 2048, "RSA_KEYX"},  {0x2400, 1024, "RSA_SIGN"},
                            {0xA400, 1024, "RSA_KEYX"}, {0x6601, 56, "DES"},         {0x6609, 112, "3DES-112"},
                            {0x6603, 168, "3DES"},      {0x8003, 128, "MD5"},        {0x8004, 160, "SHA-1"},
                            {0x800C, 256, "SHA_256"},   {0x8008, 288, "SSL3 SHAMD5"}};
    struct SAlgEx {
        u32 id, def, min, max;
        const char *name, *longName;
    };
    const SAlgEx kAlgsEx[9] = {{0xA400, 1024, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"},
                               {0x2400, 1024, 1024, 2048, "RSA_SIGN", "RSA Signature"},
                               {0x6601, 56, 56, 56, "DES", "abData Security Standard (DES)"},
                               {0x6609, 112, 112, 112, "3DES-112", "abData Security Standard (3DES-112)"},
                               {0x6603, 168, 168, 168, "3DES", "abData Security Standard (3DES)"},
                               {0x8003, 128, 128, 128, "MD5", "Secure Hash Algorithm (MD5)"},
                               {0x8004, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
                               {0x800C, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
                               {0x8008, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"}};
    // The second pass shows that CRYPT_FIRST on row 0 restarts an enumeration that has already run
    // to its end.
    for (int pass = 0; pass < 2; ++pass) {
        for (u32 row = 0; row < 11; ++row) {
            SCOPED_TRACE(row);
            // Filled with 0xEE so that a byte the call leaves unwritten cannot pass for an
            // expected zero.
            u8 raw[32];
            std::memset(raw, 0xEE, sizeof(raw));
            u32 n = sizeof(raw);
            ASSERT_EQ(pA->GetProvParam(PP_ENUMALGS, raw, &n, row == 0 ? CRYPT_FIRST : 0), TSR_OK);
            EXPECT_EQ(n, 32u);
            // The layout is the id at 0, the bits at 4, the name's length with its terminator at 8
            // and the name at 12. For DES the length is 4 and 16 bytes are compared; what follows
            // the name is left out of the comparison.
            u8 expect[32] = {};
            const u32 nName = static_cast<u32>(std::strlen(kAlgs[row].name)) + 1;
            std::memcpy(expect, &kAlgs[row].id, 4);
            std::memcpy(expect + 4, &kAlgs[row].bits, 4);
            std::memcpy(expect + 8, &nName, 4);
            std::memcpy(expect + 12, kAlgs[row].name, nName);
            EXPECT_EQ(Bytes(raw, raw + 12 + nName), Bytes(expect, expect + 12 + nName));
        }
        // One call past the last row: there is room for an answer, but the list is finished and
        // the length is set to 0.
        u32 n = 32;
        SProvEnumAlgs e;
        EXPECT_EQ(pA->GetProvParam(PP_ENUMALGS, reinterpret_cast<u8*>(&e), &n, 0), WIN_ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(n, 0u);
        for (u32 row = 0; row < 9; ++row) {
            SCOPED_TRACE(row);
            u8 raw[88];
            n = sizeof(raw);
            ASSERT_EQ(pA->GetProvParam(PP_ENUMALGS_EX, raw, &n, row == 0 ? CRYPT_FIRST : 0), TSR_OK);
            EXPECT_EQ(n, 88u);
            const SAlgEx& r = kAlgsEx[row];
            // Six 32-bit fields take the first 24 bytes. The short name has 20 bytes from 24, the
            // long name's length stands at 44, and the long name has 40 bytes from 48, which gives
            // 88 in all. Both lengths count the terminator.
            u32 v[6];
            std::memcpy(v, raw, sizeof(v));
            EXPECT_EQ(v[0], r.id);
            EXPECT_EQ(v[1], r.def);
            EXPECT_EQ(v[2], r.min);
            EXPECT_EQ(v[3], r.max);
            EXPECT_EQ(v[4], 0u) << "protocols";
            EXPECT_EQ(v[5], std::strlen(r.name) + 1);
            EXPECT_STREQ(reinterpret_cast<const char*>(raw + 24), r.name);
            u32 nLong = 0;
            std::memcpy(&nLong, raw + 44, 4);
            EXPECT_EQ(nLong, std::strlen(r.longName) + 1);
            EXPECT_STREQ(reinterpret_cast<const char*>(raw + 48), r.longName);
        }
        n = 88;
        EXPECT_EQ(pA->GetProvParam(PP_ENUMALGS_EX, reinterpret_cast<u8*>(&e), &n, 0), WIN_ERROR_NO_MORE_ITEMS);
    }
    // A length of 0 is told the size and gets the same row next time.
    SProvEnumAlgsEx ex;
    // The size query does not use up a row: the next call, without CRYPT_FIRST, still returns the
    // first one, 0xA400.
    u32 n = 0;
    EXPECT_EQ(pA->GetProvParam(PP_ENUMALGS_EX, reinterpret_cast<u8*>(&ex), &n, CRYPT_FIRST), WIN_ERROR_MORE_DATA);
    EXPECT_EQ(n, 88u);
    EXPECT_EQ(pA->GetProvParam(PP_ENUMALGS_EX, reinterpret_cast<u8*>(&ex), &n, 0), TSR_OK);
    EXPECT_EQ(ex.aiAlgid, 0xA400u);
    // Container names: the 64-character one in full, with a terminator.
    char name[80];
    // The length comes back with the terminator counted: 4 for abc and 65 for the 64-character
    // name. The names follow the order of their creation here.
    n = sizeof(name);
    ASSERT_EQ(pA->GetProvParam(PP_ENUMCONTAINERS, reinterpret_cast<u8*>(name), &n, CRYPT_FIRST), TSR_OK);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(n, 4u);
    n = sizeof(name);
    ASSERT_EQ(pA->GetProvParam(PP_ENUMCONTAINERS, reinterpret_cast<u8*>(name), &n, 0), TSR_OK);
    EXPECT_EQ(std::string(name), strLong);
    EXPECT_EQ(n, 65u);
    n = sizeof(name);
    EXPECT_EQ(pA->GetProvParam(PP_ENUMCONTAINERS, reinterpret_cast<u8*>(name), &n, 0), WIN_ERROR_NO_MORE_ITEMS);
    n = sizeof(name);
    // Asked of the second container, this returns that container's own name and takes no part in
    // the enumeration run on the first.
    ASSERT_EQ(pL->GetProvParam(PP_CONTAINER, reinterpret_cast<u8*>(name), &n, 0), TSR_OK);
    EXPECT_EQ(n, 65u);
    EXPECT_EQ(std::string(name), strLong);
    // A null buffer gets the size with TSR_OK. The provider name, Tessarin Base CSP V1.0, has 22
    // characters, and the terminator makes 23.
    n = 0;
    EXPECT_EQ(pA->GetProvParam(PP_NAME, nullptr, &n, 0), TSR_OK);
    EXPECT_EQ(n, 23u);
    EXPECT_EQ(pA->GetProvParam(31, nullptr, &n, 0), static_cast<TSRV>(NTE_BAD_TYPE));
    EXPECT_EQ(n, 0u);
    // An unknown parameter sets the length to 0, whereas this one succeeds and leaves the length
    // as it was given; the 7 is there to show that.
    n = 7;
    EXPECT_EQ(pA->GetProvParam(PP_USE_HARDWARE_RNG, nullptr, &n, 0), TSR_OK);
    EXPECT_EQ(n, 7u);
    // The PINs: right, wrong (retries left), on a container without a device.
    EXPECT_EQ(pA->SetProvParam(PP_SIGNATURE_PIN, reinterpret_cast<const u8*>(kUserPin)), TSR_OK);
    EXPECT_EQ(pA->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const u8*>("wrong-pin")), TSR_PIN_INCORRECT);
    EXPECT_EQ(pA->SetProvParam(PP_SIGNATURE_PIN, reinterpret_cast<const u8*>(kUserPin)), TSR_OK);
    IContainer* pNo = nullptr;
    // A verify context can be opened without a token. Calls that need the device then answer
    // TSR_DEVICE_REMOVED, while the list of containers is simply empty.
    const u32 fv = CRYPT_VERIFYCONTEXT;
    ASSERT_EQ(CContainerBase::OpenContainer(nullptr, nullptr, &fv, &pNo), TSR_OK);
    EXPECT_EQ(pNo->SetProvParam(PP_SIGNATURE_PIN, reinterpret_cast<const u8*>(kUserPin)), TSR_DEVICE_REMOVED);
    n = sizeof(name);
    EXPECT_EQ(pNo->GetProvParam(PP_ENUMCONTAINERS, reinterpret_cast<u8*>(name), &n, CRYPT_FIRST),
              WIN_ERROR_NO_MORE_ITEMS);
    IKey* k = nullptr;
    const u32 spec = 1, alg = 0x201;
    EXPECT_EQ(pNo->GenKeyPair(&alg, &spec, &k), TSR_DEVICE_REMOVED);
    pNo->Release();
    pA->Release();
    pL->Release();
}

// What a container hands out besides its pairs: user keys, session keys, temporary public
// keys, hashes and copies; each stays the container's until destroyed or the container ends.
TEST_F(ContainerTest, KeysAndHashesOfAContainer)
{
    CContainer* pC = New("keys");
    ASSERT_NE(pC, nullptr);
    IKey* pPair = Gen(pC, KEY_SPEC_EXCHANGE);
    ASSERT_NE(pPair, nullptr);
    // Exports the public blob and trims it to the length returned. Two key objects for one pair
    // have different addresses, so the tests compare them by this content.
    auto exported = [](IKey* k) {
        Bytes b(1024);
        u32 n = static_cast<u32>(b.size()), t = KEY_BLOB_PUBLIC;
        EXPECT_EQ(k->Export(&t, b.data(), &n), TSR_OK);
        b.resize(n);
        return b;
    };
    void* pv = nullptr;
    // The kinds IsValidHandle accepts are 1 for hashes and 2 for keys; 3 is there to be refused.
    // The call takes the address of a variable holding the handle, hence pv.
    const u32 kHash = 1, kKey = 2, kOther = 3;

    // user keys: the pair's key again; a pair without keys is refused
    u32 spec = KEY_SPEC_EXCHANGE;
    IKey* pUser = nullptr;
    ASSERT_EQ(pC->GetUserKey(&spec, &pUser), TSR_OK);
    // Each request makes a new key object over the same pair, so the pointers differ while the
    // container index and the public blob agree.
    EXPECT_NE(pUser, pPair);
    EXPECT_EQ(pUser->GetContainerIndex(), pC->GetIndex());
    EXPECT_EQ(exported(pUser), exported(pPair));
    pv = pUser;
    EXPECT_EQ(pC->IsValidHandle(&pv, &kKey), TSR_OK);
    spec = KEY_SPEC_SIGNATURE;
    IKey* pNone = nullptr;
    EXPECT_EQ(pC->GetUserKey(&spec, &pNone), TSR_NO_KEYPAIR);
    spec = 4;
    EXPECT_EQ(pC->GetUserKey(&spec, &pNone), TSR_INVALID_PARAM);

    // session keys: imported with the value given, generated in software, off any container
    const u32 alg = ALGID_3DES, bExportable = 1, bad = 0x10C;
    // A 3DES key is three 8-byte parts, 24 bytes. The same buffer offered as 16 bytes is refused
    // with TSR_KEY_LEN below.
    const Bytes value = RandomBytes(24);
    u32 nValue = 24;
    IKey* pImp = nullptr;
    ASSERT_EQ(pC->ImportSessionKey(&alg, &bExportable, value.data(), &nValue, &pImp), TSR_OK);
    Bytes got(24);
    u32 n = 24, t = 0;
    // With type 0 the export gives the plain key value, which lets the test compare it with the
    // imported bytes. The length must be set again before each export, as it is also an output.
    ASSERT_EQ(pImp->Export(&t, got.data(), &n), TSR_OK);
    EXPECT_EQ(got, value);
    EXPECT_EQ(pImp->GetContainerIndex(), KEY_NO_CONTAINER);
    nValue = 16;
    EXPECT_EQ(pC->ImportSessionKey(&alg, &bExportable, value.data(), &nValue, &pNone), TSR_KEY_LEN);
    IKey* pGen = nullptr;
    ASSERT_EQ(pC->GenSessionKey(&alg, &bExportable, &pGen), TSR_OK);
    n = 24;
    ASSERT_EQ(pGen->Export(&t, got.data(), &n), TSR_OK);
    EXPECT_EQ(n, 24u);
    EXPECT_NE(got, value);
    EXPECT_EQ(pGen->GetContainerIndex(), KEY_NO_CONTAINER);
    EXPECT_EQ(pC->GenSessionKey(&bad, &bExportable, &pNone), TSR_ALG_NOT_SUPPORTED);

    // a temporary public key verifies what OpenSSL signed with its private half
    COsslRsa k(1024);
    // In this blob a tag is followed by a two-byte big-endian length: n, 00 80 for 128 bytes of
    // modulus, then e, 00 04 and the exponent 00 01 00 01, which is 65537. The whole is 138 bytes.
    // The pair import in ContainerRules uses one-byte lengths instead.
    Bytes blob = {'n', 0x00, 0x80};
    const Bytes mod = Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, 128);
    blob.insert(blob.end(), mod.begin(), mod.end());
    blob.insert(blob.end(), {'e', 0x00, 0x04, 0x00, 0x01, 0x00, 0x01});
    const u32 rsa = 0x201, sigSpec = KEY_SPEC_SIGNATURE;
    u32 nBlob = static_cast<u32>(blob.size());
    IKey* pTmp = nullptr;
    ASSERT_EQ(pC->ImportTmpPubKey(&rsa, &sigSpec, blob.data(), &nBlob, &pTmp), TSR_OK);
    const Bytes data = RandomBytes(20);
    const Bytes sig = k.Run(true, true, data, RSA_PKCS1_PADDING);
    u32 nData = 20, nSig = static_cast<u32>(sig.size());
    EXPECT_EQ(pTmp->Verify(data.data(), &nData, sig.data(), &nSig), TSR_OK);
    // A single flipped bit in the data must turn the good signature into a mismatch, so the first
    // result was not accepted blindly.
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(pTmp->Verify(other.data(), &nData, sig.data(), &nSig), TSR_SIGNATURE_MISMATCH);
    // The key was imported as 0x201 with a signature spec, and its algorithm id reads 0x2400, the
    // RSA_SIGN id of the provider's list: the spec decides it.
    u32 id = KP_ALGID, v = 0;
    n = 4;
    ASSERT_EQ(pTmp->GetParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
    EXPECT_EQ(v, 0x2400u) << "the caller's key spec";

    // copies of keys, destroyed one by one
    IKey* pDup = nullptr;
    ASSERT_EQ(pC->DuplicateKey(pUser, &pDup), TSR_OK);
    EXPECT_EQ(exported(pDup), exported(pUser));
    // pv keeps the copy's address after the copy is destroyed. The answer must change to
    // TSR_INVALID_HANDLE, so the handle is checked against what the container still holds; the
    // address must not be followed.
    pv = pDup;
    EXPECT_EQ(pC->IsValidHandle(&pv, &kKey), TSR_OK);
    EXPECT_EQ(pC->DestroyKey(pDup), TSR_OK);
    EXPECT_EQ(pC->IsValidHandle(&pv, &kKey), TSR_INVALID_HANDLE);
    EXPECT_EQ(pC->IsValidHandle(&pv, &kOther), TSR_INVALID_PARAM);
    // The address of a plain int stands in for a foreign key. A call through it would be
    // undefined, so the container may only compare it with its own keys.
    int nNotAKey = 0;
    EXPECT_EQ(pC->DestroyKey(reinterpret_cast<IKey*>(&nNotAKey)), TSR_OK) << "an unknown key is passed over";

    // hashes: made empty, started by the caller, copied when finished
    const u32 sha1 = 0x406, md2 = 0x408;
    IHash* pH = nullptr;
    // A refused algorithm leaves pH null. The accepted one gives a hash object that still needs
    // Init before it takes data.
    EXPECT_EQ(pC->CreateHash(&md2, nullptr, &pH), TSR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(pH, nullptr);
    ASSERT_EQ(pC->CreateHash(&sha1, nullptr, &pH), TSR_OK);
    EXPECT_NE(pH->HashData(data.data(), 20), TSR_OK) << "no algorithm before Init";
    ASSERT_EQ(pH->Init(&sha1), TSR_OK);
    ASSERT_EQ(pH->HashData(data.data(), 20), TSR_OK);
    Bytes digest(20);
    id = HP_HASHVAL;
    n = 20;
    ASSERT_EQ(pH->GetHashParam(&id, digest.data(), &n), TSR_OK);
    EXPECT_EQ(digest, OsslDigest("SHA1", data));
    // The copy is made after the digest was read, so it must carry the finished value and not
    // start over. n still holds 20 from the first read.
    IHash* pHD = nullptr;
    ASSERT_EQ(pC->DuplicateHash(pH, &pHD), TSR_OK);
    Bytes dupDigest(20);
    ASSERT_EQ(pHD->GetHashParam(&id, dupDigest.data(), &n), TSR_OK);
    EXPECT_EQ(dupDigest, digest);
    pv = pHD;
    EXPECT_EQ(pC->IsValidHandle(&pv, &kHash), TSR_OK);
    EXPECT_EQ(pC->DestroyHash(pHD), TSR_OK);
    EXPECT_EQ(pC->IsValidHandle(&pv, &kHash), TSR_INVALID_HANDLE);
    // The rest goes with the container (ASan).
    pC->Release();
}

// Covers creation flags, name matching, the checks made before an imported pair is written, a
// deletion that fails halfway, and what a verify context refuses.
TEST_F(ContainerTest, ContainerRules)
{
    // Creating and deleting contradict each other, so both flags together are refused before the
    // name matters: x does not exist yet.
    const u32 f18 = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, fNew = CRYPT_NEWKEYSET;
    IContainer* p = nullptr;
    EXPECT_EQ(CContainerBase::CreateContainer(m_pTok, "x", &f18, &p), TSR_INVALID_PARAM);
    CContainer* pX = New("x");
    ASSERT_NE(pX, nullptr);
    EXPECT_EQ(CContainerBase::CreateContainer(m_pTok, "x", &fNew, &p), TSR_CONTAINER_EXISTS);
    // Names must match in full: x is found, but it does not answer for xy.
    u8 idx = 0;
    EXPECT_EQ(CContainerBase::FindContainer(m_pTok, "x", &idx), TSR_OK);
    EXPECT_EQ(CContainerBase::FindContainer(m_pTok, "xy", &idx), TSR_CONTAINER_NOT_FOUND);
    // Import: only RSA ids, blobs checked whole before anything is written.
    COsslRsa k(1024);
    // Here each tag has a one-byte length: 0x80 for the 128-byte modulus and 4 for the exponent,
    // 136 bytes in all.
    Bytes pub = {'n', 0x80};
    Bytes n = Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, 128);
    pub.insert(pub.end(), n.begin(), n.end());
    pub.insert(pub.end(), {'e', 4, 0, 1, 0, 1});
    Bytes pri;
    const char* kNames[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const char* kTags = "pqPQI";
    // The tags run parallel to kNames, so both lists must keep the same order. Five parts of 2 +
    // 64 bytes make 330; the modulus adds 130 and the exponent 6, which gives a private blob of
    // 466 bytes.
    for (int j = 0; j < 5; ++j) {
        Bytes v = Bn(k.m_pKey, kNames[j], 64);
        pri.push_back(static_cast<u8>(kTags[j]));
        pri.push_back(64);
        pri.insert(pri.end(), v.begin(), v.end());
    }
    pri.push_back('n');
    pri.push_back(0x80);
    pri.insert(pri.end(), n.begin(), n.end());
    pri.insert(pri.end(), {'e', 4, 0, 1, 0, 1});
    std::vector<Bytes> before = Snapshot();
    // nShort is 465, which cuts the last byte of the exponent, the very end of the blob. Parts
    // written as they are parsed would already be on the token by then, and the snapshot would
    // show it.
    const u32 spec = 1, sm2 = 0x20A, rsa = 0x201;
    const u32 nPub = static_cast<u32>(pub.size()), nPri = static_cast<u32>(pri.size()), nShort = nPri - 1;
    IKey* pKey = nullptr;
    EXPECT_EQ(pX->ImportKeyPair(&sm2, &spec, pri.data(), &nPri, pub.data(), &nPub, &pKey), TSR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(pX->ImportKeyPair(&rsa, &spec, pri.data(), &nShort, pub.data(), &nPub, &pKey), TSR_DATA_ERROR);
    EXPECT_EQ(Snapshot(), before);
    ASSERT_EQ(pX->ImportKeyPair(&rsa, &spec, pri.data(), &nPri, pub.data(), &nPub, &pKey), TSR_OK);
    // The token signs and OpenSSL recovers the digest with the public half. That works only if the
    // private key now on the token belongs to k.
    Bytes digest(20, 7), sig(128);
    u32 nIn = 20, nSig = 128;
    ASSERT_EQ(pKey->Sign(digest.data(), &nIn, sig.data(), &nSig), TSR_OK);
    EXPECT_EQ(k.Run(false, false, sig, RSA_PKCS1_PADDING), digest);
    pX->Release();
    // A key-file deletion that fails for another reason than "not found" keeps the record.
    m_pVt->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xEE, 0x6985, 4));
    EXPECT_NE(CContainerBase::DeleteContainer(m_pTok, "x"), TSR_OK);
    m_pVt->ClearFaults();
    // The container is still found after the failed deletion, so the caller can try again, and the
    // second attempt succeeds. This call also sets idx, which is needed to look at the record
    // afterwards.
    EXPECT_EQ(CContainerBase::FindContainer(m_pTok, "x", &idx), TSR_OK);
    EXPECT_EQ(CContainerBase::DeleteContainer(m_pTok, "x"), TSR_OK);
    EXPECT_TRUE(Record(idx).AllZero());

    // A verify context has no record: key generation and import send nothing to the token.
    const u32 fVerify = CRYPT_VERIFYCONTEXT, alg = 0x201;
    IContainer* pV = nullptr;
    ASSERT_EQ(m_pTok->OpenContainer(nullptr, &fVerify, &pV), TSR_OK);
    before = Snapshot();
    // Cleared after the snapshot and read before the next one, so the log holds only what the two
    // refused calls would send.
    m_pVt->ClearApduLog();
    EXPECT_EQ(pV->GenKeyPair(&alg, &spec, &pKey), TSR_INVALID_PARAM);
    EXPECT_EQ(pV->ImportKeyPair(&rsa, &spec, pri.data(), &nPri, pub.data(), &nPub, &pKey), TSR_INVALID_PARAM);
    EXPECT_TRUE(m_pVt->GetApduLog().empty()) << "no command";
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(m_pTok->CloseContainer(pV), TSR_OK);
}

// The token's container operations over records the test writes: names, status, flags.
TEST_F(ContainerTest, TokenContainerOperations)
{
    // Writes a raw 265-byte record into the container file: the name from 0, the status at 64 and
    // the first certificate flag at 72. Record 3 starts at 3 * 265 = 795. No key or certificate
    // files are made, so these containers exist only as records.
    auto put = [&](u32 i, const char* szName, u8 byStatus, u8 byCertFlag) {
        Bytes rec(265, 0);
        std::memcpy(rec.data(), szName, std::strlen(szName));
        rec[64] = byStatus;
        rec[65] = 1;
        rec[72] = byCertFlag;
        u16 fid = FID_CONTAINERINFO, off = static_cast<u16>(265 * i);
        u32 n = 265, mode = 1;
        ASSERT_EQ(m_pDev->WriteFile(&fid, &off, rec.data(), &n, &mode), TSR_OK);
    };
    put(0, "abc", 1, 0);
    // Records 1 and 2 stay empty. The enumeration has to skip them, and the next new container has
    // to take record 1.
    put(3, "xyz", 2, 1);

    // enumeration: a count, a short buffer, the names in record order
    u32 n = 0;
    // The count is in names, not bytes, with 64 bytes to a name. Room for one is refused, and n
    // then says that two are needed.
    ASSERT_EQ(m_pTok->EnumContainer(nullptr, &n), TSR_OK);
    EXPECT_EQ(n, 2u);
    u8 names[2 * 64];
    std::memset(names, 0xEE, sizeof(names));
    n = 1;
    EXPECT_EQ(m_pTok->EnumContainer(names, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    n = 2;
    ASSERT_EQ(m_pTok->EnumContainer(names, &n), TSR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(names)), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(names + 64)), "xyz");
    EXPECT_EQ(m_pTok->IsContainerExist("abc"), TSR_OK);
    EXPECT_EQ(m_pTok->IsContainerExist("ab"), TSR_CONTAINER_NOT_FOUND);
    EXPECT_EQ(m_pTok->IsContainerExist(""), TSR_INVALID_PARAM);
    EXPECT_EQ(m_pTok->IsContainerExist(nullptr), TSR_INVALID_PARAM);

    // create, open, close: each container holds a token reference while it is listed
    const i32 nRefs = m_pTok->AddRef() - 1;
    // AddRef returns the count after the increment, so one less is the count before the probe, and
    // this Release takes the probe back.
    m_pTok->Release();
    const u32 fNew = CRYPT_NEWKEYSET, fOpen = 0;
    IContainer *pNew = nullptr, *pOpen = nullptr;
    ASSERT_EQ(m_pTok->CreateContainer("new", &fNew, &pNew), TSR_OK);
    EXPECT_EQ(Record(1).Name(), "new") << "the first free record";
    EXPECT_EQ(m_pTok->CreateContainer("new", &fNew, &pOpen), TSR_CONTAINER_EXISTS);
    ASSERT_EQ(m_pTok->OpenContainer("abc", &fOpen, &pOpen), TSR_OK);
    EXPECT_EQ(m_pTok->OpenContainer("nope", &fOpen, &pOpen), TSR_CONTAINER_NOT_FOUND);
    // The two containers handed out and still open account for the + 2; the refused calls in
    // between must not have kept a reference.
    EXPECT_EQ(m_pTok->AddRef() - 1, nRefs + 2);
    m_pTok->Release();
    ContainerInfoRecord rec;
    ASSERT_EQ(pOpen->GetContainerInfo(&rec), TSR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.byName)), "abc");
    // A container the token did not hand out is not closed by it.
    IContainer* pOther = nullptr;
    ASSERT_EQ(CContainerBase::OpenContainer(m_pTok, "xyz", &fOpen, &pOther), TSR_OK);
    // CloseContainer answers TSR_OK although this container was opened past the token's list, so
    // the result does not tell whether anything was closed. The test therefore reads the record
    // through pOther and releases it itself.
    EXPECT_EQ(m_pTok->CloseContainer(pOther), TSR_OK);
    EXPECT_EQ(pOther->GetContainerInfo(&rec), TSR_OK) << "still alive";
    pOther->Release();
    EXPECT_EQ(m_pTok->CloseContainer(pNew), TSR_OK);
    EXPECT_EQ(m_pTok->CloseContainer(pOpen), TSR_OK);
    // pOpen has already ended here. The second close may only search the list for the address, and
    // it must not lower the reference count again.
    EXPECT_EQ(m_pTok->CloseContainer(pOpen), TSR_OK) << "a second close finds nothing";
    EXPECT_EQ(m_pTok->AddRef() - 1, nRefs);
    m_pTok->Release();

    // delete: the certificate-change broadcast only for a record with a certificate
    {
        // The counter lives in this block. The record of new has no certificate and leaves the
        // count at 0; xyz was written with its flag set and brings it to 1.
        CBroadcastCounter counter;
        EXPECT_EQ(m_pTok->DeleteContainer("new"), TSR_OK);
        EXPECT_EQ(counter.Count(), 0);
        EXPECT_TRUE(Record(1).AllZero());
        EXPECT_EQ(m_pTok->DeleteContainer("new"), TSR_CONTAINER_NOT_FOUND);
        EXPECT_EQ(m_pTok->DeleteContainer("xyz"), TSR_OK);
        EXPECT_EQ(counter.Count(), 1);
    }

    // delete all: the records in use without a certificate go, the one with it stays
    put(0, "a", 1, 0);
    // Only this record has the certificate flag. It lies between the two others, so the deletion
    // must pass over it and go on to record 2.
    put(1, "b", 2, 1);
    put(2, "c", 1, 0);
    ASSERT_EQ(m_pTok->DeleteAllContainers(), TSR_OK);
    EXPECT_TRUE(Record(0).AllZero());
    EXPECT_EQ(Record(1).Name(), "b");
    EXPECT_EQ(Record(1).Status(), 2);
    EXPECT_TRUE(Record(2).AllZero());

    // a removed token refuses them all, and still gives its device
    m_pTok->SetRemoved();
    // Container b is still on the card, so the refusals come from the removed state and not from a
    // missing name.
    n = 0;
    EXPECT_EQ(m_pTok->EnumContainer(nullptr, &n), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->CreateContainer("late", &fNew, &pNew), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->OpenContainer("b", &fOpen, &pOpen), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->DeleteContainer("b"), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->DeleteAllContainers(), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->IsContainerExist("b"), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pTok->GetDevice(), m_pDev);
}

}  // namespace
}  // namespace tokobj
