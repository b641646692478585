// Sessions with key objects on the virtual token for the cryptographic operations, and the
// OpenSSL references the tests compare with.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "KeyObjFixture.h"

#include "cspp11/TSSafeHelper/Session.h"
#include "cspp11/TSSafeHelper/SessionMech.h"

namespace tokobj {

inline CK_MECHANISM Mech(u32 m, const void* p = nullptr, u32 n = 0) { return CK_MECHANISM{m, const_cast<void*>(p), n}; }

// An RSA pair for every use: encrypt, verify / decrypt, sign.
struct SRsaPair {
    IObject* pPub = nullptr;
    IObject* pPri = nullptr;
};

class SessionCryptTest : public KeyObjTest {
protected:
    CSession* S() { return static_cast<CSession*>(m_pSession); }

    // Makes an object through the session (a session or token object by its CKA_TOKEN).
    IObject* Obj(SAttrs& a, CK_RV* pRv = nullptr)
    {
        u32 h = 0;
        const u32 n = a.n();
        const CK_RV rv = m_pSession->CreateObject(a.p(), &n, &h);
        if (pRv != nullptr)
            *pRv = rv;
        else
            EXPECT_EQ(rv, CKR_OK);
        return h != 0 ? m_pMgr->GetObject(h) : nullptr;
    }
    IObject* Handle(u32 h) const { return h != 0 ? m_pMgr->GetObject(h) : nullptr; }

    // A secret key of the session with the given type and value (usage flags as given).
    IObject* Secret(u32 nType, const Bytes& value, const SAttrs* pExtra = nullptr)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, nType).Add(CKA_VALUE, value);
        for (size_t i = 0; pExtra != nullptr && i < pExtra->store.size(); ++i)
            a.Add(pExtra->v[i].type, *pExtra->store[i]);
        return Obj(a);
    }

    SRsaPair RsaPair(COsslRsa& k, size_t nMod, const std::string& strLabel)
    {
        SAttrs pub;
        pub.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1);
        pub.Add(CKA_MODULUS, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, nMod)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        pub.B(CKA_ENCRYPT, 1).B(CKA_VERIFY, 1).S(CKA_LABEL, strLabel);
        SAttrs pri;
        pri.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, 1);
        pri.Add(CKA_MODULUS, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, nMod)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        pri.Add(CKA_PRIVATE_EXPONENT, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_D, nMod));
        pri.Add(CKA_PRIME_1, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_FACTOR1, nMod / 2));
        pri.Add(CKA_PRIME_2, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_FACTOR2, nMod / 2));
        pri.Add(CKA_EXPONENT_1, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_EXPONENT1, nMod / 2));
        pri.Add(CKA_EXPONENT_2, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_EXPONENT2, nMod / 2));
        pri.Add(CKA_COEFFICIENT, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nMod / 2));
        pri.B(CKA_DECRYPT, 1).B(CKA_SIGN, 1).S(CKA_LABEL, strLabel);
        SRsaPair r;
        r.pPub = Obj(pub);
        r.pPri = Obj(pri);
        return r;
    }

    void TearDown() override
    {
        // The session's contexts let go first.
        if (m_pSession != nullptr)
            S()->_ResetCryptContexts();
        KeyObjTest::TearDown();
    }
};

// A PKCS #1 version 1.5 signing or verifying context of OpenSSL and the bytes it works on:
// the digest of the data, or the data itself without a digest name.
inline EVP_PKEY_CTX* OsslSigContext(EVP_PKEY* k, const char* pszMd, bool bSign, const Bytes& data, Bytes* pTbs)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    if (bSign)
        EVP_PKEY_sign_init(ctx);
    else
        EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    *pTbs = data;
    if (pszMd != nullptr) {
        EVP_MD* md = EVP_MD_fetch(nullptr, pszMd, nullptr);
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        EVP_MD_free(md);
        *pTbs = OsslDigest(pszMd, data);
    }
    return ctx;
}

inline bool OsslVerify(EVP_PKEY* k, const char* pszMd, const Bytes& data, const Bytes& sig)
{
    Bytes tbs;
    EVP_PKEY_CTX* ctx = OsslSigContext(k, pszMd, false, data, &tbs);
    const int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
}

inline Bytes OsslSign(EVP_PKEY* k, const char* pszMd, const Bytes& data)
{
    Bytes tbs;
    EVP_PKEY_CTX* ctx = OsslSigContext(k, pszMd, true, data, &tbs);
    Bytes sig(512);
    size_t n = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, tbs.data(), tbs.size()), 1);
    sig.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

inline Bytes OsslHmac(const char* pszMd, const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(pszMd), 0),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EVP_MAC_update(ctx, data.data(), data.size());
    Bytes out(64);
    size_t n = 0;
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    out.resize(n);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace tokobj
