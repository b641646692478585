// Both monitors over a real FUSE mount: mounting the SD-card channel on the directory that
// the drive map names E: is an arrival for the monitors of this process and of a second
// one (the device-interface watcher sees the mount table change), unmounting it a removal
// that both report with the same slot, which is free again afterwards. The debounce runs
// on the real clock here; the waits have a watchdog.
//
// Without a usable FUSE the tests are skipped, unless SKF_REQUIRE_FUSE=1 (CI), where they
// fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "devmonitor/FuseToken.h"
#include "devmonitor/MonitorPair.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatPcsc.h"
#include "support/TestSupport.h"

namespace {

bool FuseRequired()
{
    const char* p = std::getenv("SKF_REQUIRE_FUSE");
    return p != nullptr && std::string(p) == "1";
}

// The process's side: the drive map naming the mount directory E:, no smart-card readers,
// the device-interface watcher on the real mount table, the shared token layer and both
// monitors.
class CMonitoredProcess {
public:
    explicit CMonitoredProcess(const std::string& strMount)
    {
        testsupport::SetEnv("ZMT300_DRIVES", "E:=" + strMount + ",removable");
        plat::SetPcscForTests(&m_pcsc);
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = "/proc/self/mountinfo";
        roots.m_vecDriveDirs.push_back(strMount);
        roots.m_nPollMs = 500;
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
        plat::SetPcscForTests(nullptr);
        testsupport::UnsetEnv("ZMT300_DRIVES");
    }
    testsupport::CMonitorPair& Pair() { return *m_pPair; }

private:
    vtoken::CVtPcscDouble m_pcsc;
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::CMonitorPair> m_pPair;
};

// A second process with both monitors: "wait" starts both waiters and answers "waiting",
// then the two events when they came ("none" after the watchdog).
SKF_CHILD_SCENARIO(fuse_monitor_pair)
{
    if (args.empty())
        return 2;
    CMonitoredProcess proc(args[0]);
    if (!proc.Pair().Start())
        return 3;
    testsupport::ChildSend("ready");
    std::string line;
    while (testsupport::ChildReadLine(&line) && line == "wait") {
        proc.Pair().StartWaits();
        testsupport::ChildSend("waiting");
        testsupport::ChildSend(proc.Pair().JoinWaits() ? proc.Pair().Report() : std::string("none"));
    }
    return 0;
}

class FuseMonitors : public ::testing::Test {
protected:
    void SetUp() override
    {
        vtoken::CVirtualToken token;
        ASSERT_EQ(vtoken::VtFormatToken(token, vtoken::SVtFormatParams()), TSR_OK);
        ASSERT_EQ(token.SaveStateToFile(m_dir.File("state")), TSR_OK);
        m_strMount = m_dir.File("mnt");
        m_pToken.reset(new testsupport::CFuseToken(VTSDFUSED_PATH, m_strMount, m_dir.File("state")));
        // A first mount tells whether FUSE can be used here at all.
        std::string why;
        if (!m_pToken->Mount(&why)) {
            if (FuseRequired())
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(m_pToken->Unmount());
        m_pProc.reset(new CMonitoredProcess(m_strMount));
        ASSERT_TRUE(m_pProc->Pair().Start()) << "the hidden windows were not created";
    }
    void TearDown() override
    {
        m_pProc.reset();
        if (m_pToken) {
            EXPECT_TRUE(m_pToken->Unmount());
        }
    }
    testsupport::CMonitorPair& Pair() { return m_pProc->Pair(); }
    bool Mount()
    {
        std::string why;
        bool b = m_pToken->Mount(&why);
        EXPECT_TRUE(b) << why;
        return b;
    }

    testsupport::TempDir m_dir;
    std::string m_strMount;
    std::unique_ptr<testsupport::CFuseToken> m_pToken;
    std::unique_ptr<CMonitoredProcess> m_pProc;
};

TEST_F(FuseMonitors, MountAndUnmountInOneProcess)
{
    Pair().StartWaits();
    ASSERT_TRUE(Mount());
    ASSERT_TRUE(Pair().JoinWaits()) << "no arrival";
    EXPECT_EQ(Pair().Skf().m_rv, 0u);
    EXPECT_EQ(Pair().Skf().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(Pair().Skf().m_strName, "TESSARIN_SDKEY0") << "an SD token is named by its short name";
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(Pair().Token().m_strName, "E:");
    const u32 nSlot = Pair().Token().m_nSlot;
    EXPECT_GE(nSlot, 1u);

    Pair().StartWaits();
    ASSERT_TRUE(m_pToken->Unmount());
    ASSERT_TRUE(Pair().JoinWaits()) << "no removal";
    EXPECT_EQ(Pair().Skf().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(Pair().Skf().m_strName, "TESSARIN_SDKEY0");
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(Pair().Token().m_nSlot, nSlot);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
}

TEST_F(FuseMonitors, MountAndUnmountInTwoProcesses)
{
    testsupport::Child c;
    ASSERT_TRUE(c.Start("fuse_monitor_pair", {m_strMount}));
    ASSERT_TRUE(c.Expect("ready"));

    ASSERT_TRUE(c.Send("wait"));
    ASSERT_TRUE(c.Expect("waiting"));
    Pair().StartWaits();
    ASSERT_TRUE(Mount());
    ASSERT_TRUE(Pair().JoinWaits()) << "no arrival here";
    std::string theirs;
    ASSERT_TRUE(c.ReadLine(&theirs, 30000));
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(theirs, Pair().Report()) << "the other process saw another arrival";
    const u32 nSlot = Pair().Token().m_nSlot;

    ASSERT_TRUE(c.Send("wait"));
    ASSERT_TRUE(c.Expect("waiting"));
    Pair().StartWaits();
    ASSERT_TRUE(m_pToken->Unmount());
    ASSERT_TRUE(Pair().JoinWaits()) << "no removal here";
    ASSERT_TRUE(c.ReadLine(&theirs, 30000));
    EXPECT_EQ(Pair().Token().m_nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(theirs, Pair().Report()) << "the other process saw another removal";
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u) << "the shared slot was not freed";
    ASSERT_TRUE(c.Send("exit"));
    EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
