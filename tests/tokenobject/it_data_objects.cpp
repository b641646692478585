// Data objects on the virtual token: the ten slots, the record bytes as the card holds them
// (decoded by the test), release with and without a value, a failed record write, the
// container-name objects and the attribute rules.
#include "ObjListFixture.h"

namespace tokobj {
namespace {

class DataObjects : public ObjListTest {
protected:
    SAttrs Data(const std::string& strLabel, bool bToken = true)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_DATA).B(CKA_TOKEN, bToken ? 1 : 0).S(CKA_LABEL, strLabel);
        return a;
    }
    Bytes Map() const
    {
        Bytes m = File(FID_DATA_INFO);
        m.resize(10);
        return m;
    }
};

TEST_F(DataObjects, TenSlotsThenFullAndSlotReuse)
{
    std::vector<IObject*> v;
    for (int k = 0; k < 10; ++k) {
        SAttrs a = Data("d" + std::to_string(k));
        a.S(CKA_VALUE, "value");
        IObject* p = CreateObj(a);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(FidOf(p), 0xEF61 + k);
        ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
        v.push_back(p);
    }
    EXPECT_EQ(Map(), Bytes(10, 1));
    const std::vector<Bytes> before = {File(FID_DATA_INFO)};
    SAttrs a = Data("eleventh");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(CreateObj(a, &rv), nullptr);
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    EXPECT_EQ(File(FID_DATA_INFO), before[0]);

    m_pTok->DestroyObject(v[3]);
    Bytes f;
    EXPECT_FALSE(File(0xEF64, &f));
    EXPECT_EQ(Map()[3], 0);
    SAttrs again = Data("again");
    IObject* p = CreateObj(again);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(FidOf(p), 0xEF64) << "the freed slot is taken again";
    ASSERT_EQ(m_pTok->AddObject(p), CKR_OK);
    EXPECT_EQ(Map(), Bytes(10, 1));
}

TEST_F(DataObjects, RecordBytesAsTheCardHoldsThem)
{
    SAttrs a = Data("label");
    a.S(CKA_APPLICATION, "an app").Add(CKA_OBJECT_ID, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}).S(CKA_VALUE, "the value");
    a.B(CKA_PRIVATE, 1);
    IObject* p = CreateObj(a);
    ASSERT_NE(p, nullptr);
    Bytes file = File(0xEF61);
    const size_t nTotal = 19 + 5 + 6 + 5 + 9;
    ASSERT_EQ(file.size(), nTotal + 16) << "created 16 bytes larger than the record";
    EXPECT_EQ(file[0], 0x01);
    EXPECT_EQ(static_cast<size_t>(file[1]) << 8 | file[2], nTotal - 3);
    auto fields = Fields(Bytes(file.begin() + 3, file.begin() + static_cast<long>(nTotal)));
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], std::make_pair(u8{1}, Str("label")));
    EXPECT_EQ(fields[1], std::make_pair(u8{2}, Str("an app")));
    EXPECT_EQ(fields[2], std::make_pair(u8{5}, Bytes{1}));
    EXPECT_EQ(fields[3], std::make_pair(u8{3}, (Bytes{0x06, 0x03, 0x2A, 0x03, 0x04})));
    EXPECT_EQ(fields[4], std::make_pair(u8{4}, Str("the value")));
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(nTotal), file.end()), Bytes(16, 0));
    EXPECT_EQ(FidOf(p), 0xEF61);
    // A change lives in the object, not in the record.
    SAttrs set;
    set.S(CKA_VALUE, "changed");
    u32 n = set.n();
    EXPECT_EQ(p->SetAttributeValue(set.p(), &n), CKR_OK);
    EXPECT_EQ(BytesOf(p, CKA_VALUE), Str("changed"));
    EXPECT_EQ(File(0xEF61), file);
    // Matching by the value's first bytes; a longer value does not match.
    SAttrs m;
    m.S(CKA_VALUE, "ch");
    n = m.n();
    EXPECT_TRUE(p->IsMatch(m.p(), &n));
    SAttrs m2;
    m2.S(CKA_VALUE, "changed and more");
    EXPECT_FALSE(p->IsMatch(m2.p(), &n));
    // Data objects are neither generated nor derived.
    EXPECT_EQ(p->Generate(a.p(), &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p->Derive(a.p(), &n), CKR_ARGUMENTS_BAD);
    delete p;

    // Empty application, object id and value: 19 bytes and the label.
    SAttrs e = Data("e");
    IObject* p2 = CreateObj(e);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(File(0xEF62).size(), 35u + 1u);
    delete p2;
}

TEST_F(DataObjects, ReleaseWithAndWithoutValue)
{
    SAttrs withValue = Data("with");
    withValue.S(CKA_VALUE, "v");
    IObject* p1 = CreateObj(withValue);
    SAttrs without = Data("without");
    IObject* p2 = CreateObj(without);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(Map()[0], 1);
    EXPECT_EQ(Map()[1], 1);
    p1->Release();
    p2->Release();
    Bytes f;
    EXPECT_FALSE(File(0xEF61, &f));
    EXPECT_FALSE(File(0xEF62, &f)) << "a stored object without a value goes too";
    EXPECT_EQ(Map(), Bytes(10, 0));
    // A session object leaves the token alone.
    SAttrs session = Data("session", false);
    session.S(CKA_VALUE, "x");
    IObject* p3 = CreateObj(session);
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(FidOf(p3), 0);
    EXPECT_EQ(Map(), Bytes(10, 0));
    // A copy has no file of its own.
    SAttrs t;
    t.S(CKA_LABEL, "copy");
    u32 n = t.n();
    IObject* p4 = nullptr;
    ASSERT_EQ(p3->Copy(t.p(), &n, &p4), CKR_OK);
    EXPECT_EQ(FidOf(p4), 0);
    EXPECT_EQ(BytesOf(p4, CKA_VALUE), Str("x"));
    p3->Release();
    p4->Release();
}

TEST_F(DataObjects, FailedRecordWriteLeavesNoFileAndNoSlot)
{
    // The first update fills the new file with zeros; the second writes the record.
    m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, 0xEF61, 0x6581, 2));
    SAttrs a = Data("failing");
    a.S(CKA_VALUE, "value");
    CK_RV rv = CKR_OK;
    EXPECT_EQ(CreateObj(a, &rv), nullptr);
    EXPECT_EQ(rv, CKR_DATA_INVALID);
    Bytes f;
    EXPECT_FALSE(File(0xEF61, &f));
    EXPECT_EQ(Map(), Bytes(10, 0));
}

TEST_F(DataObjects, ContainerNameObjectsAndFileIds)
{
    // A session request creates nothing; a token one creates the container and no file.
    SAttrs s = Data("CONTAINER", false);
    s.S(CKA_VALUE, "box");
    IObject* p1 = CreateObj(s);
    ASSERT_NE(p1, nullptr);
    EXPECT_TRUE(Record(0).AllZero());
    SAttrs t = Data("CONTAINER");
    t.S(CKA_VALUE, "box");
    IObject* p2 = CreateObj(t);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(Record(0).Name(), "box");
    EXPECT_EQ(FidOf(p2), 0);
    EXPECT_EQ(Map(), Bytes(10, 0));
    // The container exists now: a second request fails and says so.
    CK_RV rv = CKR_OK;
    EXPECT_EQ(CreateObj(t, &rv), nullptr);
    EXPECT_EQ(rv, TSR_CONTAINER_EXISTS);
    p1->Release();
    EXPECT_EQ(Record(0).Name(), "box") << "a session object deletes nothing";
    p2->Release();
    EXPECT_TRUE(Record(0).AllZero()) << "the container goes with its token object";

    // File ids from a caller: the data range only (a loaded object is not written again).
    struct {
        u16 w;
        CK_RV rv;
    } const fids[] = {{0xEF61, CKR_OK},
                      {0xEF6A, CKR_OK},
                      {0xEF6B, CKR_ATTRIBUTE_VALUE_INVALID},
                      {0xEF31, CKR_ATTRIBUTE_VALUE_INVALID},
                      {0x0003, CKR_ATTRIBUTE_VALUE_INVALID}};
    for (const auto& c : fids) {
        SAttrs a = Data("fid");
        a.Fid(c.w);
        IObject* p = CreateObj(a, &rv);
        EXPECT_EQ(rv, c.rv) << std::hex << c.w;
        if (p != nullptr) {
            EXPECT_EQ(FidOf(p), c.w);
            delete p;
        }
    }
    EXPECT_EQ(Map(), Bytes(10, 0));
    // Only a container's name object carries a container number.
    SAttrs named = Data("CONTAINER");
    named.S(CKA_VALUE, "x").Fid(3);
    IObject* p3 = CreateObj(named);
    ASSERT_NE(p3, nullptr);
    delete p3;
}

}  // namespace
}  // namespace tokobj
