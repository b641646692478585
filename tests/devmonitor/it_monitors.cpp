// Both monitors in one process over the running system's environment: the smart-card
// double announces a token (a reader or, where readers stay, a card in a maker reader),
// the reader watcher posts to both hidden windows, each monitor re-enumerates through the
// device layer and hands the event to its waiter; a removal frees the token's slot, clears
// its object-change record and marks the SKF device objects disconnected.
#include "skobjects/it_skobjects_util.h"

#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "devmonitor/MonitorPair.h"
#include "platform/PlatDevNotify.h"
#include "support/TestSupport.h"

namespace {

class Monitors : public sktest::SkObjTest {
protected:
    void SetUp() override
    {
        SkObjTest::SetUp();
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = m_dir.File("mountinfo");
        plat::SetDevWatchRootsForTests(&roots);
        // The token manager fills the slot table when it starts; arrivals then take slots.
        CSlotInfoShareMemory::GetInstance()->InitSlots({});
        m_pPair.reset(new testsupport::CMonitorPair());
        ASSERT_TRUE(m_pPair->Start()) << "the hidden windows were not created";
        ASSERT_TRUE(GetReaderWatcher().IsRunning());
        ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 20000));
    }
    void TearDown() override
    {
        m_pPair.reset();
        EXPECT_FALSE(GetReaderWatcher().IsRunning());
        plat::SetDevWatchRootsForTests(nullptr);
        SkObjTest::TearDown();
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::CMonitorPair> m_pPair;
};

TEST_F(Monitors, ReaderArrivalAndRemovalReachBothMonitors)
{
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    m_pPair->StartWaits();
    AddToken();
    ASSERT_TRUE(m_pPair->JoinWaits());
    EXPECT_EQ(m_pPair->Skf().m_rv, 0u);
    EXPECT_EQ(m_pPair->Skf().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(m_pPair->Skf().m_strName, reader) << "a reader's token is named by the reader";
    EXPECT_EQ(m_pPair->Token().m_rv, TSR_OK);
    EXPECT_EQ(m_pPair->Token().m_nKind, DEV_EVENT_ARRIVAL);
    const u32 nSlot = m_pPair->Token().m_nSlot;
    EXPECT_GE(nSlot, 1u);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 1u);

    CSKeyDevice* pDev = Connect(reader);
    ASSERT_NE(pDev, nullptr);
    EXPECT_TRUE(pDev->IsConnected());
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetValue(sktest::kSerial, 7);
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Exists(sktest::kSerial));

    m_pPair->StartWaits();
    ASSERT_TRUE(m_pcsc.RemoveReader(reader));
    ASSERT_TRUE(m_pPair->JoinWaits());
    EXPECT_EQ(m_pPair->Skf().m_rv, 0u);
    EXPECT_EQ(m_pPair->Skf().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(m_pPair->Token().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(m_pPair->Token().m_nSlot, nSlot);
    EXPECT_EQ(pDev->GetState(), -1) << "the device object was not marked disconnected";
    EXPECT_FALSE(CPKCSObjectChangeEventShareMemory::GetInstance()->Exists(sktest::kSerial));
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
    std::string slot = std::to_string(nSlot);
    EXPECT_EQ(m_pPair->Listener().Calls(),
              (std::vector<std::string>{"+" + reader + "/" + sktest::kSerial + "/" + slot,
                                        "-" + reader + "/" + sktest::kSerial + "/" + slot}));
}

// Where readers stay (pcsc-lite), a card put into and taken out of a maker reader is what
// announces a token.
TEST_F(Monitors, CardInAMakerReader)
{
    if (!plat::CardEventsAnnounceTokens())
        GTEST_SKIP() << "readers come and go with their tokens here";
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(1);
    ASSERT_TRUE(m_pcsc.AddReader(reader));
    // The reader's own arrival (no token in it) gives no event.
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 20000));
    std::unique_ptr<vtoken::CVirtualToken> card(new vtoken::CVirtualToken());
    ASSERT_EQ(vtoken::VtFormatToken(*card, Params()), TSR_OK);
    vtoken::SVtDeviceAttributes attr = card->GetAttributes();
    attr.m_vecSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x09};
    ASSERT_TRUE(card->SetAttributes(attr));

    m_pPair->StartWaits();
    ASSERT_TRUE(m_pcsc.InsertCard(reader, card.get()));
    ASSERT_TRUE(m_pPair->JoinWaits());
    EXPECT_EQ(m_pPair->Skf().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(m_pPair->Skf().m_strName, reader);
    EXPECT_EQ(m_pPair->Token().m_nKind, DEV_EVENT_ARRIVAL);

    m_pPair->StartWaits();
    ASSERT_TRUE(m_pcsc.RemoveCard(reader));
    ASSERT_TRUE(m_pPair->JoinWaits());
    EXPECT_EQ(m_pPair->Skf().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(m_pPair->Skf().m_strName, reader);
    EXPECT_EQ(m_pPair->Token().m_nKind, DEV_EVENT_REMOVAL);
}

TEST_F(Monitors, EnumerationAndListSize)
{
    AddToken();
    u32 nSize = 0;
    ASSERT_EQ(m_pPair->SkfMon().EnumDev(nullptr, &nSize), 0u);
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    EXPECT_EQ(nSize, reader.size() + 2);
    std::vector<char> buf(nSize);
    u32 nShort = nSize - 1;
    EXPECT_EQ(m_pPair->SkfMon().EnumDev(buf.data(), &nShort), static_cast<u32>(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(nShort, nSize - 1);
    ASSERT_EQ(m_pPair->SkfMon().EnumDev(buf.data(), &nSize), 0u);
    EXPECT_EQ(SplitList(buf.data(), nSize), std::vector<std::string>{reader});
    u32 nListSize = 0;
    EXPECT_EQ(m_pPair->TokenMon().GetDevListSize(nullptr, &nListSize), TSR_OK);
    EXPECT_EQ(nListSize, reader.size() + 2);
}

}  // namespace
