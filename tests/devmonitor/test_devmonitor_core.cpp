// The device monitor core in virtual time: the debounce of device-change messages, the
// refresh and the event queue for both parameter sets, the waiter, and the thread and
// window life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cspp11/TSSafeHelper/DevMonitorCore.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatTime.h"
#include "devmonitor/DevMonitorFakes.h"
#include "support/TestSupport.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace {

using testsupport::CFakeFlavour;
using testsupport::CFakeMonitorEnv;
using testsupport::CQuietWorld;
using testsupport::SFakeDevice;

const SFakeDevice kTokA = {"\\\\?\\usbstor#cdrom&ven_tessarin#sg1#{53f56308}", "5453565400000001"};
const SFakeDevice kTokB = {"Tessarin Smartcard Reader 00 01", "5453565400000002"};
const SFakeDevice kTokC = {"short:E:", "5453565400000003"};

// ---- debounce ------------------------------------------------------------------------

class Debounce : public ::testing::Test {
protected:
    Debounce() : m_core(DevMonitorParamsSkf(), &m_env, &m_flavour) { m_env.m_nTickOffset = 0x10000; }
    // Ticks the timer until it stops; the number of ticks.
    int RunTimer(int nLimit = 100, const std::function<void(int)>& before = nullptr)
    {
        int n = 0;
        while (m_core.IsTimerArmed() && n < nLimit) {
            m_env.Advance(DEV_MONITOR_TIMER_MS);
            ++n;
            if (before)
                before(n);
            m_core.OnTimer();
        }
        return n;
    }
    CFakeMonitorEnv m_env;
    CFakeFlavour m_flavour;
    CDevMonitorCore m_core;
};

TEST_F(Debounce, ArrivalFoundByALaterTickWithinThreeSeconds)
{
    m_core.EnsureDeviceList(nullptr);
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_TRUE(m_core.IsTimerArmed());
    EXPECT_EQ(m_core.Ticks(), 10);
    EXPECT_EQ(m_core.Pending(), 1u);
    EXPECT_TRUE(m_core.IsMutexHeld());
    EXPECT_EQ(m_env.m_vecMutexWaits, std::vector<uint32_t>{0});
    EXPECT_EQ(m_core.QueuedEvents(), 0u) << "a device arrival is not checked at once";
    // The token becomes visible on the fourth tick.
    int n = RunTimer(100, [&](int tick) {
        if (tick == 4)
            m_env.SetDevices({kTokA});
    });
    EXPECT_EQ(n, 4);
    EXPECT_LE(n * DEV_MONITOR_TIMER_MS, 3000u);
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
    EXPECT_FALSE(m_env.m_bTimer);
    EXPECT_FALSE(m_core.IsMutexHeld());
    EXPECT_EQ(m_env.m_nReleases, 1);
}

TEST_F(Debounce, ArrivalNeverSeenStopsAfterTenTicks)
{
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_EQ(RunTimer(), 10);
    EXPECT_FALSE(m_core.IsTimerArmed());
    EXPECT_EQ(m_core.Pending(), 0u);
    EXPECT_EQ(m_env.m_nReleases, 1);
}

TEST_F(Debounce, RemovalSeenAtOnceStartsNoTimer)
{
    m_env.SetDevices({kTokA});
    m_core.EnsureDeviceList(nullptr);
    m_env.SetDevices({});
    m_core.OnDeviceChange(plat::DBT_DEVICE_REMOVECOMPLETE);
    EXPECT_FALSE(m_core.IsTimerArmed());
    EXPECT_EQ(m_env.m_nTimerStarts, 0);
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
    EXPECT_EQ(m_flavour.Log(),
              (std::vector<std::string>{"remove-locked 5453565400000001", "tell-removal 5453565400000001"}));
}

TEST_F(Debounce, RemovalMissedAtOnceFoundWithinOneSecond)
{
    m_env.SetDevices({kTokA});
    m_core.EnsureDeviceList(nullptr);
    m_core.OnDeviceChange(READER_WATCH_REMOVAL);
    EXPECT_EQ(m_core.Ticks(), 3);
    EXPECT_EQ(m_core.Pending(), 3u);
    int n = RunTimer(100, [&](int tick) {
        if (tick == 2)
            m_env.SetDevices({});
    });
    EXPECT_EQ(n, 2);
    EXPECT_LE(n * DEV_MONITOR_TIMER_MS, 1000u);
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
}

TEST_F(Debounce, ReaderArrivalIsCheckedAtOnceAndStillDebounced)
{
    m_core.EnsureDeviceList(nullptr);
    m_env.SetDevices({kTokB});
    m_core.OnDeviceChange(READER_WATCH_ARRIVAL);
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
    EXPECT_TRUE(m_core.IsTimerArmed());
    EXPECT_EQ(RunTimer(), 10);
}

TEST_F(Debounce, OtherCodesAreIgnored)
{
    m_core.OnDeviceChange(0x0007);
    m_core.OnDeviceChange(0x8006);
    EXPECT_FALSE(m_core.IsTimerArmed());
    EXPECT_EQ(m_env.m_nEnumCalls, 0);
}

TEST_F(Debounce, SecondBurstWithinTwoSecondsSleepsInsteadOfTakingTheMutex)
{
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    m_env.m_mutexScript = {plat::WaitResult::Acquired};
    // Ends at once: a held mutex refreshes each tick, pending stays until ten ticks...
    m_env.SetDevices({kTokA});
    EXPECT_EQ(RunTimer(), 1);
    m_env.m_vecMutexWaits.clear();
    m_env.m_vecSleeps.clear();
    m_env.Advance(1500 - DEV_MONITOR_TIMER_MS);
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_EQ(m_env.m_vecSleeps, std::vector<uint32_t>{1000});
    EXPECT_TRUE(m_env.m_vecMutexWaits.empty()) << "the mutex was tried within two seconds";
    EXPECT_FALSE(m_core.IsMutexHeld());
    EXPECT_TRUE(m_core.IsTimerArmed());
    // Then each tick waits 200 ms for the mutex.
    m_env.m_mutexScript = {plat::WaitResult::Timeout};
    m_env.Advance(DEV_MONITOR_TIMER_MS);
    m_core.OnTimer();
    EXPECT_EQ(m_env.m_vecMutexWaits, std::vector<uint32_t>{200});
}

TEST_F(Debounce, BusyMutexAddsTenTicksAndChecksOnlyOnTheLast)
{
    m_core.EnsureDeviceList(nullptr);
    m_env.m_mutexScript.assign(40, plat::WaitResult::Timeout);
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_EQ(m_core.Ticks(), 20);
    EXPECT_FALSE(m_core.IsMutexHeld());
    m_env.SetDevices({kTokA});
    int nEnumsBefore = m_env.m_nEnumCalls;
    EXPECT_EQ(RunTimer(), 20);
    EXPECT_EQ(m_env.m_nEnumCalls, nEnumsBefore + 1) << "only the last tick checks without the mutex";
    EXPECT_EQ(m_core.QueuedEvents(), 1u);
    EXPECT_EQ(m_env.m_nReleases, 0);
}

TEST_F(Debounce, MutexWonOnATickChecksOnceAndIsReleased)
{
    m_core.EnsureDeviceList(nullptr);
    m_env.m_mutexScript = {plat::WaitResult::Timeout, plat::WaitResult::Timeout, plat::WaitResult::Acquired};
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_EQ(RunTimer(), 2);
    EXPECT_EQ(m_env.m_nReleases, 1);
    EXPECT_FALSE(m_core.IsMutexHeld());
}

// The previous owner died holding it: the mutex is owned now and must be released.
TEST_F(Debounce, AbandonedMutexIsOwnedAndReleased)
{
    m_env.m_mutexScript = {plat::WaitResult::Abandoned};
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_TRUE(m_core.IsMutexHeld());
    EXPECT_EQ(m_core.Ticks(), 10);
    RunTimer();
    EXPECT_EQ(m_env.m_nReleases, 1);
    EXPECT_FALSE(m_core.IsMutexHeld());
}

TEST_F(Debounce, LowIntegrityNeverUsesTheMutexAndChecksEveryTick)
{
    m_core.SetIntegrityForTests(true, true);
    m_core.EnsureDeviceList(nullptr);
    int nEnums = m_env.m_nEnumCalls;
    m_core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
    EXPECT_EQ(RunTimer(), 10);
    EXPECT_TRUE(m_env.m_vecMutexWaits.empty());
    EXPECT_EQ(m_env.m_nEnumCalls, nEnums + 10);
}

TEST_F(Debounce, TickCountWrap)
{
    struct {
        uint32_t nLastArm, nNow;
        bool bSleeps;
    } cases[] = {
        {0xFFFFFF00u, 0x00000100u, true},   // 512 ms across the wrap
        {0x00001000u, 0xFFFFF000u, false},  // far apart
        {0x00000000u, 0x00000800u, true},   // 2048: just over
    };
    for (const auto& c : cases) {
        CFakeMonitorEnv env;
        CFakeFlavour flavour;
        CDevMonitorCore core(DevMonitorParamsSkf(), &env, &flavour);
        env.m_nMs = 0;
        env.m_nTickOffset = c.nNow;
        core.SetLastArmTickForTests(c.nLastArm);
        core.OnDeviceChange(plat::DBT_DEVICE_ARRIVAL);
        bool bExpected = c.bSleeps && static_cast<uint32_t>(c.nNow - c.nLastArm) <= 2000;
        EXPECT_EQ(!env.m_vecSleeps.empty(), bExpected) << std::hex << c.nLastArm << " " << c.nNow;
    }
}

// ---- refresh, queue and waiter, for both parameter sets ------------------------------

class MonitorCore : public ::testing::TestWithParam<const SDevMonitorParams& (*)()> {
protected:
    void SetUp() override
    {
        m_pParams = &GetParam()();
        m_pCore.reset(new CDevMonitorCore(*m_pParams, &m_env, &m_flavour));
    }
    void TearDown() override
    {
        if (m_pCore)
            m_pCore->Uninit();
    }
    // Init with its thread and window; the first enumeration sees `present`.
    void Start(const std::vector<SFakeDevice>& present)
    {
        m_env.SetDevices(present);
        ASSERT_EQ(m_pCore->Init(nullptr), TSR_OK);
        for (int i = 0; i < 1000 && m_pCore->Window() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(m_pCore->Window(), nullptr) << "the hidden window was not created";
        ASSERT_TRUE(m_pCore->IsDeviceListFilled());
    }
    TSRV WaitNow(std::string* pName, uint32_t* pKind, uint32_t* pSlot = nullptr, uint32_t nRoom = 260)
    {
        std::vector<char> buf(nRoom ? nRoom : 1, 'x');
        uint32_t nLen = nRoom, nSlot = 0xFFFF, nKind = 0;
        TSRV rv = m_pCore->WaitForDevEvent(buf.data(), &nLen, &nSlot, &nKind, 0);
        if (rv == TSR_OK)
            *pName = std::string(buf.data(), nLen - 1);
        *pKind = nKind;
        if (pSlot)
            *pSlot = nSlot;
        return rv;
    }

    CQuietWorld m_world;
    CFakeMonitorEnv m_env;
    CFakeFlavour m_flavour;
    const SDevMonitorParams* m_pParams = nullptr;
    std::unique_ptr<CDevMonitorCore> m_pCore;
};

// A blocking waiter on its own thread.
struct SWaiter {
    std::thread m_thread;
    std::atomic<TSRV> m_rv{0xFFFFFFFFu};
    char m_szName[260] = {};
    uint32_t m_nLen = 260, m_nKind = 0, m_nSlot = 0;
    void Start(CDevMonitorCore* core)
    {
        m_thread =
            std::thread([this, core] { m_rv = core->WaitForDevEvent(m_szName, &m_nLen, &m_nSlot, &m_nKind, 1); });
    }
    TSRV Join()
    {
        m_thread.join();
        return m_rv;
    }
};

TEST_P(MonitorCore, PresentAtStartGivesNoEventAndSlotZero)
{
    Start({kTokA});
    EXPECT_FALSE(m_pCore->Refresh());
    EXPECT_EQ(m_pCore->QueuedEvents(), 0u);
    m_env.SetDevices({});
    EXPECT_TRUE(m_pCore->Refresh());
    std::string name;
    uint32_t nKind = 0, nSlot = 0;
    EXPECT_EQ(WaitNow(&name, &nKind, &nSlot), TSR_OK);
    EXPECT_EQ(name, kTokA.m_strPath);
    EXPECT_EQ(nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(nSlot, 0u) << "the first enumeration assigns no slot";
}

TEST_P(MonitorCore, ArrivalQueuedBeforeRemovalListenersAfterTheLock)
{
    Start({kTokA});
    m_env.SetDevices({kTokB});
    EXPECT_TRUE(m_pCore->Refresh());
    EXPECT_EQ(m_flavour.Log(),
              (std::vector<std::string>{"arrive-locked 5453565400000002", "remove-locked 5453565400000001",
                                        "tell-arrival 5453565400000002", "tell-removal 5453565400000001"}));
    std::string name;
    uint32_t nKind = 0;
    ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK);
    EXPECT_EQ(nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(name, kTokB.m_strPath);
    ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK);
    EXPECT_EQ(nKind, DEV_EVENT_REMOVAL);
    EXPECT_EQ(name, kTokA.m_strPath);
    EXPECT_EQ(WaitNow(&name, &nKind), m_pParams->m_rvNoEvent);
}

TEST_P(MonitorCore, MovedTokenUnreadableSerialAndNineTokens)
{
    Start({kTokA});
    SFakeDevice moved = kTokA;
    moved.m_strPath = "\\\\?\\usbstor#cdrom&ven_tessarin#sg7#{53f56308}";
    m_env.SetDevices({moved});
    EXPECT_FALSE(m_pCore->Refresh()) << "a token at another path is the same token";
    ASSERT_EQ(m_pCore->DeviceList().size(), 1u);
    EXPECT_EQ(m_pCore->DeviceList()[0]->m_strPath, moved.m_strPath);

    SFakeDevice unreadable = kTokB;
    unreadable.m_eRead = ESerialRead::Failed;
    m_env.SetDevices({moved, unreadable});
    EXPECT_FALSE(m_pCore->Refresh());
    EXPECT_EQ(m_pCore->DeviceList().size(), 1u);

    std::vector<SFakeDevice> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back({"dev" + std::to_string(i), "54535654000000A" + std::to_string(i)});
    m_env.SetDevices(nine);
    EXPECT_TRUE(m_pCore->Refresh());
    EXPECT_EQ(m_pCore->DeviceList().size(), 8u);
    EXPECT_EQ(m_pCore->QueuedEvents(), 9u);  // eight arrivals, one removal
}

TEST_P(MonitorCore, SlotCarriedOverAndShortNames)
{
    Start({});
    m_env.SetDevices({kTokB, kTokC});
    EXPECT_TRUE(m_pCore->Refresh());
    std::string name;
    uint32_t nKind = 0, nSlot = 0;
    ASSERT_EQ(WaitNow(&name, &nKind, &nSlot), TSR_OK);
    EXPECT_EQ(nSlot, 1u);
    ASSERT_EQ(WaitNow(&name, &nKind, &nSlot), TSR_OK);
    EXPECT_EQ(name, "SHORT0") << "the name handed out is the short name when there is one";
    EXPECT_EQ(nSlot, 2u);
    // Later enumerations keep the slot.
    EXPECT_FALSE(m_pCore->Refresh());
    m_env.SetDevices({kTokC});
    EXPECT_TRUE(m_pCore->Refresh());
    ASSERT_EQ(WaitNow(&name, &nKind, &nSlot), TSR_OK);
    EXPECT_EQ(name, kTokB.m_strPath);
    EXPECT_EQ(nSlot, 1u);
    EXPECT_EQ(nKind, DEV_EVENT_REMOVAL);
}

// Ageing counts from the queueing or from the last delivery, whichever is later, and there
// is no hold while events are queued: every event of a refresh reaches a caller that keeps
// taking them, however slowly within the age.
TEST_P(MonitorCore, EventsAgeFromTheLastDelivery)
{
    struct {
        const char* szCase;
        uint64_t nBeforeFirstMs;  // from the refresh to the first call
        uint64_t nBetweenMs;      // the caller's work between two calls
        size_t nDelivered;
    } const cases[] = {
        {"a caller at once", 0, 0, 5},
        {"a slow caller", 0, 5000, 5},
        {"the first call 5 s late", 5000, 0, 5},
        {"the first call 6 s late", 6000, 0, 0},
        {"a caller slower than the age", 0, 6000, 1},
    };
    std::vector<SFakeDevice> five;
    for (int i = 0; i < 5; ++i)
        five.push_back({"dev" + std::to_string(i), "54535654000000B" + std::to_string(i)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        CFakeMonitorEnv env;
        CFakeFlavour flavour;
        CDevMonitorCore core(*m_pParams, &env, &flavour);
        ASSERT_EQ(core.Init(nullptr), TSR_OK);
        // The thread's first enumeration (of an empty bus) comes first.
        for (int i = 0; i < 1000 && core.Window() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(core.Window(), nullptr);
        env.SetDevices(five);
        ASSERT_TRUE(core.Refresh());
        env.Advance(c.nBeforeFirstMs);
        std::vector<std::string> got;
        for (int i = 0; i < 5; ++i) {
            if (i > 0)
                env.Advance(c.nBetweenMs);
            char buf[64];
            uint32_t nLen = sizeof(buf), nKind = 0, nSlot = 0;
            const uint64_t nBefore = env.NowSeconds();
            if (core.WaitForDevEvent(buf, &nLen, &nSlot, &nKind, 0) != TSR_OK)
                break;
            got.push_back(buf);
            // The hold comes only after the last queued event.
            EXPECT_EQ(env.NowSeconds() - nBefore, core.QueuedEvents() == 0 ? 2u : 0u) << "call " << i + 1;
        }
        ASSERT_EQ(got.size(), c.nDelivered);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], five[i].m_strPath);
        core.Uninit();
    }
}

// A blocked waiter and five arrivals in one refresh: the waiter gets the first, four more
// calls get the rest at once.
TEST_P(MonitorCore, EveryEventOfARefreshReachesABlockedWaiter)
{
    Start({});
    m_env.m_bRealSleepSlice = true;
    SWaiter w;
    w.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    std::vector<SFakeDevice> five;
    for (int i = 0; i < 5; ++i)
        five.push_back({"dev" + std::to_string(i), "54535654000000C" + std::to_string(i)});
    m_env.SetDevices(five);
    EXPECT_TRUE(m_pCore->Refresh());
    ASSERT_EQ(w.Join(), TSR_OK);
    EXPECT_EQ(std::string(w.m_szName), "dev0");
    for (int i = 1; i < 5; ++i) {
        std::string name;
        uint32_t nKind = 0;
        ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK) << "call " << i + 1;
        EXPECT_EQ(name, five[i].m_strPath);
        EXPECT_EQ(nKind, DEV_EVENT_ARRIVAL);
    }
}

TEST_P(MonitorCore, ExactBufferAndOneByteLess)
{
    Start({});
    m_env.SetDevices({kTokA, kTokB});
    EXPECT_TRUE(m_pCore->Refresh());
    const uint32_t nNeeded = static_cast<uint32_t>(kTokA.m_strPath.size() + 1);
    std::vector<char> buf(nNeeded);
    uint32_t nLen = nNeeded, nKind = 0, nSlot = 0;
    ASSERT_EQ(m_pCore->WaitForDevEvent(buf.data(), &nLen, &nSlot, &nKind, 0), TSR_OK);
    EXPECT_EQ(nLen, nNeeded);
    EXPECT_EQ(std::string(buf.data()), kTokA.m_strPath);
    std::vector<char> shortBuf(kTokB.m_strPath.size(), 'x');
    nLen = static_cast<uint32_t>(shortBuf.size());
    nKind = 77;
    EXPECT_EQ(m_pCore->WaitForDevEvent(shortBuf.data(), &nLen, &nSlot, &nKind, 0), m_pParams->m_rvBufferTooSmall);
    EXPECT_EQ(nLen, shortBuf.size()) << "the length was written for a short buffer";
    EXPECT_EQ(nKind, 77u);
    EXPECT_EQ(shortBuf[0], 'x');
    EXPECT_EQ(m_pCore->QueuedEvents(), 0u) << "the event is consumed";
}

TEST_P(MonitorCore, InvalidParametersAndNotInitialised)
{
    char buf[8];
    uint32_t nLen = 8, nKind = 0, nSlot = 0;
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, &nSlot, &nKind, 0), m_pParams->m_rvNotInit);
    Start({});
    EXPECT_EQ(m_pCore->WaitForDevEvent(nullptr, &nLen, &nSlot, &nKind, 0), m_pParams->m_rvInvalidParam);
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, nullptr, &nSlot, &nKind, 0), m_pParams->m_rvInvalidParam);
    nLen = 0;
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, &nSlot, &nKind, 0), m_pParams->m_rvInvalidParam);
    nLen = 8;
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, &nSlot, nullptr, 0), m_pParams->m_rvInvalidParam);
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, nullptr, &nKind, 0),
              m_pParams->m_bSlotIdRequired ? m_pParams->m_rvInvalidParam : m_pParams->m_rvNoEvent);
    EXPECT_EQ(m_pCore->CancelWaitForDevEvent(), TSR_OK) << "a cancel without a waiter";
}

TEST_P(MonitorCore, CancelThenNoSpuriousFailureAndSecondWaiterRefused)
{
    Start({});
    m_env.m_bRealSleepSlice = true;
    SWaiter w1;
    w1.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    // A second caller is refused and the first one's buffers stay its own.
    char buf[32];
    uint32_t nLen = 32, nKind = 0, nSlot = 0;
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, &nSlot, &nKind, 1), m_pParams->m_rvSecondWaiter);
    EXPECT_EQ(m_pCore->CancelWaitForDevEvent(), TSR_OK);
    EXPECT_EQ(w1.Join(), m_pParams->m_rvCancelled);

    // A stale set of the wake-up event (a cancel or delivery that came too late) must not
    // end the next wait at once.
    m_env.SetWakeup();
    SWaiter w2;
    w2.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    m_env.SetDevices({kTokA});
    EXPECT_TRUE(m_pCore->Refresh());
    EXPECT_EQ(w2.Join(), TSR_OK);
    EXPECT_EQ(std::string(w2.m_szName), kTokA.m_strPath);
    EXPECT_EQ(w2.m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(w2.m_nLen, kTokA.m_strPath.size() + 1);
}

TEST_P(MonitorCore, BusyTokenKeepsItsRecordOthersAreHandledAsUsual)
{
    Start({});
    m_env.SetDevices({kTokA});
    EXPECT_TRUE(m_pCore->Refresh());
    ASSERT_EQ(m_pCore->QueuedEvents(), 1u);
    DevRecordPtr before = m_pCore->DeviceList()[0];
    SFakeDevice busy = kTokA;
    busy.m_eRead = ESerialRead::Busy;
    m_env.SetDevices({busy});
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(m_pCore->Refresh()) << "a busy token looked removed";
    ASSERT_EQ(m_pCore->DeviceList().size(), 1u);
    EXPECT_EQ(m_pCore->DeviceList()[0], before);
    EXPECT_EQ(m_pCore->DeviceList()[0]->m_nSlotId, 1u);

    // An error, or another serial at the same path, is a removal.
    SFakeDevice failing = kTokA;
    failing.m_eRead = ESerialRead::Failed;
    m_env.SetDevices({failing});
    EXPECT_TRUE(m_pCore->Refresh());
    EXPECT_TRUE(m_pCore->DeviceList().empty());
    m_env.SetDevices({kTokA});
    EXPECT_TRUE(m_pCore->Refresh());
    SFakeDevice other = kTokA;
    other.m_strSerial = "5453565400000099";
    m_env.SetDevices({other});
    EXPECT_TRUE(m_pCore->Refresh());
    std::vector<std::string> log = m_flavour.Log();
    EXPECT_EQ(log.back(), "tell-removal 5453565400000001");
    // A busy token that was not known before is not listed.
    SFakeDevice busyNew = kTokB;
    busyNew.m_eRead = ESerialRead::Busy;
    m_env.SetDevices({other, busyNew});
    EXPECT_FALSE(m_pCore->Refresh());
}

TEST_P(MonitorCore, FailedEnumerationChangesNothing)
{
    Start({kTokA});
    m_env.m_bEnumFails = true;
    EXPECT_FALSE(m_pCore->Refresh());
    EXPECT_EQ(m_pCore->DeviceList().size(), 1u);
    EXPECT_EQ(m_pCore->QueuedEvents(), 0u);
}

TEST_P(MonitorCore, LifeCycle)
{
    EXPECT_EQ(m_pCore->Uninit(), TSR_OK) << "uninit without init";
    for (int i = 0; i < 3; ++i) {
        Start({kTokA});
        EXPECT_TRUE(plat::IsWindowAlive(m_pCore->Window()));
        EXPECT_EQ(plat::FindWindowOfClass(m_pCore->ClassName()), m_pCore->Window());
        EXPECT_EQ(m_pCore->Init(nullptr), m_pParams->m_rvAlreadyInit);
        plat::HWND_T hWnd = m_pCore->Window();
        std::string strClass = m_pCore->ClassName();
        EXPECT_EQ(m_pCore->Uninit(), TSR_OK);
        EXPECT_FALSE(m_pCore->IsThreadRunning());
        EXPECT_FALSE(plat::IsWindowAlive(hWnd));
        EXPECT_EQ(plat::FindWindowOfClass(strClass), nullptr);
        EXPECT_FALSE(GetReaderWatcher().IsRunning()) << "the window's registrations were left";
        EXPECT_EQ(m_world.m_pcsc.OpenContexts(), 0u);
    }
    EXPECT_EQ(m_flavour.m_nUninits, 3);
    char szClass[128];
    std::snprintf(szClass, sizeof(szClass), "%s-%04x", m_pParams->m_szClassBase, plat::ProcessId());
    Start({});
    EXPECT_EQ(m_pCore->ClassName(), szClass);
}

TEST_P(MonitorCore, UninitReleasesABlockedWaiterAndCloseEndsTheThread)
{
    Start({});
    m_env.m_bRealSleepSlice = true;
    SWaiter w;
    w.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    // WM_CLOSE from outside ends the thread; the monitor still stops cleanly.
    ASSERT_TRUE(plat::PostWindowMessage(m_pCore->Window(), plat::WM_CLOSE_MSG, 0, 0));
    for (int i = 0; i < 1000 && m_pCore->IsThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(m_pCore->IsThreadRunning());
    EXPECT_EQ(m_pCore->Uninit(), TSR_OK);
    EXPECT_EQ(w.Join(), m_pParams->m_rvCancelled);
}

TEST_P(MonitorCore, InitFailures)
{
    m_env.m_bWakeupFails = true;
    EXPECT_EQ(m_pCore->Init(nullptr), m_pParams->m_rvEventFailed);
    EXPECT_FALSE(m_pCore->IsInitialized());
    m_env.m_bWakeupFails = false;
    m_env.m_bMutexFails = true;
    EXPECT_EQ(m_pCore->Init(nullptr), m_pParams->m_rvMutexFailed);
    EXPECT_FALSE(m_pCore->IsInitialized());
}

// Through the window: a device-change message arms a real timer, the token shows up, a
// blocking waiter receives it.
TEST_P(MonitorCore, MessagesThroughTheWindow)
{
    m_env.m_nRealTimerMs = 5;
    Start({});
    m_env.m_bRealSleepSlice = true;
    SWaiter w;
    w.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    // The watcher's code (the system's 0x8000 carries a pointer and cannot be posted on
    // Windows); the token shows up for the immediate check or for one of the ticks.
    ASSERT_TRUE(plat::PostWindowMessage(m_pCore->Window(), plat::WM_DEVICECHANGE_MSG, READER_WATCH_ARRIVAL, 0));
    m_env.SetDevices({kTokA});
    EXPECT_EQ(w.Join(), TSR_OK);
    EXPECT_EQ(w.m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(std::string(w.m_szName), kTokA.m_strPath);
}

// A device list that a caller filled before the thread started (SKF_EnumDev before the
// first start on Windows) is refreshed once when the thread starts: a token that came in
// between gives its event.
TEST_P(MonitorCore, AListFilledBeforeTheThreadIsRefreshedWhenItStarts)
{
    m_env.SetDevices({kTokA});
    std::vector<DevRecordPtr> list;
    ASSERT_TRUE(m_pCore->EnumerateNow(&list));
    m_pCore->EnsureDeviceList(&list);
    Start({kTokA, kTokB});
    std::string name;
    uint32_t nKind = 0;
    ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK);
    EXPECT_EQ(name, kTokB.m_strPath);
    EXPECT_EQ(nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(WaitNow(&name, &nKind), m_pParams->m_rvNoEvent) << "the token listed before gave an event";
}

// A cancel that comes after a delivery but before the waiter has looked: the event is the
// waiter's.
TEST_P(MonitorCore, CancelRacingADeliveryKeepsTheEvent)
{
    Start({});
    SWaiter w;
    w.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    m_env.HoldWoken(true);
    m_env.SetDevices({kTokA});
    EXPECT_TRUE(m_pCore->Refresh());
    ASSERT_TRUE(m_env.WaitFor([&] { return m_env.m_nHeldWoken == 1; }));
    EXPECT_EQ(m_pCore->CancelWaitForDevEvent(), m_pParams->m_rvCancelTimedOut) << "the waiter is held";
    m_env.HoldWoken(false);
    EXPECT_EQ(w.Join(), TSR_OK);
    EXPECT_EQ(std::string(w.m_szName), kTokA.m_strPath);
    EXPECT_EQ(w.m_nKind, DEV_EVENT_ARRIVAL);
    EXPECT_EQ(m_pCore->QueuedEvents(), 0u);
}

// A token busy at the first enumeration (another holder's lock) is present: listed, no
// insertion event once its serial is read, a removal when it goes.
TEST_P(MonitorCore, BusyAtTheFirstEnumerationIsPresent)
{
    SFakeDevice busy = kTokA;
    busy.m_eRead = ESerialRead::Busy;
    {
        // An enumeration before any list was filled is a first one too (SKF_EnumDev).
        m_env.SetDevices({busy, kTokB});
        std::vector<DevRecordPtr> list;
        ASSERT_TRUE(m_pCore->EnumerateNow(&list));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]->m_strPath, kTokA.m_strPath);
        EXPECT_TRUE(list[0]->m_bSerialUnread);
    }
    Start({busy, kTokB});
    ASSERT_EQ(m_pCore->DeviceList().size(), 2u);
    std::vector<DevRecordPtr> list;
    ASSERT_TRUE(m_pCore->EnumerateNow(&list));
    EXPECT_EQ(list.size(), 2u) << "the busy token was not listed";
    EXPECT_FALSE(m_pCore->Refresh()) << "still busy";
    // Its lock is released: the serial is read, and it is the token already known.
    m_env.SetDevices({kTokA, kTokB});
    EXPECT_FALSE(m_pCore->Refresh()) << "a token present at the start gave an insertion event";
    ASSERT_EQ(m_pCore->DeviceList().size(), 2u);
    EXPECT_EQ(std::string(m_pCore->DeviceList()[0]->m_szSerial), kTokA.m_strSerial);
    EXPECT_EQ(m_pCore->QueuedEvents(), 0u);
    m_env.SetDevices({kTokB});
    EXPECT_TRUE(m_pCore->Refresh());
    std::string name;
    uint32_t nKind = 0;
    ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK);
    EXPECT_EQ(name, kTokA.m_strPath);
    EXPECT_EQ(nKind, DEV_EVENT_REMOVAL);

    // Busy at the start and gone before it was ever read: a removal by its path.
    m_pCore->Uninit();
    Start({busy});
    m_env.SetDevices({});
    EXPECT_TRUE(m_pCore->Refresh());
    ASSERT_EQ(WaitNow(&name, &nKind), TSR_OK);
    EXPECT_EQ(name, kTokA.m_strPath);
    EXPECT_EQ(nKind, DEV_EVENT_REMOVAL);
}

// A waiter slow to leave after the stop's cancel (its wait returns late): the stop refuses
// new waiters, waits its bound, and reports the monitor still in use; it stays usable
// memory until the waiter has left.
TEST_P(MonitorCore, StopWithAWaiterSlowToLeave)
{
    Start({});
    SWaiter w;
    w.Start(m_pCore.get());
    ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    m_env.HoldWoken(true);
    // A caller that comes while the stop waits is refused, not let in.
    std::vector<TSRV> lateCallers;
    m_env.m_fnOnSleep = [&] {
        char late[16];
        uint32_t nLateLen = sizeof(late), nLateKind = 0, nLateSlot = 0;
        lateCallers.push_back(m_pCore->WaitForDevEvent(late, &nLateLen, &nLateSlot, &nLateKind, 0));
    };
    EXPECT_EQ(m_pCore->Uninit(), TSR_OK);
    m_env.m_fnOnSleep = nullptr;
    ASSERT_FALSE(lateCallers.empty());
    for (TSRV rv : lateCallers)
        EXPECT_EQ(rv, m_pParams->m_rvNotInit);
    EXPECT_FALSE(m_pCore->IsInitialized());
    EXPECT_EQ(m_pCore->CallersInside(), 1u);
    EXPECT_TRUE(m_pCore->IsInUse());
    char buf[16];
    uint32_t nLen = sizeof(buf), nKind = 0, nSlot = 0;
    EXPECT_EQ(m_pCore->WaitForDevEvent(buf, &nLen, &nSlot, &nKind, 1), m_pParams->m_rvNotInit);
    m_env.HoldWoken(false);
    EXPECT_EQ(w.Join(), m_pParams->m_rvCancelled);
    EXPECT_FALSE(m_pCore->IsInUse());
}

// The thread stuck in a hung enumeration: the stop gives up after its bound, leaves the
// thread and what it uses, and a start is refused until it has ended; a later stop then
// finishes.
TEST_P(MonitorCore, StopGivesUpOnAThreadStuckInTheEnumeration)
{
    Start({});
    m_env.BlockEnumerations(true);
    ASSERT_TRUE(plat::PostWindowMessage(m_pCore->Window(), plat::WM_DEVICECHANGE_MSG, READER_WATCH_ARRIVAL, 0));
    ASSERT_TRUE(m_env.WaitFor([&] { return m_env.m_nBlockedEnums == 1; }));
    const uint64_t nStart = m_env.TickMs();
    EXPECT_EQ(m_pCore->Uninit(), TSR_OK);
    EXPECT_GE(m_env.TickMs() - nStart, DEV_MONITOR_STOP_WAIT_MS);
    EXPECT_LE(m_env.TickMs() - nStart, DEV_MONITOR_STOP_WAIT_MS + 100);
    EXPECT_FALSE(m_pCore->IsInitialized());
    EXPECT_TRUE(m_pCore->IsThreadRunning());
    EXPECT_TRUE(m_pCore->IsInUse());
    EXPECT_TRUE(plat::IsWindowAlive(m_pCore->Window())) << "the stuck thread's window was taken from it";
    EXPECT_EQ(m_pCore->Init(nullptr), m_pParams->m_rvThreadFailed);
    m_env.BlockEnumerations(false);
    EXPECT_EQ(m_pCore->Uninit(), TSR_OK);
    EXPECT_FALSE(m_pCore->IsThreadRunning());
    EXPECT_FALSE(m_pCore->IsInUse());
    Start({kTokA});
}

INSTANTIATE_TEST_SUITE_P(BothMonitors, MonitorCore, ::testing::Values(&DevMonitorParamsTokenMgr, &DevMonitorParamsSkf),
                         [](const ::testing::TestParamInfo<const SDevMonitorParams& (*)()>& info) {
                             return std::string(info.param().m_szLogName);
                         });

}  // namespace
