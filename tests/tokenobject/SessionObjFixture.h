// Sessions working on objects: templates of RSA key objects with chosen storage values,
// the login state moved through the fixture's read-write session, and lookups of the
// token manager's handle map.
#pragma once

#include "KeyObjFixture.h"

namespace tokobj {

const u32 kRO = CKF_SERIAL_SESSION;
const u32 kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

class SessionObjTest : public KeyObjTest {
protected:
    // An RSA-1024 public-key template with the given storage values.
    static SAttrs PubKey(const COsslRsa& k, bool bToken, bool bPrivate, const std::string& strLabel)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).B(CKA_TOKEN, bToken ? 1 : 0);
        a.B(CKA_PRIVATE, bPrivate ? 1 : 0);
        a.Add(CKA_MODULUS, Bn(k.m_pKey, OSSL_PKEY_PARAM_RSA_N, 128)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        a.B(CKA_ENCRYPT, 0).B(CKA_VERIFY, 1).S(CKA_LABEL, strLabel);
        return a;
    }
    // Login kinds TOKEN_LOGIN_*, through the fixture's read-write session.
    void LoginAs(u32 nKind)
    {
        m_pSession->Logout();
        if (nKind == TOKEN_LOGIN_USER) {
            ASSERT_EQ(m_pSession->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
        } else if (nKind == TOKEN_LOGIN_SO) {
            ASSERT_EQ(m_pSession->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_OK);
        }
    }
    IObject* Obj(u32 h) const { return h == 0 ? nullptr : m_pMgr->GetObject(h); }
    u32 Create(ISession* pS, SAttrs& a, CK_RV expect = CKR_OK)
    {
        u32 h = 0xFFFF;
        const u32 n = a.n();
        EXPECT_EQ(pS->CreateObject(a.p(), &n, &h), expect);
        if (expect != CKR_OK) {
            EXPECT_EQ(h, 0u);
        }
        return h;
    }
    // Every handle a search with the template finds, drained in steps of nStep.
    std::vector<u32> Find(ISession* pS, SAttrs* pTemplate = nullptr, u32 nStep = 16)
    {
        const u32 n = pTemplate != nullptr ? pTemplate->n() : 0;
        EXPECT_EQ(pS->FindObjectsInit(pTemplate != nullptr ? pTemplate->p() : nullptr, &n), CKR_OK);
        std::vector<u32> out;
        for (;;) {
            std::vector<u32> buf(nStep);
            u32 nGot = 0xFFFF;
            EXPECT_EQ(pS->FindObjects(buf.data(), &nStep, &nGot), CKR_OK);
            if (nGot == 0 || nGot > nStep)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + nGot);
        }
        EXPECT_EQ(pS->FindObjectsFinal(), CKR_OK);
        return out;
    }
    u32 ObjClass(u32 h) const
    {
        u32 v = 0xFFFFFFFFu;
        CK_ATTRIBUTE a{CKA_CLASS, &v, 4};
        const u32 n = 1;
        return Obj(h) != nullptr && Obj(h)->GetAttributeValue(&a, &n) == CKR_OK ? v : 0xFFFFFFFFu;
    }
    std::string Label(ISession* pS, u32 h)
    {
        char sz[300] = {};
        CK_ATTRIBUTE a{CKA_LABEL, sz, sizeof(sz) - 1};
        const u32 n = 1;
        EXPECT_EQ(pS->GetAttributeValue(Obj(h), &a, &n), CKR_OK);
        return std::string(sz, a.ulValueLen < sizeof(sz) ? a.ulValueLen : 0);
    }
};

}  // namespace tokobj
