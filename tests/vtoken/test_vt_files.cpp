// The virtual token's file system: creation, selection with FCI, reads and writes,
// deletion, erase, room accounting and the access-policy layer.
#include "VtTestUtil.h"

#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

const char kCreateApp[] = "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 00 FF 51 58 4B 45 59";  // 4F02, 0x1000 bytes

// Fields of an FCI: tag -> value.
std::map<uint8_t, std::vector<uint8_t>> ParseFci(const std::vector<uint8_t>& v)
{
    std::map<uint8_t, std::vector<uint8_t>> m;
    EXPECT_GE(v.size(), 2u);
    if (v.size() < 2)
        return m;
    EXPECT_EQ(0x6F, v[0]);
    EXPECT_EQ(v.size() - 2, v[1]);
    for (size_t i = 2; i + 2 <= v.size();) {
        size_t n = v[i + 1];
        EXPECT_LE(i + 2 + n, v.size());
        if (i + 2 + n > v.size())
            break;
        m[v[i]].assign(v.begin() + static_cast<std::ptrdiff_t>(i + 2),
                       v.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return m;
}

TEST(VtFiles, CreateSelectAndFci)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, kCreateApp));
    // Creating does not select.
    EXPECT_EQ(std::vector<uint16_t>{0x3F00}, t.CurrentDFPath());

    SVtResponse r = Send(t, "00 A4 00 00 02 4F 02");
    ASSERT_EQ(VT_SW_OK, r.m_wSW);
    auto fci = ParseFci(r.m_vecData);
    EXPECT_EQ(Hex("4F 02"), fci[0x83]);
    EXPECT_EQ(std::vector<uint8_t>({'Q', 'X', 'K', 'E', 'Y'}), fci[0x84]);
    EXPECT_EQ(Hex("10 00 F0 F0 00 00"), fci[0x85]);
    EXPECT_EQ((std::vector<uint16_t>{0x3F00, 0x4F02}), t.CurrentDFPath());
    EXPECT_EQ(Hex("4F 02"), Send(t, "80 A6 00 00 02").m_vecData);

    // An EF answers its SELECT without data; the file information describes it.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 01 02 00 F0 F0 01 00 FF 00"));
    r = Send(t, "00 A4 00 00 02 EF 01");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_TRUE(r.m_vecData.empty());
    uint16_t wEF = 0;
    EXPECT_TRUE(t.CurrentEF(&wEF));
    EXPECT_EQ(0xEF01, wEF);
    EXPECT_EQ(Hex("EF 01 02 00 00 00 F0 F0 01 00"), Send(t, "80 34 01 00 0A").m_vecData);
    EXPECT_EQ(Hex("EF 01 02 00 00 00 F0 F0 01 00"), Send(t, "80 34 00 00 0A").m_vecData);
    // With a directory selected it describes the directory.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    EXPECT_EQ(Hex("4F 02 10 00 38 00 F0 F0 00 00"), Send(t, "80 34 01 00 0A").m_vecData);

    // The attributes as the templates sent them.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0E 04 EF 11 04 00 EF F2 39 30 FF 00 F2 00 F2"));
    SVtFileView v = View(t, {0x3F00, 0x4F02, 0xEF11});
    EXPECT_EQ(VT_FILE_EF, v.m_eKind);
    EXPECT_EQ(VT_EF_PRIVATE_KEY, v.m_byType);
    EXPECT_EQ(0x400u, v.m_nSize);
    EXPECT_EQ(Hex("EF F2 39 30"), std::vector<uint8_t>(v.m_byAccess, v.m_byAccess + 4));
    EXPECT_EQ(Hex("FF 00 F2 00 F2"), v.m_vecExtra);
    EXPECT_EQ(std::vector<uint8_t>(0x400, 0), v.m_vecContent);
    v = View(t, {0x3F00, 0x4F02});
    EXPECT_EQ(VT_FILE_DF, v.m_eKind);
    EXPECT_EQ((std::vector<uint16_t>{0xEF01, 0xEF11}), v.m_vecChildren);
    EXPECT_EQ(0x1000u - 0x200u - 0x400u, v.m_nFreeRoom);
}

TEST(VtFiles, SelectionRules)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, kCreateApp));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 5F 01 01 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 5F 01"));

    // The parent by its id, the current directory by its own, the master file from anywhere.
    EXPECT_EQ(0x6F, Send(t, "00 A4 00 00 02 4F 02").m_vecData.at(0));
    EXPECT_EQ((std::vector<uint16_t>{0x3F00, 0x4F02}), t.CurrentDFPath());
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    EXPECT_EQ((std::vector<uint16_t>{0x3F00, 0x4F02}), t.CurrentDFPath());
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 5F 01"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(std::vector<uint16_t>{0x3F00}, t.CurrentDFPath());
    // The grandchild is not reachable from the master file.
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 5F 01"));

    // Directory nesting ends at four levels.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 5F 01"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 6F 01 00 40 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 6F 01"));
    EXPECT_EQ(0x6985, Sw(t, "80 E0 01 00 0E 7F 01 00 10 F0 F0 00 00 FF 51 58 4B 45 59"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 01 00 10 F0 F0 00 00 FF 00"));

    // Selecting a directory clears the directory's security register, not the master file's.
    SVtSecurityState sec;
    sec.m_byMFLevel = 2;
    sec.m_byDFLevel = 4;
    t.SetSecurityState(sec);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 01"));
    EXPECT_EQ(4, t.GetSecurityState().m_byDFLevel);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0, t.GetSecurityState().m_byDFLevel);
    EXPECT_EQ(2, t.GetSecurityState().m_byMFLevel);
}

TEST(VtFiles, ReadAndUpdateBinary)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));  // 0x100 bytes
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 10 04 11 22 33 44"));
    EXPECT_EQ(Hex("00 11 22 33 44 00"), Send(t, "00 B0 00 0F 06").m_vecData);
    // The last bytes, a short answer at the end (without T=0), then 6B00 at the end.
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 FE 02 AA BB"));
    EXPECT_EQ(Hex("AA BB"), Send(t, "00 B0 00 FE 10").m_vecData);
    EXPECT_EQ(0x6B00, Sw(t, "00 B0 01 00 01"));
    EXPECT_EQ(0x6B00, Sw(t, "00 B0 FF FF 01"));
    // Le 00 reads 256 bytes.
    EXPECT_EQ(256u, Send(t, "00 B0 00 00 00").m_vecData.size());
    // An empty update up to the end does nothing; beyond the end it is refused.
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 01 00 00"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00"));
    EXPECT_EQ(0x6B00, Sw(t, "00 D6 01 01 00"));
    SVtFileView v = View(t, {0x3F00, 0x0001});
    ASSERT_EQ(0x100u, v.m_vecContent.size());
    EXPECT_EQ(0x11, v.m_vecContent[0x10]);
    EXPECT_EQ(0xBB, v.m_vecContent[0xFF]);

    // The host's read and write sequences.
    CVtHostChannel ch(t);
    std::vector<uint8_t> vecOut;
    ASSERT_EQ(TSR_OK, ch.ReadFile(FID_FORMATINFO, 0, 0x100, &vecOut));
    EXPECT_EQ(v.m_vecContent, vecOut);
    // 300 bytes from a 128-byte file: the second whole piece meets 6B00 and the read ends
    // with 128 bytes; a short last piece at the end is a failure.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 07 00 80 F0 F0 00 00 FF 00"));
    ASSERT_EQ(TSR_OK, ch.ReadFile(0xEF07, 0, 300, &vecOut));
    EXPECT_EQ(128u, vecOut.size());
    EXPECT_EQ(CARD_SW(0x6B00), ch.ReadFile(0xEF07, 128, 40, &vecOut));
    t.ClearApduLog();
    EXPECT_EQ(TSR_DATA_LEN, ch.WriteFile(0xEF07, 0x7A, std::vector<uint8_t>(10, 1)));
    for (const SVtApduLogEntry& e : t.GetApduLog())
        EXPECT_NE(0xD6, e.m_vecCommand.at(1));
}

TEST(VtFiles, DeleteAndRoom)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    uint32_t nMFFree = View(t, {0x3F00}).m_nFreeRoom;
    ASSERT_EQ(VT_SW_OK, Sw(t, kCreateApp));
    EXPECT_EQ(nMFFree - 0x1000, View(t, {0x3F00}).m_nFreeRoom);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    // Fill the directory exactly, then one byte more is refused.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 01 0C 00 F0 F0 00 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 02 04 00 F0 F0 00 00 FF 00"));
    EXPECT_EQ(0u, View(t, {0x3F00, 0x4F02}).m_nFreeRoom);
    EXPECT_EQ(0x6A84, Sw(t, "80 E0 02 00 0B 00 EF 03 00 01 F0 F0 00 00 FF 00"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 03 00 00 F0 F0 00 00 FF 00"));
    // Deleting an EF gives its room back and moves the selection off it.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 EE 00 01 02 EF 02"));
    EXPECT_FALSE(t.CurrentEF(nullptr));
    EXPECT_EQ(0x6986, Sw(t, "00 B0 00 00 01"));
    EXPECT_EQ(0x400u, View(t, {0x3F00, 0x4F02}).m_nFreeRoom);
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 EF 02"));
    // A directory larger than the master file's room is refused.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0x6A84, Sw(t, "80 E0 01 00 0E 4F 03 FF FF F0 F0 00 00 FF 51 58 4B 45 59"));

    // Deleting the current directory empties it and keeps it current; deleting a directory
    // by id removes it with everything in it.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 4F 03 01 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 03"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 05 00 00 F0 F0 00 00 FF 00"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 EE 00 00 00"));
    EXPECT_EQ((std::vector<uint16_t>{0x3F00, 0x4F03}), t.CurrentDFPath());
    EXPECT_TRUE(View(t, {0x3F00, 0x4F03}).m_vecChildren.empty());
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 05 00 00 F0 F0 00 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 EE 00 00 02 4F 03"));
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 4F 03"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 EE 00 00 02 4F 02"));
    EXPECT_EQ(nMFFree, View(t, {0x3F00}).m_nFreeRoom);
    SVtFileView v;
    EXPECT_FALSE(t.InspectFile({0x3F00, 0x4F02}, &v));
    EXPECT_EQ((std::vector<uint16_t>{0x0000, 0x000A, 0x0001}), View(t, {0x3F00}).m_vecChildren);
}

TEST(VtFiles, EraseRemovesTheFileSystem)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, kCreateApp));
    SVtSecurityState sec;
    sec.m_byMFLevel = 1;
    sec.m_bExtAuth = true;  // a formatted token is erased after external authentication
    t.SetSecurityState(sec);
    std::string strLabel = t.GetAttributes().m_strLabel;

    EXPECT_EQ(VT_SW_OK, Sw(t, "80 0E 00 00 00"));
    SVtFileView v;
    EXPECT_FALSE(t.InspectFile({0x3F00}, &v));
    EXPECT_TRUE(t.CurrentDFPath().empty());
    EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());
    EXPECT_EQ(strLabel, t.GetAttributes().m_strLabel);  // not a file
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0x6A82, Sw(t, "80 A6 00 00 02"));
    EXPECT_EQ(0x6A82, Sw(t, "80 34 01 00 0A"));
    EXPECT_EQ(0x6A82, Sw(t, "80 E0 02 00 0B 00 EF 01 00 10 F0 F0 00 00 FF 00"));
    EXPECT_EQ(0x6A82, Sw(t, "80 EE 00 01 02 EF 01"));
    EXPECT_EQ(0x6986, Sw(t, "00 B0 00 00 01"));
    CVtHostChannel ch(t);
    uint32_t nRoom = 0;
    ASSERT_EQ(TSR_OK, ch.GetAvailableRoom(&nRoom));
    EXPECT_EQ(t.GetAttributes().m_nCapacity, nRoom);
    // Erasing an empty card is harmless; a new master file becomes the current directory.
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 0E 00 00 00"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 E0 00 00 17 3F 00 2F 00 F0 F0 00 00 FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"));
    EXPECT_EQ(std::vector<uint16_t>{0x3F00}, t.CurrentDFPath());
    EXPECT_EQ(0x6A80, Sw(t, "80 E0 00 00 17 3F 01 2F 00 F0 F0 00 00 FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"));
}

// A policy that refuses one operation.
class CRefuse : public IVtAccessPolicy {
public:
    explicit CRefuse(EVtFileOp eOp) : m_eOp(eOp) {}
    uint16_t CheckFileAccess(const CVtCardState&, const CVtFile&, EVtFileOp eOp) const override
    {
        return eOp == m_eOp ? VT_SW_SECURITY : VT_SW_OK;
    }

private:
    EVtFileOp m_eOp;
};

TEST(VtFiles, AccessPolicy)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, kCreateApp));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0E 04 EF 11 04 00 EF F2 39 30 FF 00 F0 00 FF"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 11"));
    // The token's own rule keeps private keys in; switched off, they read like any file.
    EXPECT_EQ(0x6982, Sw(t, "00 B0 00 00 10"));
    auto pPolicy = std::dynamic_pointer_cast<CVtAccessPolicy>(t.GetAccessPolicy());
    ASSERT_TRUE(pPolicy);
    pPolicy->SetRule(CVtAccessPolicy::VT_RULE_PRIVATE_KEY_UNREADABLE, false);
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 B0 00 00 10"));
    pPolicy->SetRule(CVtAccessPolicy::VT_RULE_PRIVATE_KEY_UNREADABLE, true);
    t.SetAccessPolicy(nullptr);
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 B0 00 00 10"));

    // Every file operation asks the policy, and a refusal changes nothing.
    struct {
        EVtFileOp m_eOp;
        const char* m_szCmd;
    } const kOps[] = {
        {VT_OP_UPDATE, "00 D6 00 00 01 AA"},    {VT_OP_CREATE, "80 E0 02 00 0B 00 EF 05 00 10 F0 F0 00 00 FF 00"},
        {VT_OP_DELETE, "80 EE 00 01 02 EF 11"}, {VT_OP_ERASE, "80 0E 00 00 00"},
        {VT_OP_READ, "00 B0 00 00 10"},
    };
    for (const auto& op : kOps) {
        SCOPED_TRACE(op.m_szCmd);
        t.SetAccessPolicy(std::make_shared<CRefuse>(op.m_eOp));
        std::vector<uint8_t> vecBefore = t.SaveState();
        EXPECT_EQ(0x6982, Sw(t, op.m_szCmd));
        EXPECT_EQ(vecBefore, t.SaveState());
    }
}

}  // namespace
}  // namespace vttest
