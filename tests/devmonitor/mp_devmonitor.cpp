// Device monitors in two processes: the cross-process monitor mutex held (and abandoned)
// by another process, and one token seen and lost by the monitors of two processes, which
// agree on its slot, both report its removal, and leave the shared records freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/security/TSSecurity.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSSafeHelper/DevMonitorEnv.h"
#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "devmonitor/DevMonitorFakes.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatSync.h"
#include "support/TestSupport.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace {

using testsupport::CFakeFlavour;
using testsupport::CFakeMonitorEnv;
using testsupport::Child;
using testsupport::ChildReadLine;
using testsupport::ChildSend;

const char* MutexName() { return DevMonitorParamsTokenMgr().m_szMutexName; }
const char kSerial[] = "5453565400000042";
const char kPath[] = "\\\\?\\usbstor#cdrom&ven_tessarin&prod_zmt300#sg5#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// Holds the monitor mutex until told "release" (then waits for "exit") or "die" (ends
// without releasing it).
SKF_CHILD_SCENARIO(hold_monitor_mutex)
{
    plat::HANDLE_T h = TSCreateMutexAdv(nullptr, false, MutexName());
    if (h == nullptr || plat::WaitMutex(h, plat::WAIT_FOREVER) != plat::WaitResult::Acquired)
        return 2;
    ChildSend("held");
    std::string line;
    if (!ChildReadLine(&line))
        return 3;
    if (line == "die")
        std::_Exit(0);  // as a process that dies: nothing released, no exit handlers
    plat::ReleaseMutexHandle(h);
    ChildSend("released");
    ChildReadLine(&line);
    plat::CloseHandle(h);
    return 0;
}

// Whether another thread of this process can take the mutex at once (and gives it back).
plat::WaitResult TryFromOtherThread()
{
    plat::WaitResult w = plat::WaitResult::Failed;
    std::thread t([&] {
        plat::HANDLE_T h = TSCreateMutexAdv(nullptr, false, MutexName());
        w = plat::WaitMutex(h, 0);
        if (w == plat::WaitResult::Acquired || w == plat::WaitResult::Abandoned)
            plat::ReleaseMutexHandle(h);
        plat::CloseHandle(h);
    });
    t.join();
    return w;
}

class MonitorMutex : public ::testing::Test {
protected:
    MonitorMutex() : m_real("test"), m_core(DevMonitorParamsTokenMgr(), &m_env, &m_flavour)
    {
        m_env.m_pRealMutex = &m_real;
    }
    void SetUp() override { ASSERT_TRUE(m_env.OpenMonitorMutex(MutexName())); }
    void TearDown() override { m_env.CloseMonitorMutex(); }
    int RunTimer()
    {
        int n = 0;
        while (m_core.IsTimerArmed() && n < 100) {
            m_env.Advance(DEV_MONITOR_TIMER_MS);
            ++n;
            m_core.OnTimer();
        }
        return n;
    }
    CDevMonitorSystemEnv m_real;
    CFakeMonitorEnv m_env;
    CFakeFlavour m_flavour;
    CDevMonitorCore m_core;
};

TEST_F(MonitorMutex, HeldByAnotherProcessThenReleased)
{
    Child c;
    ASSERT_TRUE(c.Start("hold_monitor_mutex"));
    ASSERT_TRUE(c.Expect("held"));
    m_core.EnsureDeviceList(nullptr);
    m_env.SetDevices({{kPath, kSerial}});
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_FALSE(m_core.IsMutexHeld());
    EXPECT_EQ(m_core.Ticks(), 20) << "a busy mutex adds ten ticks";
    // Two ticks wait for it in vain and do not check.
    m_core.OnTimer();
    m_core.OnTimer();
    EXPECT_EQ(m_core.QueuedEvents(), 0u);
    ASSERT_TRUE(c.Send("release"));
    ASSERT_TRUE(c.Expect("released"));
    // The next tick wins it, checks once and gives it back.
    m_core.OnTimer();
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
    EXPECT_FALSE(m_core.IsTimerArmed());
    EXPECT_FALSE(m_core.IsMutexHeld());
    EXPECT_EQ(TryFromOtherThread(), plat::WaitResult::Acquired);
    ASSERT_TRUE(c.Send("exit"));
    EXPECT_EQ(c.Wait(), 0);
}

// A monitor that died holding the mutex: the next one owns it and releases it, so every
// other process's monitor can take it again.
TEST_F(MonitorMutex, AbandonedByADeadProcessIsTakenAndReleased)
{
    Child c;
    ASSERT_TRUE(c.Start("hold_monitor_mutex"));
    ASSERT_TRUE(c.Expect("held"));
    ASSERT_TRUE(c.Send("die"));
    ASSERT_EQ(c.Wait(), 0);
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_TRUE(m_core.IsMutexHeld());
    RunTimer();
    EXPECT_FALSE(m_core.IsMutexHeld());
    EXPECT_EQ(TryFromOtherThread(), plat::WaitResult::Acquired) << "the abandoned mutex stayed owned";
}

// ---- one token, two processes ---------------------------------------------------------

// A monitor of the token manager over a token that is present while the file exists.
class CFileTokenMonitor {
public:
    explicit CFileTokenMonitor(const std::string& strFile) : m_real("test")
    {
        plat::SetPcscForTests(&m_pcsc);
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = m_dir.File("mountinfo");
        plat::SetDevWatchRootsForTests(&roots);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        CSlotInfoShareMemory::GetInstance()->InitSlots({});
        OpenDevInfoCache();
        m_env.m_pRealMutex = &m_real;
        m_env.m_nRealTimerMs = 5;
        m_env.m_bRealSleepSlice = true;
        m_env.m_strPresenceFile = strFile;
        m_env.SetDevices({{kPath, kSerial}});
        m_pMon.reset(new CMonitorDev(&m_env));
    }
    ~CFileTokenMonitor()
    {
        m_pMon.reset();
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        plat::SetDevWatchRootsForTests(nullptr);
        plat::SetPcscForTests(nullptr);
    }
    bool Start()
    {
        if (m_pMon->Init(nullptr) != TSR_OK)
            return false;
        for (int i = 0; i < 2000 && m_pMon->Core().Window() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return plat::IsWindowAlive(m_pMon->Core().Window());
    }
    // Posts the device-change code to the monitor's window and waits for its event: "kind
    // slot", or "none". The watcher's codes: Windows posts none of the system's.
    std::string Announce(uint32_t nCode)
    {
        if (!plat::PostWindowMessage(m_pMon->Core().Window(), plat::WM_DEVICECHANGE_MSG, nCode, 0))
            return "no window";
        char szName[260];
        u32 nLen = sizeof(szName), nSlot = 0, nKind = 0;
        std::atomic<bool> bDone{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 2000 && !bDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!bDone)
                m_pMon->CancelWaitForDevEvent();
        });
        TSRV rv = m_pMon->WaitForDevEvent(szName, &nLen, &nSlot, &nKind, 1);
        bDone = true;
        watchdog.join();
        if (rv != TSR_OK)
            return "none";
        return std::to_string(nKind) + " " + std::to_string(nSlot);
    }

private:
    vtoken::CVtPcscDouble m_pcsc;
    testsupport::TempDir m_dir;
    CDevMonitorSystemEnv m_real;
    CFakeMonitorEnv m_env;
    std::unique_ptr<CMonitorDev> m_pMon;
};

SKF_CHILD_SCENARIO(file_token_monitor)
{
    if (args.empty())
        return 2;
    CFileTokenMonitor mon(args[0]);
    if (!mon.Start())
        return 3;
    ChildSend("ready");
    std::string line;
    while (ChildReadLine(&line)) {
        if (line == "arrive")
            ChildSend(mon.Announce(READER_WATCH_ARRIVAL));
        else if (line == "remove")
            ChildSend(mon.Announce(READER_WATCH_REMOVAL));
        else
            break;
    }
    return 0;
}

TEST(TwoProcesses, BothReportTheRemovalAndTheSharedRecordsAreFreed)
{
    testsupport::TempDir dir;
    const std::string file = dir.File("present");
    CFileTokenMonitor mon(file);
    ASSERT_TRUE(mon.Start());
    Child c;
    ASSERT_TRUE(c.Start("file_token_monitor", {file}));
    ASSERT_TRUE(c.Expect("ready"));

    std::ofstream(file) << "token";
    ASSERT_TRUE(c.Send("arrive"));
    std::string mine = mon.Announce(READER_WATCH_ARRIVAL);
    std::string theirs;
    ASSERT_TRUE(c.ReadLine(&theirs));
    ASSERT_EQ(mine.substr(0, 2), "1 ") << mine;
    EXPECT_EQ(theirs, mine) << "the two processes disagree on the token's slot";
    const uint32_t nSlot = static_cast<uint32_t>(std::stoul(mine.substr(2)));
    EXPECT_GE(nSlot, 1u);
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 1u);
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetValue(kSerial, 3);
    ICache* pCache = OpenDevInfoCache();
    ASSERT_NE(pCache, nullptr);
    uint32_t nValid = 1, nItem = DEV_CACHE_ITEM_VALID;
    uint32_t nLen = static_cast<uint32_t>(sizeof(kSerial) - 1);
    ASSERT_EQ(pCache->SetInfo(kSerial, &nLen, &nValid, &nItem), TSR_OK);

    std::remove(file.c_str());
    ASSERT_TRUE(c.Send("remove"));
    std::string mineGone = mon.Announce(READER_WATCH_REMOVAL);
    std::string theirsGone;
    ASSERT_TRUE(c.ReadLine(&theirsGone));
    EXPECT_EQ(mineGone, "2 " + std::to_string(nSlot));
    EXPECT_EQ(theirsGone, "2 " + std::to_string(nSlot));
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
    EXPECT_FALSE(CPKCSObjectChangeEventShareMemory::GetInstance()->Exists(kSerial));
    nLen = static_cast<uint32_t>(sizeof(kSerial) - 1);
    uint32_t nOut = 0;
    EXPECT_NE(pCache->GetInfo(kSerial, &nLen, &nOut, &nItem), TSR_OK) << "the cache record outlived the token";
    ASSERT_TRUE(c.Send("exit"));
    EXPECT_EQ(c.Wait(), 0);
}

// A token present when the monitor started got no slot id from the first enumeration; the
// slot the table gave it afterwards is what its removal reports and frees.
TEST(FirstListedToken, RemovalReportsAndFreesTheSlotTheTableGaveIt)
{
    testsupport::TempDir dir;
    const std::string file = dir.File("present");
    std::ofstream(file) << "token";
    CFileTokenMonitor mon(file);
    ASSERT_TRUE(mon.Start());
    CSlotInfoShareMemory::GetInstance()->AddSlot(kPath);
    uint32_t nSlot = 0;
    ASSERT_TRUE(CSlotInfoShareMemory::GetInstance()->FindSlotByDevName(kPath, &nSlot));
    std::remove(file.c_str());
    EXPECT_EQ(mon.Announce(READER_WATCH_REMOVAL), "2 " + std::to_string(nSlot));
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsSlotUsed(nSlot), 0u);
}

}  // namespace
