// The token's object list on the virtual token: loading from data records and container
// records the test writes or makes through the objects, the load order, file ids and
// labels, hostile records, handles that outlive their objects, the change stamp and a
// second token.
#include "ObjListFixture.h"

namespace tokobj {
namespace {

class TokenObjects : public ObjListTest {};

Bytes RawRecord(const std::string& strName, u8 status, u8 type, u8 files0, u8 files1 = 0)
{
    Bytes r(265, 0);
    std::memcpy(r.data(), strName.data(), std::min<size_t>(strName.size(), 64));
    r[64] = status;
    r[65] = type;
    r[70] = files0;
    r[71] = files1;
    return r;
}

TEST_F(TokenObjects, DataObjectsLoadBySlot)
{
    Bytes b0, b2;
    Tlv(&b0, 1, Str("first"));
    Tlv(&b0, 2, Str("app"));
    Tlv(&b0, 5, Bytes{1});
    Tlv(&b0, 3, Bytes{0x06, 0x01, 0x2A});
    Tlv(&b0, 4, Str("value-0"));
    // The loader reads the fields in any order.
    Tlv(&b2, 4, Str("value-2"));
    Tlv(&b2, 9, Str("unknown tag"));
    Tlv(&b2, 1, Str("third"));
    PutDataRecord(0, DataRecord(b0));
    PutDataRecord(2, DataRecord(b2));
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    std::vector<IObject*> v = List();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(Describe(v), (std::vector<std::string>{"0:first:EF61", "0:third:EF63"}));
    EXPECT_EQ(BytesOf(v[0], CKA_VALUE), Str("value-0"));
    EXPECT_EQ(BytesOf(v[0], CKA_APPLICATION), Str("app"));
    EXPECT_EQ(BytesOf(v[0], CKA_OBJECT_ID), (Bytes{0x06, 0x01, 0x2A}));
    EXPECT_EQ(BytesOf(v[0], CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(BytesOf(v[1], CKA_PRIVATE), Bytes{0});
    EXPECT_EQ(BytesOf(v[1], CKA_VALUE), Str("value-2"));
    EXPECT_EQ(BytesOf(v[0], CKA_TOKEN), Bytes{1});
}

TEST_F(TokenObjects, ContainerObjectsInRecordOrder)
{
    COsslRsa k(1024);
    MakePair(k, "abc");
    SCertSpec spec;
    ASSERT_NE(CreateCertObj(MakeCert(spec, k.m_pKey), "abc"), nullptr);
    spec.nSerial = 7;
    spec.strSubjectCN = "Root";
    spec.bCa = true;
    ASSERT_NE(CreateCertObj(MakeCert(spec), "abcCert0"), nullptr);
    SRecord r = Record(0);
    EXPECT_EQ(r.Status(), 2);
    EXPECT_EQ(r.Type(), 1);
    EXPECT_EQ(r.Files(0), 0x11);
    EXPECT_EQ(r.Cert(0), 1);
    EXPECT_EQ(r.b[74], 1);

    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    std::vector<IObject*> v = List();
    EXPECT_EQ(Describe(v), (std::vector<std::string>{"0:CONTAINER:0001", "1:abcCert0:EF41", "1:abc:EF31", "2:abc:EF21",
                                                     "3:abc:EF11"}));
    ASSERT_FALSE(v.empty());
    // The container's name object: its name with the terminator, public, no application.
    EXPECT_EQ(BytesOf(v[0], CKA_VALUE), (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(BytesOf(v[0], CKA_PRIVATE), Bytes{0});
    EXPECT_EQ(BytesOf(v[0], CKA_APPLICATION), Bytes());
    EXPECT_EQ(BytesOf(v[0], CKA_OBJECT_ID), Bytes());
    EXPECT_EQ(BytesOf(v[4], CKA_PRIVATE), Bytes{1});

    // Status 1: the exchange certificate is not loaded although its flag is set.
    Bytes rec = r.b;
    rec[64] = 1;
    PutRecord(0, rec);
    // An SM2 container after it: its name object only, its keys refused by their class.
    PutRecord(1, RawRecord("sm2", 1, 2, 0x11, 0x11));
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK) << "refused objects do not decide the result";
    EXPECT_EQ(Describe(List()), (std::vector<std::string>{"0:CONTAINER:0001", "1:abcCert0:EF41", "2:abc:EF21",
                                                          "3:abc:EF11", "0:CONTAINER:0002"}));
}

TEST_F(TokenObjects, HostileRecordsDropOnlyTheirObject)
{
    Bytes good;
    Tlv(&good, 1, Str("good"));
    Tlv(&good, 4, Str("v"));
    const std::vector<Bytes> bad = {
        DataRecord(Bytes{1, 0, 9, 'x'}),     // a value longer than the record
        DataRecord(Bytes{4, 0}),             // a cut field header
        DataRecord(Bytes{5, 0, 0}),          // a private field without its byte
        Bytes{1, 0x10, 0x00, 1, 0, 1, 'x'},  // a header claiming more than the file
        DataRecord(Bytes{1, 0xFF, 0xFF}),    // a value far beyond everything
    };
    for (size_t k = 0; k < bad.size(); ++k)
        PutDataRecord(static_cast<u32>(k), bad[k]);
    Bytes big;
    Tlv(&big, 1, Bytes(300, 'L'));  // a label longer than the label field is cut to it
    PutDataRecord(6, DataRecord(big));
    PutDataRecord(8, DataRecord(good));
    Write(FID_DATA_INFO, 9, Bytes{1});  // a used slot without a file
    // A used record whose name fills its field and whose key files hold nothing.
    Bytes rec = RawRecord(std::string(64, 'N'), 1, 1, 0x11);
    rec[66] = 0xA2;
    PutRecord(3, rec);
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    std::vector<IObject*> v = List();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(LabelOf(v[0]), std::string(260, 'L'));
    EXPECT_EQ(LabelOf(v[1]), "good");
    EXPECT_EQ(LabelOf(v[2]), "CONTAINER");
    Bytes name(64, 'N');
    name.push_back(0);
    EXPECT_EQ(BytesOf(v[2], CKA_VALUE), name);
}

TEST_F(TokenObjects, UnreadableContainerFileFailsTheLoad)
{
    m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xB0, FID_CONTAINERINFO, 0x6581));
    EXPECT_NE(Tok()->LoadObjects(), TSR_OK);
    m_pVt->ClearFaults();
    m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xB0, FID_DATA_INFO, 0x6581));
    EXPECT_NE(Tok()->LoadObjects(), TSR_OK);
    m_pVt->ClearFaults();
    EXPECT_EQ(Tok()->LoadObjects(), TSR_OK);
}

TEST_F(TokenObjects, HandlesOfEndedObjectsResolveToNothing)
{
    COsslRsa k(1024);
    MakePair(k, "ctr");
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "data").S(CKA_VALUE, "123");
    IObject* pData = CreateObj(d);
    ASSERT_NE(pData, nullptr);
    ASSERT_EQ(m_pTok->AddObject(pData), CKR_OK);
    SAttrs sk;
    sk.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_DES3).B(CKA_TOKEN, 1).Add(CKA_VALUE, RandomBytes(24));
    IObject* pSecret = CreateObj(sk);
    ASSERT_NE(pSecret, nullptr);
    ASSERT_EQ(m_pTok->AddObject(pSecret), CKR_OK);
    const u32 hSecret = pSecret->GetHandle();
    std::vector<u32> before = m_pTok->GetObjectList(0);
    ASSERT_EQ(before.size(), 4u);

    // A reload: the stored objects are read again with new handles, the secret key stays.
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    for (u32 h : before) {
        if (h != hSecret) {
            EXPECT_EQ(m_pMgr->GetObject(h), nullptr);
        }
    }
    std::vector<u32> after = m_pTok->GetObjectList(0);
    ASSERT_EQ(after.size(), 5u);  // data, the container's name object, two keys, the secret key
    EXPECT_EQ(after.back(), hSecret);
    EXPECT_EQ(m_pMgr->GetObject(hSecret), pSecret);

    // DestroyObject: the data object's file and slot go, its handle with it.
    IObject* pLoaded = m_pMgr->GetObject(after[0]);
    ASSERT_EQ(LabelOf(pLoaded), "data");
    m_pTok->DestroyObject(pLoaded);
    EXPECT_EQ(m_pMgr->GetObject(after[0]), nullptr);
    EXPECT_EQ(File(FID_DATA_INFO)[0], 0);
    Bytes f;
    EXPECT_FALSE(File(0xEF61, &f));

    // ClearObjects: every handle resolves to nothing, the token keeps its files.
    std::vector<u32> rest = m_pTok->GetObjectList(0);
    m_pTok->ClearObjects();
    for (u32 h : rest)
        EXPECT_EQ(m_pMgr->GetObject(h), nullptr);
    EXPECT_TRUE(m_pTok->GetObjectList(0).empty());
    EXPECT_EQ(Record(0).Files(0), 0x11);
}

TEST_F(TokenObjects, DestroyingTheContainerObjectReloads)
{
    COsslRsa k(1024);
    MakePair(k, "gone");
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    std::vector<IObject*> v = List();
    ASSERT_EQ(Describe(v), (std::vector<std::string>{"0:CONTAINER:0001", "2:gone:EF21", "3:gone:EF11"}));
    const std::vector<u32> handles = m_pTok->GetObjectList(0);
    m_pTok->DestroyObject(v[0]);
    EXPECT_TRUE(Record(0).AllZero()) << "the container is deleted";
    EXPECT_TRUE(m_pTok->GetObjectList(0).empty());
    for (u32 h : handles)
        EXPECT_EQ(m_pMgr->GetObject(h), nullptr);

    // An object that is not in the list: nothing happens, nothing is stamped.
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).S(CKA_LABEL, "session");
    IObject* pSession = CreateObj(d);
    ASSERT_NE(pSession, nullptr);
    const u32 nStamp = Tok()->GetObjectStamp();
    m_pTok->DestroyObject(pSession);
    EXPECT_EQ(Tok()->GetObjectStamp(), nStamp);
    EXPECT_EQ(m_pMgr->GetObject(pSession->GetHandle()), pSession);
    delete pSession;
}

u32 g_nFixedTick = 0;
u32 FixedTick() { return g_nFixedTick; }

TEST_F(TokenObjects, AnotherChangeInTheSameTickStillReloads)
{
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    ASSERT_TRUE(pTable->IsMapped());
    const std::string strSerial = Serial(*m_pVt);
    u32 v = 0;
    ASSERT_TRUE(pTable->GetValue(strSerial, &v));
    EXPECT_EQ(v, Tok()->GetObjectStamp());
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "d");
    IObject* p = CreateObj(d);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    const u32 h = p->GetHandle();
    // The writer does not reload its own change.
    EXPECT_EQ(m_pTok->GetObjectList(1), (std::vector<u32>{h}));

    // Another process stamps within the tick this token's stamp holds.
    ASSERT_TRUE(pTable->GetValue(strSerial, &g_nFixedTick));
    CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(&FixedTick);
    pTable->StampChange(strSerial, 0);
    CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(nullptr);
    const std::vector<u32> first = m_pTok->GetObjectList(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0], h) << "reloaded";
    EXPECT_EQ(m_pMgr->GetObject(h), nullptr);
    EXPECT_EQ(m_pTok->GetObjectList(1), first) << "and not again";
}

// Another process's change, stamped while this process did not look, followed by a change
// of this process's own: the own stamp must not hide the other change.
TEST_F(TokenObjects, OwnChangeAfterAnotherProcesssChangeStillReloads)
{
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    ASSERT_TRUE(pTable->IsMapped());
    const std::string strSerial = Serial(*m_pVt);
    // The other process stores a data object (this process's list does not hold it) and
    // stamps the table.
    SAttrs other;
    other.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "other");
    delete CreateObj(other);
    pTable->StampChange(strSerial, 0);
    SAttrs mine;
    mine.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "mine");
    IObject* p = CreateObj(mine);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    std::vector<std::string> labels;
    for (IObject* q : List(1))
        labels.push_back(LabelOf(q));
    EXPECT_EQ(labels, (std::vector<std::string>{"other", "mine"}));
    u32 v = 0;
    ASSERT_TRUE(pTable->GetValue(strSerial, &v));
    EXPECT_EQ(Tok()->GetObjectStamp(), v) << "current after the reload";
}

// A reload that a refused read breaks off keeps the old list and the old stamp, and is
// tried again at the next look.
TEST_F(TokenObjects, FailedReloadKeepsTheListAndRetries)
{
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    ASSERT_TRUE(pTable->IsMapped());
    const std::string strSerial = Serial(*m_pVt);
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "kept");
    IObject* p = CreateObj(d);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    const std::vector<u32> before = m_pTok->GetObjectList(1);
    ASSERT_EQ(before.size(), 1u);
    const u32 nStamp = Tok()->GetObjectStamp();
    pTable->StampChange(strSerial, 0);
    for (u16 fid : {FID_DATA_INFO, FID_CONTAINERINFO}) {
        SCOPED_TRACE(fid);
        m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xB0, fid, 0x6581));
        EXPECT_EQ(m_pTok->GetObjectList(1), before) << "the old list stays";
        EXPECT_EQ(Tok()->GetObjectStamp(), nStamp) << "and the old stamp";
        EXPECT_NE(m_pMgr->GetObject(before[0]), nullptr);
        m_pVt->ClearFaults();
    }
    const std::vector<u32> after = m_pTok->GetObjectList(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]) << "reloaded at the next look";
    EXPECT_EQ(LabelOf(m_pMgr->GetObject(after[0])), "kept");
}

TEST_F(TokenObjects, SecondTokenLoadsItsOwnObjects)
{
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "first token");
    IObject* p = CreateObj(d);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(1));
    ASSERT_EQ(Slots(), (std::vector<u32>{1, 2}));
    IToken* pTok2 = Token(2);
    ASSERT_NE(pTok2, nullptr);
    ISession* pSession2 = nullptr;
    ASSERT_EQ(pTok2->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pSession2), CKR_OK);
    EXPECT_TRUE(pTok2->GetObjectList(1).empty());
    EXPECT_EQ(m_pTok->GetObjectList(1).size(), 1u);
    // The first token's stamp leaves the second token's list alone.
    ASSERT_EQ(Tok()->LoadObjects(), TSR_OK);
    EXPECT_TRUE(pTok2->GetObjectList(1).empty());
    pTok2->CloseAllSessions();
    m_pMgr->ReleaseToken(pTok2);
}

TEST_F(TokenObjects, InitTokenClearsObjectsLoginAndCachedPin)
{
    SAttrs d;
    d.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, 1).S(CKA_LABEL, "before");
    IObject* p = CreateObj(d);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    const u32 h = p->GetHandle();
    ASSERT_EQ(Tok()->IsUserPinCached(), 1u);
    ASSERT_EQ(State(m_pSession), CKS_RW_USER_FUNCTIONS);
    // The application goes with its first step, whatever the later steps answer.
    const u32 nLen = Len(kAdminPin);
    m_pTok->InitToken(kAdminPin, &nLen, "fresh");
    EXPECT_TRUE(m_pTok->GetObjectList(0).empty());
    EXPECT_EQ(m_pMgr->GetObject(h), nullptr);
    EXPECT_EQ(State(m_pSession), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Tok()->IsUserPinCached(), 0u);
    u32 nPin = 99;
    EXPECT_EQ(Tok()->_GetPIN(nullptr, &nPin), TSR_OK);
    EXPECT_EQ(nPin, 0u);
}

}  // namespace
}  // namespace tokobj
