// Both monitors in one process over the running system's environment: the smart-card
// double announces a token (a reader or, where readers stay, a card in a maker reader),
// the reader watcher posts to both hidden windows, each monitor re-enumerates through the
// device layer and hands the event to its waiter; a removal frees the token's slot, clears
// its object-change record and marks the SKF device objects disconnected.
#include "skobjects/it_skobjects_util.h"

#include <atomic>
#include <thread>

#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "gm/KeyDevStateManager.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatWindow.h"
#include "support/TestSupport.h"

namespace {

const uint32_t kWatchdogMs = 20000;

// Records the listener calls of the token manager's monitor.
class CListener : public IDevChangeListener {
public:
    u32 OnDevChange(const char* szDevName, u32 nDevNameLen, const char* szSerial, u32 nSerialLen, u32 nSlotId,
                    u32 bRemoved) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecCalls.push_back(std::string(bRemoved ? "-" : "+") + std::string(szDevName, nDevNameLen - 1) + "/" +
                             std::string(szSerial, nSerialLen) + "/" + std::to_string(nSlotId));
        return 0;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecCalls;
    }

private:
    std::mutex m_mtx;
    std::vector<std::string> m_vecCalls;
};

// A waiter of one monitor on its own thread, with a watchdog that cancels it.
struct SEventWait {
    std::thread m_thread;
    std::atomic<u32> m_rv{0xFFFFFFFFu};
    char m_szName[260] = {};
    u32 m_nLen = 260, m_nKind = 0, m_nSlot = 0;
};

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
        m_pTokenMon.reset(new CMonitorDev());
        m_pSkfMon.reset(new CKeyDevStateManager());
        m_pTokenMon->AddListener(&m_listener);
        ASSERT_EQ(m_pTokenMon->Init(nullptr), TSR_OK);
        ASSERT_EQ(m_pSkfMon->Init(nullptr), TSR_OK);
        for (int i = 0; i < 2000 && (m_pTokenMon->Core().Window() == nullptr || m_pSkfMon->Core().Window() == nullptr);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(plat::IsWindowAlive(m_pTokenMon->Core().Window())) << "the hidden window was not created";
        ASSERT_TRUE(plat::IsWindowAlive(m_pSkfMon->Core().Window())) << "the hidden window was not created";
        ASSERT_TRUE(GetReaderWatcher().IsRunning());
        ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kWatchdogMs));
    }
    void TearDown() override
    {
        EXPECT_EQ(m_pSkfMon->Uninit(), 0u);
        EXPECT_EQ(m_pTokenMon->Uninit(), TSR_OK);
        EXPECT_FALSE(GetReaderWatcher().IsRunning());
        m_pSkfMon.reset();
        m_pTokenMon.reset();
        plat::SetDevWatchRootsForTests(nullptr);
        SkObjTest::TearDown();
    }
    void StartWaits()
    {
        m_skfWait.m_thread = std::thread([this] {
            m_skfWait.m_rv = m_pSkfMon->WaitForDevEvent(m_skfWait.m_szName, &m_skfWait.m_nLen, &m_skfWait.m_nKind);
        });
        m_tokenWait.m_thread = std::thread([this] {
            m_tokenWait.m_rv = m_pTokenMon->WaitForDevEvent(m_tokenWait.m_szName, &m_tokenWait.m_nLen,
                                                            &m_tokenWait.m_nSlot, &m_tokenWait.m_nKind, 1);
        });
    }
    // Joins both waiters; after the watchdog's time both are cancelled (and the test fails).
    void JoinWaits()
    {
        std::atomic<bool> bDone{false};
        std::thread watchdog([&] {
            for (uint32_t t = 0; t < kWatchdogMs && !bDone; t += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!bDone) {
                ADD_FAILURE() << "no event within the watchdog's time";
                m_pSkfMon->CancelWaitForDevEvent();
                m_pTokenMon->CancelWaitForDevEvent();
            }
        });
        m_skfWait.m_thread.join();
        m_tokenWait.m_thread.join();
        bDone = true;
        watchdog.join();
    }
    void ResetWaits()
    {
        m_skfWait.~SEventWait();
        new (&m_skfWait) SEventWait();
        m_tokenWait.~SEventWait();
        new (&m_tokenWait) SEventWait();
    }

    testsupport::TempDir m_dir;
    CListener m_listener;
    std::unique_ptr<CMonitorDev> m_pTokenMon;
    std::unique_ptr<CKeyDevStateManager> m_pSkfMon;
    SEventWait m_skfWait, m_tokenWait;
};

TEST_F(Monitors, ReaderArrivalAndRemovalReachBothMonitors)
{
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    StartWaits();
    AddToken();
    JoinWaits();
    EXPECT_EQ(m_skfWait.m_rv, 0u);
    EXPECT_EQ(m_skfWait.m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(std::string(m_skfWait.m_szName), reader) << "a reader's token is named by the reader";
    EXPECT_EQ(m_tokenWait.m_rv, TSR_OK);
    EXPECT_EQ(m_tokenWait.m_nKind, DEV_EVENT_ARRIVAL);
    const u32 nSlot = m_tokenWait.m_nSlot;
    EXPECT_GE(nSlot, 1u);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 1u);

    CSKeyDevice* pDev = Connect(reader);
    ASSERT_NE(pDev, nullptr);
    EXPECT_TRUE(pDev->IsConnected());
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetValue(sktest::kSerial, 7);
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Exists(sktest::kSerial));

    ResetWaits();
    StartWaits();
    ASSERT_TRUE(m_pcsc.RemoveReader(reader));
    JoinWaits();
    EXPECT_EQ(m_skfWait.m_rv, 0u);
    EXPECT_EQ(m_skfWait.m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(m_tokenWait.m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(m_tokenWait.m_nSlot, nSlot);
    EXPECT_EQ(pDev->GetState(), -1) << "the device object was not marked disconnected";
    EXPECT_FALSE(CPKCSObjectChangeEventShareMemory::GetInstance()->Exists(sktest::kSerial));
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
    std::string slot = std::to_string(nSlot);
    EXPECT_EQ(m_listener.Calls(), (std::vector<std::string>{"+" + reader + "/" + sktest::kSerial + "/" + slot,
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
    // The reader's own arrival (no token in it) gives no event; wait for the watcher.
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, kWatchdogMs));
    vtoken::CVirtualToken& token = AddToken(nullptr, vtoken::CVtPcscDouble::MakerReaderName(2));
    (void)token;
    StartWaits();
    JoinWaits();
    ASSERT_EQ(m_skfWait.m_nKind, DEV_EVENT_ARRIVAL);
    std::unique_ptr<vtoken::CVirtualToken> card(new vtoken::CVirtualToken());
    ASSERT_EQ(vtoken::VtFormatToken(*card, Params()), TSR_OK);
    vtoken::SVtDeviceAttributes attr = card->GetAttributes();
    attr.m_vecSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x09};
    ASSERT_TRUE(card->SetAttributes(attr));

    ResetWaits();
    StartWaits();
    ASSERT_TRUE(m_pcsc.InsertCard(reader, card.get()));
    JoinWaits();
    EXPECT_EQ(m_skfWait.m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(std::string(m_skfWait.m_szName), reader);
    EXPECT_EQ(m_tokenWait.m_nKind, DEV_EVENT_ARRIVAL);

    ResetWaits();
    StartWaits();
    ASSERT_TRUE(m_pcsc.RemoveCard(reader));
    JoinWaits();
    EXPECT_EQ(m_skfWait.m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(std::string(m_skfWait.m_szName), reader);
    EXPECT_EQ(m_tokenWait.m_nKind, DEV_EVENT_REMOVAL);
}

TEST_F(Monitors, EnumerationAndListSize)
{
    AddToken();
    u32 nSize = 0;
    ASSERT_EQ(m_pSkfMon->EnumDev(nullptr, &nSize), 0u);
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    EXPECT_EQ(nSize, reader.size() + 2);
    std::vector<char> buf(nSize);
    u32 nShort = nSize - 1;
    EXPECT_EQ(m_pSkfMon->EnumDev(buf.data(), &nShort), static_cast<u32>(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(nShort, nSize - 1);
    ASSERT_EQ(m_pSkfMon->EnumDev(buf.data(), &nSize), 0u);
    EXPECT_EQ(SplitList(buf.data(), nSize), std::vector<std::string>{reader});
    u32 nListSize = 0;
    EXPECT_EQ(m_pTokenMon->GetDevListSize(nullptr, &nListSize), TSR_OK);
    EXPECT_EQ(nListSize, reader.size() + 2);
}

}  // namespace
