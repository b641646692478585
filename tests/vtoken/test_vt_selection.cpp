// What the virtual token keeps of a directory's verified PINs across a SELECT (forgotten
// in a PC/SC reader, kept per directory behind the mass-storage channel), fault rules that
// fire only while an elementary file is selected, and the command counts by instruction
// and file.
#include "VtSmTestUtil.h"

namespace vttest {
namespace {

void VerifyUser(CVirtualToken& t)
{
    const Bytes c = Challenge(t);
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyCmd(kUserPin, 0x00, c)).m_wSW);
    ASSERT_TRUE(t.GetSecurityState().m_bUserPin);
}

TEST(VtSelection, VerifiedPinsAcrossASelectByOption)
{
    for (bool bKeep : {false, true}) {
        SCOPED_TRACE(bKeep);
        CVirtualToken t;
        LoadApp(t);
        SVtOptions opt = t.GetOptions();
        opt.m_bKeepDirPinsAcrossSelect = bKeep;
        t.SetOptions(opt);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
        VerifyUser(t);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
        EXPECT_FALSE(t.GetSecurityState().m_bUserPin) << "the master file has its own state";
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
        EXPECT_EQ(t.GetSecurityState().m_bUserPin, bKeep);
        // Selecting an elementary file never changes the directory's state.
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
        EXPECT_EQ(t.GetSecurityState().m_bUserPin, bKeep);
    }
    // Kept PINs go with the clearing of the security state and with a reset.
    for (const char* szForget : {"80 C2 00 00 00", "reset"}) {
        SCOPED_TRACE(szForget);
        CVirtualToken t;
        LoadApp(t);
        SVtOptions opt = t.GetOptions();
        opt.m_bKeepDirPinsAcrossSelect = true;
        t.SetOptions(opt);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
        VerifyUser(t);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
        if (std::string(szForget) == "reset")
            t.Reset();
        else
            ASSERT_EQ(VT_SW_OK, Sw(t, szForget));
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
        EXPECT_FALSE(t.GetSecurityState().m_bUserPin);
    }
}

TEST(VtSelection, FaultRulesAndCountsByFile)
{
    CVirtualToken t;
    LoadApp(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    t.ClearApduLog();
    // The second UPDATE BINARY while EF02 is selected fails; EF60 is not affected.
    t.AddFault(SVtFaultRule::ForInsOnEF(0x00, 0xD6, 0xEF02, 0x6581, 2));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 60"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 01 11"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 01 12"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 01 21"));
    EXPECT_EQ(0x6581, Sw(t, "00 D6 00 00 01 22"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 01 23"));
    EXPECT_EQ(0u, t.PendingFaults());
    EXPECT_EQ(4u + 1u, t.CountCommands(0xD6));
    EXPECT_EQ(2u, t.CountCommands(0xD6, 0xEF60));
    EXPECT_EQ(3u, t.CountCommands(0xD6, 0xEF02));
    EXPECT_EQ(2u, t.CountCommands(0xA4));
    EXPECT_EQ(7u, t.CountCommands());
}

}  // namespace
}  // namespace vttest
