// Object management of sessions on the virtual token: the session rules for create, copy,
// get, set and destroy in every session state, searches and their paging, searches across
// destroyed objects, and the end of a session's own objects.
#include "SessionObjFixture.h"

#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"
#include "cspp11/TSSafeHelper/SessionMech.h"

namespace tokobj {
namespace {

struct SRuleCase {
    u32 nState;  // CKS_*
    bool bPrivate;
    bool bToken;
};

std::string RuleName(const ::testing::TestParamInfo<SRuleCase>& i)
{
    return "state" + std::to_string(i.param.nState) + (i.param.bPrivate ? "_private" : "_public") +
           (i.param.bToken ? "_token" : "_session");
}

bool IsRw(u32 st) { return st >= CKS_RW_PUBLIC_SESSION; }
bool IsUser(u32 st) { return st == CKS_RO_USER_FUNCTIONS || st == CKS_RW_USER_FUNCTIONS; }
u32 KindOf(u32 st)
{
    if (st == CKS_RW_SO_FUNCTIONS)
        return TOKEN_LOGIN_SO;
    return IsUser(st) ? TOKEN_LOGIN_USER : TOKEN_LOGIN_NONE;
}

// What the session rules answer for making or changing such an object.
CK_RV MakeRule(const SRuleCase& c)
{
    if (c.bToken && !IsRw(c.nState))
        return CKR_SESSION_READ_ONLY;
    if (c.bPrivate && !IsUser(c.nState))
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

class SessionRules : public SessionObjTest, public ::testing::WithParamInterface<SRuleCase> {};

TEST_P(SessionRules, CreateCopyGetSetDestroy)
{
    const SRuleCase c = GetParam();
    const CK_RV rule = MakeRule(c);
    ISession* pS = m_pSession;
    if (!IsRw(c.nState)) {
        ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pS), CKR_OK);
    }
    // The object under test, made while the user is logged in: token objects through the
    // read-write session, session objects in the session under test.
    COsslRsa kA(1024), kB(1024);
    SAttrs a = PubKey(kA, c.bToken, c.bPrivate, "objA");
    const u32 hA = Create(c.bToken ? m_pSession : pS, a);
    ASSERT_NE(Obj(hA), nullptr);
    // The user stays logged in for the user states (a new login would end the user's
    // private session objects).
    if (KindOf(c.nState) != TOKEN_LOGIN_USER)
        LoginAs(KindOf(c.nState));
    ASSERT_EQ(State(pS), c.nState);
    // A private session object ends with the user's login; its handle resolves to nothing.
    const bool bGone = c.bPrivate && !c.bToken && !IsUser(c.nState);
    EXPECT_EQ(Obj(hA) == nullptr, bGone);

    // create: a refusal writes nothing and leaves no object
    const std::vector<Bytes> before = Snapshot();
    const size_t nFound = Find(m_pSession).size();
    SAttrs b = PubKey(kB, c.bToken, c.bPrivate, "objB");
    const u32 hB = Create(pS, b, rule);
    if (rule != CKR_OK) {
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(Find(m_pSession).size(), nFound);
    } else {
        EXPECT_NE(Obj(hB), nullptr);
    }

    if (bGone) {
        if (pS != m_pSession) {
            EXPECT_EQ(m_pTok->CloseSession(pS), TSR_OK);
        }
        return;
    }

    // get
    char sz[16] = {};
    CK_ATTRIBUTE q{CKA_LABEL, sz, sizeof(sz)};
    const u32 one = 1;
    EXPECT_EQ(pS->GetAttributeValue(Obj(hA), &q, &one),
              c.bPrivate && !IsUser(c.nState) ? CKR_USER_NOT_LOGGED_IN : CKR_OK);

    // set
    SAttrs set;
    set.S(CKA_LABEL, "renamed");
    const u32 nSet = set.n();
    EXPECT_EQ(pS->SetAttributeValue(Obj(hA), set.p(), &nSet), rule);

    // copy
    SAttrs cp;
    cp.S(CKA_LABEL, "copy");
    const u32 nCp = cp.n();
    u32 hCopy = 0xFFFF;
    // A private source is out of reach without a user before any rule on the copy.
    const CK_RV copy = c.bPrivate && !IsUser(c.nState) ? CKR_USER_NOT_LOGGED_IN : rule;
    EXPECT_EQ(pS->CopyObject(Obj(hA), cp.p(), &nCp, &hCopy), copy);
    if (copy == CKR_OK) {
        EXPECT_NE(Obj(hCopy), nullptr);
    } else {
        EXPECT_EQ(hCopy, 0u);
    }
    // A private object cannot be copied into a public one without a user.
    if (c.bPrivate && !IsUser(c.nState)) {
        SAttrs pub;
        pub.B(CKA_PRIVATE, 0);
        const u32 nPub = pub.n();
        EXPECT_EQ(pS->CopyObject(Obj(hA), pub.p(), &nPub, &hCopy), CKR_USER_NOT_LOGGED_IN);
    }

    // destroy
    CK_RV destroy = CKR_OK;
    if (c.bToken && !IsRw(c.nState))
        destroy = CKR_SESSION_READ_ONLY;
    else if (c.bPrivate && !IsUser(c.nState))
        destroy = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(pS->DestroyObject(Obj(hA)), destroy);
    if (destroy == CKR_OK) {
        EXPECT_EQ(Obj(hA), nullptr) << "destroyed";
    } else {
        EXPECT_NE(Obj(hA), nullptr) << "left in place";
    }
    if (pS != m_pSession) {
        EXPECT_EQ(m_pTok->CloseSession(pS), TSR_OK);
    }
}

std::vector<SRuleCase> RuleCases()
{
    std::vector<SRuleCase> v;
    for (u32 st : {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS,
                   CKS_RW_SO_FUNCTIONS})
        for (bool bPriv : {false, true})
            for (bool bTok : {false, true})
                v.push_back({st, bPriv, bTok});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, SessionRules, ::testing::ValuesIn(RuleCases()), RuleName);

using SessionObjects = SessionObjTest;

// A token private key goes only in a read-write user session; its key file is wiped.
TEST_F(SessionObjects, TokenPrivateKeyIsDestroyedOnlyByTheUser)
{
    COsslRsa k(1024);
    SAttrs pri = PriTemplate(k.m_pKey, 128, true, "signer");
    const u32 h = Create(m_pSession, pri);
    ASSERT_NE(Obj(h), nullptr);
    const u16 fid = FidOf(Obj(h));
    ASSERT_EQ(fid, 0xEF12);
    const Bytes keyFile = File(fid);
    for (u32 kind : {TOKEN_LOGIN_NONE, TOKEN_LOGIN_SO}) {
        LoginAs(kind);
        EXPECT_EQ(m_pSession->DestroyObject(Obj(h)), CKR_USER_NOT_LOGGED_IN) << kind;
        EXPECT_NE(Obj(h), nullptr);
        EXPECT_EQ(File(fid), keyFile);
    }
    LoginAs(TOKEN_LOGIN_USER);
    EXPECT_EQ(m_pSession->DestroyObject(Obj(h)), CKR_OK);
    EXPECT_EQ(Obj(h), nullptr);
    EXPECT_EQ(File(fid), Bytes(keyFile.size(), 0)) << "the key is gone from the token";
    EXPECT_EQ(Record(0).Files(1), 0);
    EXPECT_EQ(m_pSession->DestroyObject(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SessionObjects, SearchOrderPagingAndPrivateObjects)
{
    COsslRsa k1(1024), k2(1024), k3(1024);
    SAttrs a = PubKey(k1, false, false, "a"), b = PubKey(k2, false, true, "b"), t = PubKey(k3, true, false, "t");
    const u32 hT = Create(m_pSession, t);
    const u32 hA = Create(m_pSession, a);
    const u32 hB = Create(m_pSession, b);

    u32 buf[4] = {};
    u32 nMax = 2, nGot = 0xFFFF;
    EXPECT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(nGot, 0u);
    const u32 zero = 0;
    ASSERT_EQ(m_pSession->FindObjectsInit(nullptr, &zero), CKR_OK);
    EXPECT_EQ(m_pSession->FindObjectsInit(nullptr, &zero), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(m_pSession->FindObjects(buf, &zero, &nGot), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->FindObjects(nullptr, &nMax, &nGot), CKR_ARGUMENTS_BAD);
    // Session objects first, in their order, then the token's.
    ASSERT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    ASSERT_EQ(nGot, 2u);
    EXPECT_EQ(buf[0], hA);
    EXPECT_EQ(buf[1], hB);
    ASSERT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    ASSERT_EQ(nGot, 1u);
    EXPECT_EQ(buf[0], hT);
    EXPECT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(nGot, 0u);
    EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_OK);
    EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_OPERATION_NOT_INITIALIZED);

    // A template selects; without a user the private object is left out.
    SAttrs byLabel;
    byLabel.S(CKA_LABEL, "b");
    EXPECT_EQ(Find(m_pSession, &byLabel), (std::vector<u32>{hB}));
    LoginAs(TOKEN_LOGIN_NONE);
    EXPECT_EQ(Find(m_pSession, &byLabel), (std::vector<u32>{}));
    EXPECT_EQ(Find(m_pSession), (std::vector<u32>{hA, hT}));
    // Another session sees the token's objects, not this session's.
    ISession* pOther = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pOther), CKR_OK);
    EXPECT_EQ(Find(pOther), (std::vector<u32>{hT}));
    char sz[8];
    CK_ATTRIBUTE q{CKA_LABEL, sz, sizeof(sz)};
    const u32 one = 1;
    EXPECT_EQ(pOther->GetAttributeValue(Obj(hA), &q, &one), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(pOther->DestroyObject(Obj(hA)), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_pTok->CloseSession(pOther), TSR_OK);
}

// Objects destroyed while a search holds them are passed over, never reached (ASan).
TEST_F(SessionObjects, SearchAcrossDestroyedObjects)
{
    COsslRsa k1(1024), k2(1024), k3(1024);
    SAttrs a = PubKey(k1, false, false, "a"), b = PubKey(k2, false, false, "b"), t = PubKey(k3, true, false, "t");
    const u32 hA = Create(m_pSession, a);
    const u32 hB = Create(m_pSession, b);
    const u32 hT = Create(m_pSession, t);
    ISession* pOther = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRW, nullptr, nullptr, &pOther), CKR_OK);
    const u32 zero = 0;
    ASSERT_EQ(m_pSession->FindObjectsInit(nullptr, &zero), CKR_OK);
    ASSERT_EQ(pOther->FindObjectsInit(nullptr, &zero), CKR_OK);
    EXPECT_EQ(m_pSession->DestroyObject(Obj(hB)), CKR_OK);
    EXPECT_EQ(m_pSession->DestroyObject(Obj(hT)), CKR_OK);
    u32 buf[8] = {};
    u32 nMax = 8, nGot = 0;
    ASSERT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(std::vector<u32>(buf, buf + nGot), (std::vector<u32>{hA}));
    ASSERT_EQ(pOther->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(nGot, 0u) << "the other session's search held only the destroyed token object";
    EXPECT_EQ(m_pTok->CloseSession(pOther), TSR_OK);
}

// A closed session's objects end with it; its search and handles resolve to nothing.
TEST_F(SessionObjects, ClosingASessionEndsItsObjects)
{
    ISession* pS = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pS), CKR_OK);
    COsslRsa k(1024);
    SAttrs a = PubKey(k, false, true, "mine");
    const u32 h = Create(pS, a);
    ASSERT_NE(Obj(h), nullptr);
    const u32 zero = 0;
    ASSERT_EQ(pS->FindObjectsInit(nullptr, &zero), CKR_OK);
    EXPECT_EQ(m_pTok->CloseSession(pS), TSR_OK);
    EXPECT_EQ(Obj(h), nullptr);
    EXPECT_EQ(Find(m_pSession), (std::vector<u32>{}));
}

// A search holding token objects across a reload and a clear of the token's objects: the
// ended objects are passed over, never reached (ASan).
TEST_F(SessionObjects, SearchAcrossReloadAndClear)
{
    COsslRsa k1(1024), k2(1024);
    SAttrs t = PubKey(k1, true, false, "kept"), a = PubKey(k2, false, false, "mine");
    const u32 hT = Create(m_pSession, t);
    const u32 hA = Create(m_pSession, a);
    const u32 zero = 0;
    ASSERT_EQ(m_pSession->FindObjectsInit(nullptr, &zero), CKR_OK);
    // Another process's change: the next look at the token's objects loads them again.
    CToken* pTok = static_cast<CToken*>(m_pTok);
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetValue(pTok->GetSerial(), pTok->GetObjectStamp() + 1);
    ISession* pOther = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pOther), CKR_OK);
    const std::vector<u32> reloaded = Find(pOther);
    EXPECT_EQ(Obj(hT), nullptr) << "the reload ended the old object";
    u32 hLoaded = 0;
    for (u32 h : reloaded)
        if (Label(pOther, h) == "kept" && ObjClass(h) == CKO_PUBLIC_KEY)
            hLoaded = h;
    EXPECT_NE(hLoaded, 0u) << "the key is loaded from the token again";
    u32 buf[8] = {};
    u32 nMax = 8, nGot = 0;
    ASSERT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(std::vector<u32>(buf, buf + nGot), (std::vector<u32>{hA}));
    EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_OK);

    ASSERT_EQ(pOther->FindObjectsInit(nullptr, &zero), CKR_OK);
    m_pTok->ClearObjects();
    EXPECT_EQ(Obj(hLoaded), nullptr);
    ASSERT_EQ(pOther->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(nGot, 0u);
    EXPECT_EQ(m_pTok->CloseSession(pOther), TSR_OK);
    EXPECT_EQ(Find(m_pSession), (std::vector<u32>{hA}));
}

// Token secret keys have no file: any read-write session ends them, a read-only one cannot.
TEST_F(SessionObjects, TokenSecretKeyDestroyedInAnyReadWriteSession)
{
    SAttrs s;
    s.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, 0x10u).B(CKA_TOKEN, 1).Add(CKA_VALUE, RandomBytes(32));
    const u32 h = Create(m_pSession, s);
    ASSERT_NE(Obj(h), nullptr);
    ISession* pRO = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pRO), CKR_OK);
    EXPECT_EQ(pRO->DestroyObject(Obj(h)), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m_pTok->CloseSession(pRO), TSR_OK);
    LoginAs(TOKEN_LOGIN_NONE);
    EXPECT_EQ(m_pSession->DestroyObject(Obj(h)), CKR_OK);
    EXPECT_EQ(Obj(h), nullptr);
}

// A copy goes where its CKA_TOKEN puts it: a session key copied to the token is written and
// seen by other sessions; a token key copied into the session is not.
TEST_F(SessionObjects, CopiesGoWhereTheirTokenFlagSays)
{
    COsslRsa k1(1024), k2(1024);
    SAttrs s = PubKey(k1, false, false, "to-token"), t = PubKey(k2, true, false, "to-session");
    const u32 hS = Create(m_pSession, s);
    const u32 hT = Create(m_pSession, t);
    SAttrs toToken, toSession;
    toToken.B(CKA_TOKEN, 1);
    toSession.B(CKA_TOKEN, 0);
    const u32 one = 1;
    u32 hTokenCopy = 0, hSessionCopy = 0;
    ASSERT_EQ(m_pSession->CopyObject(Obj(hS), toToken.p(), &one, &hTokenCopy), CKR_OK);
    ASSERT_EQ(m_pSession->CopyObject(Obj(hT), toSession.p(), &one, &hSessionCopy), CKR_OK);
    ISession* pOther = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pOther), CKR_OK);
    EXPECT_EQ(Find(pOther), (std::vector<u32>{hT, hTokenCopy}));
    EXPECT_EQ(m_pTok->CloseSession(pOther), TSR_OK);
    EXPECT_EQ(Find(m_pSession), (std::vector<u32>{hS, hSessionCopy, hT, hTokenCopy}));
    EXPECT_EQ(Record(1).Files(1), 0x01) << "the copy's key is on the token, in its own container";
}

// A token copy of a token key shares its source's key file and record bits: destroying the
// copy leaves the source's key on the token; the storage goes with the last object.
TEST_F(SessionObjects, DestroyingATokenCopyKeepsTheSourcesKey)
{
    COsslRsa k(1024);
    SAttrs pub = PubTemplate(k.m_pKey, 128, true, "shared"), pri = PriTemplate(k.m_pKey, 128, true, "shared");
    const u32 hPub = Create(m_pSession, pub), hPri = Create(m_pSession, pri);
    ASSERT_EQ(FidOf(Obj(hPri)), 0xEF12);
    const Bytes keyFile = File(0xEF12);
    SAttrs lab;
    lab.S(CKA_LABEL, "copy");
    const u32 one = 1;
    u32 hPubCopy = 0, hPriCopy = 0;
    ASSERT_EQ(m_pSession->CopyObject(Obj(hPub), lab.p(), &one, &hPubCopy), CKR_OK);
    ASSERT_EQ(m_pSession->CopyObject(Obj(hPri), lab.p(), &one, &hPriCopy), CKR_OK);
    EXPECT_EQ(FidOf(Obj(hPriCopy)), 0xEF12) << "the copy names the source's file";
    ASSERT_EQ(m_pSession->DestroyObject(Obj(hPriCopy)), CKR_OK);
    ASSERT_EQ(m_pSession->DestroyObject(Obj(hPubCopy)), CKR_OK);
    EXPECT_EQ(Obj(hPriCopy), nullptr);
    EXPECT_EQ(File(0xEF12), keyFile) << "the source's key is still on the token";
    EXPECT_EQ(Record(0).Files(1), 0x11);

    // The source still signs, and OpenSSL verifies the signature.
    const CK_MECHANISM m{0x1u, nullptr, 0};
    const Bytes data = RandomBytes(20);
    Bytes sig(128);
    u32 nSig = 128;
    ASSERT_EQ(m_pSession->SignInit(&m, Obj(hPri)), CKR_OK);
    ASSERT_EQ(m_pSession->Sign(data.data(), 20, sig.data(), &nSig), CKR_OK);
    EXPECT_EQ(k.Run(false, false, sig, RSA_PKCS1_PADDING), data);
    // A reload still finds both keys.
    m_pTok->ClearObjects();
    ASSERT_EQ(static_cast<CToken*>(m_pTok)->LoadObjects(), TSR_OK);
    SAttrs byLabel;
    byLabel.S(CKA_LABEL, "shared");
    const std::vector<u32> found = Find(m_pSession, &byLabel);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(ObjClass(found[0]), CKO_PUBLIC_KEY);
    EXPECT_EQ(ObjClass(found[1]), CKO_PRIVATE_KEY);

    // The last object goes with the storage.
    for (u32 h : found)
        ASSERT_EQ(m_pSession->DestroyObject(Obj(h)), CKR_OK);
    EXPECT_EQ(File(0xEF12), Bytes(keyFile.size(), 0));
    EXPECT_TRUE(Record(0).AllZero());
}

TEST_F(SessionObjects, RemovedSessionAndBadArguments)
{
    COsslRsa k(1024);
    SAttrs a = PubKey(k, false, false, "x");
    const u32 h = Create(m_pSession, a);
    const u32 n = a.n();
    EXPECT_EQ(m_pSession->CreateObject(a.p(), &n, nullptr), CKR_ARGUMENTS_BAD);
    u32 hOut = 0xFFFF;
    EXPECT_EQ(m_pSession->CreateObject(nullptr, &n, &hOut), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(hOut, 0u);
    EXPECT_EQ(m_pSession->CopyObject(nullptr, a.p(), &n, &hOut), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GetAttributeValue(nullptr, a.p(), &n), CKR_ARGUMENTS_BAD);
    m_pSession->SetRemoved();
    EXPECT_EQ(m_pSession->CreateObject(a.p(), &n, &hOut), CKR_DEVICE_REMOVED);
    SAttrs cp;
    cp.S(CKA_LABEL, "c");
    const u32 nCp = cp.n();
    EXPECT_EQ(m_pSession->CopyObject(Obj(h), cp.p(), &nCp, &hOut), CKR_DEVICE_REMOVED);
    const u32 zero = 0;
    EXPECT_EQ(m_pSession->FindObjectsInit(nullptr, &zero), CKR_DEVICE_ERROR);
    u32 buf[2];
    u32 nMax = 2, nGot = 0;
    EXPECT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_DEVICE_ERROR);
    EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_DEVICE_ERROR);
}

// A template entry with a length but no value pointer claims bytes that are not there:
// every road that reads a caller's template answers CKR_ATTRIBUTE_VALUE_INVALID and reads
// nothing.
TEST_F(SessionObjects, TemplateEntryWithLengthButNoValue)
{
    COsslRsa k(1024);
    SAttrs pubT = PubKey(k, false, false, "holder");
    pubT.S(CKA_ID, "12345").S(CKA_SUBJECT, "CN=x");
    const u32 hPub = Create(m_pSession, pubT);
    SAttrs pri = PriTemplate(k.m_pKey, 128, false, "holder");
    pri.S(CKA_ID, "12345");
    const u32 hPri = Create(m_pSession, pri);
    SAttrs sec;
    sec.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Add(CKA_VALUE, RandomBytes(24));
    sec.S(CKA_ID, "12345");
    const u32 hSec = Create(m_pSession, sec);
    SAttrs dat;
    dat.U32(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes{1, 2, 3, 4, 5}).S(CKA_APPLICATION, "app");
    const u32 hDat = Create(m_pSession, dat);
    const std::vector<u32> held{hPub, hPri, hSec, hDat};
    for (u32 h : held)
        ASSERT_NE(Obj(h), nullptr);

    const u32 kOne = 1, kTwo = 2;
    for (u32 type : {CKA_ID, CKA_SUBJECT, CKA_LABEL, CKA_VALUE, CKA_APPLICATION, CKA_MODULUS, CKA_CLASS, CKA_KEY_TYPE,
                     CKA_START_DATE, CKA_PUBLIC_EXPONENT, CKA_OBJECT_ID, CKA_TOKEN}) {
        SCOPED_TRACE(type);
        // A valueless entry of length 0 is no fault; the second entry is.
        CK_ATTRIBUTE t[] = {{CKA_PRIVATE, nullptr, 0}, {type, nullptr, 5}};
        EXPECT_EQ(m_pSession->FindObjectsInit(t, &kTwo), CKR_ATTRIBUTE_VALUE_INVALID);
        for (u32 h : held) {
            EXPECT_FALSE(Obj(h)->IsMatch(t, &kTwo));
            EXPECT_EQ(m_pSession->SetAttributeValue(Obj(h), t + 1, &kOne), CKR_ATTRIBUTE_VALUE_INVALID);
            EXPECT_EQ(Obj(h)->SetAttributeValue(t + 1, &kOne), CKR_ATTRIBUTE_VALUE_INVALID);
            u32 hCopy = 0xFFFF;
            EXPECT_EQ(m_pSession->CopyObject(Obj(h), t, &kTwo, &hCopy), CKR_ATTRIBUTE_VALUE_INVALID);
            EXPECT_EQ(hCopy, 0u);
        }
        // create: the class is given, the faulty entry comes after it
        SAttrs c;
        c.U32(CKA_CLASS, CKO_DATA);
        c.v.push_back(CK_ATTRIBUTE{type, nullptr, 5});
        const u32 nC = c.n();
        u32 hNew = 0xFFFF;
        EXPECT_EQ(m_pSession->CreateObject(c.p(), &nC, &hNew), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(hNew, 0u);
        const CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
        u32 nT = 1;
        EXPECT_EQ(m_pSession->GenerateKey(&gen, t + 1, &nT, &hNew), CKR_ATTRIBUTE_VALUE_INVALID);
        const CK_MECHANISM pair{0, nullptr, 0};
        SAttrs ok;
        ok.U32(CKA_CLASS, CKO_PUBLIC_KEY);
        const u32 nOk = ok.n();
        u32 hA = 0, hB = 0;
        EXPECT_EQ(m_pSession->GenerateKeyPair(&pair, t, &kTwo, ok.p(), &nOk, &hA, &hB), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(m_pSession->GenerateKeyPair(&pair, ok.p(), &nOk, t, &kTwo, &hA, &hB), CKR_ATTRIBUTE_VALUE_INVALID);
        const CK_MECHANISM derive{0x371u, nullptr, 0};
        nT = 2;
        EXPECT_EQ(m_pSession->DeriveKey(&derive, Obj(hSec), t, &nT, &hNew), CKR_ATTRIBUTE_VALUE_INVALID);
        const CK_MECHANISM unwrap{0x1u, nullptr, 0};
        const Bytes wrapped(128, 1);
        const u32 nWrapped = 128;
        EXPECT_EQ(m_pSession->UnwrapKey(&unwrap, Obj(hPri), wrapped.data(), &nWrapped, t, &kTwo, &hNew),
                  CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

}  // namespace
}  // namespace tokobj
