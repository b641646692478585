// Token objects of every class on the virtual token: the token's object list, raw records
// written by the test, certificates made with OpenSSL and the test's own decoding of what
// the card holds.
#pragma once

#include <openssl/x509.h>

#include "KeyObjFixture.h"

#include "cspp11/TSSafeHelper/Object/CertObj.h"
#include "cspp11/TSSafeHelper/Object/DataObj.h"
#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"
#include "platform/PlatMessage.h"

namespace tokobj {

// One tag-length-value field of a data record.
inline void Tlv(Bytes* p, u8 tag, const Bytes& v)
{
    p->push_back(tag);
    p->push_back(static_cast<u8>(v.size() >> 8));
    p->push_back(static_cast<u8>(v.size()));
    p->insert(p->end(), v.begin(), v.end());
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A data record: 0x01, the length of the rest, the fields.
inline Bytes DataRecord(const Bytes& body)
{
    Bytes r{0x01, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// The fields of a data record body, decoded by the test.
inline std::vector<std::pair<u8, Bytes>> Fields(const Bytes& body)
{
    std::vector<std::pair<u8, Bytes>> out;
    size_t i = 0;
    while (i + 3 <= body.size()) {
        const size_t n = static_cast<size_t>(body[i + 1]) << 8 | body[i + 2];
        if (i + 3 + n > body.size())
            break;
        out.emplace_back(body[i],
                         Bytes(body.begin() + static_cast<long>(i + 3), body.begin() + static_cast<long>(i + 3 + n)));
        i += 3 + n;
    }
    return out;
}

inline Bytes SubjectDer(const Der& cert)
{
    const unsigned char* q = cert.data();
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(cert.size()));
    unsigned char* p = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// Counts the certificate-change messages posted while it lives.
class CBroadcastCounter {
public:
    CBroadcastCounter() { plat::SetMessagePostHookForTests(&Hook, this); }
    ~CBroadcastCounter() { plat::SetMessagePostHookForTests(nullptr, nullptr); }
    int Count() const { return m_n; }

private:
    static void Hook(void* pContext, const char* szName, uintptr_t, intptr_t)
    {
        if (std::string(szName) == CERT_CHANGE_MESSAGE)
            ++static_cast<CBroadcastCounter*>(pContext)->m_n;
    }
    int m_n = 0;
};

class ObjListTest : public KeyObjTest {
protected:
    CToken* Tok() { return static_cast<CToken*>(m_pTok); }
    std::vector<IObject*> List(u32 bCheck = 0)
    {
        std::vector<IObject*> out;
        for (u32 h : m_pTok->GetObjectList(bCheck)) {
            IObject* p = m_pMgr->GetObject(h);
            EXPECT_NE(p, nullptr) << "a listed handle resolves";
            out.push_back(p);
        }
        return out;
    }
    static std::string LabelOf(IObject* p)
    {
        char sz[300] = {};
        CK_ATTRIBUTE a{CKA_LABEL, sz, sizeof(sz) - 1};
        const u32 n = 1;
        if (p->GetAttributeValue(&a, &n) != CKR_OK)
            return "?";
        return std::string(sz, a.ulValueLen);
    }
    static u32 U32Of(IObject* p, u32 type)
    {
        u32 v = 0xEEEEEEEE;
        CK_ATTRIBUTE a{type, &v, 4};
        const u32 n = 1;
        EXPECT_EQ(p->GetAttributeValue(&a, &n), CKR_OK);
        return v;
    }
    static Bytes BytesOf(IObject* p, u32 type, CK_RV expect = CKR_OK)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        const u32 n = 1;
        EXPECT_EQ(p->GetAttributeValue(&a, &n), expect);
        if (expect != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return Bytes();
        Bytes b(a.ulValueLen);
        a.pValue = b.empty() ? nullptr : b.data();
        EXPECT_EQ(p->GetAttributeValue(&a, &n), CKR_OK);
        b.resize(a.ulValueLen);
        return b;
    }
    // "<class>:<label>:<file id>" of each listed object.
    std::vector<std::string> Describe(const std::vector<IObject*>& v)
    {
        std::vector<std::string> out;
        for (IObject* p : v) {
            char sz[32];
            std::snprintf(sz, sizeof(sz), ":%04X", FidOf(p));
            out.push_back(std::to_string(U32Of(p, CKA_CLASS)) + ":" + LabelOf(p) + sz);
        }
        return out;
    }

    void Write(u16 fid, u16 off, const Bytes& b)
    {
        u32 n = static_cast<u32>(b.size()), mode = 1;
        ASSERT_EQ(m_pDev->WriteFile(&fid, &off, b.data(), &n, &mode), TSR_OK) << std::hex << fid;
    }
    // A raw data record in slot k, marked used in the data map.
    void PutDataRecord(u32 k, const Bytes& rec)
    {
        const u16 fid = static_cast<u16>(0xEF61 + k);
        ASSERT_EQ(m_pDev->CreateDataFile(fid, static_cast<u32>(rec.size()) + 16), TSR_OK);
        Write(fid, 0, rec);
        Write(FID_DATA_INFO, static_cast<u16>(k), Bytes{1});
    }
    void PutRecord(u32 i, const Bytes& rec) { Write(FID_CONTAINERINFO, static_cast<u16>(265 * i), rec); }

    // A labelled RSA key pair (exchange pair unless bSig) in the named container.
    void MakePair(COsslRsa& k, const std::string& strName, bool bSig = false)
    {
        const size_t nMod = static_cast<size_t>(EVP_PKEY_get_bits(k.m_pKey) / 8);
        SAttrs pub = PubTemplate(k.m_pKey, nMod, bSig, strName);
        IObject* p1 = CreateObj(pub);
        SAttrs pri = PriTemplate(k.m_pKey, nMod, bSig, strName);
        IObject* p2 = CreateObj(pri);
        ASSERT_NE(p1, nullptr);
        ASSERT_NE(p2, nullptr);
        EXPECT_EQ(m_pTok->AddObject(p1), CKR_OK);
        EXPECT_EQ(m_pTok->AddObject(p2), CKR_OK);
    }
    SAttrs CertTemplate(const Der& der, const std::string& strLabel, bool bToken = true)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).B(CKA_TOKEN, bToken ? 1 : 0);
        a.S(CKA_LABEL, strLabel).Add(CKA_VALUE, der).Add(CKA_SUBJECT, SubjectDer(der));
        return a;
    }
    // A token certificate created and handed to the token; null on failure (*pRv).
    IObject* CreateCertObj(const Der& der, const std::string& strLabel, CK_RV* pRv = nullptr)
    {
        SAttrs a = CertTemplate(der, strLabel);
        IObject* p = CreateObj(a, pRv);
        if (p != nullptr) {
            EXPECT_EQ(m_pTok->AddObject(p), CKR_OK);
        }
        return p;
    }
};

}  // namespace tokobj
