// Token objects across processes. Each process has a virtual token of its own with the same
// serial number; a process hands its token's state to the other through a file, as one card
// moves between the two, while the object-change table is the shared one. A second process
// rebuilds the objects the first stored and signs with the stored key; a process whose
// token another process changed reloads its list once, also for a change in the same tick.
#include "ObjListFixture.h"

#include <fstream>

namespace tokobj {
namespace {

// Writes two uppercase digits a byte, high half first, so 0x5A becomes "5A". The child's reports
// and the parent's expected lines both go through this function and are compared as text.
std::string Hex(const Bytes& b)
{
    static const char k[] = "0123456789ABCDEF";
    std::string s;
    for (u8 x : b) {
        s.push_back(k[x >> 4]);
        s.push_back(k[x & 15]);
    }
    return s;
}

// Asks twice: the first call has no buffer and yields the length, the second fills a buffer of
// that size. A failed call and an empty value both come back as empty Bytes.
Bytes Attr(IObject* p, u32 type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    const u32 n = 1;
    // The unavailable marker must be caught here, before the length is used to size the buffer.
    if (p->GetAttributeValue(&a, &n) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return Bytes();
    Bytes b(a.ulValueLen);
    a.pValue = b.data();
    if (p->GetAttributeValue(&a, &n) != CKR_OK)
        return Bytes();
    b.resize(a.ulValueLen);
    return b;
}

u32 ClassOf(IObject* p)
{
    // Stays CK_UNSET if the call writes nothing, and the caller's switch then falls to its
    // default.
    u32 v = CK_UNSET;
    CK_ATTRIBUTE a{CKA_CLASS, &v, 4};
    const u32 n = 1;
    p->GetAttributeValue(&a, &n);
    return v;
}

// The child's token: the state file of the other process, the same serial number.
struct CChildToken {
    explicit CChildToken(const std::string& strState)
    {
        m_token.LoadStateFromFile(strState);
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        // Both processes must show the same serial number for their changes to meet in the shared
        // table; the parent sets this same last byte after it takes a state back.
        attr.m_vecSerial.back() = 1;
        m_token.SetAttributes(attr);
        m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &m_token);
        StartLayers(&m_pcsc);
        m_pMgr = CTokenMgr::GetInstance();
        u32 bPresent = 1, ids[12], n = 12;
        m_pMgr->GetSlotList(TOKEN_SLOTS_PKCS11, &bPresent, ids, &n);
        const std::string strName = vtoken::CVtPcscDouble::MakerReaderName(0);
        u32 type = TOKEN_ID_DEVNAME;
        // A failed lookup is kept as null, which makes Open() return false and lets the destructor
        // skip the token.
        if (m_pMgr->GetToken(strName.c_str(), &type, &m_pTok) != TSR_OK)
            m_pTok = nullptr;
    }
    // Sessions close before the token is released, and the layers stop last. The reader and the
    // virtual token are members, so they still exist while this body runs.
    ~CChildToken()
    {
        if (m_pTok != nullptr) {
            m_pTok->CloseAllSessions();
            m_pMgr->ReleaseToken(m_pTok);
        }
        StopLayers();
    }
    // Stops at the first step that fails. A session whose login failed stays open until the
    // destructor closes it.
    bool Open()
    {
        return m_pTok != nullptr &&
               m_pTok->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_pSession) == CKR_OK &&
               m_pSession->Login(CKU_USER, reinterpret_cast<const u8*>(kUserPin),
                                 static_cast<u32>(std::strlen(kUserPin))) == CKR_OK;
    }
    // Declared ahead of m_pcsc, which is given its address; members are destroyed in reverse
    // order, so the reader goes first.
    vtoken::CVirtualToken m_token;
    vtoken::CVtPcscDouble m_pcsc;
    CTokenMgr* m_pMgr = nullptr;
    IToken* m_pTok = nullptr;
    ISession* m_pSession = nullptr;
};

// Rebuilds the stored objects at OpenSession and reports what they hold, then signs the
// digest it is given with the private-key object.
SKF_CHILD_SCENARIO(rebuild)
{
    if (args.empty())
        return 2;
    CChildToken env(args[0]);
    if (!env.Open())
        return 3;
    IObject* pPri = nullptr;
    // Lines are sent in list order, and the parent compares them in that order.
    for (u32 h : env.m_pTok->GetObjectList(1)) {
        IObject* p = env.m_pMgr->GetObject(h);
        if (p == nullptr)
            return 4;
        std::string strLabel;
        const Bytes label = Attr(p, CKA_LABEL);
        strLabel.assign(label.begin(), label.end());
        switch (ClassOf(p)) {
        case CKO_DATA: testsupport::ChildSend("data " + strLabel + " " + Hex(Attr(p, CKA_VALUE))); break;
        case CKO_CERTIFICATE: {
            const Bytes cn = Attr(p, CKA_SUBJECT);
            testsupport::ChildSend("cert " + strLabel + " " + std::string(cn.begin(), cn.end()) + " " +
                                   Hex(Attr(p, CKA_ISSUER)) + " " + Hex(Attr(p, CKA_SERIAL_NUMBER)));
            break;
        }
        case CKO_PUBLIC_KEY: testsupport::ChildSend("pub " + strLabel + " " + Hex(Attr(p, CKA_MODULUS))); break;
        // Sends no line; the object is kept for the signing step after the loop.
        case CKO_PRIVATE_KEY: pPri = p; break;
        default: break;
        }
    }
    // The parent reads until this word, since it isn't told how many objects to expect.
    testsupport::ChildSend("end");
    std::string strDigest;
    if (pPri == nullptr || !testsupport::ChildReadLine(&strDigest))
        return 5;
    // The digest arrives as the raw characters of one line, not as hex, so it can't contain a line
    // break.
    Bytes digest(strDigest.begin(), strDigest.end());
    IKey* pKey = nullptr;
    if (pPri->GetKey(&pKey) != CKR_OK)
        return 6;
    // 256 bytes hold a signature of the parent's 2048-bit key. nSig goes in as the room available
    // and comes back as the length used.
    Bytes sig(256);
    u32 nIn = static_cast<u32>(digest.size()), nSig = static_cast<u32>(sig.size());
    const TSRV rv = pKey->Sign(digest.data(), &nIn, sig.data(), &nSig);
    // Released before the result is looked at, so a failed signature gives the key back too.
    pKey->Release();
    if (rv != TSR_OK)
        return 7;
    sig.resize(nSig);
    testsupport::ChildSend("sig " + Hex(sig));
    return 0;
}

// Changes the token's objects (a new data object) with the change stamped in the tick it
// is given, and hands the token's state back.
u32 g_nTick = 0;
// The tick source takes no arguments, so the scenario passes its value through g_nTick.
u32 ChildTick() { return g_nTick; }

SKF_CHILD_SCENARIO(change)
{
    if (args.size() < 2)
        return 2;
    CChildToken env(args[0]);
    if (!env.Open())
        return 3;
    // Set before the object is created and added, so that the change is stamped with the parent's
    // tick.
    g_nTick = static_cast<u32>(std::stoul(args[1]));
    CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(&ChildTick);
    CK_ATTRIBUTE t[3];
    const u32 nClass = CKO_DATA;
    const u8 bToken = 1;
    const char szLabel[] = "from the other process";
    t[0] = CK_ATTRIBUTE{CKA_CLASS, const_cast<u32*>(&nClass), 4};
    t[1] = CK_ATTRIBUTE{CKA_TOKEN, const_cast<u8*>(&bToken), 1};
    t[2] = CK_ATTRIBUTE{CKA_LABEL, const_cast<char*>(szLabel), static_cast<u32>(sizeof(szLabel) - 1)};
    const u32 n = 3;
    IObject* p = nullptr;
    if (IObject::CreateIObject(env.m_pTok->GetDevice(), t, &n, &p) != CKR_OK || p->Create(t, &n) != CKR_OK)
        return 4;
    if (env.m_pTok->AddObject(p) != CKR_OK)
        return 5;
    CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(nullptr);
    // Overwrites the file the parent supplied, and does so before "changed" is sent, so the new
    // state is there when the parent reads it.
    if (env.m_token.SaveStateToFile(args[0]) != TSR_OK)
        return 6;
    testsupport::ChildSend("changed");
    return 0;
}

class TokenObjectsMultiProcess : public ObjListTest {
protected:
    // A snapshot: the child sees just what was stored before this call. The check is an EXPECT
    // because ASSERT can't be used in a function that returns a value.
    std::string StateFile()
    {
        const std::string s = m_tmp.Path() + "/token.state";
        EXPECT_EQ(m_pVt->SaveStateToFile(s), TSR_OK);
        return s;
    }
};

TEST_F(TokenObjectsMultiProcess, SecondProcessRebuildsStoredObjects)
{
    COsslRsa k(2048);
    MakePair(k, "named");
    SCertSpec spec;
    spec.strSubjectCN = "Stored Holder";
    // As DER this is 02 02 5A 5A: the top bit is clear, so no zero byte is put in front.
    spec.nSerial = 0x5A5A;
    const Der der = MakeCert(spec, k.m_pKey);
    ASSERT_NE(CreateCertObj(der, "named"), nullptr);
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "notes").S(CKA_VALUE, "stored value");
    IObject* pData = CreateObj(d);
    ASSERT_NE(pData, nullptr);
    ASSERT_EQ(m_pTok->AddObject(pData), CKR_OK);

    testsupport::Child child;
    ASSERT_TRUE(child.Start("rebuild", {StateFile()}));
    std::vector<std::string> lines;
    for (std::string s; child.ReadLine(&s, 60000) && s != "end";)
        lines.push_back(s);
    // OpenSSL's view of what was stored.
    const unsigned char* q = der.data();
    // d2i_X509 moves the pointer it is given, hence the separate q.
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    unsigned char* p = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(x), &p);
    const Bytes issuer(p, p + n);
    OPENSSL_free(p);
    // A null pointer makes OpenSSL allocate the output. Without this reset the second call would
    // write into the buffer just freed.
    p = nullptr;
    n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &p);
    const Bytes serial(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    // The order counts as well: data objects, certificate, then public key, although the pair was
    // made first. The CONTAINER value is the pair's label with a closing zero byte, 6E616D656400.
    const std::vector<std::string> expected = {
        "data notes " + Hex(Str("stored value")),
        "data CONTAINER " + Hex(Bytes{'n', 'a', 'm', 'e', 'd', 0}),
        "cert named Stored Holder " + Hex(issuer) + " " + Hex(serial),
        "pub named " + Hex(k.Modulus()),
    };
    EXPECT_EQ(lines, expected);
    const Bytes digest = Str("a digest of 32 bytes for signing");
    ASSERT_TRUE(child.Send(std::string(digest.begin(), digest.end())));
    std::string strSig;
    ASSERT_TRUE(child.ReadLine(&strSig, 60000));
    ASSERT_EQ(strSig.compare(0, 4, "sig "), 0);
    Bytes sig;
    // Starts after the four characters of "sig "; a 256-byte signature makes a line of 516
    // characters.
    for (size_t i = 4; i + 1 < strSig.size(); i += 2)
        sig.push_back(static_cast<u8>(std::stoul(strSig.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(k.Run(false, false, sig, RSA_PKCS1_PADDING), digest) << "OpenSSL verifies the stored key's signature";
    EXPECT_EQ(child.Wait(60000), 0);
}

TEST_F(TokenObjectsMultiProcess, ChangeElsewhereReloadsOnceEvenInTheSameTick)
{
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "here");
    IObject* pData = CreateObj(d);
    ASSERT_NE(pData, nullptr);
    ASSERT_EQ(m_pTok->AddObject(pData), CKR_OK);
    // Kept to show later that the old handle no longer leads to an object.
    const std::vector<u32> before = m_pTok->GetObjectList(1);
    ASSERT_EQ(before.size(), 1u);
    const std::string strState = StateFile();

    // The other process stamps its change in the very tick this token's stamp holds.
    testsupport::Child child;
    // The child's change gets a tick equal to this token's stamp, so a test for a later tick alone
    // would miss it.
    ASSERT_TRUE(child.Start("change", {strState, std::to_string(Tok()->GetObjectStamp())}));
    ASSERT_TRUE(child.Expect("changed", 60000));
    EXPECT_EQ(child.Wait(60000), 0);
    ASSERT_EQ(m_pVt->LoadStateFromFile(strState), TSR_OK);
    vtoken::SVtDeviceAttributes attr = m_pVt->GetAttributes();
    attr.m_vecSerial.back() = 1;
    m_pVt->SetAttributes(attr);

    const std::vector<IObject*> after = List(1);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(LabelOf(after[0]), "here");
    EXPECT_EQ(LabelOf(after[1]), "from the other process");
    EXPECT_EQ(m_pMgr->GetObject(before[0]), nullptr) << "reloaded";
    // A reload replaces the handles, as the check above shows, so two equal lists mean that the
    // second call didn't reload.
    const std::vector<u32> handles = m_pTok->GetObjectList(1);
    EXPECT_EQ(m_pTok->GetObjectList(1), handles) << "and not again";
}

}  // namespace
}  // namespace tokobj
