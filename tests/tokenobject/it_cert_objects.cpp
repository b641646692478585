// Certificate objects on the virtual token: where a token certificate goes (the key it
// certifies, or its label), the file and record as the card holds them, the common name,
// issuer and serial number against OpenSSL, the broadcast, the store and the cache entries,
// and the object rebuilt from the token.
#include "ObjListFixture.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

#include "cspp11/TSUtility/Certificate/CertCache.h"
#include "cspp11/TSUtility/Certificate/Certificate.h"
#include "platform/PlatCertStore.h"

namespace tokobj {
namespace {

// Inputs of MakeX509. The defaults alone give a usable certificate, so a test sets just the field
// it is about. The subject entries go into the name in vector order, which lets a case put the
// country or the organisation ahead of the common name.
struct SX509 {
    std::vector<std::pair<std::string, std::string>> subject = {{"O", "Tessarin"}, {"CN", "Token User"}};
    std::string strIssuer = "Token CA";
    long nSerial = 0x1234;
    int nCnType = MBSTRING_UTF8;  // the string type of the subject's entries
    size_t nPadding = 0;          // bytes of an extension that makes the certificate larger
};

// Builds a certificate that carries pKey's public half but is signed by TestKey(), so pKey may be
// RSA or EC whatever the signer is. pKey stays the caller's: OpenSSL takes its own reference, and
// the caller may free the key once this returns. The result is empty if the encoding fails.
Der MakeX509(const SX509& o, EVP_PKEY* pKey)
{
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that may carry the extension added
    // below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), o.nSerial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    // The name belongs to x and is edited in place, so it is not freed here. The arguments -1, -1,
    // 0 take the text up to its terminator and append it as a new component, keeping the order of
    // o.subject.
    X509_NAME* subj = X509_get_subject_name(x);
    for (const auto& e : o.subject)
        X509_NAME_add_entry_by_txt(subj, e.first.c_str(), o.nCnType,
                                   reinterpret_cast<const unsigned char*>(e.second.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.strIssuer.c_str()), -1, -1, 0);
    X509_set_pubkey(x, pKey);
    // The OpenSSL calls copy what they are given, so the octet string, the identifier and the
    // extension are released here while x keeps its own copy. With nPadding 0 no extension is
    // added.
    if (o.nPadding != 0) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        std::string pad(o.nPadding, 'p');
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(pad.data()), static_cast<int>(pad.size()));
        ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OBJECT_free(obj);
        ASN1_OCTET_STRING_free(os);
    }
    // Signing comes last because the signature covers the fields set above; a later change would
    // leave a signature that does not match.
    X509_sign(x, TestKey(), EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Der out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// OpenSSL's view of a certificate: the subject's common name, the issuer and serial DER.
struct SOssl {
    // Stays empty when the subject has no common name; the key block and CKA_SUBJECT are then
    // expected to be empty too.
    std::string strCn;
    // Whole DER values, tag and length included: the default serial 0x1234 is 02 02 12 34.
    // CKA_ISSUER and CKA_SERIAL_NUMBER are compared in this form.
    Bytes issuer, serial;
    // d must be a well-formed certificate, such as MakeX509 returns. d2i_X509 moves q and not the
    // vector's data. The names and the serial number are borrowed from x, so freeing x covers
    // them.
    explicit SOssl(const Der& d)
    {
        const unsigned char* q = d.data();
        X509* x = d2i_X509(nullptr, &q, static_cast<long>(d.size()));
        X509_NAME* n = X509_get_subject_name(x);
        const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
        if (i >= 0) {
            // The text is converted to UTF-8 whatever string type the entry has, so the cases
            // compare alike. OpenSSL allocates u, which is why it is copied out and freed.
            unsigned char* u = nullptr;
            const int len = ASN1_STRING_to_UTF8(&u, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
            strCn.assign(reinterpret_cast<char*>(u), static_cast<size_t>(len));
            OPENSSL_free(u);
        }
        unsigned char* p = nullptr;
        int len = i2d_X509_NAME(X509_get_issuer_name(x), &p);
        issuer.assign(p, p + len);
        OPENSSL_free(p);
        // p must be null again before the second encoding: a non-null pointer would tell OpenSSL
        // to write into that buffer, which has just been freed.
        p = nullptr;
        len = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &p);
        serial.assign(p, p + len);
        OPENSSL_free(p);
        X509_free(x);
    }
};

// The certificate file as the tests expect it: a two-byte big-endian length, the DER, then 16 zero
// bytes, hence the 18. A DER of 700 bytes (0x02BC) starts with 02 BC and fills 718 bytes. The
// prefix can hold lengths up to 65535.
Bytes Framed(const Der& d)
{
    Bytes f(d.size() + 18, 0);
    f[0] = static_cast<u8>(d.size() >> 8);
    f[1] = static_cast<u8>(d.size());
    std::copy(d.begin(), d.end(), f.begin() + 2);
    return f;
}

// Adds to the object-list fixture the views these tests need from outside the token: the cache
// file and the certificate stores. Store entries are not part of the virtual token, so tests note
// their certificates in m_vecMade and TearDown removes them.
class CertObjects : public ObjListTest {
protected:
    // Finds the cache file by the token's serial number, reads it whole and copies out the records
    // the walker reports. A file that cannot be opened reads as no bytes, so the tests can compare
    // counts before and after without creating it first.
    std::vector<Bytes> CacheRecords()
    {
        std::string strPath;
        EXPECT_EQ(GetCertCacheFileName(&strPath, Serial(*m_pVt).c_str()), TSR_OK);
        std::ifstream in(strPath, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<Bytes> out;
        WalkCertCacheRecords(all.data(), all.size(), [&](const u8* p, u32 n, u32) { out.emplace_back(p, p + n); });
        return out;
    }
    // Looks the certificate up by its key identifier and then compares the bytes, so an entry for
    // the same key holding another certificate answers false. pInfo is filled as soon as the read
    // succeeds, even if that comparison then fails.
    static bool InStore(const char* szStore, const Der& d, plat::CertProvInfo* pInfo = nullptr)
    {
        std::string strId;
        if (CertKeyId(d.data(), d.size(), &strId) != TSR_OK)
            return false;
        Der stored;
        plat::CertProvInfo info;
        if (plat::CertStoreRead(szStore, d.data(), d.size(), strId, &stored, &info) != plat::Err::Ok)
            return false;
        if (pInfo != nullptr)
            *pInfo = info;
        return stored == d;
    }
    // Tries each certificate in all three stores and ignores the results, since most of those
    // entries were never made or are already gone. A certificate missing from m_vecMade could stay
    // behind for a later test.
    void TearDown() override
    {
        for (const Der& d : m_vecMade)
            for (const char* s : {"MY", "CA", "ROOT"}) {
                std::string strId;
                if (CertKeyId(d.data(), d.size(), &strId) == TSR_OK)
                    plat::CertStoreDelete(s, d.data(), d.size(), strId);
            }
        ObjListTest::TearDown();
    }
    // The certificate object loaded from file wFid, after a reload.
    IObject* Loaded(u16 wFid)
    {
        // The reload rebuilds the list, so object pointers taken from it earlier must not be used
        // after this call. The class is checked along with the file id, and the first match is
        // returned.
        EXPECT_EQ(Tok()->LoadObjects(), TSR_OK);
        for (IObject* p : List())
            if (U32Of(p, CKA_CLASS) == CKO_CERTIFICATE && FidOf(p) == wFid)
                return p;
        return nullptr;
    }
    // Filled before the objects are created, so that an assertion ending the test early still
    // leaves TearDown the full list.
    std::vector<Der> m_vecMade;
};

// One row of the table. A key size of 1024 or 2048 is the container pair's own; 4096 and 0 ask for
// a separate certificate key beside a 1024-bit pair. A result other than CKR_OK also means that
// the token, the store and the broadcast count must stay as they were.
struct SCertCase {
    const char* szWhat;
    SX509 x;
    int nKeyBits;  // 0: an EC key
    bool bSig;     // the container's pair is a signature pair
    CK_RV rv;
};

// Each row makes a container with a pair, then a token certificate labelled with the container's
// name. The outcome is checked in the file, the record, the store, the cache and the broadcast,
// and last on the object itself, first as created and then as rebuilt.
TEST_F(CertObjects, TokenCertificatesTable)
{
    SX509 countryFirst;
    countryFirst.subject = {{"C", "CN"}, {"O", "Tessarin"}, {"CN", "Country First"}};
    SX509 utf8;
    utf8.subject = {{"CN", "\xE5\xBC\xA0\xE4\xB8\x89 User"}};
    SX509 noCn;
    noCn.subject = {{"O", "No Common Name"}};
    SX509 longIssuer;
    longIssuer.strIssuer = std::string(150, 'I');
    SX509 printable;
    printable.nCnType = MBSTRING_ASC;
    SX509 big;
    // The padding alone passes the 2048 bytes a cache record can hold, so this certificate must
    // reach the token and the store but not the cache.
    big.nPadding = 2100;
    const std::vector<SCertCase> cases = {
        {"country first", countryFirst, 1024, false, CKR_OK},
        {"UTF8String common name", utf8, 1024, true, CKR_OK},
        {"no common name", noCn, 1024, false, CKR_OK},
        {"issuer over 128 bytes", longIssuer, 1024, false, CKR_OK},
        {"printable strings", printable, 2048, true, CKR_OK},
        {"over 2048 bytes", big, 1024, false, CKR_OK},
        {"RSA-4096 key", SX509(), 4096, false, CKR_DATA_INVALID},
        {"EC key", SX509(), 0, false, CKR_DATA_INVALID},
    };
    int nCase = 0;
    for (const SCertCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string strName = "c" + std::to_string(nCase++);
        // The container's pair is a 1024- or 2048-bit key; the certificate's key is that one
        // unless the case names another kind.
        COsslRsa kPair(c.nKeyBits == 2048 ? 2048 : 1024);
        // Each case in container 0 of its own: the one before is deleted.
        m_pTok->ClearObjects();
        // nCase was already advanced when the name was made, so the previous container is two
        // back: in the second case the name is c1, nCase is 2 and c0 is deleted. That frees record
        // 0, which i below relies on.
        if (nCase > 1) {
            ASSERT_EQ(IContainer::DeleteIContainer(m_pDev, ("c" + std::to_string(nCase - 2)).c_str()), TSR_OK);
        }
        MakePair(kPair, strName, c.bSig);
        const u32 i = 0;
        // pCertKey is only borrowed. pOther owns a separately generated key and stays null in the
        // other cases, where EVP_PKEY_free does nothing.
        EVP_PKEY* pCertKey = kPair.m_pKey;
        EVP_PKEY* pOther = nullptr;
        if (c.nKeyBits == 4096)
            pCertKey = pOther = EVP_RSA_gen(4096);
        else if (c.nKeyBits == 0)
            pCertKey = pOther = EVP_EC_gen("P-256");
        const Der der = MakeX509(c.x, pCertKey);
        m_vecMade.push_back(der);
        // Taken after the pair is written and before the object is created, so a difference can
        // come only from the certificate. The broadcast counter starts here for the same reason.
        const std::vector<Bytes> before = Snapshot();
        const size_t nCache = CacheRecords().size();
        CBroadcastCounter bc;
        CK_RV rv = CKR_OK;
        IObject* p = CreateCertObj(der, strName, &rv);
        EVP_PKEY_free(pOther);
        EXPECT_EQ(rv, c.rv);
        // Each container has two certificate files, exchange then signature. Container 0 uses EF31
        // and EF32; the exchange file of container 3 would be EF37.
        const u16 wFid = static_cast<u16>(0xEF31 + 2 * i + (c.bSig ? 1 : 0));
        if (c.rv != CKR_OK) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(Snapshot(), before) << "nothing written";
            EXPECT_EQ(bc.Count(), 0);
            EXPECT_FALSE(InStore("MY", der));
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(FidOf(p), wFid);
        EXPECT_EQ(File(wFid), Framed(der)) << "the file holds the length, the DER and 16 zeros";
        SRecord r = Record(i);
        EXPECT_EQ(r.Status(), 2);
        EXPECT_EQ(r.Cert(c.bSig ? 1 : 0), 1);
        const SOssl o(der);
        // The subject field is 64 bytes wide and a name that fills it has no terminator, hence
        // strnlen. The expected name is cut to 64 bytes, not characters.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Block(c.bSig ? 1 : 0)),
                              strnlen(reinterpret_cast<const char*>(r.Block(c.bSig ? 1 : 0)), 64)),
                  o.strCn.substr(0, 64))
            << "the key block's subject is the common name";
        EXPECT_EQ(bc.Count(), 1);
        plat::CertProvInfo info;
        EXPECT_TRUE(InStore("MY", der, &info));
        // The literal stands for two backslashes, @1, one backslash and the name, so the first
        // case expects \\@1\c0. The key spec is one more than the slot: 1 for exchange, 2 for
        // signature.
        EXPECT_EQ(info.strContainer, "\\\\@1\\" + strName);
        EXPECT_EQ(info.nKeySpec, c.bSig ? 2u : 1u);
        EXPECT_EQ(CacheRecords().size(), nCache + (der.size() <= 2048 ? 1 : 0))
            << "a cache record holds at most 2048 bytes";
        // The object as made and as rebuilt from the token.
        for (int nPass = 0; nPass < 2; ++nPass) {
            // The object as made, then (the list rebuilt: p ended) as loaded.
            IObject* q = nPass == 0 ? p : Loaded(wFid);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(BytesOf(q, CKA_VALUE), der);
            EXPECT_EQ(Str(LabelOf(q)), Str(strName));
            // CKA_SUBJECT holds the bare common name, not the DER of the whole subject; the issuer
            // and serial number below are DER.
            const Bytes subject = BytesOf(q, CKA_SUBJECT);
            EXPECT_EQ(std::string(subject.begin(), subject.end()), o.strCn);
            u32 nSize = 0;
            EXPECT_EQ(q->GetObjectSize(&nSize), CKR_OK);
            EXPECT_EQ(nSize, der.size());
        }
        IObject* q = Loaded(wFid);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(BytesOf(q, CKA_ISSUER), o.issuer);
        EXPECT_EQ(BytesOf(q, CKA_SERIAL_NUMBER), o.serial);
        EXPECT_EQ(BytesOf(q, CKA_TRUSTED), Bytes{1}) << "loaded from the token";
    }
}

// Follows one key through a repeated certificate, a replacement, and copies. The file must survive
// as long as a live token object refers to it, and go with the last one.
TEST_F(CertObjects, SecondCertificateForAFlaggedKey)
{
    COsslRsa k(1024);
    MakePair(k, "twice");
    SX509 a;
    const Der first = MakeX509(a, k.m_pKey);
    // Only the serial number and subject change. The key stays the same, so the second certificate
    // competes for the same file and store entry.
    a.nSerial = 99;
    a.subject = {{"CN", "Replacement"}};
    const Der second = MakeX509(a, k.m_pKey);
    m_vecMade = {first, second};
    ASSERT_NE(CreateCertObj(first, "twice"), nullptr);
    const std::vector<Bytes> before = Snapshot();
    {
        // The same certificate again: nothing changes.
        CBroadcastCounter bc;
        IObject* p = CreateCertObj(first, "twice");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(FidOf(p), 0xEF31);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(bc.Count(), 0);
    }
    // Another certificate for the key replaces it, in the file, the record and the store.
    CBroadcastCounter bc;
    IObject* p = CreateCertObj(second, "twice");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(File(0xEF31), Framed(second));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Record(0).Block(0))), "Replacement");
    EXPECT_EQ(bc.Count(), 1);
    EXPECT_TRUE(InStore("MY", second));
    EXPECT_FALSE(InStore("MY", first));
    // Releasing objects on the file while another live one holds it keeps the file; the
    // last one removes it.
    std::vector<IObject*> others;
    // The objects are collected first and destroyed afterwards, so the list is not changed while
    // it is being walked. Two are expected besides p: the first creation and its repetition each
    // left an object.
    for (u32 h : m_pTok->GetObjectList(0)) {
        IObject* q = m_pMgr->GetObject(h);
        if (q != p && U32Of(q, CKA_CLASS) == CKO_CERTIFICATE)
            others.push_back(q);
    }
    ASSERT_EQ(others.size(), 2u);
    for (IObject* q : others)
        m_pTok->DestroyObject(q);
    Bytes f;
    EXPECT_TRUE(File(0xEF31, &f)) << "another live object holds the file";
    // A session copy gets no file id; a token copy refers to the same file.
    SAttrs t;
    t.B(CKA_TOKEN, 0);
    u32 n = t.n();
    IObject* pSession = nullptr;
    ASSERT_EQ(p->Copy(t.p(), &n, &pSession), CKR_OK);
    EXPECT_EQ(FidOf(pSession), 0);
    SAttrs t2;
    t2.S(CKA_LABEL, "copy");
    n = t2.n();
    IObject* pCopy = nullptr;
    ASSERT_EQ(p->Copy(t2.p(), &n, &pCopy), CKR_OK);
    EXPECT_EQ(FidOf(pCopy), 0xEF31);
    // Releasing the copies does not remove the file, because p still refers to it. Destroying p
    // then clears the file, the flag and the store entry, and the status falls from 2 to 1: the
    // pair remains.
    pCopy->Release();
    pSession->Release();
    EXPECT_TRUE(File(0xEF31, &f));
    m_pTok->DestroyObject(p);
    EXPECT_FALSE(File(0xEF31, &f));
    EXPECT_EQ(Record(0).Cert(0), 0);
    EXPECT_EQ(Record(0).Status(), 1);
    EXPECT_FALSE(InStore("MY", second));
}

// The serial number and slot id are read before the certificate is written: a failure
// there leaves the token as it was.
TEST_F(CertObjects, SerialReadFailureWritesNothing)
{
    COsslRsa k(1024);
    MakePair(k, "early");
    SX509 a;
    const Der der = MakeX509(a, k.m_pKey);
    m_vecMade = {der};
    for (const char* szLabel : {"early", "earlyCert1"}) {
        SCOPED_TRACE(szLabel);
        const std::vector<Bytes> before = Snapshot();
        // The two labels cover both ways to a file: the container's name, matched by key, and the
        // Cert1 suffix. With command 80 32 answering 6F00, creation must stop before its first
        // write on either way.
        m_pVt->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0x32, 0x6F00));
        CK_RV rv = CKR_OK;
        EXPECT_EQ(CreateCertObj(der, szLabel, &rv), nullptr);
        EXPECT_NE(rv, CKR_OK);
        m_pVt->ClearFaults();
        EXPECT_EQ(Snapshot(), before) << "no file, no flag";
        EXPECT_FALSE(InStore("MY", der));
    }
    // rv starts as an error to show that success sets it. The same certificate now goes through,
    // so the failed attempts left nothing in its way.
    CK_RV rv = CKR_GENERAL_ERROR;
    EXPECT_NE(CreateCertObj(der, "early", &rv), nullptr);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(Record(0).Cert(0), 1);
}

// The label's ending picks the file whatever its letter case: Cert1 is the exchange file EF31,
// Cert2 the signature file EF32 and Cert0 the root file EF41 of container 0.
TEST_F(CertObjects, PlacedByLabel)
{
    COsslRsa k(1024);
    MakePair(k, "box");
    SX509 x;
    const Der exch = MakeX509(x, k.m_pKey);
    x.nSerial = 2;
    // By label nothing compares keys; another key keeps the two store entries apart.
    COsslRsa k2(1024);
    const Der sign = MakeX509(x, k2.m_pKey);
    SX509 root;
    root.subject = {{"CN", "Token CA"}};
    root.nSerial = 3;
    const Der rootDer = MakeX509(root, TestKey());
    m_vecMade = {exch, sign, rootDer};
    // The files exist from an earlier write: they are made anew.
    ASSERT_EQ(m_pDev->CreateCert(0xEF31, 40), TSR_OK);
    CBroadcastCounter bc;
    IObject* p1 = CreateCertObj(exch, "boxCert1");
    IObject* p2 = CreateCertObj(sign, "boxcert2");
    IObject* p0 = CreateCertObj(rootDer, "boxCERT0");
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(bc.Count(), 3);
    EXPECT_EQ(FidOf(p1), 0xEF31);
    EXPECT_EQ(FidOf(p2), 0xEF32);
    EXPECT_EQ(FidOf(p0), 0xEF41);
    EXPECT_EQ(File(0xEF31), Framed(exch));
    EXPECT_EQ(File(0xEF32), Framed(sign));
    EXPECT_EQ(File(0xEF41), Framed(rootDer)) << "the root certificate goes to the token";
    SRecord r = Record(0);
    EXPECT_EQ(r.Status(), 2);
    EXPECT_EQ(r.Cert(0), 1);
    EXPECT_EQ(r.Cert(1), 1);
    // Byte 74 of the record is the root certificate's flag, apart from the two pair flags. It
    // returns to 0 when the root object is destroyed below, while the status stays 2.
    EXPECT_EQ(r.b[74], 1);
    std::vector<Bytes> cache = CacheRecords();
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(InStore("MY", exch));
    EXPECT_TRUE(InStore("MY", sign));
    // The root certificate is rebuilt from its own file and index.
    IObject* q = Loaded(0xEF41);
    ASSERT_NE(q, nullptr);
    // The label is put together again from the container's name and a fixed ending, so the
    // capitals given at creation (boxCERT0) are not kept.
    EXPECT_EQ(LabelOf(q), "boxCert0");
    EXPECT_EQ(BytesOf(q, CKA_VALUE), rootDer);
    EXPECT_EQ(BytesOf(q, CKA_SUBJECT), Str("Token CA"));
    m_pTok->DestroyObject(q);
    Bytes f;
    EXPECT_FALSE(File(0xEF41, &f));
    EXPECT_EQ(Record(0).b[74], 0);
    EXPECT_EQ(Record(0).Status(), 2) << "the pair certificates remain";
}

TEST_F(CertObjects, RulesOfTheCertificateClasses)
{
    COsslRsa k(1024);
    const Der der = MakeX509(SX509(), k.m_pKey);
    // A session certificate holds its value; a trusted flag cannot be given.
    SAttrs s = CertTemplate(der, "session", false);
    IObject* p = CreateObj(s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(BytesOf(p, CKA_VALUE), der);
    EXPECT_EQ(FidOf(p), 0);
    SAttrs m;
    // A search by value matches on its first 16 bytes. The identifier below has no such rule: 01
    // 02 does not match 01 02 03.
    m.Add(CKA_VALUE, Bytes(der.begin(), der.begin() + 16));
    u32 n = m.n();
    EXPECT_TRUE(p->IsMatch(m.p(), &n));
    SAttrs set;
    set.Add(CKA_VALUE, der);
    n = set.n();
    EXPECT_EQ(p->SetAttributeValue(set.p(), &n), CKR_ATTRIBUTE_READ_ONLY);
    SAttrs id;
    id.Add(CKA_ID, Bytes{1, 2, 3});
    n = id.n();
    EXPECT_EQ(p->SetAttributeValue(id.p(), &n), CKR_OK);
    SAttrs id2;
    id2.Add(CKA_ID, Bytes{1, 2});
    n = id2.n();
    EXPECT_FALSE(p->IsMatch(id2.p(), &n));
    EXPECT_EQ(p->Generate(s.p(), &n), CKR_ARGUMENTS_BAD);
    delete p;
    SAttrs trusted = CertTemplate(der, "t", false);
    trusted.B(CKA_TRUSTED, 1);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(CreateObj(trusted, &rv), nullptr);
    EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
    // A value over 65535 bytes.
    SAttrs huge = CertTemplate(der, "huge");
    huge.v[4].ulValueLen = 70000;
    // The buffer starts with the real certificate, so the length is what sets this value apart;
    // 70000 does not fit the two-byte length of the file. It must stay alive until CreateObj
    // returns, since the template only points to it.
    Bytes room(70000);
    std::memcpy(room.data(), der.data(), der.size());
    huge.v[4].pValue = room.data();
    EXPECT_EQ(CreateObj(huge, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    // Attribute certificates: in memory only; an owner never set answers 00 00.
    SAttrs ac;
    ac.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).B(CKA_TOKEN, 0);
    ac.Add(CKA_VALUE, der);
    IObject* pAc = CreateObj(ac);
    ASSERT_NE(pAc, nullptr);
    EXPECT_EQ(BytesOf(pAc, CKA_OWNER), (Bytes{0, 0}));
    EXPECT_EQ(BytesOf(pAc, CKA_VALUE), der);
    delete pAc;
    SAttrs acToken;
    acToken.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT).B(CKA_TOKEN, 1);
    acToken.Add(CKA_VALUE, der).Add(CKA_OWNER, Bytes{0x30, 0x00});
    EXPECT_EQ(CreateObj(acToken, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    // A certificate for a container whose keys do not match.
    MakePair(k, "mismatch");
    // The second key belongs to no container. A label that names a container gives
    // CKR_DATA_INVALID for it, while an unknown label comes back as the token's own
    // TSR_CONTAINER_NOT_FOUND.
    COsslRsa other(1024);
    const Der foreign = MakeX509(SX509(), other.m_pKey);
    EXPECT_EQ(CreateCertObj(foreign, "mismatch", &rv), nullptr);
    EXPECT_EQ(rv, CKR_DATA_INVALID);
    EXPECT_EQ(CreateCertObj(foreign, "nowhere", &rv), nullptr);
    EXPECT_EQ(rv, TSR_CONTAINER_NOT_FOUND);
}

}  // namespace
}  // namespace tokobj
