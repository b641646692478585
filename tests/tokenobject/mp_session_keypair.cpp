// Two processes on one token: the first generates an RSA pair as token objects through a
// session; the card's state moves to a child (the same card, saved and loaded), whose
// session loads the token's objects, finds the pair and signs with the private key. The
// first process checks the signature with OpenSSL against the public-key file it reads from
// the card itself.
#include "SessionObjFixture.h"

#include "support/TestSupport.h"

namespace tokobj {
namespace {

const char kPairLabel[] = "shared-pair";

std::string Hex(const Bytes& b)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (u8 x : b) {
        s.push_back(k[x >> 4]);
        s.push_back(k[x & 15]);
    }
    return s;
}

Bytes Unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Loads the card, opens a session, logs in, finds the pair's private key by class and label
// and signs the data given as the second argument.
SKF_CHILD_SCENARIO(find_and_sign)
{
    if (args.size() < 2)
        return 2;
    vtoken::CVirtualToken token;
    vtoken::CVtPcscDouble pcsc;
    if (token.LoadStateFromFile(args[0]) != TSR_OK ||
        !pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &token))
        return 3;
    StartLayers(&pcsc);
    int rc = 0;
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    u32 bPresent = 1, ids[12], n = 12;
    IToken* pTok = nullptr;
    u32 type = TOKEN_ID_SLOT;
    ISession* pS = nullptr;
    if (pMgr->GetSlotList(TOKEN_SLOTS_PKCS11, &bPresent, ids, &n) != TSR_OK || n == 0 ||
        pMgr->GetToken(&ids[0], &type, &pTok) != TSR_OK)
        rc = 4;
    else if (pTok->OpenSession(kRW, nullptr, nullptr, &pS) != CKR_OK ||
             pS->Login(CKU_USER, reinterpret_cast<const u8*>(kUserPin), static_cast<u32>(std::strlen(kUserPin))) !=
                 CKR_OK)
        rc = 5;
    if (rc == 0) {
        const u32 nClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[2] = {{CKA_CLASS, const_cast<u32*>(&nClass), 4},
                             {CKA_LABEL, const_cast<char*>(kPairLabel), static_cast<u32>(std::strlen(kPairLabel))}};
        const u32 nt = 2, nMax = 4;
        u32 h[4] = {}, nGot = 0;
        if (pS->FindObjectsInit(t, &nt) != CKR_OK || pS->FindObjects(h, &nMax, &nGot) != CKR_OK ||
            pS->FindObjectsFinal() != CKR_OK)
            rc = 6;
        testsupport::ChildSend("found " + std::to_string(nGot));
        IObject* pObj = nGot == 1 ? pMgr->GetObject(h[0]) : nullptr;
        IKey* pKey = nullptr;
        if (rc == 0 && (pObj == nullptr || pObj->GetKey(&pKey) != CKR_OK))
            rc = 7;
        if (rc == 0) {
            const Bytes data = Unhex(args[1]);
            Bytes sig(256);
            u32 nIn = static_cast<u32>(data.size()), nSig = static_cast<u32>(sig.size());
            if (pKey->Sign(data.data(), &nIn, sig.data(), &nSig) != TSR_OK)
                rc = 8;
            sig.resize(nSig);
            testsupport::ChildSend("sig " + Hex(sig));
        }
        if (pKey != nullptr)
            pKey->Release();
    }
    if (pTok != nullptr) {
        pTok->CloseAllSessions();
        pMgr->ReleaseToken(pTok);
    }
    StopLayers();
    return rc;
}

class TwoProcessKeyPair : public SessionObjTest {};

TEST_F(TwoProcessKeyPair, OneGeneratesTheOtherFindsAndSigns)
{
    SAttrs pub, pri;
    pub.B(CKA_TOKEN, 1).S(CKA_LABEL, kPairLabel).U32(CKA_MODULUS_BITS, 2048);
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).B(CKA_VERIFY, 1).B(CKA_ENCRYPT, 0);
    pri.S(CKA_LABEL, kPairLabel).B(CKA_PRIVATE, 1).B(CKA_SIGN, 1).B(CKA_DECRYPT, 0);
    CK_MECHANISM m{0, nullptr, 0};
    const u32 nPub = pub.n(), nPri = pri.n();
    u32 hPub = 0, hPri = 0;
    ASSERT_EQ(m_pSession->GenerateKeyPair(&m, pub.p(), &nPub, pri.p(), &nPri, &hPub, &hPri), CKR_OK);
    const u16 wPub = FidOf(Obj(hPub));

    testsupport::TempDir dir;
    ASSERT_EQ(m_pVt->SaveStateToFile(dir.File("token.state")), TSR_OK);
    const Bytes data = RandomBytes(32);
    testsupport::Child child;
    ASSERT_TRUE(child.Start("find_and_sign", {dir.File("token.state"), Hex(data)}));
    EXPECT_TRUE(child.Expect("found 1", 60000));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 60000));
    EXPECT_EQ(child.Wait(60000), 0);
    ASSERT_EQ(line.compare(0, 4, "sig "), 0) << line;
    const Bytes sig = Unhex(line.substr(4));
    EXPECT_EQ(sig.size(), 256u);

    // The public key as the card holds it, read with the test's own reader.
    Bytes form;
    for (const auto& it : Items(File(wPub))) {
        form.push_back(static_cast<u8>(it.first));
        form.push_back(static_cast<u8>(it.second.size() >> 8));
        form.push_back(static_cast<u8>(it.second.size()));
        form.insert(form.end(), it.second.begin(), it.second.end());
    }
    EVP_PKEY* pk = PkeyFromTokenForm(form);
    ASSERT_NE(pk, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
    Bytes out(256);
    size_t nOut = out.size();
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_verify_recover(ctx, out.data(), &nOut, sig.data(), sig.size()), 1);
    out.resize(nOut);
    EXPECT_EQ(out, data);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
}

}  // namespace
}  // namespace tokobj
