// Key objects and containers on the virtual token, with the user logged in: OpenSSL keys
// in the template forms, and the test's own readers of the container record and the key
// files (never the product's).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "CertFixture.h"
#include "OsslOracle.h"
#include "TokenObjFixture.h"

#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSSafeHelper/Container.h"
#include "cspp11/TSSafeHelper/Key.h"
#include "cspp11/TSSafeHelper/Object/KeyObjectsRSA.h"

namespace tokobj {

// The record bytes of container i as the card holds them.
struct SRecord {
    // One record is 265 bytes. It stays empty when Record() finds the file too short, and the
    // accessors index without a check, so a test looks at the size first.
    Bytes b;
    u8 Status() const { return b[64]; }
    u8 Type() const { return b[65]; }
    u8 Alg(int s) const { return b[66 + s]; }
    u8 Usage(int s) const { return b[68 + s]; }
    u8 Files(int s) const { return b[70 + s]; }
    u8 Cert(int s) const { return b[72 + s]; }
    // The two blocks (s is 0 or 1) start at 75 and 170; the second ends at 265, which is the
    // record size.
    const u8* Block(int s) const { return b.data() + 75 + 95 * s; }
    std::string Name() const
    {
        // The length is capped at 64 so that a name filling its whole field, with no terminator,
        // does not run on into the status byte.
        return std::string(reinterpret_cast<const char*>(b.data()),
                           strnlen(reinterpret_cast<const char*>(b.data()), 64));
    }
    // An empty record also counts as all zero, because the loop finds no byte to object to.
    bool AllZero() const
    {
        for (u8 x : b)
            if (x != 0)
                return false;
        return true;
    }
};

// The items [tag][length, 0 = 256][value] of a key file, up to the first zero tag.
inline std::vector<std::pair<char, Bytes>> Items(const Bytes& f)
{
    std::vector<std::pair<char, Bytes>> out;
    size_t i = 0;
    while (i + 2 <= f.size() && f[i] != 0) {
        // The length is a single byte, so a 256-byte value such as an RSA-2048 modulus is stored
        // with length 0; the item after it then starts 258 bytes further on.
        const size_t n = f[i + 1] == 0 ? 256 : f[i + 1];
        // A value that would run past the end stops the reading; the items before it are still
        // returned.
        if (i + 2 + n > f.size())
            break;
        out.emplace_back(static_cast<char>(f[i]),
                         Bytes(f.begin() + static_cast<long>(i + 2), f.begin() + static_cast<long>(i + 2 + n)));
        i += 2 + n;
    }
    return out;
}

// A number of the key as big-endian bytes, zero-filled on the left to exactly nPad. nPad must be
// at least the number's own length.
inline Bytes Bn(EVP_PKEY* p, const char* name, size_t nPad)
{
    // Starting from null makes OpenSSL allocate the number, so it is freed here.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(p, name, &bn);
    Bytes b(nPad);
    BN_bn2binpad(bn, b.data(), static_cast<int>(nPad));
    BN_free(bn);
    return b;
}

// Builds an attribute template by chained calls. The entries in v point into buffers owned by
// store, so the template must outlive their use. Returning it by value is fine: a move leaves the
// buffers where they are.
struct SAttrs {
    std::vector<CK_ATTRIBUTE> v;
    // Each value has its own heap allocation, so growth of this vector does not move bytes that v
    // already points at.
    std::vector<std::unique_ptr<Bytes>> store;
    SAttrs& Add(u32 type, const Bytes& val)
    {
        store.emplace_back(new Bytes(val));
        // An empty value becomes a null pointer with length 0.
        v.push_back(CK_ATTRIBUTE{type, store.back()->empty() ? nullptr : store.back()->data(),
                                 static_cast<u32>(store.back()->size())});
        return *this;
    }
    // The integer is copied in host byte order at four bytes, the form in which a caller would
    // pass a u32 variable.
    SAttrs& U32(u32 type, u32 x) { return Add(type, Bytes(reinterpret_cast<u8*>(&x), reinterpret_cast<u8*>(&x) + 4)); }
    SAttrs& B(u32 type, u8 x) { return Add(type, Bytes{x}); }
    SAttrs& S(u32 type, const std::string& s) { return Add(type, Bytes(s.begin(), s.end())); }
    SAttrs& Fid(u16 w)
    {
        return Add(CKA_VENDOR_OBJECT_FID, Bytes(reinterpret_cast<u8*>(&w), reinterpret_cast<u8*>(&w) + 2));
    }
    u32 n() const { return static_cast<u32>(v.size()); }
    // The pointer is good only until the next Add, which may reallocate v.
    CK_ATTRIBUTE* p() { return v.data(); }
};

class KeyObjTest : public TokenObjTest {
protected:
    // A failed ASSERT here skips the test body but still runs TearDown, so the members may be only
    // partly set by then.
    void SetUp() override
    {
        TokenObjTest::SetUp();
        // Both paths lie in this test's temporary directory, so nothing carries over between tests
        // through them.
        testsupport::SetEnv("ZMT300_CERTCACHE", m_tmp.Path() + "/cache");
        testsupport::SetEnv("ZMT300_CERTSTORE", m_tmp.Path() + "/store");
        m_pVt = &AddToken();
        ASSERT_EQ(Slots(), (std::vector<u32>{1}));
        m_pTok = Token(1);
        ASSERT_NE(m_pTok, nullptr);
        ASSERT_EQ(m_pTok->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_pSession), CKR_OK);
        ASSERT_EQ(m_pSession->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
        m_pDev = m_pTok->GetDevice();
    }
    void TearDown() override
    {
        // Null when SetUp stopped early. Sessions are closed and the token released before the
        // base class destroys the token manager.
        if (m_pTok != nullptr) {
            m_pTok->CloseAllSessions();
            m_pMgr->ReleaseToken(m_pTok);
        }
        testsupport::UnsetEnv("ZMT300_CERTCACHE");
        testsupport::UnsetEnv("ZMT300_CERTSTORE");
        TokenObjTest::TearDown();
    }

    // Reads the file straight from the virtual token, not through the device layer under test. A
    // missing file gives false and leaves *pOut unchanged.
    bool File(u16 fid, Bytes* pOut) const
    {
        vtoken::SVtFileView v;
        if (!m_pVt->InspectFile({FID_MASTER_FILE, kApp, fid}, &v))
            return false;
        *pOut = v.m_vecContent;
        return true;
    }
    // A missing file fails the test without stopping it and yields empty bytes.
    Bytes File(u16 fid) const
    {
        Bytes b;
        EXPECT_TRUE(File(fid, &b)) << std::hex << fid;
        return b;
    }
    SRecord Record(u32 i) const
    {
        Bytes f = File(FID_CONTAINERINFO);
        SRecord r;
        // Record i needs the file to reach 265 * (i + 1) bytes: record 1 is bytes 265 to 529, so
        // at least 530 are required.
        if (f.size() >= 265 * (i + 1))
            r.b.assign(f.begin() + 265 * i, f.begin() + 265 * (i + 1));
        return r;
    }
    // Every file of the application's containers, for before-and-after comparisons.
    std::vector<Bytes> Snapshot() const
    {
        std::vector<Bytes> out{File(FID_CONTAINERINFO)};
        for (u16 f = 0xEF11; f < 0xEF47; ++f) {
            Bytes b;
            // A missing file keeps its place in the list as the single byte 0xEE, so creating or
            // deleting a file shows up as a difference at a fixed index.
            out.push_back(File(f, &b) ? b : Bytes{0xEE});
        }
        return out;
    }

    // The templates of an OpenSSL key as public and private key objects.
    SAttrs PubTemplate(EVP_PKEY* k, size_t nMod, bool bSig, const std::string& strLabel = "")
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1);
        // The exponent is written out as 65537, so the key must have been made with it, as
        // EVP_RSA_gen does.
        a.Add(CKA_MODULUS, Bn(k, OSSL_PKEY_PARAM_RSA_N, nMod)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        // Exactly one of the two uses is set: bSig gives a verify key, otherwise an encrypt key.
        a.B(CKA_ENCRYPT, bSig ? 0 : 1).B(CKA_VERIFY, bSig ? 1 : 0).S(CKA_SUBJECT, "CN=key").S(CKA_ID, "id-1");
        if (!strLabel.empty())
            a.S(CKA_LABEL, strLabel);
        return a;
    }
    SAttrs PriTemplate(EVP_PKEY* k, size_t nMod, bool bSig, const std::string& strLabel = "")
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1);
        a.Add(CKA_MODULUS, Bn(k, OSSL_PKEY_PARAM_RSA_N, nMod)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        a.Add(CKA_PRIVATE_EXPONENT, Bn(k, OSSL_PKEY_PARAM_RSA_D, nMod));
        // The primes and the other CRT values take half the modulus length each, 128 bytes for a
        // 256-byte modulus.
        a.Add(CKA_PRIME_1, Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1, nMod / 2));
        a.Add(CKA_PRIME_2, Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2, nMod / 2));
        a.Add(CKA_EXPONENT_1, Bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, nMod / 2));
        a.Add(CKA_EXPONENT_2, Bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, nMod / 2));
        a.Add(CKA_COEFFICIENT, Bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nMod / 2));
        a.B(CKA_DECRYPT, bSig ? 0 : 1).B(CKA_SIGN, bSig ? 1 : 0);
        if (!strLabel.empty())
            a.S(CKA_LABEL, strLabel);
        return a;
    }
    // Makes and creates an object; null (and the object ended) on failure, the code in *pRv.
    IObject* CreateObj(SAttrs& a, CK_RV* pRv = nullptr)
    {
        IObject* p = nullptr;
        const u32 n = a.n();
        CK_RV rv = IObject::CreateIObject(m_pDev, a.p(), &n, &p);
        if (rv == CKR_OK) {
            rv = p->Create(a.p(), &n);
            if (rv != CKR_OK) {
                // The object exists even though Create failed, and no one else has been given it,
                // so it is deleted here.
                delete p;
                p = nullptr;
            }
        }
        // A caller that passes pRv judges the code itself; without it any failure fails the test.
        if (pRv != nullptr)
            *pRv = rv;
        else
            EXPECT_EQ(rv, CKR_OK);
        return p;
    }
    static u16 FidOf(IObject* p)
    {
        u16 w = 0;
        CK_ATTRIBUTE a{CKA_VENDOR_OBJECT_FID, &w, 2};
        const u32 n = 1;
        EXPECT_EQ(p->GetAttributeValue(&a, &n), CKR_OK);
        return w;
    }

    testsupport::TempDir m_tmp;
    // Owned by the base class's m_vecTokens.
    vtoken::CVirtualToken* m_pVt = nullptr;
    IToken* m_pTok = nullptr;
    ISession* m_pSession = nullptr;
    IDevice* m_pDev = nullptr;
};

}  // namespace tokobj
