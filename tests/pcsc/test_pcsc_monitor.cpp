// Both monitors over real pcscd: a token started in the vpcd reader's second slot is an
// arrival for the monitors of this process and of a second one, and its stop a removal that
// both report with the same slot, which is then free again. pcscd polls the driver, so the
// events come within a second or two; waits have a watchdog.
// scripts/pcsc-env.sh starts pcscd and names itself in ZMT300_PCSC_CTL; without it the
// tests are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"

#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "devmonitor/MonitorPair.h"
#include "pcsc/SecondSlotCard.h"
#include "platform/PlatDevNotify.h"
#include "support/TestSupport.h"

namespace {

const std::vector<uint8_t> kSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x05};

// The process's side: the device layer, the shared token layer and both monitors, with the
// device-interface watcher kept off the machine's /dev.
class CMonitoredProcess {
public:
    CMonitoredProcess()
    {
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = m_dir.File("mountinfo");
        plat::SetDevWatchRootsForTests(&roots);
        TSKeyMgrInit();
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        CSlotInfoShareMemory::GetInstance()->InitSlots({});
        // As the library's attach does.
        CShortDevNameManager::GetInstance()->Init();
        m_pPair.reset(new testsupport::CMonitorPair());
    }
    ~CMonitoredProcess()
    {
        m_pPair.reset();
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        TSKeyMgrFinal();
        plat::SetDevWatchRootsForTests(nullptr);
    }
    testsupport::CMonitorPair& Pair() { return *m_pPair; }

private:
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::CMonitorPair> m_pPair;
};

// A second process with both monitors: "wait" starts both waiters and answers "waiting",
// then the two events when they came ("none" after the watchdog).
SKF_CHILD_SCENARIO(pcsc_monitor_pair)
{
    CMonitoredProcess proc;
    if (!proc.Pair().Start())
        return 2;
    testsupport::ChildSend("ready");
    std::string line;
    while (testsupport::ChildReadLine(&line) && line == "wait") {
        proc.Pair().StartWaits();
        testsupport::ChildSend("waiting");
        testsupport::ChildSend(proc.Pair().JoinWaits() ? proc.Pair().Report() : std::string("none"));
    }
    return 0;
}

class PcscMonitors : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZMT300_PCSC_CTL") == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        attr.m_vecSerial = kSerial;
        ASSERT_TRUE(m_token.SetAttributes(attr));
        ASSERT_EQ(vtoken::VtFormatToken(m_token, vtoken::SVtFormatParams()), TSR_OK);
        vtoken::SVtOptions opt = m_token.GetOptions();
        opt.m_bT0 = true;
        m_token.SetOptions(opt);
        ASSERT_TRUE(pcsctest::WaitForReaderCard(pcsctest::kSecondSlotReader, false)) << "the second slot is in use";
        m_pProc.reset(new CMonitoredProcess());
        ASSERT_TRUE(m_pProc->Pair().Start()) << "the hidden windows were not created";
    }
    void TearDown() override
    {
        m_pProc.reset();
        EXPECT_TRUE(m_card.Stop());
    }
    testsupport::CMonitorPair& Pair() { return m_pProc->Pair(); }

    vtoken::CVirtualToken m_token;
    pcsctest::CSecondSlotCard m_card{m_token};
    std::unique_ptr<CMonitoredProcess> m_pProc;
};

TEST_F(PcscMonitors, CardStartedAndStoppedInOneProcess)
{
    Pair().StartWaits();
    ASSERT_TRUE(m_card.Start());
    ASSERT_TRUE(Pair().JoinWaits()) << "no arrival";
    EXPECT_EQ(Pair().Skf().m_rv, 0u);
    EXPECT_EQ(Pair().Skf().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(Pair().Skf().m_strName, pcsctest::kSecondSlotReader);
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_ARRIVAL);
    const u32 nSlot = Pair().Token().m_nSlot;
    EXPECT_GE(nSlot, 1u);

    Pair().StartWaits();
    ASSERT_TRUE(m_card.Stop());
    ASSERT_TRUE(Pair().JoinWaits()) << "no removal";
    EXPECT_EQ(Pair().Skf().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(Pair().Token().m_nSlot, nSlot);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
}

TEST_F(PcscMonitors, CardStartedAndStoppedInTwoProcesses)
{
    testsupport::Child c;
    ASSERT_TRUE(c.Start("pcsc_monitor_pair"));
    ASSERT_TRUE(c.Expect("ready"));

    ASSERT_TRUE(c.Send("wait"));
    ASSERT_TRUE(c.Expect("waiting"));
    Pair().StartWaits();
    ASSERT_TRUE(m_card.Start());
    ASSERT_TRUE(Pair().JoinWaits()) << "no arrival here";
    std::string theirs;
    ASSERT_TRUE(c.ReadLine(&theirs, 30000));
    EXPECT_EQ(theirs, Pair().Report()) << "the other process saw another arrival";
    const u32 nSlot = Pair().Token().m_nSlot;
    EXPECT_GE(nSlot, 1u);

    ASSERT_TRUE(c.Send("wait"));
    ASSERT_TRUE(c.Expect("waiting"));
    Pair().StartWaits();
    ASSERT_TRUE(m_card.Stop());
    ASSERT_TRUE(Pair().JoinWaits()) << "no removal here";
    ASSERT_TRUE(c.ReadLine(&theirs, 30000));
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(theirs, Pair().Report()) << "the other process saw another removal";
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u) << "the shared slot was not freed";
    ASSERT_TRUE(c.Send("exit"));
    EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
